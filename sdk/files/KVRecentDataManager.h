#pragma once

#include "sdk/core/KVResponseInfo.h"

#include <atomic>
#include <functional>
#include <memory>

class KVConnectCommandSendEngine;

// The facade of the box's activity log. Records pages, aggregation pages and hiding go to
// REST at once on a gateway box; otherwise the device manager's route switch runs first and
// the call goes to REST when the box has a REST interface, else to the command engine with
// the same arguments; a failed switch answers the engine's standard failure of the switch
// code. The cache reads and clearing the log always go to REST.
class KVRecentDataManager
{
public:
    KVRecentDataManager() = default;
    ~KVRecentDataManager();

    KVRecentDataManager(const KVRecentDataManager &) = delete;
    KVRecentDataManager &operator=(const KVRecentDataManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    void dmNasRecentGetFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount,
                                                 KVResponseBlock completion);
    void acquireCacheRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount,
                                                     KVResponseBlock completion);
    void dmNasRecentGetFileAggregationListWithStartIndex(qint32 startIndex, qint32 count, qint32 aggregateId,
                                                         KVResponseBlock completion);
    void dmNasRecentGetFileAggregationListFromCacheWithStartIndex(qint32 startIndex, qint32 count,
                                                                  qint32 aggregateId, KVResponseBlock completion);
    void dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId,
                                           KVResponseBlock completion);
    void dmNasClearRecentRecordWithCompletion(KVResponseBlock completion);

private:
    using RouteBlock = std::function<void()>;
    void route(qint64 code, RouteBlock restCall, RouteBlock engineCall, KVResponseBlock completion);

    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
    // Switch answers that arrive after the facade is gone find it dead and do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
