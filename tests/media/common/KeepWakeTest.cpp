#include "media/common/XXKeepWake.h"

#include "platform/gui/ScreenSaverInhibitor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/StandInDesktop.h"
#include "tests/support/media/FakeMediaServices.h"

#include <gtest/gtest.h>

using kv::media::XXKeepWake;

namespace {

// The keep-awake pieces against a stand-in screen saver on a private bus (never skipped).
class KeepWakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use service
        // and inhibitor without checking them.
        ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
        ASSERT_TRUE(desktop.startService());
        inhibitor = desktop.makeInhibitor();
    }

    kv::test::StandInDesktop desktop{QStringLiteral("kv-keepwake-test")};
    // An alias into desktop, so it has to be declared after it. Being a reference to the pointer,
    // it also sees the service that SetUp() starts later.
    std::unique_ptr<kv::test::StandInScreenSaver> &service = desktop.service;
    std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor;
};

} // namespace

TEST_F(KeepWakeTest, SleepNoticesAreLoggedAndTakeNothing)
{
    kv::test::LogCapture log;
    XXKeepWake keepWake(inhibitor);
    keepWake.setKeepWake(true);
    service->emitPrepareForSleep(true);
    service->emitActiveChanged(true);
    service->emitPrepareForSleep(false);
    // The signals travel over the bus, so the lines are not there yet when the emit calls return.
    ASSERT_TRUE(kv::test::waitUntil([&] { return log.lines().size() == 3; })) << log.lines().join(u'\n').toStdString();
    // The flag set above adds the note about a playing video to the two sleep lines; the wake line
    // comes without it.
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("receiveSleepNote: NSWorkspaceWillSleepNotification (a video is playing)"),
                           QStringLiteral("receiveSleepNote: NSWorkspaceScreensDidSleepNotification (a video is playing)"),
                           QStringLiteral("receiveWakeNote: NSWorkspaceDidWakeNotification")}));
    EXPECT_TRUE(service->calls().isEmpty());
}

TEST_F(KeepWakeTest, ShellKeepWakeInhibitsOnceAndReleasesOnce)
{
    kv::test::FakeMediaServicesScope services(inhibitor);
    auto shell = kv::media::MediaServices::shellServices();
    for (int i = 0; i < 4; ++i)
        shell->computerKeepWake();
    const quint32 cookie = services.shell->keepWakeAssertionID();
    ASSERT_NE(cookie, 0u);
    // Counted before the release on purpose: "UnInhibit 5" also contains "Inhibit ", so this
    // filter would pick up the release line as well.
    EXPECT_EQ(service->calls().filter(QStringLiteral("Inhibit ")).size(), 1);
    EXPECT_TRUE(service->calls().constFirst().contains(QStringLiteral("|电脑进入休眠会中断上传下载任务。 -> ")));
    shell->destoryComputerKeepWakeAssertionID();
    shell->destoryComputerKeepWakeAssertionID();
    // The second release finds no cookie left and sends nothing, so there is one UnInhibit,
    // carrying the cookie that was handed out.
    EXPECT_EQ(service->calls().filter(QStringLiteral("UnInhibit")), QStringList{QStringLiteral("UnInhibit %1").arg(cookie)});
    EXPECT_EQ(services.shell->keepWakeAssertionID(), 0u);
    // The fake shell logs each request, including the three that caused no bus call.
    EXPECT_EQ(services.shell->log.count(QStringLiteral("computerKeepWake")), 4);
}

TEST(KeepWakeFlag, IsAtomicAndStartsOff)
{
    // The shared instance hears an inhibitor on no bus at all, never the user's.
    kv::ScreenSaverInhibitor::install(std::make_shared<kv::ScreenSaverInhibitor>(
        QDBusConnection(QStringLiteral("kv-no-bus")), QDBusConnection(QStringLiteral("kv-no-bus"))));
    XXKeepWake keepWake(nullptr);
    EXPECT_FALSE(keepWake.keepWake());
    keepWake.setKeepWake(true);
    EXPECT_TRUE(keepWake.keepWake());
    // Asked for last, after the inhibitor on no bus has been installed.
    EXPECT_EQ(&XXKeepWake::shareManager(), &XXKeepWake::shareManager());
}
