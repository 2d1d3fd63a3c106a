#pragma once

#include "platform/core/ReachabilitySource.h"
#include "platform/core/SerialQueue.h"

#include <QMetaType>
#include <QString>

#include <atomic>
#include <memory>

// A shared watcher of the computer's own IPv4 connectivity (the reachability of the
// any-address 0.0.0.0). It classifies it as not reachable (0), mobile (1) or Wi-Fi (2) from
// fresh flags on every question, and announces changes with
// "dmkLocalConnectionChangedNotification" on the main queue. Source callbacks arrive on a
// serial queue of its own.
class DMLocalConnection : public std::enable_shared_from_this<DMLocalConnection>
{
public:
    using Ptr = std::shared_ptr<DMLocalConnection>;

    static Ptr sharedInstance();
    ~DMLocalConnection();
    DMLocalConnection(const DMLocalConnection &) = delete;
    DMLocalConnection &operator=(const DMLocalConnection &) = delete;

    void startNotifier();
    void stopNotifier();

    qint64 currentLocalConnectionStatus();
    QString currentConnectionFlags();
    quint32 reachabilityFlags();
    bool isReachable() const { return m_isReachable.load(); }
    bool _isReachable();
    bool isReachableWithFlags(quint32 flags) const;
    bool isReachableViaWWAN();
    bool isReachableViaWiFi();
    void localConnectionChanged();

    kv::ReachabilityTargetPtr reachabilityRef() const { return m_reachabilityRef; }
    kv::SerialQueue *reachabilitySerialQueue() const { return m_reachabilitySerialQueue.get(); }

private:
    DMLocalConnection();

    bool readFlags(quint32 &flags);
    void postOnMainQueue(const QString &name);

    kv::ReachabilityTargetPtr m_reachabilityRef;
    std::unique_ptr<kv::SerialQueue> m_reachabilitySerialQueue;
    std::atomic<bool> m_isReachable{false};
};

Q_DECLARE_METATYPE(DMLocalConnection::Ptr)
