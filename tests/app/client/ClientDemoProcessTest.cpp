// kvclient as a process on an X display (xvfb-run, xcb) with its embedded world and the
// autopilot: it walks the page's whole road by itself, prints one "demo: …" line with the
// times and the bytes moved, saves screenshots of the device window, the video window and the
// photo viewer, and leaves with 0. Its downloads go to a download folder of its own, never the
// user's, and every screenshot must show a picture.

#include "tests/app/client/ClientHome.h"
#include "platform/gui/ScreenPicture.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"

#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A home for one demo run (its settings with the embedded world on free ports, the permission
// alert answered, a private runtime folder) and the client's environment for it.
void prepareDemo(const QTemporaryDir &home, const QString &shots, QProcessEnvironment &env)
{
    const quint16 ports = kv::test::freePortRun(13);
    ASSERT_NE(ports, 0);
    const QByteArray settings = kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports);
    ASSERT_FALSE(settings.isEmpty());
    ASSERT_TRUE(kv::test::prepareLaunchedHome(home, settings));

    env = kv::test::clientEnvironment(home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("KV_AUTOPILOT"), QStringLiteral("1"));
    env.insert(QStringLiteral("KV_DEMO_SHOTS"), shots);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the session's keyring is not this test's
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
}

// One demo run to its end (a hang guard of four minutes): what it printed, how it ended, and
// its "demo: …" lines.
struct DemoRun
{
    bool ended = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString output;
    QString errors;
    QStringList summaries;
};

DemoRun runDemo(const QProcessEnvironment &env, const QString &program, const QStringList &arguments)
{
    DemoRun run;
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(program, arguments);
    if (!client.waitForStarted(10000)) {
        run.errors = client.errorString();
        return run;
    }
    run.ended = client.waitForFinished(240000);
    if (!run.ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    run.status = client.exitStatus();
    run.code = client.exitCode();
    run.output = QString::fromUtf8(client.readAllStandardOutput());
    run.errors = QString::fromUtf8(client.readAllStandardError()).right(4000);
    for (const QString &line : run.output.split(u'\n'))
        if (line.startsWith(QStringLiteral("demo: ")))
            run.summaries.append(line);
    return run;
}

QStringList xvfbRun()
{
    return {QStringLiteral("xvfb-run"), QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24 -noreset"),
            QStringLiteral(KV_CLIENT_BINARY)};
}

// The displays the demo runs on: one as this machine's X server offers it, and one where the
// client can make no OpenGL context (no GL integration, as on a remote X display or a virtual
// machine without it), where its windows draw in software and the road still goes through.
struct DemoDisplay
{
    const char *name;
    bool openGl;
};

class ClientDemoProcessDisplays : public ::testing::TestWithParam<DemoDisplay>
{
};

INSTANTIATE_TEST_SUITE_P(Displays, ClientDemoProcessDisplays,
                         ::testing::Values(DemoDisplay{"WithOpenGl", true}, DemoDisplay{"WithoutOpenGl", false}),
                         [](const ::testing::TestParamInfo<DemoDisplay> &info) { return std::string(info.param.name); });

TEST_P(ClientDemoProcessDisplays, TheAutopilotWalksTheWholeRoadOnAnXDisplay)
{
#if defined(KV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    // A run that cannot reach an X display fails under CI instead of skipping unnoticed.
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "no xvfb-run under CI: scripts/setup installs it";
        GTEST_SKIP() << "no xvfb-run";
    }
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString shots = home.filePath(QStringLiteral("shots"));
    QProcessEnvironment env;
    ASSERT_NO_FATAL_FAILURE(prepareDemo(home, shots, env));
    if (!GetParam().openGl)
        env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));

    QStringList command = xvfbRun();
    const DemoRun run = runDemo(env, command.takeFirst(), command);
    const QString &output = run.output;
    ASSERT_TRUE(run.ended) << output.toStdString() << run.errors.toStdString();
    // xvfb-run hands on the client's end: a client a signal ended leaves 128 and its number.
    EXPECT_LT(run.code, 128) << "ended by signal " << run.code - 128 << "\n" << run.errors.toStdString();
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.code, 0) << output.toStdString() << run.errors.toStdString();

    // One summary line: every step with its time, then the bytes moved.
    ASSERT_EQ(run.summaries.size(), 1) << output.toStdString();
    const QString summary = run.summaries.first();
    EXPECT_FALSE(summary.contains(QStringLiteral("failed"))) << summary.toStdString();
    for (const char *step : {"signed in ", "page loaded ", "root listed ", "downloaded ", "uploaded ", "copied ", "moved ",
                             "video played ", "picture shown ", "local file deleted ", "total "})
        EXPECT_TRUE(summary.contains(QLatin1String(step))) << step << ": " << summary.toStdString();
    EXPECT_TRUE(summary.contains(QRegularExpression(QStringLiteral("; \\d+ bytes down in \\d+\\.\\d s, 70000 bytes up in \\d+\\.\\d s$"))))
        << summary.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("kvclient: screenshots in ") + shots)) << output.toStdString();

    // The road's downloads (checked whole by the road itself) went to the download folder of
    // its own home, never to the user's.
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("kvclient: downloads go to /\\S+/road-[^/ ]+/Downloads/"))))
        << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("Downloads")))) << "the road wrote in the user's Downloads";

    // Each screenshot shows a picture: neither blank nor one colour.
    for (const char *name : {"device-window", "video-window", "photo-viewer"}) {
        SCOPED_TRACE(name);
        const QImage shot(shots + u'/' + QLatin1String(name) + QStringLiteral(".png"));
        ASSERT_FALSE(shot.isNull());
        EXPECT_GE(shot.width(), 300);
        EXPECT_GE(kv::distinctColours(shot), 3);
    }
    // The photo viewer showed the picture the box holds (green beside yellow), not one of its own.
    const QImage viewer(shots + QStringLiteral("/photo-viewer.png"));
    EXPECT_TRUE(kv::showsColour(viewer, Qt::green) && kv::showsColour(viewer, Qt::yellow));
    // The screenshot folder holds the screenshots and nothing of the road's own making.
    const QStringList leftOver = QDir(shots).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_EQ(leftOver.filter(QRegularExpression(QStringLiteral("\\.png$"))), leftOver) << leftOver.join(u' ').toStdString();
}

// The same road on a computer without any network: a network namespace holding only the
// loopback interface, up, with no route out. The embedded world never leaves 127.0.0.0/8, so
// the box opens and the whole road goes through.
TEST(ClientDemoProcess, TheRoadGoesThroughWithOnlyTheLoopbackInterface)
{
#if defined(KV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()) {
        if (ci)
            FAIL() << "no xvfb-run under CI: scripts/setup installs it";
        GTEST_SKIP() << "no xvfb-run";
    }
    // Entering the namespace and lifting its loopback interface, checked on its own, so a
    // machine that cannot make one is told apart from a client that fails in it. CI runs as
    // root on a machine that can: there it must work.
    const QString enter = QStringLiteral("ip link set lo up && ! ip -4 route show default | grep -q . && exec \"$@\"");
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"), enter,
                                            QStringLiteral("sh"), QStringLiteral("true")});
    const bool probed = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    if (!probed) {
        const QString why = QString::fromUtf8(probe.readAllStandardError()) + probe.errorString();
        if (ci)
            FAIL() << "no network namespace with only the loopback interface under CI: " << why.toStdString();
        GTEST_SKIP() << "no network namespace here (needs root): " << why.toStdString();
    }

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString shots = home.filePath(QStringLiteral("shots"));
    QProcessEnvironment env;
    ASSERT_NO_FATAL_FAILURE(prepareDemo(home, shots, env));
    const DemoRun run = runDemo(env, QStringLiteral("unshare"),
                                QStringList{QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"), enter,
                                            QStringLiteral("sh")}
                                    + xvfbRun());
    ASSERT_TRUE(run.ended) << run.output.toStdString() << run.errors.toStdString();
    EXPECT_EQ(run.code, 0) << run.output.toStdString() << run.errors.toStdString();
    ASSERT_EQ(run.summaries.size(), 1) << run.output.toStdString();
    const QString summary = run.summaries.first();
    EXPECT_FALSE(summary.contains(QStringLiteral("failed"))) << summary.toStdString();
    for (const char *step : {"box signed in ", "page loaded ", "root listed ", "downloaded ", "total "})
        EXPECT_TRUE(summary.contains(QLatin1String(step))) << step << ": " << summary.toStdString();
    const QImage shot(shots + QStringLiteral("/device-window.png"));
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(kv::distinctColours(shot), 3);
}

} // namespace
