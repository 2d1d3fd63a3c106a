#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <memory>

namespace kv::test {

// A screen saver and login manager on a private bus, served from a thread of their own so
// that a blocking call from the test's thread is answered. It records every call as
// "Inhibit <app>|<reason> -> <cookie>", "UnInhibit <cookie>", "SimulateUserActivity" and
// "Lock", and can answer with the
// wrong type or an error.
class StandInScreenSaver
{
public:
    enum class Mode { Normal, WrongType, Error };

    explicit StandInScreenSaver(const QString &busAddress);
    ~StandInScreenSaver();
    StandInScreenSaver(const StandInScreenSaver &) = delete;
    StandInScreenSaver &operator=(const StandInScreenSaver &) = delete;

    bool isReady() const;
    void setMode(Mode mode);
    QStringList calls() const;
    // Cookies inhibited and not yet released.
    QList<quint32> activeCookies() const;

    // The login manager's and the screen saver's signals.
    void emitPrepareForSleep(bool start);
    void emitActiveChanged(bool active);

    class Service;

private:
    QThread m_thread;
    Service *m_service = nullptr;
};

class StandInScreenSaver::Service : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    explicit Service(QString address);

    void start();
    void stop();

    QMutex mutex;
    bool ready = false;
    Mode mode = Mode::Normal;
    QStringList calls;
    QList<quint32> active;
    quint32 nextCookie = 7001;
    QString address;
    QString connectionName;

public slots:
    uint Inhibit(const QString &applicationName, const QString &reason);
    void UnInhibit(uint cookie);
    void SimulateUserActivity();
    void Lock();
    void sendSignal(const QString &path, const QString &interface, const QString &name, bool value);
};

} // namespace kv::test
