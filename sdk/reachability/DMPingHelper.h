#pragma once

#include "platform/core/Scheduler.h"
#include "sdk/reachability/DMPingFoundation.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Answers whether a host answers an ICMP echo within the time-out. At most one ping runs
// at a time; every caller that asks while it runs gets the same answer, and each finished
// ping is announced with "kPingResultNotification" (object: the result as a bool).
// Pings run on the main thread; callbacks are called there, outside the instance's lock, so
// a callback may ask for the next ping at once.
class DMPingHelper : public DMPingFoundationDelegate, public std::enable_shared_from_this<DMPingHelper>
{
public:
    using Completion = std::function<void(bool reachable)>;

    static std::shared_ptr<DMPingHelper> sharedInstance();
    // A separate instance (the shared one is the one the system uses). The time-out starts
    // at the setting network/pingTimeout, 2.0 s by default.
    static std::shared_ptr<DMPingHelper> create();
    ~DMPingHelper() override;

    void pingWithBlock(Completion completion);

    QString host() const;
    void setHost(const QString &host);
    double timeout() const { return m_timeout.load(); }
    void setTimeout(double seconds) { m_timeout.store(seconds); }
    bool isPinging() const { return m_isPinging.load(); }
    DMPingFoundation::Ptr pingFoundation() const { return m_pingFoundation; }

    void startPing();
    void clearPingFoundation();
    void endWithFlag(bool flag);
    void pingTimeOut();

    void pingFoundationDidStartWithAddress(const DMPingFoundation::Ptr &pinger, const QByteArray &address) override;
    void pingFoundationDidFailWithError(const DMPingFoundation::Ptr &pinger, const kv::Error &error) override;
    void pingFoundationDidFailToSendPacket(const DMPingFoundation::Ptr &pinger, const QByteArray &packet,
                                           quint16 sequenceNumber, const kv::Error &error) override;
    void pingFoundationDidReceivePingResponsePacket(const DMPingFoundation::Ptr &pinger, const QByteArray &packet,
                                                    quint16 sequenceNumber) override;

private:
    DMPingHelper();

    void finish(bool flag);

    std::mutex m_lock; // completionBlocks
    std::vector<Completion> m_completionBlocks;
    DMPingFoundation::Ptr m_pingFoundation; // main thread
    std::atomic<bool> m_isPinging{false};
    mutable std::mutex m_hostMutex;
    QString m_host;
    std::atomic<double> m_timeout{2.0};
    kv::TimerHandle m_timeOutTimer; // main thread
};
