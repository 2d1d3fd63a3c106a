// Search, attributes, dates, single files, the address and bit-rate services and the cloud's
// file tasks.

#include "sdk/files/KVNormalDataRestApiHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/device/DeviceRestSupport.h"

using kv::devicerest::orEmpty;
using kv::devicerest::successObject;

namespace {

// Turns the texts into the list value put under "paths" or "path_list" in a request body. An empty
// input gives an empty list, so the key is still present in the body, and no entry is dropped or
// checked here.
QVariantList textList(const QStringList &texts)
{
    QVariantList list;
    list.reserve(texts.size());
    for (const QString &text : texts)
        list.append(text);
    return list;
}

// Guards the calls that must name a file: it fails for a null pointer and for a null path. An
// empty but non-null path ("") passes, because isNull() tells the two apart, so such a request is
// still sent.
bool hasPath(const KVFileInfoPtr &file)
{
    return file && !file->path.isNull();
}

} // namespace

// Refuses a null path or key before anything is built; an empty search key is not null and goes
// out as it is. On code 0 the response's data is replaced in place by a QList<KVFileInfoPtr>
// wrapped in a QVariant, so a caller has to read it back as exactly that type.
void KVNormalDataRestApiHandle::searchFilesWithPath(const QString &path, const QString &searchKey, qint32 searchType,
                                                    qint32 offset, qint32 len, KVResponseBlock completion)
{
    if (path.isNull() || searchKey.isNull())
        return refuse(std::move(completion));
    const QVariantMap body{{QStringLiteral("path"), path},
                           {QStringLiteral("search_key"), searchKey},
                           {QStringLiteral("search_type"), searchType},
                           {QStringLiteral("offset"), offset},
                           {QStringLiteral("len"), len}};
    send(normaDataURL()->searchFileURL(), body, [completion = std::move(completion)](const KVResponseInfoPtr &response) {
        if (response->responseCode == 0) {
            // Data that is not a dictionary holds no rows: the search found nothing.
            QVariantMap data;
            // The result can be ignored because data starts as an empty map: parserSearchList then
            // finds no "file_list" and returns an empty list, which callers receive as a success
            // without rows.
            successObject(response, &data);
            response->responseData = QVariant::fromValue(parserSearchList(data));
        }
        if (completion)
            completion(response);
    });
}

namespace {

// Wraps the caller's block for both attribute calls, so they deliver the same kind of data. The
// wrapper owns the moved block and rewrites the response before passing it on; the block may be
// empty and is tested first.
KVResponseBlock attributeAnswer(KVResponseBlock completion)
{
    return [completion = std::move(completion)](const KVResponseInfoPtr &response) {
        QVariantMap data;
        // Anything but a successful dictionary leaves an invalid QVariant here. The response code
        // is not touched, so the caller can still tell why there is no attribute.
        response->responseData = successObject(response, &data)
            ? QVariant::fromValue(KVNormalDataRestApiHandle::parserFileAttribute(data))
            : QVariant();
        if (completion)
            completion(response);
    };
}

// Shared body of the two attribute calls, which differ only in their address. A null path is not
// refused here but passed through orEmpty, and the flag travels under "advanced".
QVariantMap attributeBody(const QString &path, qint32 flag)
{
    return {{QStringLiteral("path"), orEmpty(path)}, {QStringLiteral("advanced"), flag}};
}

} // namespace

void KVNormalDataRestApiHandle::getFileAttributeWithPath(const QString &path, qint32 flag, KVResponseBlock completion)
{
    send(normaDataURL()->getFileAttr(), attributeBody(path, flag), attributeAnswer(std::move(completion)));
}

void KVNormalDataRestApiHandle::getFileDetailWithPath(const QString &path, qint32 flag, KVResponseBlock completion)
{
    send(normaDataURL()->getFileDetail(), attributeBody(path, flag), attributeAnswer(std::move(completion)));
}

void KVNormalDataRestApiHandle::getDateListWithYear(qint32 year, qint32 month, qint32 offset, qint32 count,
                                                    KVResponseBlock completion)
{
    Q_UNUSED(year);
    Q_UNUSED(month);
    // The page size is named "len" on the wire, as in the search request, although the parameter
    // is called count.
    const QVariantMap body{{QStringLiteral("offset"), offset}, {QStringLiteral("len"), count}};
    send(normaDataURL()->getDateList(), body, [completion = std::move(completion)](const KVResponseInfoPtr &response) {
        QVariantMap data;
        // Success delivers the map built by parserDateList, with "count", "total" and "dateList";
        // otherwise the data becomes an invalid QVariant.
        response->responseData = successObject(response, &data) ? QVariant(parserDateList(data)) : QVariant();
        if (completion)
            completion(response);
    });
}

void KVNormalDataRestApiHandle::dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo, KVResponseBlock completion)
{
    if (!hasPath(fileInfo))
        return refuse(std::move(completion));
    send(normaDataURL()->fileIsExistUrl(), {{QStringLiteral("path"), fileInfo->path}},
         [completion = std::move(completion)](const KVResponseInfoPtr &response) {
             QVariantMap data;
             // The && keeps "is_exist" from being read unless the answer was a successful
             // dictionary. A failed request therefore also yields false, so a caller that must
             // tell "not there" from "could not ask" has to look at the response code as well.
             const bool exists =
                 successObject(response, &data) && kv::objc::boolValue(data.value(QStringLiteral("is_exist")));
             response->responseData = exists;
             if (completion)
                 completion(response);
         });
}

// Creates the folder named by the item's path; no other field of the item is sent. The answer
// reaches the caller without any parsing.
void KVNormalDataRestApiHandle::dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo, KVResponseBlock completion)
{
    if (!hasPath(fileInfo))
        return refuse(std::move(completion));
    send(normaDataURL()->mkdirUrl(), {{QStringLiteral("path"), fileInfo->path}}, std::move(completion));
}

void KVNormalDataRestApiHandle::dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo, const QString &newName,
                                                         KVResponseBlock completion)
{
    // Both ends of the rename are needed: the old path is the source and also the base from which
    // renameTargetPath derives the target. hasPath has to come first, since fileInfo is
    // dereferenced below.
    if (!hasPath(fileInfo) || newName.isNull())
        return refuse(std::move(completion));
    const QVariantMap body{{QStringLiteral("des_path"), renameTargetPath(fileInfo->path, newName)},
                           {QStringLiteral("src_path"), fileInfo->path}};
    // The final true selects the shared sender instead of this handle. The address table returns
    // this address as text, hence the QUrl around it.
    send(QUrl(normaDataURL()->renameFile()), body, std::move(completion), true);
}

void KVNormalDataRestApiHandle::hideAlbumList(const std::optional<QStringList> &pathList, bool isHide,
                                              KVResponseBlock completion)
{
    // Only an absent list is refused. A list that is present but empty passes and is sent as an
    // empty "path_list".
    if (!pathList)
        return refuse(std::move(completion));
    const QVariantMap body{{QStringLiteral("path_list"), textList(*pathList)}, {QStringLiteral("is_hide"), isHide}};
    // Unlike the other calls in this file, this one has its address signed in the query before it
    // is sent, so the text from the table must go through signedAddress rather than straight into
    // a QUrl.
    send(signedAddress(normaDataURL()->hidAlbumList()), body, std::move(completion), true);
}

// An absent list is refused, while an empty one is sent. The answer is handed on as received, so
// the "pathMap" in its data comes straight from the box.
void KVNormalDataRestApiHandle::acquireFileHttpPathsWithOriginPaths(const std::optional<QStringList> &paths,
                                                                    KVResponseBlock completion)
{
    if (!paths)
        return refuse(std::move(completion));
    send(QUrl(normaDataURL()->acquireFileHttpPaths()), {{QStringLiteral("paths"), textList(*paths)}},
         std::move(completion), true);
}

// A null path does not stop this call: orEmpty supplies the value and the request still goes out
// through the shared sender.
void KVNormalDataRestApiHandle::acquireBitrateSupportListWithPath(const QString &path, KVResponseBlock completion)
{
    send(QUrl(normaDataURL()->bitrateSupportList()), {{QStringLiteral("path"), orEmpty(path)}}, std::move(completion),
         true);
}

// ---- cloud tasks

void KVNormalDataRestApiHandle::deleteFileList(const std::optional<QList<KVFileInfoPtr>> &files,
                                               KVResponseBlock completion)
{
    // Paths are collected completely before the send, so the delete is all or nothing. With three
    // files of which the second has no path, the first path is already in the list but is
    // discarded by the return, and completion is answered once with the refusal. An absent list
    // skips the loop and sends an empty "paths".
    QVariantList paths;
    for (const KVFileInfoPtr &file : files.value_or(QList<KVFileInfoPtr>())) {
        // A file without a path cannot be named to the box: nothing of the list is sent.
        if (!hasPath(file))
            return refuse(std::move(completion));
        paths.append(file->path);
    }
    send(normaDataURL()->deleteFileList(), {{QStringLiteral("paths"), paths}}, std::move(completion));
}

// This call and cancelTaskWithTaskId use addresses separate from those of the list-detail task, so
// an id has to go to the pair that matches the task it came from.
void KVNormalDataRestApiHandle::queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock completion)
{
    send(normaDataURL()->queryTaskProgress(), {{QStringLiteral("taskId"), orEmpty(taskId)}}, std::move(completion));
}

void KVNormalDataRestApiHandle::cancelTaskWithTaskId(const QString &taskId, KVResponseBlock completion)
{
    send(normaDataURL()->cancelTask(), {{QStringLiteral("taskId"), orEmpty(taskId)}}, std::move(completion));
}

// An absent list is treated like an empty one and still sent, whereas
// acquireFileHttpPathsWithOriginPaths refuses it.
void KVNormalDataRestApiHandle::getFileListDetailWithPaths(const std::optional<QStringList> &paths,
                                                           KVResponseBlock completion)
{
    send(normaDataURL()->getFileListDetail(), {{QStringLiteral("paths"), textList(paths.value_or(QStringList()))}},
         std::move(completion));
}

// Progress of a list-detail task. The answer is not parsed here, so the caller reads the raw data
// itself.
void KVNormalDataRestApiHandle::queryFileListDetailProgressWithTaskId(const QString &taskId,
                                                                      KVResponseBlock completion)
{
    send(normaDataURL()->queryFileListDetail(), {{QStringLiteral("taskId"), orEmpty(taskId)}}, std::move(completion));
}

void KVNormalDataRestApiHandle::cancelFileListDetailTaskWithTaskId(const QString &taskId, KVResponseBlock completion)
{
    send(normaDataURL()->canelFileListDetail(), {{QStringLiteral("taskId"), orEmpty(taskId)}}, std::move(completion));
}
