#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the box's administration calls and of the cloud's device services. Device
// addresses are built from the current route's base, separator and query at each call, so
// an address fetched before a route change is stale afterwards; cloud addresses go to the
// cloud servers whatever the route. Some return text because their callers append a query
// or sign them before making the URL.
class KVDeviceRestApiURL : public KVHttpURL
{
public:
    KVDeviceRestApiURL() = default;

    // Device addresses.
    QUrl getNasDeviceInfo() const;
    QUrl getDeviceNickname() const;
    QUrl setDeviceNickname() const;
    QUrl getMonitorDangerList() const;
    QUrl getMonitorSysDiskCapacity() const;
    QUrl getMonitorDiskInfo() const;
    QUrl getPerformanceParameter() const;
    QUrl adminRestartDevice() const;
    QUrl adminShutDownDevice() const;
    QUrl getLedStatus() const;
    QUrl setLedStatus() const;
    QUrl getFanStartTemperature() const;
    QUrl setFanStartTemperature() const;
    QUrl getFWVersion() const;
    // The gateway names the latest-firmware call differently from the box itself.
    QString acquireDeviceLastFWVersion() const;
    QUrl getDeviceNetworkStatus() const;
    QUrl getDeviceStorage() const;
    QUrl renameDisk() const;
    // A fixed path on every route: no separator.
    QUrl setSysDisk() const;
    QString getSmbInfo() const;
    QString setSmb() const;
    QUrl adminGetGserLoginHistoryList() const;
    QUrl refreshToken() const;
    QUrl getLoginUserInfo() const;
    QUrl getUserImage() const;
    QString adminGetUnbindCloudAccountUserInfoList() const;
    QString cloudGetUsedCapacity() const;
    QUrl adminDeleteUser() const;
    QString acquireSpaceList() const;

    // Cloud addresses.
    QString devOnlineStatus() const;
    QString acquireDeviceStatus() const;
    QUrl repairDisk() const;
    QUrl ejectDisk() const;
    QUrl formatDisk() const;
    QUrl queryTaskProgress() const;
    QUrl queryDiskSysProgress() const;
    QString updateFW2() const;
    QString updateFW2Progress() const;
    QUrl getAutoUpSetting() const;
    QUrl updateAutoUp() const;
    QString deviceAssistStatus() const;
    QUrl deviceAssit() const;
    QUrl setLogReport() const;

private:
    QString deviceAddress(const QString &resource, const QString &operation) const;
    QString cloudAddress(const QString &path) const;
    QString cloudTokenQuery() const;
};
