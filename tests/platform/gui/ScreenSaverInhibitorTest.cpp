#include "platform/gui/ScreenSaverInhibitor.h"

#include "tests/support/HungChild.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/PrivateSessionBus.h"
#include "tests/support/gui/StandInDesktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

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
    // Kept apart from SetUp so that a test can first see what happens while no screen saver is on
    // the bus. The service pointer must not be used before this has run.
    void startService() { ASSERT_TRUE(desktop.startService()); }
    std::shared_ptr<ScreenSaverInhibitor> makeInhibitor() { return desktop.makeInhibitor(); }

    kv::test::StandInDesktop desktop{QStringLiteral("kv-inhibitor-test")};
    // A reference to the desktop's own pointer, so it shows whatever startService puts there. It
    // has to be declared after the desktop it refers to.
    std::unique_ptr<StandInScreenSaver> &service = desktop.service;
};

} // namespace

TEST_F(InhibitorTest, KeepWakeInhibitsOnceAndReleasesThatCookieOnce)
{
    startService();
    KeepWakeAssertion assertion(makeInhibitor());
    assertion.take();
    // While an id is held, a further take asks for nothing; the log below must hold one Inhibit
    // after three takes.
    assertion.take();
    assertion.take();
    const quint32 cookie = assertion.assertionID();
    EXPECT_NE(cookie, 0u);

    // The name the desktop is told: the application's own, or a fixed one when it has none.
    const QString application = QCoreApplication::applicationName().isEmpty()
        ? QStringLiteral("kvclient")
        : QCoreApplication::applicationName();
    ASSERT_EQ(service->calls().size(), 1);
    // A log entry reads "Inhibit name|reason -> cookie". The reason, in Chinese, says that the
    // computer going to sleep would interrupt uploads and downloads.
    EXPECT_EQ(service->calls().constFirst(),
              QStringLiteral("Inhibit %1|电脑进入休眠会中断上传下载任务。 -> %2").arg(application).arg(cookie));

    assertion.release();
    assertion.release();
    // The first release set the id to 0, so the second had nothing to give back and the log grows
    // by just one UnInhibit.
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
        // The service has not been started yet, so the request finds nobody to answer it.
        KeepWakeAssertion assertion(makeInhibitor());
        assertion.take();
        EXPECT_EQ(assertion.assertionID(), 0u);
        assertion.release(); // nothing held: nothing asked
    }
    startService();
    // An answer of the wrong type must count as a failure just like an error reply; neither may be
    // taken for a cookie.
    for (const auto mode : {StandInScreenSaver::Mode::WrongType, StandInScreenSaver::Mode::Error}) {
        service->setMode(mode);
        KeepWakeAssertion assertion(makeInhibitor());
        assertion.take();
        EXPECT_EQ(assertion.assertionID(), 0u);
    }
    // One entry for each round: a failed take is not tried again, and no UnInhibit is sent for id
    // 0.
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
    // The desktop still holds the inhibit after a failed release. Dropping the id here would leave
    // no way to end it; keeping it lets the next release ask again with the same cookie.
    EXPECT_EQ(assertion.assertionID(), cookie);
    service->setMode(StandInScreenSaver::Mode::Normal);
    assertion.release();
    EXPECT_EQ(assertion.assertionID(), 0u);
    // The refused attempt is logged as well, so the failed and the successful release make two.
    EXPECT_EQ(service->calls().filter(QStringLiteral("UnInhibit")).size(), 2);
}

TEST_F(InhibitorTest, SleepNoticesArriveAsSignals)
{
    startService();
    auto notices = makeInhibitor();
    // Counters rather than flags, so that a notice delivered twice shows up too.
    int willSleep = 0, didWake = 0, screensDidSleep = 0;
    QObject::connect(notices.get(), &ScreenSaverInhibitor::willSleep, notices.get(), [&] { ++willSleep; });
    QObject::connect(notices.get(), &ScreenSaverInhibitor::didWake, notices.get(), [&] { ++didWake; });
    QObject::connect(notices.get(), &ScreenSaverInhibitor::screensDidSleep, notices.get(), [&] { ++screensDidSleep; });

    // The argument is true before the machine sleeps and false once it has woken, so one bus
    // signal feeds two Qt signals.
    service->emitPrepareForSleep(true);
    ASSERT_TRUE(kv::test::waitUntil([&] { return willSleep == 1; }));
    service->emitPrepareForSleep(false);
    ASSERT_TRUE(kv::test::waitUntil([&] { return didWake == 1; }));
    // A screen saver that ends must not count as the screens going to sleep. It is sent first, and
    // the bus keeps the order of one sender's signals, so it has been dealt with by the time the
    // second one is counted.
    service->emitActiveChanged(false);
    service->emitActiveChanged(true);
    ASSERT_TRUE(kv::test::waitUntil([&] { return screensDidSleep == 1; }));
    // The condition never holds, so this simply runs the event loop for 100 ms and gives surplus
    // signals time to arrive before the final counts.
    kv::test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(willSleep, 1);
    EXPECT_EQ(didWake, 1);
    EXPECT_EQ(screensDidSleep, 1);
}

TEST_F(InhibitorTest, UserActivityAndLockReachTheScreenSaverAndReportItsAnswer)
{
    // Made before the service exists and used again after it starts, so the inhibitor must not
    // settle at construction whether there is a screen saver.
    auto inhibitor = makeInhibitor();
    EXPECT_FALSE(inhibitor->simulateUserActivity()) << "no service: not accepted";
    EXPECT_FALSE(inhibitor->lock());
    startService();
    EXPECT_TRUE(inhibitor->simulateUserActivity());
    EXPECT_TRUE(inhibitor->lock());
    // The two calls made before the service started reached nobody and are not in the log.
    EXPECT_EQ(service->calls(), (QStringList{QStringLiteral("SimulateUserActivity"), QStringLiteral("Lock")}));
    service->setMode(StandInScreenSaver::Mode::Error);
    EXPECT_FALSE(inhibitor->simulateUserActivity());
    EXPECT_FALSE(inhibitor->lock());
}

namespace {

// The environment variable that carries the path of the mark file through the child to the
// launcher script.
const char *const kMarkVariable = "KV_SESSION_BUS_MARK";

} // namespace

// The child: the inhibitor every window makes by default, on whatever session bus this
// process's environment names, and what it found there.
TEST(DISABLED_SessionBusChild, MakesTheDefaultInhibitor)
{
    // The DISABLED_ prefix keeps this test out of ordinary runs; the test below starts it by name
    // in a process of its own.
    const auto inhibitor = std::make_shared<ScreenSaverInhibitor>();
    KeepWakeAssertion assertion(inhibitor);
    assertion.take();
    // The parent finds this line with a regular expression, so its wording and the one there must
    // change together. The closing endl also flushes it.
    QTextStream(stdout) << "session-bus: connected=" << kv::SessionBus::user().isConnected()
                        << " cookie=" << assertion.assertionID() << Qt::endl;
}

// A session whose bus is named is connected to it; one whose bus is not gets no connection,
// and the bus library starts no bus for it: it would fork this process and run dbus-launch.
TEST(SessionBusLookup, TheDefaultInhibitorUsesTheNamedBusAndStartsNoneWhereNoneIsNamed)
{
    // A desktop with a screen saver, named by its address; a bare bus at a runtime folder's socket.
    kv::test::StandInDesktop desktop(QStringLiteral("kv-session-bus-lookup"));
    ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
    ASSERT_TRUE(desktop.startService());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString withSocket = scratch.filePath(QStringLiteral("with-socket"));
    const QString empty = scratch.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(withSocket));
    ASSERT_TRUE(QDir().mkpath(empty));
    // With no address set, D-Bus clients look for a socket called "bus" in the runtime folder. No
    // screen saver is started on this bus, so the child can connect to it but gets no cookie.
    const kv::test::PrivateSessionBus runtimeBus(withSocket + QStringLiteral("/bus"));
    ASSERT_TRUE(runtimeBus.isRunning()) << runtimeBus.error().toStdString();

    // A dbus-launch of our own, first on the path, which marks that it ran.
    const QString bin = scratch.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    {
        QFile launcher(bin + QStringLiteral("/dbus-launch"));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        // The script touches the file named by the variable, then fails, so it never hands the
        // caller a bus.
        launcher.write("#!/bin/sh\ntouch \"$" + QByteArray(kMarkVariable) + "\"\nexit 1\n");
        // Linux refuses to run a file that is still open for writing, so it is closed before
        // anything can start it.
        launcher.close();
        ASSERT_TRUE(launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const struct
    {
        const char *name;
        QString address;
        QString runtime;
        bool connected;
        bool cookie; // the screen saver on the bus answered the window's assertion
    } cases[] = {
        {"by its address", desktop.bus.address(), empty, true, true},
        {"by the socket in the runtime folder", QString(), withSocket, true, false},
        {"named nowhere", QString(), empty, false, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const QString mark = scratch.filePath(QStringLiteral("dbus-launch-ran"));
        // Clears the mark of an earlier row, so that one found at the end belongs to this child.
        QFile::remove(mark);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Takes out the address inherited from the session running the tests; otherwise the rows
        // without one would connect to that session's bus.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (!row.address.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), row.address);
        // Set for each row, to an empty folder if need be, so that the real runtime folder and its
        // socket are not found.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), row.runtime);
        // The bus library starts a bus only for an X display, so the session has one.
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
        // Our folder comes first so that our dbus-launch wins; the rest stays because the script
        // needs touch.
        environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value(QStringLiteral("PATH")));
        // No socket exists at this path, which keeps the child off the machine's own system bus.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + scratch.filePath(QStringLiteral("no-system-bus")));
        environment.insert(QLatin1String(kMarkVariable), mark);
        // GoogleTest also reads its options from the environment; an inherited repeat count, for
        // one, would run the child's test several times.
        environment.remove(QStringLiteral("GTEST_FILTER"));
        environment.remove(QStringLiteral("GTEST_SHUFFLE"));
        environment.remove(QStringLiteral("GTEST_REPEAT"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=DISABLED_SessionBusChild.*")});
        ASSERT_TRUE(child.waitForStarted(10000));
        // The child's calls reach the stand-in screen saver here, so this loop keeps running.
        const bool ended = kv::test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 120000);
        // A child that ended in time needs no further wait. For one still running, waitForChild
        // supplies the text that the check below prints.
        const kv::test::ChildWait wait = ended ? kv::test::ChildWait{true, {}} : kv::test::waitForChild(child, 0);
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        ASSERT_TRUE(wait.ended) << wait.hang.toStdString() << output.toStdString()
                                << child.readAllStandardError().toStdString();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString() << child.readAllStandardError().toStdString();
        const QRegularExpressionMatch report =
            QRegularExpression(QStringLiteral("session-bus: connected=(\\d) cookie=(\\d+)")).match(output);
        // An exit code of 0 is not enough, since GoogleTest also returns it when a filter matches
        // no test. The report line proves that the child's test ran.
        ASSERT_TRUE(report.hasMatch()) << output.toStdString();
        EXPECT_EQ(report.captured(1) == QLatin1String("1"), row.connected);
        // A cookie of 0 means no inhibit is held: either there was no connection or no screen
        // saver answered on that bus.
        EXPECT_EQ(report.captured(2) != QLatin1String("0"), row.cookie);
        EXPECT_FALSE(QFile::exists(mark)) << "dbus-launch ran";
    }
}
