#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/space/KVRecycleURL.h"

#include <QList>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

// The REST client of the recycle bin: the list (its first page kept in the page cache), the
// keep time, and the cloud's delete, empty, restore and status calls of the bin's tasks.
// Every call is a JSON POST; completions run on the main queue.
class KVRecycleHandle : public KVHttpHandle
{
public:
    static KVRecycleHandle *recycleHandle();

    KVRecycleURL *recycleURL() const { return m_recycleURL.get(); }

    // Answer data: the parsed items (QList<KVFileInfoPtr>) on code 0.
    void getRecycleFilesWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    // The stored first page of the same list, or -10001 with no data.
    void getRecycleFilesFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len,
                                              KVResponseBlock responseBlock);
    // Answer data: the value of "survive_time" on code 0.
    void getRecycleFileSurviveTimeResponseBlock(KVResponseBlock responseBlock);
    void setRecycleFileSurviveTime(qint64 surviveTime, KVResponseBlock responseBlock);

    // Task starts answer the cloud's "taskId" in their data. A delete or restore without a
    // path list is refused with -10001 and sends nothing.
    void useNetworkApiDeleteRecycleFiles(const std::optional<QStringList> &paths, KVResponseBlock responseBlock);
    void useNetworkApiClearRecycleFilesResponseBlock(KVResponseBlock responseBlock);
    void useNetworkApiRestoreRecycleFiles(const std::optional<QStringList> &paths, KVResponseBlock responseBlock);
    void useNetworkApiAcquireRecycleTaskStatus(const QString &taskId, KVResponseBlock responseBlock);

    // The page-cache key of a list body; null while the user or the box is unknown.
    static QString cacheRecycleListKeyWithParam(const QVariantMap &param);
    // One item per dictionary of the box's "file_list", in order. Entries that are not
    // dictionaries, or whose path holds NUL or a ".." component, are left out.
    static QList<KVFileInfoPtr> parserRecycleListDir(const QVariant &fileList);

private:
    KVRecycleHandle();
    void startTask(const QUrl &url, const std::optional<QStringList> &paths, bool needsPaths,
                   KVResponseBlock responseBlock);

    std::unique_ptr<KVRecycleURL> m_recycleURL;
};
