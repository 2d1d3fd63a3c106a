#pragma once

#include "app/device/KVDeviceServerDelegate.h"

#include <QPointer>
#include <QWidget>

class KVDeviceWebView;

// The native window of the box's web page ("家庭存储", 800 × 550, centred). "open_nas" shows
// it and signs in to the box; closing it blanks the page and hides it, never destroys it,
// and the box stays signed in. One shared instance for the life of the process.
class KVDeviceWindow : public QWidget, public KVDeviceServerDelegate
{
    Q_OBJECT

public:
    static KVDeviceWindow *shareInstance();

    // Signs in to the box through the shared server, becomes its delegate and comes to the
    // front, even while an earlier sign-in still runs.
    void connectDeviceWithId(const QString &deviceId);
    void deviceServerDidSelecteDevice(KVDeviceServer *server, const QString &deviceId);

    // Made on first use, filling the window.
    KVDeviceWebView *webView();

    QString tarnTokenForDeviceServer(KVDeviceServer *server) override;
    void deviceServerOpenPlugin(KVDeviceServer *server, qint64 pluginType, const QString &pluginURL) override;
    void deviceServerUrlUpdate(KVDeviceServer *server, const QString &url) override;
    QWidget *openPanelAttachWindow() override;
    QWebEngineView *deviceServerMainWebView() override;
    void deviceServerDidFailedWithErrorMsg(KVDeviceServer *server, const QString &errorMsg) override;

    // The service token the Flutter side stored, from the secret store; the platform view
    // reads it the same way.
    static QString storedTarnToken();
    // The hosts' common answers: the log lines and the page load.
    static void openPluginLogged(const QString &pluginURL);
    static void loadPageInto(KVDeviceWebView *view, const QString &url);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    KVDeviceWindow();

    QPointer<KVDeviceWebView> m_webView;
};
