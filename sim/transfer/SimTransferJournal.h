#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kv::sim {

// The journal of the transfer service: what its unfinished uploads and downloads were, and
// the latest of those that finished until the user clears them, kept in
// "kv-transfer-parts.json" in the service's data folder so that a kill loses none of them
// (the file's form, its limit and its lock are described in SimTransferJournalRead.cpp,
// SimTransferJournalWrite.cpp and SimTransferJournalLock.cpp). It knows entries, not tasks:
// the module that owns it turns its tasks into entries (a snapshot it hands the journal's
// writer) and the entries it reads back into tasks.
//
// open() takes the lock beside the journal; read() gives back what the file holds; begin()
// starts keeping it, after which changed() marks it as behind and the journal's own thread
// takes what changed once for a batch of changes (the owner hands it every entry, or only the
// entries of the tasks that changed) and writes it (appended, or the file written whole in one
// step); flush() waits until the file holds every change marked before it; stop() ends
// the thread after its last write.
class SimTransferJournal
{
public:
    static const QString kJournalName; // "kv-transfer-parts.json"
    static const QString kLockName;    // "kv-transfer-parts.lock"
    // The most the journal's entries may take, in bytes: what is written stays within it (the
    // changes appended after the entries within as much again) and a journal is read up to
    // twice that.
    static constexpr qint64 kMaxBytes = 16LL * 1024 * 1024;
    // The most finished transfers the journal keeps, the latest to finish: they come back as
    // they were, to be opened or shown in their folder, until the user clears them.
    static constexpr qsizetype kMostFinished = 1000;
    // Where finished transfers stand when the journal has no room for all: after everything
    // still to do or failed (rankOf()).
    static constexpr int kFinishedRank = 3;
    // The most tasks an add may leave acknowledged and not yet in the journal: an add past
    // it waits for its append (added()), so a kill loses at most these, however slow the
    // disk or the machine.
    static constexpr qsizetype kMostUnwrittenAdds = 16;
    // The most links left inside an uploaded folder an entry names, each with why; the rest
    // are counted. A row names them after a restart as it did, and a thousand finished rows
    // of long paths stay well within the journal's limit.
    static constexpr qsizetype kMostLeftLinks = 20;

    // One entry as written: a download's part file (or none yet), or an upload.
    struct Entry
    {
        qint32 taskId = 0;
        int rank = 0; // rankOf()
        bool upload = false;
        QString src;
        QString des;
        bool isDir = false;
        QString userId;
        QString deviceId;
        qint64 total = 0;
        QString state;
        qint32 errorCode = 0;
        QString part;
        QString partId;
        QString partFor;
        QString partSource; // the version of the box's file the part is of
        QString sent;       // an upload: the box file the box holds bytes of, and the local
        QString sentSource; // source as it was when they began
        QString upToken;    // an upload: the token the box keeps its bytes under
        // A folder upload: the links inside it it left where they are ({path, why}, at most
        // kMostLeftLinks), and how many more it left.
        QVariantList leftLinks;
        qint64 leftLinksMore = 0;
        // A folder's download: the files of it already in place. They go to the journal as a
        // list of the task's own, not in each entry, and each write adds only those placed
        // since the last one, so a folder of many files costs the journal what landed, not its
        // list at every landing. In a snapshot the task's first entry holds those from
        // `placedFrom` on (the writer holds the ones before: its own first entry of the task
        // holds the whole list, `placedBytes` its text) and its other entries none; from 0 it
        // is the whole list.
        QStringList placed;
        qsizetype placedFrom = 0;
        qint64 placedBytes = 0;
        QString landed;
        // A folder's download that has not chosen its folder yet, and chooses one of its own
        // (entries of older journals never say so: their tasks land in the folder of its name).
        bool choosesFolder = false;
        qint64 doneAt = 0; // finished: when, in seconds since the epoch
        qint32 files = 0;  // finished: how many files it moved
        qint64 completed = 0; // failed: how far it came, so its row shows it again
        QByteArray text;        // as written
        bool unchanged = false; // the same as in the last snapshot

        // Whether all but the placed files are the same.
        bool sameAs(const Entry &other) const;
        // The entry as written, without the placed files.
        QByteArray toText() const;
    };

    // What could be read of a journal.
    struct Reading
    {
        QList<QJsonObject> entries;
        qsizetype unreadable = 0; // entries, or pieces of the text, that could not be taken
        QStringList lostParts;    // part files such entries name
        qsizetype leftOut = 0;    // entries the limit left no room for
        QStringList leftParts;    // part files of downloads left out
        QString damage;           // why the file is not whole; empty when it is
        bool torn = false;        // its last change was cut short as the process ended
        QStringList tornParts;    // part files that change names
    };

    // Where an entry stands when the journal has no room for all: downloads first (their part
    // files hold bytes on the disk, and one still to run is what the user asked for), then
    // uploads still to do, then failed transfers that hold nothing on the disk.
    static int rankOf(bool upload, bool failed, bool holdsPart);
    // kFinishedRank for an entry of a finished transfer.
    static int rankOf(const QJsonObject &entry);
    // A part file the journal may name: a "….kvpart" name inside the task's folder (a folder
    // not there now, on a disk not mounted again yet, judged by its name).
    static bool isPartNameIn(const QString &part, const QString &folder);
    // Names in the log the part files that are plain files, left in place for `why`.
    static void logLeftParts(const QStringList &parts, const char *why);

    // The entries of a journal's text (at most twice `limit` bytes; its entries within the
    // limit, its changes as much again), with the changes after them applied.
    static Reading read(const QByteArray &text, qint64 limit);
    // The entries of a journal larger than twice the limit, looked through whole, piece by piece.
    static Reading readPastLimit(QIODevice &file, qint64 limit);

    SimTransferJournal();
    ~SimTransferJournal(); // stops the writer
    SimTransferJournal(const SimTransferJournal &) = delete;
    SimTransferJournal &operator=(const SimTransferJournal &) = delete;

    // Another limit in place of kMaxBytes, for writing and reading alike (tests use a small
    // one); set before the journal is opened.
    void setLimit(qint64 bytes);
    qint64 limit() const { return m_limit.load(); }

    // ---- Open and lock (SimTransferJournalLock.cpp)
    // Takes the lock beside the journal in `folder` for the object's life; false, said in the
    // log and on the console, when another client holds it (or it cannot be had): the journal
    // then forgets any folder it kept before. True as well for a folder that takes no new file
    // (readOnly()): its journal is read, and nothing is written.
    bool open(const QString &folder);
    // Whether the folder open() took takes no new file: the journal is read, never written.
    bool readOnly() const;

    // ---- Read (SimTransferJournalRead.cpp)
    // What the journal in the folder open() locked holds; a torn last change and any damage
    // are said in the log, a damaged file moved aside.
    Reading read() const;

    // ---- Write (SimTransferJournalWrite.cpp)
    // What the writer knows the journal holds: each task's entries, by task number.
    using Known = std::map<qint32, std::vector<Entry>>;
    // What the journal is to hold now, as the owner hands it to the writer.
    struct Changes
    {
        // True: `entries` are every entry the journal is to hold. False: they are the entries
        // of the tasks in `tasks` alone, which hold just those now (a task of none is gone);
        // every other task is as the writer knows it. A long list then costs a write what
        // changed, not the whole list.
        bool all = true;
        std::vector<qint32> tasks; // in ascending order
        std::vector<Entry> entries; // in the order of their task numbers
    };
    // What the journal is to hold now, each entry with its text (the one `written` holds when
    // it is the same), taken by the writer without the journal's lock held.
    using Snapshot = std::function<Changes(const Known &written)>;
    void setSnapshot(Snapshot snapshot);
    // Starts keeping the journal open() locked: from here on changes are written.
    void begin();
    // The journal's path while it is kept; empty otherwise.
    QString path() const;
    // Marks the journal as behind (may be called with the owner's locks held).
    void changed();
    void changedLocked(); // with m_mutex held
    // Waits until the journal on disk holds every change marked before the call, written whole
    // unless `whole` is false (then it may still hold them as changes appended to it).
    void flush(bool whole = true);
    // How many changes have been marked so far: the journal on disk holds the changes marked
    // before a call once holds() says so of the number it gave.
    quint64 marked() const;
    // Whether the journal on disk holds every change up to `change` (marked()); one kept
    // nowhere, or no longer written, holds all it ever will.
    bool holds(quint64 change) const;
    // Waits, with no lock of the owner held, until holds(change), or until nothing more will be
    // written. `hurry`: the writer writes at once, as a flush has it, where otherwise the wait
    // ends with the write of the batch the change joined (many waits, one write).
    void waitFor(quint64 change, bool hurry);
    // Tests: called by the writer with the entries of each snapshot (every entry, or those of
    // the tasks that changed) just before it writes it, on its thread, as a disk slow to take
    // the write holds it there; none: nothing.
    static void setWriteProbe(std::function<void(const std::vector<Entry> &entries)> probe);
    // Tests: what a kill may leave unnamed is exactly what was noted after the journal's last
    // write. `noted` is called by the owner, with its lock held, where it records a file the
    // journal must name (a part, "part:<path>"; what the box holds of an upload,
    // "partial:<token>\n<box file>") just after it marked the journal for it; `written` by the
    // writer once the file on the disk holds the changes up to the count it claims
    // (holds()). None: nothing.
    static void setNoteProbe(std::function<void(const QString &what)> noted);
    static void noted(const QString &what);
    static void setWrittenProbe(std::function<void(quint64 change)> written);
    // Called once an add's tasks have marked the journal (changed()), before the add is
    // answered, with no lock of the owner held: waits until the journal holds them when, with
    // them, more than kMostUnwrittenAdds tasks added are not in it yet.
    void added(qsizetype tasks);
    // Ends the writer once the file holds every change marked so far.
    void stop();
    // How many bytes the journal has written to the disk since it was made.
    qint64 bytesWritten() const { return m_bytes.load(); }

private:
    // Removes the new files of whole writes a kill cut short; called holding the lock.
    static void removeUnfinishedWrites(const QString &folder);
    struct File; // what the writer knows of the file it keeps
    void startWriter(); // with m_mutex held
    // With m_mutex held: starts the writer and waits until the file holds every change up to
    // `change`, or until nothing more will be written (waitFor()).
    void waitForWrite(quint64 change, bool hurry);
    void writerLoop();
    // Appends what changed since the last write, or writes the journal whole (asked for,
    // doubled, or past its limit).
    // Whether the file on the disk then holds them.
    bool write(File &file, const QString &path, Changes changes, bool whole);
    // Writes what the file knows whole. `flushed`: asked for by a flush, which has the log say
    // what the limit left out at once.
    bool writeWhole(File &file, qint64 limit, bool flushed);

    std::atomic<qint64> m_limit{kMaxBytes};
    Snapshot m_snapshot;
    mutable QMutex m_mutex; // guards everything below; taken after the owner's locks
    QString m_folder;       // the folder whose lock is held (or that is read only)
    bool m_readOnly = false; // the folder takes no new file: read, never written
    QString m_path;         // the journal kept, once begun
    std::unique_ptr<QFile> m_lock; // the lock beside the journal, held while the object keeps it
    QString m_lockPath;
    // Changes are counted under the mutex, and the writer thread writes the latest snapshot
    // once for a batch of them, outside the mutex.
    quint64 m_changes = 0;
    quint64 m_writtenUpTo = 0;
    bool m_hurry = false;
    bool m_stop = false;
    QWaitCondition m_wake;
    QWaitCondition m_written;
    std::thread m_writer;
    quint64 m_wholeAsked = 0; // flushes that asked for the journal written whole
    quint64 m_wholeDone = 0;
    bool m_isWhole = false;   // the file holds no changes after its entries
    bool m_leftOutUnsaid = false; // the log has yet to say how many entries the limit leaves out
    std::atomic<qint64> m_bytes{0};
    // Adds not yet in the file: the change that marked each, and its tasks, the oldest first.
    std::vector<std::pair<quint64, qsizetype>> m_unwrittenAdds;
};

} // namespace kv::sim
