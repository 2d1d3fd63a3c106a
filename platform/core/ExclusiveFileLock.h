#pragma once

#include <QString>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace kv {

// The one rule by which the client keeps anything to itself on the disk (the transfer
// journal, the kept box): a lock that lets exactly one holder in, whoever else tries at the
// same moment, and dies with its holder.
//
// The lock is an open file description lock (fcntl F_OFD_SETLK, a write lock over the whole
// file) on a plain file of the user's own at a fixed name in the user's own folder. The
// kernel drops it when its holder ends however it ends (a kill, a crash, a host that went
// away: NFS hands the lock back once the host's lease runs out), so a lock left behind never
// blocks the next start; and two holders of one process, each with its own description,
// exclude each other as two processes do. What the file holds does not matter.
//
// The file is made with O_EXCL, so whoever made it made it whole, and opened with
// O_NOFOLLOW; after the lock is taken, the name is checked to lead to the very file locked
// (a file that was replaced meanwhile would be a lock nobody else sees), and all begins
// again when it does not.
//
// A file at the name that another account owns (as a run with sudo leaves one) is never
// locked in place of the user's own. It is replaced only when it is proven free, one
// replacement at a time (a flock on the folder): it opens for reading, a read lock on it is
// granted (no holder has it, and none can take it while that read lock stands), and the
// user's new file, locked already, takes its name by an atomic exchange (renameat2
// RENAME_EXCHANGE); what came out of the name must then be that same foreign file (else it
// is swapped back and all begins again).
// A foreign file that cannot be read, a folder that is not the user's alone, or a file
// system without the exchange leave the file as it is, and problem() names its owner and how
// to mend it. A replacement cut short by a kill leaves its temporary file ("<name>.new-" and
// six letters or digits) beside the lock, the user's new file or, when the kill came right
// after the exchange, the other account's file it swapped out: each lock taken in a folder that
// is the user's alone removes those of this name that are plain files no holder locks (a read
// lock on each is granted), while no replacement is under way (the folder's lock), so none is
// ever taken from a replacement that runs. Only one another account's process still holds, or
// one this user cannot open for reading, stays. Nothing here guesses a holder from the kernel's list of locks: devices there do
// not match what stat says on btrfs, overlayfs or NFS.
//
// Not thread-safe: one object per holder; tryLock() never waits.
class ExclusiveFileLock
{
public:
    enum class State {
        Unlocked,      // not tried yet, or let go
        Held,          // this object holds the lock
        HeldElsewhere, // another holder has it (another client, or this process's other holder)
        Foreign,       // another account's file is at the name and could not be replaced
        NotAFile,      // a link, folder or other non-file is at the name
        ReadOnly,      // the folder takes no new file (read-only, or not this user's to write)
        Failed,        // anything else: error() says what
    };

    explicit ExclusiveFileLock(QString path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;

    // Takes the lock if it can at once; true when held.
    bool tryLock();
    void unlock();
    // Hands the held lock's descriptor over: the lock is then held until whoever took it
    // closes it (as a QFile opened on it with AutoCloseHandle does). -1 when not held.
    int takeDescriptor();

    const QString &path() const { return m_path; }
    State state() const { return m_state; }
    bool isHeld() const { return m_state == State::Held; }
    // The error behind ReadOnly and Failed (an errno value); 0 otherwise.
    int error() const { return m_error; }
    // The owner of what is at the name when it was found Foreign, NotAFile or HeldElsewhere.
    uid_t ownerId() const { return m_owner; }
    // Whether the lock was taken by replacing another account's file proven free.
    bool replacedForeign() const { return m_replacedOwner.has_value(); }
    uid_t replacedOwner() const { return m_replacedOwner.value_or(uid_t(-1)); }

    // What stands in the way, in words, with how to mend it when the user can; empty when held.
    QString problem() const;

    // "root (0)": an account's name and number, or the number alone.
    static QString accountName(uid_t uid);
    // The words for a file in the user's own folder that another account owns: whose it is,
    // likely why, and how to mend it ("remove it or give it to you: chown …").
    static QString foreignFileText(const QString &path, uid_t owner);

private:
    enum class Step { Done, Again };
    Step attempt();
    Step replaceForeign(const struct stat &found);
    Step replaceForeignAlone(); // holding the folder's lock
    void removeLeftovers();
    void fail(State state, int error = 0);

    QString m_path;
    int m_fd = -1;
    State m_state = State::Unlocked;
    int m_error = 0;
    uid_t m_owner = uid_t(-1);
    std::optional<uid_t> m_replacedOwner;
    bool m_folderOurs = false; // the folder is the user's and no other account may write in it
};

} // namespace kv
