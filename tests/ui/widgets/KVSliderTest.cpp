/*
 * Drives KVSlider with synthetic mouse events and checks its value, its layout and how often it
 * reports. Positions map linearly to values from 0 to 100, along the width when horizontal and
 * from the bottom up when vertical. A drag changes the value as it goes, but the change block runs
 * only when the drag ends or a release lands on the band. Values outside the range are refused and
 * leave the stored one alone, which the drag tests rely on.
 */
#include "tests/support/LogCapture.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/KVSlider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kv::test;

namespace {

struct Reported
{
    std::vector<float> values;
    // The block holds a pointer to this object, so the object must stay where it is for as long as
    // the slider may call the block.
    KVSlider::ChangeValueBlock block()
    {
        return [this](float v) { values.push_back(v); };
    }
};

// At 200 by 14 one unit of value is 2 points, and the 6-point band starts (14 - 6) / 2 = 4 from
// the top.
std::unique_ptr<KVSlider> horizontal(int length = 200, int thickness = 14)
{
    auto slider = std::make_unique<KVSlider>();
    slider->resize(length, thickness);
    return slider;
}

// At 100 long one unit is one point, counted from the bottom: y = 40 stands for 100 - 40 = 60.
std::unique_ptr<KVSlider> vertical(int length = 100, int thickness = 14)
{
    auto slider = std::make_unique<KVSlider>();
    slider->setIsVertical(true);
    slider->resize(thickness, length);
    return slider;
}

} // namespace

TEST(KVSlider, SetValueSnapsNearTheEndsAndRefusesOutsideValues)
{
    struct Case
    {
        float given;
        float stored;
    };
    // 0.005 from either end snaps to that end, while 0.02 is far enough away to stay. Values
    // outside the range and NaN are refused.
    const Case cases[] = {
        {99.995f, 100}, {0.005f, 0}, {50, 50}, {100.5f, 42}, {-1, 42},
        {std::numeric_limits<float>::quiet_NaN(), 42}, {100, 100}, {0.02f, 0.02f},
    };
    for (const Case &c : cases) {
        auto slider = horizontal();
        // Set first so that a refused value shows up as 42 and cannot be mistaken for a snap to an
        // end.
        slider->setValue(42);
        slider->setValue(c.given);
        EXPECT_FLOAT_EQ(slider->value(), c.stored) << "given " << c.given;
    }
}

TEST(KVSlider, HorizontalLayoutAndHoveredKnob)
{
    auto slider = horizontal(200, 14);
    slider->setValue(50);
    // Half of 200 is 100, and the 6-point knob is centred there, at 100 - 3 = 97. The unselected
    // part spans the whole width beneath the selected one.
    EXPECT_EQ(slider->selectView().frame, QRectF(0, 4, 100, 6));
    EXPECT_EQ(slider->unSelectView().frame, QRectF(0, 4, 200, 6));
    EXPECT_EQ(slider->valueView().frame, QRectF(97, 4, 6, 6));

    hoverMove(slider.get(), {100, 7});
    // The knob grows from 6 to 10 about the same centre (100, 7), so its corner moves to (95, 2).
    EXPECT_EQ(slider->valueView().frame, QRectF(95, 2, 10, 10));
    EXPECT_EQ(slider->valueView().borderWidth, 1);
    EXPECT_EQ(slider->cursor().shape(), Qt::PointingHandCursor);

    hoverMove(slider.get(), {150, 1});
    EXPECT_EQ(slider->valueView().frame, QRectF(97, 4, 6, 6));
    EXPECT_EQ(slider->valueView().borderWidth, 0);
}

TEST(KVSlider, CursorFollowsTheBandAndItsMargins)
{
    auto slider = horizontal(200, 14);
    hoverMove(slider.get(), {150, 3}); // just above the band (3 in 2..4)
    EXPECT_EQ(slider->cursor().shape(), Qt::ArrowCursor);
    hoverMove(slider.get(), {150, 7}); // in the band
    EXPECT_EQ(slider->cursor().shape(), Qt::PointingHandCursor);
    // The hand from the step before is what makes this meaningful: a reset to the arrow would
    // show.
    hoverMove(slider.get(), {150, 13}); // outside both: unchanged
    EXPECT_EQ(slider->cursor().shape(), Qt::PointingHandCursor);
}

TEST(KVSlider, VerticalLayoutAndDrag)
{
    auto slider = vertical(100, 14);
    Reported reported;
    slider->setChangeValueBlock(reported.block());
    slider->setValue(25);
    // The selected part grows from the bottom, so 25 of 100 starts at y = 75, and the knob is
    // centred there, at 75 - 3 = 72.
    EXPECT_EQ(slider->selectView().frame, QRectF(4, 75, 6, 25));
    EXPECT_EQ(slider->valueView().frame, QRectF(4, 72, 6, 6));

    press(slider.get(), {7, 75});
    EXPECT_TRUE(slider->isDragged());
    drag(slider.get(), {7, 40});
    EXPECT_FLOAT_EQ(slider->value(), 60);
    EXPECT_TRUE(reported.values.empty()) << "nothing is reported during the drag";
    drag(slider.get(), {7, 10});
    release(slider.get(), {7, 10});
    EXPECT_FALSE(slider->isDragged());
    ASSERT_EQ(reported.values.size(), 1u);
    EXPECT_FLOAT_EQ(reported.values[0], 90);
}

TEST(KVSlider, DragPastTheEndEndsAtTheExitAndReportsOnce)
{
    auto slider = horizontal(200, 14);
    Reported reported;
    slider->setChangeValueBlock(reported.block());
    slider->setValue(50);
    press(slider.get(), {100, 7});
    drag(slider.get(), {180, 7});
    // 199 / 200 gives 99.5, the last value in range; the next move would give 115.
    drag(slider.get(), {199, 7});
    drag(slider.get(), {230, 7}); // outside: the drag ends here
    EXPECT_FALSE(slider->isDragged());
    ASSERT_EQ(reported.values.size(), 1u);
    EXPECT_FLOAT_EQ(reported.values[0], slider->value());
    EXPECT_NEAR(slider->value(), 99.5, 1e-4) << "the exit value lies beyond the end and is refused";
    drag(slider.get(), {250, 7});
    EXPECT_EQ(reported.values.size(), 1u);
    // The later release lies in the band's rows: it reports again, with the unchanged value.
    release(slider.get(), {250, 7});
    EXPECT_EQ(reported.values.size(), 2u);
    EXPECT_NEAR(slider->value(), 99.5, 1e-4);
}

TEST(KVSlider, ClickOnTheBandMovesAndReportsAReleaseOutsideDoesNothing)
{
    auto slider = horizontal(200, 14);
    Reported reported;
    slider->setChangeValueBlock(reported.block());
    slider->setValue(50);
    press(slider.get(), {20, 1});
    // The release decides, not the press: the press at row 1 is above the band, but the release
    // lies in it and sets 40 / 200 = 20 %.
    release(slider.get(), {40, 7});
    ASSERT_EQ(reported.values.size(), 1u);
    EXPECT_FLOAT_EQ(slider->value(), 20);

    // The knob is now at x = 40, so this press on the band starts no drag and changes nothing by
    // itself.
    press(slider.get(), {150, 7});
    release(slider.get(), {150, 12}); // below the band
    EXPECT_EQ(reported.values.size(), 1u);
    EXPECT_FLOAT_EQ(slider->value(), 20);
}

TEST(KVSlider, DisabledIgnoresInputButLeavingStillEndsADrag)
{
    auto slider = horizontal(200, 14);
    Reported reported;
    slider->setChangeValueBlock(reported.block());
    slider->setValue(50);
    press(slider.get(), {100, 7});
    slider->setEnable(false);
    // Would give 60 if the slider were still enabled.
    drag(slider.get(), {120, 7});
    EXPECT_FLOAT_EQ(slider->value(), 50);
    hoverMove(slider.get(), {100, 7});
    // The pointer is over the knob, which would grow to 10 on an enabled slider.
    EXPECT_EQ(slider->dotHeight(), 6);
    // The drag began before the slider was disabled, so leaving has to end it and report, or it
    // would stay open.
    leave(slider.get());
    EXPECT_FALSE(slider->isDragged());
    EXPECT_EQ(reported.values.size(), 1u);

    press(slider.get(), {40, 7});
    release(slider.get(), {40, 7});
    EXPECT_EQ(reported.values.size(), 1u);
}

TEST(KVSlider, CachedPartAndBadSizes)
{
    auto slider = horizontal(200, 14);
    EXPECT_FALSE(slider->cacheView().exists);
    slider->setCacheValue(75);
    EXPECT_TRUE(slider->cacheView().exists);
    EXPECT_EQ(slider->cacheView().frame, QRectF(0, 4, 150, 6));
    slider->setCacheValue(101);
    EXPECT_FLOAT_EQ(slider->cacheValue(), 75);

    auto flat = std::make_unique<KVSlider>();
    flat->resize(200, 0);
    // The value is in range; the missing height alone keeps the cached part from being made.
    flat->setCacheValue(10);
    EXPECT_FALSE(flat->cacheView().exists);

    // Made in code at a frame: an empty cached part from the start, unless the frame is flat.
    KVSlider fromCode(QRect(0, 0, 200, 14), nullptr);
    EXPECT_TRUE(fromCode.cacheView().exists);
    EXPECT_EQ(fromCode.cacheView().frame, QRectF(0, 4, 0, 6));
    KVSlider flatFromCode(QRect(0, 0, 200, 0), nullptr);
    EXPECT_FALSE(flatFromCode.cacheView().exists);

    auto empty = std::make_unique<KVSlider>();
    empty->resize(0, 14);
    const QRectF before = empty->selectView().frame;
    empty->setValue(30);
    // The value is stored even though there is no width to lay it out in.
    EXPECT_FLOAT_EQ(empty->value(), 30);
    EXPECT_EQ(empty->selectView().frame, before) << "no layout while the width is 0";

    // Capturing starts here so that only the three refusals are counted, one line each.
    LogCapture log;
    slider->setMaxValue(0);
    slider->setMaxValue(-5);
    slider->setMaxValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(slider->maxValue(), 100);
    EXPECT_EQ(log.lines().size(), 3);
}

TEST(KVSlider, PaintsTrackSelectionAndKnob)
{
    auto slider = horizontal(200, 14);
    slider->setUnSelectColor(QColor(80, 80, 80));
    slider->setSelectColor(QColor(255, 0, 0));
    slider->setValueColor(QColor(0, 0, 255));
    slider->setValue(50);
    const QImage image = grabWidget(slider.get(), QStringLiteral("slider"));
    // Row 7 is the middle of the band. x = 40 lies in the selected half and 160 in the rest; 100
    // is the centre of the knob, which covers 97 to 103 and is painted over both.
    EXPECT_TRUE(near(pixelAt(image, 40, 7), QColor(255, 0, 0)));
    EXPECT_TRUE(near(pixelAt(image, 160, 7), QColor(80, 80, 80)));
    EXPECT_TRUE(near(pixelAt(image, 100, 7), QColor(0, 0, 255), 40));
}
