// The routing rule of the device operations and the operations that follow it plainly.

#include "sdk/device/KVDeviceManager.h"

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

namespace {

// Hands every REST send in these operations the shared handle, fetched when the send runs rather
// than when the operation is requested. The send lambdas that use only this road therefore need no
// captured handle, and they work the same whether they run at once or after a tunnel change.
KVDeviceRestApiHandle *restHandle()
{
    return KVDeviceRestApiHandle::shareDeviceRestHandle();
}

} // namespace

// Tests the precondition of an operation before anything is sent. The levels build on each other:
// None asks for nothing, Service needs the private service to be running, and ServiceAndDevice
// also needs a current box. It only reads state, so the answer holds for the moment of the call
// and not for a later reply.
bool KVDeviceManager::guardHolds(Guard guard) const
{
    switch (guard) {
    case Guard::None:
        return true;
    case Guard::Service:
        return privateServiceIsStart();
    case Guard::ServiceAndDevice:
        return privateServiceIsStart() && currentConnectDevice() != nullptr;
    }
    // Reached only by a value outside the three enumerators. Such a guard counts as not held, so
    // the operation fails instead of being sent.
    return false;
}

// Picks the manager whose capability flags decide the road. The result can be null when the shared
// manager is asked for, so callers test it first and treat null as every flag being false.
const KVDeviceManager *KVDeviceManager::flagSource(FlagsFrom flags) const
{
    // The kit always reaches the manager through the shared one, so both are the same
    // object there; an SDK version without a manager reads every flag as NO.
    return flags == FlagsFrom::Self ? this : KVSDKTools::singleDeviceManager();
}

// Answers an operation that can't be sent, with the engine's unknown-error response for that
// command number. The caller gets its block called once, as it would for a real reply, and so
// isn't left waiting.
void KVDeviceManager::failOperation(qint64 command, const KVResponseBlock &completion) const
{
    // A caller may pass no block at all; calling an empty std::function would throw, so nothing is
    // built or sent in that case.
    if (completion)
        completion(connectEngine()->unknowErrorWithCommand(command));
}

// Carries an operation from its guard to one of two sends. D goes straight to rest, E straight to
// engine, and N to whichever send was given. A and B go to rest at once when the flag source
// supports the network API. Otherwise they join C in waiting for a tunnel change, after which B
// uses rest, C uses engine, and A chooses by isResetApi. An operation must supply each send its
// shape can reach; the other may be left empty, as the callers here do with {}.
void KVDeviceManager::routeOperation(qint64 command, Guard guard, FlagsFrom flags, Shape shape,
                                     KVResponseBlock completion, Send rest, Send engine)
{
    // The guard comes first for every shape, so an operation that isn't allowed never starts a
    // tunnel change. The failure is delivered before this method returns, which means a caller's
    // block can run inside its own request.
    if (!guardHolds(guard)) {
        failOperation(command, completion);
        return;
    }
    // Shapes that return inside this switch never touch the tunnel. Their command number then
    // matters only for the error of a failed guard.
    switch (shape) {
    case Shape::D:
        rest(std::move(completion));
        return;
    case Shape::E:
        engine(std::move(completion));
        return;
    // N tries rest first and falls back to engine only when rest is empty. With both given, engine
    // would never be used.
    case Shape::N:
        (rest ? rest : engine)(std::move(completion));
        return;
    case Shape::A:
    case Shape::B: {
        // A null source drops through to the tunnel change just as a false flag does. For A and B
        // the tunnel is thus the default road, and direct REST needs a positive answer.
        const KVDeviceManager *source = flagSource(flags);
        if (source && source->isSupportNetworkApi()) {
            rest(std::move(completion));
            return;
        }
        break;
    }
    case Shape::C:
        break;
    }
    // From here completion, rest and engine belong to the answer block, since they are moved into
    // it and the change may finish after this method has returned. The block holds a plain this,
    // so the manager has to outlive the change.
    changeTutkModelWithRequstCommand(
        command, [] {},
        [this, command, flags, shape, completion = std::move(completion), rest = std::move(rest),
         engine = std::move(engine)](bool ready) {
            // A change that doesn't become ready ends the operation with the same error as a
            // failed guard. The two cases can't be told apart from the response built here.
            if (!ready) {
                failOperation(command, completion);
                return;
            }
            // B never reaches the engine call below, which is why B operations can leave that send
            // empty. For them the tunnel change only prepares the way for the REST request.
            if (shape == Shape::B) {
                rest(completion);
                return;
            }
            // Example for A: with isSupportNetworkApi false and isResetApi true, the operation
            // waits for the tunnel and then goes to rest. With both false it waits and goes to
            // engine. With isSupportNetworkApi true it never gets here.
            if (shape == Shape::A) {
                // Read at the answer: the box's function list may have come in meanwhile.
                const KVDeviceManager *source = flagSource(flags);
                if (source && source->isResetApi()) {
                    rest(completion);
                    return;
                }
            }
            // Reached by C always and by A when isResetApi is false or there is no flag source.
            // The block isn't mutable, so completion is const here and is copied into the send.
            engine(completion);
        });
}

// ---- Administration

void KVDeviceManager::acquireAdminPasswordStatus(KVResponseBlock complation)
{
    routeOperation(300, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::C, std::move(complation), {},
                   [this](KVResponseBlock c) {
                       // The device record is built inside the send, after the tunnel change, so
                       // getDeviceIp() gives the address in force at that point and not the one at
                       // the time of the request. Only ip is filled in.
                       auto device = std::make_shared<KVDeviceInfo>();
                       device->ip = getDeviceIp();
                       connectEngine()->acquireAdminPasswordStatusWithDeviceInfo(device, std::move(c));
                   });
}

// Same road as the status query, but the record carries the loopback address instead of
// getDeviceIp(). The password is captured by value, because the caller's reference may be gone by
// the time the tunnel change answers.
void KVDeviceManager::setAdminPasswordWithPassword(const QString &password, KVResponseBlock complation)
{
    routeOperation(301, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::C, std::move(complation), {},
                   [this, password](KVResponseBlock c) {
                       auto device = std::make_shared<KVDeviceInfo>();
                       device->ip = QStringLiteral("127.0.0.1");
                       connectEngine()->setAdminPasswordWithPassword(password, device, std::move(c));
                   });
}

// Needs only the running service and not a current box, so it can be asked before one is chosen.
// As shape A it has to supply both sends.
void KVDeviceManager::adminGetDeviceInfoComplation(KVResponseBlock complation)
{
    routeOperation(
        118, Guard::Service, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->adminGetDeviceInfoComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->adminGetDeviceInfoComplation(std::move(c)); });
}

// Goes to REST without reading a flag or changing the tunnel, and needs no current box because the
// caller names the device by id. 911 is used only if the guard fails.
void KVDeviceManager::getDeviceOnlineStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation)
{
    routeOperation(
        911, Guard::Service, FlagsFrom::Single, Shape::D, std::move(complation),
        [deviceId](KVResponseBlock c) { restHandle()->getDeviceOnlineStatusWithDeviceId(deviceId, std::move(c)); },
        {});
}

void KVDeviceManager::getDeviceNicknameComplation(KVResponseBlock complation)
{
    routeOperation(
        151, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getDeviceNicknameComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getDeviceNicknameComplation(std::move(c)); });
}

// The two roads use differently named calls, setDeviceNickname on REST and
// adminModifyDeviceNickname on the engine, so a change to one needs its counterpart checked.
// Unlike reading the nickname, this asks only for the service.
void KVDeviceManager::adminModifyDeviceNickname(const QString &nickname, KVResponseBlock complation)
{
    routeOperation(
        152, Guard::Service, FlagsFrom::Single, Shape::A, std::move(complation),
        [nickname](KVResponseBlock c) { restHandle()->setDeviceNickname(nickname, std::move(c)); },
        [this, nickname](KVResponseBlock c) { connectEngine()->adminModifyDeviceNickname(nickname, std::move(c)); });
}

// Shape B with the flags of this very manager. Without network API support, command 172 first goes
// through the tunnel change and the request then still goes out by REST; with support it goes out
// at once. There is no engine road.
void KVDeviceManager::getSmbInfo(KVResponseBlock complation)
{
    routeOperation(
        172, Guard::ServiceAndDevice, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getSmbInfo(std::move(c)); }, {});
}

void KVDeviceManager::setSmbStatus(qint32 status, const QString &username, const QString &pwd,
                                   KVResponseBlock complation)
{
    routeOperation(
        171, Guard::ServiceAndDevice, FlagsFrom::Self, Shape::B, std::move(complation),
        [status, username, pwd](KVResponseBlock c) { restHandle()->setSmbStatus(status, username, pwd, std::move(c)); },
        {});
}

// The four monitor queries, 874 to 877, share one pattern: the service alone is enough, the flags
// come from this manager, and REST is the only send. Keep them alike when one of them changes.
void KVDeviceManager::getMonitorDangerList(KVResponseBlock complation)
{
    routeOperation(
        874, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getMonitorDangerList(std::move(c)); }, {});
}

void KVDeviceManager::getMonitorSysDiskCapacity(KVResponseBlock complation)
{
    routeOperation(
        875, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getMonitorSysDiskCapacity(std::move(c)); }, {});
}

void KVDeviceManager::getMonitorDiskInfo(KVResponseBlock complation)
{
    routeOperation(
        876, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getMonitorDiskInfo(std::move(c)); }, {});
}

void KVDeviceManager::getPerformanceParameter(KVResponseBlock complation)
{
    routeOperation(
        877, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getPerformanceParameter(std::move(c)); }, {});
}

// The guard is looser than for a shutdown: a restart needs only the service, while
// adminShutDownDevice also needs a current box.
void KVDeviceManager::adminRestartDeviceComplation(KVResponseBlock complation)
{
    routeOperation(
        326, Guard::Service, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->adminRestartDeviceComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->adminRestartDeviceComplation(std::move(c)); });
}

void KVDeviceManager::adminShutDownDevice(KVResponseBlock complation)
{
    routeOperation(
        437, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->adminShutDownDevice(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->adminShutDownDevice(std::move(c)); });
}

void KVDeviceManager::getLedStatus(KVResponseBlock complation)
{
    routeOperation(
        906, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getLedStatus(std::move(c)); }, {});
}

// The value is passed on exactly as given; no range is checked here. The same goes for
// setFanStartTemperature.
void KVDeviceManager::setLedStatus(qint32 value, KVResponseBlock complation)
{
    routeOperation(
        907, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [value](KVResponseBlock c) { restHandle()->setLedStatus(value, std::move(c)); }, {});
}

void KVDeviceManager::getFanStartTemperature(KVResponseBlock complation)
{
    routeOperation(
        914, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getFanStartTemperature(std::move(c)); }, {});
}

void KVDeviceManager::setFanStartTemperature(qint32 value, KVResponseBlock complation)
{
    routeOperation(
        915, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [value](KVResponseBlock c) { restHandle()->setFanStartTemperature(value, std::move(c)); }, {});
}

// The list is requested again on each call; this method neither reads nor fills the cached disk
// array that renameDeviceDiskNickName clears.
void KVDeviceManager::getDeviceStorageListComplation(KVResponseBlock complation)
{
    routeOperation(
        286, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getDeviceStorageListComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getDeviceStorageListComplation(std::move(c)); });
}

// Engine only, after a tunnel change. It shares command 173 with renameDeviceDiskNickName, so a
// failure carrying that number doesn't say which of the two was asked for.
void KVDeviceManager::startDiskTaskWithDeviceStatus(qint64 deviceStatus, const QString &diskNev,
                                                    const QString &diskId, KVResponseBlock complation)
{
    routeOperation(173, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::C, std::move(complation), {},
                   [this, deviceStatus, diskNev, diskId](KVResponseBlock c) {
                       connectEngine()->startDiskTaskWithDeviceStatus(deviceStatus, getDeviceIp(), diskNev, diskId,
                                                                      std::move(c));
                   });
}

// This and the repair, eject, format and progress operations below are shape D: they need a
// current box, then go to REST directly with no fallback. Because no flag is read, they behave the
// same whatever the box says it supports.
void KVDeviceManager::setSystemDiskWithDev(const QString &dev, KVResponseBlock complation)
{
    routeOperation(
        908, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [dev](KVResponseBlock c) { restHandle()->setSystemDiskWithDev(dev, std::move(c)); }, {});
}

void KVDeviceManager::repairDiskWithDev(const QString &dev, qint32 isSys, KVResponseBlock complation)
{
    routeOperation(
        909, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [dev, isSys](KVResponseBlock c) { restHandle()->repairDiskWithDev(dev, isSys, std::move(c)); }, {});
}

void KVDeviceManager::ejectDiskWithDev(const QString &dev, KVResponseBlock complation)
{
    routeOperation(
        912, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [dev](KVResponseBlock c) { restHandle()->ejectDiskWithDev(dev, std::move(c)); }, {});
}

// Takes no device name, unlike the repair and eject calls, so the caller can't choose a disk
// through this method.
void KVDeviceManager::formatDiskWithComplation(KVResponseBlock complation)
{
    routeOperation(
        913, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [](KVResponseBlock c) { restHandle()->formatDiskWithComplation(std::move(c)); }, {});
}

// Looks up progress by task id, while queryDiskSysProgressWithDiskType below looks it up by disk
// task type. Both use command 910, so a guard failure looks the same for either.
void KVDeviceManager::queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock complation)
{
    routeOperation(
        910, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [taskId](KVResponseBlock c) { restHandle()->queryTaskProgressWithTaskId(taskId, std::move(c)); }, {});
}

void KVDeviceManager::queryDiskSysProgressWithDiskType(qint32 diskTaskType, KVResponseBlock complation)
{
    routeOperation(
        910, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::D, std::move(complation),
        [diskTaskType](KVResponseBlock c) { restHandle()->queryDiskSysProgressWithDiskType(diskTaskType, std::move(c)); },
        {});
}

// The deviceIp flag counts only on the engine road, where true sends the current address and false
// an empty string. The REST call takes no address, so the flag has no effect there.
void KVDeviceManager::getDeviceNetworkStatus(bool deviceIp, KVResponseBlock complation)
{
    routeOperation(
        864, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getDeviceNetworkStatusComplation(std::move(c)); },
        [this, deviceIp](KVResponseBlock c) {
            connectEngine()->getDeviceNetworkStatusWithDeviceIp(deviceIp ? getDeviceIp() : QStringLiteral(""),
                                                                std::move(c));
        });
}

void KVDeviceManager::getFwVersionComplation(KVResponseBlock complation)
{
    routeOperation(
        18, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getFwVersionComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getFwVersionComplation(std::move(c)); });
}

// Both sends ask for the address when they run. On a direct REST request that is at once; after a
// tunnel change it is the address that holds then. The language is captured by value for the same
// delay.
void KVDeviceManager::getLastDeviceFW_versionWithLanguage(const QString &language, KVResponseBlock complation)
{
    routeOperation(
        153, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [this, language](KVResponseBlock c) {
            restHandle()->getDeviceLastFWVersionWithDeviceIp(getDeviceIp(), language, std::move(c));
        },
        [this, language](KVResponseBlock c) {
            connectEngine()->getLastDeviceFW_versionWithIp(getDeviceIp(), language, std::move(c));
        });
}

// With Guard::None and shape N the command number is never used: the guard can't fail and no
// tunnel change follows, so 0 is enough. The same holds for the other operations here that pass 0.
void KVDeviceManager::getAutoUpSettingWithComplation(KVResponseBlock complation)
{
    routeOperation(
        0, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getAutoUpSettingWithComplation(std::move(c)); }, {});
}

void KVDeviceManager::updateAutoUpWithStatus(bool status, const QString &deviceId, KVResponseBlock complation)
{
    routeOperation(
        0, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation),
        [status, deviceId](KVResponseBlock c) { restHandle()->updateAutoUpWithStatus(status, deviceId, std::move(c)); },
        {});
}

// startIndex and count are handed unchanged to whichever road is taken, so paging and its limits
// are left to the receiving side.
void KVDeviceManager::adminGetDeviceAllLoginAccountHistoryWithStartIndex(qint32 startIndex, qint32 count,
                                                                         KVResponseBlock complation)
{
    routeOperation(
        426, Guard::Service, FlagsFrom::Single, Shape::A, std::move(complation),
        [startIndex, count](KVResponseBlock c) {
            restHandle()->adminGetDeviceAllLoginAccountHistoryWithStartIndex(startIndex, count, std::move(c));
        },
        [this, startIndex, count](KVResponseBlock c) {
            connectEngine()->adminGetDeviceAllLoginAccountHistoryWithStartIndex(startIndex, count, std::move(c));
        });
}

void KVDeviceManager::getDeviceAssistStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation)
{
    routeOperation(
        0, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation),
        [deviceId](KVResponseBlock c) { restHandle()->getDeviceAssistStatusWithDeviceId(deviceId, std::move(c)); }, {});
}

void KVDeviceManager::updateDeviceAssitWithStatus(bool open, const QString &deviceId, KVResponseBlock complation)
{
    routeOperation(
        0, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation),
        [open, deviceId](KVResponseBlock c) { restHandle()->updateDeviceAssitWithStatus(open, deviceId, std::move(c)); },
        {});
}

// ---- Accounts and spaces

void KVDeviceManager::refreshTokenComplation(KVResponseBlock complation)
{
    routeOperation(
        427, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->refreshTokenComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->refreshTokenComplation(std::move(c)); });
}

void KVDeviceManager::getCurrentLoginAccountInfoComplation(KVResponseBlock complation)
{
    // Every road answers through this block, so the account is kept whichever answered.
    KVResponseBlock keep = [this, complation = std::move(complation)](const KVResponseInfoPtr &response) {
        if (response && response->responseCode == 0) {
            if (auto account = response->responseData.value<KVDeviceAccountModelPtr>())
                setCurrentDeviceAccountInfo(std::move(account));
        }
        // Runs after the account is stored, so a caller that reads the current account from its
        // block sees the new one. Failures are passed on unchanged.
        if (complation)
            complation(response);
    };
    routeOperation(
        428, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(keep),
        [](KVResponseBlock c) { restHandle()->getCurrentLoginAccountInfoComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getCurrentLoginAccountInfoComplation(std::move(c)); });
}

void KVDeviceManager::getUserHeaderIconPathComplation(KVResponseBlock complation)
{
    routeOperation(
        439, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getUserHeaderIconPathComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getUserHeaderIconPathComplation(std::move(c)); });
}

void KVDeviceManager::adminGetUnbindCloudAccountUserListComplation(KVResponseBlock complation)
{
    routeOperation(
        411, Guard::Service, FlagsFrom::Self, Shape::B, std::move(complation),
        [](KVResponseBlock c) { restHandle()->adminGetUnbindCloudAccountUserListComplation(std::move(c)); }, {});
}

void KVDeviceManager::getUsedCapacityWithUserId(const QString &userId, KVResponseBlock completion)
{
    routeOperation(
        873, Guard::ServiceAndDevice, FlagsFrom::Self, Shape::B, std::move(completion),
        [userId](KVResponseBlock c) { restHandle()->getUsedCapacityWithUserId(userId, std::move(c)); }, {});
}

void KVDeviceManager::adminDeleteUser(const QString &user, KVResponseBlock complation)
{
    routeOperation(
        406, Guard::Service, FlagsFrom::Single, Shape::A, std::move(complation),
        [user](KVResponseBlock c) { restHandle()->adminDeleteUser(user, std::move(c)); },
        [this, user](KVResponseBlock c) { connectEngine()->adminDeleteUser(user, std::move(c)); });
}

// The REST road asks through getMySpaceListWithCompletion and the engine road through
// getMySpacePathComplation. A caller gets either answer through the same block, so both have to be
// kept in mind when the response is handled.
void KVDeviceManager::getMySpacePathComplation(KVResponseBlock complation)
{
    routeOperation(
        50, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getMySpaceListWithCompletion(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getMySpacePathComplation(std::move(c)); });
}

// The one shape A operation here that reads its flags from this manager and not from the shared
// one. That applies to both reads, before the tunnel change and after it.
void KVDeviceManager::getDeviceSpaceListComplation(KVResponseBlock complation)
{
    routeOperation(
        100, Guard::ServiceAndDevice, FlagsFrom::Self, Shape::A, std::move(complation),
        [](KVResponseBlock c) { restHandle()->getDeviceSpaceListComplation(std::move(c)); },
        [this](KVResponseBlock c) { connectEngine()->getDeviceSpaceListComplation(std::move(c)); });
}

// The one shape N operation whose send is the engine: the empty rest makes the routing fall back
// to it. It needs neither service nor box and starts no tunnel change, and its 100 is never used.
void KVDeviceManager::getDeviceSpaceListFromCacheWithComplation(KVResponseBlock complation)
{
    routeOperation(100, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation), {},
                   [this](KVResponseBlock c) { connectEngine()->getDeviceSpaceListFromCacheComplation(std::move(c)); });
}

// Routed by hand because no shape fits: it uses REST directly when the network API is supported,
// like A, but after a tunnel change it always uses the engine and never looks at isResetApi.
// Passing it through routeOperation as A would add that second choice.
void KVDeviceManager::renameDeviceDiskNickName(const QString &newName, const QString &diskNev, const QString &diskId,
                                               KVResponseBlock complation)
{
    // Fails with the caller's own block, as nothing was sent and the cached list can't have
    // changed.
    if (!guardHolds(Guard::ServiceAndDevice)) {
        failOperation(173, complation);
        return;
    }
    // Both roads answer through this block: a renamed disk makes the cached list stale.
    KVResponseBlock forget = [this, complation = std::move(complation)](const KVResponseInfoPtr &response) {
        // The cache is emptied only on code 0, and before the caller's block runs, so a caller
        // that looks at it from there doesn't find the old name. On an error the list stays.
        if (response && response->responseCode == 0)
            setDiskInfoArray({});
        if (complation)
            complation(response);
    };
    const KVDeviceManager *source = flagSource(FlagsFrom::Single);
    // The REST call names the disk by diskNev alone; diskId and the box address are needed only by
    // the engine road below.
    if (source && source->isSupportNetworkApi()) {
        restHandle()->renameDiskNickName(newName, diskNev, std::move(forget));
        return;
    }
    changeTutkModelWithRequstCommand(
        173, [] {},
        [this, newName, diskNev, diskId, forget = std::move(forget)](bool ready) {
            if (!ready) {
                failOperation(173, forget);
                return;
            }
            // The address is read after the tunnel change. The forget block is const inside this
            // lambda, so it is passed as a copy.
            connectEngine()->renameDeviceDiskNickName(newName, getDeviceIp(), diskNev, diskId, forget);
        });
}

void KVDeviceManager::sendDeviceLog(const QString &description, const QString &contact, KVResponseBlock complation)
{
    routeOperation(
        0, Guard::None, FlagsFrom::Single, Shape::N, std::move(complation),
        [description, contact](KVResponseBlock c) { restHandle()->sendDeviceLog(description, contact, std::move(c)); },
        {});
}
