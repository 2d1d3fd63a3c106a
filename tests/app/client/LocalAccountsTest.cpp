// Nothing the client starts lets another account of the computer in: the single-instance
// socket trusts only a place and a peer of this user's own, and the embedded world keeps no
// fixed secret and no open folder.

#include "app/client/KVEmbeddedWorld.h"
#include "app/client/KVSingleInstance.h"
#include "app/utilities/KVFunctionTools.h"
#include "tests/support/Wait.h"
#include "tests/support/FileMode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kv::test::modeOf;

// Runs with no runtime folder and the temporary folder set to a scratch folder of its own.
class WithoutRuntimeFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_runtime = qgetenv("XDG_RUNTIME_DIR");
        m_tmpBefore = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        m_private = m_tmp.filePath(QStringLiteral("kvclient-%1").arg(::geteuid()));
    }
    void TearDown() override
    {
        qputenv("XDG_RUNTIME_DIR", m_runtime);
        if (m_tmpBefore.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_tmpBefore);
    }

    QTemporaryDir m_tmp;
    QString m_private;
    QByteArray m_runtime;
    QByteArray m_tmpBefore;
};

// Whether a second instance, asking from another thread, brings the first forward.
bool secondReopensFirst(KVSingleInstance &first, int *reopened)
{
    first.setOnReopen([reopened] { ++*reopened; });
    std::atomic<int> answer{-1};
    std::thread second([&] {
        KVSingleInstance other;
        answer = other.askRunningInstanceToReopen() ? 1 : 0;
    });
    kv::test::waitUntil([&] { return answer.load() >= 0; }, 5000);
    second.join();
    return answer.load() == 1;
}


// In a forked child: take on the other user's ids, or leave with 2. The child of a process
// with threads calls the kernel directly: the C library's own setuid would first coordinate
// with threads that only the parent has. It never outlives the test by more than a while.
void becomeOrLeave(uid_t uid, gid_t gid)
{
    ::alarm(60);
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
        ::_exit(2);
}

sockaddr_un socketAddress(const QByteArray &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    return address;
}

TEST_F(WithoutRuntimeFolder, TheSocketLivesOnlyInAFolderOfTheUsersOwn)
{
    enum class Place { Missing, Good, OpenToOthers, Link, OtherOwner };
    struct Case
    {
        const char *name;
        Place place;
        bool usable;
    };
    const Case cases[] = {
        {"made when missing", Place::Missing, true},
        {"already there, the user's alone", Place::Good, true},
        {"open to other users", Place::OpenToOthers, false},
        {"a link in the folder's place", Place::Link, false},
        {"another user's folder", Place::OtherOwner, false},
    };
    const QString elsewhere = m_tmp.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_private);
        QDir(m_private).removeRecursively();
        const QByteArray native = QFile::encodeName(m_private);
        switch (c.place) {
        case Place::Missing:
            break;
        case Place::Good:
            ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
            break;
        case Place::OpenToOthers:
            ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
            ASSERT_EQ(::chmod(native.constData(), 0777), 0);
            break;
        case Place::Link:
            ASSERT_TRUE(QFile::link(elsewhere, m_private));
            break;
        case Place::OtherOwner: {
            const passwd *nobody = ::getpwnam("nobody");
            if (::geteuid() != 0 || !nobody)
                continue; // only root can give a folder away
            ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
            ASSERT_EQ(::chown(native.constData(), nobody->pw_uid, nobody->pw_gid), 0);
            break;
        }
        }
        KVSingleInstance first;
        EXPECT_FALSE(first.askRunningInstanceToReopen());
        if (c.usable) {
            EXPECT_EQ(first.serverPath(), m_private + QStringLiteral("/kvclient.instance"));
            ASSERT_TRUE(first.listen());
            EXPECT_EQ(modeOf(m_private), 0700);
            int reopened = 0;
            EXPECT_TRUE(secondReopensFirst(first, &reopened));
            EXPECT_EQ(reopened, 1);
        } else {
            // No socket anywhere another account chose: the client starts as the first, and says why.
            EXPECT_TRUE(first.serverPath().isEmpty());
            EXPECT_FALSE(first.whyNot().isEmpty());
            EXPECT_FALSE(first.listen());
            EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/kvclient.instance")));
        }
    }
}

// A peer of another user on either end is not trusted: neither its "ok" nor its request.
TEST_F(WithoutRuntimeFolder, APeerOfAnotherUserIsNotTrusted)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "another user id is needed: run as root with the user nobody";
        GTEST_SKIP() << "needs root and the user nobody to run a peer as another user";
    }
    // A runtime folder every account may enter, so another user's process can reach the socket.
    const QString shared = m_tmp.filePath(QStringLiteral("shared-runtime"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(m_tmp.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared));
    const QString socketPath = shared + QStringLiteral("/kvclient.instance");
    const QByteArray nativeSocket = QFile::encodeName(socketPath);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // 1. Another user listens where this client looks, and answers "ok" to everything.
    // The child says on a pipe when it listens: its socket file shows up before that.
    int listening[2];
    ASSERT_EQ(::pipe(listening), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(listening[0]);
        becomeOrLeave(uid, gid);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = socketAddress(nativeSocket);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)::write(listening[1], "L", 1);
        ::close(listening[1]);
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                ::_exit(4);
            char buffer[16];
            (void)::read(client, buffer, sizeof buffer);
            (void)::write(client, "ok\n", 3);
            ::close(client);
        }
    }
    ASSERT_GT(server, 0);
    ::close(listening[1]);
    char ready = 0;
    const ssize_t told = ::read(listening[0], &ready, 1); // ends at the child's exit as well
    ::close(listening[0]);
    ASSERT_EQ(told, 1) << "the other user's listener did not start";
    {
        KVSingleInstance mine;
        EXPECT_FALSE(mine.askRunningInstanceToReopen()); // this client does not leave
        EXPECT_FALSE(mine.whyNot().isEmpty());
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    QFile::remove(socketPath);

    // 2. This client listens; another user's request does not bring it forward, this user's does.
    KVSingleInstance first;
    ASSERT_TRUE(first.listen());
    ASSERT_EQ(::chmod(nativeSocket.constData(), 0777), 0); // only the peer check stands in the way
    int reopened = 0;
    first.setOnReopen([&reopened] { ++reopened; });
    const pid_t asker = ::fork();
    if (asker == 0) {
        becomeOrLeave(uid, gid);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = socketAddress(nativeSocket);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(3);
        // The client may close the connection as soon as it sees who asks; a write after that
        // must fail, not end the child by SIGPIPE.
        (void)::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
        char buffer[8];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::_exit(got > 0 ? 5 : 0);
    }
    ASSERT_GT(asker, 0);
    int status = -1;
    ASSERT_TRUE(kv::test::waitUntil([&] { return ::waitpid(asker, &status, WNOHANG) == asker; }, 30000));
    kv::test::waitUntil([] { return false; }, 200);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request got an answer";
    EXPECT_EQ(reopened, 0);
    EXPECT_TRUE(secondReopensFirst(first, &reopened));
    EXPECT_EQ(reopened, 1);
}

// The embedded world draws its secrets afresh in each run and keeps its box's files in a
// folder only this user may enter; a folder a killed run left behind goes at the next start.
TEST_F(WithoutRuntimeFolder, TheEmbeddedWorldKeepsNoFixedSecretAndNoOpenFolder)
{
    // A run that was killed: its process is gone, its folder stayed. A live one's stays.
    qint64 gone = 0;
    for (qint64 pid = 4194000; pid > 30000 && gone == 0; --pid) {
        if (!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            gone = pid;
    }
    ASSERT_NE(gone, 0);
    ASSERT_TRUE(QDir().mkpath(m_private));
    ::chmod(QFile::encodeName(m_private).constData(), 0700);
    const QString leftover = m_private + QStringLiteral("/world-%1-abcdef").arg(gone);
    const QString living = m_private + QStringLiteral("/world-%1-abcdef").arg(::getppid());
    for (const QString &folder : {leftover, living})
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/box/Documents")));

    QStringList sourceTokens;
    QStringList serviceTokens;
    QString firstStorage;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        QString why;
        const std::unique_ptr<KVEmbeddedWorld> world = KVEmbeddedWorld::start(&why);
        ASSERT_TRUE(world) << why.toStdString();
        sourceTokens.append(world->world().box().sourceToken());
        serviceTokens.append(world->serviceToken());
        const QString storage = world->world().box().storageRoot();
        const QString runFolder = QFileInfo(storage).path();
        EXPECT_TRUE(runFolder.startsWith(m_private + QStringLiteral("/world-%1-").arg(::getpid()))) << runFolder.toStdString();
        EXPECT_EQ(modeOf(runFolder), 0700);
        EXPECT_EQ(modeOf(m_private), 0700);
        EXPECT_FALSE(QFileInfo::exists(leftover));
        EXPECT_TRUE(QFileInfo::exists(living));
        if (run == 0)
            firstStorage = storage;
    }
    // The world's folder goes with it.
    EXPECT_FALSE(QFileInfo::exists(firstStorage));
    for (const QString &token : sourceTokens) {
        EXPECT_NE(token, QStringLiteral("7340021"));
        EXPECT_GE(token.toLongLong(), 100000000);
    }
    EXPECT_NE(sourceTokens.value(0), sourceTokens.value(1));
    EXPECT_NE(serviceTokens.value(0), serviceTokens.value(1));
}

// The world's box is made anew in each run, so pictures and documents the client cached of the
// box of an earlier run are forgotten when the world starts: the photo viewer would show a
// picture the new box does not hold. What the client keeps of any other box stays.
TEST_F(WithoutRuntimeFolder, TheEmbeddedWorldForgetsWhatTheClientCachedOfAnEarlierRunsBox)
{
    QString why;
    QString deviceId;
    {
        const std::unique_ptr<KVEmbeddedWorld> first = KVEmbeddedWorld::start(&why);
        ASSERT_TRUE(first) << why.toStdString();
        deviceId = first->world().box().deviceId();
    }
    ASSERT_FALSE(deviceId.isEmpty());
    const QDir area(KVFunctionTools::ourAppDataArea());
    const QString earlier = area.filePath(deviceId + QStringLiteral("/admin/korvi.small.image/01817fd066007ff8d9029bbf5e075b69"));
    const QString otherBox = area.filePath(QStringLiteral("OTHERBOX/admin/korvi.small.image/01817fd066007ff8d9029bbf5e075b69"));
    for (const QString &cached : {earlier, otherBox}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(cached).path()));
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a picture of the earlier box");
    }

    const std::unique_ptr<KVEmbeddedWorld> second = KVEmbeddedWorld::start(&why);
    ASSERT_TRUE(second) << why.toStdString();
    EXPECT_EQ(second->world().box().deviceId(), deviceId);
    EXPECT_FALSE(QFileInfo::exists(earlier));
    EXPECT_TRUE(QFileInfo::exists(otherBox));
    QDir(area.filePath(QStringLiteral("OTHERBOX"))).removeRecursively();
}

} // namespace
