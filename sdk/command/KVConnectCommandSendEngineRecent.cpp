// Recent-file commands: a page of activity records, a page of one aggregation, hiding a
// record. All are queued and take no task flag.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

// Checks the callback, packs the arguments under named keys with a command number, and queues an
// adapter method together with the completion. The three commands here share that path and differ
// only in number, keys and adapter method. An empty completion makes each of them return null
// before a request is built. Paging values and ids are not range-checked, so zero or negative
// numbers reach the adapter as given.
KVRequestInfoPtr KVConnectCommandSendEngine::dmNasRecentGetFileRecordsWithStartIndex(qint64 startIndex, qint64 count,
                                                                                     qint64 childCount,
                                                                                     KVResponseBlock completion)
{
    if (!requireArguments(57, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(57, {{QStringLiteral("startIndex"), startIndex},
                                    {QStringLiteral("count"), count},
                                    {QStringLiteral("childCount"), childCount}});
    return runQueued(request, &KVConnectImplementation::getRecentFileRecords, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::dmNasRecentGetFileAggregationListWithStartIndex(
    qint64 startIndex, qint64 count, qint64 aggregateId, KVResponseBlock completion)
{
    if (!requireArguments(141, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(141, {{QStringLiteral("startIndex"), startIndex},
                                     {QStringLiteral("count"), count},
                                     {QStringLiteral("aggregateId"), aggregateId}});
    return runQueued(request, &KVConnectImplementation::dmGetFileAggregationList, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId,
                                                                               qint32 bucketId,
                                                                               KVResponseBlock completion)
{
    if (!requireArguments(160, {bool(completion)}))
        return nullptr;
    // Values are identified by key, so listing userId before logId does not matter: a call with 5,
    // 7, 2 sends logId 5, userId 7 and bucketId 2. All three parameters are qint32, so the
    // compiler will not notice a caller that swaps them.
    auto request = makeRequest(160, {{QStringLiteral("userId"), userId},
                                     {QStringLiteral("logId"), logId},
                                     {QStringLiteral("bucketId"), bucketId}});
    return runQueued(request, &KVConnectImplementation::dmSetRecentRecordHideWithTask, std::move(completion));
}
