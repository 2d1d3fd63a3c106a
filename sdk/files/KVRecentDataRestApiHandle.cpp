/*
 * Fetches, hides and clears the box's activity records over REST and rebuilds first pages from the
 * cache. A network answer has its raw data queued for storing and is then rewritten in place with
 * parsed objects; a cached answer passes through the same parsers, so both sources give the same
 * types. The cache key comes from the request's own numbers, so a cached read must ask with the
 * values the page was fetched with. The parsers are static and keep no state between calls, which
 * lets them run on the cache queue as well as in a network reply.
 */
#include "sdk/files/KVRecentDataRestApiHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/DateFormatter.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVPageCache.h"

#include <mutex>

namespace {

using kv::objc::intValue;

// One file of a record or of an aggregation page.
KVFileInfoPtr recentFileOf(const QVariantMap &row)
{
    auto file = std::make_shared<KVFileInfo>();
    file->name = kv::objc::stringValue(row.value(QStringLiteral("name")));
    file->path = kv::objc::stringValue(row.value(QStringLiteral("path")));
    file->size = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("size")));
    file->date = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("mtime")));
    // A folder gets type 6 directly and is not typed by its name, so a folder called "trip.jpg"
    // stays a folder.
    if (kv::objc::boolValue(row.value(QStringLiteral("is_dir")))) {
        file->fileType = 6;
        file->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        file->fileType = file->acquireFileTypeWithName(file->name);
    }
    // The live photo value is read for type 3 only; other files keep the defaults of these fields.
    // A value of 2 gives isLivePhoto true and subtype 2, a value of 0 gives false and 0.
    if (file->fileType == 3) {
        const qint32 livePhoto = intValue(row.value(QStringLiteral("lp_value")));
        file->isLivePhoto = livePhoto > 0;
        file->livePhotoSubType = livePhoto;
    }
    return file;
}

// Used both as the request body and as the source of the cache key. If the fetch and the cached
// read built their maps separately, one changed member would make every cached read miss.
QVariantMap aggregationBody(qint32 startIndex, qint32 count, qint32 aggregateId)
{
    return {{QStringLiteral("record_id"), aggregateId},
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count}};
}

// A row of a list that is not an object reads as an empty one.
QVariantMap rowOf(const QVariant &value)
{
    return kv::objc::isDictionary(value) ? value.toMap() : QVariantMap();
}

// Anything but an array reads as an empty list, so the parsing loops simply do nothing for a
// missing member.
QVariantList listOf(const QVariant &value)
{
    return kv::objc::isArray(value) ? value.toList() : QVariantList();
}

} // namespace

KVRecentDataRestApiHandle::KVRecentDataRestApiHandle()
    : m_recentDataURL(std::make_unique<KVRecentDataURL>())
{
}

KVRecentDataRestApiHandle *KVRecentDataRestApiHandle::recentDataHandle()
{
    // Made once, even when several threads ask first at the same time, and not deleted here, so a
    // pointer taken from this method can be kept.
    static KVRecentDataRestApiHandle *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { handle = new KVRecentDataRestApiHandle(); });
    return handle;
}

QString KVRecentDataRestApiHandle::recentFileListCacheKeyWithStartIndex(qint32 startIndex, qint32 count,
                                                                          qint32 childCount)
{
    // Numbers alone make this key; without a user and a box there is none, as for every page.
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    const QString userId = manager ? manager->cloudAccountUserId() : QString();
    if (userId.isEmpty() || !device || device->device_id.isEmpty())
        return QString();
    // Start 0, count 20 and child count 4 give a text ending in "_getRencetFileList_0_20_4" after
    // the user and box ids. The spelling is part of the digest: changing it would orphan the pages
    // already stored.
    return KVPageCache::cacheKeyWithText(KVPageCache::filledFormat(
        QStringLiteral("%@_%@_getRencetFileList_%@_%@_%@"),
        {userId, device->device_id, QString::number(startIndex), QString::number(count), QString::number(childCount)}));
}

QString KVRecentDataRestApiHandle::cacheAggregationListKeyWithParam(const QVariantMap &param)
{
    // The map must come from aggregationBody. For start 0, count 50 and record 7 it is rendered as
    // {"len":50,"offset":0,"record_id":7}.
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheAggregationListKeyWithParam_%@"), param);
}

// ---- parsers

KVRecentResponseInfoPtr KVRecentDataRestApiHandle::parserRecentFileListDic(const std::optional<QVariantMap> &dic,
                                                                           qint32 startIndex, qint32 pageSize,
                                                                           qint32 childSize)
{
    if (!dic)
        return nullptr;
    // The system zone is read for every page, so a zone change shows in the next one.
    const kv::DateFormatter formatter(QStringLiteral("yyyy-MM-dd HH:mm"));
    auto info = std::make_shared<KVRecentResponseInfo>();
    info->offset = startIndex;
    info->len = pageSize;
    info->childCount = childSize;
    info->totalCount = intValue(dic->value(QStringLiteral("total_count")));
    const QVariantList rows = listOf(dic->value(QStringLiteral("record_list")));
    // Three sizes are kept apart: len is what was asked for, count is what came, and totalCount is
    // the box's own figure. A request for 20 that brings 7 rows has len 20 and count 7.
    info->count = static_cast<qint32>(rows.size());
    // Set even when no rows came, so that an empty page has an empty list rather than no list at
    // all.
    info->recordList = QList<KVDeviceRecentFilePtr>();
    for (const QVariant &value : rows) {
        const QVariantMap row = rowOf(value);
        auto record = std::make_shared<KVDeviceRecentFile>();
        // Appending before filling works because the list holds a shared pointer: the fields set
        // below show up in the listed record.
        info->recordList->append(record);
        record->logId = intValue(row.value(QStringLiteral("record_id")));
        record->recordType = intValue(row.value(QStringLiteral("cmd")));
        record->userNickName = kv::objc::stringValue(row.value(QStringLiteral("nick_name")));
        record->time = kv::objc::longLongValue(row.value(QStringLiteral("record_time")));
        // The single space in the format separates the day from the clock time, so the first piece
        // is yyyy-MM-dd and the last is HH:mm. A format without a space would put the whole text
        // in both fields, and one with more spaces would lose the middle.
        const QStringList pieces = formatter.stringFromSeconds(static_cast<double>(record->time)).split(u' ');
        record->ymdTime = pieces.first();
        record->hmTime = pieces.last();
        record->isAffrefation = intValue(row.value(QStringLiteral("is_aggregation"))) == 1;
        // This is the id to pass as aggregateId when the files of the record are paged;
        // aggregationBody sends it back as "record_id".
        record->aggregationId = record->logId;
        if (record->isAffrefation) {
            const QVariantList entries = listOf(row.value(QStringLiteral("aggregation_list")));
            // count covers only the files embedded in this row, while totalCount is the box's
            // figure for the whole record. With 4 entries and a file_count of 30 they are 4 and
            // 30.
            record->count = static_cast<qint32>(entries.size());
            record->totalCount = intValue(row.value(QStringLiteral("file_count")));
            record->pictureCount = intValue(row.value(QStringLiteral("picture_count")));
            record->videoCount = intValue(row.value(QStringLiteral("video_count")));
            for (const QVariant &entry : entries)
                record->fileList.append(recentFileOf(rowOf(entry)));
        } else {
            // A plain record has no nested list: the row itself carries the name, path, size and
            // other fields of its one file.
            record->count = 1;
            record->totalCount = 1;
            record->fileList.append(recentFileOf(row));
        }
    }
    return info;
}

// Wraps each file in a record of its own, so that an aggregation page has the same element type as
// a records page. Log id, time and user name are not filled, since only the file's fields are read
// from an entry.
QList<KVDeviceRecentFilePtr> KVRecentDataRestApiHandle::parserAggregationListDir(const QVariantList &list)
{
    QList<KVDeviceRecentFilePtr> records;
    for (const QVariant &entry : list) {
        auto record = std::make_shared<KVDeviceRecentFile>();
        record->isAffrefation = false;
        record->totalCount = 1;
        record->count = 1;
        record->fileList.append(recentFileOf(rowOf(entry)));
        records.append(record);
    }
    return records;
}

// ---- calls

void KVRecentDataRestApiHandle::dmNasRecentGetFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                        qint32 childCount, KVResponseBlock completion)
{
    const QVariantMap body{{QStringLiteral("offset"), startIndex},
                           {QStringLiteral("len"), count},
                           {QStringLiteral("aggregation_count"), childCount}};
    requestURL(recentDataURL()->recentFileList(), 0, body,
               [startIndex, count, childCount, completion = std::move(completion)](const KVResponseInfoPtr &response) {
                   // Stays invalid when the call failed or the data is not an object. It replaces
                   // responseData in either case, so the caller never receives the raw payload.
                   QVariant parsed;
                   if (response->responseCode == 0 && kv::objc::isDictionary(response->responseData)) {
                       const QVariantMap data = response->responseData.toMap();
                       // The raw map is stored, not the parsed page. A cached page is therefore
                       // parsed anew at each read, and its record times follow the time zone of
                       // that moment. Saving only queues the write and does not delay the reply.
                       if (KVPageCache::isFirstPage(startIndex))
                           KVPageCache::savePage(recentFileListCacheKeyWithStartIndex(startIndex, count, childCount),
                                                 data);
                       parsed = QVariant::fromValue(parserRecentFileListDic(data, startIndex, count, childCount));
                   }
                   response->responseData = parsed;
                   if (completion)
                       completion(response);
               });
}

void KVRecentDataRestApiHandle::acquireCacheRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                             qint32 childCount,
                                                                             KVResponseBlock completion)
{
    // Goes through readValue rather than readPage because readPage would report a miss as -10001.
    // The caller has to look at responseData, not at the code, to tell a stored page from a miss.
    KVPageCache::readValue(
        recentFileListCacheKeyWithStartIndex(startIndex, count, childCount),
        [startIndex, count, childCount](const QVariant &json) {
            // A miss is no failure here: the view simply has nothing to show yet.
            auto response = std::make_shared<KVResponseInfo>();
            response->responseCode = 0;
            if (kv::objc::isDictionary(json))
                response->responseData =
                    QVariant::fromValue(parserRecentFileListDic(json.toMap(), startIndex, count, childCount));
            return response;
        },
        std::move(completion));
}

void KVRecentDataRestApiHandle::dmNasRecentGetFileAggregationListWithStartIndex(qint32 startIndex, qint32 count,
                                                                                qint32 aggregateId,
                                                                                KVResponseBlock completion)
{
    // Captured by the reply as well, so that the key is made from exactly the parameters that were
    // sent.
    const QVariantMap body = aggregationBody(startIndex, count, aggregateId);
    requestURL(recentDataURL()->acquireRecentAggregationList(), 0, body,
               [body, startIndex, completion = std::move(completion)](const KVResponseInfoPtr &response) {
                   QVariant parsed;
                   if (response->responseCode == 0 && kv::objc::isDictionary(response->responseData)) {
                       const QVariant files = response->responseData.toMap().value(QStringLiteral("file_list"));
                       // A page without its list is stored as nothing: the stored page stays.
                       if (KVPageCache::isFirstPage(startIndex) && kv::objc::isArray(files))
                           KVPageCache::saveValue(cacheAggregationListKeyWithParam(body), files);
                       // A successful answer whose data object lacks "file_list" still gives a
                       // valid, empty list. Only a failed call or data that is not an object
                       // leaves responseData invalid.
                       parsed = QVariant::fromValue(parserAggregationListDir(listOf(files)));
                   }
                   response->responseData = parsed;
                   if (completion)
                       completion(response);
               });
}

void KVRecentDataRestApiHandle::dmNasRecentGetFileAggregationListFromCacheWithStartIndex(qint32 startIndex,
                                                                                         qint32 count,
                                                                                         qint32 aggregateId,
                                                                                         KVResponseBlock completion)
{
    // Only pages fetched with start index 0 are stored, so a read for any other start index
    // misses.
    KVPageCache::readList(
        cacheAggregationListKeyWithParam(aggregationBody(startIndex, count, aggregateId)),
        [](const QVariantList &list) { return QVariant::fromValue(parserAggregationListDir(list)); },
        std::move(completion));
}

void KVRecentDataRestApiHandle::dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId,
                                                                  KVResponseBlock completion)
{
    Q_UNUSED(userId);
    Q_UNUSED(bucketId);
    // The stored first page is not changed by this call. A cached read can still show the hidden
    // record until a new first page has been fetched and stored.
    requestURL(recentDataURL()->hidenRecentFile(), 0, {{QStringLiteral("record_id"), logId}},
               [completion = std::move(completion)](const KVResponseInfoPtr &response) {
                   if (completion)
                       completion(response);
               });
}

void KVRecentDataRestApiHandle::dmNasClearRecentRecordWithCompletion(KVResponseBlock completion)
{
    // The token is read when the call is made and travels in the body as "kid". As with hiding,
    // stored pages stay as they are.
    requestURL(recentDataURL()->clearRecentRecord(), 0,
               {{QStringLiteral("kid"), KVHttpURL::shareInstance()->srcToken()}},
               [completion = std::move(completion)](const KVResponseInfoPtr &response) {
                   if (completion)
                       completion(response);
               });
}
