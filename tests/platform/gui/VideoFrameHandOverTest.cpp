// The hand-over of decoded pictures from the engine's video thread to the widget that paints
// them: the engine never waits, a late GUI thread drops pictures instead of queueing them, a
// buffer being painted is never drawn into, and the widget paints the newest picture
// letter-boxed. The engine's side is driven here as libVLC drives it (setup, then lock and
// display per picture), from a thread of its own where it matters.

#include "platform/media/LibVlc.h"
#include "platform/media/VideoFrameSink.h"
#include "platform/media/VideoFrameView.h"
#include "platform/media/VlcMediaPlayer.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/TestMedia.h"

#include <QImage>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace kv {
namespace {

struct Format
{
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    unsigned lines = 0;
    char chroma[5] = {};
    unsigned buffers = 0;
};

Format setUp(VideoFrameSink &sink, unsigned width, unsigned height)
{
    Format f;
    f.width = width;
    f.height = height;
    std::memcpy(f.chroma, "I420", 4);
    unsigned pitches[3] = {};
    unsigned lines[3] = {};
    f.buffers = sink.setup(f.chroma, &f.width, &f.height, pitches, lines);
    f.pitch = pitches[0];
    f.lines = lines[0];
    return f;
}

// One picture as the engine makes it: a buffer locked, filled with one colour, handed over.
void drawPicture(VideoFrameSink &sink, const Format &f, QRgb colour)
{
    void *planes[3] = {};
    void *picture = sink.lock(planes);
    ASSERT_NE(planes[0], nullptr);
    for (unsigned y = 0; y < f.height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(static_cast<uchar *>(planes[0]) + size_t(y) * f.pitch);
        std::fill(row, row + f.width, colour);
    }
    sink.display(picture);
}

TEST(VideoFrameSink, AsksForPicturesQtCanPaintWithinBounds)
{
    const struct
    {
        unsigned width, height;
        unsigned wantWidth, wantHeight;
    } cases[] = {
        {160, 120, 160, 120},
        {1920, 1080, 1920, 1080},
        {7680, 4320, 3840, 2160}, // larger than the largest picture: scaled down, aspect kept
        {8000, 1000, 3840, 480},
        {1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        VideoFrameSink sink;
        const Format f = setUp(sink, c.width, c.height);
        EXPECT_EQ(f.buffers, 1u);
        EXPECT_STREQ(f.chroma, "RV32");
        EXPECT_EQ(f.width, c.wantWidth);
        EXPECT_EQ(f.height, c.wantHeight);
        EXPECT_GE(f.pitch, f.width * 4);
        EXPECT_EQ(f.pitch % 32, 0u);
        EXPECT_GE(f.lines, f.height);
        EXPECT_EQ(f.lines % 32, 0u);
    }
    VideoFrameSink empty;
    EXPECT_EQ(setUp(empty, 0, 120).buffers, 0u) << "a picture without size is refused";
}

TEST(VideoFrameSink, TheNewestPictureIsTakenAndALateGuiThreadDropsInsteadOfQueueing)
{
    VideoFrameSink sink;
    const Format f = setUp(sink, 64, 48);
    EXPECT_TRUE(sink.take().isNull()) << "nothing handed over yet";

    drawPicture(sink, f, qRgb(255, 0, 0));
    drawPicture(sink, f, qRgb(0, 255, 0));
    drawPicture(sink, f, qRgb(0, 0, 255));
    QImage shown = sink.take();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(64, 48));
    EXPECT_EQ(shown.format(), QImage::Format_RGB32);
    EXPECT_EQ(shown.pixel(10, 10), qRgb(0, 0, 255)) << "the newest picture";
    EXPECT_TRUE(sink.take().isNull()) << "each picture is taken once";
    VideoFrameSink::Counts counts = sink.counts();
    EXPECT_EQ(counts.delivered, 3u);
    EXPECT_EQ(counts.taken, 1u);
    EXPECT_EQ(counts.dropped, 2u);

    // While the widget holds its picture, the engine draws many more without touching it.
    for (int i = 0; i < 20; ++i)
        drawPicture(sink, f, qRgb(i, i, i));
    EXPECT_EQ(shown.pixel(10, 10), qRgb(0, 0, 255)) << "a shown picture is never drawn into";
    const QImage next = sink.take();
    EXPECT_EQ(next.pixel(10, 10), qRgb(19, 19, 19));
    EXPECT_NE(next.constBits(), shown.constBits());
    counts = sink.counts();
    EXPECT_EQ(counts.delivered, counts.taken + counts.dropped);
}

TEST(VideoFrameSink, PicturesAreNotCopiedAndTheirBuffersComeBack)
{
    VideoFrameSink sink;
    ASSERT_EQ(setUp(sink, 32, 32).buffers, 1u);
    QSet<const uchar *> buffers;
    for (int i = 0; i < 50; ++i) {
        void *planes[3] = {};
        void *picture = sink.lock(planes);
        sink.display(picture);
        const QImage image = sink.take();
        EXPECT_EQ(image.constBits(), planes[0]) << "the widget paints from the engine's own buffer";
        buffers.insert(image.constBits());
    }
    EXPECT_LE(buffers.size(), 4) << "released pictures give their buffers back";
}

TEST(VideoFrameSink, ANewFormatKeepsTheShownPictureValid)
{
    VideoFrameSink sink;
    Format f = setUp(sink, 40, 30);
    drawPicture(sink, f, qRgb(200, 10, 10));
    const QImage shown = sink.take();
    // The engine makes its output anew (a replay, another medium) while the picture shows.
    f = setUp(sink, 80, 60);
    drawPicture(sink, f, qRgb(10, 200, 10));
    EXPECT_EQ(shown.pixel(5, 5), qRgb(200, 10, 10));
    EXPECT_EQ(shown.size(), QSize(40, 30));
    const QImage next = sink.take();
    EXPECT_EQ(next.size(), QSize(80, 60));
    EXPECT_EQ(next.pixel(5, 5), qRgb(10, 200, 10));
}

TEST(VideoFrameSink, TheGuiThreadIsToldOncePerBatchAndTheEngineNeverWaits)
{
    VideoFrameSink sink;
    const Format f = setUp(sink, 64, 64);
    QObject receiver;
    int told = 0;
    sink.setReceiver(&receiver, [&] {
        ++told;
        // Taken on the GUI thread, as the widget does.
        EXPECT_EQ(QThread::currentThread(), receiver.thread());
        sink.take();
    });
    // The engine hands over many pictures while the GUI thread is busy: it never blocks, and
    // the GUI thread is told only once for all of them.
    std::thread engine([&] {
        for (int i = 0; i < 200; ++i)
            drawPicture(sink, f, qRgb(i % 256, 0, 0));
    });
    engine.join();
    EXPECT_EQ(told, 0) << "told through the GUI thread's queue, never on the engine's thread";
    kv::test::drainEvents();
    EXPECT_EQ(told, 1);
    VideoFrameSink::Counts counts = sink.counts();
    EXPECT_EQ(counts.delivered, 200u);
    EXPECT_EQ(counts.taken, 1u);
    EXPECT_EQ(counts.dropped, 199u);

    // Once it took, the next picture tells it again.
    drawPicture(sink, f, qRgb(1, 2, 3));
    kv::test::drainEvents();
    EXPECT_EQ(told, 2);
    // A receiver that went tells nobody.
    sink.setReceiver(nullptr, {});
    drawPicture(sink, f, qRgb(1, 2, 3));
    kv::test::drainEvents();
    EXPECT_EQ(told, 2);
}

TEST(VideoFrameView, PaintsTheNewestPictureLetterBoxedAndCountsEachOnce)
{
    const struct
    {
        QSize picture;
        QSize view;
        QRect drawn;
    } cases[] = {
        {{160, 120}, {400, 200}, {QPoint(67, 0), QSize(266, 200)}}, // bands left and right
        {{160, 90}, {320, 320}, {QPoint(0, 70), QSize(320, 180)}}, // bands above and below
        {{100, 100}, {200, 200}, {QPoint(0, 0), QSize(200, 200)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.view.width() << "x" << c.view.height());
        auto sink = std::make_shared<VideoFrameSink>();
        QWidget host;
        host.resize(c.view);
        host.move(-2000, 0); // away from the pointer
        host.show();
        VideoFrameView *view = VideoFrameView::attach(&host);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(VideoFrameView::attach(&host), view) << "one view per host";
        EXPECT_EQ(VideoFrameView::attach(view), view);
        view->setSink(sink);
        EXPECT_EQ(view->size(), c.view) << "the view fills its host";
        const Format f = setUp(*sink, unsigned(c.picture.width()), unsigned(c.picture.height()));
        drawPicture(*sink, f, qRgb(250, 40, 40));
        kv::test::drainEvents();
        EXPECT_EQ(view->pictureRect(), c.drawn);
        const QImage shot = host.grab().toImage();
        const QRect inner = c.drawn.adjusted(2, 2, -2, -2);
        EXPECT_EQ(shot.pixelColor(inner.center()), QColor(250, 40, 40));
        EXPECT_EQ(shot.pixelColor(inner.topLeft()), QColor(250, 40, 40));
        EXPECT_EQ(shot.pixelColor(inner.bottomRight()), QColor(250, 40, 40));
        if (c.drawn.left() > 0) {
            EXPECT_EQ(shot.pixelColor(c.drawn.left() / 2, c.view.height() / 2), QColor(Qt::black)) << "band";
        }
        if (c.drawn.top() > 0) {
            EXPECT_EQ(shot.pixelColor(c.view.width() / 2, c.drawn.top() / 2), QColor(Qt::black)) << "band";
        }
        EXPECT_EQ(view->framesPainted(), 1u);
        host.grab();
        EXPECT_EQ(view->framesPainted(), 1u) << "painting the same picture again counts nothing";
        host.resize(c.view * 2);
        EXPECT_EQ(view->size(), c.view * 2) << "the view follows its host";
    }
}

// The real engine, drawing the test clip into a widget that is never shown on a screen: the
// pictures reach the widget through the hand-over, as many as it can paint.
TEST(VideoFrameView, TheEngineHandsItsPicturesToTheWidget)
{
    const QString clip = kv::test::TestMedia::shared().clip();
    ASSERT_FALSE(clip.isEmpty());
    QWidget host;
    host.resize(320, 240);
    VlcMediaPlayer player(&host);
    ASSERT_NE(player.frameView(), nullptr);
    EXPECT_EQ(player.frameView()->parentWidget(), &host);
    player.setMedia(QUrl::fromLocalFile(clip), {QStringLiteral(":file-caching=50")});
    player.play();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !player.frameView()->frame().isNull(); }, 8000));
    const QImage frame = player.frameView()->frame();
    EXPECT_EQ(frame.size(), QSize(160, 120));
    const QColor topLeft = frame.pixelColor(30, 20);
    EXPECT_GT(topLeft.red(), 180);
    EXPECT_LT(topLeft.green(), 80);
    EXPECT_GT(player.frameSink()->counts().delivered, 0u);
    player.stop();
    const VideoFrameSink::Counts counts = player.frameSink()->counts();
    EXPECT_LE(counts.taken + counts.dropped, counts.delivered);
    // A sound-only player makes no view.
    VlcMediaPlayer sound(nullptr);
    EXPECT_EQ(sound.frameView(), nullptr);
    EXPECT_EQ(sound.frameSink(), nullptr);
}

} // namespace
} // namespace kv
