// The simulated engine's recent files.

#include "sim/peer/SimPeerEngine.h"

#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

// Builds a page of recent activity from the box's records and lets a single record be hidden.
// Hidden records are dropped before the page is cut, so hiding one shifts the positions and totals
// of later pages. Two limits apply separately: count bounds the records on the page and childCount
// bounds the files shown within each. Hiding goes through the box's file store and needs a box
// that keeps its changes.
KVPPCResult SimPeerEngine::ppcAcquireRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                     qint32 childCount)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count, childCount}, [&] {
        QList<Files::RecentRecord> records = m_box->files().recentRecords();
        records.removeIf([](const Files::RecentRecord &record) { return record.hidden; });
        // A start beyond the end is pulled back to the size and gives an empty page, and a
        // negative one becomes 0. A count of 0 or less means all records from the start on.
        const qsizetype start = std::clamp<qsizetype>(startIndex, 0, records.size());
        const qsizetype end = count > 0 ? std::min<qsizetype>(records.size(), start + count) : records.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i) {
            const Files::RecentRecord &record = records[i];
            // Limits the files listed, not those counted. A record of 12 files with childCount 5
            // lists 5, reports len and count as 5, and totalCount as 12.
            const qsizetype shown = childCount > 0 ? std::min<qsizetype>(childCount, record.files.size())
                                                   : record.files.size();
            QVariantList fileList;
            qint32 pictures = 0;
            qint32 videos = 0;
            for (qsizetype f = 0; f < record.files.size(); ++f) {
                const Files::Entry &entry = record.files[f];
                // A folder gets type 0, so one named like a picture or a video is not counted as
                // such.
                const qint32 type = entry.isDir ? 0 : Files::typeOfName(entry.name);
                pictures += type == 3 ? 1 : 0;
                videos += type == 1 ? 1 : 0;
                // The loop goes on past the shown files because the picture and video counts cover
                // the whole record.
                if (f < shown)
                    fileList.append(QVariantMap{{QStringLiteral("bucketId"), record.bucketId},
                                                {QStringLiteral("date"), entry.mtime},
                                                {QStringLiteral("size"), entry.size},
                                                {QStringLiteral("name"), entry.name},
                                                {QStringLiteral("path"), entry.path},
                                                {QStringLiteral("isDir"), entry.isDir}});
            }
            // The date and time texts below are in UTC, matching the seconds in the time field
            // rather than the local clock.
            const QDateTime time = QDateTime::fromSecsSinceEpoch(record.time, Qt::UTC);
            // The account may no longer be found. The nickname is then empty, while userId still
            // tells whose record it is.
            const std::optional<SimBoxState::Account> account = m_box->accountById(record.userId);
            list.append(QVariantMap{
                {QStringLiteral("isAffrefation"), record.files.size() > 1},
                {QStringLiteral("userNickName"), account ? account->nickname : QString()},
                {QStringLiteral("userId"), record.userId},
                {QStringLiteral("bucketId"), record.bucketId},
                {QStringLiteral("recordType"), record.recordType},
                {QStringLiteral("time"), record.time},
                {QStringLiteral("logId"), record.logId},
                {QStringLiteral("hideAccess"), false},
                {QStringLiteral("ymdTime"), time.toString(QStringLiteral("yyyy-MM-dd"))},
                {QStringLiteral("hmTime"), time.toString(QStringLiteral("HH:mm"))},
                {QStringLiteral("offset"), 0},
                {QStringLiteral("len"), static_cast<qint32>(shown)},
                {QStringLiteral("count"), static_cast<qint32>(shown)},
                {QStringLiteral("totalCount"), static_cast<qint32>(record.files.size())},
                {QStringLiteral("aggregationId"), static_cast<qint32>(record.logId)},
                {QStringLiteral("pictureCount"), pictures},
                {QStringLiteral("videoCount"), videos},
                {QStringLiteral("fileList"), fileList},
            });
        }
        // offset and len repeat the request as it came, even when the start was clamped. count is
        // the number of records returned, and totalCount the number of visible records.
        const QVariantMap page{
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count},
            {QStringLiteral("count"), static_cast<qint32>(list.size())},
            {QStringLiteral("childCount"), childCount},
            {QStringLiteral("totalCount"), static_cast<qint32>(records.size())},
            {QStringLiteral("timeStamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("recordList"), list},
        };
        return KVPPCResult{0, page};
    });
}

// The record is identified by log, user and bucket together. If the store finds nothing to hide,
// the answer is kNoSuchFile. The check for kept changes comes first, so a box that cannot keep the
// hiding refuses it.
qint32 SimPeerEngine::ppcSetRecentRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId)
{
    return answer<qint32>(op(__func__), {logId, userId, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        return m_box->files().hideRecentRecord(logId, userId, bucketId) ? 0 : kNoSuchFile;
    });
}

} // namespace kv::sim
