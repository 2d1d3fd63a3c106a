#pragma once

// A download of the transfer service over the road to the box: a file, or each file of a
// folder the box lists, asked as ranges and written to a part file of the service's own beside
// its target (SimTransferParts), put in place under a name no file has only when its digest is
// the one of the whole file the box's answer carries.

#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferFailures.h"
#include "sim/transfer/SimTransferParts.h"
#include "sim/transfer/SimTransferTask.h"

#include <QFile>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kv::sim {

class SimTransferDownloadRoad : public SimTransferFailures
{
public:
    // What a download needs of the service that keeps the tasks.
    struct Ties
    {
        QMutex *mutex = nullptr; // guards the tasks' fields
        // Without the mutex: the task's row changed, for the service's WebSocket.
        std::function<void(const SimTransferTaskPtr &task)> serviceChanged;
        // Without the mutex: the road the task's run goes over, given up with its cancel flag.
        std::function<SimBoxRoad(const SimTransferTaskPtr &task)> roadOf;
        SimTransferParts *parts = nullptr; // the downloads' part files and landing names
        // Without the mutex: the free-space probe the service was given; none: the real disk's.
        std::function<FreeSpaceProbe()> freeSpaceProbe;
        // Without the mutex: an item of a task of many failed (its code, whether it is a folder,
        // its path), and what such a task comes to: 0, or the code of its first item that failed.
        std::function<void(const SimTransferTaskPtr &task, qint32 code, bool isDir, const QString &path)> failItem;
        std::function<qint32(const SimTransferTaskPtr &task)> itemsOutcome;
        // Without the mutex: parts the task recorded for files its folder no longer holds as
        // files (each become a link or a folder on the box): given up by the task, removed as a
        // deleted task's are, and owed until they are.
        std::function<void(const SimTransferTaskPtr &task, const QStringList &parts)> dropPassedOver;
        // Without the mutex: a download put `file` in place, which the client is told of.
        std::function<void(const QString &file)> landed;
        // Without the mutex: how many changes the journal was told of so far; whether its file
        // holds every change up to the one given; and a wait until it does, the journal's
        // writer hurried or not (none: no journal is kept, and a file lands as soon as it is
        // whole).
        std::function<quint64()> journalMarked;
        std::function<bool(quint64 change)> journalHolds;
        std::function<void(quint64 change, bool hurry)> journalWaitFor;
        // Without the mutex: the run `runId` of the task moves no more bytes, and its place
        // goes to the next transfer waiting its turn (none: it keeps it to its end).
        std::function<void(const SimTransferTaskPtr &task, quint64 runId)> giveBackTurn;
        // The most files a folder's listing may name.
        qsizetype maxListedFiles = 0;
    };
    explicit SimTransferDownloadRoad(Ties ties);

    // The task's file, or each file of its folder, under its local folder ("desPath").
    qint32 roadDownload(const SimTransferTaskPtr &task);
    // A file of a folder whole in its part, proved and held open (no other file can take its
    // inode meanwhile), put in place only once the journal holds the part as it is now: were
    // it put in place before, a kill ahead of the journal's next write would leave a journal
    // naming neither the part nor the file, and the next run would land the file again beside
    // itself. A run that ends first leaves it its task's part, taken up whole by the next run.
    struct WholePart
    {
        std::unique_ptr<QFile> file;
        QString part;
        QString target;   // where it lands (or beside, as "name(n).ext")
        QString relative; // under the task's folder
        QString boxPath;
        bool single = false;
        quint64 runId = 0;
        quint64 noted = 0; // the journal's change count once the part's last record was marked
    };

    // One box file, to `relative` under `localFolder`; for a file of a folder, `waiting` takes
    // it once it is whole, to be put in place by landWaiting(). `listedSize` is the size its
    // folder's listing gave it, counted in the task's total (-1: the task is this one file).
    // `shownBefore`: what the task's amount already counts for this file as the run reaches it
    // (what an earlier run left of it), replaced by what its part proves to hold.
    qint32 roadDownloadFile(const SimTransferTaskPtr &task, const QString &boxPath, const QString &localFolder,
                            const QString &relative, std::vector<WholePart> *waiting = nullptr,
                            qint64 listedSize = -1, quint64 shownBefore = 0);
    // Tests: called just before a run opens the part its task recorded, on the thread that does
    // it, as a user who acts at that moment; none: nothing.
    static void setRecordedPartOpenProbe(std::function<void(const QString &part)> probe);

private:
    // A part no longer at its path as it was to be put in place (its folder removed, or renamed
    // away): forgotten when it went with its folder, kept the task's when it moved with it; the
    // code the file fails with.
    qint32 letGoOfAPartNotThere(const SimTransferTaskPtr &task, QFile &out, const QString &part, const QString &folder);
    // The folder a folder's download lands its files in, under `localFolder`: the one its task
    // chose, or, on its first run, the first free "name(n)" there (made now); 0, or the code it
    // fails with.
    qint32 folderOf(const SimTransferTaskPtr &task, const QString &localFolder, const QString &name, QString &folderName);
    // How many names a first run passes over that something else took as it made its folder.
    static constexpr int kMostFolderChoices = 16;
    // The most files of a folder that wait, whole, for the journal before the run waits for it.
    static constexpr size_t kMostWaitingParts = 64;
    // Puts in place the files of `waiting` the journal holds the parts of; with `wait`, all of
    // them, once it does. A file that cannot land fails as an item of the task; kCancelled when
    // the run was let go (those left stay its task's parts).
    qint32 landWaiting(const SimTransferTaskPtr &task, std::vector<WholePart> &waiting, bool wait,
                       const std::function<qint32(qint32)> &folderFirst);
    qint32 putWholeInPlace(const SimTransferTaskPtr &task, WholePart &whole);

    Ties m_ties;
};

} // namespace kv::sim
