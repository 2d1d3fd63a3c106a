/*
 * Keeps one container widget, created at zero size, and answers the device server's delegate calls
 * with it. A page address arrives in deviceServerUrlUpdate, which makes the web view on demand and
 * has KVDeviceWindow load the page into it; the stored token and plugin opening also come from
 * that class's static functions. createWithArguments has to run first, since that call registers
 * this object as the server's delegate.
 */
#include "app/device/KVDevicePlatformView.h"

#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "platform/core/SystemLog.h"

#include <QVBoxLayout>

KVDevicePlatformView *KVDevicePlatformView::shareInstance()
{
    static KVDevicePlatformView *const view = new KVDevicePlatformView;
    return view;
}

KVDevicePlatformView::KVDevicePlatformView()
    : m_deviceView(new QWidget)
{
    m_deviceView->resize(0, 0);
    auto *layout = new QVBoxLayout(m_deviceView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

QWidget *KVDevicePlatformView::createWithArguments(const QVariant &)
{
    KVDeviceServer::shareDeviceServer()->setDelegate(this);
    KVDeviceServer::updateSDKEnvironment(0);
    return m_deviceView;
}

void KVDevicePlatformView::deviceServerDidSelecteDevice(KVDeviceServer *, const QString &deviceId)
{
    KVDeviceServer::shareDeviceServer()->loginDeviceWithDeviceId(deviceId);
}

KVDeviceWebView *KVDevicePlatformView::webView()
{
    // Both members are QPointers and read null once their widget is destroyed. A deleted web view
    // is therefore made again on the next call, while a deleted container leaves nothing to put
    // one in and null is returned.
    if (!m_webView && m_deviceView) {
        m_webView = new KVDeviceWebView(m_deviceView);
        m_deviceView->layout()->addWidget(m_webView);
    }
    return m_webView;
}

QString KVDevicePlatformView::tarnTokenForDeviceServer(KVDeviceServer *)
{
    return KVDeviceWindow::storedTarnToken();
}

void KVDevicePlatformView::deviceServerOpenPlugin(KVDeviceServer *, qint64, const QString &pluginURL)
{
    KVDeviceWindow::openPluginLogged(pluginURL);
}

void KVDevicePlatformView::deviceServerUrlUpdate(KVDeviceServer *, const QString &url)
{
    if (KVDeviceWebView *view = webView())
        KVDeviceWindow::loadPageInto(view, url);
}

QWidget *KVDevicePlatformView::openPanelAttachWindow()
{
    return m_deviceView ? m_deviceView->window() : nullptr;
}

QWebEngineView *KVDevicePlatformView::deviceServerMainWebView()
{
    return webView();
}

void KVDevicePlatformView::deviceServerDidFailedWithErrorMsg(KVDeviceServer *, const QString &errorMsg)
{
    kv::SystemLog::write(errorMsg);
}
