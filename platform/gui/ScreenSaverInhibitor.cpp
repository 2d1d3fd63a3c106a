/*
 * Carries inhibit, activity and lock requests to the screen saver as blocking D-Bus calls, and
 * turns bus signals into Qt signals. The constructor subscribes to both buses; from then on the
 * private slots translate what arrives. KeepWakeAssertion sits on top: it stores the cookie from
 * inhibit and hands the same one back to unInhibit, with 0 meaning nothing is held.
 */
#include "platform/gui/ScreenSaverInhibitor.h"

#include "platform/core/InstalledInstance.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMutex>

namespace kv {

namespace {

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kScreenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

// A bus that is not connected at this moment is skipped, and nothing here subscribes to it later.
// The slots are matched by their text signature, so renaming one or changing its bool argument
// breaks the link at run time, not at compile time.
ScreenSaverInhibitor::ScreenSaverInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus, QObject *parent)
    : QObject(parent)
    , m_session(std::move(sessionBus))
    , m_system(std::move(systemBus))
{
    if (m_system.isConnected())
        m_system.connect(kLoginService, kLoginPath, kLoginInterface, QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool)));
    if (m_session.isConnected())
        m_session.connect(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                          QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
}

quint32 ScreenSaverInhibitor::inhibit(const QString &applicationName, const QString &reason)
{
    if (!m_session.isConnected())
        return 0;
    QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                                       QStringLiteral("Inhibit"));
    call << applicationName << reason;
    const QDBusMessage reply = m_session.call(call, QDBus::Block, m_callTimeoutMs);
    // A service that answers anything but one uint32 has given no cookie.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u")
        || reply.arguments().size() != 1)
        return 0;
    return reply.arguments().constFirst().toUInt();
}

// Cookie 0 stands for no inhibit, so it is turned down without a bus call.
bool ScreenSaverInhibitor::unInhibit(quint32 cookie)
{
    if (cookie == 0 || !m_session.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                                       QStringLiteral("UnInhibit"));
    call << cookie;
    const QDBusMessage reply = m_session.call(call, QDBus::Block, m_callTimeoutMs);
    // An error or a timeout comes back as another message type and counts as not released.
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool ScreenSaverInhibitor::simulateUserActivity()
{
    return callWithoutArguments(QStringLiteral("SimulateUserActivity"));
}

bool ScreenSaverInhibitor::lock()
{
    return callWithoutArguments(QStringLiteral("Lock"));
}

bool ScreenSaverInhibitor::callWithoutArguments(const QString &method)
{
    if (!m_session.isConnected())
        return false;
    const QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath,
                                                             kScreenSaverInterface, method);
    return m_session.call(call, QDBus::Block, m_callTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// The login manager sends true before sleeping and false after waking, so one signal serves both
// notices.
void ScreenSaverInhibitor::prepareForSleep(bool start)
{
    if (start)
        emit willSleep();
    else
        emit didWake();
}

void ScreenSaverInhibitor::activeChanged(bool active)
{
    // The end of the screen saver (false) is not passed on.
    if (active)
        emit screensDidSleep();
}

std::shared_ptr<ScreenSaverInhibitor> ScreenSaverInhibitor::shared()
{
    return InstalledInstance<ScreenSaverInhibitor>::getOrMake([] { return std::make_shared<ScreenSaverInhibitor>(); });
}

void ScreenSaverInhibitor::install(std::shared_ptr<ScreenSaverInhibitor> inhibitor)
{
    InstalledInstance<ScreenSaverInhibitor>::install(std::move(inhibitor));
}

KeepWakeAssertion::KeepWakeAssertion(std::shared_ptr<ScreenSaverInhibitor> inhibitor)
    : m_inhibitor(std::move(inhibitor))
{
}

// The mutex stays held during the bus call, so a second thread waits and then finds the id set
// instead of adding another inhibit. If inhibit answers 0, the id stays 0 and the next take tries
// again.
void KeepWakeAssertion::take(const QString &reason)
{
    QMutexLocker locker(&m_mutex);
    if (m_id != 0 || !m_inhibitor)
        return;
    QString application = QCoreApplication::applicationName();
    if (application.isEmpty())
        application = QStringLiteral("kvclient");
    m_id = m_inhibitor->inhibit(application, reason);
}

void KeepWakeAssertion::release()
{
    QMutexLocker locker(&m_mutex);
    if (m_id == 0 || !m_inhibitor)
        return;
    // After a failed release the cookie is kept, so a later release can retry with it; until then
    // take does nothing.
    if (m_inhibitor->unInhibit(m_id))
        m_id = 0;
}

quint32 KeepWakeAssertion::assertionID() const
{
    QMutexLocker locker(&m_mutex);
    return m_id;
}

} // namespace kv
