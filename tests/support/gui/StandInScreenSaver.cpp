/*
 * Plays the screen saver and login manager on a given bus. The outer class belongs to the test's
 * thread; its Service object lives on a worker thread, where D-Bus calls arrive as slots. The
 * mode, call log and cookies are shared by the two threads under the service's mutex. Start and
 * stop are run on the worker while the caller waits, whereas signals are queued to it.
 */
#include "tests/support/gui/StandInScreenSaver.h"

#include "tests/support/Wait.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <atomic>

namespace kv::test {

namespace {

// Numbers the connection names, because connectToBus() would hand back an existing connection if a
// name were used twice in the process.
std::atomic<int> g_serviceCount{0};

} // namespace

StandInScreenSaver::Service::Service(QString busAddress)
    : address(std::move(busAddress))
    , connectionName(QStringLiteral("kv-standin-screensaver-%1").arg(g_serviceCount++))
{
}

void StandInScreenSaver::Service::start()
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
    // The object is registered before the names, so a client that sees the name appear finds the
    // object there. A failed step skips the rest and leaves the service not ready.
    const bool ok = bus.isConnected()
        && bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), this, QDBusConnection::ExportAllSlots)
        && bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"))
        && bus.registerService(QStringLiteral("org.freedesktop.login1"));
    QMutexLocker locker(&mutex);
    ready = ok;
}

void StandInScreenSaver::Service::stop()
{
    QDBusConnection bus(connectionName);
    bus.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
    bus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(connectionName);
}

uint StandInScreenSaver::Service::Inhibit(const QString &applicationName, const QString &reason)
{
    QMutexLocker locker(&mutex);
    switch (mode) {
    case Mode::WrongType:
        calls.append(QStringLiteral("Inhibit %1|%2 -> wrong type").arg(applicationName, reason));
        // Suppresses the automatic reply made from the return value, so the string sent next is
        // the sole answer to a caller expecting a number.
        setDelayedReply(true);
        connection().send(message().createReply(QVariant(QStringLiteral("not a cookie"))));
        return 0;
    case Mode::Error:
        calls.append(QStringLiteral("Inhibit %1|%2 -> error").arg(applicationName, reason));
        // An error reply also replaces the automatic one; the 0 returned below is not sent.
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
        return 0;
    case Mode::Normal:
        break;
    }
    // Cookies count up from 7001. Refused and wrongly typed answers use none up and add nothing to
    // `active`.
    const quint32 cookie = nextCookie++;
    active.append(cookie);
    calls.append(QStringLiteral("Inhibit %1|%2 -> %3").arg(applicationName, reason).arg(cookie));
    return cookie;
}

void StandInScreenSaver::Service::UnInhibit(uint cookie)
{
    QMutexLocker locker(&mutex);
    calls.append(QStringLiteral("UnInhibit %1").arg(cookie));
    // In Error mode the test stops before removeOne(), so the cookie stays active. Otherwise an
    // unknown or already released cookie gets the error.
    if (mode == Mode::Error || !active.removeOne(cookie))
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such cookie"));
}

void StandInScreenSaver::Service::SimulateUserActivity()
{
    QMutexLocker locker(&mutex);
    calls.append(QStringLiteral("SimulateUserActivity"));
    if (mode == Mode::Error)
        sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
}

void StandInScreenSaver::Service::Lock()
{
    QMutexLocker locker(&mutex);
    calls.append(QStringLiteral("Lock"));
    if (mode == Mode::Error)
        sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
}

void StandInScreenSaver::Service::sendSignal(const QString &path, const QString &interface, const QString &name,
                                             bool value)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal << value;
    // Sent on the connection that owns both service names, so receivers that match on the sender's
    // name get it.
    QDBusConnection(connectionName).send(signal);
}

StandInScreenSaver::StandInScreenSaver(const QString &busAddress)
{
    m_service = new Service(busAddress);
    m_service->moveToThread(&m_thread);
    // The service is deleted on its own thread as that thread finishes.
    QObject::connect(&m_thread, &QThread::finished, m_service, &QObject::deleteLater);
    m_thread.start();
    // The thread must already run here, or this blocking call would never return. Once it does,
    // isReady() gives the final result.
    QMetaObject::invokeMethod(m_service, [service = m_service] { service->start(); }, Qt::BlockingQueuedConnection);
}

StandInScreenSaver::~StandInScreenSaver()
{
    // Has to come before quit(): without an event loop on the worker the blocking call would hang.
    QMetaObject::invokeMethod(m_service, [service = m_service] { service->stop(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool StandInScreenSaver::isReady() const
{
    QMutexLocker locker(&m_service->mutex);
    return m_service->ready;
}

void StandInScreenSaver::setMode(Mode mode)
{
    QMutexLocker locker(&m_service->mutex);
    m_service->mode = mode;
}

QStringList StandInScreenSaver::calls() const
{
    QMutexLocker locker(&m_service->mutex);
    // The list is copied under the lock, so the caller can read it while the worker records more
    // calls.
    return m_service->calls;
}

QList<quint32> StandInScreenSaver::activeCookies() const
{
    QMutexLocker locker(&m_service->mutex);
    return m_service->active;
}

void StandInScreenSaver::emitPrepareForSleep(bool start)
{
    // Queued to the worker, so this may return before the signal is on the bus; a test has to wait
    // for its effect.
    QMetaObject::invokeMethod(m_service, [service = m_service, start] {
        service->sendSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                            QStringLiteral("PrepareForSleep"), start);
    });
}

void StandInScreenSaver::emitActiveChanged(bool active)
{
    QMetaObject::invokeMethod(m_service, [service = m_service, active] {
        service->sendSignal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
                            QStringLiteral("ActiveChanged"), active);
    });
}

} // namespace kv::test
