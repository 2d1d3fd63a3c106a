// Firmware update on both roads with the updating state, the disk task listener, and the
// device status query.

#include "sdk/device/KVDeviceManager.h"

#include "platform/core/ObjCValue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

namespace {

KVDeviceRestApiHandle *restHandle()
{
    return KVDeviceRestApiHandle::shareDeviceRestHandle();
}

// Anything but a dictionary becomes an empty map, so nested lookups can be chained without a check
// at each level.
QVariantMap mapOf(const QVariant &value)
{
    return kv::objc::isDictionary(value) ? value.toMap() : QVariantMap();
}

// The cloud's status answer as the record the device centre reads.
KVDeviceStatusInfoPtr statusFromCloud(const QVariant &data)
{
    auto status = std::make_shared<KVDeviceStatusInfo>();
    const QVariantMap answer = mapOf(data);
    const QVariantMap disk = mapOf(answer.value(QStringLiteral("disk_status")));
    status->deviceStatus = kv::objc::integerValue(disk.value(QStringLiteral("status")));
    // Only the fields that belong to the reported status are filled: 3001 brings the disk mode,
    // 1000 the version, size and description. For other codes they keep the defaults of
    // KVDeviceStatusInfo.
    if (status->deviceStatus == 3001) {
        status->diskMode = kv::objc::intValue(disk.value(QStringLiteral("init_mode")));
    } else if (status->deviceStatus == 1000) {
        const QVariantMap info = mapOf(mapOf(answer.value(QStringLiteral("ota_status"))).value(QStringLiteral("info")));
        status->version = kv::objc::stringValue(info.value(QStringLiteral("version")));
        status->fileSize = kv::objc::longLongValue(info.value(QStringLiteral("size")));
        status->otaDescription = kv::objc::stringValue(info.value(QStringLiteral("description")));
    }
    return status;
}

} // namespace

// Updates over the command engine: the guard is checked, the route chosen, and only then is the
// command sent to the address of that route. A failure in the first two steps reports 154 and
// leaves the updating flag as it was.
void KVDeviceManager::updateDeviceFWWithComplation(KVResponseBlock complation)
{
    if (!guardHolds(Guard::ServiceAndDevice)) {
        failOperation(154, complation);
        return;
    }
    changeTutkModelWithRequstCommand(154, [] {}, [this, complation = std::move(complation)](bool ready) {
        if (!ready) {
            failOperation(154, complation);
            return;
        }
        // Set before the command goes out, because refreshTokenAction skips the token renewal
        // while the flag is set. It waits for the route, since a box that was not reached is not
        // updating.
        setUpdatingFW(true);
        connectEngine()->updateDeviceFWWithIp(getDeviceIp(), [this, complation](const KVResponseInfoPtr &response) {
            // A failed answer leaves the flag set: the update may still run on the box, and
            // its progress notification at 100 clears it.
            if (response && response->responseCode == 0)
                setUpdatingFW(false);
            // Runs after the flag is settled, so a caller that reads updatingFW() here sees the
            // new state.
            if (complation)
                complation(response);
        });
    });
}

// Starts the update through the REST handle, without the route switch. The flag works the other
// way round from updateDeviceFWWithComplation: success keeps it set, since the answer only means
// that the update has begun, and failure clears it.
void KVDeviceManager::updateDeviceFW2WithToken(const QString &token, const QString &deviceId,
                                               const QString &deviceType, KVResponseBlock complation)
{
    if (!guardHolds(Guard::ServiceAndDevice)) {
        failOperation(154, complation);
        return;
    }
    setUpdatingFW(true);
    restHandle()->updateDeviceFW2WithToken(token, deviceId, deviceType,
                                           [this, complation = std::move(complation)](const KVResponseInfoPtr &response) {
                                               // Started: the progress query clears the flag.
                                               if (!response || response->responseCode != 0)
                                                   setUpdatingFW(false);
                                               if (complation)
                                                   complation(response);
                                           });
}

// Asks how far the update has come and settles the updating flag from the reply. Guard::Service is
// enough here, while starting the update needs Guard::ServiceAndDevice.
void KVDeviceManager::updateDeviceFW2ProgressWithToken(const QString &token, const QString &deviceId,
                                                       KVResponseBlock complation)
{
    if (!guardHolds(Guard::Service)) {
        failOperation(154, complation);
        return;
    }
    // The update counts as running while the query is under way, which also holds back the token
    // renewal; each reply below then sets the flag anew.
    setUpdatingFW(true);
    restHandle()->updateDeviceFW2ProgressWithToken(
        token, deviceId, [this, complation = std::move(complation)](const KVResponseInfoPtr &response) {
            // A missing or failed reply ends the updating state too, so the flag does not stay set
            // when progress can no longer be read.
            if (!response || response->responseCode != 0) {
                setUpdatingFW(false);
            } else {
                const QVariantMap data = mapOf(response->responseData);
                const bool running = kv::objc::boolValue(data.value(QStringLiteral("status")));
                // Both conditions must hold: status true with progress 40 keeps the flag, while
                // progress 100 or a false status clears it.
                setUpdatingFW(running && kv::objc::intValue(data.value(QStringLiteral("progress"))) != 100);
            }
            if (complation)
                complation(response);
        });
}

// The caller's completion is wrapped in settle before it goes to routeOperation, so the flag is
// settled first and the caller told afterwards.
void KVDeviceManager::listenAndStartTaskWithDeviceStatus(qint64 deviceStatus, KVResponseBlock complation)
{
    KVResponseBlock settle = [this, deviceStatus, complation = std::move(complation)](const KVResponseInfoPtr &response) {
        // The status tested is the one the caller passed in, not one from the reply. For a status
        // other than 1001, or a failed reply, the flag stays untouched.
        if (deviceStatus == 1001 && response && response->responseCode == 0)
            setUpdatingFW(false);
        if (complation)
            complation(response);
    };
    routeOperation(173, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::C, std::move(settle), {},
                   [this, deviceStatus](KVResponseBlock c) {
                       connectEngine()->listenAndStartTaskWithDeviceStatus(deviceStatus, getDeviceIp(), std::move(c));
                   });
}

// Asks the cloud first when the box has one of the two API flags, and the box itself otherwise or
// when the cloud fails. The caller's completion is handed to one road at a time, so a cloud
// failure is not reported separately.
void KVDeviceManager::getDeviceStatusWithCloudAccessToken(const QString &token, const QString &deviceId,
                                                          KVResponseBlock complation)
{
    if (!guardHolds(Guard::ServiceAndDevice)) {
        failOperation(20, complation);
        return;
    }
    // Drops the held disk list before the query, so getDispalyPathWithPath fetches a new one
    // instead of naming disks from the old state. A call stopped by the guard above keeps the
    // list.
    setDiskInfoArray({});

    // The box's own status command, for boxes without REST and when the cloud fails.
    auto fromEngine = [this, complation] {
        changeTutkModelWithRequstCommand(20, [] {}, [this, complation](bool ready) {
            if (!ready) {
                failOperation(20, complation);
                return;
            }
            connectEngine()->getDeviceStatusWithDeviceIp(getDeviceIp(), complation);
        });
    };

    const KVDeviceManager *source = flagSource(FlagsFrom::Single);
    // With no manager to read the flags from, the box is treated as one without REST.
    if (!source || (!source->isResetApi() && !source->isSupportNetworkApi())) {
        fromEngine();
        return;
    }
    restHandle()->getDeviceStatusWithCloudAccountAccessToken(
        token, deviceId, [complation, fromEngine](const KVResponseInfoPtr &response) {
            if (!response || response->responseCode != 0) {
                // The cloud's error stops here: the caller gets the engine's answer instead, or
                // failure 20 if no route is found.
                fromEngine();
                return;
            }
            // The raw answer is replaced inside the shared response object, so whoever else holds
            // this response sees the record from now on. The conversion reads the old data before
            // the assignment overwrites it.
            response->responseData = QVariant::fromValue(statusFromCloud(response->responseData));
            if (complation)
                complation(response);
        });
}
