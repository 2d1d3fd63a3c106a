// The X server may go between the client's check that it answers and the toolkit's connection
// to it: the start ends as for a display that never answered, with 2 and one line naming it
// (also in the log), never with the toolkit's advice to reinstall and its abort. The child
// (this binary again) makes its application object on a display no server serves, as the
// client would once its server went.

#include "app/client/KVStartupCheck.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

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
    KVStartupCheck::beginConnecting();
    new QApplication(argc, argv);
    KVStartupCheck::connected();
    ::_exit(kDisplayGoneConnected);
}();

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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_DISPLAY_GONE_LOG"), log);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.remove(QStringLiteral("KV_VERBOSE"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child never ended";
    const QByteArray said = child.readAllStandardError();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(child.exitCode(), KVStartupCheck::kExitNoDisplay) << said.toStdString();
    const QByteArray line = QStringLiteral("the X display %1 (DISPLAY) went away as the client started").arg(display).toUtf8();
    EXPECT_TRUE(said.contains(line)) << said.toStdString();
    EXPECT_FALSE(said.contains("Reinstalling")) << said.toStdString();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(line));
}

} // namespace
