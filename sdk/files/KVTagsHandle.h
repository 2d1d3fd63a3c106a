#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/files/KVTagsURL.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

// The box's tag service over REST: the user's tags, the files of one tag, the tags of one
// file, attaching and removing tags, and creating, deleting and renaming tag names. Every
// call is one JSON POST (the batch add one per 100 paths); answers arrive on the main queue,
// except the immediate -10001 of a batch add without paths, given on the thread that runs
// that step.
//
// Routed calls go out at once on a box behind the second gateway; otherwise the route
// switch runs first and the call goes out whatever the switch answered, on the route it
// left. Direct calls never switch. The command engine is never used.
//
// Three lists keep their first page (offset 0) in the page cache: the raw "tag_list" or
// "file_list" array, under a key of the whole body, so another "len" is another key. A list
// reply of code 0 without its list caches nothing.
//
// Arguments sent as JSON objects must be present: a nil tag list, a nil path or name, or
// paths that are not texts answer -10001 and send nothing.
class KVTagsHandle : public KVHttpHandle
{
public:
    static KVTagsHandle *tagsHandle();

    KVTagsURL *tagsURL() const { return m_tagsURL.get(); }

    // ---- Routed
    void getTagsListWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    // On success the data is QList<KVFileInfoPtr>; on the gateway route responseOthetData
    // holds {"total", "dir"} ("0" for an amount the box left out).
    void getTagsFileListWithTagName(const QString &tagName, quint32 sortType, qint32 offset, qint32 len,
                                    KVResponseBlock responseBlock);
    void addFileTagsWithPath(const QString &path, const QVariant &tagList, KVResponseBlock responseBlock);
    // In batches of 100 paths, one in flight; answers the code of the last batch that failed
    // (0 when none did) and its text, no data.
    void addFilesTagsWithPaths(const QVariant &paths, const QVariant &tagList, KVResponseBlock responseBlock);
    void deleteFileTagsWithPath(const QString &path, const QVariant &tagList, KVResponseBlock responseBlock);
    void getFileTagsListWithPath(const QString &path, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void getFileUnTagsListWithPath(const QString &path, qint32 offset, qint32 len, KVResponseBlock responseBlock);

    // ---- Direct
    void getTags2ListWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void getFileTags2ListWithPath(const QString &path, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void getFileUnTags2ListWithPath(const QString &path, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void addTagName(const QString &tagName, KVResponseBlock responseBlock);
    void delTagName(const QString &tagName, KVResponseBlock responseBlock);
    void editTagName(const QString &tagName, const QString &oldTagName, KVResponseBlock responseBlock);

    // ---- Cache only: code 0 with {"tag_list": …} or the parsed files, or -10001 alone
    void getTagsListFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void getTagsFileListFromCacheWithTagName(const QString &tagName, quint32 sortType, qint32 offset, qint32 len,
                                             KVResponseBlock responseBlock);
    void getTags2ListFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);

    static QString cacheSortTagsListKeyWithParam(const QVariantMap &param);
    static QString cacheTagsListKeyWithParam(const QVariantMap &param);
    static QString cacheTags2ListKeyWithParam(const QVariantMap &param);
    static QList<KVFileInfoPtr> parserTagsListDir(const QVariant &list);

    // ---- Shared with the favourites service
    // Runs `work` at once on the gateway route, else in the route switch's answer, whatever
    // it was; `work` learns whether it runs on the gateway route.
    static void routeUserFiles(qint64 command, std::function<void(bool gateway)> work);
    // Sends the bodies one after the other, each from the previous reply on the main queue,
    // and answers once with the code of the last failed one (0 if none) and its text. No
    // body: -10001 at once, on the calling thread.
    static void sendBatches(KVHttpHandle *sender, std::function<QUrl()> address, const QList<QVariantMap> &bodies,
                            KVResponseBlock responseBlock);
    // Texts cut into runs of at most 100, in order.
    static QList<QStringList> batchesOf(const QStringList &paths);
    // One file of a tag or favourite list; the caller sets `date` and `isFavorites`.
    static KVFileInfoPtr userFileOf(const QVariantMap &row);

private:
    KVTagsHandle();

    void send(const QUrl &url, const QVariantMap &body, KVResponseBlock responseBlock);
    void sendTagList(qint64 command, std::function<QUrl()> address, const QVariantMap &body,
                     QString (*key)(const QVariantMap &), KVResponseBlock responseBlock);
    void readTagList(const QVariantMap &body, QString (*key)(const QVariantMap &), KVResponseBlock responseBlock);

    std::unique_ptr<KVTagsURL> m_tagsURL;
};
