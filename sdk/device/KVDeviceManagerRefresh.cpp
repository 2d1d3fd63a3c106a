// The renewal of the box's access token: armed by the first route through a tunnel, it runs
// every 900 s for as long as the process lives.

#include "sdk/device/KVDeviceManager.h"

#include "config/KVConfig.h"
#include "platform/core/SystemLog.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

namespace {

// Consecutive failed renewals over the command engine; main thread only, but one for the
// whole process, whichever manager counts.
std::atomic<qint32> g_refreshFailures{0};
constexpr qint32 kFailuresBeforeReconnect = 4;

std::chrono::milliseconds refreshInterval()
{
    const double seconds = KVConfig::instance().number(QStringLiteral("box/refreshTokenInterval"), 900.0);
    return std::chrono::milliseconds(qint64((seconds > 0 ? seconds : 900.0) * 1000.0));
}

} // namespace

qint32 KVDeviceManager::refreshTokenFailureCount()
{
    return g_refreshFailures.load();
}

bool KVDeviceManager::hasRefreshTokenTimer() const
{
    return m_refreshTokenTimer.load() != 0;
}

void KVDeviceManager::scheduleRefreshTokenTimer(bool ok)
{
    if (!ok || m_refreshTokenTimer.load() != 0)
        return;
    const std::chrono::milliseconds interval = refreshInterval();
    m_refreshTokenScheduler = &kv::Scheduler::current();
    m_refreshTokenTimer.store(m_refreshTokenScheduler->schedule(interval, interval, [this] { refreshTokenAction(); }));
    refreshTokenAction();
}

void KVDeviceManager::cancelRefreshTokenTimer()
{
    const kv::Scheduler::Id timer = m_refreshTokenTimer.exchange(0);
    // A timer armed on a scheduler that has since been replaced went with it.
    if (timer && m_refreshTokenScheduler == &kv::Scheduler::current())
        m_refreshTokenScheduler->cancel(timer);
    m_refreshTokenScheduler = nullptr;
}

void KVDeviceManager::refreshTokenAction()
{
    kv::SystemLog::write(QStringLiteral("-[KVDeviceManager refreshTokenAction]"));
    if (updatingFW())
        return;
    // After a logout nothing is left to renew; the timer stays for the next box.
    if (!currentConnectDevice())
        return;
    if (isSupportNetworkApi()) {
        KVDeviceRestApiHandle::shareDeviceRestHandle()->refreshTokenComplation([](const KVResponseInfoPtr &) {});
        return;
    }
    changeTutkModelWithRequstCommand(0, {}, [this](bool ok) {
        if (!ok)
            return;
        if (isResetApi()) {
            KVDeviceRestApiHandle::shareDeviceRestHandle()->refreshTokenComplation([](const KVResponseInfoPtr &) {});
            return;
        }
        connectEngine()->refreshTokenComplation([this](const KVResponseInfoPtr &response) { handleRefreshTokenResult(response); });
    });
}

void KVDeviceManager::handleRefreshTokenResult(const KVResponseInfoPtr &response)
{
    if (response && response->responseCode == 0) {
        g_refreshFailures.store(0);
        return;
    }
    const qint32 failures = g_refreshFailures.fetch_add(1) + 1;
    if (failures != kFailuresBeforeReconnect) {
        refreshTokenAction();
        return;
    }
    g_refreshFailures.store(0);
    tellListener(KVDeviceListenDelegate::Operation::deviceManagerNeedReconnectDevice, [this](KVDeviceListenDelegate &listener) {
        kv::SystemLog::write(QStringLiteral("刷新token 连续失败 4 次 回调"));
        listener.deviceManagerNeedReconnectDevice(this);
    });
}
