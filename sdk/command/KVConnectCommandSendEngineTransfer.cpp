// Transfer and backup commands: the transfer module, its HTTP server and permission hooks,
// the engine's task list, single-file downloads and the photo backup. Most run on the
// caller's thread; the download, its cancel and the two backup-environment commands are
// queued.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

namespace {

// Wraps the task pointer itself, not the fields of the task, for storage in the request
// parameters. The reader must take it out as the same KVTransmitTaskModelPtr type, since a
// QVariant yields a default value when the type does not match.
QVariant taskValue(const KVTransmitTaskModelPtr &task)
{
    return QVariant::fromValue(task);
}

} // namespace

KVResponseInfoPtr KVConnectCommandSendEngine::startTransmitModuleWithDbPath(const QString &dbPath,
                                                                            const QString &username)
{
    // With no callback involved, only the two texts are checked. A null one gives a null response,
    // which callers must tell apart from a response that reports an error; empty, non-null text is
    // passed on.
    if (!requireArguments(443, {!dbPath.isNull(), !username.isNull()}))
        return nullptr;
    auto request = makeRequest(443, {{QStringLiteral("dbPath"), dbPath}, {QStringLiteral("username"), username}});
    return runSynchronously(request, &KVConnectImplementation::startTransmitModule);
}

// Tears the transfer module down through a direct adapter call instead of runSynchronously, so
// there is no response for the caller to inspect. The quit flag travels inside the request
// parameters.
void KVConnectCommandSendEngine::destoryTransmitModuleAndIsQuitApp(bool isQuitApp)
{
    const auto request = makeRequest(443, {{QStringLiteral("isQuitApp"), isQuitApp}});
    // The adapter method takes the request object rather than the pointer, hence the dereference.
    // The local pointer keeps the request alive until the call returns.
    implementation()->destoryTransmitModule(*request);
}

void KVConnectCommandSendEngine::setTcpSendBufferSize(quint64 size)
{
    implementation()->setTcpSendBufferSize(size);
}

// Needs no request object, so the adapter is called directly and its response is handed back
// unchanged.
KVResponseInfoPtr KVConnectCommandSendEngine::startHttpServer()
{
    return implementation()->startHttpServer();
}

void KVConnectCommandSendEngine::stopHttpServer()
{
    implementation()->stopHttpServer();
}

// Installs three hooks that each receive a text and answer with a bool. They have the same type,
// so swapping open, pause and close at a call site compiles without a warning; the order has to be
// kept by hand. Empty functions are forwarded without a check, and whatever the hooks capture must
// outlive their use by the adapter.
void KVConnectCommandSendEngine::setFilePermissionWithOpen(std::function<bool(const QString &)> open,
                                                           std::function<bool(const QString &)> pause,
                                                           std::function<bool(const QString &)> close)
{
    implementation()->setFilePermissionWithOpen(std::move(open), std::move(pause), std::move(close));
}

KVResponseInfoPtr KVConnectCommandSendEngine::getTaskListWithStartIndex(qint32 startIndex, qint32 count,
                                                                        const QString &userId,
                                                                        const QString &deviceId)
{
    // No argument check comes first, because each input has a usable form: null ids become empty
    // text. A call with 0, 20 and two null ids sends startIndex 0, count 20 and two empty strings.
    // The stop-all and wait-all commands treat null ids differently and refuse them.
    auto request = makeRequest(445, {{QStringLiteral("startIndex"), startIndex},
                                     {QStringLiteral("count"), count},
                                     {QStringLiteral("userId"), userId.isNull() ? QStringLiteral("") : userId},
                                     {QStringLiteral("deviceId"), deviceId.isNull() ? QStringLiteral("") : deviceId}});
    return runSynchronously(request, &KVConnectImplementation::getTaskList);
}

KVResponseInfoPtr KVConnectCommandSendEngine::addTaskWithList(const std::optional<QList<KVTransmitTaskModelPtr>> &list)
{
    // Distinguishes a missing list from an empty one: std::nullopt is refused, a list with no
    // tasks is sent. It also has to precede the dereference below. The entries are not examined,
    // so a null task inside the list is not caught here.
    if (!requireArguments(852, {list.has_value()}))
        return nullptr;
    // The list is stored as one value of type QList<KVTransmitTaskModelPtr>, so the adapter has to
    // read back exactly that type under "list".
    auto request = makeRequest(852, {{QStringLiteral("list"), QVariant::fromValue(*list)}});
    return runSynchronously(request, &KVConnectImplementation::addTasks);
}

KVResponseInfoPtr KVConnectCommandSendEngine::startTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    // A null task is refused before it is wrapped. The single-task commands for start, stop,
    // delete, wait and clear all use this check and the same "taskModel" key, and differ in number
    // and adapter method.
    if (!requireArguments(457, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(457, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::startTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::stopTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(458, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(458, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::stopTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::stopAllTaskWithTaskType(qint32 taskType, const QString &userId,
                                                                      const QString &deviceId)
{
    // Both ids must be non-null, but the task type is not checked. Since empty text passes, a
    // caller that means one particular user or box has to make sure the id is filled in.
    if (!requireArguments(862, {!userId.isNull(), !deviceId.isNull()}))
        return nullptr;
    auto request = makeRequest(862, {{QStringLiteral("taskType"), taskType},
                                     {QStringLiteral("userId"), userId},
                                     {QStringLiteral("deviceId"), deviceId}});
    return runSynchronously(request, &KVConnectImplementation::stopAllTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::deleteTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(459, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(459, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::deleteTask);
}

KVResponseInfoPtr
KVConnectCommandSendEngine::deleteCopyMoveTaskWithTaskList(const std::optional<QList<KVTransmitTaskModelPtr>> &list)
{
    if (!requireArguments(860, {list.has_value()}))
        return nullptr;
    // The list goes under "taskList" here, while the add command uses "list" for the same type.
    // The keys are not interchangeable.
    return runSynchronously(makeRequest(860, {{QStringLiteral("taskList"), QVariant::fromValue(*list)}}),
                            &KVConnectImplementation::deleteCopyMoveTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::waitTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(464, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(464, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::waitTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::waitAllTaskWithTaskType(qint32 taskType, const QString &userId,
                                                                      const QString &deviceId)
{
    if (!requireArguments(863, {!userId.isNull(), !deviceId.isNull()}))
        return nullptr;
    // Carries the same three keys as the stop-all request; the number 863 and the adapter method
    // select waiting instead.
    auto request = makeRequest(863, {{QStringLiteral("taskType"), taskType},
                                     {QStringLiteral("userId"), userId},
                                     {QStringLiteral("deviceId"), deviceId}});
    return runSynchronously(request, &KVConnectImplementation::waitAllTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::clearTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(460, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(460, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::clearTask);
}

// Queues the download of one file to a path and reports through the progress handler. It is the
// one transfer command here that draws a new task flag, and cancelling a download later takes a
// task flag as its argument.
KVRequestInfoPtr KVConnectCommandSendEngine::downloadFile(const KVFileInfoPtr &file, const QString &path,
                                                          KVProgressHandler progressHandle)
{
    // Runs before nextTaskFlag, so a refused download does not consume a flag.
    if (!requireArguments(51, {bool(file), !path.isNull(), bool(progressHandle)}))
        return nullptr;
    auto request = makeRequest(51, {{QStringLiteral("file"), QVariant::fromValue(file)}, {QStringLiteral("path"), path}},
                               nextTaskFlag());
    return runQueuedWithProgressEnd(request, &KVConnectImplementation::downloadFile, std::move(progressHandle));
}

KVRequestInfoPtr KVConnectCommandSendEngine::cancelDownloadFileWithTaskFlag(qint32 taskFlag,
                                                                            KVResponseBlock completion)
{
    // Zero counts as "no flag" and is refused; any other value, negative ones included, is passed
    // on. Whether a download with that flag exists is not checked here.
    if (!requireArguments(52, {taskFlag != 0, bool(completion)}))
        return nullptr;
    // The flag names the download to cancel, so it is sent as an ordinary parameter and not as the
    // flag of this request. Cancelling flag 7 sends "taskFlag" 7 under command 52.
    auto request = makeRequest(52, {{QStringLiteral("taskFlag"), taskFlag}});
    return runQueued(request, &KVConnectImplementation::cancelDownloadFile, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::verifyBackupEnvironment(const QString &phoneId,
                                                                     const QString &backupPath,
                                                                     KVResponseBlock completion)
{
    if (!requireArguments(848, {!phoneId.isNull(), !backupPath.isNull(), bool(completion)}))
        return nullptr;
    // The set command below packs exactly the same two keys, so a change to either key has to be
    // made in both.
    auto request =
        makeRequest(848, {{QStringLiteral("phoneId"), phoneId}, {QStringLiteral("backupPath"), backupPath}});
    return runQueued(request, &KVConnectImplementation::verifyBackupEnvironment, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::setBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                                                  KVResponseBlock completion)
{
    if (!requireArguments(847, {!phoneId.isNull(), !backupPath.isNull(), bool(completion)}))
        return nullptr;
    auto request =
        makeRequest(847, {{QStringLiteral("phoneId"), phoneId}, {QStringLiteral("backupPath"), backupPath}});
    // Only the number 847 and this adapter method separate setting the environment from verifying
    // it.
    return runQueued(request, &KVConnectImplementation::setBackupEnvironment, std::move(completion));
}

// Has no argument that can be missing, so it always goes to the adapter. The filter type is
// forwarded without a range check.
KVResponseInfoPtr KVConnectCommandSendEngine::acquireSingleBackupTaskWithFilterType(qint32 type)
{
    return runSynchronously(makeRequest(856, {{QStringLiteral("type"), type}}),
                            &KVConnectImplementation::acquireSingleBackupTask);
}

// Starts a backup task through the adapter's startBackupTask. The next method sends the same
// number and the same "taskModel" key to a different adapter method, so choosing between them
// decides which code runs even though the requests look alike.
KVResponseInfoPtr KVConnectCommandSendEngine::startBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(855, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(855, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::startBackupTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::startBackupTaskModel(const KVTransmitTaskModelPtr &task)
{
    // A nil task cannot be stored in the parameters: refused like a missing argument.
    if (!requireArguments(855, {bool(task)}))
        return nullptr;
    return runSynchronously(makeRequest(855, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::startBackupTaskModel);
}

KVResponseInfoPtr KVConnectCommandSendEngine::stopBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task)
{
    if (!requireArguments(857, {bool(task)}))
        return nullptr;
    // Wrapped by the same helper as the transfer tasks, so the adapter reads backup tasks and
    // transfer tasks out of the parameters in the same way.
    return runSynchronously(makeRequest(857, {{QStringLiteral("taskModel"), taskValue(task)}}),
                            &KVConnectImplementation::stopBackupTask);
}

KVResponseInfoPtr KVConnectCommandSendEngine::clearBackupTaskWithBackupType(qint64 backupType)
{
    // Selects by backup type instead of by task, so there is no pointer to check. The value is
    // stored as qint64, whereas the filter type of the acquire command is qint32.
    return runSynchronously(makeRequest(858, {{QStringLiteral("backupType"), backupType}}),
                            &KVConnectImplementation::clearBackupTask);
}
