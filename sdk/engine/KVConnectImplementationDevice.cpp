// The box itself through the engine: its details, nickname, restart and shutdown, firmware
// version, state and update, its spaces (also kept in the page cache) and disks with the
// disk tasks, and the sending of its log.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceDiskErrorInfo.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

namespace {

using kv::objc::boolValue;
using kv::objc::intValue;
using kv::objc::longLongValue;
using kv::objc::stringValue;
using kv::objc::unsignedLongLongValue;

// The two list commands overwrite the command of the incoming request, so the answers carry these
// numbers whatever the caller had set.
constexpr qint64 kSpaceListCommand = 100;
constexpr qint64 kStorageListCommand = 286;
// Passed to the engine as the device status of a rename; it does not come from the request.
constexpr qint32 kRenameDiskStatus = 3013;

// Shared by the three disk calls below, so one observer of this name hears the events of all of
// them.
const QString kDiskTaskNotification = QStringLiteral("KVFramework_UpdatingTaskProgressNotifi");

// Reads both the engine's live list and the page kept in the cache. A key added here must also be
// added to cachedSpaceEntry, or the field will be lost whenever the list comes from the cache.
KVDiskInfoPtr spaceRow(const QVariantMap &entry)
{
    auto disk = std::make_shared<KVDiskInfo>();
    disk->path = stringValue(entry.value(QStringLiteral("path")));
    disk->name = stringValue(entry.value(QStringLiteral("name")));
    disk->size = longLongValue(entry.value(QStringLiteral("size")));
    disk->availableSize = longLongValue(entry.value(QStringLiteral("availableSize")));
    disk->isDir = boolValue(entry.value(QStringLiteral("isDir")));
    disk->buckedId = intValue(entry.value(QStringLiteral("buckedId")));
    // The two totals are read as unsigned 64-bit numbers, while size and availableSize above are
    // signed.
    disk->total_size = unsignedLongLongValue(entry.value(QStringLiteral("total_size")));
    disk->free_size = unsignedLongLongValue(entry.value(QStringLiteral("free_size")));
    disk->rw = intValue(entry.value(QStringLiteral("rw")));
    disk->diskType = intValue(entry.value(QStringLiteral("diskType")));
    disk->isExtDisk = intValue(entry.value(QStringLiteral("isExtDisk")));
    disk->isSysDisk = intValue(entry.value(QStringLiteral("isSysDisk")));
    disk->auth = intValue(entry.value(QStringLiteral("auth")));
    disk->disk_name = stringValue(entry.value(QStringLiteral("disk_name")));
    disk->disk_path = stringValue(entry.value(QStringLiteral("disk_path")));
    disk->fsType = stringValue(entry.value(QStringLiteral("fsType")));
    disk->dev = stringValue(entry.value(QStringLiteral("dev")));
    disk->nickname = stringValue(entry.value(QStringLiteral("nickname")));
    disk->diskId = stringValue(entry.value(QStringLiteral("diskId")));
    return disk;
}

// Storage rows describe disks rather than folders: path, name, size, availableSize, isDir and
// buckedId are not read and keep the defaults of KVDiskInfo, while is_format and is_mounted are
// read only here.
KVDiskInfoPtr storageRow(const QVariantMap &entry)
{
    auto disk = std::make_shared<KVDiskInfo>();
    disk->total_size = unsignedLongLongValue(entry.value(QStringLiteral("total_size")));
    disk->free_size = unsignedLongLongValue(entry.value(QStringLiteral("free_size")));
    disk->rw = intValue(entry.value(QStringLiteral("rw")));
    disk->diskType = intValue(entry.value(QStringLiteral("diskType")));
    disk->isExtDisk = intValue(entry.value(QStringLiteral("isExtDisk")));
    disk->isSysDisk = intValue(entry.value(QStringLiteral("isSysDisk")));
    disk->is_format = intValue(entry.value(QStringLiteral("is_format")));
    disk->is_mounted = intValue(entry.value(QStringLiteral("is_mounted")));
    disk->auth = intValue(entry.value(QStringLiteral("auth")));
    disk->disk_name = stringValue(entry.value(QStringLiteral("disk_name")));
    disk->disk_path = stringValue(entry.value(QStringLiteral("disk_path")));
    disk->fsType = stringValue(entry.value(QStringLiteral("fsType")));
    disk->dev = stringValue(entry.value(QStringLiteral("dev")));
    disk->nickname = stringValue(entry.value(QStringLiteral("nickname")));
    disk->diskId = stringValue(entry.value(QStringLiteral("diskId")));
    return disk;
}

// The rows of a list value; entries that are not dictionaries are no rows.
template<typename Convert>
QList<KVDiskInfoPtr> rows(const QVariant &list, Convert convert)
{
    QList<KVDiskInfoPtr> result;
    // An invalid value turns into an empty list, so an engine answer without a value yields no
    // rows instead of an error. Callers that must tell the two apart check the value first.
    const QVariantList entries = list.toList();
    for (const QVariant &entry : entries) {
        // Skipped entries leave no gap: a list of a dictionary, a text and another dictionary
        // gives two rows in their original order.
        if (kv::objc::isDictionary(entry))
            result.append(convert(entry.toMap()));
    }
    return result;
}

// One space row as the page cache keeps it: all nineteen keys, missing ones filled in.
QVariantMap cachedSpaceEntry(const QVariantMap &entry)
{
    // Eight texts, ten numbers and isDir make up the nineteen keys, the same set that spaceRow
    // reads. Keys of the engine outside this set are not cached.
    static const QStringList texts = {QStringLiteral("path"),     QStringLiteral("name"),
                                      QStringLiteral("disk_name"), QStringLiteral("disk_path"),
                                      QStringLiteral("fsType"),    QStringLiteral("dev"),
                                      QStringLiteral("nickname"),  QStringLiteral("diskId")};
    static const QStringList numbers = {QStringLiteral("size"),       QStringLiteral("availableSize"),
                                        QStringLiteral("buckedId"),   QStringLiteral("total_size"),
                                        QStringLiteral("free_size"),  QStringLiteral("rw"),
                                        QStringLiteral("diskType"),   QStringLiteral("isExtDisk"),
                                        QStringLiteral("isSysDisk"),  QStringLiteral("auth")};
    QVariantMap cached;
    // The test is for the key and not for its value, so a key that is present with an empty or
    // null value is kept as it came.
    for (const QString &key : texts)
        cached.insert(key, entry.contains(key) ? entry.value(key) : QVariant(QStringLiteral("")));
    for (const QString &key : numbers)
        cached.insert(key, entry.contains(key) ? entry.value(key) : QVariant(0));
    // The flag is handled apart from the two lists because its filler is true, not an empty text
    // or 0: a cached space that did not say otherwise reads back as a folder.
    const QString isDir = QStringLiteral("isDir");
    cached.insert(isDir, entry.contains(isDir) ? entry.value(isDir) : QVariant(true));
    return cached;
}

// Keys that are missing from the summary do not stop the conversion, and a missing
// errorDiskNumbers becomes an empty list.
KVDeviceDiskErrorInfoPtr diskErrorInfo(const QVariantMap &value)
{
    auto info = std::make_shared<KVDeviceDiskErrorInfo>();
    info->diskNum = intValue(value.value(QStringLiteral("diskNum")));
    info->illCout = intValue(value.value(QStringLiteral("illCout")));
    info->errorDiskNumbers = value.value(QStringLiteral("errorDiskNumbers")).toList();
    return info;
}

} // namespace

// The detail object is attached whatever code the engine gave, even when there was no value to
// fill it from. Callers must therefore look at responseCode before using the data; its presence
// proves nothing.
KVResponseInfoPtr KVConnectImplementation::adminGetDeviceInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireCurrentConnectDeviceInfo();
    // Only a value that is present and of the wrong kind is a failure. A missing value passes,
    // becomes an empty map below, and lets the engine's own code reach the caller.
    if (result.value.isValid() && !kv::objc::isDictionary(result.value))
        return failureResponse(request);
    const QVariantMap value = result.value.toMap();
    auto detail = std::make_shared<KVDeviceDetailInfo>();
    detail->device_name = stringValue(value.value(QStringLiteral("deviceName")));
    detail->model_name = stringValue(value.value(QStringLiteral("modelName")));
    detail->device_model = stringValue(value.value(QStringLiteral("deviceModel")));
    detail->device_id = stringValue(value.value(QStringLiteral("deviceId")));
    detail->customCode = stringValue(value.value(QStringLiteral("customCode")));
    detail->versionCode = stringValue(value.value(QStringLiteral("versionCode")));
    detail->mac = stringValue(value.value(QStringLiteral("mac")));
    detail->wan_wired_ip = stringValue(value.value(QStringLiteral("wanWiredIp")));
    detail->wan_wired_mask = stringValue(value.value(QStringLiteral("wanWiredMask")));
    detail->version_flag = intValue(value.value(QStringLiteral("versionFlag")));
    detail->stmVer = stringValue(value.value(QStringLiteral("stmVer")));
    detail->fw_version = stringValue(value.value(QStringLiteral("fwVersion")));
    detail->dns1 = stringValue(value.value(QStringLiteral("dms1")));
    detail->dns2 = stringValue(value.value(QStringLiteral("dms2")));
    detail->gateway = stringValue(value.value(QStringLiteral("gateway")));
    detail->totalCapacity = longLongValue(value.value(QStringLiteral("totalCapacity")));
    detail->availableCapacity = longLongValue(value.value(QStringLiteral("availableCapacity")));
    detail->nickName = stringValue(value.value(QStringLiteral("deviceNickname")));
    auto response = codeResponse(request, result.result, Message::UnlessBusy);
    response->responseData = QVariant::fromValue(detail);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::adminModifyDeviceNickname(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcModifyDeviceNickname(textParameter(request, QStringLiteral("nickname"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::adminRestartDevice(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcRestartDevice(), Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::adminShutDownDevice(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcShutdownDevice(), Message::Always);
}

// The engine's value is passed on unconverted and without a check of its type, so the caller has
// to test what it receives, above all when the code is not 0.
KVResponseInfoPtr KVConnectImplementation::getFwVersion(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireFwVersion();
    auto response = codeResponse(request, result.result, Message::UnlessBusy);
    response->responseData = result.value;
    return response;
}

// As with the firmware version, the value goes out exactly as the engine gave it, also alongside
// an error code.
KVResponseInfoPtr KVConnectImplementation::getDeviceNickname(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireDeviceNickname();
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = result.value;
    return response;
}

// Asks the box at the given ip. Which fields are filled depends on the status: 3001 brings
// diskMode, 1000 brings version, fileSize and otaDescription, and any other status brings
// deviceStatus alone. Fields that were not filled keep the defaults of KVDeviceStatusInfo, so
// readers should look at deviceStatus first.
KVResponseInfoPtr KVConnectImplementation::getDeviceStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireDeviceStatusWithDeviceIp(textParameter(request, QStringLiteral("ip")));
    // An error code ends the call before the value is looked at, so an error is reported as itself
    // even if the value is unreadable.
    if (result.result != 0)
        return codeResponse(request, result.result, Message::None);
    // After a code of 0 a dictionary is required. Here a missing value is a failure too, unlike in
    // adminGetDeviceInfo, since there would be no status to report.
    if (!kv::objc::isDictionary(result.value))
        return failureResponse(request);
    const QVariantMap value = result.value.toMap();
    auto status = std::make_shared<KVDeviceStatusInfo>();
    status->deviceStatus = kv::objc::integerValue(value.value(QStringLiteral("status")));
    if (status->deviceStatus == 3001) {
        status->diskMode = intValue(value.value(QStringLiteral("diskMode")));
    } else if (status->deviceStatus == 1000) {
        status->version = stringValue(value.value(QStringLiteral("version")));
        status->fileSize = longLongValue(value.value(QStringLiteral("fileSize")));
        status->otaDescription = stringValue(value.value(QStringLiteral("otaDescription")));
    }
    auto response = codeResponse(request, 0, Message::None);
    response->responseData = QVariant::fromValue(status);
    return response;
}

// Uses KVDeviceStatusInfo as the carrier of the update details. deviceStatus is not set here, so
// it must not be read from this answer.
KVResponseInfoPtr KVConnectImplementation::getDeviceLastFWVersion(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireLastFwVersion(textParameter(request, QStringLiteral("language")),
                                                               textParameter(request, QStringLiteral("ip")));
    auto response = codeResponse(request, result.result, Message::None);
    // Without a value the engine's code is the whole answer, so even a code of 0 can come back
    // with no details attached.
    if (!result.value.isValid())
        return response;
    // An unreadable value discards the response built above, including the engine's code, and
    // answers with the standard failure.
    if (!kv::objc::isDictionary(result.value))
        return failureResponse(request);
    const QVariantMap value = result.value.toMap();
    auto status = std::make_shared<KVDeviceStatusInfo>();
    status->isHaveNewVersion = boolValue(value.value(QStringLiteral("isHaveNewVersion")));
    status->isNeedForceUpdate = boolValue(value.value(QStringLiteral("isNeedForceUpdate")));
    status->product = stringValue(value.value(QStringLiteral("product")));
    status->otaDescription = stringValue(value.value(QStringLiteral("otaDescription")));
    status->version = stringValue(value.value(QStringLiteral("version")));
    status->fileSize = longLongValue(value.value(QStringLiteral("fileSize")));
    response->responseData = QVariant::fromValue(status);
    return response;
}

// Events of the update go out under the notification named in this call, while the answer holds
// only the code and value that the engine returned from the call itself.
KVResponseInfoPtr KVConnectImplementation::updateDeviceFW(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcUpdateDeviceFWWithDeviceIp(
        textParameter(request, QStringLiteral("ip")), taskFlag(request),
        notifyingEventBlock(QStringLiteral("KVFramework_Updating_FW_ProgressNotifi")));
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = result.value;
    return response;
}

// The key joins the account and the connected box, so the spaces of one user or box are not shown
// for another. User "u1" on device "d1" gives the hash of "u1_d1_getDeviceSpaceList". The writer
// and the reader both build it here; changing the format makes pages already cached unreachable.
QString KVConnectImplementation::getDeviceSpaceListCacheKey() const
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // With no manager or no connected device the ids are null strings, and a key is still produced
    // from their description.
    const QString userId = manager ? manager->cloudAccountUserId() : QString();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    const QString deviceId = device ? device->device_id : QString();
    // Both ids go into a single arg call, which replaces the markers together. Chained calls could
    // replace a "%2" that happens to be part of the first id.
    return KVSDKTools::md5ForString(QStringLiteral("%1_%2_getDeviceSpaceList")
                                        .arg(kv::objc::description(userId), kv::objc::description(deviceId)));
}

// Each path answers with a list in responseData, empty when nothing could be read, so callers can
// extract it without checking for its presence. The code tells an empty box from a failed fetch.
KVResponseInfoPtr KVConnectImplementation::getDeviceSpaceList(const KVRequestInfo &request)
{
    KVRequestInfo fixed = request;
    fixed.requestCommand = kSpaceListCommand;
    auto response = makeResponse(fixed);
    const auto engine = ppcEngine();
    // The failure is put together here instead of through failureResponse, because the answer must
    // still hold an empty list.
    if (!engine) {
        setResponseCode(*response, -10001, Message::Always);
        response->responseData = QVariant::fromValue(QList<KVDiskInfoPtr>());
        return response;
    }
    const KVPPCResult result = engine->ppcAcquireDeviceSpaceList();
    // A missing value counts as readable: it gives an empty list under the engine's own code. Only
    // a value that is present and not a list is turned into -10001, even when the engine reported
    // 0.
    const bool readable = !result.value.isValid() || kv::objc::isArray(result.value);
    setResponseCode(*response, readable ? result.result : -10001, Message::Always);
    response->responseData = QVariant::fromValue(readable ? rows(result.value, spaceRow) : QList<KVDiskInfoPtr>());

    // Only a good page replaces the cached one: a failed fetch keeps the last good page.
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // The queue belongs to the manager, so without one the list is answered but not cached. A
    // result of 0 without a value also passes this test and stores an empty page.
    if (manager && readable && result.result == 0) {
        // The key is computed now and the value is copied into the task, so a later change of
        // account or box cannot file this page under the wrong key. The write runs asynchronously,
        // so a cache read right after this answer may still find the previous page.
        manager->safeSaveCacheFileQueue().async([key = getDeviceSpaceListCacheKey(), value = result.value] {
            QVariantList page;
            const QVariantList entries = value.toList();
            for (const QVariant &entry : entries) {
                // The same filter as in rows, so the cached page holds the same entries as the
                // answer just given.
                if (kv::objc::isDictionary(entry))
                    page.append(cachedSpaceEntry(entry.toMap()));
            }
            KVPPCEngine::cachePageDataWithKey(key, KVSDKTools::convertToJSONData(page));
        });
    }
    return response;
}

// Needs no engine object, because the cache is reached through static calls; the last page can be
// shown while no engine is available. The answer has the same command and list type as
// getDeviceSpaceList, so a caller can treat both alike.
KVResponseInfoPtr KVConnectImplementation::getDeviceSpaceListFromCache(const KVRequestInfo &request)
{
    KVRequestInfo fixed = request;
    fixed.requestCommand = kSpaceListCommand;
    auto response = makeResponse(fixed);
    // Starts as a failure with an empty list and is changed only by a page that reads back, so the
    // remaining cases need no branches of their own.
    qint64 code = -10001;
    QList<KVDiskInfoPtr> spaces;
    const std::optional<QString> cached = KVPPCEngine::acquireCachePageDataWithKey(getDeviceSpaceListCacheKey());
    // A missing entry and an empty text both mean that nothing was cached.
    if (cached && !cached->isEmpty()) {
        // A page that does not read back as a list is no page.
        const QVariant page = KVSDKTools::jsonToDictionary(*cached);
        if (kv::objc::isArray(page)) {
            // An empty cached list also gets 0, which lets the caller tell a box without spaces
            // from a page that was never stored, which gives -10001.
            code = 0;
            spaces = rows(page, spaceRow);
        }
    }
    setResponseCode(*response, code, Message::Always);
    response->responseData = QVariant::fromValue(spaces);
    return response;
}

// Unlike getDeviceSpaceList, this call does not touch the page cache and attaches a list only on
// success. The corrected request is used for the failures as well, so they also carry the storage
// command.
KVResponseInfoPtr KVConnectImplementation::getDeviceStorageList(const KVRequestInfo &request)
{
    KVRequestInfo fixed = request;
    fixed.requestCommand = kStorageListCommand;
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(fixed);
    const KVPPCResult result = engine->ppcAcquireDeviceStorageList();
    // An error code or a missing value is answered with the code alone. The code can be 0 here, so
    // callers must be ready for a success without a list.
    if (result.result != 0 || !result.value.isValid())
        return codeResponse(fixed, result.result, Message::Always);
    if (!kv::objc::isArray(result.value))
        return failureResponse(fixed);
    auto response = codeResponse(fixed, 0, Message::Always);
    response->responseData = QVariant::fromValue(rows(result.value, storageRow));
    return response;
}

namespace {

// The answer of the three disk tasks: the engine's code, and the disk error summary when
// the engine gives one.
KVResponseInfoPtr diskTaskResponse(KVResponseInfoPtr response, const KVPPCResult &result,
                                   const std::function<KVResponseInfoPtr()> &failure)
{
    // Having no summary is an ordinary outcome, and the response then keeps just the engine's
    // code.
    if (!result.value.isValid())
        return response;
    // The failure is built through a callback because this free function has no
    // KVConnectImplementation to ask. It runs only for an unreadable value, and its answer
    // replaces the response that was passed in.
    if (!kv::objc::isDictionary(result.value))
        return failure();
    // Attached whatever the code is, so a failed task can still tell which disks were at fault.
    response->responseData = QVariant::fromValue(diskErrorInfo(result.value.toMap()));
    return response;
}

} // namespace

// Makes the same engine call as startDiskTaskWithDeviceStatus but names no particular disk: both
// disk texts are empty. The address is read from "ip" here and from "deviceIp" there, so the two
// parameter sets cannot be swapped.
KVResponseInfoPtr KVConnectImplementation::listenAndStartTaskWithDeviceStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcListenAndStartDeviceTaskWithDeviceStatus(
        intParameter(request, QStringLiteral("deviceStatus")), textParameter(request, QStringLiteral("ip")),
        QStringLiteral(""), QStringLiteral(""), taskFlag(request), notifyingEventBlock(kDiskTaskNotification));
    // The lambda captures by reference, which holds because diskTaskResponse calls it, if at all,
    // before it returns.
    return diskTaskResponse(codeResponse(request, result.result, Message::Always), result,
                            [&] { return failureResponse(request); });
}

// The disk is named by both "diskDev" and "diskId" from the request, and the wanted task by
// "deviceStatus". Events go to the same notification as in the listening form.
KVResponseInfoPtr KVConnectImplementation::startDiskTaskWithDeviceStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcListenAndStartDeviceTaskWithDeviceStatus(
        intParameter(request, QStringLiteral("deviceStatus")), textParameter(request, QStringLiteral("deviceIp")),
        textParameter(request, QStringLiteral("diskDev")), textParameter(request, QStringLiteral("diskId")),
        taskFlag(request), notifyingEventBlock(kDiskTaskNotification));
    return diskTaskResponse(codeResponse(request, result.result, Message::Always), result,
                            [&] { return failureResponse(request); });
}

// A rename is run as a disk task, with a flag, events and a possible error summary, so its answer
// is read in the same way as those of the two calls above.
KVResponseInfoPtr KVConnectImplementation::renameDeviceDiskNickName(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcRenameDeviceDiskNicknameWithDeviceIp(
        textParameter(request, QStringLiteral("deviceIp")), kRenameDiskStatus,
        textParameter(request, QStringLiteral("diskDev")), textParameter(request, QStringLiteral("diskId")),
        textParameter(request, QStringLiteral("newName")), taskFlag(request),
        notifyingEventBlock(kDiskTaskNotification));
    return diskTaskResponse(codeResponse(request, result.result, Message::Always), result,
                            [&] { return failureResponse(request); });
}

// Events arrive under a notification of their own, apart from the disk tasks. The task flag handed
// over here is what cancelSendDeviceLogTask later needs to name the task.
KVResponseInfoPtr KVConnectImplementation::sendDeviceLog(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const qint32 code = engine->ppcSendDeviceLogWithDescri(
        textParameter(request, QStringLiteral("descri")), textParameter(request, QStringLiteral("contact")),
        textParameter(request, QStringLiteral("deviceIp")), taskFlag(request),
        notifyingEventBlock(QStringLiteral("KVFramework_Device_Log_ProgressNotifi")));
    return codeResponse(request, code, Message::UnlessBusy);
}

// The flag is read straight from the request, so the caller has to keep the number the sending was
// started with.
KVResponseInfoPtr KVConnectImplementation::cancelSendDeviceLogTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request,
                        engine->ppcCancelSendDeviceLogWithTaskFlag(intParameter(request, QStringLiteral("taskFlag"))),
                        Message::None);
}
