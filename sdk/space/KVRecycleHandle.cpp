/*
 * Sends the recycle bin's requests and turns the list answers into file records. A fresh list goes
 * through the parser after its raw first page has been put in the page cache, and a cached page
 * goes through the same parser when it is read back, so callers get the same record type from
 * both. Delete, clear and restore share one helper that adds the box's source token, while the
 * other calls build their own small body. Callbacks may be empty and are tested before use.
 */
#include "sdk/space/KVRecycleHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/files/KVPageCache.h"
#include "sdk/space/SpaceRows.h"

namespace objc = kv::objc;

namespace {

// The request and the cache key both start from this map. A change to its fields has to stay
// common to both list calls, or a stored page is no longer found.
QVariantMap listBody(qint32 sortType, qint32 offset, qint32 len)
{
    return {{QStringLiteral("sort_type"), sortType}, {QStringLiteral("offset"), offset}, {QStringLiteral("len"), len}};
}

} // namespace

KVRecycleHandle::KVRecycleHandle()
    : m_recycleURL(std::make_unique<KVRecycleURL>())
{
}

KVRecycleHandle *KVRecycleHandle::recycleHandle()
{
    // The one instance is made on the first call and is not deleted, so answers that arrive late
    // in the program still find it.
    static KVRecycleHandle *const handle = new KVRecycleHandle();
    return handle;
}

QString KVRecycleHandle::cacheRecycleListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheRecycleListKeyWithParam_%@"), param);
}

QList<KVFileInfoPtr> KVRecycleHandle::parserRecycleListDir(const QVariant &fileList)
{
    // Anything but an array, a missing list included, gives an empty result instead of an error.
    QList<KVFileInfoPtr> items;
    if (!objc::isArray(fileList))
        return items;
    for (const QVariant &value : fileList.toList()) {
        if (!objc::isDictionary(value))
            continue;
        const QVariantMap row = value.toMap();
        auto item = std::make_shared<KVFileInfo>();
        item->path = kv::space::textOf(row.value(QStringLiteral("path")));
        // A rejected row is skipped without a placeholder, so the result can be shorter than the
        // box's list: three rows, one of them with the path "/a/../b", give two items.
        if (!kv::space::isSafeBoxPath(item->path))
            continue;
        item->dtime = kv::devicerest::unsignedSize(row.value(QStringLiteral("dtime")));
        item->mtime = kv::devicerest::unsignedSize(row.value(QStringLiteral("mtime")));
        item->size = kv::devicerest::unsignedSize(row.value(QStringLiteral("size")));
        // The name is taken from the path, not from a field of the row, and has to be set before
        // the file type, which is chosen from it below.
        item->name = kv::space::lastComponent(item->path);
        item->original_path = kv::space::textOf(row.value(QStringLiteral("original_path")));
        // The flag decides before the name does: a folder called "trip.jpg" gets type 6 and the
        // folder cover, and its ending is not looked at.
        if (kv::space::isFolderFlag(row.value(QStringLiteral("is_dir")))) {
            item->fileType = 6;
            item->defaultCoverImgName = QStringLiteral("file_folder");
        } else {
            item->fileType = item->acquireFileTypeWithName(item->name);
        }
        items.append(std::move(item));
    }
    return items;
}

void KVRecycleHandle::getRecycleFilesWithSortType(qint32 sortType, qint32 offset, qint32 len,
                                                  KVResponseBlock responseBlock)
{
    const QVariantMap body = listBody(sortType, offset, len);
    // The body is captured by value because the cache key is built from it when the answer
    // arrives, after this method has returned.
    requestURL(m_recycleURL->getRecycleFiles(), 0, body,
               [body, offset, responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   if (response->responseCode == 0) {
                       const QVariantMap data =
                           objc::isDictionary(response->responseData) ? response->responseData.toMap() : QVariantMap();
                       // Only a first page whose list the box really gave is kept: the raw list.
                       if (KVPageCache::isFirstPage(offset) && objc::isArray(data.value(QStringLiteral("file_list"))))
                           KVPageCache::saveValue(cacheRecycleListKeyWithParam(body), data.value(QStringLiteral("file_list")));
                       // With code 0 the data becomes a typed list even if "file_list" was
                       // missing; it is then empty. With another code the answer's data is passed
                       // on as it came.
                       response->responseData = QVariant::fromValue(
                           parserRecycleListDir(data.value(QStringLiteral("file_list"))));
                   }
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVRecycleHandle::getRecycleFilesFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len,
                                                           KVResponseBlock responseBlock)
{
    // The key comes from the same three numbers as the request, so a caller should repeat the
    // sort, offset and length with which the page was fetched. Since only first pages are stored
    // by the fetch, a later offset has nothing of its own to find here.
    KVPageCache::readList(cacheRecycleListKeyWithParam(listBody(sortType, offset, len)),
                          [](const QVariantList &list) {
                              // The cache holds the box's raw rows, so the path check and the file
                              // types are applied again on each read.
                              return QVariant::fromValue(KVRecycleHandle::parserRecycleListDir(list));
                          },
                          [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                              // A stored text that holds no list is a miss like any damaged entry.
                              if (response->responseCode != 0)
                                  response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
                              if (responseBlock)
                                  responseBlock(response);
                          });
}

void KVRecycleHandle::getRecycleFileSurviveTimeResponseBlock(KVResponseBlock responseBlock)
{
    requestURL(m_recycleURL->getRecycleFileSurviveTime(), 0, QVariantMap(),
               [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   if (response->responseCode == 0) {
                       const QVariantMap data =
                           objc::isDictionary(response->responseData) ? response->responseData.toMap() : QVariantMap();
                       // If the field is missing, the data becomes an invalid QVariant while the
                       // code stays 0, so a caller must test the value as well as the code.
                       response->responseData = data.value(QStringLiteral("survive_time"));
                   }
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVRecycleHandle::setRecycleFileSurviveTime(qint64 surviveTime, KVResponseBlock responseBlock)
{
    requestURL(m_recycleURL->setRecycleFileSurviveTime(), 0, {{QStringLiteral("survive_time"), surviveTime}},
               [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVRecycleHandle::startTask(const QUrl &url, const std::optional<QStringList> &paths, bool needsPaths,
                                KVResponseBlock responseBlock)
{
    // Only an absent list is refused. An empty list passes and is sent as an empty "paths" array.
    // This test also guards the dereference of paths further down.
    if (needsPaths && !paths)
        return kv::devicerest::refuseCall(std::move(responseBlock));
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const QString kid = manager ? manager->getSrcToken() : QString();
    // Without a device manager, or with a null token, the field is still sent and holds an empty
    // text.
    QVariantMap body{{QStringLiteral("kid"), kid.isNull() ? QStringLiteral("") : kid}};
    if (needsPaths)
        body.insert(QStringLiteral("paths"), QVariant(*paths));
    requestURL(url, 0, body, [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
        if (responseBlock)
            responseBlock(response);
    });
}

void KVRecycleHandle::useNetworkApiDeleteRecycleFiles(const std::optional<QStringList> &paths,
                                                      KVResponseBlock responseBlock)
{
    startTask(m_recycleURL->deleteRecycleFiles(), paths, true, std::move(responseBlock));
}

void KVRecycleHandle::useNetworkApiClearRecycleFilesResponseBlock(KVResponseBlock responseBlock)
{
    // Passing false skips both the refusal and the "paths" field, so the body holds nothing but
    // "kid".
    startTask(m_recycleURL->clearRecycleFile(), std::nullopt, false, std::move(responseBlock));
}

void KVRecycleHandle::useNetworkApiRestoreRecycleFiles(const std::optional<QStringList> &paths,
                                                       KVResponseBlock responseBlock)
{
    startTask(m_recycleURL->restoreRecycleFile(), paths, true, std::move(responseBlock));
}

void KVRecycleHandle::useNetworkApiAcquireRecycleTaskStatus(const QString &taskId, KVResponseBlock responseBlock)
{
    // Unlike the calls that start a task, this one sends no "kid"; the task is named by its id
    // alone.
    requestURL(m_recycleURL->acquireRecycleTaskStatus(), 0,
               {{QStringLiteral("taskId"), taskId.isNull() ? QStringLiteral("") : taskId}},
               [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   if (responseBlock)
                       responseBlock(response);
               });
}
