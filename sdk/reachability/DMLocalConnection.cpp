/*
 * Watches the reachability of the any-address and turns its flags into a yes or no, a connection
 * kind and a readable flag text. startNotifier registers a callback that the source runs on the
 * private serial queue; each change then refreshes the stored answer and posts a notification on
 * the main queue. The stored atomic serves isReachable(), while the other questions read the flags
 * again. The object must be owned by a shared_ptr, because the callbacks hold it weakly.
 */
#include "sdk/reachability/DMLocalConnection.h"

#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SystemLog.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const QString kInitializedNotification = QStringLiteral("dmkLocalConnectionInitializedNotification");
const QString kChangedNotification = QStringLiteral("dmkLocalConnectionChangedNotification");

} // namespace

DMLocalConnection::Ptr DMLocalConnection::sharedInstance()
{
    // Built once, on first use, even when several threads ask together. The shared pointer is what
    // makes weak_from_this work in startNotifier.
    static const Ptr instance(new DMLocalConnection);
    return instance;
}

DMLocalConnection::DMLocalConnection()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    m_reachabilityRef = kv::ReachabilitySource::current().createWithAddress(reinterpret_cast<const sockaddr *>(&address));
    m_reachabilitySerialQueue = std::make_unique<kv::SerialQueue>(QStringLiteral("dm.localConnection.reachability"));
}

DMLocalConnection::~DMLocalConnection()
{
    // The order matters: the scheduler given to the target holds a bare pointer to the serial
    // queue, so the target is unscheduled and released before the queue goes.
    stopNotifier();
    m_reachabilityRef.reset();
    m_reachabilitySerialQueue.reset();
}

void DMLocalConnection::startNotifier()
{
    if (m_reachabilityRef) {
        // Held weakly, so that the registration does not keep the watcher alive; a callback
        // arriving after its end does nothing.
        const bool callbackSet = m_reachabilityRef->setCallback([weak = weak_from_this()](quint32) {
            if (const Ptr self = weak.lock())
                self->localConnectionChanged();
        });
        if (!callbackSet) {
            kv::SystemLog::write(QStringLiteral("SCNetworkReachabilitySetCallback() failed: %1")
                                     .arg(m_reachabilityRef->lastErrorText()));
        } else {
            kv::SerialQueue *queue = m_reachabilitySerialQueue.get();
            const bool scheduled = m_reachabilityRef->schedule([queue](std::function<void()> work) {
                queue->async(std::move(work));
            });
            if (!scheduled) {
                // Without a queue the callback could not be delivered as intended, so the
                // registration is taken back.
                m_reachabilityRef->setCallback(nullptr);
                kv::SystemLog::write(QStringLiteral("SCNetworkReachabilitySetDispatchQueue() failed: %1")
                                         .arg(m_reachabilityRef->lastErrorText()));
            }
        }
    }
    // Done even when the registration failed, so listeners get a first answer in either case.
    m_isReachable.store(_isReachable());
    postOnMainQueue(kInitializedNotification);
}

void DMLocalConnection::stopNotifier()
{
    if (!m_reachabilityRef)
        return;
    // Unscheduled first: after this nothing new reaches the serial queue.
    m_reachabilityRef->unschedule();
    m_reachabilityRef->setCallback(nullptr);
}

void DMLocalConnection::localConnectionChanged()
{
    m_isReachable.store(_isReachable());
    postOnMainQueue(kChangedNotification);
}

void DMLocalConnection::postOnMainQueue(const QString &name)
{
    // The name is copied because the post runs later. If the watcher has gone by then, the
    // notification is still sent, with an empty value.
    kv::MainQueue::post([weak = weak_from_this(), name] {
        const Ptr self = weak.lock();
        kv::NotificationCenter::defaultCenter().post(name, self ? QVariant::fromValue(self) : QVariant());
    });
}

bool DMLocalConnection::readFlags(quint32 &flags)
{
    flags = 0;
    return m_reachabilityRef && m_reachabilityRef->getFlags(flags);
}

quint32 DMLocalConnection::reachabilityFlags()
{
    quint32 flags = 0;
    return readFlags(flags) ? flags : 0;
}

bool DMLocalConnection::_isReachable()
{
    quint32 flags = 0;
    return readFlags(flags) && isReachableWithFlags(flags);
}

bool DMLocalConnection::isReachableWithFlags(quint32 flags) const
{
    using namespace kv::ReachabilityFlag;
    if (!(flags & Reachable))
        return false;
    if (!(flags & ConnectionRequired))
        return true;
    // A connection that must first be set up counts only if it comes up by itself. Reachable,
    // ConnectionRequired and ConnectionOnDemand together give true; adding InterventionRequired
    // gives false.
    return (flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired);
}

bool DMLocalConnection::isReachableViaWWAN()
{
    using namespace kv::ReachabilityFlag;
    quint32 flags = 0;
    return readFlags(flags) && (flags & Reachable) && (flags & ConnectionOnTraffic);
}

bool DMLocalConnection::isReachableViaWiFi()
{
    using namespace kv::ReachabilityFlag;
    quint32 flags = 0;
    return readFlags(flags) && (flags & Reachable) && !(flags & ConnectionOnTraffic);
}

qint64 DMLocalConnection::currentLocalConnectionStatus()
{
    if (!_isReachable())
        return 0;
    // The kind hangs on ConnectionOnTraffic alone: reachable without it is 2, with it 1.
    return isReachableViaWiFi() ? 2 : 1;
}

QString DMLocalConnection::currentConnectionFlags()
{
    using namespace kv::ReachabilityFlag;
    const quint32 flags = reachabilityFlags();
    // A set bit shows its letter, a clear one a dash, so the text always has nine characters.
    // Reachable and IsDirect alone give "R ------d"; unreadable flags look like no flags at all.
    auto mark = [flags](quint32 bit, char c) { return QLatin1Char((flags & bit) ? c : '-'); };
    QString text;
    text += mark(Reachable, 'R');
    text += QLatin1Char(' ');
    text += mark(ConnectionRequired, 'c');
    text += mark(TransientConnection, 't');
    text += mark(InterventionRequired, 'i');
    text += mark(ConnectionOnTraffic, 'C');
    text += mark(ConnectionOnDemand, 'D');
    text += mark(IsLocalAddress, 'l');
    text += mark(IsDirect, 'd');
    return text;
}
