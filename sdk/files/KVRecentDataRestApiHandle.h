#pragma once

#include "sdk/core/KVDeviceRecentFile.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVRecentResponseInfo.h"
#include "sdk/files/KVRecentDataURL.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

// The box's activity log over REST: a page of records, the files of one aggregated record,
// hiding one record and clearing the log. Every call is one JSON POST through the handle's
// own send; answers arrive on the main queue.
//
// Records pages answer a KVRecentResponseInfoPtr, aggregation pages a
// QList<KVDeviceRecentFilePtr>, both in responseData, or nothing when the call failed.
// First pages (start index 0) are kept in the page cache: the records page as the whole
// data dictionary, the aggregation page as its "file_list" array. A records read that
// misses answers code 0 without data; an aggregation read that misses answers -10001.
class KVRecentDataRestApiHandle : public KVHttpHandle
{
public:
    static KVRecentDataRestApiHandle *recentDataHandle();

    KVRecentDataURL *recentDataURL() const { return m_recentDataURL.get(); }

    void dmNasRecentGetFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount,
                                                 KVResponseBlock completion);
    void acquireCacheRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount,
                                                     KVResponseBlock completion);
    void dmNasRecentGetFileAggregationListWithStartIndex(qint32 startIndex, qint32 count, qint32 aggregateId,
                                                         KVResponseBlock completion);
    void dmNasRecentGetFileAggregationListFromCacheWithStartIndex(qint32 startIndex, qint32 count,
                                                                  qint32 aggregateId, KVResponseBlock completion);
    // Only "record_id" goes out: the box knows the user and the bucket of its own records.
    void dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId,
                                           KVResponseBlock completion);
    void dmNasClearRecentRecordWithCompletion(KVResponseBlock completion);

    // Cache keys; null without a user or a box.
    static QString recentFileListCacheKeyWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount);
    static QString cacheAggregationListKeyWithParam(const QVariantMap &param);

    // Record times are shown in the system's time zone, read at each parse. A null map
    // (the answer had no data object) gives nullptr.
    static KVRecentResponseInfoPtr parserRecentFileListDic(const std::optional<QVariantMap> &dic, qint32 startIndex,
                                                           qint32 pageSize, qint32 childSize);
    static QList<KVDeviceRecentFilePtr> parserAggregationListDir(const QVariantList &list);

private:
    KVRecentDataRestApiHandle();

    std::unique_ptr<KVRecentDataURL> m_recentDataURL;
};

