#include "tests/media/photo/PhotoViewerFixture.h"

#include "media/photo/XXPhotoScrollView.h"
#include "platform/gui/ScreenPicture.h"
#include "tests/support/gui/Pictures.h"

#include <QPainter>

using namespace kv::media;

namespace kv::test {
namespace {

class PhotoViewerBoxTest : public PhotoViewerFixture
{
protected:
    QList<XXFileModelPtr> boxPhotos(int count)
    {
        QList<XXFileModelPtr> records;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("/photos/b%1.png").arg(i);
            box.put(path, pngBytes(900, 600, QColor::fromHsv((i * 37) % 360, 200, 220)));
            auto record = boxRecord(path);
            record->fileSize = 600 * 1024;
            records.append(record);
        }
        return records;
    }
    bool pictureShown()
    {
        return waitUntil([&] { return !viewer()->currentShowPageVC()->imageContentLayer().contents.isNull(); }, 8000);
    }
};

TEST_F(PhotoViewerBoxTest, BrowsingDeletingAndSavingOverTheSimulatedBox)
{
    delegate.photos = boxPhotos(5);
    localPhotos(2);
    open(3);
    viewer()->listenActionView()->showBarBlock(); // the pointer at the bottom keeps the bars
    ASSERT_TRUE(pictureShown());
    for (qint64 expected = 2; expected >= 0; --expected) {
        bar()->previousBtn()->click();
        ASSERT_TRUE(slideEnds());
        EXPECT_EQ(viewer()->currentShowIndex(), expected);
        EXPECT_EQ(viewer()->currentShowPageVC()->pageFileModel()->diskPath, delegate.photos.at(expected)->diskPath);
        ASSERT_TRUE(pictureShown()) << expected;
    }
    for (qint64 expected = 1; expected < 7; ++expected) {
        bar()->nextBtn()->click();
        ASSERT_TRUE(slideEnds());
        EXPECT_EQ(viewer()->currentShowIndex(), expected);
        ASSERT_TRUE(pictureShown()) << expected;
        // Box pictures offer their original; local ones do not.
        EXPECT_EQ(viewer()->showOriginBtn()->isHidden(), expected >= 5) << expected;
    }
    EXPECT_FALSE(bar()->nextBtn()->myEnabled());

    // The original of box photo 4, with the page's ring while it comes.
    bar()->previousBtn()->click();
    ASSERT_TRUE(slideEnds());
    bar()->previousBtn()->click();
    ASSERT_TRUE(slideEnds());
    ASSERT_EQ(viewer()->currentShowIndex(), 4);
    ASSERT_TRUE(pictureShown());
    ASSERT_FALSE(viewer()->showOriginBtn()->isHidden());
    viewer()->showOriginAction();
    EXPECT_TRUE(viewer()->currentShowPageVC()->hasIndicator());
    ASSERT_TRUE(waitUntil([&] { return viewer()->showOriginBtn()->isHidden(); }, 8000));
    EXPECT_TRUE(fileManager.originImgDataIsExistWithFileModel(*delegate.photos.at(4)));

    // Save the shown one, then delete it: the next takes its place.
    bar()->downloadBtn()->click();
    ASSERT_EQ(delegate.saves.size(), 1);
    EXPECT_EQ(delegate.saves.at(0).first, 4);
    const XXFileModelPtr following = delegate.photos.at(5);
    bar()->deleteBtn()->click();
    answerSheet(true);
    ASSERT_EQ(delegate.pendingDeletes.size(), 1);
    delegate.photos.removeAt(4);
    delegate.pendingDeletes.takeFirst()(true);
    EXPECT_EQ(toast(), text("DL_Delete_Success"));
    ASSERT_TRUE(waitUntil([&] { return viewer()->currentShowPageVC()->pageFileModel() == following; }, 2000));
    EXPECT_EQ(viewer()->currentShowIndex(), 4);

    // Hiding the window cancels every download; closing tells the delegate once.
    window()->close();
    drainEvents();
    EXPECT_EQ(delegate.closes, 1);
    EXPECT_EQ(downloader.downLoadCount(), 0);
}

TEST_F(PhotoViewerBoxTest, TheViewerShowsThePictureTheBoxHolds)
{
    // Red on the left, blue on the right, a white band along the bottom.
    QImage picture(900, 600, QImage::Format_RGB32);
    {
        QPainter painter(&picture);
        painter.fillRect(0, 0, 450, 600, Qt::red);
        painter.fillRect(450, 0, 450, 600, Qt::blue);
        painter.fillRect(0, 450, 900, 150, Qt::white);
    }
    box.put(QStringLiteral("/photos/two.png"), encodedPicture(picture, "PNG"));
    delegate.photos = {boxRecord(QStringLiteral("/photos/two.png"))};
    open(0);
    // The box's thumbnails as the viewer shows them, the small one first, then the median one,
    // the picture whole at 900 x 600; never the original.
    QImage shot;
    QRect area;
    const auto showsIt = [&] {
        XXOnePageViewController *page = viewer()->currentShowPageVC();
        if (page->imageContentLayer().contents.size() != QSize(900, 600))
            return false;
        shot = page->view()->grab().toImage();
        const QRectF shown = page->shownPictureRect();
        const double scale = shot.devicePixelRatio();
        area = QRectF(shown.topLeft() * scale, shown.size() * scale).toAlignedRect().intersected(shot.rect());
        return showsPicture(shot, area, picture);
    };
    const bool shown = waitUntil(showsIt, 8000);
    if (qEnvironmentVariableIsSet("KV_TEST_SHOTS"))
        shot.save(qEnvironmentVariable("KV_TEST_SHOTS") + QStringLiteral("/photo_viewer_box_picture.png"));
    const PictureDifference difference = pictureDifference(shot, area, picture);
    ASSERT_TRUE(shown) << "mean " << difference.mean << ", worst cell " << difference.worstCell << " in "
                       << area.width() << " x " << area.height();
    EXPECT_GT(area.width(), 600);
}

TEST_F(PhotoViewerBoxTest, PagingQuicklyKeepsDownloadsBounded)
{
    kv::sim::SimBoxMedia::Script slow;
    slow.delayMs = 150;
    box.box->media().script(QString(), slow);
    delegate.photos = boxPhotos(20);
    open(0);
    qint64 mostListed = 0;
    int mostRunning = 0;
    for (int i = 1; i < 20; ++i) {
        bar()->nextBtn()->click();
        waitUntil([&] {
            mostListed = std::max(mostListed, downloader.downLoadCount());
            mostRunning = std::max(mostRunning, downloader.webImageDownloader().runningDownloadCount());
            return !viewer()->animating();
        });
        ASSERT_EQ(viewer()->currentShowIndex(), i);
    }
    ASSERT_TRUE(pictureShown());
    EXPECT_GT(mostListed, 0);
    EXPECT_LE(mostListed, 7);
    EXPECT_LE(mostRunning, 3);
    // The box hears of a dropped download's close on its own time, on a busy machine after the
    // next one opened, so its count of connections open at once is no measure of the viewer's;
    // once it has heard, no more than three stay open: none is left behind.
    EXPECT_TRUE(waitUntil([&] { return box.box->http().openConnections() <= 3; }))
        << box.box->http().openConnections();
}

} // namespace
} // namespace kv::test
