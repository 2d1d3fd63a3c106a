#pragma once

#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxState.h"
#include "sim/box/SimBoxUserFiles.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QWaitCondition>

#include <functional>
#include <optional>

namespace kv::sim {

class SimBox;

// What a box keeps on its disks between starts, besides the files in its storage folder: the
// recycle bin's entries, share links, activity log, tags and favourites, the encrypted space's
// password, the accounts and their login history, the disks' names, its nickname, its
// firmware version and the settings of its administration (LED, fan, SMB). Account and
// encrypted-space passwords are kept as salted digests only; a share link's password is kept
// as it is, since the box shows it to the link's owner in the link's row. What a box forgets
// when it restarts (sessions, source tokens, tasks under way, a client's last sync) is not
// kept.
//
// The state is one compact JSON file, written whole to a new file that then takes the old
// one's name (the folder synced after), so a crash leaves the old state or the new, never half
// of one; it is the user's alone (0600). Every list in it is bounded in entries and in the
// bytes its entries take in the text (see SimBoxFiles, SimBoxState, SimBoxUserFiles and
// SimBoxKeptJson), and the bounds together stay within kMostWrittenBytes, so the writer never
// leaves anything out: what the user made (bin, share links, tags, favourites, accounts) is
// refused at its bound before it is made, and only the records the box writes for itself
// (activity, sign-ins) rotate. What is written is always what the next start reads: a text
// larger than kMostStateBytes is never written.
//
// It is read defensively: each part on its own, so a damaged part (or entry) is dropped and
// said while the rest is taken up, and a list holding more than the box keeps (an earlier
// writer's) is taken up in part, its newest entries within the bounds. What was left out is
// counted by kind, for the user to be told. A file that is no JSON object at all, or larger
// than any state the box ever wrote (kMostReadBytes), is moved aside (its name with
// ".damaged-<time>") and the box starts with its files and a state of its own. Nothing read
// from it reaches the disk unchecked: recycled items are named by their ids in the bin's own
// folder, and paths are checked as any client's.
//
// Whether the box changed since the last write is told by its change counters (and the few
// small settings kept outside them), so an unchanged box costs next to nothing to save.
//
// A password set in this run is made a digest of on a worker of the store's own, never on the
// thread that saves: one digest costs a second or more, and the client saves from its
// window's thread. A save that may not wait (Waiting::Never) writes nothing while a digest it
// needs is being made, so the file keeps the state it had, the account's earlier digest with
// it, and never a password in the clear; a save after the digest is made writes it. Calls are
// made from one thread at a time; only the digests are shared with the worker.
class SimBoxStore
{
public:
    explicit SimBoxStore(QString stateFile);
    // Digests not begun yet are dropped; one under way is waited for.
    ~SimBoxStore();
    SimBoxStore(const SimBoxStore &) = delete;
    SimBoxStore &operator=(const SimBoxStore &) = delete;

    const QString &stateFile() const { return m_stateFile; }

    // What the box keeps, as plain values: what a state file holds once read, or what is
    // written of a box.
    struct State
    {
        QString nickname;        // empty: the box's own
        QString firmwareVersion; // likewise
        QList<QPair<QString, QString>> diskNames; // disk id, its name
        std::optional<QList<SimBoxState::Account>> accounts; // passwords as digests only
        QList<SimBoxState::LoginRecord> loginHistory;         // newest first
        std::optional<SimBoxAdmin::Settings> admin;          // LED, fan and SMB only
        SimBoxFiles::Kept files;
        std::optional<SimBoxUserFiles::Kept> userFiles;
        QString encryptedSpace; // the space's password digest; empty: none
    };
    // The kinds of entry a reading may leave out, the user's own first, and how many of each.
    enum class Part { ShareLinks, RecycleEntries, Favourites, Tags, TaggedFiles, Accounts, ActivityRecords, SignIns, DiskNames };
    using Counts = QMap<Part, qsizetype>;
    // The word the box's page knows a kind by ("shareLinks", "binEntries", …).
    static QString partCode(Part part);
    // Counts in English words, as the log has them: "750 share links, 1 tag".
    static QString countsInWords(const Counts &counts);
    struct Reading
    {
        std::optional<State> state; // none: the text is no JSON object at all
        QStringList problems;       // what was left out, a line each, in words
        Counts beyond;              // entries past what the box keeps, the oldest
        Counts unreadable;          // entries that could not be read
    };
    // Reads a state file's text, within the bounds; touches no box and no disk.
    static Reading read(const QByteArray &text);
    // The text of a state, compact.
    static QByteArray write(const State &state);
    // The text of a state; none, with the reason, when it is larger than kMostStateBytes,
    // which the bounds never let a box's state be.
    static std::optional<QByteArray> writable(const State &state, QString *why = nullptr);

    // How a load went, for what the user is told.
    enum class Outcome {
        NoState,   // there was no state file: a new box
        Whole,     // taken up whole
        InPart,    // taken up, part of it left out (said in problems)
        SetAside,  // damaged: moved aside (or left where it is when it could not be moved)
        Unreadable // could not be read: left where it is, and not written over this run
    };
    struct Loaded
    {
        bool found = false;   // a state file was there
        QStringList problems; // what could not be taken up, a line each, in words
        Outcome outcome = Outcome::NoState;
        QString aside;  // where a damaged file was moved; empty when it was not
        Counts leftOut; // entries of the file not taken up: past the bounds or unreadable
    };
    // Takes the kept state into the box (before it starts). Called while the kept box's lock
    // is held: the new files earlier runs of this user left behind when cut short are removed.
    Loaded load(SimBox &box);
    // Whether a save waits for the digests of passwords set since the last one: at the quit,
    // so what the box holds is written whole; never from a window's thread.
    enum class Waiting { ForDigests, Never };
    // Writes the box's state when it changed since it was last read or written; false, with
    // the reason, when it could not be written (the earlier file then stands). Not waiting,
    // it writes nothing while a digest it needs is being made, and is true: the change is
    // written by a save after that.
    bool save(SimBox &box, QString *why = nullptr, Waiting waiting = Waiting::ForDigests);
    // Whether a change made now would be kept: not while the last save could not write the
    // file, nor while the disk holding it has less room than the state takes (the new text is
    // written whole beside the old one); why not in words. Safe from any thread, and cheap: the
    // box asks it before each change it keeps (SimBox::setKeepingCheck).
    bool canKeep(QString *why) const;

    // The box's state as the file keeps it (waiting for the digests it needs), and the taking
    // up of such a state or text.
    State stateOf(SimBox &box);
    static QStringList apply(SimBox &box, const State &state);
    static QStringList restore(SimBox &box, const QByteArray &text);

    // The reader's limit: a larger file is taken up in part.
    static constexpr qint64 kMostStateBytes = 64LL * 1024 * 1024;
    // What the bounds of every list together keep a state within, well inside the reader's
    // limit: the lists' bytes, and the few names and settings besides (kMostOtherBytes).
    static constexpr qint64 kMostWrittenBytes = 32LL * 1024 * 1024;
    static constexpr qint64 kMostOtherBytes = 1024 * 1024;
    // A larger file is no state any box wrote: it is set aside unread.
    static constexpr qint64 kMostReadBytes = 512LL * 1024 * 1024;

    // Tests: called on the store's worker before each digest of a password is made.
    void setDigestGate(std::function<void()> gate);
    // Called on the store's worker after each digest of a password is made: a save that did not
    // wait for it writes it now. Like the box's change bell, it only notes that a save is due.
    void setDigestMade(std::function<void()> made);

private:
    struct Small
    {
        qint32 ledStatus = 0;
        qint32 fanStartTemperature = 0;
        qint32 smbStatus = 0;
        QString smbUser;
        QString encryptedSpace;
        bool operator==(const Small &) const = default;
    };
    static Small smallOf(SimBox &box);
    // The state, or none when a digest it needs is still being made and the caller does not
    // wait (its making is begun then).
    std::optional<State> stateOf(SimBox &box, Waiting waiting);
    // Puts each account's digest in place of its password; false, as above.
    bool digestAccounts(QList<SimBoxState::Account> &accounts, Waiting waiting);
    static quint64 changesOf(SimBox &box);
    void removeLeftovers() const;
    bool saveOnce(SimBox &box, QString *why, Waiting waiting);

    QString m_stateFile;
    bool m_readOnly = false; // a file that could not be read nor moved aside is never written over
    // What the file holds as far as this store knows: the changes it was written at (none
    // while the file may differ from the box) and a digest of its text.
    std::optional<quint64> m_savedChanges;
    Small m_savedSmall;
    std::optional<quint64> m_writtenDigest;
    // A text built but not written yet, or the reason it is refused, for the changes it holds.
    struct Pending
    {
        quint64 changes = 0;
        Small small;
        QByteArray bytes;
        QString refused;
    };
    std::optional<Pending> m_pending;
    // What canKeep() reads, from the thread that saves.
    mutable QMutex m_keepMutex;
    QString m_unsaved;        // why the last save failed; empty once one succeeds
    qint64 m_stateBytes = 0;  // the text last read or written
    // Each account's digest of the password it has in this run, made once: a digest has a
    // salt of its own, and a new one at each save would write the file again every time.
    // Shared with the worker that makes them.
    QMutex m_digestMutex;
    QWaitCondition m_digestMade;
    QHash<QString, QPair<QString, QString>> m_digests; // user name -> password, digest
    QSet<QPair<QString, QString>> m_making;            // user name, password: under way
    std::function<void()> m_digestGate;
    std::function<void()> m_onDigestMade;
    QThreadPool m_digesters; // last: gone first, its worker waited for before the rest goes
};

} // namespace kv::sim
