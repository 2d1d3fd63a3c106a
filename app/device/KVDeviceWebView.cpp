#include "app/device/KVDeviceWebView.h"

#include "app/device/KVDeviceServer.h"
#include "app/bridge/ScriptHost.h"
#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVHttpURL.h"

#include <QLoggingCategory>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace {

// The page's console, under the category the web engine gives it.
Q_LOGGING_CATEGORY(pageConsole, "js")

// The page of the box's web application: it stays on the box's origin.
class KVDeviceWebPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        // The client's own loads (the page address, the blank page) are typed; everything
        // else the page itself started, and it may not take the window elsewhere.
        if (!isMainFrame || type == NavigationTypeTyped)
            return true;
        if (ScriptHost::sameOrigin(url, QUrl(KVHttpURL::shareInstance()->webDomain())))
            return true;
        kv::SystemLog::write(QStringLiteral("KVDeviceWebView: refused to leave the box's page for ")
                             + url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
        return false;
    }

    // The engine's notice that a ResizeObserver's answers were put off to the next frame is
    // no fault the user can act on (the engine's own observers can cause it: the box's page
    // once did, through the heights it had the engine remember for its transfer list's
    // blocks): it goes to the log as information, never to the console. Every other message
    // is told as the engine tells it.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override
    {
        if (message.contains(QLatin1String("ResizeObserver loop"))) {
            qCInfo(pageConsole).noquote() << message;
            return;
        }
        QWebEnginePage::javaScriptConsoleMessage(level, message, line, source);
    }

    QWebEnginePage *createWindow(WebWindowType) override
    {
        kv::SystemLog::write(QStringLiteral("KVDeviceWebView: the box's page may not open windows"));
        return nullptr;
    }
};

} // namespace

KVDeviceWebView::KVDeviceWebView(QWidget *parent)
    : QWebEngineView(parent)
{
    // A profile without a storage name keeps nothing on disk; it keeps no HTTP cache either.
    m_profile = new QWebEngineProfile(this);
    m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    m_page = new KVDeviceWebPage(m_profile, this);
    m_bridge = KVDeviceServer::createWebViewConfiguration().installInPage(m_page);
    setPage(m_page);
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool) { m_watchdog.cancel(); });
}

KVDeviceWebView::~KVDeviceWebView()
{
    m_watchdog.cancel();
    // The page goes before the profile it was made with.
    delete m_page;
    m_page = nullptr;
}

std::chrono::milliseconds KVDeviceWebView::loadTimeout()
{
    const double seconds = KVConfig::instance().number(QStringLiteral("device/pageLoadTimeout"), 60.0);
    return std::chrono::milliseconds(qint64(seconds * 1000));
}

QString KVDeviceWebView::pageLanguages()
{
    return KVFunctionTools::currentLanguage().startsWith(QStringLiteral("zh")) ? QStringLiteral("zh-CN,zh")
                                                                             : QStringLiteral("en-US,en");
}

void KVDeviceWebView::loadPage(const QUrl &url)
{
    // The box's page speaks the client's language, which it reads as the browser's first
    // one; asked at each load, so a change of the client's language reaches the next page.
    m_profile->setHttpAcceptLanguage(pageLanguages());
    QWebEngineHttpRequest request(url);
    request.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    m_watchdog = kv::Timers::after(loadTimeout(), [this, url] {
        kv::SystemLog::write(QStringLiteral("KVDeviceWebView: the box's page did not load in time; stopped"));
        m_page->triggerAction(QWebEnginePage::Stop);
        emit loadTimedOut(url);
    });
    m_page->load(request);
}

void KVDeviceWebView::blank()
{
    m_watchdog.cancel();
    m_page->setHtml(QStringLiteral(""));
}
