/*
 * Answers whether a host replies to one ping and shares that answer among the callers who asked
 * meanwhile. pingWithBlock queues the completion and starts a ping on the main thread unless one
 * is running. The engine's events or the time-out then end it through finish(), which calls the
 * queued completions and posts a notification. m_isPinging marks a round as open, and later events
 * are ignored once it is false. m_lock guards the completions and m_hostMutex the host name.
 */
#include "sdk/reachability/DMPingHelper.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SystemLog.h"

#include <chrono>

namespace {
const QString kPingResultNotification = QStringLiteral("kPingResultNotification");
}

std::shared_ptr<DMPingHelper> DMPingHelper::sharedInstance()
{
    static const std::shared_ptr<DMPingHelper> instance = create();
    return instance;
}

std::shared_ptr<DMPingHelper> DMPingHelper::create()
{
    return std::shared_ptr<DMPingHelper>(new DMPingHelper);
}

DMPingHelper::DMPingHelper()
{
    m_timeout.store(KVConfig::instance().number(QStringLiteral("network/pingTimeout"), 2.0));
}

DMPingHelper::~DMPingHelper()
{
    {
        std::lock_guard lock(m_lock);
        m_completionBlocks.clear();
    }
    clearPingFoundation();
}

void DMPingHelper::pingWithBlock(Completion completion)
{
    // An empty completion is not queued, but the ping still runs and its notification is sent.
    if (completion) {
        std::lock_guard lock(m_lock);
        m_completionBlocks.push_back(std::move(completion));
    }
    // The completion queued above is answered by the ping already running.
    if (m_isPinging.load())
        return;
    if (kv::MainQueue::isMainThread()) {
        startPing();
        return;
    }
    // The caller waits until the ping has been started, not for its result.
    kv::MainQueue::sync([weak = weak_from_this()] {
        // Another caller may have started the ping meanwhile; this one joins it.
        if (const auto self = weak.lock(); self && !self->m_isPinging.load())
            self->startPing();
    });
}

QString DMPingHelper::host() const
{
    std::lock_guard lock(m_hostMutex);
    return m_host;
}

void DMPingHelper::setHost(const QString &host)
{
    {
        std::lock_guard lock(m_hostMutex);
        m_host = host;
    }
    // The engine of a running ping is let go without being told anything more: that ping
    // ends by its time-out.
    if (m_pingFoundation)
        m_pingFoundation->setDelegate({});
    // This engine is not started; startPing replaces it with a new one for the stored host.
    m_pingFoundation = DMPingFoundation::initWithHostName(host);
    if (m_pingFoundation)
        m_pingFoundation->setDelegate(weak_from_this());
}

void DMPingHelper::startPing()
{
    clearPingFoundation();
    // Set before the start, because an engine failing at once calls endWithFlag, which ignores
    // events outside a ping.
    m_isPinging.store(true);
    // An empty host gives no engine; the timer below then ends the ping with false.
    m_pingFoundation = DMPingFoundation::initWithHostName(host());
    if (m_pingFoundation) {
        m_pingFoundation->setDelegate(weak_from_this());
        m_pingFoundation->start();
    }
    // Scheduled after the start: a start that fails at once has already ended the ping, and
    // its answer must not be followed by a time-out.
    if (m_isPinging.load()) {
        // Seconds become whole milliseconds: 2.0 gives 2000.
        const auto delay = std::chrono::milliseconds(qint64(m_timeout.load() * 1000.0));
        m_timeOutTimer = kv::Timers::after(delay, [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->pingTimeOut();
        });
    }
}

void DMPingHelper::clearPingFoundation()
{
    if (!m_pingFoundation)
        return;
    // Moved to a local first, so the member is already empty while the engine stops.
    const DMPingFoundation::Ptr engine = std::move(m_pingFoundation);
    m_pingFoundation = nullptr;
    engine->stop();
    engine->setDelegate({});
}

void DMPingHelper::endWithFlag(bool flag)
{
    m_timeOutTimer.cancel();
    if (!m_isPinging.load())
        return;
    finish(flag);
}

void DMPingHelper::pingTimeOut()
{
    kv::SystemLog::write(QStringLiteral("pingTimeOut : %1").arg(host()));
    if (!m_isPinging.load())
        return;
    finish(false);
}

void DMPingHelper::finish(bool flag)
{
    // Cleared before the completions run, so one that pings again starts a new round.
    m_isPinging.store(false);
    clearPingFoundation();
    // Called outside the lock: a callback that pings again must not wait for it.
    std::vector<Completion> completions;
    {
        std::lock_guard lock(m_lock);
        // The swap empties the queue: each completion is called once, and those added during the
        // calls belong to the next round.
        completions.swap(m_completionBlocks);
    }
    for (const Completion &completion : completions)
        completion(flag);
    // Posted rather than sent directly, after the completions have been called.
    kv::MainQueue::post([flag] {
        kv::NotificationCenter::defaultCenter().post(kPingResultNotification, QVariant(flag));
    });
}

void DMPingHelper::pingFoundationDidStartWithAddress(const DMPingFoundation::Ptr &pinger, const QByteArray &)
{
    // The null array selects the engine's default payload.
    pinger->sendPingWithData(QByteArray()); // one request per ping
}

void DMPingHelper::pingFoundationDidFailWithError(const DMPingFoundation::Ptr &, const kv::Error &)
{
    endWithFlag(false);
}

void DMPingHelper::pingFoundationDidFailToSendPacket(const DMPingFoundation::Ptr &, const QByteArray &, quint16,
                                                     const kv::Error &)
{
    // The engine is still open after a failed send; finish() stops it.
    endWithFlag(false);
}

void DMPingHelper::pingFoundationDidReceivePingResponsePacket(const DMPingFoundation::Ptr &, const QByteArray &, quint16)
{
    endWithFlag(true);
}
