#pragma once

#include "app/device/KVDeviceServerDelegate.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

class KVDeviceWebView;

// The box's web page as a view to embed in the Flutter interface: an empty view that the
// page's web view fills once made. Creating it (through the platform view factory) makes it
// the server's delegate and selects the test servers. One shared instance.
class KVDevicePlatformView : public KVDeviceServerDelegate
{
public:
    static KVDevicePlatformView *shareInstance();

    // The creation arguments are not read. Returns deviceView.
    QWidget *createWithArguments(const QVariant &arguments);
    void deviceServerDidSelecteDevice(KVDeviceServer *server, const QString &deviceId);

    QWidget *deviceView() const { return m_deviceView; }
    // Made on first use, filling deviceView.
    KVDeviceWebView *webView();

    QString tarnTokenForDeviceServer(KVDeviceServer *server) override;
    void deviceServerOpenPlugin(KVDeviceServer *server, qint64 pluginType, const QString &pluginURL) override;
    void deviceServerUrlUpdate(KVDeviceServer *server, const QString &url) override;
    // The window that holds deviceView (none while it is in no window).
    QWidget *openPanelAttachWindow() override;
    QWebEngineView *deviceServerMainWebView() override;
    void deviceServerDidFailedWithErrorMsg(KVDeviceServer *server, const QString &errorMsg) override;

private:
    KVDevicePlatformView();

    QPointer<QWidget> m_deviceView;
    QPointer<KVDeviceWebView> m_webView;
};
