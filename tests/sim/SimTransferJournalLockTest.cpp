// Two clients of one home starting at one moment: exactly one keeps the transfer journal,
// whatever lock file an earlier run left (none, the user's own, another account's that no
// client holds, one a client of that account holds).

#include "sim/transfer/SimTransferJournal.h"
#include "tests/support/QtMessageCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim_transfer_journal_lock_test {
namespace {

using kv::sim::SimTransferJournal;

// `clients` journals, each on a thread of its own (with the account's ids when `uid` is not
// root: through the kernel directly, so that thread alone changes), open the folder at one
// moment; how many kept it, each keeping it until all have tried.
int keptAtOnce(const QString &folder, int clients, uid_t uid, gid_t gid)
{
    std::latch ready(clients);
    std::latch tried(clients);
    std::vector<int> kept(static_cast<size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const bool became = uid == 0
                                || (::syscall(SYS_setresgid, gid, gid, gid) == 0
                                    && ::syscall(SYS_setresuid, uid, uid, uid) == 0);
            SimTransferJournal journal;
            ready.arrive_and_wait();
            kept[size_t(i)] = became && journal.open(folder) && !journal.readOnly() ? 1 : 0;
            tried.arrive_and_wait();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    int count = 0;
    for (int one : kept)
        count += one;
    return count;
}

TEST(SimTransferJournalLock, OfClientsStartingAtOneMomentExactlyOneKeepsTheJournal)
{
    kv::test::QtMessageCapture log; // a line from each client left without a journal
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0); // the other account reaches in
    const QString folder = dir.filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const QString lockPath = QDir(folder).filePath(SimTransferJournal::kLockName);
    for (int round = 0; round < 100; ++round) {
        QFile::remove(lockPath);
        ASSERT_EQ(keptAtOnce(folder, 2, 0, 0), 1) << "round " << round << ", no lock file yet";
        ASSERT_EQ(keptAtOnce(folder, 2, 0, 0), 1) << "round " << round << ", the user's own lock file";
    }
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root, to leave a lock file of another account and to act as a second one";
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // What a run with sudo leaves (root's, readable by all, as clients make it), no client of
    // root's holding it, then one holding it.
    const auto leaveRootsLock = [&] {
        QFile::remove(lockPath);
        const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::fchmod(fd, 0644);
        ::close(fd);
        return fd >= 0;
    };
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(leaveRootsLock());
        ASSERT_EQ(keptAtOnce(folder, 2, nobody->pw_uid, nobody->pw_gid), 1)
            << "round " << round << ", root's lock no client holds";
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(leaveRootsLock());
        SimTransferJournal roots;
        ASSERT_TRUE(roots.open(folder));
        ASSERT_EQ(keptAtOnce(folder, 2, nobody->pw_uid, nobody->pw_gid), 0)
            << "round " << round << ", root's client holding its lock";
    }
}

} // namespace
} // namespace sim_transfer_journal_lock_test
