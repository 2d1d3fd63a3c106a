/*
 * Tests DMRealReachabilityMac, the watcher that turns reachability flags into a yes or no answer
 * and announces changes. Tests feed it flags in two ways: through the fake source's target, where
 * they arrive only when the event queue is drained, or by calling onReachabilityFlagsChanged
 * directly, which takes effect at once. From there the flags update the properties, and observers,
 * the change handler, the named notification and the completion handler are told in a fixed order.
 * The remaining tests cover how a destination is read from text, and what is left behind when
 * creation fails or a watcher is dropped.
 */
#include "platform/core/NotificationCenter.h"
#include "sdk/reachability/DMLocalConnection.h"
#include "sdk/reachability/DMRealReachabilityMac.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

using kv::test::FakeReachabilitySource;

namespace {

class ReachabilityWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeReachabilitySource::install(); }
    void TearDown() override
    {
        // Deliveries still queued must run while the fake source is installed.
        kv::test::drainEvents();
        FakeReachabilitySource::uninstall();
    }
    FakeReachabilitySource &source() { return FakeReachabilitySource::instance(); }
};

// Everything a watcher tells its owner, in order.
struct Recorder
{
    // One list for all channels, so that a test can compare the order between them and not only
    // what each received.
    QStringList events;
    kv::ObserverToken token;

    // The handlers capture this recorder by address, so it has to live for as long as the watcher
    // can still call them.
    void attach(const DMRealReachabilityMac::Ptr &watcher, const QString &name)
    {
        watcher->addObserver([this](const QString &key, bool prior) {
            // Observers are called twice for a change: with `prior` true before the value is
            // replaced and with false afterwards, which gives "will flags" and then "did flags".
            events << (prior ? QStringLiteral("will ") : QStringLiteral("did ")) + key;
        });
        watcher->setOnReachabilityChanged([this](const DMRealReachabilityMac::Ptr &) { events << QStringLiteral("changed"); });
        watcher->setOnInitializationComplete([this](const DMRealReachabilityMac::Ptr &) { events << QStringLiteral("complete"); });
        // An empty name given to observe() listens to every name, as a test below does, so a null
        // name must skip the observation.
        if (!name.isNull()) {
            watcher->setNotificationName(name);
            // The observer holds its own copy of the pointer and so keeps the watcher alive while
            // the observation lasts.
            token = kv::NotificationCenter::defaultCenter().observe(name, [this, watcher](const kv::Notification &n) {
                EXPECT_EQ(n.object.value<DMRealReachabilityMac::Ptr>(), watcher);
                events << QStringLiteral("posted");
            });
        }
    }
};

TEST_F(ReachabilityWatcherTest, FlagsGiveTheReachableAnswer)
{
    struct Case
    {
        quint32 flags;
        bool reachable;
    };
    // The answer is not a matter of one bit. 0x2 is reachable and adding 0x4 (0x6) ends that;
    // adding 0x8 (0xE) or 0x20 (0x26) to 0x6 restores it; adding 0x10 to either (0x1E, 0x36) takes
    // it away again.
    const Case cases[] = {{0x2, true}, {0x6, false}, {0xE, true}, {0x26, true}, {0x1E, false}, {0x36, false}, {0x0, false}};
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    const auto local = DMLocalConnection::sharedInstance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // First the flags are only judged, with the watcher's state left alone; the call to
        // onReachabilityFlagsChanged below then stores them, and the properties must give the same
        // answer.
        EXPECT_EQ(watcher->isReachableWithFlags(c.flags), c.reachable);
        EXPECT_FALSE(watcher->isReachableWWANOnlyWithFlags(c.flags));
        // DMLocalConnection has its own method for the same question, and the two must agree on
        // every row.
        EXPECT_EQ(local->isReachableWithFlags(c.flags), c.reachable);
        watcher->onReachabilityFlagsChanged(c.flags);
        EXPECT_EQ(watcher->flags(), c.flags);
        EXPECT_EQ(watcher->reachable(), c.reachable);
        EXPECT_FALSE(watcher->WWANOnly());
    }
}

TEST_F(ReachabilityWatcherTest, FirstDeliveryAnnouncesEverythingEvenWithFlagsZero)
{
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    Recorder recorder;
    recorder.attach(watcher, QStringLiteral("test.reachability.first"));

    // The first flags of an address watcher arrive on a later turn of the main queue.
    EXPECT_FALSE(watcher->initialized());
    EXPECT_TRUE(recorder.events.isEmpty());
    kv::test::drainEvents();

    // The first delivery announces all four properties, even those whose value stays the same.
    // "initialized" is announced last before the change and first after it. The handler, the
    // notification and the completion handler follow once the values are in place.
    const QStringList expected = {
        QStringLiteral("will flags"), QStringLiteral("will reachable"), QStringLiteral("will WWANOnly"),
        QStringLiteral("will initialized"), QStringLiteral("did initialized"), QStringLiteral("did flags"),
        QStringLiteral("did reachable"), QStringLiteral("did WWANOnly"), QStringLiteral("changed"),
        QStringLiteral("posted"), QStringLiteral("complete")};
    EXPECT_EQ(recorder.events, expected);
    EXPECT_TRUE(watcher->initialized());
    EXPECT_FALSE(watcher->reachable());
}

TEST_F(ReachabilityWatcherTest, RepeatedFlagsOnlyLogAndLaterChangesAnnounceWhatChanged)
{
    source().initialFlags = 0x2;
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    Recorder recorder;
    recorder.attach(watcher, QStringLiteral("test.reachability.repeat"));
    kv::test::drainEvents();
    ASSERT_TRUE(watcher->reachable());
    // The first delivery's events are dropped, so that the list shows only what the repeated flags
    // cause.
    recorder.events.clear();

    kv::test::LogCapture log;
    source().last()->deliver(0x2);
    kv::test::drainEvents();
    EXPECT_TRUE(recorder.events.isEmpty()) << recorder.events.join(u',').toStdString();
    // Both conditions are logged as false: the flags are equal and the watcher was already
    // initialised, so nothing is announced.
    EXPECT_TRUE(log.containsText(QStringLiteral("onReachabilityFlagsChanged____\n(flags != flags)__false\n(!wasInitialized)___false")));

    // Reachable to not reachable: flags and reachable change, WWANOnly does not.
    source().last()->deliver(0x6);
    kv::test::drainEvents();
    const QStringList expected = {QStringLiteral("will flags"), QStringLiteral("will reachable"),
                                  QStringLiteral("did flags"), QStringLiteral("did reachable"),
                                  QStringLiteral("changed"), QStringLiteral("posted")};
    // "complete" is missing from the list, since completion belongs to the first delivery alone.
    EXPECT_EQ(recorder.events, expected);
    EXPECT_FALSE(watcher->reachable());

    // A change of flags that keeps the answer announces only the flags.
    recorder.events.clear();
    source().last()->deliver(0x0);
    kv::test::drainEvents();
    // Going from 0x6 to 0x0 leaves the answer at "not reachable", yet the handler and the
    // notification still run, because they follow the flags and not the answer.
    EXPECT_EQ(recorder.events, (QStringList{QStringLiteral("will flags"), QStringLiteral("did flags"),
                                            QStringLiteral("changed"), QStringLiteral("posted")}));
}

TEST_F(ReachabilityWatcherTest, NilNotificationNamePostsNothingAndANewNamePostsAgain)
{
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    const QString name = QStringLiteral("test.reachability.named");
    int posted = 0;
    // An empty name listens to all notifications; the comparison with the watcher keeps posts by
    // other objects out of the count.
    const auto token = kv::NotificationCenter::defaultCenter().observe({}, [&](const kv::Notification &n) {
        if (n.object.value<DMRealReachabilityMac::Ptr>() == watcher)
            ++posted;
    });
    kv::test::drainEvents(); // first delivery without a name
    EXPECT_EQ(posted, 0);

    watcher->setNotificationName(name);
    // A direct call posts before it returns, so the count can be checked without draining.
    watcher->onReachabilityFlagsChanged(0x2);
    EXPECT_EQ(posted, 1);

    // A null name silences the post although the flags do change here, from 0x2 to 0x0.
    watcher->setNotificationName(QString());
    watcher->onReachabilityFlagsChanged(0x0);
    EXPECT_EQ(posted, 1);

    watcher->setNotificationName(name);
    watcher->onReachabilityFlagsChanged(0x2);
    EXPECT_EQ(posted, 2);
}

TEST_F(ReachabilityWatcherTest, InitializationCompleteRunsOnceWhenSetBeforeOrAfterTheFirstDelivery)
{
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    int before = 0;
    watcher->setOnInitializationComplete([&](const DMRealReachabilityMac::Ptr &) { ++before; });
    kv::test::drainEvents();
    EXPECT_EQ(before, 1);
    EXPECT_FALSE(watcher->onInitializationComplete()); // cleared before it was called
    // This is a real change of flags, so only the cleared handler keeps the count at 1.
    watcher->onReachabilityFlagsChanged(0x2);
    EXPECT_EQ(before, 1);

    // Set on an initialised watcher: it runs once, on a later turn of the main queue.
    int after = 0;
    watcher->setOnInitializationComplete([&](const DMRealReachabilityMac::Ptr &w) {
        ++after;
        // The lock is recursive: the callback may set callbacks of its watcher.
        w->setOnReachabilityChanged(nullptr);
    });
    // Even for a watcher that is already initialised, the setter does not call the handler itself;
    // the drain below does.
    EXPECT_EQ(after, 0);
    kv::test::drainEvents();
    EXPECT_EQ(after, 1);
    watcher->onReachabilityFlagsChanged(0x0);
    kv::test::drainEvents();
    EXPECT_EQ(after, 1);

    // Setting nil schedules nothing.
    watcher->setOnInitializationComplete(nullptr);
    kv::test::drainEvents();
    EXPECT_EQ(after, 1);
}

TEST_F(ReachabilityWatcherTest, DeliveriesFromTheSourceArriveOnTheMainLoop)
{
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    kv::test::drainEvents();
    const auto target = source().last();
    // The target must be on the run loop for its deliveries to reach the watcher.
    ASSERT_TRUE(target->isScheduled());
    target->deliver(0x2);
    EXPECT_FALSE(watcher->reachable()); // not inside the source's call
    kv::test::drainEvents();
    EXPECT_TRUE(watcher->reachable());
}

TEST_F(ReachabilityWatcherTest, DestinationsAreTakenFromHostTexts)
{
    struct Case
    {
        QString text;
        QString address; // watched address, or null for a host name
        QString name;    // watched name and `hostname`
    };
    // A numeric host is watched by address, whatever scheme, port or path surrounds it, and
    // another host by name. Null and empty text both stand for 0.0.0.0. "192.168.1" has only three
    // parts and is treated as a name.
    const Case cases[] = {
        {QString(), QStringLiteral("0.0.0.0"), QString()},
        {QStringLiteral(""), QStringLiteral("0.0.0.0"), QString()},
        {QStringLiteral("http://192.168.1.20:8080/web/index.html"), QStringLiteral("192.168.1.20"), QString()},
        {QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.20"), QString()},
        {QStringLiteral("::1"), QStringLiteral("::1"), QString()},
        {QStringLiteral("http://[fe80::1]:80/"), QStringLiteral("fe80::1"), QString()},
        {QStringLiteral("box.example"), QString(), QStringLiteral("box.example")},
        {QStringLiteral("https://box.example/path?q=1"), QString(), QStringLiteral("box.example")},
        // Not a URL: the whole text is the name.
        {QStringLiteral("http://bad host/"), QString(), QStringLiteral("http://bad host/")},
        {QStringLiteral("192.168.1"), QString(), QStringLiteral("192.168.1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Emptying the list makes last() return a target made for this row, not one left from the
        // row before.
        source().created.clear();
        const auto watcher = DMRealReachabilityMac::reachabilityToHost(c.text);
        ASSERT_TRUE(watcher);
        const auto target = source().last();
        ASSERT_TRUE(target);
        if (c.address.isNull()) {
            EXPECT_EQ(QString::fromUtf8(target->name), c.name);
            EXPECT_EQ(watcher->hostname(), c.name);
            EXPECT_EQ(target->getFlagsCalls, 0); // a name's flags come from the source's callback
        } else {
            EXPECT_EQ(target->address, QHostAddress(c.address));
            EXPECT_TRUE(watcher->hostname().isNull());
            // An address watcher asks the source for its flags once while it is being created.
            EXPECT_EQ(target->getFlagsCalls, 1);
        }
    }
    // If no watcher is made, the empty QHostAddress differs from the expected address and the
    // check fails instead of reading a missing target.
    EXPECT_EQ(DMRealReachabilityMac::reachabilityToLocalNetwork() ? source().last()->address : QHostAddress(),
              QHostAddress(QStringLiteral("169.254.0.0")));
}

TEST_F(ReachabilityWatcherTest, FailuresYieldNoWatcherAndReleaseTheHandle)
{
    struct Case
    {
        const char *what;
        // A pointer to a data member lets each row name the switch it turns on, so one loop covers
        // the four steps of creation.
        bool FakeReachabilitySource::*failure;
        QString logged;
    };
    const Case cases[] = {
        {"create", &FakeReachabilitySource::failCreate, QStringLiteral("Could not resolve reachability destination")},
        {"callback", &FakeReachabilitySource::failSetCallback, QStringLiteral("SCNetworkReachabilitySetCallback failed")},
        {"schedule", &FakeReachabilitySource::failSchedule, QStringLiteral("SCNetworkReachabilityScheduleWithRunLoop failed")},
        {"flags", &FakeReachabilitySource::failGetFlags, QStringLiteral("SCNetworkReachabilityGetFlags failed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh installation, so a failure switched on for one step does
        // not stop the next row at that earlier step.
        FakeReachabilitySource::install();
        source().*(c.failure) = true;
        kv::test::LogCapture log;
        EXPECT_FALSE(DMRealReachabilityMac::reachabilityToInternet());
        EXPECT_TRUE(log.containsText(QStringLiteral("DMRealReachability Error: -[DMRealReachabilityMac "
                                                "initWithReachabilityRef:hostname:]: ")
                                 + c.logged));
        // When creation itself fails there may be no target to look at. After the later failures,
        // the steps already taken must have been undone.
        if (const auto target = source().last()) {
            EXPECT_FALSE(target->isScheduled());
            EXPECT_FALSE(target->hasCallback());
        }
    }
}

TEST_F(ReachabilityWatcherTest, ADroppedWatcherIsUnscheduledAndGetsNothing)
{
    auto watcher = DMRealReachabilityMac::reachabilityToHost(QStringLiteral("box.example"));
    ASSERT_TRUE(watcher);
    const auto target = source().last();
    int changes = 0;
    watcher->setOnReachabilityChanged([&](const DMRealReachabilityMac::Ptr &) { ++changes; });
    target->deliver(0x2);
    // The delivery is already queued at this point, so it must neither keep the watcher alive nor
    // call its handler.
    watcher.reset(); // before the delivery runs
    kv::test::drainEvents();
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(target->isScheduled());
}

} // namespace
