#pragma once

#include "platform/gui/SessionBus.h"

#include <QDBusConnection>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace kv {

// Display-sleep inhibit, user activity, the session lock and the sleep notices of the desktop session: the screen saver's
// Inhibit/UnInhibit on the session bus (the cookie is the assertion's id, 0 when no service
// answered with one) and the login manager's PrepareForSleep on the system bus. Tests hand
// it the connections of private buses. Calls wait at most `callTimeoutMs` for the bus.
class ScreenSaverInhibitor : public QObject
{
    Q_OBJECT
public:
    explicit ScreenSaverInhibitor(QDBusConnection sessionBus = SessionBus::user(),
                                  QDBusConnection systemBus = QDBusConnection::systemBus(),
                                  QObject *parent = nullptr);

    // The cookie of a new inhibit, or 0 when the service is missing, fails or answers
    // something other than one unsigned 32-bit number.
    quint32 inhibit(const QString &applicationName, const QString &reason);
    // Whether the service accepted the release of that cookie.
    bool unInhibit(quint32 cookie);
    // Declares user activity, as a key press would: the screen saver's idle time starts anew
    // and a blanked screen comes back. Whether the service accepted it.
    bool simulateUserActivity();
    // Asks the desktop to lock the session now. Whether the service accepted it.
    bool lock();

    int callTimeoutMs() const { return m_callTimeoutMs; }
    void setCallTimeoutMs(int ms) { m_callTimeoutMs = ms; }

    // The names the sleep notices go by in the log.
    static inline const QString kWillSleepNotification = QStringLiteral("NSWorkspaceWillSleepNotification");
    static inline const QString kScreensDidSleepNotification = QStringLiteral("NSWorkspaceScreensDidSleepNotification");
    static inline const QString kDidWakeNotification = QStringLiteral("NSWorkspaceDidWakeNotification");

    // The process's inhibitor on the user's buses, made on first use unless one was installed.
    static std::shared_ptr<ScreenSaverInhibitor> shared();
    static void install(std::shared_ptr<ScreenSaverInhibitor> inhibitor);

signals:
    // The computer is about to sleep, the screens went to sleep, the computer woke.
    void willSleep();
    void screensDidSleep();
    void didWake();

private slots:
    void prepareForSleep(bool start);
    void activeChanged(bool active);

private:
    bool callWithoutArguments(const QString &method);

    QDBusConnection m_session;
    QDBusConnection m_system;
    int m_callTimeoutMs = 1000;
};

// The one display-sleep assertion the application holds while a video window is open: taken
// once however often asked, released once, its id cleared only when the release succeeded.
// Thread-safe.
class KeepWakeAssertion
{
public:
    explicit KeepWakeAssertion(std::shared_ptr<ScreenSaverInhibitor> inhibitor);

    void take(const QString &reason = kReason);
    void release();
    quint32 assertionID() const;

    // Why the display is kept awake, as the desktop shows it.
    static inline const QString kReason = QStringLiteral("电脑进入休眠会中断上传下载任务。");

private:
    std::shared_ptr<ScreenSaverInhibitor> m_inhibitor;
    mutable QMutex m_mutex;
    quint32 m_id = 0;
};

} // namespace kv
