// Recycle-bin commands: a page of the bin, deleting for good, emptying, restoring, and how
// long items stay. Delete, empty and restore take a fresh task flag and end with the
// progress call; the bin's events carry the same flag.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

// Turns each recycle-bin call into a numbered request and queues it with the adapter method that
// carries it out. Calls that only read or set something answer once through a completion, while
// the three that change the bin's contents report through a progress handler. Arguments are
// checked first, and a refused call returns null with nothing queued.
KVRequestInfoPtr KVConnectCommandSendEngine::getRecycleFileListWithSort(qint32 sort, qint32 offset, qint32 len,
                                                                        KVResponseBlock completion)
{
    if (!requireArguments(866, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(866, {{QStringLiteral("sort"), sort},
                                     {QStringLiteral("offset"), offset},
                                     {QStringLiteral("len"), len}});
    return runQueued(request, &KVConnectImplementation::getRecycleFileList, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::deleteRecycleFileList(const std::optional<QStringList> &list,
                                                                   KVProgressHandler progressHandle)
{
    // This check must stay ahead of the dereference of list below, which is undefined for an empty
    // optional. Only a missing list is refused: std::nullopt returns null here, while a present
    // list with no entries goes on to the adapter.
    if (!requireArguments(867, {list.has_value(), bool(progressHandle)}))
        return nullptr;
    auto request = makeRequest(867, {{QStringLiteral("list"), *list}}, nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::deleteRecycleFileList,
                                    std::move(progressHandle));
}

KVRequestInfoPtr KVConnectCommandSendEngine::clearRecycleFileListWithProgressHandle(KVProgressHandler progressHandle)
{
    if (!requireArguments(868, {bool(progressHandle)}))
        return nullptr;
    // The empty braces stand for "no parameters" and are needed so that the task flag lands in the
    // third argument. The flag is drawn after the check, so a refused call does not use one up.
    auto request = makeRequest(868, {}, nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::clearRecycleFileList,
                                    std::move(progressHandle));
}

KVRequestInfoPtr KVConnectCommandSendEngine::restoreRecycleFileList(const std::optional<QStringList> &list,
                                                                    KVProgressHandler progressHandle)
{
    if (!requireArguments(869, {list.has_value(), bool(progressHandle)}))
        return nullptr;
    // Same key and shape as the delete request; the number 869 and the adapter method are what
    // make this a restore.
    auto request = makeRequest(869, {{QStringLiteral("list"), *list}}, nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::restoreRecycleFileList,
                                    std::move(progressHandle));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getRecycleFileSurviveTime(KVResponseBlock completion)
{
    if (!requireArguments(870, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(870);
    return runQueued(request, &KVConnectImplementation::getRecycleFileSurviveTime, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::setRecycleFileSurviveTime(qint64 time, KVResponseBlock completion)
{
    if (!requireArguments(871, {bool(completion)}))
        return nullptr;
    // The time is passed on without a range check or conversion, so zero and negative values reach
    // the adapter too.
    auto request = makeRequest(871, {{QStringLiteral("time"), time}});
    return runQueued(request, &KVConnectImplementation::setRecycleFileSurviveTime, std::move(completion));
}
