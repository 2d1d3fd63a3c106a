#pragma once

#include "platform/core/Scheduler.h"

#include <QUrl>
#include <QWebEngineView>

#include <chrono>

class KVJSBridge;
class QWebEngineProfile;

// The web view of the box's page, one for each host. Its profile is its own and keeps no
// HTTP cache; the page carries the bridge of a new web view configuration; the page address
// is requested past every cache, and a load that has not finished within the watchdog's time
// (`[device] pageLoadTimeout`, seconds) is stopped. The main frame only goes where the
// client sends it or within the box's web origin: a link, script or redirect to another
// origin does not navigate, and the page opens no windows.
class KVDeviceWebView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit KVDeviceWebView(QWidget *parent = nullptr);
    ~KVDeviceWebView() override;

    // Loads the address with "Cache-Control: no-cache" under the watchdog.
    void loadPage(const QUrl &url);
    // The box's page goes away: the empty text is loaded as HTML.
    void blank();

    KVJSBridge *bridge() const { return m_bridge; }
    QWebEngineProfile *profile() const { return m_profile; }

    static std::chrono::milliseconds loadTimeout();
    // The languages the page is offered (its first one is the page's): Chinese while the
    // client's own language is, English otherwise.
    static QString pageLanguages();

signals:
    // A load the watchdog stopped.
    void loadTimedOut(const QUrl &url);

private:
    QWebEngineProfile *m_profile = nullptr;
    QWebEnginePage *m_page = nullptr;
    KVJSBridge *m_bridge = nullptr;
    kv::TimerHandle m_watchdog;
};
