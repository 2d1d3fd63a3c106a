/*
 * Turns event texts and ping results into the state ids the reachability machine uses, logging
 * input that does not fit.
 */
#include "sdk/reachability/DMFSMStateUtil.h"

#include "platform/core/SystemLog.h"
#include "sdk/reachability/DMLocalConnection.h"
#include "sdk/reachability/DMReachState.h"

qint32 DMFSMStateUtil::RRStateFromValue(const QString &value)
{
    if (value == QLatin1String("ParamValueUnReachable"))
        return DMReachState::UnReachable;
    if (value == QLatin1String("ParamValueWWAN"))
        return DMReachState::WWAN;
    if (value == QLatin1String("ParamValueWIFI"))
        return DMReachState::WIFI;
    kv::SystemLog::write(QStringLiteral("Error! no matching LCEventValue!"));
    // No state has this id, so callers can tell an unknown text from a real answer.
    return -1;
}

qint32 DMFSMStateUtil::RRStateFromPingFlag(bool flag)
{
    const qint64 status = DMLocalConnection::sharedInstance()->currentLocalConnectionStatus();
    if (!flag)
        return DMReachState::UnReachable;
    // A successful ping cannot override a watcher that reports no connection.
    if (status == 0) {
        kv::SystemLog::write(QStringLiteral("MisMatch! RRStateFromPingFlag success, but LC_UnReachable!"));
        return DMReachState::UnReachable;
    }
    // Status 1 means mobile; any other nonzero status counts as Wi-Fi.
    return status == 1 ? DMReachState::WWAN : DMReachState::WIFI;
}
