// File commands: listings, search, attributes, delete, rename, create, existence, picture
// dates and folders by type. All are queued; search, the attribute scan and delete take a
// fresh task flag and end with the progress call.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

namespace {

// Wraps the pointer itself, not the record's fields, in a QVariant. The receiver has to take it
// out as the same type, KVFileInfoPtr, since QVariant gives back a default value when asked for an
// unrelated type.
QVariant fileRecord(const KVFileInfoPtr &file)
{
    return QVariant::fromValue(file);
}

// Stores the list as one value of type QList<KVFileInfoPtr>, not as a QVariantList of single
// records. The reading side must ask for exactly that list type.
QVariant fileRecords(const QList<KVFileInfoPtr> &files)
{
    return QVariant::fromValue(files);
}

} // namespace

// Lists one folder a page at a time. A null path is refused, while an empty one is sent as "". The
// start index, count and sort type are forwarded without a range check.
KVRequestInfoPtr KVConnectCommandSendEngine::dmNasGetFileListWithPathStartIndex(const QString &path, qint64 buckedId,
                                                                                qint32 startIndex, qint32 count,
                                                                                quint32 sortType, bool isPullRefresh,
                                                                                KVResponseBlock completion)
{
    if (!requireArguments(61, {!path.isNull(), bool(completion)}))
        return nullptr;
    // The keys are the contract with dmGetFileList. "buckedId" is spelled this way in the other
    // listing by path as well, so correcting it on one side only would break the lookup.
    auto request = makeRequest(61, {{QStringLiteral("path"), path},
                                    {QStringLiteral("buckedId"), buckedId},
                                    {QStringLiteral("startIndex"), startIndex},
                                    {QStringLiteral("count"), count},
                                    {QStringLiteral("sortType"), sortType},
                                    {QStringLiteral("pullRefresh"), isPullRefresh}});
    return runQueued(request, &KVConnectImplementation::dmGetFileList, std::move(completion));
}

// Lists files by conditions instead of by folder. Only the completion is required, so a call with
// no date and no suffix list is still queued.
KVRequestInfoPtr KVConnectCommandSendEngine::getFileListByCondtionWithTypes(quint32 types, const QVariant &date,
                                                                            qint64 duration,
                                                                            const QVariant &suffixList,
                                                                            quint32 sortType, qint32 startIndex,
                                                                            qint32 count, KVResponseBlock completion)
{
    if (!requireArguments(134, {bool(completion)}))
        return nullptr;
    // The date and suffix list are optional conditions: an absent one stays absent (nil)
    // under its key.
    auto request = makeRequest(134, {{QStringLiteral("types"), types},
                                     {QStringLiteral("date"), date},
                                     {QStringLiteral("duration"), duration},
                                     {QStringLiteral("suffixList"), suffixList},
                                     {QStringLiteral("sortType"), sortType},
                                     {QStringLiteral("startIndex"), startIndex},
                                     {QStringLiteral("count"), count}});
    return runQueued(request, &KVConnectImplementation::getFileListByCondtion, std::move(completion));
}

// Starts a search in the folder given by fileInfo and reports through the progress handler. Both
// variants must be valid, but their content is not examined: a variant holding an empty list
// passes.
KVRequestInfoPtr KVConnectCommandSendEngine::dmSearchList(const QVariant &searchList, const QVariant &searchTypes,
                                                          quint32 sortType, const KVFileInfoPtr &fileInfo,
                                                          KVProgressHandler progressHandle)
{
    // A search needs the folder it searches: without one it is refused like the others.
    if (!requireArguments(844, {searchList.isValid(), searchTypes.isValid(), bool(progressHandle), bool(fileInfo)}))
        return nullptr;
    // The folder record travels under the key "model", where the rename, create and existence
    // requests use "file". The fresh flag marks this search, so that it can be told from another
    // one running at the same time.
    auto request = makeRequest(844,
                               {{QStringLiteral("searchList"), searchList},
                                {QStringLiteral("searchTypes"), searchTypes},
                                {QStringLiteral("sortType"), sortType},
                                {QStringLiteral("model"), fileRecord(fileInfo)}},
                               nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::searchFile, std::move(progressHandle));
}

// Stops a search by the flag it was started with. A flag of 0 is refused here, which the cancel
// methods for the attribute scan and the delete do not do.
KVRequestInfoPtr KVConnectCommandSendEngine::dmCancelSearchFilesWithTaskFlag(qint32 taskFlag,
                                                                             KVResponseBlock completion)
{
    if (!requireArguments(845, {taskFlag != 0, bool(completion)}))
        return nullptr;
    auto request = makeRequest(845, {{QStringLiteral("taskFlag"), taskFlag}});
    return runQueued(request, &KVConnectImplementation::cancelSearchFile, std::move(completion));
}

// Accepts the path as a QVariant, so the caller may pass a single text or another type, such as a
// list of paths.
KVRequestInfoPtr KVConnectCommandSendEngine::getFileAttributeWithPath(const QVariant &path, qint32 flag,
                                                                      KVResponseBlock completion)
{
    // Refuses an invalid variant and one holding a null QString: QVariant() and
    // QVariant(QString()) both fail, while QVariant("") passes. The type is tested first because
    // toString() also gives a null text for values it cannot convert, such as a list of several
    // paths, and those would otherwise be refused by mistake. Content of other types is not
    // checked.
    if (!requireArguments(851, {path.isValid() && !(path.typeId() == QMetaType::QString && path.toString().isNull()),
                                bool(completion)}))
        return nullptr;
    auto request = makeRequest(851, {{QStringLiteral("path"), path}, {QStringLiteral("flag"), flag}});
    return runQueued(request, &KVConnectImplementation::getFileAttribute, std::move(completion));
}

// Gathers attributes for a set of records as a task with progress. The list must hold at least one
// entry, but the pointers in it are not tested, so a null entry would be passed on.
KVRequestInfoPtr KVConnectCommandSendEngine::getFileListAttribute(const QList<KVFileInfoPtr> &files,
                                                                  qint32 hiddenFlag, KVProgressHandler progressHandle)
{
    if (!requireArguments(853, {bool(progressHandle), !files.isEmpty()}))
        return nullptr;
    // The value sent under "flag" is the caller's hiddenFlag. It is separate from the task flag,
    // which is the third argument and is the one a later cancel needs.
    auto request = makeRequest(853, {{QStringLiteral("list"), fileRecords(files)}, {QStringLiteral("flag"), hiddenFlag}},
                               nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::getFileListAttribute,
                                    std::move(progressHandle));
}

// Passes on the task flag of the scan to stop. The flag is not checked, so 0 reaches the
// implementation method.
KVRequestInfoPtr KVConnectCommandSendEngine::cancelGetFileListAttributeWithTaskFlag(qint32 taskFlag,
                                                                                    KVResponseBlock completion)
{
    if (!requireArguments(854, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(854, {{QStringLiteral("taskFlag"), taskFlag}});
    return runQueued(request, &KVConnectImplementation::cancelGetFileListAttribute, std::move(completion));
}

// Deletes the given records as a task with progress. The optional separates no list from an empty
// list: std::nullopt is refused, but a list with no entries is queued. The attribute scan above
// refuses an empty list.
KVRequestInfoPtr KVConnectCommandSendEngine::dmDeleteDiskFiles(const std::optional<QList<KVFileInfoPtr>> &files,
                                                               KVProgressHandler progressHandle)
{
    if (!requireArguments(845, {files.has_value(), bool(progressHandle)}))
        return nullptr;
    // Dereferencing the optional is valid only because has_value() was checked above; on an empty
    // optional it would be undefined behaviour.
    auto request = makeRequest(845, {{QStringLiteral("files"), fileRecords(*files)}}, nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::deleteDiskFiles, std::move(progressHandle));
}

// Stops a delete by its task flag, which is forwarded without a check.
KVRequestInfoPtr KVConnectCommandSendEngine::dmCancelDeleteDiskFilesWithTaskFlag(qint32 taskFlag,
                                                                                 KVResponseBlock completion)
{
    if (!requireArguments(846, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(846, {{QStringLiteral("taskFlag"), taskFlag}});
    return runQueued(request, &KVConnectImplementation::cancelDeleteDiskFilesTask, std::move(completion));
}

// Needs the record and a new name that is not null. An empty name, or one equal to the present
// name, is not caught here and goes into the request.
KVRequestInfoPtr KVConnectCommandSendEngine::dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo,
                                                                      const QString &newName,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(63, {bool(fileInfo), !newName.isNull(), bool(completion)}))
        return nullptr;
    auto request = makeRequest(63, {{QStringLiteral("file"), fileRecord(fileInfo)}, {QStringLiteral("newName"), newName}});
    return runQueued(request, &KVConnectImplementation::renameFile, std::move(completion));
}

// What to create is described wholly by the record, with no separate name or path argument. Only
// the pointer is tested, so the caller must fill in the record beforehand.
KVRequestInfoPtr KVConnectCommandSendEngine::dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(62, {bool(fileInfo), bool(completion)}))
        return nullptr;
    auto request = makeRequest(62, {{QStringLiteral("file"), fileRecord(fileInfo)}});
    return runQueued(request, &KVConnectImplementation::createFile, std::move(completion));
}

// The answer arrives through the completion. The returned request only shows that the question was
// accepted, not that the file exists.
KVRequestInfoPtr KVConnectCommandSendEngine::dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(843, {bool(fileInfo), bool(completion)}))
        return nullptr;
    auto request = makeRequest(843, {{QStringLiteral("file"), fileRecord(fileInfo)}});
    return runQueued(request, &KVConnectImplementation::dmJudgeFileExist, std::move(completion));
}

// Year and month are forwarded as plain numbers with no range check, so a month of 0 or 13 is
// queued like a valid one. The offset and count choose the page.
KVRequestInfoPtr KVConnectCommandSendEngine::getDateListWithYear(qint32 year, qint32 month, qint32 offset,
                                                                 qint32 count, KVResponseBlock completion)
{
    if (!requireArguments(381, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(381, {{QStringLiteral("year"), year},
                                     {QStringLiteral("month"), month},
                                     {QStringLiteral("offset"), offset},
                                     {QStringLiteral("count"), count}});
    return runQueued(request, &KVConnectImplementation::dmFAcquirePicDateWithYearMonth, std::move(completion));
}

// Lists folders, not files, by type. The type is sent under "searchType", while the file listing
// below sends its type under "fileType", so the two maps cannot be swapped.
KVRequestInfoPtr KVConnectCommandSendEngine::dmNasAcquireFolderListWithType(quint64 fileType, qint32 startIndex,
                                                                            qint32 count, quint32 sortType,
                                                                            KVResponseBlock completion)
{
    if (!requireArguments(98, {bool(completion)}))
        return nullptr;
    auto request = makeRequest(98, {{QStringLiteral("searchType"), fileType},
                                    {QStringLiteral("startIndex"), startIndex},
                                    {QStringLiteral("count"), count},
                                    {QStringLiteral("sortType"), sortType}});
    return runQueued(request, &KVConnectImplementation::dmNasAcquireFolderListWithType, std::move(completion));
}

// Lists files of one type under a path. In contrast to dmNasGetFileListWithPathStartIndex, which
// refuses a null path, the path is optional here and only the completion is required.
KVRequestInfoPtr KVConnectCommandSendEngine::dmNasGetFileListWithPathSearchFileType(
    const QString &path, qint64 buckedId, quint64 searchFileType, qint32 startIndex, qint32 count, quint32 sortType,
    KVResponseBlock completion)
{
    if (!requireArguments(100, {bool(completion)}))
        return nullptr;
    // A null path becomes "/", so leaving it out means starting from the root. An empty path is
    // not null and stays "": QString() is sent as "/", but "" is sent unchanged.
    auto request = makeRequest(100, {{QStringLiteral("path"), path.isNull() ? QStringLiteral("/") : path},
                                     {QStringLiteral("buckedId"), buckedId},
                                     {QStringLiteral("fileType"), searchFileType},
                                     {QStringLiteral("startIndex"), startIndex},
                                     {QStringLiteral("count"), count},
                                     {QStringLiteral("sortType"), sortType}});
    return runQueued(request, &KVConnectImplementation::dmNasAcquireFileWithPathAndFileType, std::move(completion));
}
