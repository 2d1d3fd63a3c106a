/*
 * Lists, marks and unmarks favourite files through requests that first pass the shared routing
 * step. A list reply is unpacked to its rows, the first page is cached in raw form, and the rows
 * are then parsed into file objects that replace the reply's data. Reading from the cache runs the
 * same parser, so both ways give the caller the same type. Marking and unmarking share one path
 * that filters the items, splits their paths into batches and hands them over for sending.
 */
#include "sdk/files/KVFavoritesHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/files/KVPageCache.h"
#include "sdk/files/KVTagsHandle.h"

#include <mutex>

namespace {

QVariantMap listBody(quint32 sortType, qint32 offset, qint32 len)
{
    // This map is both the request body and the input of the cache key, so saving and reading a
    // page agree on the key only while both build it here.
    return {{QStringLiteral("offset"), offset}, {QStringLiteral("len"), len}, {QStringLiteral("sort_type"), sortType}};
}

} // namespace

KVFavoritesHandle::KVFavoritesHandle()
    : m_favoritesURL(std::make_unique<KVFavoritesURL>())
{
}

KVFavoritesHandle *KVFavoritesHandle::favoritesHandle()
{
    // The instance is never deleted, so callbacks that captured its raw pointer can still run
    // late.
    static KVFavoritesHandle *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { handle = new KVFavoritesHandle(); });
    return handle;
}

QString KVFavoritesHandle::cacheFavoritesListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheFavoritesListKeyWithParam_%@"), param);
}

QList<KVFileInfoPtr> KVFavoritesHandle::parserFavoritesListDir(const QVariant &list)
{
    QList<KVFileInfoPtr> files;
    if (!kv::objc::isArray(list))
        return files;
    for (const QVariant &item : list.toList()) {
        // A row that is not a dictionary is parsed as an empty one rather than skipped, so the
        // result has as many entries as the list.
        const QVariantMap row = kv::objc::isDictionary(item) ? item.toMap() : QVariantMap();
        KVFileInfoPtr file = KVTagsHandle::userFileOf(row);
        // The date a favourite shows is when it was marked.
        file->date = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("add_time")));
        // Being in this list is what makes a file a favourite; with the flag set, a later cancel
        // picks the file up and an add passes over it.
        file->isFavorites = 1;
        files.append(file);
    }
    return files;
}

QList<QStringList> KVFavoritesHandle::getPathList(const QList<KVFileInfoPtr> &fileList, bool isFavorites)
{
    QStringList paths;
    for (const KVFileInfoPtr &file : fileList) {
        if (!file)
            continue;
        // The flag names the wanted state, so items already in it are dropped. With values 0, 1
        // and 2, an add takes the first, a cancel the second, and neither takes the third.
        if ((isFavorites && file->isFavorites == 0) || (!isFavorites && file->isFavorites == 1))
            paths.append(file->path);
    }
    return KVTagsHandle::batchesOf(paths);
}

void KVFavoritesHandle::getFavoritesListWithSortType(quint32 sortType, qint32 offset, qint32 len,
                                                     KVResponseBlock responseBlock)
{
    const QVariantMap body = listBody(sortType, offset, len);
    KVTagsHandle::routeUserFiles(121224, [this, body, offset, responseBlock = std::move(responseBlock)](bool) {
        requestURL(favoritesURL()->getFavoritesList(), 0, body, [body, offset, responseBlock](const KVResponseInfoPtr &response) {
            if (response->responseCode == 0) {
                const QVariant files = kv::objc::isDictionary(response->responseData)
                    ? response->responseData.toMap().value(QStringLiteral("file_list"))
                    : QVariant();
                // A page without its list caches nothing: the stored page stays.
                if (offset == 0 && kv::objc::isArray(files))
                    KVPageCache::saveValue(cacheFavoritesListKeyWithParam(body), files);
                // The raw rows must be saved before this line, because it overwrites them with
                // parsed objects and the cache reader expects rows. A successful reply without a
                // list becomes an empty list; a failed reply keeps its data as it came.
                response->responseData = QVariant::fromValue(parserFavoritesListDir(files));
            }
            if (responseBlock)
                responseBlock(response);
        });
    });
}

void KVFavoritesHandle::getFavoritesListFromCacheWithSortType(quint32 sortType, qint32 offset, qint32 len,
                                                              KVResponseBlock responseBlock)
{
    KVPageCache::readList(
        cacheFavoritesListKeyWithParam(listBody(sortType, offset, len)),
        [](const QVariantList &list) { return QVariant::fromValue(parserFavoritesListDir(list)); },
        std::move(responseBlock));
}

void KVFavoritesHandle::sendMarks(qint64 command, const std::optional<QList<KVFileInfoPtr>> &fileList,
                                  bool isFavorites, KVResponseBlock responseBlock)
{
    // The callback may run after the caller's list is gone, so it holds its own copy. The copy
    // shares the file objects, so the filter sees their flags as they are when the callback runs.
    const QList<KVFileInfoPtr> items = fileList.value_or(QList<KVFileInfoPtr>());
    KVTagsHandle::routeUserFiles(command, [this, items, isFavorites, responseBlock = std::move(responseBlock)](bool) {
        QList<QVariantMap> bodies;
        for (const QStringList &batch : getPathList(items, isFavorites))
            bodies.append({{QStringLiteral("file_list"), batch}});
        KVTagsHandle::sendBatches(
            this,
            [this, isFavorites] { return isFavorites ? favoritesURL()->addFavorites() : favoritesURL()->cancelFavorites(); },
            bodies, responseBlock);
    });
}

void KVFavoritesHandle::addFavoritesWithFileList(const std::optional<QList<KVFileInfoPtr>> &fileList,
                                                 KVResponseBlock responseBlock)
{
    sendMarks(121226, fileList, true, std::move(responseBlock));
}

void KVFavoritesHandle::cancelFavoritesWithFileList(const std::optional<QList<KVFileInfoPtr>> &fileList,
                                                    KVResponseBlock responseBlock)
{
    sendMarks(121227, fileList, false, std::move(responseBlock));
}
