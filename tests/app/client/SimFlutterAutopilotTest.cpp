// The autopilot's road on its own: steps in order, a failing or silent step ends the road with
// its reason, a late or second report counts once, a road cut short names where it stopped,
// and a check that drops its answer is asked again.

#include "sim/flutter/SimFlutterAutopilot.h"
#include "tests/support/Wait.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimFlutterAutopilot;

SimFlutterAutopilot::Step step(const QString &name, QStringList &ran, bool ok = true, int reports = 1, int timeoutMs = 2000)
{
    return {name,
            [&ran, name, ok, reports](SimFlutterAutopilot::Done done) {
                ran.append(name);
                for (int i = 0; i < reports; ++i)
                    done(ok, QStringLiteral("broken"));
            },
            timeoutMs};
}

struct Outcome
{
    bool finished = false;
    bool ok = false;
    QString summary;
};

Outcome run(SimFlutterAutopilot &autopilot, int timeoutMs = 5000)
{
    Outcome outcome;
    QObject::connect(&autopilot, &SimFlutterAutopilot::finished, &autopilot, [&](bool ok, const QString &summary) {
        outcome.finished = true;
        outcome.ok = ok;
        outcome.summary = summary;
    });
    autopilot.start();
    kv::test::waitUntil([&] { return outcome.finished; }, timeoutMs);
    return outcome;
}

TEST(SimFlutterAutopilot, RunsTheStepsInOrderAndSumsUpTheirTimes)
{
    QStringList ran;
    SimFlutterAutopilot autopilot;
    autopilot.addStep(step(QStringLiteral("one"), ran));
    autopilot.addStep(step(QStringLiteral("two"), ran, true, 2)); // a second report counts not
    autopilot.addStep(step(QStringLiteral("three"), ran));
    const Outcome outcome = run(autopilot);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    EXPECT_TRUE(outcome.summary.startsWith(QStringLiteral("demo: one 0.0 s, two 0.0 s, three 0.0 s, total ")))
        << outcome.summary.toStdString();
}

TEST(SimFlutterAutopilot, AFailingOrSilentStepEndsTheRoad)
{
    for (const bool silent : {false, true}) {
        QStringList ran;
        SimFlutterAutopilot autopilot;
        autopilot.addStep(step(QStringLiteral("one"), ran));
        if (silent)
            autopilot.addStep({QStringLiteral("two"), [&ran](SimFlutterAutopilot::Done) { ran.append(QStringLiteral("two")); }, 200});
        else
            autopilot.addStep(step(QStringLiteral("two"), ran, false));
        autopilot.addStep(step(QStringLiteral("three"), ran));
        const Outcome outcome = run(autopilot);
        ASSERT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(ran, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
        EXPECT_TRUE(outcome.summary.startsWith(QStringLiteral("demo: failed at two: ")
                                               + (silent ? QStringLiteral("no result within 0.2 s") : QStringLiteral("broken"))))
            << outcome.summary.toStdString();
    }
}

// Cut short (the person quits or closes the windows): the road ends at once, not gone
// through, its line naming the first step that had not gone through and why; once the road
// has ended, stopping it says nothing more.
TEST(SimFlutterAutopilot, StoppingEndsTheRoadNamingTheStepItStoppedAt)
{
    enum class When { DuringAStep, BetweenSteps, AfterTheEnd };
    const struct
    {
        const char *name;
        When when;
        QStringList ran;
        bool ok;
        QString summary;
    } cases[] = {
        {"during a step", When::DuringAStep, {QStringLiteral("one"), QStringLiteral("two")}, false,
         QStringLiteral("demo: stopped at two: Quit was chosen; one 0.0 s, total ")},
        {"between two steps", When::BetweenSteps, {QStringLiteral("one")}, false,
         QStringLiteral("demo: stopped at two: Quit was chosen; one 0.0 s, total ")},
        {"after the end", When::AfterTheEnd,
         {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}, true,
         QStringLiteral("demo: one 0.0 s, two 0.0 s, three 0.0 s, total ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList ran;
        SimFlutterAutopilot autopilot;
        const QString why = QStringLiteral("Quit was chosen");
        autopilot.addStep(step(QStringLiteral("one"), ran));
        if (c.when == When::DuringAStep) {
            // A step that would wait far longer than the test: only stopping ends it.
            autopilot.addStep({QStringLiteral("two"),
                               [&](SimFlutterAutopilot::Done) {
                                   ran.append(QStringLiteral("two"));
                                   QTimer::singleShot(0, &autopilot, [&] { autopilot.stop(why); });
                               },
                               600000});
        } else {
            autopilot.addStep(step(QStringLiteral("two"), ran));
        }
        autopilot.addStep(step(QStringLiteral("three"), ran));
        if (c.when == When::BetweenSteps)
            QObject::connect(&autopilot, &SimFlutterAutopilot::stepFinished, &autopilot,
                             [&](const QString &name) {
                                 if (name == QLatin1String("one"))
                                     autopilot.stop(why);
                             });
        int reports = 0;
        QObject::connect(&autopilot, &SimFlutterAutopilot::finished, &autopilot, [&] { ++reports; });
        const Outcome outcome = run(autopilot);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_FALSE(autopilot.isRunning());
        if (c.when == When::AfterTheEnd)
            autopilot.stop(why);
        kv::test::waitUntil([] { return false; }, 50); // anything queued behind the end runs
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(reports, 1);
        EXPECT_TRUE(outcome.summary.startsWith(c.summary)) << outcome.summary.toStdString();
    }
}

TEST(SimFlutterAutopilot, AWaitIsAskedAgainUntilYesAndSurvivesDroppedAnswers)
{
    int asked = 0;
    SimFlutterAutopilot autopilot;
    // The first question is never answered, the next two say no, then yes.
    autopilot.addStep(SimFlutterAutopilot::waitUntil(
        QStringLiteral("ready"),
        [&asked](std::function<void(bool)> answer) {
            ++asked;
            if (asked == 1)
                return;
            QTimer::singleShot(5, [answer, yes = asked >= 4] { answer(yes); });
        },
        10000, 10));
    const Outcome outcome = run(autopilot, 10000);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.ok) << outcome.summary.toStdString();
    EXPECT_EQ(asked, 4);
}

} // namespace
