#pragma once

#include "sdk/core/KVHttpHandle.h"
#include "sdk/device/KVDeviceRestApiURL.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>

// The box's administration calls over REST and the cloud's device services: details and
// nickname, SMB, monitoring, LED and fan, disks and their tasks, firmware and automatic
// update, login history, problem report, remote assistance, device users, spaces, device
// status and the box token refresh. Each call asks the address table for the address of
// the moment, sends one request through the shared send and, for a few, turns a successful
// answer into models before the completion gets it on the main queue.
//
// A call whose required argument is missing (a null text) answers -10001 at once and sends
// nothing. A call without a completion still sends; its answer is dropped.
class KVDeviceRestApiHandle : public KVHttpHandle
{
public:
    static KVDeviceRestApiHandle *shareDeviceRestHandle();

    KVDeviceRestApiURL *deviceRestApiURL() const { return m_deviceRestApiURL.get(); }
    void setDeviceRestApiURL(std::unique_ptr<KVDeviceRestApiURL> url) { m_deviceRestApiURL = std::move(url); }

    // Details and nickname.
    void adminGetDeviceInfoComplation(KVResponseBlock complation);
    void getDeviceOnlineStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation);
    void getDeviceNicknameComplation(KVResponseBlock complation);
    void setDeviceNickname(const QString &nickname, KVResponseBlock complation);

    // SMB sharing (query-signed).
    void getSmbInfo(KVResponseBlock complation);
    void setSmbStatus(qint32 status, const QString &username, const QString &pwd, KVResponseBlock complation);

    // Monitoring.
    void getMonitorDangerList(KVResponseBlock complation);
    void getMonitorSysDiskCapacity(KVResponseBlock complation);
    void getMonitorDiskInfo(KVResponseBlock complation);
    void getPerformanceParameter(KVResponseBlock complation);
    void adminRestartDeviceComplation(KVResponseBlock complation);
    void adminShutDownDevice(KVResponseBlock complation);

    // LED and fan.
    void getLedStatus(KVResponseBlock complation);
    void setLedStatus(qint32 value, KVResponseBlock complation);
    void getFanStartTemperature(KVResponseBlock complation);
    void setFanStartTemperature(qint32 value, KVResponseBlock complation);

    // Disks and their tasks.
    void getDeviceStorageListComplation(KVResponseBlock complation);
    void renameDiskNickName(const QString &nickname, const QString &diskDev, KVResponseBlock complation);
    void setSystemDiskWithDev(const QString &dev, KVResponseBlock complation);
    void repairDiskWithDev(const QString &dev, qint32 isSys, KVResponseBlock complation);
    void ejectDiskWithDev(const QString &dev, KVResponseBlock complation);
    void formatDiskWithComplation(KVResponseBlock complation);
    void queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock complation);
    void queryDiskSysProgressWithDiskType(qint32 diskTaskType, KVResponseBlock complation);
    void getDeviceNetworkStatusComplation(KVResponseBlock complation);
    void getDeviceSpaceListComplation(KVResponseBlock complation);

    // Firmware and automatic update.
    void getFwVersionComplation(KVResponseBlock complation);
    // The device address is not used: the call goes over the current route.
    void getDeviceLastFWVersionWithDeviceIp(const QString &deviceIp, const QString &language,
                                            KVResponseBlock completion);
    void updateDeviceFW2WithToken(const QString &token, const QString &deviceId, const QString &deviceType,
                                  KVResponseBlock complation);
    void updateDeviceFW2ProgressWithToken(const QString &token, const QString &deviceId, KVResponseBlock complation);
    void getAutoUpSettingWithComplation(KVResponseBlock complation);
    void updateAutoUpWithStatus(bool status, const QString &deviceId, KVResponseBlock complation);

    // Login history, problem report, remote assistance.
    void adminGetDeviceAllLoginAccountHistoryWithStartIndex(qint32 startIndex, qint32 count,
                                                            KVResponseBlock complation);
    void sendDeviceLog(const QString &description, const QString &contact, KVResponseBlock complation);
    void getDeviceAssistStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation);
    void updateDeviceAssitWithStatus(bool open, const QString &deviceId, KVResponseBlock complation);

    // Users and the box token.
    void refreshTokenComplation(KVResponseBlock complation);
    void getCurrentLoginAccountInfoComplation(KVResponseBlock complation);
    void getUserHeaderIconPathComplation(KVResponseBlock complation);
    void adminGetUnbindCloudAccountUserListComplation(KVResponseBlock complation);
    void getUsedCapacityWithUserId(const QString &userId, KVResponseBlock completion);
    void adminDeleteUser(const QString &username, KVResponseBlock complation);

    // Spaces and device status.
    void getDeviceStatusWithCloudAccountAccessToken(const QString &token, const QString &deviceId,
                                                    KVResponseBlock complation);
    void getMySpaceListWithCompletion(KVResponseBlock completion);

    // The answer parsers, applied to a successful answer's data.
    static KVResponseInfoPtr parseDeviceDetail(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseDangerList(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseDiskHealth(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseDiskList(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseNetworkState(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseFirmwareVersion(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseLatestFirmware(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseLoginHistory(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseSignedInUser(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseHeadPortrait(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseUnboundUsers(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parsePrivateSpace(const KVResponseInfoPtr &response);

private:
    KVDeviceRestApiHandle();

    using Parser = KVResponseInfoPtr (*)(const KVResponseInfoPtr &);
    // One request through this handle's send (or the shared one, for the disk, firmware
    // update and problem report calls), with the parser applied before the completion.
    void send(const QUrl &url, qint64 method, const QVariantMap &body, KVResponseBlock completion,
              Parser parser = nullptr, bool shared = false);
    // The address text signed in the query with the application's key.
    QUrl signedAddress(const QString &address) const;
    // -10001 at once, on the main queue, for a call that cannot be built.
    static void refuse(KVResponseBlock completion);

    std::unique_ptr<KVDeviceRestApiURL> m_deviceRestApiURL;
};
