#pragma once

#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxState.h"
#include "sim/common/SimFileVersion.h"
#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimBoxPartials.h"
#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferCodes.h"
#include "sim/transfer/SimTransferDownloadRoad.h"
#include "sim/transfer/SimTransferHttpFace.h"
#include "sim/transfer/SimTransferJournal.h"
#include "sim/transfer/SimTransferLocalSources.h"
#include "sim/transfer/SimTransferParts.h"
#include "sim/transfer/SimTransferSocket.h"
#include "sim/transfer/SimTransferStallWatch.h"
#include "sim/transfer/SimTransferTask.h"
#include "sim/transfer/SimTransferUploadRoad.h"
#include "sim/transfer/SimTransferWorkers.h"

#include <QFile>
#include <QFileDevice>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kv::sim {


// The transfer machinery of the simulated peer engine: the local transfer service on
// 127.0.0.1, the cloud task and copy-move modules with their task list, single-file
// downloads and the backup. It moves real bytes between the local disk and the simulated
// box's folder, and reads local files only as the box's engine does, through the C
// callbacks registered with the engine's framework (SimTransferLocalSources): an uploaded
// folder is walked with the child-information callback for each file and sub-folder (a
// sub-folder the client does not describe is one it keeps to itself, left out of the
// upload), every file is read through the stream callbacks and checked against what the
// child information said, finished files are reported through the notify callback, and the
// transfer service asks the permission callbacks before and after it reads a source.
// Transfers run on the module's workers (at most kMaxWorkerThreads threads, ended when
// idle), which also send the task events.
//
// The transfer service speaks the local transfer protocol (SimTransferHttpFace, which checks
// and parses every request and calls the module's operations on its tasks); a download is
// written only under the folder the task names.
//
// Its codes, task types and states are the simulation's own:
//   engine task types 1 upload (local -> box), 2 download (box -> local), 3 copy or move on
//   the box, 4 backup; engine task states 0 waiting, 1 running, 2 paused, 3 finished,
//   4 failed; the service's rows: "type" 0 download, 1 upload, 3 copy, 4 move and "status"
//   0 running, 1 waiting, 2 paused, 3 finished, 4 failed; download events carry
//   "taskFlag", "status" (1 running, 2 finished, 3 failed or cancelled), "total_progress"
//   and "cur_progress".
// Until "init" names the road to the box ({"ip", "port", "kid"}; SimTransferHttpFace),
// added and started tasks wait (row "status" 1). At most kMaxRunningTransfers uploads, as
// many downloads and as many copies or moves run at once; the others wait (row "status" 1)
// and are taken up in the order they were added (a transfer a road change paused keeps its
// place), those a journal brought back likewise, so a library of tens of thousands of
// files runs a few at a time. "deinit" forgets the road and pauses the running tasks,
// which the next "init" takes up again from the byte reached. Uploads and downloads of the
// service go to the box only over that road (SimBoxRoad: the box's private-protocol port,
// or a tunnel's tcp port leading there; SimTransferUploadRoad and SimTransferDownloadRoad
// move their bytes, and SimBoxPartials drops what the box holds of given-up uploads),
// downloads as range
// requests and uploads as streamed bodies, each taken up again only while its source is the
// version the bytes already moved came from; an interrupted download waits beside its target
// in a hidden part file the service made itself, ".<name>.<random>.kvpart" (older runs named
// theirs "<name>.kvpart" or "<name>(n).ext.kvpart") (the failure codes are described in SimTransferCodes.h,
// the part files in SimTransferParts, the journal that outlives a kill in
// SimTransferJournal.h).
//
// The service's WebSocket (SimTransferSocket) listens on the port given with
// setSocketPort() while the service runs, and hears of every change of the service's tasks.
class SimTransferModule : public SimTransferCodes, private SimTransferHttpFace::Operations
{
public:

    // How many transfers of the service run at once for each kind (uploads, downloads, copies
    // and moves), and how many threads the module's transfers run on in all.
    static constexpr int kMaxRunningTransfers = 3;
    static constexpr int kMaxWorkerThreads = 32;
    // Tests: how the workers start a thread (one that throws std::system_error has none).
    void setWorkerStarter(SimTransferWorkers::Starter starter);
    // A transfer of the service that moves less than the floor over the span fails with
    // kStalled and gives its place to the next in line ("retry" takes it up again); so does
    // one stuck in a local read or write. 1 KiB/s over 60 s unless told (tests shorten it).
    void setStallLimit(SimTransferStallWatch::Limit limit);

    // The road the transfer service was given by its last "init"; none after "deinit".
    std::optional<SimTransferRoute> serviceRoute() const;

    // The port of the service's WebSocket, opened with the transfer server; 0: none.
    void setSocketPort(quint16 port);
    SimTransferSocket &socket() { return m_socket; }

    // How much room the disk holding a folder has left, in bytes (the real disk's unless told).
    void setFreeSpaceProbe(std::function<qint64(const QString &folder)> probe);
    // Where unfinished downloads of the service are written down, so that a task cut off by
    // a kill comes back with its part file; empty: none.
    QString partJournalPath() const;
    // Waits until the journal on disk holds every change made before the call (changes are
    // written by the journal's own thread, one write for a batch of them), written whole
    // unless `whole` is false (then it may still hold them as changes appended to it).
    void flushJournal(bool whole = true);
    // How many bytes the journal has written to the disk since the module was made.
    qint64 journalBytesWritten() const;
    // How many changes have marked the journal so far (SimTransferJournal::marked()).
    quint64 journalMarked() const;
    // The most the journal's entries may take, in bytes: what is written stays within it (the
    // changes appended after the entries within as much again) and a journal is read up to
    // twice that.
    static constexpr qint64 kMaxJournalBytes = SimTransferJournal::kMaxBytes;
    // Another limit in place of kMaxJournalBytes, for writing and reading alike (tests use a
    // small one); set before the server starts.
    void setJournalLimit(qint64 bytes);

    // The bound of one folder walk, either way: its items. Its depth is bounded by none of its
    // own, as the box's listing of a folder to download is not: each walk keeps the folders it
    // has still to go through in a list (no recursion), and the system's limit on a path's
    // length ends the deepest tree a computer can hold.
    static constexpr int kMaxWalkEntries = 100000;

    // Moves bytes to and from the files of the given box (its storage folder).
    explicit SimTransferModule(std::shared_ptr<SimBoxState> box);
    ~SimTransferModule(); // cancels the transfers, waits for their threads, stops the server

    SimTransferModule(const SimTransferModule &) = delete;
    SimTransferModule &operator=(const SimTransferModule &) = delete;

    // The box's storage folder; box paths ("/a/b.txt") lie inside it.
    QString boxFolder() const;
    void setBoxFolder(const QString &folder);
    // The local file of a box path; nil for the root itself and for a path the box refuses
    // (one that would leave its storage folder, or passes a link on its way).
    QString boxFilePath(const QString &boxPath) const;

    // ---- Transfer server
    // Listens now on a port the system chooses and holds it for the server, which answers
    // "not started" until initHttpServer() on that port takes it up in place: from here on no
    // other account can take the port. The port, or 0 with the reason in `why`.
    quint16 holdServerPort(QString *why = nullptr);
    // Starts the server on `port` (the held one, or a new listener) and the WebSocket on its
    // port; either one that cannot listen fails the start (kPortUnavailable), and
    // startFailure() and the log say which port and who holds it.
    qint32 initHttpServer(qint32 port, const QString &dbPath);
    // Why the last initHttpServer() failed; empty after one that succeeded.
    QString startFailure() const;
    void openTransmitLog(const QString &dbPath);
    void destroyHttpServer();
    qint32 startHttpServer();
    void stopHttpServer();
    quint16 serverPort() const;            // 0 while none listens
    std::optional<QString> transmitLog() const; // the database path the log was opened with

    // ---- Cloud task and copy-move modules
    qint32 cloudTaskInit(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock);
    void cloudTaskDestroy();
    qint32 copyMoveInit(const QString &userName, KVPPCEventBlock eventBlock);
    void copyMoveDestroy();

    // ---- Tasks
    KVPPCResult taskList(qint32 startIndex, qint32 count, const QString &userId, const QString &deviceId) const;
    KVPPCResult copyMoveTaskList(qint32 startIndex, qint32 count) const;
    qint32 addTasks(const QVariantList &taskInfos);
    qint32 startTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock);
    qint32 stopTask(const QVariantMap &taskInfo);
    qint32 stopAllTasks(const QString &userId, const QString &deviceId, qint32 taskType);
    qint32 deleteTask(qint32 taskType, qint32 taskId);
    qint32 deleteCopyMoveTasks(const QVariantList &taskIds);
    qint32 waitTask(const QVariantMap &taskInfo);
    qint32 waitAllTasks(const QString &userId, const QString &deviceId, qint32 taskType);
    qint32 cleanTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock);
    // Waits until the task has finished or failed; its last dictionary, or none.
    std::optional<QVariantMap> waitForTask(qint32 taskId, int timeoutMs = 10000) const;

    // ---- Downloads
    qint32 downloadFile(const QString &path, qint32 bucketId, const QString &desPath, qint32 taskFlag,
                        KVPPCEventBlock eventBlock);
    qint32 cancelDownload(qint32 taskFlag);

    // ---- Backup. The items of a backup come from the engine (its all-backup-assets
    // callback property): each is a local path, or a dictionary with "identifier" and
    // "name" that the engine's backup-identify callback turns into a source path. They are
    // read through the task machinery's stream callbacks.
    struct BackupSources
    {
        std::function<QVariantList()> items;
        std::function<QString(const QString &identifier, const QString &name)> identify;
        std::function<void()> noItems;
    };
    void setBackupSources(BackupSources sources);
    qint32 verifyBackupEnvironment(const QString &phoneId, const QString &backupPath) const;
    qint32 setBackupEnvironment(const QString &phoneId, const QString &backupPath);
    KVPPCResult singleBackupTask(qint32 type) const;
    qint32 startBackup(qint32 backupType, qint32 handleType, const QString &deviceId, const QString &userId,
                       const QString &desPath, qint32 desBuckedId, KVPPCEventBlock eventBlock);
    qint32 stopBackupTask(qint32 taskId);
    qint32 clearBackupTasks(qint32 backupType);

private:
    using Task = SimTransferTask;
    using TaskPtr = SimTransferTaskPtr;
    using TaskType = Task::Type;
    using TaskStatus = Task::Status;
    using enum Task::Type;
    using enum Task::Status;

    // The C callbacks the engine reads local files with (SimTransferLocalSources).
    using LocalStreams = SimTransferLocalStreams;

    // The service's operations, as its HTTP face calls them (SimTransferModuleService.cpp).
    using ServiceType = SimTransferHttpFace::ServiceType;
    using TaskFilter = SimTransferHttpFace::TaskFilter;
    bool serving() const override;
    bool isBoxPath(const QString &boxPath) const override;
    void setDeviceInfo(const QString &userId, const QString &deviceId) override;
    void initRoad(const SimTransferRoute &road) override;
    void deinitRoad() override;
    QVariantList listTasks(const TaskFilter &filter, qint64 offset, qint64 length) const override;
    qint64 countTasks(const TaskFilter &filter) const override;
    QVariantList addServiceTasks(ServiceType type, const QString &destination,
                                 const QList<SimTransferHttpFace::Source> &sources) override;
    qint32 orderTasks(SimTransferHttpFace::TaskOrder order, const QList<qint64> &ids) override;
    void clearTasks(const TaskFilter &filter) override;
    qint32 startServiceBackup(qint32 backupType, const QString &deviceId, const QString &userId,
                              const QString &desPath, qint32 bucketId) override;
    QVariantList backupRows() const override;
    qint32 stopServiceBackup(qint32 taskId) override;
    qint32 clearServiceBackups(qint32 backupType) override;
    // The service's tasks of `ids` (empty: all of them), in that order; those not there are left out.
    QList<TaskPtr> serviceTasks(const QList<qint64> &ids) const;
    // Takes a task off the service's list; its parts go with it once it no longer runs. True
    // when it gave a place back: the caller calls serviceNext().
    bool deleteServiceTask(const TaskPtr &task);
    // What "init" takes up besides the tasks "deinit" paused: those the box's going away
    // failed, not yet in `already`; called with the mutex held.
    QList<TaskPtr> tasksToResumeOnInit(const QList<TaskPtr> &already) const;
    TaskPtr makeTask(const QVariantMap &info, bool viaServer, qint32 taskType);
    void launch(const TaskPtr &task, KVPPCEventBlock eventBlock);
    // Marks the task running and hands it to a worker; called with the mutex held. False when
    // no worker could be had: the caller finishes the task with kNoWorker.
    bool beginRun(const TaskPtr &task, KVPPCEventBlock eventBlock);
    // Hands a begun run to a worker; called with the mutex held. False when none could be had.
    bool startRun(const TaskPtr &task, KVPPCEventBlock eventBlock);
    // Takes the task's run off its place now, whatever its thread is doing (SimTransferModuleStall.cpp);
    // called with the mutex held. True when a place was given back: the caller calls
    // serviceNext() once it has let go of the mutex.
    bool letGoOfRun(const TaskPtr &task);
    // The stall watch's look at the runs that hold a place; false when none does.
    bool watchStalls(qint64 nowMs);
    // A task of the transfer service runs only while it has a road, else it waits; and only
    // as one of kMaxRunningTransfers of its kind, else it waits its turn.
    void launchService(const TaskPtr &task, bool resume);
    // Starts the waiting tasks of the service whose turn has come; called without the mutex.
    void serviceNext();
    // The task's row to the WebSocket; one taken off the list sends none again, and what the
    // socket kept of it goes.
    void serviceChanged(const TaskPtr &task);
    // Tasks taken off the list (deleted, cleared) in any state: the socket lets go of their
    // rows, which no finished or failed row of theirs will do. Called without the mutex.
    void rowsGone(const QList<qint32> &taskIds);
    SimBoxRoad roadOf(const TaskPtr &task) const;
    // The same, telling the task's row while a request waits for the box.
    SimBoxRoad watchedRoadOf(const TaskPtr &task);
    // A download of the service: its local folder granted by the open permission first.
    qint32 serviceDownload(const TaskPtr &task);
    void runTransfer(const TaskPtr &task, quint64 runId, KVPPCEventBlock eventBlock);
    qint32 upload(const TaskPtr &task);
    qint32 uploadFile(const TaskPtr &task, const LocalStreams &streams, const QString &localPath,
                      const QString &boxFolder);
    qint32 uploadFolder(const TaskPtr &task, const LocalStreams &streams, const QString &localFolder,
                        const QString &boxFolder);
    // What stands on the box in the way of the in-process road's item at `boxPath` (a file, or a
    // folder it makes with `folder`), refused as the box's port refuses it: kLinkInTheWay for a
    // link there or at a folder on its way, kFolderInTheWay for a folder where the file goes,
    // kBoxFileInTheWay for a file where the folder goes; 0 for nothing in the way.
    qint32 boxInTheWay(const QString &boxPath, bool folder) const;
    // Makes the folder at `boxPath` for the in-process road, none of its folders through a link:
    // 0, or the code of what stood in the way.
    qint32 makeBoxFolder(const QString &boxPath) const;
    // Gives up what the box holds under the task's token of a file other than `boxTarget`.
    void giveUpAnotherFilesBytes(const TaskPtr &task, const QString &boxTarget);
    qint32 download(const TaskPtr &task, const KVPPCEventBlock &eventBlock);
    // Reads `source`, or the file `opened` (a descriptor it takes over) when one is given.
    qint32 downloadFile(const TaskPtr &task, const QString &source, const QString &target,
                        const KVPPCEventBlock &eventBlock, int opened = -1);
    // The files below the box folder `top` (a descriptor, left open) named `boxPath`, each
    // into `localFolder`/`name`.
    qint32 downloadFolder(const TaskPtr &task, int top, const QString &boxPath, const QString &localFolder,
                          const QString &name, const KVPPCEventBlock &eventBlock);
    qint32 copyOrMove(const TaskPtr &task);
    qint32 backup(const TaskPtr &task);
    void failItem(const TaskPtr &task, qint32 code, bool isDir, const QString &path);
    // A task of many items: 0, or the code of the first item that failed.
    qint32 itemsOutcome(const TaskPtr &task) const;
    // Ends run `runId` of the task (none: its current run); a run let go ends quietly.
    void finish(const TaskPtr &task, qint32 code, const KVPPCEventBlock &eventBlock,
                std::optional<quint64> runId = std::nullopt);
    // What a task taken off the list leaves behind: its part files, the local items it still
    // owes a close, what the box holds of its unfinished upload. Taken from the task with the
    // mutex held (by "del", "clear" and a run of a deleted task back from its thread, which
    // alone may touch them while it is out), and dropped without it, so a disk or a box that
    // stopped answering holds neither the list nor any other request.
    struct Leftovers
    {
        QStringList parts;
        QHash<QString, QString> partIds;
        QStringList owedClose;
        QList<SimBoxPartials::Partial> boxPartials;
    };
    void takeLeftovers(Task &task, Leftovers &into);
    void dropLeftovers(const Leftovers &leftovers);
    void sendTaskEvent(const TaskPtr &task, const KVPPCEventBlock &eventBlock) const;
    TaskPtr findTask(qint32 taskId) const;

    // The journal (SimTransferJournal, its entries made of the tasks and the tasks of its
    // entries in SimTransferModuleJournal.cpp).
    // Marks the journal as behind the tasks; called with the mutex held. With a task: only that
    // task's record changed (and perhaps the parts owed a removal), and the next write takes up
    // only the tasks so marked; without: anything may have, and it looks at every task.
    void journalChanged();
    void journalChanged(const TaskPtr &task);
    // What the journal is to hold now, of the module's tasks (every entry, or those of the
    // tasks marked since the last snapshot), each entry with its text (the one `written` holds
    // when it is the same); called without the mutex, by the journal's writer alone.
    SimTransferJournal::Changes journalSnapshot(const SimTransferJournal::Known &written) const;
    // The entries of one task of the service as the journal writes them, without what it was
    // added with (none for a task the journal does not keep); with the mutex held.
    // `placedHeld`: how many of the task's placed files the journal's writer holds; the
    // entries carry those after them.
    static void journalEntriesOf(const Task &task, std::vector<SimTransferJournal::Entry> &into, qsizetype placedHeld);
    // Takes the journal in `dbPath` up, its tasks listed again, and keeps it from here on;
    // nothing when another client holds it.
    void restoreJournal(const QString &dbPath);
    // A client that ran without the journal (another client holds it) removes its part files
    // as it ends, each named in the log, and asks the box to drop its unfinished uploads'
    // bytes: no later run would ever take them up.
    void leaveNoPartsBehind();
    static QString uploadKey(const QString &src, const QString &des);
    // A failed task's amount as the journal kept it; with the mutex held.
    static void restoreFailedAmount(Task &task, const QJsonObject &entry);
    // An upload the journal names as a task again; none when it cannot be one or the
    // service still holds it (`held` counts those by uploadKey).
    TaskPtr restoreUpload(const QJsonObject &entry, QHash<QString, int> &held);
    // Part files of journal entries whose task cannot come back: removed at the next "init",
    // once the application grants their folder again.
    void removeOrphanParts();

    const std::shared_ptr<SimBoxState> m_box;
    // Held while a task's row is read and handed to the WebSocket, so rows of one task from
    // several threads (its transfer winding down, a "deinit" pausing it) go out in the order
    // they were read: a pause is never followed by progress read before it. Taken before
    // m_mutex, never while holding it.
    QMutex m_pushMutex;
    mutable QMutex m_mutex; // guards everything below
    mutable QWaitCondition m_taskChanged;
    SimTransferLocalSources m_localSources{m_mutex}; // changes task fields under m_mutex
    SimTransferHttpFace m_httpFace{*this};           // its own lock; outlives m_server, whose route calls it
    std::unique_ptr<SimHttpServer> m_server;
    bool m_serverStarted = false;
    bool m_serverHeld = false; // m_server listens on a held port, not yet started
    QString m_startFailure;
    std::optional<QString> m_transmitLog;
    bool m_cloudTaskStarted = false;
    KVPPCEventBlock m_cloudTaskBlock;
    bool m_copyMoveStarted = false;
    KVPPCEventBlock m_copyMoveBlock;
    qint32 m_nextTaskId = 1;
    QList<TaskPtr> m_tasks;         // in the order they were added
    QHash<qint32, TaskPtr> m_downloads; // by task flag
    QHash<QString, QString> m_backupEnvironments; // phone id -> backup path
    BackupSources m_backupSources;
    std::optional<SimTransferRoute> m_route;
    QString m_serviceUserId;
    QString m_serviceDeviceId;
    QList<TaskPtr> m_pausedByDeinit;
    std::function<qint64(const QString &)> m_freeSpace;
    SimTransferJournal m_journal;
    bool m_withoutJournal = false; // another client holds the journal's lock
    // Part files no task holds that the service still means to remove: those of journal
    // entries whose task cannot come back, and those of deleted tasks, from the deletion until a
    // worker removed them (kept when they could not be removed then: their folder took no
    // change, or had gone away with them). Removed at the next "init", and kept in the journal
    // until they are.
    struct OrphanPart
    {
        QString part;
        QString folder;
        QString id;
        qint64 total = -1;  // the task's size: a larger file is not the part it left (-1: no bound)
        qint32 number = 0;  // where its journal entry stands among the tasks'
    };
    QList<OrphanPart> m_orphanParts;
    static constexpr qsizetype kMostOrphanParts = 4096;
    // The part names the tasks and the owed parts record, and the landing names the downloads
    // chose, by name: what a new part or a landing name must not take (the mutex held).
    SimTransferNames m_names;
    // What the journal's next snapshot takes up: every task, or the tasks marked since the last.
    mutable bool m_journalAll = true;
    mutable QHash<qint32, TaskPtr> m_journalMarked;
    // The journal's writer's own record (journalSnapshot() alone, on the writer's thread):
    // the finished transfers, by when they finished and their number, and the latest
    // SimTransferJournal::kMostFinished of them, which alone the journal keeps; the parts owed
    // a removal the last snapshot held, by number.
    struct JournalFinished
    {
        std::set<std::pair<qint64, qint32>> byTime;
        QHash<qint32, std::pair<qint64, TaskPtr>> tasks;
        QSet<qint32> kept;
    };
    mutable JournalFinished m_journalFinished;
    mutable QList<qint32> m_journalOrphans;
    // The parts of a task taken off the list, owed from that moment, in the same change of the
    // journal that drops the task: a kill before a worker got to remove them (or before one
    // found it could not) leaves them owed to the next "init". Called with the mutex held.
    void owePartsOf(const Task &task);
    void owePartsOf(const QStringList &parts, const QHash<QString, QString> &ids);
    // Parts a folder download gave up with the files the box no longer lists: taken from the
    // task and owed in one change of the journal, then removed by a worker as a deleted task's
    // are (a done task's journal entry names no part, so one kept by the task alone would be
    // named by nothing after the next start).
    void dropPartsPassedOver(const TaskPtr &task, const QStringList &parts);
    // Parts a worker removed, found gone, or found no longer the service's: owed no longer.
    void partsSettled(const QStringList &parts, const QHash<QString, QString> &ids);
    quint16 m_socketPort = 0;
    SimTransferSocket m_socket;
    bool m_closing = false;
    // The service's tasks waiting for their turn, and how many run, per kind of task.
    struct Turns
    {
        std::deque<TaskPtr> waiting; // may hold tasks no longer queued: passed over
        int running = 0;
        // Puts a task in line where the order the tasks were added in puts it (a task paused
        // by a road change or a restart keeps its place), with the mutex held.
        void enqueue(const TaskPtr &task);
    };
    Turns m_turns[3];
    Turns &turnsOf(const Task &task);
    bool m_dispatching = false;    // a thread is starting tasks whose turn came
    bool m_dispatchAgain = false;  // and is to look once more before it stops
    qint64 m_noWorkerLoggedMs = 0; // when a task that found no worker was last logged
    qsizetype m_noWorkerUnsaid = 0;
    SimTransferWorkers m_workers{kMaxWorkerThreads};
    // What the box holds of the uploads taken off the list, asked to be dropped by the workers
    // and written down beside the journal, unless another client keeps the folder.
    SimBoxPartials m_boxPartials{[this] {
                                     QMutexLocker locker(&m_mutex);
                                     return m_withoutJournal ? QString() : partJournalPath();
                                 },
                                 [this](std::function<void()> job) { return m_workers.post(std::move(job)); }};
    // The runs that were given a place, looked at by the stall watch (those that gave it back
    // are dropped as it looks).
    QList<TaskPtr> m_placed;
    qint64 m_stallLoggedMs = -1; // when a stalled run was last logged
    qsizetype m_stallUnsaid = 0;
    SimTransferStallWatch m_stallWatch{[this](qint64 nowMs) { return watchStalls(nowMs); }};
    // The downloads' part files on the computer, and the names downloads land as.
    SimTransferParts m_parts{partTies()};
    SimTransferParts::Ties partTies();
    // The roads a task's bytes go over to and from the box.
    SimTransferUploadRoad m_uploadRoad{uploadRoadTies()};
    SimTransferUploadRoad::Ties uploadRoadTies();
    SimTransferDownloadRoad m_downloadRoad{downloadRoadTies()};
    SimTransferDownloadRoad::Ties downloadRoadTies();
};

} // namespace kv::sim
