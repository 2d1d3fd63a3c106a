#include "app/device/KVDeviceWindow.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceWebView.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

KVDeviceWindow *KVDeviceWindow::shareInstance()
{
    static KVDeviceWindow *const window = new KVDeviceWindow;
    return window;
}

KVDeviceWindow::KVDeviceWindow()
{
    setWindowTitle(QStringLiteral("家庭存储"));
    resize(800, 550);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

KVDeviceWebView *KVDeviceWindow::webView()
{
    if (!m_webView) {
        m_webView = new KVDeviceWebView(this);
        layout()->addWidget(m_webView);
    }
    return m_webView;
}

void KVDeviceWindow::connectDeviceWithId(const QString &deviceId)
{
    KVDeviceServer *server = KVDeviceServer::shareDeviceServer();
    server->loginDeviceWithDeviceId(deviceId);
    server->setDelegate(this);
    webView();
    show();
    raise();
    activateWindow();
}

void KVDeviceWindow::deviceServerDidSelecteDevice(KVDeviceServer *, const QString &deviceId)
{
    KVDeviceServer::shareDeviceServer()->loginDeviceWithDeviceId(deviceId);
}

void KVDeviceWindow::closeEvent(QCloseEvent *event)
{
    // Hidden, never closed: the box stays signed in and "open_nas" shows this window again.
    webView()->blank();
    hide();
    event->ignore();
}

QString KVDeviceWindow::storedTarnToken()
{
    return kv::SecretStore::current().readText(CustomRegistrant::kTokenKey);
}

void KVDeviceWindow::openPluginLogged(const QString &pluginURL)
{
    kv::SystemLog::write(QStringLiteral("PluginURL_") + pluginURL);
}

void KVDeviceWindow::loadPageInto(KVDeviceWebView *view, const QString &url)
{
    kv::SystemLog::write(QStringLiteral("updateURL_") + url);
    view->loadPage(QUrl(url));
}

QString KVDeviceWindow::tarnTokenForDeviceServer(KVDeviceServer *)
{
    return storedTarnToken();
}

void KVDeviceWindow::deviceServerOpenPlugin(KVDeviceServer *, qint64, const QString &pluginURL)
{
    openPluginLogged(pluginURL);
}

void KVDeviceWindow::deviceServerUrlUpdate(KVDeviceServer *, const QString &url)
{
    loadPageInto(webView(), url);
}

QWidget *KVDeviceWindow::openPanelAttachWindow()
{
    return this;
}

QWebEngineView *KVDeviceWindow::deviceServerMainWebView()
{
    return webView();
}

void KVDeviceWindow::deviceServerDidFailedWithErrorMsg(KVDeviceServer *, const QString &errorMsg)
{
    kv::SystemLog::write(errorMsg);
}
