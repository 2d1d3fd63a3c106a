// kvclient as a process on a real X display: under a window manager its main window's frame
// lies on the screen; where the desktop offers a system tray, closing the main window keeps the
// application, whose tray icon (clicked through the X server) shows the window again; where it
// offers none, closing the window quits the application with exit code 0. A demo cut short
// (its windows closed, or the client told to stop) says where it stopped and leaves with 1.

#include "tests/app/client/ClientHome.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/XDesktop.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kTitle = QStringLiteral("kvclient");

class ClientWindowOnScreen : public ::testing::Test
{
protected:
    void writeDefaults(const QByteArray &lines)
    {
        QFile defaults(m_home.filePath(QStringLiteral("config/kvclient.defaults.ini")));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        // A launch after the first: the permission alert has been answered.
        defaults.write("[General]\ncheckAndRequestPermissions=true\n" + lines);
    }

    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(QFile::copy(QStringLiteral(KV_SOURCE_CONFIG), m_home.filePath(QStringLiteral("kvclient.conf"))));
        QDir(m_home.path()).mkpath(QStringLiteral("config"));
        writeDefaults({});
        QDir(m_home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }

    // `demo`: the autopilot walks the road (KV_AUTOPILOT=1).
    bool startClient(bool demo = false)
    {
        QProcessEnvironment env = kv::test::clientEnvironment(m_home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("KV_AUTOPILOT"));
        if (demo) {
            env.insert(QStringLiteral("KV_AUTOPILOT"), QStringLiteral("1"));
            env.insert(QStringLiteral("KV_DEMO_SHOTS"), m_home.filePath(QStringLiteral("shots")));
        }
        // No session bus: the tray is the display's, not a desktop service's.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_client.setProcessEnvironment(env);
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
        if (!m_client.waitForStarted(10000))
            return false;
        return kv::test::waitUntil([] { return kv::test::windowTitledIsShown(kTitle); }, 30000);
    }

    // What each thread of the client is doing, as the kernel says (state, and where it
    // sleeps): what a failed wait on the client reports, so a hang names its place.
    QString threadStates() const
    {
        QString states;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(m_client.processId());
        const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &id : ids) {
            QFile stat(tasks + u'/' + id + QStringLiteral("/stat"));
            QFile wchan(tasks + u'/' + id + QStringLiteral("/wchan"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            wchan.open(QIODevice::ReadOnly);
            // "id (name) state ...": the name may hold spaces, the state follows its ")".
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            states += QString::fromLatin1(line.left(close + 3)) + u' ' + QString::fromLatin1(wchan.readAll()) + u'\n';
        }
        return states.isEmpty() ? QStringLiteral("the client has no threads left") : states;
    }

    QTemporaryDir m_home;
    QProcess m_client;
};

TEST_F(ClientWindowOnScreen, UnderAWindowManagerTheMainWindowsFrameLiesOnTheScreen)
{
    kv::test::StandInWindowManager manager;
    ASSERT_TRUE(manager.isRunning()) << manager.error().toStdString();
    ASSERT_TRUE(startClient());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect frame;
    // The frame settles once the window manager has decorated the window.
    kv::test::waitUntil([&] {
        frame = kv::test::frameOfWindowTitled(kTitle);
        return frame.height() > 640 && screen.contains(frame);
    }, 10000);
    EXPECT_GT(frame.height(), 640) << "framed by the window manager";
    EXPECT_GE(frame.top(), screen.top()) << "its title bar is on the screen";
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // Centred on a first start.
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 40);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 40);
}

TEST_F(ClientWindowOnScreen, UnderAWindowManagerTheFrameComesBackWhereItWasLeftWithinTheScreen)
{
    kv::test::StandInWindowManager manager;
    ASSERT_TRUE(manager.isRunning()) << manager.error().toStdString();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const struct
    {
        const char *name;
        QByteArray stored;
        QPoint expected;
    } cases[] = {
        {"where it was left", "mainWindowFrameOrigin=\"300,200\"\n", QPoint(300, 200)},
        {"left above the screen", "mainWindowFrameOrigin=120,-300\n", QPoint(120, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeDefaults(c.stored);
        ASSERT_TRUE(startClient());
        QRect frame;
        const bool placed = kv::test::waitUntil([&] {
            frame = kv::test::frameOfWindowTitled(kTitle);
            return frame.height() > 640 && frame.topLeft() == c.expected;
        }, 10000);
        EXPECT_TRUE(placed) << frame.x() << "," << frame.y();
        EXPECT_TRUE(screen.contains(frame));
        m_client.terminate();
        ASSERT_TRUE(m_client.waitForFinished(30000));
    }
}

TEST_F(ClientWindowOnScreen, WithATrayClosingKeepsTheApplicationAndTheTrayIconShowsItAgain)
{
    kv::test::StandInSystemTray tray;
    ASSERT_TRUE(tray.isOwned());
    ASSERT_TRUE(startClient());
    const QPoint iconAt(1240, 4);
    ASSERT_TRUE(tray.showNextIcon(iconAt)) << "the client docks an icon";

    ASSERT_TRUE(kv::test::closeWindowTitled(kTitle));
    ASSERT_TRUE(kv::test::waitUntil([] { return !kv::test::windowTitledIsShown(kTitle); }, 30000));
    EXPECT_FALSE(m_client.waitForFinished(1000)) << "closing the window is no quit while a tray offers the way back";
    EXPECT_EQ(m_client.state(), QProcess::Running);

    // The click goes where the X server shows the client's icon.
    const QPoint click = iconAt + QPoint(11, 11);
    ASSERT_TRUE(kv::test::waitUntil([&] { return kv::test::titleOfWindowAt(click) == kTitle; }, 10000))
        << kv::test::windowsTitled(kTitle, click).toStdString();
    kv::test::XPointer pointer;
    ASSERT_TRUE(pointer.isOpen());
    pointer.click(click);
    EXPECT_TRUE(kv::test::waitUntil([] { return kv::test::windowTitledIsShown(kTitle); }, 30000))
        << "a click on the tray icon shows the main window again\n"
        << kv::test::windowsTitled(kTitle, click).toStdString() << "\n"
        << threadStates().toStdString();
    m_client.terminate();
    EXPECT_TRUE(m_client.waitForFinished(30000)) << threadStates().toStdString();
    EXPECT_EQ(m_client.exitCode(), 0);
}

TEST_F(ClientWindowOnScreen, WithoutATrayClosingTheLastWindowQuits)
{
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(kv::test::closeWindowTitled(kTitle));
    ASSERT_TRUE(m_client.waitForFinished(30000)) << "no process is left without a window";
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_client.exitCode(), 0);
}

// The demo cut short before its road is through, by closing every window of it (no tray
// offers a way back, so the client quits) or by a signal: one "demo: …" line names the step
// it stopped at and why, and the client leaves with 1, never as a demo that went through.
TEST_F(ClientWindowOnScreen, ADemoCutShortSaysWhereItStoppedAndLeavesWithOne)
{
    const struct
    {
        const char *name;
        bool closeWindows;
        QString why;
    } cases[] = {
        {"its windows closed", true, QStringLiteral("its windows were closed")},
        {"told to stop", false, QStringLiteral("it was told to stop (SIGTERM)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 ports = kv::test::freePortRun(13);
        ASSERT_NE(ports, 0);
        const QByteArray settings = kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports);
        ASSERT_FALSE(settings.isEmpty());
        ASSERT_TRUE(kv::test::writeInHome(m_home, QStringLiteral("kvclient.conf"), settings));
        ASSERT_TRUE(startClient(true));
        QByteArray output;
        // The road has begun once its screenshots' folder is said.
        ASSERT_TRUE(kv::test::waitUntil([&] {
            output += m_client.readAllStandardOutput();
            return output.contains("kvclient: screenshots in");
        }, 60000)) << output.toStdString();
        if (c.closeWindows) {
            // The main window, and the box's device window once the road has opened it: every
            // window of the client, until it has gone.
            kv::test::waitUntil([&] {
                kv::test::closeWindowTitled(kTitle);
                kv::test::closeWindowTitled(QStringLiteral("家庭存储"));
                return m_client.waitForFinished(200);
            }, 60000);
        } else {
            m_client.terminate();
        }
        ASSERT_TRUE(m_client.state() == QProcess::NotRunning || m_client.waitForFinished(30000))
            << "the client is still running";
        output += m_client.readAllStandardOutput();
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_client.exitCode(), 1) << output.toStdString();
        QStringList summaries;
        for (const QString &line : QString::fromUtf8(output).split(u'\n'))
            if (line.startsWith(QStringLiteral("demo: ")))
                summaries.append(line);
        ASSERT_EQ(summaries.size(), 1) << output.toStdString();
        EXPECT_TRUE(summaries[0].contains(QRegularExpression(QStringLiteral("^demo: stopped at [a-z][a-z ]+: ")
                                                             + QRegularExpression::escape(c.why) + u';')))
            << summaries[0].toStdString();
        EXPECT_TRUE(summaries[0].contains(QStringLiteral("total "))) << summaries[0].toStdString();
    }
}

} // namespace
