/*
 * Drives an on/off switch by mouse, keys, accessibility and code, and checks its knob geometry,
 * its pixels, the actions it sends and the value it writes to a bound object. The rule running
 * through the tests is that an action goes out when user input changes the state; setting the
 * state from code sends none, though it does write through a binding. rectForKnob() gives the
 * place the knob belongs at once, while knobFrame() follows the animation, so tests that depend on
 * the slide install a ManualAnimationDriver before changing the state.
 */
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/Wait.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/ZNSwitch.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>

#include <gtest/gtest.h>

using namespace kv::test;
using namespace std::chrono_literals;

namespace {

// The 40 by 20 size is the base of the positions and widths in the tests: a 1-point inset leaves
// 38 by 18 for the knob to move in, and x 20 parts the off side from the on side.
std::unique_ptr<ZNSwitch> makeSwitch()
{
    auto sw = std::make_unique<ZNSwitch>();
    sw->resize(40, 20);
    return sw;
}

} // namespace

TEST(ZNSwitch, KnobGeometryAtRestAndPressed)
{
    auto sw = makeSwitch();
    const double rest = 38 / ZNSwitch::kGoldenRatio;
    EXPECT_NEAR(rest, 23.485, 1e-3);
    EXPECT_EQ(sw->rectForKnob(), QRectF(1, 1, rest, 18));
    sw->setChecked(true);
    // Switched on, the knob keeps 1 point from the right edge: 40 - 23.485 - 1 = 15.515.
    EXPECT_NEAR(sw->rectForKnob().x(), 15.515, 1e-3);
    press(sw.get(), {5, 10});
    EXPECT_TRUE(sw->isActive());
    // While pressed the width is 38 / 1.38 = 27.536 instead of 23.485. The outer edge stays 1
    // point from the side, so the knob grows towards the middle and its x falls to 11.464.
    EXPECT_NEAR(sw->rectForKnob().width(), 27.536, 1e-3);
    EXPECT_NEAR(sw->rectForKnob().x(), 40 - 38 / 1.38 - 1, 1e-9);
}

TEST(ZNSwitch, KnobOvershootsOnTheWayAndSettles)
{
    ManualAnimationDriver driver;
    auto sw = makeSwitch();
    sw->setChecked(true);
    // Keeps the largest x seen over 400 ms in 10 ms steps, because the overshoot is gone again by
    // the end.
    double furthest = 0;
    for (int i = 0; i < 40; ++i) {
        driver.advance(10ms);
        furthest = std::max(furthest, sw->knobFrame().x());
    }
    // The knob rests at 15.515, so only an overshoot takes it beyond 15.6.
    EXPECT_GT(furthest, 15.6) << "the timing curve overshoots";
    driver.advance(50ms);
    EXPECT_NEAR(sw->knobFrame().x(), 15.515, 1e-3);
    EXPECT_EQ(sw->trackColor(), ZNSwitch::onColor());
}

TEST(ZNSwitch, ClickTogglesAndDragDecidesBySide)
{
    ActionTarget target;
    auto sw = makeSwitch();
    sw->setTarget(&target);
    // Names the invokable method of ActionTarget that counts the calls.
    sw->setAction("clicked");

    press(sw.get(), {10, 10});
    release(sw.get(), {10, 10});
    EXPECT_TRUE(sw->checked());
    EXPECT_EQ(target.count, 1);
    // x 30 is on the "on" side: if the side decided a plain click, the switch would stay on here.
    press(sw.get(), {30, 10});
    release(sw.get(), {30, 10});
    EXPECT_FALSE(sw->checked()) << "a click toggles wherever it lands";
    EXPECT_EQ(target.count, 2);

    sw->setChecked(true);
    EXPECT_EQ(target.count, 2) << "setting from code sends nothing";
    // From on, the drag ends at 35, right of the middle, so the switch stays on. A plain click
    // would have turned it off.
    press(sw.get(), {5, 10});
    drag(sw.get(), {35, 10});
    EXPECT_TRUE(sw->hasDragged());
    EXPECT_TRUE(sw->isDraggingTowardsOn());
    release(sw.get(), {35, 10});
    EXPECT_TRUE(sw->checked());
    EXPECT_EQ(target.count, 2) << "the state did not change: no action";
    EXPECT_FALSE(sw->hasDragged());

    press(sw.get(), {35, 10});
    // 19 is just left of the middle at 20, enough to turn the switch off and send the action.
    drag(sw.get(), {19, 10});
    release(sw.get(), {19, 10});
    EXPECT_FALSE(sw->checked());
    EXPECT_EQ(target.count, 3);
}

TEST(ZNSwitch, DisabledIgnoresTheMouseButNotSpaceOrThePress)
{
    ActionTarget target;
    // The switch needs a window here because keyboard focus depends on an active one.
    QWidget window;
    auto *sw = new ZNSwitch(&window);
    sw->resize(40, 20);
    sw->setTarget(&target);
    sw->setAction("clicked");
    sw->setEnabled(false);
    EXPECT_EQ(sw->rootOpacity(), 0.5);

    press(sw, {10, 10});
    release(sw, {10, 10});
    EXPECT_FALSE(sw->checked());

    // Space only while the switch has the focus.
    EXPECT_FALSE(sw->performKeyEquivalent(nullptr));
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    // Refused without focus, so the key is left for others.
    EXPECT_FALSE(sw->performKeyEquivalent(&space));
    window.show();
    QApplication::setActiveWindow(&window);
    // Activation may arrive only after events have been processed, so it is awaited; without it
    // the focus check below could fail.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }));
    sw->setFocus();
    ASSERT_TRUE(sw->hasFocus());
    EXPECT_TRUE(sendKey(sw, Qt::Key_Space, QStringLiteral(" ")));
    EXPECT_TRUE(sw->checked());
    EXPECT_EQ(target.count, 1);

    // The accessibility press toggles and sends the action although the switch is disabled.
    sw->accessibilityPress();
    EXPECT_FALSE(sw->checked());
    EXPECT_EQ(target.count, 2);

    // The arrows set a side and do not toggle: Left means off and Right means on, so Left on a
    // switch that is off changes nothing.
    sendKey(sw, Qt::Key_Left);
    EXPECT_EQ(target.count, 2) << "already off";
    sendKey(sw, Qt::Key_Right);
    EXPECT_TRUE(sw->checked());
    EXPECT_EQ(target.count, 3);
}

TEST(ZNSwitch, PresentsACheckBox)
{
    ActionTarget target;
    auto sw = makeSwitch();
    sw->setTarget(&target);
    sw->setAction("clicked");
    // QAccessible keeps ownership of the interface, so the test does not delete it.
    QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(sw.get());
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::CheckBox);
    EXPECT_EQ(a11y->childCount(), 0);
    EXPECT_FALSE(a11y->state().checked);
    ASSERT_NE(a11y->actionInterface(), nullptr);
    EXPECT_TRUE(a11y->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(sw->checked());
    EXPECT_TRUE(a11y->state().checked);
    EXPECT_EQ(target.count, 1);

    ASSERT_NE(a11y->valueInterface(), nullptr);
    EXPECT_EQ(a11y->valueInterface()->currentValue().toInt(), 1);
    // Setting a value through accessibility counts as user input: an equal value is silent, a
    // different one sends the action.
    a11y->valueInterface()->setCurrentValue(true);
    EXPECT_EQ(target.count, 1) << "same value: no action";
    a11y->valueInterface()->setCurrentValue(false);
    EXPECT_FALSE(sw->checked());
    EXPECT_EQ(target.count, 2);
}

TEST(ZNSwitch, BindingWritesCheckedBack)
{
    struct Case
    {
        const char *name;
        bool withObject;
        QByteArray keyPath;
        int transformer; // 0 none, 1 reversible, 2 one-way
        // The model's property after the switch is turned on; an invalid QVariant means that
        // nothing was written.
        QVariant written;
        QString logLine;
    };
    const QString warning = QStringLiteral("WARNING: binding \"checked\" has value transformer, but it doesn't allow "
                                           "reverse transformations in ZNSwitch::propagateValue");
    const Case cases[] = {
        {"plain", true, "enabled", 0, QVariant(true), {}},
        {"reversible", true, "enabled", 1, QVariant(QStringLiteral("on")), {}},
        {"one-way", true, "enabled", 2, QVariant(true), warning},
        {"no object", false, "enabled", 0, QVariant(),
         QStringLiteral("ERROR: NSObservedObjectKey was nil for binding \"checked\" in ZNSwitch::propagateValue")},
        {"no key path", true, "", 0, QVariant(),
         QStringLiteral("ERROR: NSObservedKeyPathKey was nil for binding \"checked\" in ZNSwitch::propagateValue")},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // Declared before the switch, so it is destroyed after it and the binding's object
        // outlives the switch.
        BoundModel model;
        auto sw = makeSwitch();
        ZNSwitchBinding binding;
        if (c.withObject)
            binding.observedObject = &model;
        binding.observedKeyPath = c.keyPath;
        if (c.transformer == 1)
            binding.valueTransformer = ZNSwitchBinding::Transformer{
                true, [](const QVariant &v) { return QVariant(v.toBool() ? QStringLiteral("on") : QStringLiteral("off")); }};
        // With no reverse transformation the plain bool is still written, along with the warning.
        if (c.transformer == 2)
            binding.valueTransformer = ZNSwitchBinding::Transformer{false, {}};
        sw->bind(QStringLiteral("checked"), binding);
        sw->setChecked(true);
        EXPECT_EQ(model.enabled, c.written) << c.name;
        // An empty logLine demands a silent log, not merely the absence of a known message.
        if (c.logLine.isEmpty())
            EXPECT_TRUE(log.lines().isEmpty()) << c.name;
        else
            EXPECT_TRUE(log.contains(c.logLine)) << c.name << ": " << log.lines().join(u'|').toStdString();
    }
}

TEST(ZNSwitch, BindingToADestroyedObjectLogsAndAnEmptyNameIsRefused)
{
    LogCapture log;
    auto sw = makeSwitch();
    {
        // The model dies at the end of this block while the switch stays bound to it; the later
        // write must end in the same error as a binding without an object.
        BoundModel model;
        sw->bind(QStringLiteral("checked"), ZNSwitchBinding{&model, "enabled", std::nullopt});
    }
    sw->setChecked(true);
    EXPECT_TRUE(log.contains(
        QStringLiteral("ERROR: NSObservedObjectKey was nil for binding \"checked\" in ZNSwitch::propagateValue")));
    sw->propagateValue(true, QString());
    EXPECT_TRUE(log.contains(QStringLiteral("Invalid parameter not satisfying: binding != nil")));
}

TEST(ZNSwitch, GrabShowsTheTrackColourOnAndOff)
{
    ManualAnimationDriver driver;
    auto sw = makeSwitch();
    // Off, the knob covers x 1 to about 24.5, so x 10 is knob and x 33 is bare track.
    QImage off = grabWidget(sw.get(), QStringLiteral("switch_off"));
    // Right of the knob, inside the track.
    EXPECT_TRUE(near(pixelAt(off, 33, 10), ZNSwitch::offColor()));
    EXPECT_TRUE(near(pixelAt(off, 10, 8), QColor(Qt::white)));
    sw->setChecked(true);
    // Lets the slide finish; the knob then covers about 15.5 to 39, so x 7 is track and x 30 is
    // knob.
    driver.advance(500ms);
    QImage on = grabWidget(sw.get(), QStringLiteral("switch_on"));
    EXPECT_TRUE(near(pixelAt(on, 7, 10), ZNSwitch::onColor()));
    EXPECT_TRUE(near(pixelAt(on, 30, 8), QColor(Qt::white)));
    sw->setEnabled(false);
    QImage disabled = grabWidget(sw.get(), QStringLiteral("switch_disabled"));
    EXPECT_FALSE(near(pixelAt(disabled, 7, 10), ZNSwitch::onColor())) << "half opacity";
}
