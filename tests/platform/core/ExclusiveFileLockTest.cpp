// The client's one lock rule: whoever tries at the same moment, exactly one holds the lock; a
// holder that dies lets go; another account's file at the name is replaced only when proven
// free, and otherwise named with its owner and the mend, never taken for a client that runs.

#include "platform/core/ExclusiveFileLock.h"
#include "tests/support/ScratchMounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace exclusive_file_lock_test {
namespace {

using kv::ExclusiveFileLock;
using State = ExclusiveFileLock::State;

// The account the tests act as besides root: "nobody" where it exists, else 65534.
uid_t otherUid()
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}
gid_t otherGid()
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_gid : 65534;
}

// Runs `work` with another account's ids on this thread alone (through the kernel directly,
// as glibc would change the whole process); false when it could not.
bool becomeOnThisThread(uid_t uid, gid_t gid)
{
    return ::syscall(SYS_setresgid, gid, gid, gid) == 0 && ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

struct Try
{
    bool became = true;
    bool held = false;
    State state = State::Unlocked;
    QString problem;
};

// `takers` holders, each with a description of its own and on a thread of its own (as the
// account `uid` when it is not root), try the lock at one moment; each keeps what it got until
// all have tried.
std::vector<Try> tryAtOnce(const QString &path, int takers, uid_t uid = 0, gid_t gid = 0)
{
    std::vector<Try> tries(static_cast<size_t>(takers));
    std::latch ready(takers);
    std::latch tried(takers);
    std::vector<std::thread> threads;
    for (int i = 0; i < takers; ++i) {
        threads.emplace_back([&, i] {
            Try &mine = tries[size_t(i)];
            if (uid != 0)
                mine.became = becomeOnThisThread(uid, gid);
            ExclusiveFileLock lock(path);
            ready.arrive_and_wait();
            mine.held = lock.tryLock();
            mine.state = lock.state();
            mine.problem = lock.problem();
            tried.arrive_and_wait();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return tries;
}

int holders(const std::vector<Try> &tries)
{
    int count = 0;
    for (const Try &one : tries)
        count += one.held ? 1 : 0;
    return count;
}

uid_t ownerOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
}

// A file of root's at the path, as a run with sudo leaves it: `mode` 0644 (as this lock makes
// its files) or 0600 (unreadable to the user).
bool leaveRootsFile(const QString &path, mode_t mode)
{
    QFile::remove(path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode);
    ::close(fd);
    return true;
}

// The rounds every file system must pass: a new lock, the user's own file, another account's
// file proven free, and one a client of that account holds. As root, the takers act as
// another account and root plays the account that left its file.
void expectOneHolderEveryRound(const QString &folder, int rounds)
{
    const QString path = QDir(folder).filePath(QStringLiteral("box.lock"));
    const int takers = 4;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(path);
        const auto fresh = tryAtOnce(path, takers);
        ASSERT_EQ(holders(fresh), 1) << "round " << round << ", no lock file yet";
        const auto again = tryAtOnce(path, takers);
        ASSERT_EQ(holders(again), 1) << "round " << round << ", the user's own lock file";
        for (const Try &one : again) {
            if (!one.held) {
                ASSERT_EQ(one.state, State::HeldElsewhere) << one.problem.toStdString();
            }
        }
    }
    if (::geteuid() != 0)
        return;
    const uid_t uid = otherUid();
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), uid, otherGid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(leaveRootsFile(path, 0644));
        const auto tries = tryAtOnce(path, takers, uid, otherGid());
        ASSERT_TRUE(tries.front().became);
        ASSERT_EQ(holders(tries), 1) << "round " << round << ", root's file no client holds";
        ASSERT_EQ(ownerOf(path), uid) << "the new lock is the user's own";
    }
    // Root's client holds its file: nobody else gets in, and each is told that a client holds it.
    for (int round = 0; round < std::max(1, rounds / 10); ++round) {
        ASSERT_TRUE(leaveRootsFile(path, 0644));
        ExclusiveFileLock roots(path);
        ASSERT_TRUE(roots.tryLock()) << roots.problem().toStdString();
        const auto tries = tryAtOnce(path, takers, uid, otherGid());
        ASSERT_EQ(holders(tries), 0) << "round " << round << ", root's client holding its file";
        for (const Try &one : tries) {
            EXPECT_EQ(one.state, State::HeldElsewhere);
            EXPECT_TRUE(one.problem.contains(QStringLiteral("user root (0)"))) << one.problem.toStdString();
        }
        ASSERT_EQ(ownerOf(path), uid_t(0)) << "a held file stays where it is";
    }
}

TEST(ExclusiveFileLock, ExactlyOneOfThoseTryingAtOneMomentHoldsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0); // the other account reaches in
    const QString folder = dir.filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    expectOneHolderEveryRound(folder, 200);
    // No round left a file behind it but the lock itself.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("box.lock")});
}

// On btrfs the device a file's stat names is not the one the kernel's list of locks names: a
// rule that matched the two would take a held lock for a free one there.
TEST(ExclusiveFileLock, ExactlyOneHoldsItOnBtrfs)
{
    if (!kv::test::OwnMountNamespace::inside())
        return kv::test::OwnMountNamespace::runCurrentTest();
    const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.btrfs"), {QStringLiteral("/usr/sbin"),
                                                                                       QStringLiteral("/sbin"),
                                                                                       QStringLiteral("/usr/bin")});
    if (mkfs.isEmpty())
        GTEST_SKIP() << "no mkfs.btrfs (the btrfs-progs package) to make a btrfs image with";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0); // the other account reaches in
    const QString image = dir.filePath(QStringLiteral("btrfs.img"));
    {
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(128LL * 1024 * 1024)); // about the least btrfs takes
    }
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(mkfs, {QStringLiteral("-q"), QStringLiteral("-f"), image});
    ASSERT_TRUE(make.waitForFinished(120000));
    if (make.exitCode() != 0)
        GTEST_SKIP() << "mkfs.btrfs made no image: " << make.readAll().trimmed().toStdString();
    const QString mountPoint = dir.filePath(QStringLiteral("mnt"));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    if (!kv::test::ReadOnlyFolder::mount({QStringLiteral("-o"), QStringLiteral("loop"), QStringLiteral("-t"),
                                          QStringLiteral("btrfs"), image, mountPoint}))
        GTEST_SKIP() << "this machine mounts no btrfs image (no loop device, or no btrfs in the kernel)";
    ASSERT_EQ(::chmod(QFile::encodeName(mountPoint).constData(), 0755), 0);
    const QString folder = QDir(mountPoint).filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    expectOneHolderEveryRound(folder, 100);
    QProcess::execute(QStringLiteral("umount"), {mountPoint});
}

TEST(ExclusiveFileLock, AHolderThatDiesLetsGo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("box.lock"));
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ExclusiveFileLock lock(path);
        const char held = lock.tryLock() ? 'y' : 'n';
        if (::write(toParent[1], &held, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(toParent[1]);
    char held = 0;
    ASSERT_EQ(::read(toParent[0], &held, 1), 1);
    ::close(toParent[0]);
    ASSERT_EQ(held, 'y');
    ExclusiveFileLock second(path);
    EXPECT_FALSE(second.tryLock());
    EXPECT_EQ(second.state(), State::HeldElsewhere);
    EXPECT_TRUE(second.problem().contains(QStringLiteral("held by another client"))) << second.problem().toStdString();
    // Killed, as a crash or a host gone away ends it: nothing is left to clear by hand.
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(second.tryLock()) << second.problem().toStdString();
    // Let go, it lets the next one in as well.
    second.unlock();
    ExclusiveFileLock third(path);
    EXPECT_TRUE(third.tryLock()) << third.problem().toStdString();
}

// What a replacement of the lock file that a kill cut short leaves: its new file under a
// temporary name beside the lock, made and locked as the replacement makes it, by a child that
// is then killed, or kept alive holding it. The temporary name, empty when it was not made.
struct Replacement
{
    pid_t pid = -1;
    QString path;
};

Replacement replacementCutShort(const QString &lockPath, bool killed)
{
    // Made before the fork: the child only makes system calls.
    QByteArray name = QFile::encodeName(lockPath) + ".new-XXXXXX";
    name += '\n';
    int toParent[2];
    if (::pipe(toParent) != 0)
        return {};
    const pid_t child = ::fork();
    if (child < 0)
        return {};
    if (child == 0) {
        name[name.size() - 1] = '\0';
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fchmod(fd, 0644) != 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
            ::_exit(1);
        name[name.size() - 1] = '\n';
        if (::write(toParent[1], name.constData(), size_t(name.size())) != name.size())
            ::_exit(1);
        for (;;)
            ::pause();
    }
    name.clear();
    ::close(toParent[1]);
    char c = 0;
    while (::read(toParent[0], &c, 1) == 1 && c != '\n')
        name += c;
    ::close(toParent[0]);
    Replacement made{child, QFile::decodeName(name)};
    if (killed) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        made.pid = -1;
    }
    return made;
}

// Each lock removes what replacements cut short by a kill left beside it, and only that: a
// plain file under this lock's temporary name that nobody holds (the user's own new file, or
// the other account's file swapped out), while no replacement is under way.
TEST(ExclusiveFileLock, ALockRemovesWhatReplacementsCutShortLeft)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const QString path = QDir(folder).filePath(QStringLiteral("box.lock"));
    const auto plain = [&](const QString &name) {
        QFile file(QDir(folder).filePath(name));
        return file.open(QIODevice::WriteOnly) ? file.fileName() : QString();
    };
    std::vector<pid_t> holders;
    const bool root = ::geteuid() == 0;
    struct Case
    {
        const char *what;
        std::function<QString()> leave; // the path it left
        bool removed;
    } cases[] = {
        {"a killed replacement's new file", [&] { return replacementCutShort(path, true).path; }, true},
        {"another killed replacement's", [&] { return replacementCutShort(path, true).path; }, true},
        {"one a live process still holds",
         [&] {
             const Replacement live = replacementCutShort(path, false);
             holders.push_back(live.pid);
             return live.path;
         },
         false},
        // What a replacement killed right after its exchange leaves: the other account's file.
        {"another account's file (made only as root)", [&] {
             const QString left = plain(QStringLiteral("box.lock.new-r00t01"));
             if (!root)
                 QFile::remove(left);
             else if (::chown(QFile::encodeName(left).constData(), otherUid(), otherGid()) != 0)
                 return QString();
             return root ? left : QStringLiteral("-");
         },
         true},
        {"another account's file a live process holds (made only as root)", [&] {
             if (!root)
                 return QStringLiteral("-");
             const Replacement live = replacementCutShort(path, false);
             holders.push_back(live.pid);
             return ::chown(QFile::encodeName(live.path).constData(), otherUid(), otherGid()) == 0 ? live.path : QString();
         },
         false},
        {"a link", [&] {
             const QString link = QDir(folder).filePath(QStringLiteral("box.lock.new-L1nk00"));
             return QFile::link(plain(QStringLiteral("kept-target")), link) ? link : QString();
         },
         false},
        {"a folder", [&] {
             const QString made = QDir(folder).filePath(QStringLiteral("box.lock.new-D1r000"));
             return QDir().mkdir(made) ? made : QString();
         },
         false},
        {"another lock's", [&] { return plain(QStringLiteral("journal.lock.new-abc123")); }, false},
        {"five letters", [&] { return plain(QStringLiteral("box.lock.new-abc12")); }, false},
        {"seven letters", [&] { return plain(QStringLiteral("box.lock.new-abc1234")); }, false},
        {"not letters", [&] { return plain(QStringLiteral("box.lock.new-ab.123")); }, false},
        {"the user's own file of another name", [&] { return plain(QStringLiteral("box.lock.old")); }, false},
    };
    // "-": a row this account cannot make.
    QStringList left;
    for (const Case &one : cases) {
        left << one.leave();
        ASSERT_FALSE(left.last().isEmpty()) << one.what;
        if (left.last() != u'-') {
            ASSERT_TRUE(QFileInfo::exists(left.last()) || QFileInfo(left.last()).isSymLink()) << one.what;
        }
    }
    // While a replacement is under way (it holds the folder's lock), nothing goes.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    ASSERT_EQ(::flock(folderFd, LOCK_EX), 0);
    {
        ExclusiveFileLock lock(path);
        ASSERT_TRUE(lock.tryLock()) << lock.problem().toStdString();
    }
    for (const QString &one : std::as_const(left)) {
        if (one != u'-') {
            EXPECT_TRUE(QFileInfo::exists(one) || QFileInfo(one).isSymLink()) << one.toStdString();
        }
    }
    ::close(folderFd);
    // The next lock removes what it may and leaves the rest as it was.
    ExclusiveFileLock lock(path);
    ASSERT_TRUE(lock.tryLock()) << lock.problem().toStdString();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (left[qsizetype(i)] == u'-')
            continue;
        const QFileInfo after(left[qsizetype(i)]);
        EXPECT_EQ(!after.exists() && !after.isSymLink(), cases[i].removed) << left[qsizetype(i)].toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(path));
    for (const pid_t holder : holders) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

// A replacement of another account's lock file killed right after its exchange leaves that
// account's file under the temporary name, and the user's new file, unlocked, at the lock's:
// the next lock takes the name and removes the other account's file. Root plays the account
// that left its file; a child of the user's account replaces it, step by step as a replacement
// does, and is killed once the names are exchanged.
TEST(ExclusiveFileLock, AReplacementKilledRightAfterItsExchangeLeavesNothingForTheNextLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave another account's file";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0); // the other account reaches in
    const QString folder = dir.filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), otherUid(), otherGid()), 0);
    const QString path = QDir(folder).filePath(QStringLiteral("box.lock"));
    ASSERT_TRUE(leaveRootsFile(path, 0644));
    // Made before the fork: the child only makes system calls.
    const QByteArray name = QFile::encodeName(path);
    const QByteArray folderName = QFile::encodeName(folder);
    QByteArray fresh = name + ".new-XXXXXX";
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const uid_t uid = otherUid();
    const gid_t gid = otherGid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct flock readLock = {};
        readLock.l_type = F_RDLCK;
        readLock.l_whence = SEEK_SET;
        struct flock writeLock = readLock;
        writeLock.l_type = F_WRLCK;
        if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(1);
        const int folderFd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int old = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0 || ::flock(folderFd, LOCK_EX) != 0 || old < 0 || ::fcntl(old, F_OFD_SETLK, &readLock) != 0)
            ::_exit(1);
        const int made = ::mkostemp(fresh.data(), O_CLOEXEC);
        if (made < 0 || ::fchmod(made, 0644) != 0 || ::fcntl(made, F_OFD_SETLK, &writeLock) != 0
            || ::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) != 0)
            ::_exit(1);
        fresh += '\n';
        if (::write(toParent[1], fresh.constData(), size_t(fresh.size())) != fresh.size())
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(toParent[1]);
    QByteArray left;
    char c = 0;
    while (::read(toParent[0], &c, 1) == 1 && c != '\n')
        left += c;
    ::close(toParent[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const QString leftPath = QFile::decodeName(left);
    ASSERT_FALSE(leftPath.isEmpty()) << "the replacement did not reach its exchange";
    ASSERT_EQ(ownerOf(leftPath), uid_t(0)) << "root's file lies under the temporary name";
    ASSERT_EQ(ownerOf(path), uid) << "the user's new file lies at the lock's name";

    const auto tries = tryAtOnce(path, 1, uid, gid);
    ASSERT_TRUE(tries.front().became);
    ASSERT_TRUE(tries.front().held) << tries.front().problem.toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftPath)) << "root's swapped-out file stayed";
    EXPECT_EQ(ownerOf(path), uid);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{QStringLiteral("box.lock")});
}

// What stands at the name and cannot be locked is said with whose it is and how to mend it,
// and is left as it is.
TEST(ExclusiveFileLock, WhatCannotBeLockedIsNamedWithItsOwnerAndTheMend)
{
    const bool root = ::geteuid() == 0;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // The user's own folder; as root, the other account is the user and root left its files.
    const uid_t user = root ? otherUid() : ::geteuid();
    const gid_t group = root ? otherGid() : ::getegid();
    const QString userName = ExclusiveFileLock::accountName(user).section(u' ', 0, 0);
    const QString target = dir.filePath(QStringLiteral("target"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    struct Case
    {
        const char *what;
        bool needsRoot;
        mode_t folderMode;
        std::function<bool(const QString &path)> leave;
        State state;
        QStringList said;
    } cases[] = {
        {"root's file the user cannot read", true, 0700, [](const QString &path) { return leaveRootsFile(path, 0600); },
         State::Foreign,
         {QStringLiteral("is owned by user root (0)"), QStringLiteral("sudo"), QStringLiteral("chown ") + userName,
          QStringLiteral("cannot be opened")}},
        {"root's file in a folder others may write in", true, 0777,
         [](const QString &path) { return leaveRootsFile(path, 0644); }, State::Foreign,
         {QStringLiteral("is owned by user root (0)"), QStringLiteral("not yours alone")}},
        {"a link", false, 0700, [&](const QString &path) { return QFile::link(target, path); }, State::NotAFile,
         {QStringLiteral("not a plain file"), QStringLiteral("remove it")}},
        {"a FIFO", false, 0700, [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
         State::NotAFile, {QStringLiteral("not a plain file")}},
        {"a folder", false, 0700, [](const QString &path) { return QDir().mkdir(path); }, State::NotAFile,
         {QStringLiteral("not a plain file")}},
        {"nothing, in a folder that takes no new file", false, 0500, [](const QString &) { return true; },
         State::ReadOnly, {QStringLiteral("takes no new file")}},
    };
    int index = 0;
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        if (one.needsRoot && !root)
            continue;
        const QString folder = dir.filePath(QStringLiteral("folder%1").arg(index++));
        ASSERT_TRUE(QDir().mkdir(folder));
        const QString path = QDir(folder).filePath(QStringLiteral("box.lock"));
        ASSERT_TRUE(one.leave(path));
        ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), user, group), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), one.folderMode), 0);
        struct stat before = {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before) == 0, one.state != State::ReadOnly);
        Try got;
        std::thread as([&] {
            if (root)
                got.became = becomeOnThisThread(user, group);
            ExclusiveFileLock lock(path);
            got.held = lock.tryLock();
            got.state = lock.state();
            got.problem = lock.problem();
        });
        as.join();
        ASSERT_TRUE(got.became);
        EXPECT_FALSE(got.held);
        EXPECT_EQ(got.state, one.state);
        EXPECT_TRUE(got.problem.contains(path)) << got.problem.toStdString();
        EXPECT_FALSE(got.problem.contains(QStringLiteral("another client"))) << got.problem.toStdString();
        for (const QString &said : one.said)
            EXPECT_TRUE(got.problem.contains(said)) << said.toStdString() << " in " << got.problem.toStdString();
        struct stat after = {};
        if (one.state != State::ReadOnly) {
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "left as it is";
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("untouched"));
}

} // namespace
} // namespace exclusive_file_lock_test
