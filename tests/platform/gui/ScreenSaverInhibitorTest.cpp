#include "platform/gui/ScreenSaverInhibitor.h"

#include "tests/support/Wait.h"
#include "tests/support/gui/StandInDesktop.h"


#include <gtest/gtest.h>

using kv::KeepWakeAssertion;
using kv::ScreenSaverInhibitor;
using kv::test::StandInScreenSaver;

namespace {

// The desktop's services on a private bus; a bus that cannot start fails the test, under CI too.
class InhibitorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString(); }
    void startService() { ASSERT_TRUE(desktop.startService()); }
    std::shared_ptr<ScreenSaverInhibitor> makeInhibitor() { return desktop.makeInhibitor(); }

    kv::test::StandInDesktop desktop{QStringLiteral("kv-inhibitor-test")};
    std::unique_ptr<StandInScreenSaver> &service = desktop.service;
};

} // namespace

TEST_F(InhibitorTest, KeepWakeInhibitsOnceAndReleasesThatCookieOnce)
{
    startService();
    KeepWakeAssertion assertion(makeInhibitor());
    assertion.take();
    assertion.take();
    assertion.take();
    const quint32 cookie = assertion.assertionID();
    EXPECT_NE(cookie, 0u);

    const QString application = QCoreApplication::applicationName().isEmpty()
        ? QStringLiteral("kvclient")
        : QCoreApplication::applicationName();
    ASSERT_EQ(service->calls().size(), 1);
    EXPECT_EQ(service->calls().constFirst(),
              QStringLiteral("Inhibit %1|电脑进入休眠会中断上传下载任务。 -> %2").arg(application).arg(cookie));

    assertion.release();
    assertion.release();
    EXPECT_EQ(assertion.assertionID(), 0u);
    ASSERT_EQ(service->calls().size(), 2);
    EXPECT_EQ(service->calls().at(1), QStringLiteral("UnInhibit %1").arg(cookie));
    EXPECT_TRUE(service->activeCookies().isEmpty());

    // Taken again after a release: a new inhibit.
    assertion.take();
    EXPECT_NE(assertion.assertionID(), 0u);
    EXPECT_EQ(service->calls().size(), 3);
}

TEST_F(InhibitorTest, NoServiceOrABadAnswerLeavesIdZero)
{
    {
        KeepWakeAssertion assertion(makeInhibitor());
        assertion.take();
        EXPECT_EQ(assertion.assertionID(), 0u);
        assertion.release(); // nothing held: nothing asked
    }
    startService();
    for (const auto mode : {StandInScreenSaver::Mode::WrongType, StandInScreenSaver::Mode::Error}) {
        service->setMode(mode);
        KeepWakeAssertion assertion(makeInhibitor());
        assertion.take();
        EXPECT_EQ(assertion.assertionID(), 0u);
    }
    EXPECT_EQ(service->calls().size(), 2);
    EXPECT_TRUE(service->calls().at(0).endsWith(QStringLiteral("-> wrong type")));
    EXPECT_TRUE(service->calls().at(1).endsWith(QStringLiteral("-> error")));
}

TEST_F(InhibitorTest, AFailedReleaseKeepsTheId)
{
    startService();
    KeepWakeAssertion assertion(makeInhibitor());
    assertion.take();
    const quint32 cookie = assertion.assertionID();
    ASSERT_NE(cookie, 0u);
    service->setMode(StandInScreenSaver::Mode::Error);
    assertion.release();
    EXPECT_EQ(assertion.assertionID(), cookie);
    service->setMode(StandInScreenSaver::Mode::Normal);
    assertion.release();
    EXPECT_EQ(assertion.assertionID(), 0u);
    EXPECT_EQ(service->calls().filter(QStringLiteral("UnInhibit")).size(), 2);
}

TEST_F(InhibitorTest, SleepNoticesArriveAsSignals)
{
    startService();
    auto notices = makeInhibitor();
    int willSleep = 0, didWake = 0, screensDidSleep = 0;
    QObject::connect(notices.get(), &ScreenSaverInhibitor::willSleep, notices.get(), [&] { ++willSleep; });
    QObject::connect(notices.get(), &ScreenSaverInhibitor::didWake, notices.get(), [&] { ++didWake; });
    QObject::connect(notices.get(), &ScreenSaverInhibitor::screensDidSleep, notices.get(), [&] { ++screensDidSleep; });

    service->emitPrepareForSleep(true);
    ASSERT_TRUE(kv::test::waitUntil([&] { return willSleep == 1; }));
    service->emitPrepareForSleep(false);
    ASSERT_TRUE(kv::test::waitUntil([&] { return didWake == 1; }));
    service->emitActiveChanged(false);
    service->emitActiveChanged(true);
    ASSERT_TRUE(kv::test::waitUntil([&] { return screensDidSleep == 1; }));
    kv::test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(willSleep, 1);
    EXPECT_EQ(didWake, 1);
    EXPECT_EQ(screensDidSleep, 1);
}

TEST_F(InhibitorTest, UserActivityAndLockReachTheScreenSaverAndReportItsAnswer)
{
    auto inhibitor = makeInhibitor();
    EXPECT_FALSE(inhibitor->simulateUserActivity()) << "no service: not accepted";
    EXPECT_FALSE(inhibitor->lock());
    startService();
    EXPECT_TRUE(inhibitor->simulateUserActivity());
    EXPECT_TRUE(inhibitor->lock());
    EXPECT_EQ(service->calls(), (QStringList{QStringLiteral("SimulateUserActivity"), QStringLiteral("Lock")}));
    service->setMode(StandInScreenSaver::Mode::Error);
    EXPECT_FALSE(inhibitor->simulateUserActivity());
    EXPECT_FALSE(inhibitor->lock());
}
