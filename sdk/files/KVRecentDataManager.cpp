/*
 * Decides for each activity log call whether the REST handle or the command engine carries it. A
 * routed method packs its arguments into two closures, one per carrier, and route runs at most one
 * of them, at once or after the device manager's switch has answered. The REST closures do not
 * touch this object, while the engine closures need it alive, so a late switch answer first checks
 * the shared life flag. Calls that skip route go straight to the shared REST handle.
 */
#include "sdk/files/KVRecentDataManager.h"

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVRecentDataRestApiHandle.h"

namespace {

KVRecentDataRestApiHandle *rest()
{
    return KVRecentDataRestApiHandle::recentDataHandle();
}

} // namespace

// The flag is cleared as well as released: an answer that has just locked its weak pointer keeps
// the bool itself alive and must still read false.
KVRecentDataManager::~KVRecentDataManager()
{
    *m_alive = false;
}

// Both closures carry their own copy of the completion. The one passed here separately is used
// only when the switch fails and neither closure runs.
void KVRecentDataManager::route(qint64 code, RouteBlock restCall, RouteBlock engineCall, KVResponseBlock completion)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // No switch is needed here, so the REST call starts before this returns.
    if (manager && manager->isSupportNetworkApi())
        return restCall();
    auto answer = [this, alive = std::weak_ptr<bool>(m_alive), code, restCall = std::move(restCall),
                   engineCall = std::move(engineCall), completion = std::move(completion)](bool ready) {
        const auto living = alive.lock();
        // Nothing below may touch this until the flag has been checked. When the facade is gone
        // the completion is not called either, so a caller must not count on an answer after
        // destroying it.
        if (!living || !*living)
            return;
        if (!ready) {
            if (!completion)
                return;
            KVConnectCommandSendEngine *engine = sendEngine();
            if (engine)
                return completion(engine->unknowErrorWithCommand(code));
            // With no engine to supply the failure, one is built here that carries the switch code
            // as its requestCommand.
            auto failure = std::make_shared<KVResponseInfo>();
            failure->requestCommand = code;
            failure->responseCode = -10001;
            failure->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
            return completion(failure);
        }
        // The switch may have learnt whether the box speaks REST: read it now.
        const KVDeviceManager *current = KVSDKTools::singleDeviceManager();
        // A missing engine also leads to REST. The engine closures use sendEngine() without
        // testing it and rely on this check.
        if ((current && current->isResetApi()) || !sendEngine())
            restCall();
        else
            engineCall();
    };
    if (!manager) {
        // The failure is posted rather than given here, so the completion does not run inside the
        // caller's own call.
        kv::MainQueue::post([answer = std::move(answer)] { answer(false); });
        return;
    }
    manager->changeTutkModelWithRequstCommand(code, [] {}, std::move(answer));
}

void KVRecentDataManager::dmNasRecentGetFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount,
                                                                  KVResponseBlock completion)
{
    // The number is the code the switch is asked with, and it is also the command named in a
    // failed answer.
    route(
        57, [=] { rest()->dmNasRecentGetFileRecordsWithStartIndex(startIndex, count, childCount, completion); },
        [=, this] { sendEngine()->dmNasRecentGetFileRecordsWithStartIndex(startIndex, count, childCount, completion); },
        completion);
}

void KVRecentDataManager::acquireCacheRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                      qint32 childCount, KVResponseBlock completion)
{
    // Reading a stored page needs no connection, so no switch is run. The life flag plays no part
    // either: the answer arrives even if this facade has gone by then.
    rest()->acquireCacheRecentFileRecordsWithStartIndex(startIndex, count, childCount, std::move(completion));
}

void KVRecentDataManager::dmNasRecentGetFileAggregationListWithStartIndex(qint32 startIndex, qint32 count,
                                                                          qint32 aggregateId,
                                                                          KVResponseBlock completion)
{
    route(
        141, [=] { rest()->dmNasRecentGetFileAggregationListWithStartIndex(startIndex, count, aggregateId, completion); },
        [=, this] {
            sendEngine()->dmNasRecentGetFileAggregationListWithStartIndex(startIndex, count, aggregateId, completion);
        },
        completion);
}

void KVRecentDataManager::dmNasRecentGetFileAggregationListFromCacheWithStartIndex(qint32 startIndex, qint32 count,
                                                                                   qint32 aggregateId,
                                                                                   KVResponseBlock completion)
{
    rest()->dmNasRecentGetFileAggregationListFromCacheWithStartIndex(startIndex, count, aggregateId,
                                                                     std::move(completion));
}

void KVRecentDataManager::dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId,
                                                            KVResponseBlock completion)
{
    // The engine gets all three ids; the REST handle sends the record id alone and drops the other
    // two.
    route(
        160, [=] { rest()->dmNasRecentSetRecordHideWithLogId(logId, userId, bucketId, completion); },
        [=, this] { sendEngine()->dmNasRecentSetRecordHideWithLogId(logId, userId, bucketId, completion); },
        completion);
}

void KVRecentDataManager::dmNasClearRecentRecordWithCompletion(KVResponseBlock completion)
{
    rest()->dmNasClearRecentRecordWithCompletion(std::move(completion));
}
