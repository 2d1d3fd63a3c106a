// kvclient as a process on an X display with a window manager, off the happy road: the
// autopilot's failure road (KV_AUTOPILOT=failures) keeps a local file of the same name, shows
// a running task and one whose box went away in words, shoots the device window with them
// and with the settings open, and sees both finish whole once the box is back; on the bare
// display without a window manager the road goes through too. Started without any display, or with one where
// no X server answers, the client says so in one line and leaves with 2; a settings file that
// is not there is named.

#include "tests/app/client/ClientHome.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A home of its own with the test's settings; the client's environment and how it ended.
class ClientFailureProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        const quint16 ports = kv::test::freePortRun(13);
        ASSERT_NE(ports, 0);
        const QByteArray settings = kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports);
        ASSERT_FALSE(settings.isEmpty());
        ASSERT_TRUE(kv::test::prepareLaunchedHome(home, settings));
        env = kv::test::clientEnvironment(home);
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the session's keyring is not this test's
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("KV_AUTOPILOT"));
        env.remove(QStringLiteral("KV_VERBOSE"));
    }

    // Runs kvclient with `arguments` in front (a wrapper such as xvfb-run, or nothing) until it
    // leaves; false when it had to be killed.
    bool run(const QString &program, const QStringList &arguments, int timeoutMs)
    {
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(program, arguments);
        if (!client.waitForStarted(10000))
            return false;
        const bool ended = client.waitForFinished(timeoutMs);
        if (!ended) {
            client.kill();
            client.waitForFinished(5000);
        }
        output = QString::fromUtf8(client.readAllStandardOutput());
        errors = QString::fromUtf8(client.readAllStandardError());
        exitCode = client.exitCode();
        normalExit = client.exitStatus() == QProcess::NormalExit;
        return ended;
    }

    // The client on a virtual X display, with a window manager or on the bare display (as a
    // computer without a desktop gives it), walking the failure road.
    bool runFailureRoad(bool windowManager = true)
    {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("KV_AUTOPILOT"), QStringLiteral("failures"));
        env.insert(QStringLiteral("KV_DEMO_SHOTS"), shots());
        const QString start = windowManager ? QStringLiteral("openbox >/dev/null 2>&1 & sleep 0.5; exec \"$0\"")
                                            : QStringLiteral("exec \"$0\"");
        return run(QStringLiteral("xvfb-run"),
                   {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24 -noreset"),
                    QStringLiteral("sh"), QStringLiteral("-c"), start, QStringLiteral(KV_CLIENT_BINARY)},
                   300000);
    }

    QString shots() const { return home.filePath(QStringLiteral("shots")); }

    QString summary() const
    {
        for (const QString &line : output.split(u'\n'))
            if (line.startsWith(QStringLiteral("demo: ")))
                return line;
        return {};
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QString output;
    QString errors;
    int exitCode = -1;
    bool normalExit = false;
};

bool requireXServerAndWindowManager()
{
    return !QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()
        && !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty();
}

TEST_F(ClientFailureProcess, TheBoxGoingAwayIsShownInWordsAndTheDownloadFinishesWhenItComesBack)
{
#if defined(KV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    ASSERT_TRUE(requireXServerAndWindowManager()) << "scripts/setup installs xvfb and openbox";
    // The C locale: the client, its windows and the page speak English.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    ASSERT_TRUE(runFailureRoad()) << output.toStdString() << errors.right(4000).toStdString();
    EXPECT_TRUE(normalExit);
    EXPECT_EQ(exitCode, 0) << output.toStdString() << errors.right(4000).toStdString();
    const QString line = summary();
    EXPECT_FALSE(line.isEmpty()) << output.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("failed at"))) << line.toStdString();
    for (const char *step : {"signed-in window shot ", "same name kept ", "running and failed shown ", "settings shown ",
                             "resumed when the box came back ", "full screen fits "})
        EXPECT_TRUE(line.contains(QLatin1String(step))) << step << ": " << line.toStdString();

    // The user's Downloads untouched: the road's own download folder took the file of the same
    // name, the download beside it and the cut-off ones, which the road saw whole.
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("Downloads"))));

    // The three shots: the whole window and nothing beyond it, the bar's blue on top, the
    // listing white with its folders; the failed row's red words in the transfer panel; the
    // dialog over a dimmed page.
    const QImage signedIn(shots() + QStringLiteral("/device-window-signed-in.png"));
    ASSERT_EQ(signedIn.size(), QSize(800, 550));
    EXPECT_EQ(QColor(signedIn.pixel(400, 20)), QColor(0x1f, 0x6f, 0xeb));
    EXPECT_EQ(QColor(signedIn.pixel(300, 500)), QColor(Qt::white));
    const QImage failed(shots() + QStringLiteral("/device-window-failed.png"));
    ASSERT_EQ(failed.size(), QSize(800, 550));
    EXPECT_EQ(QColor(failed.pixel(400, 20)), QColor(0x1f, 0x6f, 0xeb));
    int red = 0;
    for (int y = 48; y < 550; ++y)
        for (int x = 540; x < 800; ++x) {
            const QColor pixel = failed.pixelColor(x, y);
            red += pixel.red() > 150 && pixel.green() < 90 && pixel.blue() < 90;
        }
    EXPECT_GT(red, 20);
    const QImage settings(shots() + QStringLiteral("/device-window-settings.png"));
    ASSERT_EQ(settings.size(), QSize(800, 550));
    EXPECT_NE(QColor(settings.pixel(400, 20)), QColor(0x1f, 0x6f, 0xeb)); // dimmed behind the dialog
    int white = 0; // the dialog in the middle
    for (int y = 200; y < 350; ++y)
        for (int x = 300; x < 500; ++x)
            white += settings.pixel(x, y) == qRgb(255, 255, 255);
    EXPECT_GT(white, 2000);
    // The console says what a user needs, the details went to the log.
    EXPECT_TRUE(output.contains(QStringLiteral("kvclient: details in ") + home.path())) << output.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("任务调度"))) << errors.right(4000).toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("kvclient: downloads go to /\\S+/road-[^/ ]+/Downloads/"))))
        << output.toStdString();
    EXPECT_EQ(errors.count(QStringLiteral("kvclient: big.bin: box unreachable")), 1) << errors.right(4000).toStdString();
}

TEST_F(ClientFailureProcess, WithoutAWindowManagerTheFailureRoadGoesThroughToo)
{
#if defined(KV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    ASSERT_TRUE(requireXServerAndWindowManager()) << "scripts/setup installs xvfb";
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    ASSERT_TRUE(runFailureRoad(false)) << output.toStdString() << errors.right(4000).toStdString();
    EXPECT_TRUE(normalExit);
    EXPECT_EQ(exitCode, 0) << output.toStdString() << errors.right(4000).toStdString();
    const QString line = summary();
    EXPECT_FALSE(line.contains(QStringLiteral("failed at"))) << line.toStdString();
    // The page on the whole screen, though nobody maximises the window for it.
    EXPECT_TRUE(line.contains(QStringLiteral("full screen fits "))) << line.toStdString();
    EXPECT_EQ(QImage(shots() + QStringLiteral("/device-window-signed-in.png")).size(), QSize(800, 550));
}

TEST_F(ClientFailureProcess, AStartThatCannotWorkSaysWhyInOneLine)
{
    struct Case
    {
        const char *name;
        std::function<void(QProcessEnvironment &, const QString &home)> prepare;
        int code;
        QString says;
    };
    const QString missing = home.filePath(QStringLiteral("no-such.conf"));
    // A display number no X server serves on this machine.
    int unserved = 400;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unserved))
           || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(unserved)))
        ++unserved;
    const QString nowhere = QStringLiteral(":%1").arg(unserved);
    const Case cases[] = {
        {"no display", [](QProcessEnvironment &e, const QString &) { e.remove(QStringLiteral("QT_QPA_PLATFORM")); }, 2,
         QStringLiteral("no X display or Wayland session was found")},
        {"a display no X server answers",
         [nowhere](QProcessEnvironment &e, const QString &) {
             e.remove(QStringLiteral("QT_QPA_PLATFORM"));
             e.insert(QStringLiteral("DISPLAY"), nowhere);
         },
         2, QStringLiteral("the X display %1 (DISPLAY) could not be reached").arg(nowhere)},
        {"the X platform chosen, its display answering not",
         [nowhere](QProcessEnvironment &e, const QString &) {
             e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
             e.insert(QStringLiteral("DISPLAY"), nowhere);
         },
         2, QStringLiteral("the X display %1 (DISPLAY) could not be reached").arg(nowhere)},
        {"the X platform chosen, no display named",
         [](QProcessEnvironment &e, const QString &) { e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); },
         2, QStringLiteral("DISPLAY names none")},
        {"settings file missing",
         [missing](QProcessEnvironment &e, const QString &) {
             e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
             e.insert(QStringLiteral("KV_CONFIG"), missing);
         },
         4, QStringLiteral("KV_CONFIG names %1, which does not exist").arg(missing)},
        {"settings file a folder",
         [](QProcessEnvironment &e, const QString &home) {
             e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
             e.insert(QStringLiteral("KV_CONFIG"), home);
         },
         4, QStringLiteral("KV_CONFIG names %1, which is not a file").arg(home.path())},
    };
    const QProcessEnvironment base = env;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env = base;
        c.prepare(env, home.path());
        ASSERT_TRUE(run(QStringLiteral(KV_CLIENT_BINARY), {}, 60000));
        EXPECT_TRUE(normalExit);
        EXPECT_EQ(exitCode, c.code) << errors.toStdString();
        EXPECT_TRUE(errors.contains(c.says)) << errors.toStdString();
        EXPECT_FALSE(errors.contains(QStringLiteral("Reinstalling"))) << errors.toStdString();
        // Before anything starts: the one line and nothing else.
        EXPECT_EQ(errors.trimmed().count(u'\n'), 0) << errors.toStdString();
    }
}

} // namespace
