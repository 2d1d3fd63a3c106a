// The facade's REST forwards: the box's share-task list and backup folder (routed), the
// local transfer service, the box's copy and move tasks and the cloud's transfer calls.

#include "sdk/transfer/KVDataTranmitManager.h"

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sdk/transfer/TransmitRowValues.h"

namespace {

// The route code the share-task list asks the device manager for.
constexpr qint64 kShareTaskRoute = 1111;

// Every REST forward goes through this one shared handle, whichever facade it was called on. The
// callers use the result without a check, so the handle must exist.
KVTransmitDataRestApiHandle *handle()
{
    return KVTransmitDataRestApiHandle::shareTransmitDataRestHandle();
}

// May be nil; each user below checks it before use.
KVDeviceManager *manager()
{
    return KVSDKTools::singleDeviceManager();
}

// Without a device manager the answer is false, so the guard lets the call through.
bool updatingFirmware()
{
    const KVDeviceManager *device = manager();
    return device && device->updatingFW();
}

// A missing device manager counts as no third level. Callers then take the branch that needs the
// manager, find it nil and report their own failure.
bool thirdLevel()
{
    const KVDeviceManager *device = manager();
    return device && device->isSupportNetworkApi_Three();
}

} // namespace

void KVDataTranmitManager::failWith(qint64 number, const KVResponseBlock &completion)
{
    if (!completion)
        return;
    // The failure is posted even from the main thread, so a completion does not run inside the
    // call that failed. Number and completion are copied because the references end with that
    // call.
    kv::MainQueue::post([number, completion] {
        auto response = std::make_shared<KVResponseInfo>();
        kv::transmit::markUnreadable(*response);
        // The number is written after the mark, so it is what requestCommand holds whatever the
        // mark fills in.
        response->requestCommand = number;
        completion(response);
    });
}

// Tries three gates in order: the firmware guard, the third REST level, then the route switch. The
// number serves only for failures made here; the route asked for is kShareTaskRoute in every case.
// For example, getUncompletedTasksWithSort() passes 1000 and true, so during an update it fails
// with 1000 and sends nothing, while stopTasks() passes 1002 and false and goes on.
void KVDataTranmitManager::routeShareTask(qint64 number, bool guarded, RestCall call, KVResponseBlock completion)
{
    // The guard stands before both ways to REST. It is read once, at the call, and not again when
    // the switch answers.
    if (guarded && updatingFirmware()) {
        failWith(number, completion);
        return;
    }
    // With the third level the call goes out at once and the route is left as it is. The
    // completion is moved away here, so nothing after this branch may share its path.
    if (thirdLevel()) {
        call(handle(), std::move(completion));
        return;
    }
    KVDeviceManager *device = manager();
    if (!device) {
        failWith(number, completion);
        return;
    }
    // The closure holds no this, so the switch may answer after the facade is gone. The handle is
    // fetched again at that moment instead of being carried along.
    device->changeTutkModelWithRequstCommand(
        kShareTaskRoute, [] {},
        [number, call = std::move(call), completion = std::move(completion)](bool ready) {
            // The completion is passed as a copy: the captures of a non-mutable lambda are const
            // and cannot be moved from.
            if (ready)
                call(handle(), completion);
            else
                failWith(number, completion);
        });
}

// Unlike routeShareTask() this never asks for a route switch: the call either fails at the guard
// or goes straight to the handle.
void KVDataTranmitManager::guardedForward(RestCall call, KVResponseBlock completion)
{
    if (updatingFirmware()) {
        // The guarded calls share the number -1, so a caller cannot tell from requestCommand which
        // of them failed.
        failWith(-1, completion);
        return;
    }
    call(handle(), std::move(completion));
}

// ---- the backup folder

void KVDataTranmitManager::verifyBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                                   KVResponseBlock completion)
{
    // The third level needs neither the switch nor the engine, so this way works even before
    // setSendEngine().
    if (thirdLevel()) {
        handle()->verifyBackupEnvironment(phoneId, backupPath, std::move(completion));
        return;
    }
    KVDeviceManager *device = manager();
    if (!device) {
        failWith(848, completion);
        return;
    }
    // The engine is read before the switch starts and carried into the closure, so a later
    // setSendEngine() does not affect this call. The pointer is not owned: the engine must live
    // until the switch has answered.
    KVConnectCommandSendEngine *engine = sendEngine();
    // 848 is both the route code asked for and the number in the failure, whereas the share-task
    // calls keep the two apart.
    device->changeTutkModelWithRequstCommand(848, [] {}, [engine, phoneId, backupPath, completion](bool ready) {
        // A missing engine is noticed only here, after the switch, and gives the same failure as a
        // switch that did not succeed.
        if (ready && engine)
            engine->verifyBackupEnvironment(phoneId, backupPath, completion);
        else
            failWith(848, completion);
    });
}

void KVDataTranmitManager::setBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                                KVResponseBlock completion)
{
    // Takes the same steps as verifyBackupEnvironment(), with 847 in place of 848; a change to the
    // routing of one usually belongs in the other.
    if (thirdLevel()) {
        handle()->setBackupEnvironment(phoneId, backupPath, std::move(completion));
        return;
    }
    KVDeviceManager *device = manager();
    if (!device) {
        failWith(847, completion);
        return;
    }
    // Read ahead of the switch so that the closure needs no this; the engine has to outlive the
    // wait here too.
    KVConnectCommandSendEngine *engine = sendEngine();
    device->changeTutkModelWithRequstCommand(847, [] {}, [engine, phoneId, backupPath, completion](bool ready) {
        if (ready && engine)
            engine->setBackupEnvironment(phoneId, backupPath, completion);
        else
            failWith(847, completion);
    });
}

// ---- the share-task list

void KVDataTranmitManager::getUncompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len,
                                                       KVResponseBlock completion)
{
    // The closure copies sort, offset and len, so it can run after this method has returned. It
    // does not use completion, so moving that in the same argument list takes nothing away from
    // it.
    routeShareTask(1000, true, [=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->getUncompletedTasksWithSort(sort, offset, len, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::getCompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len,
                                                     KVResponseBlock completion)
{
    // This and the uncompleted list are the two reads that pass true and so stop at the firmware
    // guard; the operations below pass false.
    routeShareTask(1001, true, [=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->getCompletedTasksWithSort(sort, offset, len, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::stopTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    // The id list arrives by reference but is copied into the closure, because the route switch
    // may answer long after the caller's list is gone.
    routeShareTask(1002, false, [=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->stopTasks(taskIds, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::stopAllTasksWithCompletion(KVResponseBlock completion)
{
    // There is nothing to capture: the operation has no arguments beyond the completion, which
    // routeShareTask() hands in as done.
    routeShareTask(1003, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->stopAllTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::startTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    // An empty id list is not filtered out here; it goes to the handle like any other.
    routeShareTask(1004, false, [=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->startTasks(taskIds, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::startAllTasksWithCompletion(KVResponseBlock completion)
{
    // 1005 shows up only when the manager is missing or the switch fails; otherwise the handle
    // supplies the answer.
    routeShareTask(1005, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->startAllTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::delAllUncompletedTasksWithCompletion(KVResponseBlock completion)
{
    routeShareTask(1006, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->delAllUncompletedTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::retryAllErrorTasksWithCompletion(KVResponseBlock completion)
{
    // The numbers 1000 to 1010 tell the share-task operations apart in a failure, so a new
    // operation needs one that is not yet taken.
    routeShareTask(1007, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->retryAllErrorTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::delAllErrorTasksWithCompletion(KVResponseBlock completion)
{
    routeShareTask(1008, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->delAllErrorTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::delAllCompletedTasksWithCompletion(KVResponseBlock completion)
{
    routeShareTask(1009, false, [](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->delAllCompletedTasksWithCompletion(std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::delTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    // As in stopTasks(), the ids are copied for the wait on the route.
    routeShareTask(1010, false, [=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->delTasks(taskIds, std::move(done));
    }, std::move(completion));
}

// ---- the local transfer service

#define KV_SERVICE_FORWARD(name)                                                                                 \
    void KVDataTranmitManager::name(const QString &port, const QVariantMap &requestParams,                      \
                                    KVResponseBlock completion)                                                  \
    {                                                                                                            \
        handle()->name(port, requestParams, std::move(completion));                                              \
    }

// Each line defines a method that calls the handle's method of the same name, so the two names
// must stay equal. The macro fits only calls that take port, parameters and completion and have no
// firmware guard; the others are written out below.
KV_SERVICE_FORWARD(useNetworkApiSetDeviceInfoWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiCleanUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiRetryUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiDeleteUpDownloadTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiStopBackupTaskWithPPCLibHttpPort)
KV_SERVICE_FORWARD(useNetworkApiClearBackupTaskWithPPCLibHttpPort)

#undef KV_SERVICE_FORWARD

void KVDataTranmitManager::useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(const QString &port,
                                                                                    const QVariantMap &requestParams,
                                                                                    KVResponseBlock completion)
{
    // Port and parameters are copied into the closure, and the guard decides whether it runs at
    // all. During an update the completion gets the failure with -1 and the service is not asked.
    guardedForward([=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(port, requestParams, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(const QString &port,
                                                                                const QVariantMap &requestParams,
                                                                                KVResponseBlock completion)
{
    // Guarded like the up and download list above, while stopping and clearing backup tasks are
    // not.
    guardedForward([=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(port, requestParams, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
    const QString &port, const QVariantMap &requestParams, const QList<KVTransmitTaskModelPtr> &srcFiles,
    KVResponseBlock completion)
{
    // Written out because of the extra file list; it goes straight to the handle with no guard.
    handle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(port, requestParams, srcFiles, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiStartBackupTaskWithPPCLibHttpPort(const QString &port,
                                                                          const QVariantMap &requestParams,
                                                                          const KVTransmitTaskModelPtr &taskModel,
                                                                          KVResponseBlock completion)
{
    // The engine gets the task before the REST call goes out. The model is not among the REST
    // call's arguments, so this is the only place it is passed on. Without an engine the REST call
    // is still made.
    if (KVConnectCommandSendEngine *engine = sendEngine())
        engine->startBackupTaskModel(taskModel);
    handle()->useNetworkApiStartBackupTaskWithPPCLibHttpPort(port, requestParams, std::move(completion));
}

// ---- copy and move, the cloud's transfer calls

void KVDataTranmitManager::useNetworkApiGetAllCopyMoveTasksWithUserId(const QString &userId, qint64 offset,
                                                                      qint64 len, qint32 policy,
                                                                      KVResponseBlock completion)
{
    // Only the list of copy and move tasks is guarded; the four operations after it go out during
    // a firmware update as well.
    guardedForward([=](KVTransmitDataRestApiHandle *h, KVResponseBlock done) {
        h->useNetworkApiGetAllCopyMoveTasksWithUserId(userId, offset, len, policy, std::move(done));
    }, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiAddCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                         KVResponseBlock completion)
{
    // The models are passed by reference straight through, with no closure to keep them, so no
    // copy is needed here.
    handle()->useNetworkApiAddCopyMoveTasks(tasks, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiDeleteCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                            KVResponseBlock completion)
{
    handle()->useNetworkApiDeleteCopyMoveTasks(tasks, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiStopCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                          KVResponseBlock completion)
{
    handle()->useNetworkApiStopCopyMoveTasks(tasks, std::move(completion));
}

void KVDataTranmitManager::useNetworkApiWaitCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                          KVResponseBlock completion)
{
    // Like the other copy and move operations, this asks for no route switch and adds no failure
    // of its own; whatever the completion hears comes from the handle.
    handle()->useNetworkApiWaitCopyMoveTasks(tasks, std::move(completion));
}

void KVDataTranmitManager::getDownloadURLWithShareKey(const QString &shareKey, const QString &sharePath,
                                                      const QString &shareName, KVResponseBlock completion)
{
    // Goes directly to the handle whatever REST level the box has.
    handle()->getDownloadURLWithShareKey(shareKey, sharePath, shareName, std::move(completion));
}

void KVDataTranmitManager::acquireTUTKForPCNasWithDeviceType(const QString &deviceType, const QString &deviceId,
                                                             const QString &uuidType, KVResponseBlock complateBlock)
{
    handle()->acquireTUTKForPCNasWithDeviceType(deviceType, deviceId, uuidType, std::move(complateBlock));
}

void KVDataTranmitManager::destoryPCNasTUTKWithDeviceType(const QString &deviceType, const QString &deviceId,
                                                          const QString &uuidType, KVResponseBlock complateBlock)
{
    // Takes the same three texts in the same order as acquireTUTKForPCNasWithDeviceType(); all are
    // plain strings, so a swapped pair would still compile.
    handle()->destoryPCNasTUTKWithDeviceType(deviceType, deviceId, uuidType, std::move(complateBlock));
}
