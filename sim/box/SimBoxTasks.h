#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace kv::sim {

class SimBox;

// The box's transfer work on its own interface: the share-download task lists
// ("/device/v1/share/task_list"), the copy and move tasks ("/v1/basic/task"), which really
// copy and move in the box's folder on a worker of their own, and the phone-backup folder
// ("/v1/basic/file"). Served on the box's own address and tunnels (those paths at the root,
// the placeholder "ssig" in the query) and through the cloud gateway; every call carries
// the box's source token as "kid". Paths are box paths and stay inside the storage folder.
class SimBoxTasks
{
public:
    explicit SimBoxTasks(SimBox &box);
    ~SimBoxTasks(); // stops the worker

    SimBoxTasks(const SimBoxTasks &) = delete;
    SimBoxTasks &operator=(const SimBoxTasks &) = delete;

    // A share-download task: the box fetching a shared file into itself.
    struct ShareTask
    {
        QString taskId;
        QString shareKey;
        QString shareName;
        QString sharePath;
        QString name;
        quint64 size = 0;
        quint64 completedSize = 0;
        bool isDir = false;
        quint32 speed = 0;
        qint32 status = 0; // 0 waiting, 1 running, 2 paused, 3 failed
        qint32 fileType = 0;
        bool completed = false;
        qint64 addTime = 0;
    };
    // Adds a task; an empty id gets one of the box's.
    void addShareTask(ShareTask task);
    QList<ShareTask> shareTasks() const;

    // A copy or move task as the box keeps it.
    struct ItemError
    {
        qint32 err = 0;
        bool isDir = false;
        QString path;
    };
    struct CopyMoveTask
    {
        qint32 taskId = 0;
        qint32 type = 3; // 3 copy, 4 move
        qint32 status = 0; // 0 waiting, 1 running, 2 finished, 3 stopped or failed
        QString title;
        QString userId;
        QString desPath;
        qint32 strategy = 0; // on a name already taken: 1 overwrite, 2 keep both, other skip
        QList<QPair<QString, bool>> files; // source path, is a folder
        qint32 completedFiles = 0;
        qint32 totalFiles = 0;
        qint32 completedDirs = 0;
        quint64 completedBytes = 0;
        quint32 speed = 0;
        qint32 err = 0;
        bool samePartitionMove = false;
        qint64 addTime = 0;
        qint64 completedTime = 0;
        QList<ItemError> errList;
    };
    QList<CopyMoveTask> copyMoveTasks() const;
    // Waits until no copy or move task is waiting or running.
    bool waitUntilIdle(int timeoutMs = 10000) const;
    // A pause after every 64 KiB copied, so a test can watch a task run or stop it.
    void setChunkDelayMs(int delayMs);
    // While set, `hook` runs on the worker with an item's box path as a copy or move has found
    // it and is about to read or move it (a folder's files after the folder was walked): a
    // test changes the disk in that gap. Unset it before the hook's captures go.
    void setBeforeReadForTests(std::function<void(const QString &boxPath)> hook);
    // While set, `hook` runs on the worker with an item's box path as a move that copied it
    // (one across disks) is about to remove it where it was found. Unset it likewise.
    void setBeforeRemoveForTests(std::function<void(const QString &boxPath)> hook);
    // While set, every move takes the road of one across disks, copied and then removed, as a
    // test's folders all lie on one disk.
    void setMovesAcrossDisksForTests(bool across);

    // The phone-backup folder of a phone id, or a null text.
    QString backupPath(const QString &phoneId) const;
    void setBackupPath(const QString &phoneId, const QString &path);

    // Item error codes of copy and move tasks.
    static constexpr int kItemNotFound = 2;
    static constexpr int kItemExists = 17;
    static constexpr int kItemFailed = 5;
    static constexpr int kItemRefused = 13; // a path outside the box's folder, or into itself

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
