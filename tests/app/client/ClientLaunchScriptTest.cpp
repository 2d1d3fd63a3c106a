// scripts/launch, which scripts/run ends in, ends with the client's own exit code: also when
// the X server that xvfb-run started ended under the client, where xvfb-run itself ends with 1
// whatever its command's code (it fails to stop the server that is gone).

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

TEST(LaunchScript, EndsWithTheClientsOwnCodeWhereverItsXServerWent)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString standIn = folder.filePath(QStringLiteral("client"));
    {
        QFile file(standIn);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kStandIn);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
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

} // namespace
