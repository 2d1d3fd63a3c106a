#pragma once

#include "platform/core/ReachabilitySource.h"

#include <QMetaType>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct sockaddr;

// Watches whether a destination (the internet as a whole, the link-local network or one
// host) can be reached. It keeps the last reachability flags, derives `reachable` from them
// and, after every delivery that changes something, tells its owner through value
// observers, the change callback and the notification named `notificationName`; the first
// delivery also runs the initialisation-complete callback, once. Deliveries, callbacks and
// notifications happen on the main thread; `flags`, `reachable` and `WWANOnly` may be read
// from any thread.
class DMRealReachabilityMac : public std::enable_shared_from_this<DMRealReachabilityMac>
{
public:
    using Ptr = std::shared_ptr<DMRealReachabilityMac>;
    using Callback = std::function<void(const Ptr &reachability)>;
    // Called before (prior = true) and after (prior = false) a change of "flags",
    // "reachable", "WWANOnly" or "initialized".
    using ValueObserver = std::function<void(const QString &key, bool prior)>;
    using ObserverId = quint64;

    // Watchers of the IPv4 any-address 0.0.0.0 and of the link-local network 169.254.0.0.
    static Ptr reachabilityToInternet();
    static Ptr reachabilityToLocalNetwork();
    static Ptr reachabilityToHost(const QString &host);

    // Each answers nullptr when the watcher cannot be made (the reason goes to the log).
    static Ptr initWithHost(const QString &host);
    static Ptr initWithAddress(const sockaddr *address);
    static Ptr initWithReachabilityRef(kv::ReachabilityTargetPtr reachabilityRef, const QString &hostname);

    ~DMRealReachabilityMac();
    DMRealReachabilityMac(const DMRealReachabilityMac &) = delete;
    DMRealReachabilityMac &operator=(const DMRealReachabilityMac &) = delete;

    // The host part of a URL text, or the whole text when it has none; a null text for a
    // null one.
    QString extractHostName(const QString &text) const;
    bool isReachableWithFlags(quint32 flags) const;
    bool isReachableWWANOnlyWithFlags(quint32 flags) const;

    // The one entry through which flags arrive.
    void onReachabilityFlagsChanged(quint32 newFlags);
    void callInitializationComplete();

    void setOnInitializationComplete(Callback callback);
    Callback onInitializationComplete() const;
    void setOnReachabilityChanged(Callback callback);
    Callback onReachabilityChanged() const;
    void setNotificationName(const QString &name);
    QString notificationName() const;
    void setHostname(const QString &hostname);
    QString hostname() const;

    quint32 flags() const { return m_flags.load(); }
    bool reachable() const { return m_reachable.load(); }
    bool WWANOnly() const { return m_WWANOnly.load(); }
    bool initialized() const { return m_initialized.load(); }
    kv::ReachabilityTargetPtr reachabilityRef() const { return m_reachabilityRef; }

    ObserverId addObserver(ValueObserver observer);
    void removeObserver(ObserverId id);

    // The watcher's recursive lock: flag handling and the initialisation-complete callback
    // run under it, and so may a caller that must not interleave with them.
    std::recursive_mutex &recursiveLock() const { return m_lock; }

private:
    DMRealReachabilityMac() = default;

    void setInitialized(bool initialized);
    void announce(const QString &key, bool prior);

    mutable std::recursive_mutex m_lock;
    mutable std::mutex m_propertyMutex; // the text and callback properties

    QString m_hostname;
    std::atomic<quint32> m_flags{0};
    std::atomic<bool> m_reachable{false};
    std::atomic<bool> m_WWANOnly{false};
    kv::ReachabilityTargetPtr m_reachabilityRef;
    std::atomic<bool> m_initialized{false};
    Callback m_onInitializationComplete; // under m_lock
    Callback m_onReachabilityChanged;
    QString m_notificationName;

    std::vector<std::pair<ObserverId, ValueObserver>> m_observers; // under m_propertyMutex
    ObserverId m_nextObserverId = 0;
};

Q_DECLARE_METATYPE(DMRealReachabilityMac::Ptr)
