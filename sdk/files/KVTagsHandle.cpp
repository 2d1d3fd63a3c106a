/*
 * Sends the tag calls to the box: lists of tags, files under a tag, tags of a file, and changes to
 * both. Calls with a command number pass through routeUserFiles, which may have the device manager
 * switch the route first; the others send at once. Work that waits for a switch builds its address
 * only when it runs, so the address matches the route then in place. List replies at offset 0
 * leave their raw list in the page cache, under a key made from the request body, which the
 * FromCache methods rebuild from the same arguments. Calls for many paths are cut into batches
 * that run one after another and give a single answer.
 */
#include "sdk/files/KVTagsHandle.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVPageCache.h"

#include <mutex>

namespace {

constexpr qsizetype kBatchSize = 100;

// Serves as request body and as key source for both tag lists. Sort type and length are thus part
// of the key: a list stored for a length of 50 is not found when 20 is asked for.
QVariantMap listBody(qint32 sortType, qint32 offset, qint32 len)
{
    return {{QStringLiteral("sort_type"), sortType}, {QStringLiteral("offset"), offset}, {QStringLiteral("len"), len}};
}

// Shared by the fetch and the cached read of a tag's files, so that both arrive at the same key.
QVariantMap tagFilesBody(const QString &tagName, quint32 sortType, qint32 offset, qint32 len)
{
    return {{QStringLiteral("tag_name"), tagName},
            {QStringLiteral("sort_type"), sortType},
            {QStringLiteral("offset"), offset},
            {QStringLiteral("len"), len}};
}

QVariantMap pathPageBody(const QString &path, qint32 offset, qint32 len)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("offset"), offset}, {QStringLiteral("len"), len}};
}

// The list member of a successful answer's data, when it is a list.
std::optional<QVariantList> listMember(const KVResponseInfoPtr &response, const QString &key)
{
    // No value means the answer had no such list, which is different from an empty list. Callers
    // store only a real list, so an answer without one leaves the stored entry alone.
    if (!kv::objc::isDictionary(response->responseData))
        return std::nullopt;
    const QVariant value = response->responseData.toMap().value(key);
    if (!kv::objc::isArray(value))
        return std::nullopt;
    return value.toList();
}

// The paths of a batch call: a list of texts; nil is the empty list.
std::optional<QStringList> pathTexts(const QVariant &paths)
{
    // The two empty outcomes differ: an empty list means there is nothing to send and ends in
    // -10001 from sendBatches, while no value means a malformed argument, which the caller
    // refuses.
    if (!paths.isValid() || kv::objc::isNull(paths))
        return QStringList();
    if (!kv::objc::isArray(paths))
        return std::nullopt;
    QStringList texts;
    for (const QVariant &item : paths.toList()) {
        // One item that is not text rejects the whole call, so no part of a mixed list is sent.
        if (!kv::objc::isString(item))
            return std::nullopt;
        texts.append(item.toString());
    }
    return texts;
}

bool isTagList(const QVariant &tagList)
{
    // Only the container is checked. The items go to the box as they are, and an empty list
    // passes.
    return kv::objc::isArray(tagList);
}

} // namespace

KVTagsHandle::KVTagsHandle()
    : m_tagsURL(std::make_unique<KVTagsURL>())
{
}

KVTagsHandle *KVTagsHandle::tagsHandle()
{
    // Requests, switch answers and batch runs hold the bare pointer with no life check, so they
    // depend on this object not being deleted.
    static KVTagsHandle *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { handle = new KVTagsHandle(); });
    return handle;
}

// ---- shared machinery

void KVTagsHandle::routeUserFiles(qint64 command, std::function<void(bool gateway)> work)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // On this route the work runs before the method returns, on the caller's thread. The true it
    // receives lets the work read reply members that are taken only from a gateway.
    if (manager && manager->isSupportNetworkApi_Two())
        return work(true);
    if (!manager) {
        // With no manager there is nothing to switch. The work is still posted, so it starts on
        // the main queue and not inside the caller's call.
        kv::MainQueue::post([work = std::move(work)] { work(false); });
        return;
    }
    // The switch's answer is not looked at: the call goes out on whatever route stands and
    // reports its own failure.
    manager->changeTutkModelWithRequstCommand(command, [] {}, [work = std::move(work)](bool) { work(false); });
}

QList<QStringList> KVTagsHandle::batchesOf(const QStringList &paths)
{
    QList<QStringList> batches;
    // 250 paths give batches of 100, 100 and 50, since mid stops at the end of the list. No paths
    // give no batches, a case sendBatches answers by itself.
    for (qsizetype at = 0; at < paths.size(); at += kBatchSize)
        batches.append(paths.mid(at, kBatchSize));
    return batches;
}

namespace {

// The state of one batched call. Each pending reply holds it through a shared pointer, so it lives
// until the last batch has been answered.
struct BatchRun
{
    KVHttpHandle *sender = nullptr;
    // A function rather than a finished address, so that each batch gets one that fits the route
    // at the time it is sent.
    std::function<QUrl()> address;
    QList<QVariantMap> bodies;
    // Index of the body to send next; the run is over when it equals the number of bodies.
    qsizetype next = 0;
    // The code of the latest failed batch, or 0 while none has failed.
    qint64 error = 0;
    KVResponseBlock responseBlock;
};

// Runs on the main queue only, so the run's fields need no lock.
void sendNextBatch(const std::shared_ptr<BatchRun> &run)
{
    // The final answer is a new response holding only the code and its message; data from the
    // single batches is not passed on. Batch codes 0, -5, 0 end in -5, because a later success
    // does not reset the error.
    if (run->next == run->bodies.size()) {
        auto reply = std::make_shared<KVResponseInfo>();
        reply->responseCode = run->error;
        reply->responseMessage = KVEnumFile::kv_errMsgFromErrCode(run->error);
        if (run->responseBlock)
            run->responseBlock(reply);
        return;
    }
    // The index moves on before the request goes out, so the reply finds the following body and no
    // batch is sent twice.
    const QVariantMap body = run->bodies[run->next++];
    run->sender->requestURL(run->address(), 0, body, [run](const KVResponseInfoPtr &response) {
        // A failed batch does not stop the ones after it; the last failure is the answer.
        if (response->responseCode != 0)
            run->error = response->responseCode;
        sendNextBatch(run);
    });
}

} // namespace

void KVTagsHandle::sendBatches(KVHttpHandle *sender, std::function<QUrl()> address, const QList<QVariantMap> &bodies,
                               KVResponseBlock responseBlock)
{
    // Handled apart because an empty run would reach its end with error 0 and report success
    // although nothing was sent. This answer is given at once, on the current thread.
    if (bodies.isEmpty()) {
        auto reply = std::make_shared<KVResponseInfo>();
        reply->responseCode = -10001;
        reply->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
        if (responseBlock)
            responseBlock(reply);
        return;
    }
    auto run = std::make_shared<BatchRun>();
    run->sender = sender;
    run->address = std::move(address);
    run->bodies = bodies;
    run->responseBlock = std::move(responseBlock);
    // A chain on the main queue, each batch sent from the reply to the one before: one
    // request in flight and no thread parked waiting for it.
    kv::MainQueue::post([run] { sendNextBatch(run); });
}

KVFileInfoPtr KVTagsHandle::userFileOf(const QVariantMap &row)
{
    auto file = std::make_shared<KVFileInfo>();
    file->mtime = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("mtime")));
    file->size = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("size")));
    file->path = kv::objc::stringValue(row.value(QStringLiteral("path")));
    // These rows are not read for a name, so it is taken from the last piece of the path:
    // "/photos/a.jpg" gives "a.jpg". A path without a slash is its own name, and one ending in a
    // slash gives an empty name.
    file->name = file->path.section(u'/', -1);
    // Any number other than 0 marks a folder. The name must already be set at this point, as the
    // other branch derives the type from it.
    if (kv::objc::intValue(row.value(QStringLiteral("is_dir"))) != 0) {
        file->fileType = 6;
        file->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        file->fileType = file->acquireFileTypeWithName(file->name);
    }
    // Depends on the type found above; only type 3 has live photo fields and only type 1, below,
    // has a duration. Other files keep the defaults.
    if (file->fileType == 3) {
        const qint32 livePhoto = kv::objc::intValue(row.value(QStringLiteral("lp_value")));
        file->isLivePhoto = livePhoto >= 1;
        file->livePhotoSubType = livePhoto;
    }
    if (file->fileType == 1)
        file->videoDuration = kv::objc::unsignedLongLongValue(row.value(QStringLiteral("duration")));
    return file;
}

QList<KVFileInfoPtr> KVTagsHandle::parserTagsListDir(const QVariant &list)
{
    QList<KVFileInfoPtr> files;
    // Accepts an invalid value, so a caller without a list gets an empty result and needs no
    // branch of its own.
    if (!kv::objc::isArray(list))
        return files;
    for (const QVariant &item : list.toList()) {
        // A row that is not an object still yields a file with blank fields, which keeps the
        // result as long as the list received.
        const QVariantMap row = kv::objc::isDictionary(item) ? item.toMap() : QVariantMap();
        KVFileInfoPtr file = userFileOf(row);
        // userFileOf fills only mtime; the copy is made here so that date is set on these files
        // too.
        file->date = file->mtime;
        file->isFavorites = kv::objc::intValue(row.value(QStringLiteral("is_favorites")));
        files.append(file);
    }
    return files;
}

// The sorted tag list and the tags2 list are requested with the same body, so the differing text
// in the formats is all that keeps their stored entries apart.
QString KVTagsHandle::cacheSortTagsListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheSortTagsListKeyWithParam_%@"), param);
}

// Keys the files under a tag, not a list of tags, so the map must come from tagFilesBody.
QString KVTagsHandle::cacheTagsListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheTagsListKeyWithParam_%@"), param);
}

QString KVTagsHandle::cacheTags2ListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheTags2ListKeyWithParam_%@"), param);
}

// Passes the reply on unchanged, with no parsing and no caching. The wrapper allows callers to
// leave out the block.
void KVTagsHandle::send(const QUrl &url, const QVariantMap &body, KVResponseBlock responseBlock)
{
    requestURL(url, 0, body, [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
        if (responseBlock)
            responseBlock(response);
    });
}

// ---- tag lists

void KVTagsHandle::sendTagList(qint64 command, std::function<QUrl()> address, const QVariantMap &body,
                               QString (*key)(const QVariantMap &), KVResponseBlock responseBlock)
{
    // The address function is called inside the work, after any switch. An address built before it
    // could still point at the old route.
    auto work = [this, address = std::move(address), body, key, responseBlock = std::move(responseBlock)](bool) {
        requestURL(address(), 0, body, [body, key, responseBlock](const KVResponseInfoPtr &response) {
            // Only the first page is stored, and only the bare list. The response goes on to the
            // caller untouched, with the list still inside its data map.
            if (response->responseCode == 0 && body.value(QStringLiteral("offset")).toInt() == 0) {
                if (const auto tags = listMember(response, QStringLiteral("tag_list")))
                    KVPageCache::saveValue(key(body), *tags);
            }
            if (responseBlock)
                responseBlock(response);
        });
    };
    // Command 0 stands for a call that needs no route switch; it is sent straight from the
    // caller's thread.
    if (command == 0)
        return work(false);
    routeUserFiles(command, std::move(work));
}

void KVTagsHandle::readTagList(const QVariantMap &body, QString (*key)(const QVariantMap &),
                               KVResponseBlock responseBlock)
{
    // The cache holds the bare list, so it is wrapped in a "tag_list" map again. The caller then
    // finds it under the same member as in a network answer.
    KVPageCache::readList(
        key(body), [](const QVariantList &list) { return QVariantMap{{QStringLiteral("tag_list"), list}}; },
        std::move(responseBlock));
}

void KVTagsHandle::getTagsListWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock)
{
    sendTagList(121217, [this] { return tagsURL()->getTagsList(); }, listBody(sortType, offset, len),
                &cacheSortTagsListKeyWithParam, std::move(responseBlock));
}

void KVTagsHandle::getTags2ListWithSortType(qint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock)
{
    // The 0 skips the switch, unlike the sorted list above. The key function must match the one in
    // the FromCache method, or stored lists would never be found.
    sendTagList(0, [this] { return tagsURL()->getTags2List(); }, listBody(sortType, offset, len),
                &cacheTags2ListKeyWithParam, std::move(responseBlock));
}

void KVTagsHandle::getTagsListFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len,
                                                    KVResponseBlock responseBlock)
{
    readTagList(listBody(sortType, offset, len), &cacheSortTagsListKeyWithParam, std::move(responseBlock));
}

void KVTagsHandle::getTags2ListFromCacheWithSortType(qint32 sortType, qint32 offset, qint32 len,
                                                     KVResponseBlock responseBlock)
{
    readTagList(listBody(sortType, offset, len), &cacheTags2ListKeyWithParam, std::move(responseBlock));
}

// ---- files of a tag

void KVTagsHandle::getTagsFileListWithTagName(const QString &tagName, quint32 sortType, qint32 offset, qint32 len,
                                              KVResponseBlock responseBlock)
{
    // Only a null name is refused; an empty one is sent to the box.
    if (tagName.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    const QVariantMap body = tagFilesBody(tagName, sortType, offset, len);
    routeUserFiles(121218, [this, body, offset, responseBlock = std::move(responseBlock)](bool gateway) {
        requestURL(tagsURL()->getTagsFileList(), 0, body,
                   [body, offset, gateway, responseBlock](const KVResponseInfoPtr &response) {
                       if (response->responseCode == 0) {
                           const QVariantMap data = kv::objc::isDictionary(response->responseData)
                               ? response->responseData.toMap()
                               : QVariantMap();
                           // The totals are read from gateway replies only. On other routes
                           // responseOthetData is left as it was.
                           if (gateway) {
                               const auto amount = [&data](const char *name) {
                                   const QVariant value = data.value(QLatin1String(name));
                                   // A missing amount becomes the text "0", so both members are
                                   // present for the caller. An amount that did arrive keeps its
                                   // own type.
                                   return value.isValid() ? value : QVariant(QStringLiteral("0"));
                               };
                               response->responseOthetData = QVariantMap{{QStringLiteral("total"), amount("total_file_amount")},
                                                                         {QStringLiteral("dir"), amount("dir_amount")}};
                           }
                           // Has to be taken out before responseData is overwritten with the
                           // parsed files below.
                           const auto files = listMember(response, QStringLiteral("file_list"));
                           if (files && offset == 0)
                               KVPageCache::saveValue(cacheTagsListKeyWithParam(body), *files);
                           // Every successful reply ends with a file list, an empty one if
                           // "file_list" is missing. A failed reply keeps whatever data it came
                           // with.
                           response->responseData =
                               QVariant::fromValue(parserTagsListDir(files ? QVariant(*files) : QVariant()));
                       }
                       if (responseBlock)
                           responseBlock(response);
                   });
    });
}

void KVTagsHandle::getTagsFileListFromCacheWithTagName(const QString &tagName, quint32 sortType, qint32 offset,
                                                       qint32 len, KVResponseBlock responseBlock)
{
    // The cache holds the files alone, so a cached answer has no totals even if the page first
    // came from a gateway.
    KVPageCache::readList(
        cacheTagsListKeyWithParam(tagFilesBody(tagName, sortType, offset, len)),
        [](const QVariantList &list) { return QVariant::fromValue(parserTagsListDir(list)); },
        std::move(responseBlock));
}

// ---- tags of files

void KVTagsHandle::addFileTagsWithPath(const QString &path, const QVariant &tagList, KVResponseBlock responseBlock)
{
    // Null paths and tag lists that are not lists are refused before any route switch. An empty
    // path or an empty tag list still goes out.
    if (path.isNull() || !isTagList(tagList))
        return kv::devicerest::refuseCall(std::move(responseBlock));
    const QVariantMap body{{QStringLiteral("tag_list"), tagList}, {QStringLiteral("path"), path}};
    routeUserFiles(121219, [this, body, responseBlock = std::move(responseBlock)](bool) {
        send(tagsURL()->addFileTagsList(), body, responseBlock);
    });
}

void KVTagsHandle::deleteFileTagsWithPath(const QString &path, const QVariant &tagList, KVResponseBlock responseBlock)
{
    if (path.isNull() || !isTagList(tagList))
        return kv::devicerest::refuseCall(std::move(responseBlock));
    const QVariantMap body{{QStringLiteral("tag_list"), tagList}, {QStringLiteral("path"), path}};
    routeUserFiles(121221, [this, body, responseBlock = std::move(responseBlock)](bool) {
        send(tagsURL()->deleteFileTagsList(), body, responseBlock);
    });
}

void KVTagsHandle::addFilesTagsWithPaths(const QVariant &paths, const QVariant &tagList, KVResponseBlock responseBlock)
{
    const std::optional<QStringList> texts = pathTexts(paths);
    // Without paths the answer is the immediate -10001 below, whatever the tag list.
    if (!texts || (!texts->isEmpty() && !isTagList(tagList)))
        return kv::devicerest::refuseCall(std::move(responseBlock));
    // An empty path list also takes this way: it produces no bodies, and sendBatches then answers
    // -10001 without a request.
    routeUserFiles(121220, [this, paths = *texts, tagList, responseBlock = std::move(responseBlock)](bool) {
        QList<QVariantMap> bodies;
        // Each batch repeats the full tag list, because every request has to stand alone. 150
        // paths with 3 tags make two bodies, of 100 and 50 paths, each with all 3 tags.
        for (const QStringList &batch : batchesOf(paths))
            bodies.append({{QStringLiteral("tag_list"), tagList}, {QStringLiteral("path_list"), batch}});
        sendBatches(this, [this] { return tagsURL()->addFilesTagsList(); }, bodies, responseBlock);
    });
}

void KVTagsHandle::getFileTagsListWithPath(const QString &path, qint32 offset, qint32 len, KVResponseBlock responseBlock)
{
    if (path.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    // The body is built now and kept in the closure, while the address waits until the switch has
    // answered. These pages are not cached at any offset.
    routeUserFiles(121222, [this, body = pathPageBody(path, offset, len), responseBlock = std::move(responseBlock)](bool) {
        send(tagsURL()->getFileTagsList(), body, responseBlock);
    });
}

void KVTagsHandle::getFileUnTagsListWithPath(const QString &path, qint32 offset, qint32 len,
                                             KVResponseBlock responseBlock)
{
    if (path.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    routeUserFiles(121223, [this, body = pathPageBody(path, offset, len), responseBlock = std::move(responseBlock)](bool) {
        send(tagsURL()->getFileUnTagsList(), body, responseBlock);
    });
}

// ---- direct calls

void KVTagsHandle::getFileTags2ListWithPath(const QString &path, qint32 offset, qint32 len,
                                            KVResponseBlock responseBlock)
{
    if (path.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    // No switch comes first, so the address can be built on the spot from the route in use.
    send(tagsURL()->getFileTags2List(), pathPageBody(path, offset, len), std::move(responseBlock));
}

void KVTagsHandle::getFileUnTags2ListWithPath(const QString &path, qint32 offset, qint32 len,
                                              KVResponseBlock responseBlock)
{
    if (path.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    send(tagsURL()->getFileUnTags2List(), pathPageBody(path, offset, len), std::move(responseBlock));
}

void KVTagsHandle::addTagName(const QString &tagName, KVResponseBlock responseBlock)
{
    if (tagName.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    send(tagsURL()->addTag(), {{QStringLiteral("tag_name"), tagName}}, std::move(responseBlock));
}

void KVTagsHandle::delTagName(const QString &tagName, KVResponseBlock responseBlock)
{
    if (tagName.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    send(tagsURL()->delTag(), {{QStringLiteral("tag_name"), tagName}}, std::move(responseBlock));
}

void KVTagsHandle::editTagName(const QString &tagName, const QString &oldTagName, KVResponseBlock responseBlock)
{
    if (tagName.isNull() || oldTagName.isNull())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    // The new name is the first argument and the present one the second. Swapping them would ask
    // the box for the reverse change, and both are plain texts, so the compiler would not notice.
    send(tagsURL()->editTags2(), {{QStringLiteral("tag_name"), tagName}, {QStringLiteral("old_tag_name"), oldTagName}},
         std::move(responseBlock));
}
