#include "tests/media/photo/PhotoViewerFixture.h"

#include "tests/support/gui/ExifJpegBuilder.h"
#include "tests/support/gui/Pictures.h"

#include <QDateTime>
#include <QPainter>
#include <QTransform>

using namespace kv::media;

namespace kv::test {
namespace {

// The picture as a camera writes it: its EXIF segment in place of the JFIF one, saying the
// orientation. Two orientations of one picture are files of one size.
QByteArray cameraJpeg(const QImage &picture, quint16 orientation)
{
    ExifSpec spec;
    spec.orientation = orientation;
    return QByteArray("\xFF\xD8", 2) + ExifJpegBuilder::app1(spec)
        + ExifJpegBuilder::afterApp0(encodedPicture(picture, "JPEG", 95));
}

// The box's median thumbnail of a picture, as the viewer shows it.
QSize middleOf(const QImage &picture)
{
    return picture.size().scaled(1024, 1024, Qt::KeepAspectRatio);
}

// The viewer's records as the page really hands them: the size its listing gave when the
// folder was opened, no time. What the file is now only the box can say.
class PhotoViewerSourceTest : public PhotoViewerFixture
{
protected:
    XXFileModelPtr listed(const QString &path, quint64 listedSize)
    {
        auto record = boxRecord(path);
        record->fileSize = listedSize;
        record->mtime = 0;
        return record;
    }
    int requestsFor(const QString &path) const
    {
        int count = 0;
        for (const auto &request : box.box->http().requests())
            count += request.target.startsWith(kv::sim::SimBoxMedia::fileUri(path)) ? 1 : 0;
        return count;
    }
    // Opens the record, waits for the middle tier (or the cached original) to show the picture,
    // then asks for the original and waits for it; closes the window.
    void view(const XXFileModelPtr &record, const QImage &picture, QSize middle, bool originalCached)
    {
        delegate.photos = {record};
        open(0);
        // The pointer rests on the bars, so they stay however long the pictures take.
        viewer()->listenActionView()->showBarBlock();
        const bool middleShown = waitUntil(
            [&] { return showsNow(picture, originalCached ? picture.size() : middle); }, 30000);
        EXPECT_TRUE(middleShown) << difference(picture);
        if (qEnvironmentVariableIsSet("KV_TEST_SHOTS"))
            window()->grab().save(qEnvironmentVariable("KV_TEST_SHOTS") + QStringLiteral("/photo_viewer_source_")
                                  + QString::number(++shots) + QStringLiteral(".png"));
        if (!originalCached) {
            EXPECT_TRUE(waitUntil([&] { return !viewer()->showOriginBtn()->isHidden(); }, 30000));
            // The button offers the original at the size the box holds now.
            const auto onBox = box.box->state()->files().entry(record->diskPath);
            EXPECT_EQ(viewer()->showOriginBtn()->title(),
                      text("DL_Image_Original_Painting") + services.shell->formattedFileSize(onBox ? onBox->size : 0));
            viewer()->showOriginAction();
            const bool originalShown = waitUntil([&] { return showsNow(picture, picture.size()); }, 30000);
            EXPECT_TRUE(originalShown) << difference(picture);
        }
        window()->close();
        drainEvents();
    }

    int shots = 0;
};

// A picture edited on the box, opened again: the new pixels show in the middle tier and in
// the original, though the page's record says nothing new (the same size, or the size it
// listed before the picture was replaced while its folder was open, and no time).
TEST_F(PhotoViewerSourceTest, APictureChangedOnTheBoxShowsItsNewPixelsInBothTiers)
{
    const QImage picture = halves(1600, 1000, Qt::red, Qt::blue);
    const QImage other = halves(1600, 1000, Qt::darkGreen, Qt::yellow);
    const QImage smaller = halves(1200, 750, Qt::magenta, Qt::cyan);
    const QImage turned = picture.transformed(QTransform().rotate(90)); // orientation 6
    const struct
    {
        const char *what;
        QByteArray before;
        QByteArray after;
        QImage shownAfter;
        bool sameSize;
    } rows[] = {
        {"turned by its EXIF orientation only (1 to 6)", cameraJpeg(picture, 1), cameraJpeg(picture, 6), turned, true},
        {"replaced by another picture of the same size", ExifJpegBuilder::padded(encodedPicture(picture, "JPEG", 95), 400000),
         ExifJpegBuilder::padded(encodedPicture(other, "JPEG", 95), 400000), other, true},
        {"replaced by another picture while its folder was open", encodedPicture(picture, "JPEG", 95),
         encodedPicture(smaller, "JPEG", 95), smaller, false},
    };
    int index = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const QString path = QStringLiteral("/Camera/IMG_%1.jpg").arg(index++);
        ASSERT_EQ(row.before.size() == row.after.size(), row.sameSize);
        box.put(path, row.before);
        box.setModified(path, 1700000000);
        const quint64 listedSize = quint64(row.before.size());
        view(listed(path, listedSize), picture, middleOf(picture), false);
        const int fetched = requestsFor(path);
        EXPECT_GE(fetched, 3); // two thumbnails and the original

        // Unchanged: shown from the cache, nothing fetched again once the box has answered.
        const int asked = addresses->log.calls(QStringLiteral("getFileAttributeWithPath")).size();
        view(listed(path, listedSize), picture, middleOf(picture), true);
        EXPECT_TRUE(waitUntil(
            [&] { return addresses->log.calls(QStringLiteral("getFileAttributeWithPath")).size() > asked; }, 2000));
        drainEvents();
        EXPECT_EQ(requestsFor(path), fetched);

        // Edited an hour later; the page lists what it listed before.
        box.put(path, row.after);
        box.setModified(path, 1700003600);
        view(listed(path, listedSize), row.shownAfter, middleOf(row.shownAfter), false);
        EXPECT_GT(requestsFor(path), fetched);
        // The record now says what the box said.
        EXPECT_EQ(delegate.photos.first()->fileSize, quint64(row.after.size()));
        EXPECT_EQ(delegate.photos.first()->mtime, 1700003600u);
    }
}

// When the box cannot be asked what the file is, the cached picture stays and nothing is
// fetched; once it can, the edit shows.
TEST_F(PhotoViewerSourceTest, TheCachedPictureStaysWhenTheBoxCannotBeAsked)
{
    const QImage picture = halves(1600, 1000, Qt::red, Qt::blue);
    const QImage other = halves(1600, 1000, Qt::darkGreen, Qt::yellow);
    const QString path = QStringLiteral("/Camera/IMG_9.jpg");
    const QByteArray before = ExifJpegBuilder::padded(encodedPicture(picture, "JPEG", 95), 400000);
    box.put(path, before);
    box.setModified(path, 1700000000);
    view(listed(path, before.size()), picture, middleOf(picture), false);
    const int fetched = requestsFor(path);

    box.put(path, ExifJpegBuilder::padded(encodedPicture(other, "JPEG", 95), 400000));
    box.setModified(path, 1700003600);
    const auto attributesOf = addresses->attributesOf;
    addresses->attributesOf = nullptr; // every question answers -10001
    delegate.photos = {listed(path, before.size())};
    open(0);
    ASSERT_TRUE(waitUntil([&] { return showsNow(picture, picture.size()); }, 8000)) << difference(picture);
    const auto answered = addresses->log.calls(QStringLiteral("getFileAttributeWithPath")).size();
    EXPECT_GE(answered, 1);
    waitUntil([] { return false; }, 300); // whatever the answer would start, it would start now
    EXPECT_TRUE(showsNow(picture, picture.size())) << difference(picture);
    EXPECT_EQ(requestsFor(path), fetched);
    EXPECT_TRUE(viewer()->showOriginBtn()->isHidden());
    window()->close();
    drainEvents();

    addresses->attributesOf = attributesOf;
    view(listed(path, before.size()), other, middleOf(other), false);
}

// A box that holds its word on the file: the first, uncached picture is fetched and shown all
// the same. The word, once it comes, changes the picture in place when it says the file is
// another than the record knew; a file it shows unchanged is found in the cache next time,
// nothing fetched; a file edited while the picture came, to the same size, is one the word
// cannot tell apart, and the next opening asks again and shows the edit.
TEST_F(PhotoViewerSourceTest, TheFirstPictureShowsWhileTheBoxHoldsItsWord)
{
    const QImage picture = halves(1600, 1000, Qt::red, Qt::blue);
    const QImage other = halves(1600, 1000, Qt::darkGreen, Qt::yellow);
    const QImage smaller = halves(1200, 750, Qt::magenta, Qt::cyan);
    enum class Edit { None, AnotherSize, SameSize };
    const struct
    {
        const char *what;
        Edit edit;
        const QImage &afterWord;   // shown once the word came
        const QImage &nextOpening; // shown at the next opening, in the end
        bool nextFetches;          // whether the next opening fetches anything
    } rows[] = {
        {"unchanged", Edit::None, picture, picture, false},
        {"edited to another size before the box answers", Edit::AnotherSize, smaller, smaller, false},
        {"edited to the same size before the box answers", Edit::SameSize, picture, other, true},
    };
    int index = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const QString path = QStringLiteral("/Camera/IMG_held_%1.jpg").arg(index++);
        const QByteArray before = ExifJpegBuilder::padded(encodedPicture(picture, "JPEG", 95), 400000);
        box.put(path, before);
        box.setModified(path, 1700000000);
        addresses->holdAttributeAnswers = true;
        delegate.photos = {listed(path, before.size())};
        open(0);
        // Shown while the box's word is still held: nothing waits for it.
        ASSERT_TRUE(waitUntil([&] { return showsNow(picture, middleOf(picture)); }, 8000)) << difference(picture);
        EXPECT_GE(addresses->heldAttributeAnswers(), 1);
        const int fetched = requestsFor(path);
        EXPECT_GE(fetched, 2); // the small and the middle thumbnail
        if (row.edit == Edit::AnotherSize) {
            box.put(path, encodedPicture(smaller, "JPEG", 95));
            box.setModified(path, quint64(QDateTime::currentSecsSinceEpoch()));
        } else if (row.edit == Edit::SameSize) {
            box.put(path, ExifJpegBuilder::padded(encodedPicture(other, "JPEG", 95), 400000));
            box.setModified(path, quint64(QDateTime::currentSecsSinceEpoch()));
        }
        addresses->releaseAttributeAnswers();
        if (row.edit == Edit::AnotherSize) {
            EXPECT_TRUE(waitUntil([&] { return showsNow(smaller, middleOf(smaller)); }, 8000)) << difference(smaller);
            EXPECT_GT(requestsFor(path), fetched);
        } else {
            waitUntil([] { return false; }, 300); // whatever the word would start, it would start now
            EXPECT_TRUE(showsNow(picture, middleOf(picture))) << difference(picture);
            EXPECT_EQ(requestsFor(path), fetched);
        }
        window()->close();
        drainEvents();

        // Opened again with what the page listed before.
        const int stored = requestsFor(path);
        const auto asked = addresses->log.calls(QStringLiteral("getFileAttributeWithPath")).size();
        delegate.photos = {listed(path, before.size())};
        open(0);
        EXPECT_TRUE(waitUntil([&] { return showsNow(row.nextOpening, middleOf(row.nextOpening)); }, 8000))
            << difference(row.nextOpening);
        EXPECT_TRUE(waitUntil(
            [&] { return addresses->log.calls(QStringLiteral("getFileAttributeWithPath")).size() > asked; }, 2000));
        waitUntil([] { return false; }, 300);
        EXPECT_TRUE(showsNow(row.nextOpening, middleOf(row.nextOpening))) << difference(row.nextOpening);
        EXPECT_EQ(requestsFor(path) > stored, row.nextFetches);
        window()->close();
        drainEvents();
    }
}

// The original pressed for while the box still holds its word, which then says the file is
// another: the original of the file as it is now shows, not a thumbnail with the button again.
TEST_F(PhotoViewerSourceTest, AnOriginalAskedForBeforeTheBoxAnswersIsOfTheFileAsItIsNow)
{
    const QImage picture = halves(1600, 1000, Qt::red, Qt::blue);
    const QImage smaller = halves(1200, 750, Qt::magenta, Qt::cyan);
    const QString path = QStringLiteral("/Camera/IMG_pressed.jpg");
    const QByteArray before = encodedPicture(picture, "JPEG", 95);
    box.put(path, before);
    box.setModified(path, 1700000000);
    addresses->holdAttributeAnswers = true;
    delegate.photos = {listed(path, before.size())};
    open(0);
    viewer()->listenActionView()->showBarBlock(); // the pointer on the bars keeps them
    ASSERT_TRUE(waitUntil([&] { return showsNow(picture, middleOf(picture)); }, 30000)) << difference(picture);
    ASSERT_FALSE(viewer()->showOriginBtn()->isHidden());

    box.put(path, encodedPicture(smaller, "JPEG", 95));
    box.setModified(path, quint64(QDateTime::currentSecsSinceEpoch()));
    viewer()->showOriginAction();
    ASSERT_TRUE(waitUntil([&] { return !viewer()->currentShowPageVC()->loadingOriginImg(); }, 30000));
    addresses->releaseAttributeAnswers();
    // The word came: the page loads the file as it is now, its original too, as asked.
    ASSERT_TRUE(waitUntil([&] { return delegate.photos.first()->fileSize != quint64(before.size()); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return !viewer()->currentShowPageVC()->loadingOriginImg(); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return showsNow(smaller, smaller.size()); }, 30000)) << difference(smaller);
    EXPECT_TRUE(viewer()->showOriginBtn()->isHidden());
    waitUntil([] { return false; }, 300); // a thumbnail still on its way would show by now
    EXPECT_TRUE(showsNow(smaller, smaller.size())) << difference(smaller);
    EXPECT_TRUE(viewer()->showOriginBtn()->isHidden());
    window()->close();
    drainEvents();
}

} // namespace
} // namespace kv::test
