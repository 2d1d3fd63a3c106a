#pragma once

#include <QString>

#include <memory>

class KVDeviceServer;
class QWebEngineView;
class QWidget;
class ScriptHost;

// How the device web connection reaches the host that shows the box's page (the device
// window or the platform view): the service token, the page's web view, the page address,
// the window file panels attach to, plug-in opening, and two optional reports. A host that
// goes away stops being the server's delegate, so the server never calls a dead one.
class KVDeviceServerDelegate
{
public:
    virtual ~KVDeviceServerDelegate();

    // The service token the Flutter side stored; null or empty when there is none.
    virtual QString tarnTokenForDeviceServer(KVDeviceServer *server) = 0;
    virtual void deviceServerOpenPlugin(KVDeviceServer *server, qint64 pluginType, const QString &pluginURL) = 0;
    // The host loads the page address in its web view.
    virtual void deviceServerUrlUpdate(KVDeviceServer *server, const QString &url) = 0;
    virtual QWidget *openPanelAttachWindow() = 0;
    virtual QWebEngineView *deviceServerMainWebView() = 0;

    // Where scripts of the page run: the main web view's page, by default. The server's socket
    // events and anything else that answers into the page go through it.
    virtual std::shared_ptr<ScriptHost> deviceServerMainScriptHost();

    // Optional: once for each failed sign-in, with its text.
    virtual void deviceServerDidFailedWithErrorMsg(KVDeviceServer *server, const QString &errorMsg);
    // Optional: the page's data statistics text, passed on unchanged.
    virtual void deviceServerDataStatistics(KVDeviceServer *server, const QString &data);
};
