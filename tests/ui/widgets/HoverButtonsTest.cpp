/*
 * Tests three hover buttons: one with an image, one with a title and one with both. Mouse and key
 * events are sent by helpers, and a fake clock stands in for real time, so the delay between a
 * click and its action is stepped exactly. Layout tests replace text measuring with fixed sizes,
 * which makes the expected positions independent of fonts. Drawing tests grab the widget first and
 * then read its rectangles, colours or pixels.
 */
#include "tests/support/FakeClock.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "ui/widgets/KVHoverTitleBtn.h"
#include "ui/widgets/KVImageTools.h"

#include <gtest/gtest.h>

using namespace kv::test;
using namespace std::chrono_literals;

namespace {

QImage solid(QColor color, int w, int h)
{
    return KVImageTools::imageWithColor(color, QSizeF(w, h));
}

} // namespace

// Each click asks for the action 100 ms later, and a second click inside that time replaces the
// first request, so a double click sends one action.
TEST(HoverButtons, TwoPressesSendOneActionAfterTheSecond)
{
    FakeClock clock;
    ActionTarget target;
    KVHoverImgBtn imgBtn;
    KVHoverTitleBtn titleBtn;
    KVHorverTitleAndImgBtn titleAndImgBtn;
    imgBtn.setTarget(&target);
    imgBtn.setAction("clicked");
    titleBtn.setTarget(&target);
    titleBtn.setAction("clicked");
    titleAndImgBtn.setTarget(&target);
    titleAndImgBtn.setAction("clicked");

    // onRelease marks the button for which the test also checks, between press and release, that
    // nothing has been sent yet.
    struct Clicker
    {
        QWidget *button;
        bool onRelease;
    };
    for (const Clicker &c : {Clicker{&imgBtn, false}, Clicker{&titleBtn, false}, Clicker{&titleAndImgBtn, true}}) {
        // The three buttons share one target, so its count starts again for each.
        target.count = 0;
        auto click = [&] {
            press(c.button, {5, 5});
            if (c.onRelease) {
                EXPECT_EQ(target.count, 0);
            }
            release(c.button, {5, 5});
        };
        click();
        clock.advance(50ms);
        click();
        // The clicks are at 0 and 50 ms. This moves to 149 ms, past the 100 ms at which the first
        // click alone would have been due; the next millisecond completes 100 ms after the second.
        clock.advance(99ms);
        EXPECT_EQ(target.count, 0) << c.button->metaObject()->className();
        clock.advance(1ms);
        EXPECT_EQ(target.count, 1) << c.button->metaObject()->className();
        EXPECT_EQ(target.lastSender, c.button);
        // A long extra wait shows that the first click's request was dropped and not merely late.
        clock.advance(500ms);
        EXPECT_EQ(target.count, 1);
    }
}

TEST(HoverButtons, NoActionWithoutARespondingTargetOrWhileDisabled)
{
    FakeClock clock;
    ActionTarget target;
    KVHoverImgBtn btn;
    btn.setTarget(&target);
    // The target has no such method, so this press must end quietly.
    btn.setAction("noSuchAction");
    press(&btn, {5, 5});
    btn.setAction("clicked");
    // The second press has a valid action but a disabled button. Both presses are covered by the
    // one advance below.
    btn.setIsEnable(false);
    press(&btn, {5, 5});
    clock.advance(200ms);
    EXPECT_EQ(target.count, 0);

    btn.setIsEnable(true);
    {
        // The inner block destroys this target before the clock moves, so the button is left with
        // a pending request and no receiver.
        auto gone = std::make_unique<ActionTarget>();
        btn.setTarget(gone.get());
        press(&btn, {5, 5});
    }
    clock.advance(200ms); // the target went away while the request waited
    EXPECT_EQ(target.count, 0);
}

TEST(HoverButtons, TitleAndImageLayoutTable)
{
    // Fixes the title's size, so the numbers below hold on machines with different fonts.
    TableMeasurer measurer;
    measurer.set(QStringLiteral("Play"), QSizeF(30, 14));
    struct Case
    {
        unsigned type;
        unsigned alignment;
        double titleX;
        double imageX;
    };
    // Width 100, image 20 × 20, gap 4, edge 8, title 30 wide.
    const Case cases[] = {
        {0, 0, 32, 8}, {0, 1, 62, 38}, {0, 2, 47, 23}, {1, 0, 8, 42}, {1, 1, 38, 72}, {1, 2, 23, 57},
    };
    for (const Case &c : cases) {
        KVHorverTitleAndImgBtn btn;
        btn.resize(100, 30);
        btn.title = QStringLiteral("Play");
        btn.normalImage = solid(Qt::blue, 20, 20);
        btn.destanceOfImgAndTitle = 4;
        btn.edgeWidth = 8;
        btn.type = c.type;
        btn.alignment = c.alignment;
        // grab() runs the paint code, so the rectangles read next belong to the values just set.
        btn.grab();
        EXPECT_DOUBLE_EQ(btn.titleRect().x(), c.titleX) << "type " << c.type << " alignment " << c.alignment;
        EXPECT_DOUBLE_EQ(btn.imageRect().x(), c.imageX) << "type " << c.type << " alignment " << c.alignment;
        // Vertically both are centred in the height of 30: (30 - 20) / 2 = 5 and (30 - 14) / 2 =
        // 8.
        EXPECT_EQ(btn.imageRect(), QRectF(c.imageX, 5, 20, 20));
        EXPECT_EQ(btn.titleRect(), QRectF(c.titleX, 8, 30, 14));
    }

    KVHorverTitleAndImgBtn nothing;
    nothing.resize(100, 30);
    // A type outside the table lays out no image and must not fail while painting.
    nothing.type = 5;
    nothing.grab();
    EXPECT_TRUE(nothing.imageRect().isNull());
}

TEST(HoverButtons, TitleAndImageDefaultsDrawTheDefaultTitleAndARedSquare)
{
    KVHorverTitleAndImgBtn btn;
    btn.resize(120, 30);
    const QImage image = grabWidget(&btn, QStringLiteral("title_and_image_defaults"));
    EXPECT_EQ(btn.title, QStringLiteral("按钮"));
    EXPECT_EQ(btn.titleColor, QColor(Qt::black));
    EXPECT_EQ(btn.imageRect(), QRectF(0, 0, 30, 30)) << "the side is the smaller of 40 and the height";
    // (15, 15) is the middle of the 30 × 30 square that stands in when no image is set.
    EXPECT_TRUE(near(pixelAt(image, 15, 15), KVImageTools::systemRedColor()));
    // Some dark title pixels right of the square.
    int dark = 0;
    // The square ends at x = 30, so dark opaque pixels from 31 on can only come from the title. A
    // count is used because the glyph shapes depend on the font.
    for (int x = 31; x < 120; ++x)
        for (int y = 0; y < 30; ++y)
            dark += pixelAt(image, x, y).lightness() < 128 && pixelAt(image, x, y).alpha() > 128;
    EXPECT_GT(dark, 10);
}

TEST(HoverButtons, TitleAndImageTitleWiderThanTheRoomAndStates)
{
    TableMeasurer measurer;
    measurer.set(QStringLiteral("A very long title"), QSizeF(300, 14));
    KVHorverTitleAndImgBtn btn;
    btn.resize(100, 30);
    btn.title = QStringLiteral("A very long title");
    btn.normalImage = solid(Qt::blue, 20, 20);
    btn.destanceOfImgAndTitle = 4;
    btn.grab();
    // The title is cut to the room that is left: 100 - 20 for the image - 4 for the gap = 76, not
    // the measured 300.
    EXPECT_DOUBLE_EQ(btn.titleRect().width(), 76);

    btn.titleColor = Qt::black;
    btn.hoverTitleColor = Qt::green;
    btn.hoverBackColor = Qt::yellow;
    bool reportedEnter = false;
    btn.mouseHorverBlock = [&](KVHorverTitleAndImgBtn *, bool entered) { reportedEnter = entered; };
    enter(&btn);
    btn.grab();
    EXPECT_TRUE(btn.mouseIsIn());
    EXPECT_TRUE(reportedEnter);
    EXPECT_EQ(btn.drawnTitleColor(), QColor(Qt::green));
    EXPECT_EQ(btn.backgroundColorInUse(), QColor(Qt::yellow));
    EXPECT_EQ(btn.cursor().shape(), Qt::PointingHandCursor);

    // isEnable is a plain field here, so enableSettings() is called to apply the change.
    btn.isEnable = false;
    btn.enableSettings();
    btn.grab();
    EXPECT_EQ(btn.drawnTitleColor(), QColor(Qt::black)) << "disabled without its own colour: the title colour";
    EXPECT_EQ(btn.backgroundColorInUse(), QColor(Qt::transparent));
    leave(&btn);
    EXPECT_FALSE(btn.mouseIsIn());
    // A call on leaving would have passed false and cleared the flag, so a flag still true proves
    // there was none.
    EXPECT_TRUE(reportedEnter) << "the block is not called while disabled";
}

TEST(HoverButtons, EffectiveWidths)
{
    TableMeasurer measurer;
    measurer.set(QStringLiteral("Download"), QSizeF(37.2, 14));
    KVHoverTitleBtn titleBtn;
    titleBtn.setTitle(QStringLiteral("Download"));
    EXPECT_DOUBLE_EQ(titleBtn.effectiveWidth(), 48);

    KVHorverTitleAndImgBtn both;
    // The height of 16 is less than the image's 20, so the image counts as 16 wide: 37.2 + 4 + 16
    // + 2 = 59.2.
    both.resize(100, 16);
    both.title = QStringLiteral("Download");
    both.destanceOfImgAndTitle = 4;
    both.normalImage = solid(Qt::blue, 20, 20);
    EXPECT_DOUBLE_EQ(both.effectiveWidth(), 37.2 + 4 + 16 + 2);
    // Without an image its width and the gap both drop out, leaving 37.2 + 2.
    both.normalImage = QImage();
    EXPECT_DOUBLE_EQ(both.effectiveWidth(), 39.2);
}

TEST(HoverButtons, ImageButtonDrawsHalfSizeInTheMiddleAndNothingForAMissingHoverImage)
{
    KVHoverImgBtn btn;
    btn.resize(30, 30);
    btn.setNormalImage(solid(Qt::red, 24, 24));
    QImage image = grabWidget(&btn, QStringLiteral("image_button"));
    // The 24-pixel image is drawn at 12, centred: (30 - 12) / 2 = 9.
    EXPECT_EQ(btn.drawImageRect(), QRectF(9, 9, 12, 12));
    EXPECT_TRUE(near(pixelAt(image, 15, 15), QColor(Qt::red)));
    // (5, 5) lies outside the drawn area of 9 to 21, so the red must not reach it.
    EXPECT_FALSE(near(pixelAt(image, 5, 5), QColor(Qt::red), 60));

    enter(&btn);
    image = btn.grab().toImage();
    // No hover image was set, and hovering does not fall back to the normal one, so the middle is
    // empty.
    EXPECT_TRUE(btn.drawImage().isNull());
    EXPECT_FALSE(near(pixelAt(image, 15, 15), QColor(Qt::red), 60));
    EXPECT_EQ(btn.cursor().shape(), Qt::PointingHandCursor);

    btn.setIsEnable(false);
    btn.grab();
    // Equal cache keys mean the very same image data, a stricter check than comparing pixels.
    EXPECT_EQ(btn.drawImage().cacheKey(), btn.normalImage().cacheKey()) << "disabled falls back to the normal image";
    leave(&btn);
    EXPECT_FALSE(btn.mouseEnter());
}

TEST(HoverButtons, TitleButtonColoursBordersAndUnderline)
{
    KVHoverTitleBtn btn;
    btn.resize(80, 24);
    EXPECT_EQ(btn.title(), QStringLiteral("按钮"));
    EXPECT_EQ(btn.label().color, QColor(Qt::white));
    EXPECT_EQ(btn.backgroundLayer().borderWidth, 0) << "no border colours: no border";

    btn.setTitleColor(Qt::black);
    btn.hoverTitleColor = Qt::blue;
    btn.drawUnderlineWhenHover = true;
    btn.normalBorderColor = Qt::gray;
    btn.setNormalBackColor(QColor(Qt::white));
    // The border colour is a plain field, so the background is redrawn before the layer is read.
    btn.drawBackgroundColor();
    EXPECT_EQ(btn.backgroundLayer().borderColor, QColor(Qt::gray));
    EXPECT_EQ(btn.backgroundLayer().borderWidth, 1);

    enter(&btn);
    EXPECT_EQ(btn.label().color, QColor(Qt::blue));
    EXPECT_TRUE(btn.label().underline);
    EXPECT_EQ(btn.backgroundLayer().fill.value<QColor>(), QColor(Qt::transparent))
        << "hovered without a hover background shows none";
    // The border goes as well, since only a normal border colour was set.
    EXPECT_EQ(btn.backgroundLayer().borderWidth, 0);
    leave(&btn);
    EXPECT_EQ(btn.label().color, QColor(Qt::black));
    EXPECT_FALSE(btn.label().underline);

    // Disabled without a disabled colour: the title keeps its colour.
    btn.setIsEnable(false);
    EXPECT_EQ(btn.label().color, QColor(Qt::black));
    EXPECT_EQ(btn.backgroundLayer().borderColor, QColor(Qt::gray));
    enter(&btn);
    EXPECT_EQ(btn.label().color, QColor(Qt::black)) << "hovering a disabled button keeps its colour too";
    EXPECT_NE(btn.cursor().shape(), Qt::PointingHandCursor);
    leave(&btn);
    btn.disableTitleColor = Qt::darkGray;
    // The button is already disabled; setting it again has to apply the colour assigned just
    // before, so the setter must not return early on an unchanged value.
    btn.setIsEnable(false);
    EXPECT_EQ(btn.label().color, QColor(Qt::darkGray));
}

// The clock and the target outlive every button here, so a request left behind by a destroyed
// button would show up in the count.
TEST(HoverButtons, AButtonDestroyedWhileItsActionWaitsSendsNothing)
{
    FakeClock clock;
    ActionTarget target;
    for (int kind = 0; kind < 3; ++kind) {
        std::unique_ptr<QWidget> button;
        if (kind == 0) {
            auto *b = new KVHoverImgBtn;
            b->setTarget(&target);
            b->setAction("clicked");
            button.reset(b);
        } else if (kind == 1) {
            auto *b = new KVHoverTitleBtn;
            b->setTarget(&target);
            b->setAction("clicked");
            button.reset(b);
        } else {
            auto *b = new KVHorverTitleAndImgBtn;
            b->setTarget(&target);
            b->setAction("clicked");
            button.reset(b);
        }
        press(button.get(), {3, 3});
        release(button.get(), {3, 3});
        // Destroyed before any time has passed, while the action is still waiting.
        button.reset();
        clock.advance(200ms);
        EXPECT_EQ(target.count, 0) << "kind " << kind;
        // Nothing may remain queued on the clock either, as it would carry over into the next
        // round.
        EXPECT_EQ(clock.pendingCount(), 0);
    }

    // Zero-sized buttons lay out nothing and measure without failing.
    KVHorverTitleAndImgBtn empty;
    empty.resize(0, 0);
    empty.grab();
    EXPECT_DOUBLE_EQ(empty.effectiveWidth(), 2 + 0 + 0) << "no title, no image height: only the 2-point margin";
    KVHoverImgBtn emptyImage;
    emptyImage.resize(0, 0);
    emptyImage.grab();
}

TEST(HoverButtons, TitleButtonGradientBackgroundIsPainted)
{
    KVHoverTitleBtn btn;
    btn.resize(100, 20);
    // The points are fractions of the button's size: from x = 0 to x = 1 at half height, a
    // horizontal run from red to blue.
    QVariantMap gradient{
        {QStringLiteral("start_x"), 0}, {QStringLiteral("start_y"), 0.5},
        {QStringLiteral("end_x"), 1},   {QStringLiteral("end_y"), 0.5},
        {QStringLiteral("colors"), QVariantList{QColor(Qt::red), QColor(Qt::blue)}},
    };
    btn.setNormalBackColor(gradient);
    // A blank title replaces the default one, so no glyphs cover the pixels that are sampled.
    btn.setTitle(QStringLiteral(" "));
    const QImage image = grabWidget(&btn, QStringLiteral("title_button_gradient"));
    // Sampled close to the two ends, where one colour still dominates: about 2 % in from either
    // side the channel is near 250, well above 200.
    EXPECT_GT(pixelAt(image, 2, 10).red(), 200);
    EXPECT_GT(pixelAt(image, 97, 10).blue(), 200);

    // A map without numbers reads them as 0 and paints nothing harmful.
    btn.setNormalBackColor(QVariantMap{{QStringLiteral("start_x"), QStringLiteral("x")}});
    btn.grab();
}

TEST(HoverButtons, ReturnSendsTheTitleButtonsActionAtOnceEvenWhenDisabled)
{
    FakeClock clock;
    ActionTarget target;
    QWidget window;
    // Owned by the window, which deletes it. The keys below are sent to the window and not to the
    // button.
    auto *btn = new KVHoverTitleBtn(&window);
    btn->setTarget(&target);
    btn->setAction("clicked");
    btn->setIsEnable(false);

    // The Return key is opt-in: until setAccessEnterKeyDown(true) the key is not handled and
    // nothing is sent.
    EXPECT_FALSE(sendKey(&window, Qt::Key_Return, QStringLiteral("\r")));
    EXPECT_EQ(target.count, 0);
    btn->setAccessEnterKeyDown(true);
    sendKey(&window, Qt::Key_Return, QStringLiteral("\r"));
    // The clock has not moved, so this action skips the delay that mouse clicks have.
    EXPECT_EQ(target.count, 1);
    sendKey(&window, Qt::Key_A, QStringLiteral("a"));
    EXPECT_EQ(target.count, 1);
}
