// The X server may go between the client's check that it answers and the toolkit's connection
// to it, or after that, before the client takes the loss over: the start ends as for a display
// that never answered, with 2 and one line naming it (also in the log), never with the
// toolkit's advice to reinstall and its abort, nor through Xlib's exit(). The child (this
// binary again) makes its application object on a display no server serves, as the client
// would once its server went, or on one the test ends under it.

#include "app/client/KVClientApplication.h"
#include "app/client/KVStartupCheck.h"
#include "tests/support/gui/PrivateXServer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib's names are macros.
#include <X11/Xlib.h>

namespace {

constexpr int kDisplayGoneNoLog = 10;
constexpr int kDisplayGoneConnected = 11;

// Its details routed to the log as the client's are, then the application object made.
const bool g_displayGoneChild = [] {
    const char *log = std::getenv("KV_DISPLAY_GONE_LOG");
    if (!log || !*log)
        return false;
    if (KVStartupCheck::routeDetails(QProcessEnvironment::systemEnvironment(), QString::fromLocal8Bit(log)).logFile.isEmpty())
        ::_exit(kDisplayGoneNoLog);
    static int argc = 1;
    static char name[] = "kvclient";
    static char *argv[] = {name, nullptr};
    KVClientApplication::installSignalHandlers(); // as main() does first
    KVStartupCheck::beginConnecting();
    new QApplication(argc, argv);
    KVStartupCheck::connected();
    if (!std::getenv("KV_DISPLAY_GONE_LATER"))
        ::_exit(kDisplayGoneConnected);
    KVStartupCheck::endTheStartIfTheDisplayGoes();
    std::printf("ready\n");
    std::fflush(stdout);
    // X calls, as the start goes on making them, until the test ended the server (a hang guard
    // of about a minute).
    Display *display = qApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    for (int call = 0; call < 60000; ++call) {
        XSync(display, False);
        ::usleep(1000);
    }
    ::_exit(kDisplayGoneConnected);
}();

// The child with its details routed to `log`, on `display`.
QProcessEnvironment childEnvironment(const QString &log, const QString &display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_DISPLAY_GONE_LOG"), log);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.remove(QStringLiteral("KV_VERBOSE"));
    return environment;
}

void expectTheStartEndedWithoutTheDisplay(QProcess &child, const QString &display, const QString &log)
{
    const QByteArray said = child.readAllStandardError();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(child.exitCode(), KVStartupCheck::kExitNoDisplay) << said.toStdString();
    const QByteArray line = QStringLiteral("the X display %1 (DISPLAY) went away as the client started").arg(display).toUtf8();
    EXPECT_TRUE(said.contains(line)) << said.toStdString();
    EXPECT_FALSE(said.contains("Reinstalling")) << said.toStdString();
    EXPECT_FALSE(said.contains("XIO")) << said.toStdString();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(line));
}

TEST(ClientDisplayGoneAtStart, EndsAsADisplayThatDoesNotAnswer)
{
    // A display number no X server serves on this machine.
    int unserved = 400;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unserved))
           || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(unserved)))
        ++unserved;
    const QString display = QStringLiteral(":%1").arg(unserved);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString log = folder.filePath(QStringLiteral("kvclient.log"));
    QProcess child;
    child.setProcessEnvironment(childEnvironment(log, display));
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child never ended";
    expectTheStartEndedWithoutTheDisplay(child, display, log);
}

// The toolkit connected, and the server goes before the client took the loss over.
TEST(ClientDisplayGoneAtStart, AfterTheToolkitConnectedEndsTheSame)
{
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString log = folder.filePath(QStringLiteral("kvclient.log"));
    QProcessEnvironment environment = childEnvironment(log, server.display());
    environment.insert(QStringLiteral("KV_DISPLAY_GONE_LATER"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray said;
    for (int second = 0; second < 60 && !said.contains("ready") && child.state() == QProcess::Running; ++second) {
        child.waitForReadyRead(1000);
        said += child.readAllStandardOutput();
    }
    ASSERT_TRUE(said.contains("ready")) << child.readAllStandardError().toStdString();
    server.end(false);
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child never ended";
    expectTheStartEndedWithoutTheDisplay(child, server.display(), log);
}

// A write to a connection whose other end went, as the X library's to a server that ended
// between its look at the socket and its write, fails with EPIPE and the client lives: the
// signal would end it before the display's loss could be taken over. In a child forked for it,
// which calls nothing but the handlers' installation and the write.
TEST(ClientDisplayGoneAtStart, AWriteToAConnectionWhoseOtherEndWentFailsAndTheClientLives)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KVClientApplication::installSignalHandlers();
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            ::_exit(3);
        ::close(ends[1]);
        const ssize_t wrote = ::write(ends[0], "x", 1);
        ::_exit(wrote == -1 && errno == EPIPE ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
