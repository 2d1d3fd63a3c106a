// Backup of the computer's photo and media library to the box, through the engine: the
// backup environment, the backup task of one kind, its two start forms, stop and clear.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVSDKTools.h"

namespace {

// The metatype must match exactly, so an invalid QVariant or one holding some other type gives a
// null pointer rather than a converted value. The stored pointer can itself be null, which is why
// the callers test only the returned pointer and cover both cases.
KVTransmitTaskModelPtr backupTaskParameter(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<KVTransmitTaskModelPtr>() ? value.value<KVTransmitTaskModelPtr>()
                                                                            : nullptr;
}

// Serves as the event block of startBackupTask. It captures no object, so the engine can hold it
// without keeping an instance alive, and observers receive a finished task model instead of the
// raw event map.
void postBackupTaskChanged(const QVariantMap &event)
{
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_TransmitTaskDidChangedNotifi"),
                                                 QVariant::fromValue(KVConnectImplementation::transmitDicToTaskModel(event)));
}

} // namespace

// Separates an answered check from a failed one. The codes 0, 1, 2 and 41054 travel in
// responseData under responseCode 0, while other codes become the responseCode with no data set
// here. An engine result of 2 gives code 0 with data 2, and a result of 5 gives code 5. Callers
// therefore have to read the data, not just the code.
KVResponseInfoPtr KVConnectImplementation::verifyBackupEnvironment(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    qint32 result = engine->ppcVerifyBackupEnvironmentWithPhoneId(textParameter(request, QStringLiteral("phoneId")),
                                                                  textParameter(request, QStringLiteral("backupPath")));
    auto response = makeResponse(request);
    if (result == 0 || result == 1 || result == 2 || result == 41054) {
        // Folded before the value is stored, so a caller sees 41054 as 1 and needs no case of its
        // own for it.
        if (result == 41054)
            result = 1;
        response->responseCode = 0;
        response->responseData = QVariant::fromValue<qint32>(result);
    } else {
        response->responseCode = result;
    }
    return response;
}

KVResponseInfoPtr KVConnectImplementation::setBackupEnvironment(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request,
                        engine->ppcSetBackupEnvironmentWithPhoneId(textParameter(request, QStringLiteral("phoneId")),
                                                                   textParameter(request, QStringLiteral("backupPath"))),
                        Message::None);
}

// The engine's value is converted only when its code is 0; on other codes the answer carries the
// code and no task.
KVResponseInfoPtr KVConnectImplementation::acquireSingleBackupTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireSingleBackupTaskWithType(intParameter(request, QStringLiteral("type")));
    auto response = codeResponse(request, result.result, Message::None);
    if (result.result == 0) {
        auto task = transmitDicToTaskModel(result.value.toMap());
        task->taskType = 2; // whatever the engine called it, this is a backup task
        response->responseData = QVariant::fromValue(task);
    }
    return response;
}

// The assets are published and the handle dictionary is emptied before the engine is called, so a
// backup that begins at once finds the new state and no handles from an earlier run. Reordering
// these steps would let the engine start on old state.
KVResponseInfoPtr KVConnectImplementation::startBackupTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = backupTaskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    setAllBackupAssets(task->assets);
    // The call is synchronous, so the dictionary is already empty when the engine starts, and the
    // captured this cannot outlive the call.
    safeOperateDicQueue().sync([this] { allBackupHandleDic().clear(); });
    // Built once and shared by later starts, which works because the function keeps no state for a
    // single task.
    static const KVPPCEventBlock eventBlock = postBackupTaskChanged;
    const qint32 result = engine->ppcStartBackupWithBackupType(task->backupType, static_cast<qint32>(task->handleType),
                                                               task->deviceId, task->userId, task->desPath,
                                                               task->desBuckedId, eventBlock);
    // A refused start takes the published assets back, so no asset list stays behind for a backup
    // that is not running. The handle dictionary stays cleared.
    if (result != 0)
        setAllBackupAssets(std::nullopt);
    return codeResponse(request, result, Message::None);
}

// Unlike startBackupTask, this form calls the engine's transfer start, passes neither a bucket nor
// an event block, and leaves the handle dictionary as it is. The number of assets is also written
// out before the engine is called.
KVResponseInfoPtr KVConnectImplementation::startBackupTaskModel(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = backupTaskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    setAllBackupAssets(task->assets);
    KVSDKTools::writeTransmitFileToDownloadDir(
        QStringLiteral("startBackupTaskModel assets.count - %1\n").arg(task->assets.size()));
    return codeResponse(request,
                        engine->ppcStartBackupTransferWithBackupType(task->backupType,
                                                                     static_cast<qint32>(task->handleType),
                                                                     task->deviceId, task->userId, task->desPath),
                        Message::None);
}

// Only the taskId of the model reaches the engine, so the model passed in must carry the id the
// engine knows the task by.
KVResponseInfoPtr KVConnectImplementation::stopBackupTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = backupTaskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    return codeResponse(request, engine->ppcStopBackupTaskWithTaskId(task->taskId), Message::None);
}

// Works from the plain "backupType" number, so no task model is needed here, unlike in the start
// and stop calls.
KVResponseInfoPtr KVConnectImplementation::clearBackupTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request,
                        engine->ppcClearBackupTaskWithBackupType(intParameter(request, QStringLiteral("backupType"))),
                        Message::Always);
}
