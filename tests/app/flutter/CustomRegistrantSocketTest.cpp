/*
 * Runs the registrant in the test process and puts calls to it from a separate program over a
 * local socket, so each answer crosses a real process boundary. The fixture registers the handlers
 * on a messenger, lets the transport listen on a socket for that messenger, and starts the program
 * with the socket's name and a channel, method and arguments. The program's output lines, exit
 * code and running time come back as one record, which the tests compare with the expected JSON.
 * This works only while the test's own event loop turns, because caller and callee wait on each
 * other.
 */
#include "app/flutter/CustomRegistrant.h"

#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/LocalSocketTransport.h"
#include "platform/gui/RecordingInputInjector.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/StandInDesktop.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>

#include <gtest/gtest.h>

using kv::flutter::BinaryMessenger;
using kv::flutter::FlutterFrame;
using kv::flutter::LocalSocketTransport;

namespace {

struct ProgramRun
{
    // Stays -1 until the process has ended, so a record that was never filled can't pass for a
    // successful run.
    int exitCode = -1;
    QList<QJsonObject> lines;
    qint64 elapsedMs = 0;
};

// The registrant of a Flutter window whose interface is another process: kv-flutter-call on
// the messenger's socket.
class RegistrantOverSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
        registrant = CustomRegistrant::create(std::make_shared<kv::RecordingInputInjector>(), desktop.makeInhibitor());
        // Handlers go onto the messenger before the transport listens, so a client that connects
        // at once already finds them.
        registrant->registerWith(messenger);
        // The process id keeps test processes running side by side from claiming the same socket
        // name.
        socketName = QStringLiteral("kv-flutter-test-%1").arg(QCoreApplication::applicationPid());
        ASSERT_TRUE(transport.listen(socketName));
    }

    // Runs the program while this process's event loop serves the socket.
    ProgramRun call(const QStringList &arguments)
    {
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        process.start(QStringLiteral(KV_FLUTTER_CALL), QStringList{socketName} + arguments);
        // A blocking wait on the process would stall the event loop that has to answer it, and the
        // program would sit there until its own timeout.
        EXPECT_TRUE(kv::test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15000));
        ProgramRun run;
        run.elapsedMs = clock.elapsed();
        run.exitCode = process.exitCode();
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            // Output ending in a newline splits into a last empty piece, which must not count as a
            // line. A line that isn't a JSON object still counts, as an empty object.
            if (!line.isEmpty())
                run.lines.append(QJsonDocument::fromJson(line).object());
        }
        return run;
    }

    kv::test::StandInDesktop desktop{QStringLiteral("kv-registrant-socket-test")};
    std::shared_ptr<BinaryMessenger> messenger = BinaryMessenger::create();
    std::shared_ptr<CustomRegistrant> registrant;
    // Declared after the messenger because its initializer uses it; members are initialized in
    // declaration order.
    LocalSocketTransport transport{messenger};
    QString socketName;
};

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

TEST_F(RegistrantOverSocket, TheSocketIsTheUsersOnlyAndTheNameIsOneComponent)
{
    const QFileInfo info(transport.fullServerName());
    EXPECT_EQ(info.absolutePath(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // The mask covers read and write for group and others, so one such bit makes the result
    // nonzero and fails the test.
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther), 0);
    LocalSocketTransport other(messenger);
    for (const char *name : {"", "../x", "a/b", ".."})
        EXPECT_FALSE(other.listen(QString::fromLatin1(name))) << name;
}

TEST_F(RegistrantOverSocket, CallsFromAnotherProcessGetTheirAnswers)
{
    ProgramRun run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("nas_list"), QStringLiteral("{\"token\":\"\"}")});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 1);
    EXPECT_EQ(run.lines[0], json(R"({"result":{"deviceList":[],"msg":"未获取到tarnToken"}})"));

    run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("wake_up")});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 1);
    EXPECT_EQ(run.lines[0], json(R"({"result":{"status":1}})"));
    // The time includes starting the program, so only a lower bound is checked: the answer may not
    // arrive before a second has passed.
    EXPECT_GE(run.elapsedMs, 1000);

    run = call({CustomRegistrant::kEventChannelName, QStringLiteral("listen"), QStringLiteral("null"), QStringLiteral("--linger"), QStringLiteral("300")});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 2);
    // Order matters here: the event sent on listening is printed ahead of the reply to the listen
    // call itself.
    EXPECT_EQ(run.lines[0], json(R"({"event":{"result":"hello from mac","channel":"tarn_event_channel"}})"));
    EXPECT_EQ(run.lines[1], json(R"({"result":null})"));

    run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("key_state"), QStringLiteral("{\"keycode\":\"x\"}")});
    ASSERT_EQ(run.lines.size(), 1);
    // Only the error's code is compared, so its message can change without breaking this.
    EXPECT_EQ(run.lines[0].value(QStringLiteral("error")).toObject().value(QStringLiteral("code")), QStringLiteral("bad_args"));

    run = call({QStringLiteral("no_such_channel"), QStringLiteral("x")});
    // An unregistered channel is answered at once with a line saying so, unlike an unknown method
    // on a registered channel, which leaves the caller to time out.
    EXPECT_EQ(run.lines, QList<QJsonObject>{json(R"({"noAnswer":true})")});
}

TEST_F(RegistrantOverSocket, AnUnknownMethodGetsNothingAndLeavesNothingPending)
{
    const ProgramRun run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("no_such_method"), QStringLiteral("{}"),
                          QStringLiteral("--timeout"), QStringLiteral("1000")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.lines.isEmpty());
    EXPECT_GE(run.elapsedMs, 1000);
    EXPECT_EQ(messenger->pendingReplies(), 0);
}

TEST_F(RegistrantOverSocket, ASecondClientIsRefusedAndABrokenOneDropped)
{
    QLocalSocket first;
    first.connectToServer(transport.fullServerName());
    ASSERT_TRUE(first.waitForConnected(2000));
    // The client can count as connected before the server has accepted it; accepting needs the
    // event loop, so the test waits for the transport's side too.
    ASSERT_TRUE(kv::test::waitUntil([&] { return transport.hasClient(); }));

    ProgramRun run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("wake_up"), QStringLiteral("null"),
                    QStringLiteral("--timeout"), QStringLiteral("2000")});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.lines.isEmpty());
    EXPECT_EQ(first.state(), QLocalSocket::ConnectedState);

    // A frame over the size limit drops the client; the next one is served.
    QByteArray oversized(4, '\xff');
    // Four 0xff bytes are all that is sent; the client is dropped on these alone, with no payload
    // following.
    first.write(oversized);
    ASSERT_TRUE(kv::test::waitUntil([&] { return first.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_FALSE(transport.hasClient());

    run = call({CustomRegistrant::kMethodChannelName, QStringLiteral("nas_list"), QStringLiteral("{\"token\":\"\"}")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.lines.size(), 1);
}
