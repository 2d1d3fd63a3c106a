// kvclient as a process on a real X display without a window manager, its main window and the
// box's device window both shown: where the desktop offers no system tray, the client quits
// through its normal shutdown (exit code 0) once no window of it is left, in either order of
// closing; the device window only hides on close, which must count too. Where a tray offers
// the way back, closing every window leaves the client running.

#include "tests/app/client/ClientHome.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/XDesktop.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kMainTitle = QStringLiteral("kvclient");
const QString kDeviceTitle = QStringLiteral("家庭存储");
const QString kSocketName = QStringLiteral("kv-last-window-flutter");

class ClientWindowOnScreenLastWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        ASSERT_TRUE(m_home.isValid());
        QFile source(QStringLiteral(KV_SOURCE_CONFIG));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        // The messenger's socket stands in for the Flutter interface's "open_nas".
        QString settings = QString::fromUtf8(source.readAll());
        settings.replace(QStringLiteral("\nsocket=\n"), QStringLiteral("\nsocket=") + kSocketName + u'\n');
        ASSERT_TRUE(kv::test::prepareLaunchedHome(m_home, settings.toUtf8()));
    }
    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = kv::test::clientEnvironment(m_home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("KV_AUTOPILOT"));
        // No session bus: the tray is the display's, not a desktop service's.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return env;
    }

    // The client with its main window and, opened through the Flutter channel as the
    // interface opens a box, the device window.
    bool startWithBothWindows()
    {
        m_client.setProcessEnvironment(environment());
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
        if (!m_client.waitForStarted(10000)
            || !kv::test::waitUntil([] { return kv::test::windowTitledIsShown(kMainTitle); }, 30000))
            return false;
        // The client listens for its interface by the time its main window shows, so the call
        // reaches it however busy it is. "open_nas" answers nothing: the call ends when its
        // wait for an answer does (status 2); 1 would say it never reached the client.
        QProcess call;
        call.setProcessEnvironment(environment());
        call.start(QStringLiteral(KV_FLUTTER_CALL), {kSocketName, QStringLiteral("tarn_method_channel"),
                                                     QStringLiteral("open_nas"), QStringLiteral("{\"deviceId\":\"box-1\"}"),
                                                     QStringLiteral("--timeout"), QStringLiteral("1000")});
        const bool ended = call.waitForFinished(30000);
        EXPECT_TRUE(ended && call.exitStatus() == QProcess::NormalExit && call.exitCode() != 1)
            << "open_nas did not reach the client: " << call.readAllStandardError().toStdString();
        // Shown, and the window so titled is the device window itself (800 x 550).
        return kv::test::waitUntil([] {
            return kv::test::windowTitledIsShown(kDeviceTitle)
                && kv::test::frameOfWindowTitled(kDeviceTitle).size() == QSize(800, 550);
        }, 30000);
    }

    // Closes the window as a window manager's close button asks it to, and waits until it
    // is gone from the screen.
    static bool closeAndSeeItGo(const QString &title)
    {
        return kv::test::closeWindowTitled(title)
            && kv::test::waitUntil([&] { return !kv::test::windowTitledIsShown(title); }, 30000);
    }

    QTemporaryDir m_home;
    QProcess m_client;
};

TEST_F(ClientWindowOnScreenLastWindow, WithoutATrayTheClientQuitsOnceNoWindowOfItIsLeftInEitherOrder)
{
    const struct
    {
        const char *name;
        QString first;
        QString second;
    } orders[] = {
        {"main window first", kMainTitle, kDeviceTitle},
        {"device window first", kDeviceTitle, kMainTitle},
    };
    for (const auto &order : orders) {
        SCOPED_TRACE(order.name);
        ASSERT_TRUE(startWithBothWindows());
        ASSERT_TRUE(closeAndSeeItGo(order.first));
        EXPECT_FALSE(m_client.waitForFinished(1000)) << "a window of it is still shown";
        ASSERT_EQ(m_client.state(), QProcess::Running);
        ASSERT_TRUE(closeAndSeeItGo(order.second));
        ASSERT_TRUE(m_client.waitForFinished(30000)) << "no process is left without a window";
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_client.exitCode(), 0);
    }
}

TEST_F(ClientWindowOnScreenLastWindow, WithATrayClosingEveryWindowKeepsTheClient)
{
    kv::test::StandInSystemTray tray;
    ASSERT_TRUE(tray.isOwned());
    ASSERT_TRUE(startWithBothWindows());
    ASSERT_TRUE(tray.showNextIcon(QPoint(1240, 4))) << "the client docks an icon";
    ASSERT_TRUE(closeAndSeeItGo(kDeviceTitle));
    ASSERT_TRUE(closeAndSeeItGo(kMainTitle));
    EXPECT_FALSE(m_client.waitForFinished(2000)) << "the tray icon is the way back";
    EXPECT_EQ(m_client.state(), QProcess::Running);
    m_client.terminate();
    EXPECT_TRUE(m_client.waitForFinished(30000));
    EXPECT_EQ(m_client.exitCode(), 0);
}

} // namespace
