// The tests' hang guard for child processes: a child that hangs is described (where each of its
// threads waits, and their stacks where gdb can read them) and is killed with the processes it
// started, so a hang in CI says where it was and leaves nothing running.

#include "tests/support/HungChild.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Whether the process runs now: a killed process whose parent has not reaped it yet is a
// zombie, and no longer runs.
bool processRuns(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

// Whether gdb may read another process's stacks here: it is installed, and the kernel lets
// this user attach to a process that is not its own child.
bool gdbMayAttach()
{
    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
        return false;
    QFile scope(QStringLiteral("/proc/sys/kernel/yama/ptrace_scope"));
    if (!scope.open(QIODevice::ReadOnly))
        return true; // no such restriction
    const int level = scope.readAll().trimmed().toInt();
    return level == 0 || (level <= 2 && ::geteuid() == 0);
}

} // namespace

TEST(HungChild, AChildThatHangsIsDescribedAndKilledWithWhatItStarted)
{
    QProcess quick;
    quick.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    ASSERT_TRUE(quick.waitForStarted(10000));
    const kv::test::ChildWait quickWait = kv::test::waitForChild(quick, 60000);
    EXPECT_TRUE(quickWait.ended);
    EXPECT_TRUE(quickWait.hang.isEmpty()) << quickWait.hang.toStdString();

    // A shell that waits for a sleeper of its own: both would run for ten minutes.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString sleeperFile = scratch.filePath(QStringLiteral("sleeper"));
    QProcess child;
    child.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $! > '%1'; echo started; wait").arg(sleeperFile)});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(kv::test::waitUntil([&] { return child.canReadLine() || child.waitForReadyRead(10); }));
    QFile file(sleeperFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t sleeper = pid_t(file.readAll().trimmed().toInt());
    ASSERT_GT(sleeper, 0);
    const pid_t shell = pid_t(child.processId());

    const kv::test::ChildWait wait = kv::test::waitForChild(child, 0);
    EXPECT_FALSE(wait.ended);
    const std::string hang = wait.hang.toStdString();
    EXPECT_TRUE(wait.hang.contains(QStringLiteral("process %1: /bin/sh -c sleep 600").arg(shell))) << hang;
    EXPECT_TRUE(wait.hang.contains(QStringLiteral("process %1: sleep 600").arg(sleeper))) << hang;
    // The shell waits for its child, the sleeper sleeps: where each thread is, by the kernel.
    EXPECT_TRUE(wait.hang.contains(QStringLiteral("\"sleep\" state S waiting in"))) << hang;
    if (gdbMayAttach()) {
        EXPECT_TRUE(wait.hang.contains(QStringLiteral("#0 "))) << "gdb's stacks: " << hang;
    }
    EXPECT_EQ(child.state(), QProcess::NotRunning);
    EXPECT_TRUE(kv::test::waitUntil([&] { return !processRuns(sleeper); })) << "the sleeper was left running";
}
