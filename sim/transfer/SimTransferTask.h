#pragma once

#include "platform/peer/KVPPCEngine.h"
#include "sim/transfer/SimTransferRoute.h"
#include "sim/transfer/SimTransferStallWatch.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace kv::sim {

// One task of the transfer machinery (an upload, a download, a copy or move on the box, a
// backup): what it was added with, its state and its progress, and what its runs left on
// either side. Its fields are guarded by the module's mutex unless said otherwise.
struct SimTransferTask
{
    enum Type : qint32 { Upload = 1, Download = 2, CopyMove = 3, Backup = 4 };
    enum Status : qint32 { Waiting = 0, Running = 1, Paused = 2, Finished = 3, Failed = 4 };

    qint32 taskId = 0;
    qint32 taskType = Upload;
    bool viaServer = false; // added through the transfer service: its callbacks, its rows
    QVariantMap info;       // what it was added with
    std::atomic<bool> cancel{false};
    // Guarded by the module's mutex:
    qint32 status = Waiting;
    qint32 errorCode = 0;
    quint64 totalBytes = 0;
    quint64 completedBytes = 0;
    // What an upload taken up again showed as it stopped. Its run counts every byte again, those
    // the box already holds once the file's first bytes are read past them, and its row shows no
    // less meanwhile: the floor falls only to what the box is learnt to hold, or as the run takes
    // bytes back to send them again, and is gone once the run has walked its files.
    quint64 heldFloor = 0;
    quint64 heldTotal = 0;
    quint64 shownCompleted() const { return std::max(completedBytes, heldFloor); }
    quint64 shownTotal() const { return std::max(totalBytes, heldTotal); }
    // The run's own count learnt: what this run counted, and `held` more the box keeps of the
    // file it sends now.
    void heldLearnt(quint64 held) { heldFloor = std::min(heldFloor, completedBytes + held); }
    // Bytes this run counted and sends again: the row may show less than where it stopped.
    void takeBack(quint64 bytes)
    {
        completedBytes -= std::min(completedBytes, bytes);
        heldFloor = std::min(heldFloor, completedBytes);
    }
    qint32 totalFiles = 0;
    qint32 completedFiles = 0;
    QVariantList errList;
    // The links a folder upload met inside its folder and left where they are, each with why
    // ("path", "why": "nowhere", "loop", "outside" or "inside"): the row names them.
    QVariantList leftLinks;
    // Links left that a row brought back from the journal counts without naming (it keeps the
    // first SimTransferJournal::kMostLeftLinks).
    qint64 leftLinksMore = 0;
    qint64 addTime = 0;
    qint64 completedTime = 0;
    bool running = false;
    bool queued = false;               // waits among the service's tasks for its turn to run
    bool holdsTurn = false;            // runs as one of the service's kMaxRunningTransfers
    bool resume = false;               // take up what an interrupted run left
    // The speed of a running task: bytes carried over the last window of at least a second.
    // Counted from carriedBytes, never from completedBytes: a run taken up again counts what an
    // earlier run left as done at once, bytes it never moved.
    quint64 carriedBytes = 0;
    static constexpr qint64 kFirstSpeedWindowMs = 250;
    mutable qint64 speedMarkMs = 0;
    mutable quint64 speedMarkBytes = 0;
    mutable quint64 lastSpeed = 0;
    void startSpeedWindow();
    // Bytes the task's runs moved to or from the box, for the stall watch: only ever
    // grows, unlike completedBytes, which counts what an earlier run left as well.
    quint64 movedBytes = 0;
    // What each finished item of a tree adds to movedBytes besides its bytes: an empty
    // file or folder made on the box is progress too, so a tree of them is not judged
    // stalled; one item a span meets the floor the service ships with.
    static constexpr quint64 kItemMovedBytes = 64 * 1024;
    // What each interim answer of the box adds: a box proving what it holds of an upload taken
    // up says it is at work every few seconds while no byte moves, for as long as its disk takes
    // (a large partial on a slow disk, minutes), and a run judged stalled meanwhile would fail at
    // the same point at every try.
    static constexpr quint64 kBoxAtWorkMovedBytes = 64 * 1024;
    SimTransferStallWatch::Window stallWindow;
    // Each run is numbered: a run whose place was given back while its thread was out
    // (stopped, deleted, cleared or stalled, and perhaps stuck in a local read or write)
    // is no longer the task's current one, and its thread, once back, changes nothing.
    quint64 runId = 0;
    bool onThread = false;             // a worker thread holds the task (its current run or one let go)
    bool waitsForThread = false;       // a run begun while a thread still held it: starts when that one is back
    KVPPCEventBlock waitingBlock;      // that run's event block
    quint32 speed() const; // bytes per second; 0 unless running
    std::optional<SimTransferRoute> road;  // the road of the current run
    QStringList parts;                 // part files this task left on the computer
    // The total the parts a run took over from earlier runs were written under: the journal
    // bounds the task's parts by no less while it holds any, whatever total the run learns.
    quint64 partsBound = 0;
    // The total the journal gives the task's parts: no part of it may grow past the one the
    // journal's file holds, or after a kill it is larger than its task, no longer provably the
    // service's, and left in the user's folder for good.
    quint64 partsJournalTotal() const { return std::max(totalBytes > 0 ? totalBytes : expectedBytes, partsBound); }
    QHash<QString, QString> partIds;   // the identity of each part file as the service made it
    // The file (relative to the task's folder) each part file becomes; none for a part an
    // older run recorded, which was always named "<relative>.kvpart".
    QHash<QString, QString> partFor;
    // The version of the box's file each part file was begun from, as the box names it
    // ("ETag"); a part without one is never added to.
    QHash<QString, QString> partSources;
    // An upload: the box file whose unfinished bytes the box holds for this task, and what
    // its local source was when they began (its SimFileVersion); taken up only while it still is.
    QString sentFile;
    QString sentSource;
    // The upload's own name on the box, made by the service: the box keeps what it holds of
    // the upload under it and gives it up to no other.
    QString uploadToken;
    bool userPaused = false;           // stopped by "stop": comes back paused, not taken up by "init"
    bool pausedAtQuit = false;         // came back from the journal stopped, as the client left it on quitting
    QStringList placed;                // files of a folder download already in place
    // Why the current run went back to byte 0 of its file, as the code it would have failed
    // with had it been the second time (the local file changed as it was read, the box's file
    // changed): its row says so, since its bar went back; 0 when it did not.
    qint32 beganAgain = 0;
    // The run's request has waited a while for the box (a connection, or a late answer): its row
    // says so, as nothing moves meanwhile.
    bool waitingForBox = false;
    bool listed = false;               // put on the service's list (until deleted)
    bool deleted = false;              // taken off the list; its parts go when it stops
    // Local items the open permission granted that were not given back closed yet: a
    // source or download folder paused while the task may still take it up.
    QStringList owedClose;
    // The name a download takes on the computer, once chosen: a single file's, or the folder a
    // folder's download makes for its files.
    QString landedName;
    // A folder's download added by this service: its first run chooses its folder beside what is
    // there (the first free "name(n)"), and keeps it. Tasks of older journals did not, and keep
    // landing in the folder of their box folder's name.
    bool choosesFolder = false;
    // A single file's size as the service found it when the task was added: what the journal
    // keeps for a task that has not run yet, so its row shows it after a restart.
    quint64 expectedBytes = 0;

    QVariantMap dictionary() const; // the engine's task dictionary
    QVariantMap row() const;        // the transfer service's task row
};
using SimTransferTaskPtr = std::shared_ptr<SimTransferTask>;

} // namespace kv::sim
