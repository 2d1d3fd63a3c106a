// The box's recycle bin: a page of deleted items, deleting them for good, emptying the bin,
// restoring items, and how long items stay. Delete, clear and restore run as tasks inside
// the engine; every event of theirs is posted unchanged for the recycle-bin manager, which
// routes it by "taskFlag". None of these answers carries a message.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/engine/EngineFileRecords.h"

namespace {

using namespace kv::objc;

// Deleting, clearing and restoring share this name, so a listener cannot tell the three apart by
// the notification alone and depends on the task flag given to each call.
const QString kRecycleNotification = QStringLiteral("KVFramework_RecycleNotifi");

// One entry of the bin; nullptr when its name could not be one name in a folder.
KVFileInfoPtr recycleEntry(const QVariantMap &entry)
{
    // The texts are read and checked first, and the numbers follow once the entry is known to be
    // kept.
    auto info = std::make_shared<KVFileInfo>();
    info->name = stringValue(entry.value(QStringLiteral("name")));
    info->path = stringValue(entry.value(QStringLiteral("path")));
    info->original_path = stringValue(entry.value(QStringLiteral("original_path")));
    // Both paths are checked for null characters, since an entry carries the place in the bin and
    // the original one. Failing any of the three tests drops the entry, not the page.
    if (!kv::engine::isPlainName(info->name) || info->path.contains(QChar(0)) || info->original_path.contains(QChar(0)))
        return nullptr;
    info->size = unsignedLongLongValue(entry.value(QStringLiteral("size")));
    info->mtime = unsignedLongLongValue(entry.value(QStringLiteral("mtime")));
    info->dtime = unsignedLongLongValue(entry.value(QStringLiteral("dtime")));
    // The bin spells this key "is_dir" while recent records spell it "isDir". The two readers look
    // alike but cannot stand in for each other.
    if (boolValue(entry.value(QStringLiteral("is_dir")))) {
        info->fileType = 6;
        info->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        info->fileType = info->acquireFileTypeWithName(info->name);
    }
    return info;
}

// The paths of a request's "list" as the engine takes them; nothing when the list holds
// anything but texts.
std::optional<QVariantList> recyclePaths(const QVariant &list)
{
    // A request without a list counts as an empty list and still reaches the engine. The empty
    // optional is kept for a list in the wrong form, which the callers turn into a failure.
    if (!list.isValid())
        return QVariantList();
    if (!isArray(list))
        return std::nullopt;
    QVariantList paths = list.toList();
    // The check is all or nothing: a list of one text and one number is refused whole, so the
    // engine is not asked to delete or restore a part of what was requested.
    for (const QVariant &path : paths) {
        if (!isString(path))
            return std::nullopt;
    }
    return paths;
}

} // namespace

KVResponseInfoPtr KVConnectImplementation::getRecycleFileList(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireRecycleFileListWithOffset(
        intParameter(request, QStringLiteral("offset")), intParameter(request, QStringLiteral("len")),
        intParameter(request, QStringLiteral("sort")));
    // No value means the answer carries the engine's code and no responseData. An empty array goes
    // on below and gives an empty list, so a reader can tell the two apart.
    if (!result.value.isValid())
        return codeResponse(request, result.result, Message::None);
    if (!isArray(result.value))
        return failureResponse(request);
    QList<KVFileInfoPtr> entries;
    qsizetype leftOut = 0;
    // An element that is no dictionary discards the entries gathered so far and fails the request,
    // while an entry with an unusable name is merely counted.
    for (const QVariant &entry : result.value.toList()) {
        if (!isDictionary(entry))
            return failureResponse(request);
        if (KVFileInfoPtr info = recycleEntry(entry.toMap()))
            entries.append(std::move(info));
        else
            ++leftOut;
    }
    if (leftOut > 0)
        kv::SystemLog::write(QStringLiteral("KVRecycle: left out %1 entry(ies) whose name or path is unusable").arg(leftOut));
    // The list is handed out together with the engine's code, whatever that code is, so a caller
    // has to look at the code as well as the entries.
    auto response = codeResponse(request, result.result, Message::None);
    response->responseData = QVariant::fromValue(entries);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::deleteRecycleFileList(const KVRequestInfo &request)
{
    const auto paths = recyclePaths(parameter(request, QStringLiteral("list")));
    const auto engine = ppcEngine();
    // Both conditions are tested before the call because it dereferences the paths and the engine.
    if (!paths || !engine)
        return failureResponse(request);
    // The returned code answers the call itself. What happens to the task afterwards arrives
    // through the event block as notifications, marked with the request's task flag.
    const qint32 code = engine->ppcDeleteRecycleFileListWithPaths(*paths, taskFlag(request),
                                                                  notifyingEventBlock(kRecycleNotification));
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::clearRecycleFileList(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Clearing takes no paths, so nothing in the request but the task flag goes to the engine.
    const qint32 code =
        engine->ppcClearRecycleFileListWithTaskFlag(taskFlag(request), notifyingEventBlock(kRecycleNotification));
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::restoreRecycleFileList(const KVRequestInfo &request)
{
    const auto paths = recyclePaths(parameter(request, QStringLiteral("list")));
    const auto engine = ppcEngine();
    if (!paths || !engine)
        return failureResponse(request);
    // Restoring sends the same path list form as deleting, and an empty list is passed on here
    // too.
    const qint32 code = engine->ppcRestoreRecycleFileListWithPaths(*paths, taskFlag(request),
                                                                   notifyingEventBlock(kRecycleNotification));
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::getRecycleFileSurviveTime(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireRecycleFileSurviveTime();
    auto response = codeResponse(request, result.result, Message::None);
    // The engine's value is passed on as it came, with no check of its form, so its type is for
    // the reader to test.
    response->responseData = result.value;
    return response;
}

KVResponseInfoPtr KVConnectImplementation::setRecycleFileSurviveTime(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The time is read as a 64-bit number, unlike the page arguments above, which go through
    // intParameter.
    const qint32 code = engine->ppcSetRecycleFileSurviveTimeWithTime(longLongValue(parameter(request, QStringLiteral("time"))));
    return codeResponse(request, code, Message::None);
}
