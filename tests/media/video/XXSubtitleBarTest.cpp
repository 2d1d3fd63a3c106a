// The subtitle panel against a scripted delegate: the list and its bottom-left layout, the
// choice of a file and the cue of each tick over a stand-in video view, the switch, the
// spinner, the slides, and delegates that answer badly. Also the font slider's drawing.

#include "media/common/XXMoviePlayerDelegate.h"
#include "media/video/XXFontSizeProgressCell.h"
#include "media/video/XXSubtitleBar.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"
#include "ui/widgets/ZNProgressIndicator.h"
#include "ui/widgets/ZNSwitch.h"
#include "tests/support/gui/ScreenShots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using kv::media::XXFileModel;
using kv::media::XXFileModelPtr;
using kv::media::XXFontSizeProgressCell;
using kv::media::XXMoviePlayerDelegate;
using kv::media::XXSubtitleBar;
using kv::media::XXSubtitleModel;
using kv::media::XXSubtitleModelPtr;

namespace {

// Holds each request until the test answers it.
class ScriptedDelegate : public XXMoviePlayerDelegate
{
public:
    // Counts the requests, so a test can see whether switching on again asked a second time.
    int calls = 0;
    XXFileModelPtr lastModel;
    // Only the latest request's block is kept, and answering does not clear it, so one request can
    // be answered twice.
    SubtitleBlock pending;

    // Returns without answering, which keeps the panel in its loading state for as long as the
    // test wants.
    void moviePlayerRequestSubtitleWithModel(const XXFileModelPtr &model, SubtitleBlock completeBlock) override
    {
        ++calls;
        lastModel = model;
        pending = std::move(completeBlock);
    }

    // Runs the block on the calling thread, so the test decides which thread the answer comes
    // from. A request must have been made first.
    void answer(bool success, const QList<XXSubtitleModelPtr> &subtitles) const { pending(success, subtitles); }
};

XXSubtitleModelPtr subtitleFile(const QString &name, const QString &text, quint64 type = 0)
{
    auto file = std::make_shared<XXSubtitleModel>();
    file->name = name;
    file->subtitleStr = text;
    file->type = type;
    return file;
}

// Entries with names but no text, enough for tests that look at rows and never choose one. The
// folder is part of the name because the row shows it too.
QList<XXSubtitleModelPtr> files(int count)
{
    QList<XXSubtitleModelPtr> list;
    for (int i = 0; i < count; ++i)
        list.append(subtitleFile(QStringLiteral("subs/file%1.srt").arg(i), QString()));
    return list;
}

// A frame's distance from the bottom of its parent, as the panel's layout states it.
QRect bottomLeft(const QWidget *widget)
{
    // A row 40 high at y 160 in a parent 300 high gives 300 - 160 - 40 = 100.
    const QRect frame = widget->geometry();
    return QRect(frame.x(), widget->parentWidget()->height() - frame.y() - frame.height(), frame.width(),
                 frame.height());
}

// The panel leaves the name of the shown picture in a property of the button, so checks compare
// names and not pixels.
QString imageOf(const QAbstractButton *button)
{
    return button->property(XXSubtitleBar::kImageNameProperty).toString();
}

QImage grabbed(QWidget *widget, const QString &name)
{
    const QImage image = widget->grab().toImage();
    kv::test::saveShot(image, name);
    return image;
}

// The area is clipped to the image because QImage::pixel is only valid inside it. The loops
// include bottom() and right(), since a QRect's last row is top + height - 1. The lightness limit
// counts solid text and leaves out greys and the soft edges of letters.
int whitePixelsIn(const QImage &image, QRect area)
{
    int count = 0;
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += QColor(image.pixel(x, y)).lightness() > 200 ? 1 : 0;
    return count;
}

constexpr int kListHeight = 300;

// Runs the panel through its whole path. Switching on asks the delegate, the answer fills the
// list, a click on a row starts a parse, the finished cues appear in subtitleInfoDic, and each
// tick then sets the text of a label that sits inside the video view. The video here is a plain
// black widget, so white cue text can be counted in a grab.
class SubtitleBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        video = std::make_unique<QWidget>();
        video->resize(800, 450);
        QPalette palette = video->palette();
        palette.setColor(QPalette::Window, Qt::black);
        video->setPalette(palette);
        video->setAutoFillBackground(true);
        movie->name = QStringLiteral("movie.mkv");
        movie->path = QStringLiteral("/videos/movie.mkv");

        bar = std::make_unique<XXSubtitleBar>();
        // The list gets exactly kListHeight of the panel's height.
        bar->view()->resize(260, kListHeight + 61 + 160);
        bar->setSubtitleDelegate(&delegate);
        bar->setMovieModel(movie);
        // The panel asks for the view through this function, which lets a test replace it with one
        // that returns null.
        bar->setDisplayMovieView([this] { return video.get(); });
    }

    // The panel goes first. While a cue file is chosen its label is a child of the video, and
    // destroying the video first would delete that label along with it.
    void TearDown() override
    {
        bar.reset();
        video.reset();
    }

    void pressSwitch() { bar->switchBtn()->accessibilityPress(); }

    // Presses only when the switch is off, because a press on a switch that is on would turn it
    // off. Called on the GUI thread, the answer has built the rows by the time this returns.
    void switchOnWith(const QList<XXSubtitleModelPtr> &list)
    {
        if (!bar->switchBtn()->checked())
            pressSwitch();
        ASSERT_TRUE(bar->switchBtn()->checked());
        delegate.answer(true, list);
    }

    // The bound is checked first so that a short list fails the test instead of being read past
    // its end.
    void choose(int index)
    {
        ASSERT_LT(index, bar->sutitleBtns().size());
        bar->sutitleBtns()[index]->click();
    }

    // The cues arrive some time after the click, so this waits until they are no longer null. That
    // also works for a second choice, because choosing a file drops the earlier cues at once.
    void chooseAndWaitForCues(int index)
    {
        choose(index);
        ASSERT_TRUE(kv::test::waitUntil([&] { return bar->subtitleInfoDic() != nullptr; }));
    }

    QString shownText() const { return bar->subTitleView() ? bar->subTitleView()->text() : QStringLiteral("<none>"); }

    // Declared first, so the fake services exist before the panel is made and are still there when
    // it is destroyed.
    kv::test::FakeMediaServicesScope services;
    ScriptedDelegate delegate;
    // Shared with the panel, so a field changed after setMovieModel is seen there as well.
    XXFileModelPtr movie = std::make_shared<XXFileModel>();
    std::unique_ptr<QWidget> video;
    std::unique_ptr<XXSubtitleBar> bar;
};

// The cues lie a minute apart, so going from 63 s to 1 s means crossing back from the second to
// the first. The shown text keeps a line break after the cue's line, which is why the expected
// strings end in one.
const QString kTwoCues = QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
                                        "2\n00:01:02,900 --> 00:01:05,100\nHi there\n\n");

// ---- the list ------------------------------------------------------------------------

struct ListCase
{
    int files;
    // The larger of the band's height and 40 for each row: five rows need only 200 and get 300,
    // ten rows need 400.
    int containerHeight;
    int firstRowY; // from the bottom
};

class SubtitleBarList : public SubtitleBarTest, public ::testing::WithParamInterface<ListCase>
{
};

// The block of rows touches the top of the container, and within it file 0 is the lowest. With
// five files the first row starts 300 - 5 * 40 = 100 from the bottom and the fifth at 100 + 4 * 40
// = 260.
TEST_P(SubtitleBarList, RowsStackFromTheBottomOfTheirBand)
{
    const ListCase c = GetParam();
    switchOnWith(files(c.files));
    QWidget *container = bar->scrollView()->widget();
    ASSERT_TRUE(container);
    const int width = 260;
    EXPECT_EQ(container->size(), QSize(width, c.containerHeight));
    ASSERT_EQ(bar->sutitleBtns().size(), c.files);
    // A fresh list starts with no file chosen, which the panel expresses as -1.
    EXPECT_EQ(bar->selectedSubtitleIndex(), -1);
    for (int i = 0; i < c.files; ++i) {
        QAbstractButton *box = bar->sutitleBtns()[i];
        QWidget *row = box->parentWidget();
        EXPECT_EQ(bottomLeft(row), QRect(0, c.firstRowY + 40 * i, width, 40)) << i;
        EXPECT_EQ(bottomLeft(box), QRect(20, 11, 18, 18)) << i;
        EXPECT_EQ(imageOf(box), QStringLiteral("checkbox_normal"));
        EXPECT_EQ(box->property("tag").toLongLong(), i);
        const auto labels = row->findChildren<QLabel *>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text(), QStringLiteral("subs/file%1.srt").arg(i));
        EXPECT_EQ(bottomLeft(labels[0]), QRect(44, 13, width - 44, 14));
    }
    // The answer also closes the request: the loading flag is cleared and the spinner removed, not
    // just stopped.
    EXPECT_FALSE(bar->isLoadingSubTitle());
    EXPECT_EQ(bar->indcator(), nullptr);
}

// Five rows leave room in the band, ten outgrow it so that the first row sits at the very bottom,
// and a single row lies at 300 - 40 = 260.
INSTANTIATE_TEST_SUITE_P(Counts, SubtitleBarList,
                         ::testing::Values(ListCase{5, kListHeight, 100}, ListCase{10, 400, 0},
                                           ListCase{1, kListHeight, 260}));

// An answer that has to end in the text and no rows. The name also goes into the saved picture's
// file name.
struct NullCase
{
    const char *name;
    bool success;
    QList<XXSubtitleModelPtr> list;
};

class SubtitleBarNothingFound : public SubtitleBarTest, public ::testing::WithParamInterface<NullCase>
{
};

TEST_P(SubtitleBarNothingFound, ShowsTheNoSubtitleText)
{
    pressSwitch();
    delegate.answer(GetParam().success, GetParam().list);
    QWidget *document = bar->scrollView()->widget();
    ASSERT_TRUE(document);
    const auto labels = document->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("No external subtitles found"));
    // Measured from the bottom: (300 - 30) / 2 = 135 would be the centre, and the extra 20 lifts
    // the text above it.
    EXPECT_EQ(bottomLeft(labels[0]), QRect(0, (kListHeight - 30) / 2 + 20, document->width(), 30));
    EXPECT_TRUE(bar->sutitleBtns().isEmpty());

    // The text stands in the middle of the list, a little above its centre.
    bar->view()->show();
    const QImage panel = grabbed(bar->view(), QStringLiteral("panel_nothing_found_") + QString::fromLatin1(GetParam().name));
    // The same place measured from the panel's top, where the list begins at 61: 61 + 135 - 20 =
    // 176. The second count starts 40 further down, past the 30 of the label, and must find
    // nothing white.
    const int textTop = 61 + (kListHeight - 30) / 2 - 20;
    EXPECT_GT(whitePixelsIn(panel, QRect(40, textTop, 180, 30)), 30);
    EXPECT_EQ(whitePixelsIn(panel, QRect(0, textTop + 40, 260, 100)), 0);
}

// The failed answer carries two files that must be ignored, and the list with a single null is not
// empty yet has nothing to show. Both must look like an empty answer.
INSTANTIATE_TEST_SUITE_P(Answers, SubtitleBarNothingFound,
                         ::testing::Values(NullCase{"empty", true, {}}, NullCase{"failed", false, files(2)},
                                           NullCase{"only_null_entries", true, {nullptr}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SubtitleBarTest, AStreamIsAskedWithItsRecordAndListsNothing)
{
    // Changed after the panel was given the record; it is the same object, so the request carries
    // the new path.
    movie->path = QStringLiteral("http://127.0.0.2/live.m3u8");
    pressSwitch();
    ASSERT_EQ(delegate.calls, 1);
    // Compares pointers: the delegate receives the record itself and not a copy. The panel does
    // not sort streams out on its own but leaves that to the answer.
    EXPECT_EQ(delegate.lastModel, movie);
    EXPECT_TRUE(bar->isLoadingSubTitle());
    delegate.answer(true, {}); // what the facade answers for a stream
    const auto labels = bar->scrollView()->widget()->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("No external subtitles found"));
}

// ---- choosing a file and the cue of each tick ----------------------------------------

TEST_F(SubtitleBarTest, ARowClickParsesAndEachTickShowsItsCue)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues), subtitleFile(QStringLiteral("b.ass"), QString(), 1)});
    chooseAndWaitForCues(0);
    EXPECT_EQ(bar->selectedSubtitleIndex(), 0);
    EXPECT_EQ(imageOf(bar->sutitleBtns()[0]), QStringLiteral("checkbox_s_checked_normal"));
    ASSERT_EQ(bar->subTitleView()->parentWidget(), video.get());

    struct Tick
    {
        // Whole seconds. The cue's milliseconds are cut off for the comparison, so 00:01:02,900
        // counts from 62 and 00:01:05,100 counts up to and including 65.
        qint64 t;
        QString text;
    };
    // Both bounds are inclusive; a second after the end the text is gone.
    for (const Tick &tick : {Tick{0, QString()}, Tick{1, QStringLiteral("First\n")}, Tick{2, QStringLiteral("First\n")},
                             Tick{62, QStringLiteral("Hi there\n")}, Tick{65, QStringLiteral("Hi there\n")},
                             Tick{66, QString()}}) {
        bar->playTimeChangeWithTime(tick.t);
        EXPECT_EQ(shownText(), tick.text) << tick.t;
    }

    // Location 0 lays the text at the top of the picture, the full width.
    bar->playTimeChangeWithTime(63);
    const QRect frame = bar->subTitleView()->geometry();
    EXPECT_EQ(frame.y(), 0);
    EXPECT_EQ(frame.width(), 800);
    EXPECT_GT(frame.height(), 0);
    EXPECT_EQ(bottomLeft(bar->subTitleView()).y(), 450 - frame.height());
}

// The panel remembers the cue it has reached and does not look behind it. At 63 s the cursor
// stands at 1, so the first cue is not found at 1 s until resetTimePoint has been called. Code
// that seeks backwards has to reset before the next tick.
TEST_F(SubtitleBarTest, ABackwardSeekShowsNothingUntilTheCursorIsReset)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues)});
    chooseAndWaitForCues(0);
    bar->playTimeChangeWithTime(63);
    EXPECT_EQ(bar->timePoint(), 1);
    bar->playTimeChangeWithTime(1);
    EXPECT_EQ(shownText(), QString());
    bar->resetTimePoint();
    bar->playTimeChangeWithTime(1);
    EXPECT_EQ(shownText(), QStringLiteral("First\n"));
}

TEST_F(SubtitleBarTest, OneFileIsChosenAtATimeAndClickingItAgainClearsIt)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues), subtitleFile(QStringLiteral("b.srt"), kTwoCues)});
    choose(0);
    // Clicked without waiting for the first file's cues, so the second choice must take over while
    // the first may still be parsing.
    choose(1);
    EXPECT_EQ(bar->selectedSubtitleIndex(), 1);
    EXPECT_EQ(imageOf(bar->sutitleBtns()[0]), QStringLiteral("checkbox_normal"));
    EXPECT_EQ(imageOf(bar->sutitleBtns()[1]), QStringLiteral("checkbox_s_checked_normal"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return bar->subtitleInfoDic() != nullptr; }));

    // A click on the chosen row undoes the choice: the index returns to -1, the box loses its tick
    // and the label is taken out of the video instead of being left there empty.
    choose(1);
    EXPECT_EQ(bar->selectedSubtitleIndex(), -1);
    EXPECT_EQ(imageOf(bar->sutitleBtns()[1]), QStringLiteral("checkbox_normal"));
    EXPECT_EQ(bar->subTitleView()->parentWidget(), nullptr);
    EXPECT_TRUE(video->findChildren<QLabel *>().isEmpty());
}

TEST_F(SubtitleBarTest, SwitchingOffKeepsTheCuesAndSwitchingOnRebuildsTheList)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues), subtitleFile(QStringLiteral("b.srt"), kTwoCues)});
    chooseAndWaitForCues(1);
    // Kept so that the comparison after switching off shows it is the same cue object and not a
    // new parse.
    const auto cues = bar->subtitleInfoDic();

    // Switching off removes what is visible, the label and the rows, but keeps the cues and the
    // chosen index. The container shrinks back to the bare band.
    pressSwitch();
    EXPECT_FALSE(bar->switchBtn()->checked());
    EXPECT_EQ(bar->subtitleInfoDic(), cues);
    EXPECT_EQ(bar->selectedSubtitleIndex(), 1);
    EXPECT_EQ(bar->subTitleView()->parentWidget(), nullptr);
    EXPECT_TRUE(bar->scrollView()->widget()->findChildren<QAbstractButton *>().isEmpty());
    EXPECT_EQ(bar->scrollView()->widget()->size(), QSize(260, kListHeight));
    bar->playTimeChangeWithTime(1); // the switch is off: no tick touches the text
    EXPECT_EQ(shownText(), QString());

    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues), subtitleFile(QStringLiteral("b.srt"), kTwoCues)});
    // One request for each time the switch was turned on; the earlier answer is not used again.
    // The choice that survived switching off is dropped when the new list is built.
    EXPECT_EQ(delegate.calls, 2);
    EXPECT_EQ(bar->selectedSubtitleIndex(), -1);
    ASSERT_EQ(bar->sutitleBtns().size(), 2);
    for (QAbstractButton *box : bar->sutitleBtns())
        EXPECT_EQ(imageOf(box), QStringLiteral("checkbox_normal"));
}

// closeSwitchBtn must do all that a press to off does and not merely flip the switch: the label
// leaves the video and the rows go.
TEST_F(SubtitleBarTest, ANewVideoTurnsTheSwitchOff)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues)});
    chooseAndWaitForCues(0);
    bar->closeSwitchBtn();
    EXPECT_FALSE(bar->switchBtn()->checked());
    EXPECT_EQ(bar->subTitleView()->parentWidget(), nullptr);
    EXPECT_TRUE(bar->scrollView()->widget()->findChildren<QAbstractButton *>().isEmpty());
}

TEST_F(SubtitleBarTest, LocationsAndFontApplyToTheText)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues)});
    chooseAndWaitForCues(0);
    bar->playTimeChangeWithTime(63);
    // The height at the starting font size of 25, against which the larger font is measured below.
    const int height25 = bar->subTitleView()->height();

    // Called directly without a sender, so the handler has to cope with null.
    bar->checkScreenBottom(nullptr);
    EXPECT_EQ(imageOf(bar->checkUpBtn()), QStringLiteral("checkbox_normal"));
    EXPECT_EQ(imageOf(bar->checkBottomBtn()), QStringLiteral("checkbox_s_checked_normal"));
    // This tick lays the text out again, and a distance of 0 means that its lower edge meets the
    // picture's.
    bar->playTimeChangeWithTime(63);
    EXPECT_EQ(bottomLeft(bar->subTitleView()).y(), 0);

    // Any other value is stored, changes no picture and lays the text at the bottom.
    bar->checkUpBtn()->click();
    EXPECT_EQ(bar->subTitleLocationIndex(), 0);
    bar->setSubTitleLocationIndex(2);
    EXPECT_EQ(bar->subTitleLocationIndex(), 2);
    EXPECT_EQ(imageOf(bar->checkUpBtn()), QStringLiteral("checkbox_s_checked_normal"));
    EXPECT_EQ(imageOf(bar->checkBottomBtn()), QStringLiteral("checkbox_normal"));
    bar->playTimeChangeWithTime(63);
    EXPECT_EQ(bottomLeft(bar->subTitleView()).y(), 0);

    // The font applies at once; the height follows on the next tick.
    EXPECT_EQ(bar->currentFont(), 25);
    bar->fontSlider()->setValue(30);
    EXPECT_EQ(bar->currentFont(), 30);
    EXPECT_EQ(bar->subTitleView()->font().pixelSize(), 30);
    EXPECT_EQ(bar->subTitleView()->height(), height25);
    bar->playTimeChangeWithTime(63);
    EXPECT_GT(bar->subTitleView()->height(), height25);
}

TEST_F(SubtitleBarTest, CuesOverTheVideoAndThePanelAsAUserSeesThem)
{
    bar->view()->show();
    video->show();
    switchOnWith({subtitleFile(QStringLiteral("film.en.srt"), kTwoCues), subtitleFile(QStringLiteral("film.zh.ass"), QString(), 1)});
    chooseAndWaitForCues(0);
    bar->playTimeChangeWithTime(63);
    const QImage picture = grabbed(video.get(), QStringLiteral("cue_top"));
    // Divides the picture at the label's lower edge: the cue's white must lie above it, and the
    // rest of the video must stay black.
    const int textHeight = bar->subTitleView()->height();
    EXPECT_GT(whitePixelsIn(picture, QRect(0, 0, 800, textHeight)), 30);
    EXPECT_EQ(whitePixelsIn(picture, QRect(0, textHeight, 800, 450 - textHeight)), 0);

    const QImage panel = grabbed(bar->view(), QStringLiteral("panel_list"));
    EXPECT_EQ(QColor(panel.pixel(250, 5)), QColor(73, 73, 73));
    // The last line above the list, which begins at 61, has a grey of its own.
    EXPECT_EQ(QColor(panel.pixel(5, 60)), QColor(121, 121, 121));
    // The chosen row's box and name: the lowest of the two rows at the top of the list.
    const QRect firstRow(0, 61 + 40, 260, 40); // two rows fill the band's lower 80 points
    EXPECT_GT(whitePixelsIn(panel, firstRow), 20);
}

// ---- spinner and slides ----------------------------------------------------------------

TEST_F(SubtitleBarTest, TheSpinnerTurnsWhileTheRequestIsOpen)
{
    // Nobody answers yet, so the request stays open and the spinner can be examined at leisure.
    pressSwitch();
    ZNProgressIndicator *spinner = bar->indcator();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(bottomLeft(spinner), QRect((260 - 20) / 2, 230, 20, 20));
    EXPECT_EQ(spinner->numberOfLines(), 11u);
    EXPECT_EQ(spinner->lengthOfLine(), 6);
    EXPECT_EQ(spinner->widthOfLine(), 2);
    EXPECT_EQ(spinner->innerMargin(), 4);
    EXPECT_EQ(spinner->color(), QColor(Qt::white));
    EXPECT_TRUE(spinner->isSpinning());

    // A second switch-on while the request is open only restarts the spinner.
    pressSwitch();
    // The first of these two presses turns the switch off and this one turns it on again.
    pressSwitch();
    EXPECT_EQ(delegate.calls, 1);
    ASSERT_TRUE(bar->indcator());
    // The block of the first and only request still fills the list after the switch has been off
    // in between.
    delegate.answer(true, files(2));
    EXPECT_EQ(bar->indcator(), nullptr);
    EXPECT_EQ(bar->sutitleBtns().size(), 2);
}

// With nobody to ask there is no request, so the loading flag stays false although the spinner
// turns. The two states must not be taken for one another.
TEST_F(SubtitleBarTest, WithoutADelegateTheSpinnerTurnsUntilSwitchedOff)
{
    bar->setSubtitleDelegate(nullptr);
    pressSwitch();
    // The condition is never true, so this simply lets events run for 100 ms. The spinner must not
    // vanish in that time.
    kv::test::waitUntil([] { return false; }, 100);
    ASSERT_TRUE(bar->indcator());
    EXPECT_TRUE(bar->indcator()->isSpinning());
    EXPECT_FALSE(bar->isLoadingSubTitle());
    pressSwitch();
    EXPECT_EQ(bar->indcator(), nullptr);
}

TEST_F(SubtitleBarTest, ShowAndHideSlideByThePanelsWidth)
{
    // Replaces the running clock, so the panel's position at a given moment of the slide does not
    // depend on the machine's speed.
    kv::test::ManualAnimationDriver driver;
    // This is the resting place. The slides must start from it or return to it, so it is checked
    // again after each hide.
    bar->view()->move(500, 0);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(bar->view()->isVisible());

    bar->showWithAnimation(true);
    driver.advance(0ms);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(bar->isAnimation());
    EXPECT_TRUE(bar->view()->isVisible());
    // At the start of the slide the panel stands one panel width to the right: 500 + 260 = 760.
    EXPECT_EQ(bar->view()->x(), 760);
    driver.advance(125ms);
    EXPECT_GT(bar->view()->x(), 500);
    EXPECT_LT(bar->view()->x(), 760);
    // A request during the slide only records the wish; the slide's end acts on it.
    bar->hiddenWithAnimation(true);
    // isHidden follows the wish at once, while the widget itself stays visible until the slide is
    // over.
    EXPECT_TRUE(bar->isHidden());
    EXPECT_TRUE(bar->view()->isVisible());
    // Together 125 + 150 = 275 ms, which is past the end of the slide. Only then is the wish made
    // during it carried out.
    driver.advance(150ms);
    EXPECT_FALSE(bar->isAnimation());
    EXPECT_FALSE(bar->view()->isVisible());
    EXPECT_EQ(bar->view()->pos(), QPoint(500, 0));

    bar->showWithAnimation(true);
    driver.advance(300ms);
    EXPECT_TRUE(bar->view()->isVisible());
    bar->hiddenWithAnimation(true);
    driver.advance(125ms);
    EXPECT_GT(bar->view()->x(), 500);
    driver.advance(150ms);
    EXPECT_FALSE(bar->view()->isVisible());
    // Once hidden, the panel is put back at its resting place. If it stayed where the slide ended,
    // the next one would start from the wrong position.
    EXPECT_EQ(bar->view()->pos(), QPoint(500, 0));

    // Without animation the change is complete on return, and the driver need not be advanced.
    bar->showWithAnimation(false);
    EXPECT_TRUE(bar->view()->isVisible());
    EXPECT_FALSE(bar->isAnimation());
    bar->hiddenWithAnimation(false);
    EXPECT_FALSE(bar->view()->isVisible());
}

// ---- answers and files that are not as expected ------------------------------------------

TEST_F(SubtitleBarTest, AnAnswerFromAWorkerIsTakenOnTheGuiThreadAndOnlyOnce)
{
    kv::test::LogCapture log;
    pressSwitch();
    // Both answers are given before the GUI thread handles any event, because it is blocked in
    // join. Three rows and not seven then show that the first answer counts, whatever is already
    // waiting behind it.
    std::thread worker([&] {
        delegate.answer(true, files(3));
        delegate.answer(true, files(7));
    });
    worker.join();
    // The answer crosses to the GUI thread through its event loop, so the flag clears only once
    // events run.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !bar->isLoadingSubTitle(); }));
    kv::test::drainEvents();
    EXPECT_EQ(bar->sutitleBtns().size(), 3);
    // Qt widgets may only be made and used on the GUI thread, so the list must not be built where
    // the answer was given.
    EXPECT_EQ(bar->scrollView()->widget()->thread(), bar->thread());
    EXPECT_TRUE(log.contains(QStringLiteral("Subtitle list answered twice; the second answer is ignored")));
}

TEST_F(SubtitleBarTest, AnAnswerAfterThePanelIsGoneIsDropped)
{
    kv::test::LogCapture log;
    pressSwitch();
    ASSERT_EQ(delegate.calls, 1);
    // A copy of its own, kept past the panel as a slow delegate might do.
    const auto block = delegate.pending;
    bar.reset();
    kv::test::drainEvents();
    // Counted after the events have run, so that work left over from the panel's end does not
    // shift the number.
    const qsizetype widgets = QApplication::allWidgets().size();
    // The answer comes after the panel went: it must touch nothing of it (the sanitizer builds
    // catch a touch of freed memory) and make nothing for it.
    block(true, files(2));
    kv::test::drainEvents();
    EXPECT_EQ(QApplication::allWidgets().size(), widgets) << "no check boxes made for a gone panel";
    // An answer without a panel is dropped in silence. It is not a second answer and must not be
    // logged as one.
    EXPECT_FALSE(log.contains(QStringLiteral("Subtitle list answered twice; the second answer is ignored")));
    // A second answer for the gone panel is dropped the same way.
    block(true, files(3));
    kv::test::drainEvents();
    EXPECT_EQ(QApplication::allWidgets().size(), widgets);
}

TEST_F(SubtitleBarTest, AChoiceWithoutAVideoViewChoosesNothing)
{
    switchOnWith({subtitleFile(QStringLiteral("a.srt"), kTwoCues)});
    // Replaced after the list is built, so only the choice itself meets the missing view.
    bar->setDisplayMovieView([] { return nullptr; });
    choose(0);
    // Leaves time for a parse to land, had one been started, before checking that there are no
    // cues.
    kv::test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(bar->selectedSubtitleIndex(), -1);
    EXPECT_EQ(imageOf(bar->sutitleBtns()[0]), QStringLiteral("checkbox_normal"));
    EXPECT_EQ(bar->subtitleInfoDic(), nullptr);
    bar->playTimeChangeWithTime(1);
    EXPECT_EQ(bar->subTitleView()->parentWidget(), nullptr);
}

TEST_F(SubtitleBarTest, AnUnreadableOrHostileFileShowsNothing)
{
    switchOnWith({subtitleFile(QStringLiteral("unreadable.srt"), QString()),
                  subtitleFile(QStringLiteral("nul.srt"), QString(4096, QChar(0))),
                  subtitleFile(QStringLiteral("html.srt"),
                               QStringLiteral("00:00:01,000 --> 00:00:02,000\n<img src=\"x.png\"><b>bold</b>\n\n"))});
    // Even a text with nothing in it ends in a cue object without cues and not in null. The wait
    // therefore ends, and a tick can run against the result.
    chooseAndWaitForCues(0);
    bar->playTimeChangeWithTime(1);
    EXPECT_EQ(shownText(), QString());
    chooseAndWaitForCues(1);
    // Null characters are not taken for a cue, and the result is present but empty.
    EXPECT_TRUE(bar->subtitleInfoDic()->isEmpty());

    // Markup in a cue is shown as it is, never rendered.
    chooseAndWaitForCues(2);
    bar->playTimeChangeWithTime(1);
    EXPECT_EQ(shownText(), QStringLiteral("<img src=\"x.png\"><b>bold</b>\n"));
    EXPECT_EQ(bar->subTitleView()->textFormat(), Qt::PlainText);
}

TEST_F(SubtitleBarTest, CuesOfAnEarlierChoiceArriveTooLateToCount)
{
    QString big;
    // Twenty thousand cues keep the parser busy while the second file is chosen. The second is i %
    // 60 padded to two digits, so cue 61 begins at 00:00:01,000 again.
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("00:00:%1,000 --> 00:00:%1,500\nline\n\n").arg(i % 60, 2, 10, QLatin1Char('0'));
    switchOnWith({subtitleFile(QStringLiteral("big.srt"), big), subtitleFile(QStringLiteral("small.srt"), kTwoCues)});
    choose(0);
    choose(1);
    ASSERT_TRUE(kv::test::waitUntil([&] { return bar->subtitleInfoDic() != nullptr; }));
    kv::test::waitUntil([] { return false; }, 200); // the big parse lands meanwhile
    // Two cues belong to the small file. If the late result were accepted, there would be far
    // more.
    EXPECT_EQ(bar->subtitleInfoDic()->beginTimeArray.size(), 2);
}

// ---- the font slider -----------------------------------------------------------------

TEST(FontSizeProgressCell, DrawsItsBarAndKnobAsGiven)
{
    XXFontSizeProgressCell slider;
    slider.setRange(20, 30);
    slider.resize(200, 20);
    struct Case
    {
        int value;
        double filled;
    };
    // The filled width is (value - 20) / 10 of 200 - 14 = 186: 30 gives 186, 20 gives 0 and 25
    // gives 93.
    for (const Case c : {Case{30, 200 - 14}, Case{20, 0}, Case{25, 0.5 * (200 - 14)}}) {
        slider.setValue(c.value);
        EXPECT_EQ(slider.filledBarRect(), QRectF(3, 8.5, c.filled, 3)) << c.value;

        QImage image(200, 20, QImage::Format_ARGB32);
        // A black ground, so a pixel that is still black was not painted.
        image.fill(Qt::black);
        QPainter painter(&image);
        slider.drawBarInside(painter, QRectF(0, 0, 200, 20), true);
        // An image takes one active painter at a time, so this one has to end before the pixels
        // are read and the knob's painter begins.
        painter.end();
        // The bar spans the width less 3 points each end, 3 high around the middle.
        EXPECT_EQ(QColor(image.pixel(3, 10)), QColor(204, 204, 204));
        EXPECT_EQ(QColor(image.pixel(196, 10)), QColor(204, 204, 204));
        EXPECT_EQ(QColor(image.pixel(1, 10)), QColor(Qt::black));
        EXPECT_EQ(QColor(image.pixel(198, 10)), QColor(Qt::black));
        // The bar runs from 8.5 to 11.5 in height, so rows 7 and 13 are just clear of it.
        EXPECT_EQ(QColor(image.pixel(100, 7)), QColor(Qt::black));
        EXPECT_EQ(QColor(image.pixel(100, 13)), QColor(Qt::black));

        image.fill(Qt::black);
        QPainter knobPainter(&image);
        // The circle is 10 across and centred in a rectangle of 14 x 20 at x 40: its centre is
        // (47, 10) and it covers 42 to 52. The point at 41 is inside the rectangle but outside the
        // circle.
        slider.drawKnob(knobPainter, QRectF(40, 0, 14, 20));
        knobPainter.end();
        EXPECT_EQ(QColor(image.pixel(47, 10)), QColor(Qt::white)); // the centre of r
        EXPECT_EQ(QColor(image.pixel(47, 2)), QColor(Qt::black));  // outside the 10 x 10 circle
        EXPECT_EQ(QColor(image.pixel(41, 10)), QColor(Qt::black));
    }
    // The knob's rectangle runs over the width less its own 14 points.
    slider.setValue(30);
    // At the maximum the knob's left edge is at 200 - 14 = 186, so its right edge meets the
    // control's.
    EXPECT_EQ(slider.knobRect(), QRectF(186, 0, 14, 20));
}

TEST(FontSizeProgressCell, FollowsAClickAndADrag)
{
    XXFontSizeProgressCell slider;
    slider.setRange(20, 30);
    slider.setValue(25);
    slider.resize(200, 20);
    int changes = 0;
    QObject::connect(&slider, &QSlider::valueChanged, &slider, [&] { ++changes; });
    // Delivers a mouse event directly at the given x. A release reports no button as still held,
    // as Qt does for a real one.
    const auto send = [&](QEvent::Type type, double x) {
        QMouseEvent event(type, QPointF(x, 10), slider.mapToGlobal(QPointF(x, 10)), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&slider, &event);
    };
    // The value follows the knob's centre, which is 7 from the left at the minimum. Before the
    // jump the value was 25.
    send(QEvent::MouseButtonPress, 7);
    EXPECT_EQ(slider.value(), 20);
    // Far beyond the right edge, so the value must stop at the maximum.
    send(QEvent::MouseMove, 300);
    EXPECT_EQ(slider.value(), 30);
    // 30 % of the knob's run of 186 gives 20 + 0.3 * 10 = 23. The release sets the value too and
    // does not merely end the drag.
    send(QEvent::MouseButtonRelease, 7 + 0.3 * 186);
    EXPECT_EQ(slider.value(), 23);
    // One change for each event, 25 to 20, to 30, to 23, with no intermediate values reported.
    EXPECT_EQ(changes, 3);
}

} // namespace
