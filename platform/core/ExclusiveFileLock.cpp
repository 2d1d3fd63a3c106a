#include "platform/core/ExclusiveFileLock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace kv {

namespace {

// Each round that finds the name changed under it starts over; others taking and replacing
// the lock at that very moment settle long before this many.
constexpr int kMostRounds = 64;

// A lock over the whole file on an open description: 0, or the error.
int lockWhole(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool sameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes a descriptor and keeps errno as it was, for the error paths.
void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

ExclusiveFileLock::ExclusiveFileLock(QString path) : m_path(std::move(path)) {}

ExclusiveFileLock::~ExclusiveFileLock()
{
    unlock();
}

void ExclusiveFileLock::unlock()
{
    // The file stays: removing it would let a client that opened it just before lock a file
    // nobody else can see any more.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Unlocked;
}

int ExclusiveFileLock::takeDescriptor()
{
    const int fd = m_fd;
    m_fd = -1;
    m_state = State::Unlocked;
    return fd;
}

void ExclusiveFileLock::fail(State state, int error)
{
    m_state = state;
    m_error = error;
}

bool ExclusiveFileLock::tryLock()
{
    if (isHeld())
        return true;
    m_state = State::Unlocked;
    m_error = 0;
    m_owner = uid_t(-1);
    m_replacedOwner.reset();
    struct stat folder = {};
    if (::stat(QFile::encodeName(QFileInfo(m_path).path()).constData(), &folder) != 0) {
        fail(State::Failed, errno);
        return false;
    }
    // Only where no other account may make or rename files (root aside) is a name the user's
    // alone, and only there is another account's file ever replaced.
    m_folderOurs = S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & 022) == 0;
    for (int round = 0; round < kMostRounds; ++round) {
        if (attempt() != Step::Done)
            continue;
        if (isHeld())
            removeLeftovers();
        return isHeld();
    }
    // The name changed under every round: others are taking and replacing it right now.
    fail(State::HeldElsewhere);
    return false;
}

ExclusiveFileLock::Step ExclusiveFileLock::attempt()
{
    const QByteArray name = QFile::encodeName(m_path);
    // O_NONBLOCK: a FIFO at the name must not hold the start.
    int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Made whole by whoever makes it; readable by all, so that one left by another account
        // (a run with sudo) can be proven free and replaced. It holds nothing.
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int error = errno;
            if (error == EEXIST)
                return Step::Again;
            fail(error == EROFS || error == EACCES || error == EPERM ? State::ReadOnly : State::Failed, error);
            return Step::Done;
        }
    } else if (fd < 0) {
        const int error = errno;
        struct stat found = {};
        if (::lstat(name.constData(), &found) != 0) {
            if (errno == ENOENT)
                return Step::Again;
            fail(State::Failed, error);
            return Step::Done;
        }
        m_owner = found.st_uid;
        if (!S_ISREG(found.st_mode)) {
            fail(State::NotAFile);
            return Step::Done;
        }
        if (found.st_uid != ::geteuid())
            return replaceForeign(found);
        fail(error == EROFS ? State::ReadOnly : State::Failed, error);
        return Step::Done;
    }
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0) {
        closeKeepingErrno(fd);
        fail(State::Failed, errno);
        return Step::Done;
    }
    m_owner = opened.st_uid;
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(State::NotAFile);
        return Step::Done;
    }
    if (opened.st_uid != ::geteuid()) {
        // Another account's file this user may write to is still not the user's own lock.
        ::close(fd);
        return replaceForeign(opened);
    }
    const int error = lockWhole(fd, F_WRLCK);
    if (error != 0) {
        ::close(fd);
        fail(error == EAGAIN || error == EACCES ? State::HeldElsewhere : State::Failed, error == EAGAIN || error == EACCES ? 0 : error);
        return Step::Done;
    }
    // A lock on a file no longer at the name would be one nobody else sees.
    struct stat now = {};
    if (::lstat(name.constData(), &now) != 0 || !sameFile(now, opened)) {
        ::close(fd);
        return Step::Again;
    }
    m_fd = fd;
    m_state = State::Held;
    return Step::Done;
}

ExclusiveFileLock::Step ExclusiveFileLock::replaceForeign(const struct stat &found)
{
    m_owner = found.st_uid;
    if (!m_folderOurs) {
        fail(State::Foreign);
        return Step::Done;
    }
    // One replacement at a time in the folder: two at once, each with its own proof, would
    // swap each other's new files in and out of the name (and one could end up holding a file
    // that is no longer there). The folder's own lock keeps them apart; it dies with its holder
    // as the file's does.
    const int folder = ::open(QFile::encodeName(QFileInfo(m_path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        fail(State::Failed, errno);
        return Step::Done;
    }
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(folder);
        if (error == EWOULDBLOCK || error == EINTR) {
            // Another replacement is under way: it takes well under a millisecond.
            ::usleep(1000);
            return Step::Again;
        }
        // A file system without such locks (some network ones): the file stays, said with its mend.
        fail(State::Foreign, error);
        return Step::Done;
    }
    const Step step = replaceForeignAlone();
    ::close(folder);
    return step;
}

ExclusiveFileLock::Step ExclusiveFileLock::replaceForeignAlone()
{
    const QByteArray name = QFile::encodeName(m_path);
    const int old = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0) {
        const int error = errno;
        if (error == ENOENT)
            return Step::Again;
        // Unreadable: whether a client of its owner holds it cannot be known, so it stays.
        fail(State::Foreign, error);
        return Step::Done;
    }
    struct stat oldStatus = {};
    if (::fstat(old, &oldStatus) != 0 || !S_ISREG(oldStatus.st_mode) || oldStatus.st_uid == ::geteuid()) {
        ::close(old);
        return Step::Again; // the name changed meanwhile
    }
    m_owner = oldStatus.st_uid;
    // Granted only while no holder has a write lock on it, and none can get one meanwhile.
    const int proof = lockWhole(old, F_RDLCK);
    if (proof != 0) {
        ::close(old);
        fail(proof == EAGAIN || proof == EACCES ? State::HeldElsewhere : State::Failed, proof == EAGAIN || proof == EACCES ? 0 : proof);
        return Step::Done;
    }
    QByteArray fresh = name + ".new-XXXXXX";
    const int made = ::mkostemp(fresh.data(), O_CLOEXEC);
    if (made < 0) {
        const int error = errno;
        ::close(old);
        fail(error == EROFS || error == EACCES || error == EPERM ? State::ReadOnly : State::Failed, error);
        return Step::Done;
    }
    ::fchmod(made, 0644);
    struct stat madeStatus = {};
    const int locked = ::fstat(made, &madeStatus) != 0 ? errno : lockWhole(made, F_WRLCK);
    if (locked != 0) {
        ::unlink(fresh.constData());
        ::close(made);
        ::close(old);
        fail(State::Failed, locked);
        return Step::Done;
    }
    if (::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        ::unlink(fresh.constData());
        ::close(made);
        ::close(old);
        if (error == ENOENT)
            return Step::Again;
        // A file system without the exchange (EINVAL): the foreign file stays, said with its mend.
        fail(State::Foreign, error);
        return Step::Done;
    }
    struct stat out = {};
    if (::lstat(fresh.constData(), &out) != 0 || !sameFile(out, oldStatus)) {
        // What came out is not the file proven free (the name changed meanwhile): it goes
        // back to its name, and what then lies under the temporary name goes only when it is
        // this round's own new file.
        if (::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) != 0) {
            ::rename(fresh.constData(), name.constData());
        } else {
            struct stat back = {};
            if (::lstat(fresh.constData(), &back) == 0 && sameFile(back, madeStatus))
                ::unlink(fresh.constData());
        }
        ::close(made);
        ::close(old);
        return Step::Again;
    }
    // The foreign file, now under the temporary name in the user's own folder, goes.
    ::unlink(fresh.constData());
    ::close(old);
    struct stat now = {};
    if (::lstat(name.constData(), &now) != 0 || !sameFile(now, madeStatus)) {
        ::close(made);
        return Step::Again;
    }
    m_fd = made;
    m_state = State::Held;
    m_replacedOwner = oldStatus.st_uid;
    return Step::Done;
}

namespace {

// A replacement's temporary name: the lock's own name, ".new-" and what mkostemp puts for its
// six Xs.
bool isLeftoverName(const char *entry, const QByteArray &lockName)
{
    static constexpr char kInfix[] = ".new-";
    const size_t length = std::strlen(entry);
    const size_t stem = size_t(lockName.size()) + sizeof kInfix - 1;
    if (length != stem + 6 || std::strncmp(entry, lockName.constData(), size_t(lockName.size())) != 0
        || std::strncmp(entry + lockName.size(), kInfix, sizeof kInfix - 1) != 0)
        return false;
    for (size_t i = stem; i < length; ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

void ExclusiveFileLock::removeLeftovers()
{
    // Only in a folder no other account may write in: there no one else makes, swaps or
    // removes names under the user's feet.
    if (!m_folderOurs)
        return;
    const int folder = ::open(QFile::encodeName(QFileInfo(m_path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    // Every replacement holds the folder's lock from making its temporary file until it has
    // removed what it swapped out; while it is held by none, such a file belongs to a
    // replacement that was cut short. A replacement under way leaves them to the next lock.
    const int listed = ::flock(folder, LOCK_EX | LOCK_NB) == 0 ? ::dup(folder) : -1;
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        ::close(folder);
        return;
    }
    const QByteArray lockName = QFile::encodeName(QFileInfo(m_path).fileName());
    while (const dirent *entry = ::readdir(entries)) {
        if (!isLeftoverName(entry->d_name, lockName))
            continue;
        // Opened without following a link, and without waiting on a FIFO: only a plain file
        // that no holder locks goes, and only while it is still the file at that name. It is
        // the user's own new file when the kill came before the exchange, and the other
        // account's file swapped out of the lock's name when it came right after: that one was
        // proven free before the exchange, and is again here, so no client of its owner loses
        // a lock it holds.
        const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened = {};
        struct stat named = {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lockWhole(fd, F_RDLCK) == 0 && ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(named, opened))
            ::unlinkat(folder, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(entries);
    ::close(folder);
}

namespace {

// The account's login name; empty when it has none. getpwuid_r, not getpwuid: locks are taken
// on several threads at once, and getpwuid's one static entry is overwritten under a reader.
QString loginNameOf(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? size : 16384, Qt::Uninitialized);
    passwd entry{};
    passwd *found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    return found && found->pw_name ? QString::fromLocal8Bit(found->pw_name) : QString();
}

} // namespace

QString ExclusiveFileLock::accountName(uid_t uid)
{
    const QString name = loginNameOf(uid);
    return name.isEmpty() ? QString::number(uid) : QStringLiteral("%1 (%2)").arg(name).arg(uid);
}

QString ExclusiveFileLock::foreignFileText(const QString &path, uid_t owner)
{
    const uid_t self = ::geteuid();
    const QString name = loginNameOf(self);
    const QString chownTo = name.isEmpty() ? QString::number(self) : name;
    return QStringLiteral("%1 is owned by user %2, not by you (left by a run with sudo?): remove it, or give it "
                          "to you with chown %3 %1")
        .arg(path, accountName(owner), chownTo);
}

QString ExclusiveFileLock::problem() const
{
    switch (m_state) {
    case State::Unlocked:
    case State::Held:
        return {};
    case State::HeldElsewhere:
        if (m_owner != uid_t(-1) && m_owner != ::geteuid())
            return QStringLiteral("%1 is held by another client (the file is user %2's: a client that account runs, "
                                  "as a run with sudo does, holds it)")
                .arg(m_path, accountName(m_owner));
        return QStringLiteral("%1 is held by another client").arg(m_path);
    case State::Foreign:
        if (!m_folderOurs)
            return foreignFileText(m_path, m_owner)
                   + QStringLiteral(" (it is not replaced: its folder is not yours alone)");
        if (m_error != 0)
            return foreignFileText(m_path, m_owner)
                   + QStringLiteral(" (it cannot be opened: %1; whether a client of that account holds it cannot be told, "
                                    "so it is not replaced)")
                         .arg(errorText(m_error));
        return foreignFileText(m_path, m_owner);
    case State::NotAFile:
        return QStringLiteral("%1 is not a plain file (a link, a folder or another kind, user %2's): remove it while no "
                              "client runs")
            .arg(m_path, accountName(m_owner));
    case State::ReadOnly:
        return QStringLiteral("%1 cannot be made: its folder takes no new file (%2)").arg(m_path, errorText(m_error));
    case State::Failed:
        return QStringLiteral("%1 cannot be locked (%2)").arg(m_path, errorText(m_error));
    }
    return {};
}

} // namespace kv
