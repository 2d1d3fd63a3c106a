#pragma once

#include "sdk/core/KVFileAttribute.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVFileListResponse.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/files/KVNormaDataURL.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// The box's basic file service over REST: directory pages, condition, type, album and GPS
// lists, search, attributes, photo dates, existence, folder creation, rename, album hiding,
// the file address service, the bit-rate list, and the cloud's delete and list-detail tasks.
// Every call takes its address from the address table at the moment of the call, sends one
// JSON POST through the shared send and answers once, on the main queue.
//
// The seven list calls parse the answer into a KVFileListResponse; a successful first page
// (start index 0) is stored in the page cache (KVPageCache) and their "FromCache" twins
// answer it again from there, parsed the same way. A failed call never hands the raw answer
// on: its data is nothing.
//
// A call that lacks an argument it must send as an object (a null path, key, item or list)
// answers -10001 at once and sends nothing.
class KVNormalDataRestApiHandle : public KVHttpHandle
{
public:
    static KVNormalDataRestApiHandle *normalDataHandle();

    KVNormaDataURL *normaDataURL() const { return m_normaDataURL.get(); }
    void setNormaDataURL(std::unique_ptr<KVNormaDataURL> url) { m_normaDataURL = std::move(url); }

    // ---- Lists, each with its cache twin
    void dmNasGetFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                  quint32 sortType, bool isPullRefresh, KVResponseBlock completion);
    void dmNasGetCacheFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                       quint32 sortType, bool isPullRefresh, KVResponseBlock completion);
    void getConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration, const QVariant &suffixList,
                                   quint32 sortType, qint32 startIndex, qint32 count, KVResponseBlock completion);
    void getCacheConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                        const QVariant &suffixList, quint32 sortType, qint32 startIndex,
                                        qint32 count, KVResponseBlock completion);
    void getTypeListWithPath(const QString &path, qint32 startIndex, qint32 count, quint64 type, quint32 sortType,
                             KVResponseBlock completion);
    void getTypeListFromCacheWithPath(const QString &path, qint32 startIndex, qint32 count, quint64 type,
                                      quint32 sortType, KVResponseBlock completion);
    void getTypeListProWithPath(const QString &path, qint32 startIndex, qint32 count, quint32 types,
                                quint32 sortType, KVResponseBlock completion);
    void getTypeListProFromCacheWithPath(const QString &path, qint32 startIndex, qint32 count, quint32 types,
                                         quint32 sortType, KVResponseBlock completion);
    void getAlbumListWithChildCount(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType,
                                    KVResponseBlock completion);
    void getAlbumListFromCacheWithChildCount(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType,
                                             KVResponseBlock completion);
    void getAlbumListProWithChildCount(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType,
                                       qint32 albumFlag, KVResponseBlock completion);
    void getAlbumListProFromCacheWithChildCount(qint32 childCount, qint32 startIndex, qint32 count,
                                                quint32 sortType, qint32 albumFlag, KVResponseBlock completion);
    void getGpsListWithStartLatitude(double startLatitude, double startLongitude, double endLatitude,
                                     double endLongitude, qint32 offset, qint32 count, KVResponseBlock completion);
    void getGpsListFromCacheWithStartLatitude(double startLatitude, double startLongitude, double endLatitude,
                                              double endLongitude, qint32 offset, qint32 count,
                                              KVResponseBlock completion);

    // ---- Search, attributes, dates, single files
    void searchFilesWithPath(const QString &path, const QString &searchKey, qint32 searchType, qint32 offset,
                             qint32 len, KVResponseBlock completion);
    void getFileAttributeWithPath(const QString &path, qint32 flag, KVResponseBlock completion);
    void getFileDetailWithPath(const QString &path, qint32 flag, KVResponseBlock completion);
    // The year and month are not sent: the box answers its whole date list page by page.
    void getDateListWithYear(qint32 year, qint32 month, qint32 offset, qint32 count, KVResponseBlock completion);
    void dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    void dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    void dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo, const QString &newName, KVResponseBlock completion);
    void hideAlbumList(const std::optional<QStringList> &pathList, bool isHide, KVResponseBlock completion);
    // On success the data holds "pathMap": each box path to its HTTP address.
    void acquireFileHttpPathsWithOriginPaths(const std::optional<QStringList> &paths, KVResponseBlock completion);
    void acquireBitrateSupportListWithPath(const QString &path, KVResponseBlock completion);

    // ---- Cloud tasks
    // No list sends an empty "paths"; an item without a path is refused.
    void deleteFileList(const std::optional<QList<KVFileInfoPtr>> &files, KVResponseBlock completion);
    void queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock completion);
    void cancelTaskWithTaskId(const QString &taskId, KVResponseBlock completion);
    void getFileListDetailWithPaths(const std::optional<QStringList> &paths, KVResponseBlock completion);
    void queryFileListDetailProgressWithTaskId(const QString &taskId, KVResponseBlock completion);
    void cancelFileListDetailTaskWithTaskId(const QString &taskId, KVResponseBlock completion);

    // ---- Cache keys of the lists (null without a user or a box)
    static QString cachePathFileListKeyWithParam(const QVariantMap &param);
    static QString cacheConditionListKeyWithParam(const QVariantMap &param);
    static QString cacheGpsListKeyWithParams(const QVariantMap &param);
    static QString cacheAlbumListKeyWithParam(const QVariantMap &param);
    static QString cacheAlbumListProKeyWithParam(const QVariantMap &param);
    static QString cacheTypeListKeyWithParam(const QVariantMap &param);
    static QString cacheTypeListProKeyWithParam(const QVariantMap &param);

    // ---- Answer parsers, applied to a successful answer's data
    static KVFileListResponsePtr parserPathFileListDir(const QVariantMap &data);
    static KVFileListResponsePtr parserConditionListDir(const QVariantMap &data);
    static KVFileListResponsePtr parserTypeListDir(const QVariantMap &data);
    static KVFileListResponsePtr parserTypeListProDir(const QVariantMap &data);
    static KVFileListResponsePtr parserGpsListDic(const QVariantMap &data);
    static KVFileListResponsePtr parserAlbumListDir(const QVariantMap &data);
    static KVFileListResponsePtr parserAlbumListProDir(const QVariantMap &data);
    static QList<KVFileInfoPtr> parserSearchList(const QVariantMap &data);
    static KVFileAttributePtr parserFileAttribute(const QVariantMap &data);
    static QVariantMap parserDateList(const QVariantMap &data);

    // The directory page's path as sent: "/" for nil, no trailing "/", a leading "/".
    static QString normalisedListPath(const QString &path);
    // The rename target of a path and a new name, in the same folder.
    static QString renameTargetPath(const QString &path, const QString &newName);

private:
    KVNormalDataRestApiHandle();

    using Parser = KVFileListResponsePtr (*)(const QVariantMap &data);
    using KeyBuilder = QString (*)(const QVariantMap &param);
    // One list request: the parsed page on success, the first page stored under its key.
    void sendList(const QUrl &url, const QVariantMap &body, qint64 startIndex, KeyBuilder key, Parser parser,
                  KVResponseBlock completion);
    // The cache twin of a list request with the same body.
    static void readList(const QVariantMap &body, KeyBuilder key, Parser parser, KVResponseBlock completion);
    // One request through this handle (or the shared sender), answer handed on unchanged.
    void send(const QUrl &url, const QVariantMap &body, KVResponseBlock completion, bool shared = false);
    // The address text signed in the query with the application's key.
    QUrl signedAddress(const QString &address) const;
    // -10001 at once, on the main queue, for a call that cannot be built.
    static void refuse(KVResponseBlock completion);

    std::unique_ptr<KVNormaDataURL> m_normaDataURL;
};
