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
    const QImage picture = halves(900, 600, Qt::red, Qt::blue);
    box.put(QStringLiteral("/photos/two.png"), encodedPicture(picture, "PNG"));
    delegate.photos = {boxRecord(QStringLiteral("/photos/two.png"))};
    open(0);
    // The box's thumbnails as the viewer shows them, the small one first, then the median one,
    // the picture whole at 900 x 600; never the original.
    const bool shown = waitUntil([&] { return showsNow(picture, QSize(900, 600)); }, 8000);
    if (qEnvironmentVariableIsSet("KV_TEST_SHOTS"))
        shot.save(qEnvironmentVariable("KV_TEST_SHOTS") + QStringLiteral("/photo_viewer_box_picture.png"));
    ASSERT_TRUE(shown) << difference(picture);
    EXPECT_GT(area.width(), 600);
}

TEST_F(PhotoViewerBoxTest, AReplacedPictureShowsItsNewContent)
{
    // What the box says of the file changes with it: its size, or only its time.
    const struct
    {
        const char *what;
        QString path;
        QSize before;
        QSize after;
        bool sameSize;
    } cases[] = {
        {"another size", QStringLiteral("/Camera/IMG_0001.jpg"), QSize(1600, 1000), QSize(1200, 900), false},
        {"the same size at another time", QStringLiteral("/Camera/IMG_0002.jpg"), QSize(1200, 750), QSize(1200, 750),
         true},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        const QImage before = halves(row.before.width(), row.before.height(), Qt::red, Qt::blue);
        const QImage after = halves(row.after.width(), row.after.height(), Qt::darkGreen, Qt::yellow);
        const QSize middleBefore = row.before.scaled(1024, 1024, Qt::KeepAspectRatio);
        const QSize middleAfter = row.after.scaled(1024, 1024, Qt::KeepAspectRatio);
        // Bytes after a JPEG's end are no part of its picture: the two are padded to one size.
        QByteArray beforeBytes = encodedPicture(before, "JPEG", 95);
        QByteArray afterBytes = encodedPicture(after, "JPEG", 95);
        if (row.sameSize) {
            const qsizetype size = std::max(beforeBytes.size(), afterBytes.size());
            beforeBytes.append(size - beforeBytes.size(), '\0');
            afterBytes.append(size - afterBytes.size(), '\0');
        }
        quint64 mtime = 1700000000;
        const auto boxHolds = [&](const QImage &picture) {
            const QByteArray &bytes = &picture == &before ? beforeBytes : afterBytes;
            box.put(row.path, bytes);
            // A later edit is a later time on the box, whatever second the test runs in.
            box.setModified(row.path, mtime);
            // The page hands a new record at every opening, with what the box lists now.
            auto record = boxRecord(row.path);
            record->fileSize = quint64(bytes.size());
            record->mtime = mtime;
            mtime += 60;
            delegate.photos = {record};
        };
        // Shows the middle tier, then the original on request; says what the box was asked.
        const auto view = [&](const QImage &picture, QSize middle, bool originalCached) {
            open(0);
            // The pointer rests on the bars, so they stay however long the pictures take.
            viewer()->listenActionView()->showBarBlock();
            const bool middleShown = originalCached || waitUntil([&] { return showsNow(picture, middle); }, 30000);
            EXPECT_TRUE(middleShown) << difference(picture);
            EXPECT_EQ(viewer()->showOriginBtn()->isHidden(), originalCached);
            viewer()->showOriginAction();
            const bool originalShown = waitUntil([&] { return showsNow(picture, picture.size()); }, 30000);
            EXPECT_TRUE(originalShown) << difference(picture);
            window()->close();
            drainEvents();
        };

        boxHolds(before);
        view(before, middleBefore, false);
        const auto requestsFor = [&] {
            int count = 0;
            for (const auto &request : box.box->http().requests())
                count += request.target.startsWith(kv::sim::SimBoxMedia::fileUri(row.path)) ? 1 : 0;
            return count;
        };
        const int asked = requestsFor();
        EXPECT_GE(asked, 3); // two thumbnails and the original
        view(before, middleBefore, true);
        EXPECT_EQ(requestsFor(), asked); // unchanged: nothing fetched again

        boxHolds(after);
        ASSERT_EQ(row.sameSize, beforeBytes.size() == afterBytes.size());
        view(after, middleAfter, false);
        if (qEnvironmentVariableIsSet("KV_TEST_SHOTS"))
            shot.save(qEnvironmentVariable("KV_TEST_SHOTS") + QStringLiteral("/photo_viewer_replaced.png"));
        EXPECT_GT(requestsFor(), asked);
    }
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
