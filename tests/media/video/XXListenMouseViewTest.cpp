// The input overlay under a real X server: pointer, clicks, keys, drops and idle time, with
// the idle clock and the 1 s timer on the test's fake clock.

#include "media/video/XXListenMouseView.h"
#include "platform/core/NotificationCenter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

namespace kv::media {
namespace {

using namespace std::chrono_literals;

// A wall-clock-like start, so that "no activity yet" (latest time 0) is long ago.
constexpr std::chrono::milliseconds kEpoch{1'700'000'000'000};

// Fixture for the overlay tests: a plain window with a line edit, and the overlay lying over it.
// The overlay's callbacks only count calls or collect dropped paths, so a test drives pointer,
// notifications and clock, then reads the counters. Time moves only through `clock.advance`, which
// makes the number of ticks exact.
class OverlayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The jump comes before the overlay exists, so no timer of its has to run through it.
        clock.advance(kEpoch);
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->move(100, 100);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        edit = new QLineEdit(window.get());
        layout->addWidget(edit);
        // The overlay is no part of the layout: it gets the window's full size by hand and is
        // raised above the line edit, so the pointer meets it first.
        overlay = new XXListenMouseView(window.get());
        overlay->setGeometry(0, 0, 800, 600);
        overlay->raise();
        overlay->setHideBarBlock([this](XXListenMouseView *v) {
            EXPECT_EQ(v, overlay);
            ++hides;
        });
        overlay->setShowBarBlock([this] { ++shows; });
        overlay->setUpdateVolumeBlock([this] { ++volumes; });
        overlay->setDoubleClicked([this] { ++doubles; });
        overlay->setOneClicked([this](QMouseEvent *) { ++singles; });
        overlay->setDragFileBlock([this](const QString &path) { dropped << path; });
        // The X server's pointer stays out of the window, so showing it is no activity.
        QCursor::setPos(2, 2);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Events left over from showing the window are handled here, so that a late one cannot
        // raise a counter in the middle of a test.
        test::drainEvents();
        ASSERT_EQ(shows, 0);
    }

    void TearDown() override
    {
        // Destroys the line edit and the overlay too, as children of the window. gtest calls this
        // even when an assertion in SetUp failed.
        window.reset();
        test::drainEvents();
    }

    static void post(const char *name) { NotificationCenter::defaultCenter().post(QString::fromLatin1(name)); }
    // The X server's pointer goes into the overlay (a real enter), then moves once.
    void moveInside(QPoint at = {400, 300})
    {
        // A call either enters or moves, never both. From outside, the real pointer is placed and
        // the enter is awaited for up to 3 s; from inside, one made-up move goes straight to the
        // overlay. An ASSERT here leaves only this helper, not the calling test.
        if (!overlay->isCursorIn()) {
            QCursor::setPos(overlay->mapToGlobal(at));
            ASSERT_TRUE(test::waitUntil([&] { return overlay->isCursorIn(); }, 3000));
            test::drainEvents();
            return;
        }
        QMouseEvent move(QEvent::MouseMove, QPointF(at), overlay->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(overlay, &move);
    }
    // Leaves `dropped` alone; a test that drops twice clears it itself.
    void resetCounts() { hides = shows = volumes = doubles = singles = 0; }

    test::FakeClock clock;
    std::unique_ptr<QWidget> window;
    QLineEdit *edit = nullptr;
    XXListenMouseView *overlay = nullptr;
    int hides = 0, shows = 0, volumes = 0, doubles = 0, singles = 0;
    QStringList dropped;
};

TEST_F(OverlayTest, TheFirstTickAfterBeginHidesBarsAndThePointerInside)
{
    post("MediaPlayerEnd"); // the pointer arrives while nothing plays: no activity is recorded
    moveInside();
    ASSERT_TRUE(overlay->isCursorIn());
    EXPECT_EQ(shows, 0);
    EXPECT_EQ(overlay->latestTime(), 0.0);
    // Begin runs a first tick at once, without any advance of the clock. With the latest time at 0
    // the idle time is about 1,700,000,000 s, past both the limit for the bars and the one for the
    // pointer, so both hide in that one tick.
    post("MediaPlayerBegin");
    EXPECT_TRUE(overlay->isTimerRunning());
    EXPECT_EQ(hides, 1);
    EXPECT_TRUE(overlay->isCursorHidden());
    EXPECT_EQ(overlay->cursor().shape(), Qt::BlankCursor);
    EXPECT_EQ(volumes, 1);
    // The next movement shows the pointer and the bars again.
    moveInside({410, 310});
    EXPECT_FALSE(overlay->isCursorHidden());
    EXPECT_NE(overlay->cursor().shape(), Qt::BlankCursor);
    EXPECT_EQ(shows, 1);
}

TEST_F(OverlayTest, IdleTimeHidesTheBarsAfterTwoSecondsAndThePointerAfterSix)
{
    moveInside();
    post("MediaPlayerBegin");
    // Drops what the immediate tick of Begin counted, so the volume count below starts with the
    // tick at 1 s.
    resetCounts();
    clock.advance(2s); // idle 2 s: not more than 2
    EXPECT_EQ(hides, 0);
    clock.advance(1s);
    EXPECT_EQ(hides, 1);
    EXPECT_FALSE(overlay->isCursorHidden());
    clock.advance(3s); // idle 6 s: not more than 6
    EXPECT_FALSE(overlay->isCursorHidden());
    clock.advance(1s);
    EXPECT_TRUE(overlay->isCursorHidden());
    EXPECT_EQ(volumes, 7); // one a tick
    // With the pointer outside it never hides.
    QCursor::setPos(2, 2);
    ASSERT_TRUE(test::waitUntil([&] { return !overlay->isCursorIn(); }, 3000));
    overlay->resetListen();
    // Ten more seconds are well past the 6 s limit, so here it is the pointer's place outside that
    // keeps it visible.
    clock.advance(10s);
    EXPECT_FALSE(overlay->isCursorIn());
    EXPECT_FALSE(overlay->isCursorHidden());
}

TEST_F(OverlayTest, FrozenBarsNeitherHideNorRefreshTheVolume)
{
    moveInside();
    post("MediaPlayerBegin");
    overlay->setStopListenBarAction(true);
    resetCounts();
    // Ten ticks, idle 1 s to 10 s. Those at 1 s and 2 s refresh the volume; from 3 s on the frozen
    // bars end the tick early, which also keeps the pointer visible past 6 s.
    clock.advance(10s);
    EXPECT_EQ(hides, 0);
    EXPECT_EQ(volumes, 2) << "only the ticks within the idle limit refresh the volume";
    EXPECT_FALSE(overlay->isCursorHidden());
    // Movement records activity but shows nothing.
    const double before = overlay->latestTime();
    moveInside({420, 320});
    EXPECT_EQ(shows, 0);
    EXPECT_GT(overlay->latestTime(), before);
    // Within the idle limit again, a tick goes on to refresh the volume.
    clock.advance(1s);
    EXPECT_EQ(volumes, 3);
}

TEST_F(OverlayTest, AfterTheEndMovementShowsNothingAndTheNextTickStopsTheTimer)
{
    moveInside();
    post("MediaPlayerBegin");
    ASSERT_TRUE(overlay->isTimerRunning());
    // End does not stop the timer itself: it still runs after the movement below, and the next
    // tick stops it.
    post("MediaPlayerEnd");
    resetCounts();
    const double before = overlay->latestTime();
    // Without this step the clock would stand still, and an activity wrongly recorded by the
    // movement could leave the latest time unchanged and go unnoticed. 10 ms is also too short for
    // a tick.
    clock.advance(10ms);
    moveInside({430, 330});
    EXPECT_EQ(shows, 0);
    EXPECT_EQ(overlay->latestTime(), before);
    EXPECT_TRUE(overlay->isTimerRunning());
    clock.advance(1s);
    EXPECT_FALSE(overlay->isTimerRunning());
    const int ticks = volumes;
    clock.advance(5s);
    EXPECT_EQ(volumes, ticks);
    // A new medium starts the timer again.
    post("MediaPlayerBegin");
    EXPECT_TRUE(overlay->isTimerRunning());
}

TEST_F(OverlayTest, MusicModeHidesAfterMoreThanOneSecondAndNeverHidesThePointer)
{
    overlay->startListenForMusicWindow();
    moveInside();
    post("MediaPlayerBegin");
    resetCounts();
    // Idle 1 s is not more than 1, so the bars stay; the tick at 2 s hides them. The 60 s after
    // that bring the idle time to 62 s, far beyond the 6 s that hide the pointer outside music
    // mode.
    clock.advance(1s);
    EXPECT_EQ(hides, 0);
    clock.advance(1s);
    EXPECT_EQ(hides, 1);
    clock.advance(60s);
    EXPECT_FALSE(overlay->isCursorHidden());
}

TEST_F(OverlayTest, ClicksOnTheControlBarRectangleNeitherShowBarsNorToggleFullScreen)
{
    // The window is 800 x 600: the rectangle spans x 174..626 and, from the bottom, y 45..108,
    // which is 492..555 from the top; its edges count as outside.
    struct Case { QPoint at; bool onBar; };
    // Points one pixel inside and exactly on the edges: x 175 and 625 are on the bar, 174 and 626
    // are not; y 493 and 554 are, 492 and 555 are not.
    const Case cases[] = {
        {{400, 520}, true}, {{175, 493}, true}, {{625, 554}, true},
        {{174, 520}, false}, {{626, 520}, false}, {{400, 492}, false}, {{400, 555}, false},
        {{400, 300}, false}, {{10, 590}, false},
    };
    post("MediaPlayerBegin");
    for (const Case &c : cases) {
        // Through the window, as the system delivers them: a double click is a press, a
        // release, a press and a double click; its second press is no single click.
        QWindow *w = window->windowHandle();
        const QPoint at = overlay->mapTo(window.get(), c.at);
        QTest::mouseMove(w, at); // moving there is activity of its own
        resetCounts();
        QTest::mouseClick(w, Qt::LeftButton, {}, at);
        EXPECT_EQ(singles, 1);
        EXPECT_EQ(doubles, 0);
        QTest::mouseDClick(w, Qt::LeftButton, {}, at);
        EXPECT_EQ(doubles, c.onBar ? 0 : 1) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(shows, c.onBar ? 0 : 2) << c.at.x() << "," << c.at.y(); // one a single click
        EXPECT_EQ(singles, 2) << "every single click is reported";
    }
}

class DropTest : public OverlayTest
{
protected:
    // Sends an enter and then a drop, and returns whether the drop was accepted. The drop is sent
    // even when the enter was refused, so the overlay's drop handling is tested on its own.
    bool drop(const QList<QUrl> &urls, bool *entered = nullptr)
    {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(overlay, &enter);
        if (entered)
            *entered = enter.isAccepted();
        QDropEvent dropEvent(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(overlay, &dropEvent);
        return dropEvent.isAccepted();
    }

    QString file(const QString &name)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(DropTest, TheFirstExistingFileOfTheDropIsOpened)
{
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString movie = file(QStringLiteral("a.mkv"));
    const QString second = file(QStringLiteral("b.mkv"));
    const QString dangling = dir.filePath(QStringLiteral("gone.mkv"));
    // A symbolic link to a missing target: the name is in the folder, but there is no file behind
    // it to open.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));

    bool entered = false;
    EXPECT_TRUE(drop({QUrl::fromLocalFile(folder)}, &entered));
    EXPECT_TRUE(entered);
    EXPECT_TRUE(dropped.isEmpty()) << "a folder alone opens nothing";

    // The folder and the dangling link are passed over, `a.mkv` is taken, and `b.mkv` after it is
    // ignored.
    EXPECT_TRUE(drop({QUrl::fromLocalFile(folder), QUrl::fromLocalFile(dangling), QUrl::fromLocalFile(movie),
                      QUrl::fromLocalFile(second)}));
    EXPECT_EQ(dropped, QStringList{movie});

    dropped.clear();
    drop({QUrl(QStringLiteral("http://127.0.0.1/a.mkv"))}, &entered);
    EXPECT_FALSE(entered) << "only local files are taken";
    EXPECT_TRUE(dropped.isEmpty());
}

class KeyTest : public OverlayTest
{
protected:
    void SetUp() override
    {
        // The base comes first, since it creates the window, the line edit and the overlay used
        // below.
        OverlayTest::SetUp();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // With the focus in the line edit, a key that is passed on leaves a visible character
        // there.
        edit->setFocus();
        // The block reads `answer` at each key, so a test can switch between passing on (false)
        // and swallowing (true) without setting a new block.
        overlay->setKeyDownBlock([this](quint16 code) {
            codes.push_back(code);
            return answer;
        });
    }
    void press(Qt::Key key)
    {
        if (XXListenMouseView::isSystemDefinedKey(key)) { // keys without text
            QTest::sendKeyEvent(QTest::Press, window->windowHandle(), key, QString(), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, window->windowHandle(), key, QString(), Qt::NoModifier);
        } else {
            QTest::keyClick(window->windowHandle(), key, Qt::NoModifier);
        }
    }

    std::vector<quint16> codes;
    bool answer = false;
};

TEST_F(KeyTest, KeysReachTheBlockOnceWithTheControllersCodes)
{
    struct Case { Qt::Key key; quint16 code; };
    const Case cases[] = {{Qt::Key_Space, 49}, {Qt::Key_Left, 123}, {Qt::Key_Right, 124}, {Qt::Key_Down, 125},
                          {Qt::Key_Up, 126},   {Qt::Key_Equal, 24}, {Qt::Key_Minus, 27}};
    for (const Case &c : cases) {
        codes.clear();
        press(c.key);
        // Comparing the whole list also checks the count: a click is a press and a release, and a
        // code for each would give two entries.
        EXPECT_EQ(codes, std::vector<quint16>{c.code}) << c.code;
    }
    codes.clear();
    press(Qt::Key_A);
    EXPECT_TRUE(codes.empty()) << "a key the controllers have no code for passes by";
}

TEST_F(KeyTest, AKeyAnsweredNoReachesTheFocusWidgetAndYesIsSwallowed)
{
    answer = false;
    press(Qt::Key_Minus);
    EXPECT_EQ(edit->text(), QStringLiteral("-"));
    answer = true;
    press(Qt::Key_Minus);
    EXPECT_EQ(edit->text(), QStringLiteral("-"));
    // Without the monitor, `answer` no longer matters even though it is still true: the third
    // minus reaches the line edit and makes its text "--".
    overlay->removeMonitor();
    EXPECT_FALSE(overlay->hasMonitor());
    codes.clear();
    press(Qt::Key_Minus);
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(edit->text(), QStringLiteral("--"));
}

TEST_F(KeyTest, LeftAndRightCountAsActivityWithoutShowingTheBars)
{
    post("MediaPlayerBegin");
    // Starts the idle time afresh. No pointer movement came before, so otherwise the first tick in
    // the loop would find a long idle time and hide the bars.
    overlay->resetListen();
    resetCounts();
    for (Qt::Key key : {Qt::Key_Left, Qt::Key_Right}) {
        // Activity falls at 1.5 s and 3 s, and the clock ends at 5 s. The last tick thus sees 2 s
        // of idle, not more than the limit; without the arrows the bars would have hidden at 3 s.
        clock.advance(1500ms);
        const double before = overlay->latestTime();
        press(key);
        EXPECT_DOUBLE_EQ(overlay->latestTime(), double(clock.now().count()) / 1000.0);
        EXPECT_GT(overlay->latestTime(), before);
    }
    press(Qt::Key_Space);
    EXPECT_EQ(shows, 0);
    clock.advance(2s);
    EXPECT_EQ(hides, 0) << "the arrows kept the bars up";
}

TEST_F(KeyTest, SystemDefinedKeysRefreshTheVolumeAndPassOn)
{
    for (Qt::Key key : {Qt::Key_VolumeUp, Qt::Key_VolumeDown, Qt::Key_VolumeMute, Qt::Key_MediaPlay,
                        Qt::Key_MonBrightnessUp}) {
        resetCounts();
        codes.clear();
        press(key);
        // The clock stands still in this test, so the one refresh comes from the key and not from
        // a tick. The release adds no second one.
        EXPECT_EQ(volumes, 1);
        EXPECT_TRUE(codes.empty());
    }
}

TEST_F(KeyTest, KeysAfterTheOverlayIsDestroyedPassByWithoutHarm)
{
    // Deleting a child takes it out of its parent, so the window does not delete it again in
    // TearDown.
    delete overlay;
    overlay = nullptr;
    press(Qt::Key_Minus);
    EXPECT_EQ(edit->text(), QStringLiteral("-"));
    // The notifications no longer reach it either.
    post("MediaPlayerBegin");
    post("MediaPlayerEnd");
    // Nothing is expected after this: the test passes if neither the notifications nor a timer
    // touch the destroyed overlay.
    clock.advance(3s);
}

} // namespace
} // namespace kv::media
