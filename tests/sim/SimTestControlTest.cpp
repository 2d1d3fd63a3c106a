// The simulated engines' test control on its own: calls recorded with their thread, scripts
// answered in their own shape, callers held and let go, events sent in order on the control's
// own thread, when the test says so or on a schedule.

#include "sim/common/SimTestControl.h"

#include <QElapsedTimer>
#include <QMutex>

#include <gtest/gtest.h>

#include <thread>

namespace {

// A tiny engine: one operation answering a number, one planning an event.
class Engine : public kv::sim::SimTestControl
{
public:
    Engine() : SimTestControl(QStringLiteral("test.events")) {}
    int value(int argument)
    {
        return answer<int>(QStringLiteral("value"), {argument}, [&] { return argument * 2; });
    }
    void later(qint64 tag, std::function<void()> event, int delayMs = 0)
    {
        answer<void>(QStringLiteral("later"), {tag}, [&] { planEvent(tag, std::move(event), delayMs); });
    }
    int drop(qint64 tag) { return dropPlannedEvents(tag); }
    void named(const QString &name)
    {
        answer<void>(QStringLiteral("named"), {name}, [] {});
    }
};

TEST(SimTestControl, RecordsScriptsAndHoldsCallers)
{
    Engine engine;
    EXPECT_EQ(engine.value(3), 6);
    engine.script<int>(QStringLiteral("value"), [](const QVariantList &arguments) { return arguments[0].toInt() + 100; });
    EXPECT_EQ(engine.value(3), 103);
    engine.script<QString>(QStringLiteral("value"), [](const QVariantList &) { return QStringLiteral("shape"); });
    EXPECT_EQ(engine.value(3), 6); // a script of another shape is not used
    engine.clearScript(QStringLiteral("value"));

    engine.block(QStringLiteral("value"));
    int got = 0;
    std::thread caller([&] { got = engine.value(5); });
    ASSERT_TRUE(engine.waitForBlocked(QStringLiteral("value"), 1));
    EXPECT_EQ(got, 0);
    engine.release(QStringLiteral("value"));
    caller.join();
    EXPECT_EQ(got, 10);
    const auto calls = engine.calls(QStringLiteral("value"));
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls.last().arguments, QVariantList{5});
    EXPECT_NE(calls.last().thread, std::this_thread::get_id());
    engine.unblockAll();
}

// A world that runs as long as the client does keeps no more of its calls than its bounds:
// calls of megabytes each, or calls by the ten thousand, let the oldest go, the newest kept.
TEST(SimTestControl, TheRecordOfCallsStaysWithinItsBounds)
{
    Engine engine;
    const QString huge(4 * 1024 * 1024, u'n');
    for (int i = 0; i < 120; ++i)
        engine.named(huge + QString::number(i));
    auto calls = engine.calls(QStringLiteral("named"));
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_LE(qint64(calls.size()) * 2 * huge.size(), Engine::kMaxRecordedBytes);
    EXPECT_EQ(calls.last().arguments.value(0).toString(), huge + QStringLiteral("119"));

    engine.clearCalls();
    for (int i = 0; i < int(Engine::kMaxRecordedCalls) + 500; ++i)
        engine.value(i);
    calls = engine.calls(QStringLiteral("value"));
    EXPECT_EQ(calls.size(), Engine::kMaxRecordedCalls);
    EXPECT_EQ(calls.last().arguments, QVariantList{int(Engine::kMaxRecordedCalls) + 499});
    EXPECT_EQ(calls.first().arguments, QVariantList{500});
}

TEST(SimTestControl, EventsGoOutInOrderOnTheEventThreadWhenToldOrOnASchedule)
{
    Engine engine;
    QMutex mutex;
    QList<int> seen;
    std::thread::id thread;
    auto event = [&](int n) {
        return [&, n] {
            QMutexLocker locker(&mutex);
            seen.append(n);
            thread = std::this_thread::get_id();
        };
    };
    engine.later(1, event(1));
    engine.later(2, event(2));
    engine.later(1, event(3));
    EXPECT_EQ(engine.pendingEventCount(), 3);
    EXPECT_EQ(engine.drop(2), 1);
    engine.deliverEvents();
    {
        QMutexLocker locker(&mutex);
        EXPECT_EQ(seen, (QList<int>{1, 3}));
        EXPECT_EQ(thread, engine.eventThreadId());
    }

    engine.setEventDelivery(kv::sim::SimTestControl::EventDelivery::Immediate);
    QElapsedTimer clock;
    clock.start();
    engine.later(4, event(4), 50);
    engine.later(5, event(5));
    engine.deliverEvents(); // waits for what was sent
    EXPECT_GE(clock.elapsed(), 45);
    QMutexLocker locker(&mutex);
    EXPECT_EQ(seen, (QList<int>{1, 3, 4, 5}));
}

} // namespace
