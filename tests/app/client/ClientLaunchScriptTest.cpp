// scripts/launch, which scripts/run ends in, ends with the client's own exit code: also when
// the X server that xvfb-run started ended under the client, where xvfb-run itself ends with 1
// whatever its command's code (it fails to stop the server that is gone). A signal it passes
// on reaches the client once the client catches it, also when it came during the client's
// start.

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Stands in for the client: with "end-server" the X server xvfb-run started (a child of its
// parent or grandparent) is stopped, and the stand-in waits until it has ended, before it ends
// with the code it was given.
constexpr char kStandIn[] = R"(#!/bin/sh
if [ "$1" = end-server ]; then
  for p in $PPID $(ps -o ppid= -p $PPID); do x=$(pgrep -P $p -x Xvfb) && break; done
  [ -n "$x" ] || exit 90
  kill -TERM "$x"
  while [ -d "/proc/$x" ] && ! grep -q ') Z ' "/proc/$x/stat" 2>/dev/null; do sleep 0.05; done
fi
exit "$2"
)";

// Stands in for a client whose start takes a while before it catches SIGTERM, and which then
// ends with 5 on it: the signal delivered before that would end it at once. It says it started
// in a file beside it.
constexpr char kSlowStandIn[] = R"(#!/bin/sh
: >"$0.started"
sleep 2
trap 'exit 5' TERM
while :; do sleep 0.1; done
)";

QString writeStandIn(const QTemporaryDir &folder, const char *text)
{
    const QString path = folder.filePath(QStringLiteral("client"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0)
        return QString();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(LaunchScript, EndsWithTheClientsOwnCodeWhereverItsXServerWent)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString standIn = writeStandIn(folder, kStandIn);
    ASSERT_FALSE(standIn.isEmpty());
    const struct
    {
        const char *what;
        const char *server;
        int code;
    } rows[] = {
        {"the X server ends after the client, which failed with 3", "keep-server", 3},
        {"the X server ended under the client, which then quit in order with 0", "end-server", 0},
        {"the X server ended under the client, which then ended with 4", "end-server", 4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // No display: the client runs under xvfb-run, as scripts/run starts it on a machine without one.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QLatin1String(name));
        QProcess launch;
        launch.setProcessEnvironment(environment);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(QStringLiteral(KV_LAUNCH_SCRIPT), {standIn, QLatin1String(row.server), QString::number(row.code)});
        ASSERT_TRUE(launch.waitForStarted());
        // A hang guard.
        ASSERT_TRUE(launch.waitForFinished(60000)) << "scripts/launch did not end";
        EXPECT_EQ(launch.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launch.exitCode(), row.code) << launch.readAll().toStdString();
    }
}

// SIGTERM comes as the client starts, before it set its handler: the launcher holds it until
// the client catches it, and the client ends as it does on the signal, not killed by it.
TEST(LaunchScript, ASignalDuringTheClientsStartWaitsUntilItCatchesIt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString standIn = writeStandIn(folder, kSlowStandIn);
    ASSERT_FALSE(standIn.isEmpty());
    // A display named: no X server of its own, the stand-in makes no X call.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.setProcessChannelMode(QProcess::MergedChannels);
    launch.start(QStringLiteral(KV_LAUNCH_SCRIPT), {standIn});
    ASSERT_TRUE(launch.waitForStarted());
    // Once the stand-in started (a hang guard only).
    for (int wait = 0; wait < 600 && !QFile::exists(standIn + QStringLiteral(".started")); ++wait)
        QThread::msleep(50);
    ASSERT_TRUE(QFile::exists(standIn + QStringLiteral(".started")));
    ASSERT_EQ(::kill(pid_t(launch.processId()), SIGTERM), 0);
    ASSERT_TRUE(launch.waitForFinished(60000)) << "scripts/launch did not end";
    EXPECT_EQ(launch.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launch.exitCode(), 5) << launch.readAll().toStdString();
}

} // namespace
