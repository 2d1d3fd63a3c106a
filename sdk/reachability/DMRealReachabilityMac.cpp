/*
 * Creates watchers on the system's reachability source and turns each delivery of flags into
 * stored state, observer calls, the change callback and a notification. Every factory ends in
 * initWithReachabilityRef, which connects the source and, for a watcher without a host name, posts
 * the current flags as the first delivery. onReachabilityFlagsChanged is the one place that stores
 * flags, and it runs under the recursive m_lock. The change callback, the texts and the observer
 * list sit under the separate m_propertyMutex, which is held only for copying or changing them and
 * never while foreign code is called.
 */
#include "sdk/reachability/DMRealReachabilityMac.h"

#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SystemLog.h"

#include <QUrl>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const QString kInitializer = QStringLiteral("-[DMRealReachabilityMac initWithReachabilityRef:hostname:]");

void logError(const char *what)
{
    kv::SystemLog::write(QStringLiteral("DMRealReachability Error: %1: %2").arg(kInitializer, QLatin1String(what)));
}

sockaddr_in anyIPv4Address()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    return address;
}

QString trueFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

DMRealReachabilityMac::Ptr DMRealReachabilityMac::reachabilityToInternet()
{
    const sockaddr_in address = anyIPv4Address();
    return initWithAddress(reinterpret_cast<const sockaddr *>(&address));
}

DMRealReachabilityMac::Ptr DMRealReachabilityMac::reachabilityToLocalNetwork()
{
    sockaddr_in address = anyIPv4Address();
    // The number is written in host order and htonl puts its bytes A9, FE, 00, 00 (169, 254, 0, 0)
    // in network order, as sin_addr requires.
    address.sin_addr.s_addr = htonl(0xA9FE0000u); // 169.254.0.0
    return initWithAddress(reinterpret_cast<const sockaddr *>(&address));
}

DMRealReachabilityMac::Ptr DMRealReachabilityMac::reachabilityToHost(const QString &host)
{
    return initWithHost(host);
}

DMRealReachabilityMac::Ptr DMRealReachabilityMac::initWithHost(const QString &host)
{
    // extractHostName needs no state of a watcher; a bare one answers it.
    const QString name = DMRealReachabilityMac().extractHostName(host);

    // Room for either family; an empty host watches the IPv4 any-address.
    sockaddr_storage address{};
    address.ss_family = AF_INET;
    if (name.isEmpty())
        return initWithAddress(reinterpret_cast<const sockaddr *>(&address));

    const QByteArray utf8 = name.toUtf8();
    sockaddr_in ipv4 = anyIPv4Address();
    if (!utf8.contains('\0') && ::inet_pton(AF_INET, utf8.constData(), &ipv4.sin_addr) == 1)
        return initWithAddress(reinterpret_cast<const sockaddr *>(&ipv4));

    // A literal of either family passes no host name on, so its watcher reads its first flags at
    // once.
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    if (!utf8.contains('\0') && ::inet_pton(AF_INET6, utf8.constData(), &ipv6.sin6_addr) == 1)
        return initWithAddress(reinterpret_cast<const sockaddr *>(&ipv6));

    // Only this path gives the watcher a host name, which makes initWithReachabilityRef wait for
    // the first delivery instead of reading flags.
    return initWithReachabilityRef(kv::ReachabilitySource::current().createWithName(utf8), name);
}

DMRealReachabilityMac::Ptr DMRealReachabilityMac::initWithAddress(const sockaddr *address)
{
    return initWithReachabilityRef(kv::ReachabilitySource::current().createWithAddress(address), QString());
}

DMRealReachabilityMac::Ptr DMRealReachabilityMac::initWithReachabilityRef(kv::ReachabilityTargetPtr reachabilityRef,
                                                                         const QString &hostname)
{
    if (!reachabilityRef) {
        logError("Could not resolve reachability destination");
        return nullptr;
    }
    Ptr self(new DMRealReachabilityMac);
    // Written without m_propertyMutex, since nobody else knows the object yet.
    self->m_hostname = hostname;
    self->m_reachabilityRef = reachabilityRef;

    // The source holds the watcher weakly: its owner keeps it while it is scheduled.
    const bool callbackSet = reachabilityRef->setCallback([weak = std::weak_ptr<DMRealReachabilityMac>(self)](quint32 flags) {
        if (const Ptr watcher = weak.lock())
            watcher->onReachabilityFlagsChanged(flags);
    });
    // On this and the later failures the only reference to the watcher goes away on return, and
    // the destructor unschedules the source and removes the callback.
    if (!callbackSet) {
        logError("SCNetworkReachabilitySetCallback failed");
        return nullptr;
    }
    if (!reachabilityRef->schedule([](std::function<void()> work) { kv::MainQueue::post(std::move(work)); })) {
        logError("SCNetworkReachabilityScheduleWithRunLoop failed");
        return nullptr;
    }
    if (!hostname.isEmpty())
        return self; // the first flags arrive once the name is resolved

    // The flags are read now but delivered later. The posted work holds a strong reference, so the
    // watcher lives at least until this first delivery.
    quint32 flags = 0;
    if (!reachabilityRef->getFlags(flags)) {
        logError("SCNetworkReachabilityGetFlags failed");
        return nullptr;
    }
    // Never inside the initialiser: the owner gets to install its callbacks first.
    kv::MainQueue::post([self, flags] { self->onReachabilityFlagsChanged(flags); });
    return self;
}

DMRealReachabilityMac::~DMRealReachabilityMac()
{
    // The bare watcher that initWithHost uses to extract a name has no source and skips this.
    if (m_reachabilityRef) {
        m_reachabilityRef->unschedule();
        m_reachabilityRef->setCallback(nullptr);
    }
}

QString DMRealReachabilityMac::extractHostName(const QString &text) const
{
    if (text.isNull())
        return QString();
    const QUrl url(text, QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    // A bare "localhost" parses as a path without a host, so the text itself comes back, and so
    // does a text that strict parsing rejects.
    return host.isEmpty() ? text : host;
}

// Reachable alone is enough. With ConnectionRequired the connection must also come up by itself,
// on traffic or on demand, and need no intervention: Reachable, ConnectionRequired and
// ConnectionOnDemand together give true, and adding InterventionRequired gives false.
bool DMRealReachabilityMac::isReachableWithFlags(quint32 flags) const
{
    using namespace kv::ReachabilityFlag;
    if (!(flags & Reachable))
        return false;
    if (!(flags & ConnectionRequired))
        return true;
    return (flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired);
}

bool DMRealReachabilityMac::isReachableWWANOnlyWithFlags(quint32) const
{
    return false; // a computer has no mobile-only connection
}

// Works in a fixed order: prior announcements, the stores, the announcements after them, the
// change callback, the notification and, on the first delivery, the completion callback. An
// observer can thus read the old value in the prior call and the new one in the second.
void DMRealReachabilityMac::onReachabilityFlagsChanged(quint32 newFlags)
{
    // Whoever is told may drop the last reference to the watcher; it lives to the end.
    const Ptr self = shared_from_this();
    std::lock_guard lock(m_lock);
    const bool wasInitialized = m_initialized.load();
    const quint32 storedFlags = m_flags.load();

    kv::SystemLog::write(QStringLiteral("onReachabilityFlagsChanged____\n(flags != flags)__%1\n(!wasInitialized)___%2")
                             .arg(trueFalse(storedFlags != newFlags), trueFalse(!wasInitialized)));
    // The first delivery passes even with flags 0, the value m_flags starts from. Otherwise a
    // watcher that begins unreachable would not become initialised.
    if (storedFlags == newFlags && wasInitialized)
        return;

    const bool newReachable = isReachableWithFlags(newFlags);
    const bool newWWAN = isReachableWWANOnlyWithFlags(newFlags);
    // Going from Reachable to Reachable, ConnectionRequired and ConnectionOnTraffic changes the
    // flags but leaves reachable true, so only "flags" is announced. The first delivery counts as
    // a change of all three values.
    const bool reachableChanged = m_reachable.load() != newReachable || !wasInitialized;
    const bool wwanChanged = m_WWANOnly.load() != newWWAN || !wasInitialized;

    const QString flagsKey = QStringLiteral("flags");
    const QString reachableKey = QStringLiteral("reachable");
    const QString wwanKey = QStringLiteral("WWANOnly");
    announce(flagsKey, true);
    if (reachableChanged)
        announce(reachableKey, true);
    if (wwanChanged)
        announce(wwanKey, true);

    // These are separate stores, so a thread that reads without the lock may briefly see new flags
    // beside the old reachable. A reader that needs them to match takes recursiveLock().
    m_flags.store(newFlags);
    m_reachable.store(newReachable);
    m_WWANOnly.store(newWWAN);
    if (!wasInitialized)
        setInitialized(true);

    announce(flagsKey, false);
    if (reachableChanged)
        announce(reachableKey, false);
    if (wwanChanged)
        announce(wwanKey, false);

    // A copy: the callback may replace or clear itself while it runs.
    if (const Callback changed = onReachabilityChanged())
        changed(self);
    const QString name = notificationName();
    // A name that was not set is null and posts nothing.
    if (!name.isNull())
        kv::NotificationCenter::defaultCenter().post(name, QVariant::fromValue(self));
    // Tests the value read on entry, because m_initialized is already true here.
    if (!wasInitialized)
        callInitializationComplete();
}

void DMRealReachabilityMac::callInitializationComplete()
{
    const Ptr self = shared_from_this();
    std::lock_guard lock(m_lock);
    // Taken out before the call, so it runs once even when the first delivery and a call posted by
    // the setter both come here.
    const Callback complete = std::exchange(m_onInitializationComplete, nullptr);
    if (complete)
        complete(self);
}

void DMRealReachabilityMac::setOnInitializationComplete(Callback callback)
{
    std::lock_guard lock(m_lock);
    // Decided before the move below, which leaves callback without a dependable value. A callback
    // set after the first delivery is still called, but through the main queue and not from inside
    // the setter.
    const bool schedule = callback && m_initialized.load();
    m_onInitializationComplete = std::move(callback);
    if (schedule)
        kv::MainQueue::post([self = shared_from_this()] { self->callInitializationComplete(); });
}

DMRealReachabilityMac::Callback DMRealReachabilityMac::onInitializationComplete() const
{
    // Lives under m_lock, so this waits for a delivery that is running on another thread.
    std::lock_guard lock(m_lock);
    return m_onInitializationComplete;
}

void DMRealReachabilityMac::setOnReachabilityChanged(Callback callback)
{
    std::lock_guard lock(m_propertyMutex);
    m_onReachabilityChanged = std::move(callback);
}

DMRealReachabilityMac::Callback DMRealReachabilityMac::onReachabilityChanged() const
{
    std::lock_guard lock(m_propertyMutex);
    // Returns a copy, so the caller can run it after the mutex is released.
    return m_onReachabilityChanged;
}

void DMRealReachabilityMac::setNotificationName(const QString &name)
{
    std::lock_guard lock(m_propertyMutex);
    m_notificationName = name;
}

QString DMRealReachabilityMac::notificationName() const
{
    std::lock_guard lock(m_propertyMutex);
    return m_notificationName;
}

void DMRealReachabilityMac::setHostname(const QString &hostname)
{
    std::lock_guard lock(m_propertyMutex);
    m_hostname = hostname;
}

QString DMRealReachabilityMac::hostname() const
{
    std::lock_guard lock(m_propertyMutex);
    return m_hostname;
}

DMRealReachabilityMac::ObserverId DMRealReachabilityMac::addObserver(ValueObserver observer)
{
    std::lock_guard lock(m_propertyMutex);
    // Ids start at 1 and count up, so a removed observer's id does not pass to a later one.
    const ObserverId id = ++m_nextObserverId;
    m_observers.emplace_back(id, std::move(observer));
    return id;
}

// An unknown id changes nothing. An observer removed during an announcement may still get that
// call, because announce works from a copy.
void DMRealReachabilityMac::removeObserver(ObserverId id)
{
    std::lock_guard lock(m_propertyMutex);
    std::erase_if(m_observers, [id](const auto &entry) { return entry.first == id; });
}

void DMRealReachabilityMac::setInitialized(bool initialized)
{
    const QString key = QStringLiteral("initialized");
    announce(key, true);
    m_initialized.store(initialized);
    announce(key, false);
}

void DMRealReachabilityMac::announce(const QString &key, bool prior)
{
    // The observers are called from a copy, after the mutex is released. The mutex is not
    // recursive, so an observer that adds or removes observers or reads a property would otherwise
    // deadlock.
    std::vector<ValueObserver> observers;
    {
        std::lock_guard lock(m_propertyMutex);
        for (const auto &entry : m_observers)
            observers.push_back(entry.second);
    }
    for (const auto &observer : observers)
        observer(key, prior);
}
