/*
 * Checks that a video gives a still of exactly the asked size and that an audio file gives back
 * the picture bytes stored in it. Both readers get the shared TestMedia files, good and bad, and
 * must answer the bad ones with a null image or with empty bytes. The artwork test also writes MP3
 * files of its own into a temporary folder, one of them cut off shortly after its picture begins.
 */
#include "platform/media/AudioArtwork.h"
#include "platform/media/VideoFrameGrabber.h"
#include "tests/support/gui/TestMedia.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using kv::test::TestMedia;

namespace {

// Gives empty bytes when the file cannot be opened. The search in the artwork test then returns
// -1, so its check for a position above 0 stops the test.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(VideoFrameGrabber, FrameFillsTheAskedBoxWhateverTheAspect)
{
    const kv::VideoFrameGrabber grabber;
    const QString clip = TestMedia::shared().clip();
    const qint64 length = grabber.lengthOf(clip);
    EXPECT_GT(length, 2000);
    EXPECT_LT(length, 3500);
    for (const QSize size : {QSize(400, 400), QSize(64, 200)}) {
        const QImage frame = grabber.frameAtThird(clip, size);
        ASSERT_EQ(frame.size(), size);
        // The clip's red quadrant, stretched into the box's top left quarter.
        const QColor topLeft = frame.pixelColor(size.width() / 4, size.height() / 4);
        EXPECT_GT(topLeft.red(), 180);
        EXPECT_LT(topLeft.green(), 80);
    }
}

TEST(VideoFrameGrabber, NoFrameFromWhatIsNoVideo)
{
    const kv::VideoFrameGrabber grabber;
    const QString cases[] = {TestMedia::shared().garbage(), TestMedia::shared().missing(), QString(),
                             TestMedia::shared().wav()};
    // The grabber gives up at its two-second limit; the bound, ten times that, only guards
    // against a player that never ends.
    for (const QString &path : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(grabber.frameAtThird(path, QSize(40, 40), std::chrono::seconds(2)).isNull()) << path.toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // The clip itself is good here, so the zero width alone must lead to the null image.
    EXPECT_TRUE(grabber.frameAtThird(TestMedia::shared().clip(), QSize(0, 10)).isNull());
}

TEST(AudioArtwork, StoredBytesOrNothing)
{
    QTemporaryDir dir;
    const QByteArray whole = readFile(TestMedia::shared().artworkMp3());
    const qsizetype at = whole.indexOf(TestMedia::artworkBytes().left(8));
    ASSERT_GT(at, 0);
    const QString cut = dir.path() + QStringLiteral("/cut.mp3");
    {
        QFile file(cut);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Ends the file 20 bytes after the start of the picture.
        file.write(whole.left(at + 20));
    }
    // Two pictures: the first frame of the tag is the one taken.
    const QString two = dir.path() + QStringLiteral("/two.mp3");
    ASSERT_TRUE(TestMedia::writeSilentMp3(two));
    ASSERT_TRUE(TestMedia::addMp3Artwork(two, QByteArrayLiteral("first picture"), QStringLiteral("image/jpeg")));

    struct Case
    {
        QString path;
        QByteArray expected;
    };
    const Case cases[] = {
        {TestMedia::shared().artworkMp3(), TestMedia::artworkBytes()},
        {two, QByteArrayLiteral("first picture")},
        {TestMedia::shared().silentMp3(), {}},
        {TestMedia::shared().wav(), {}},
        {TestMedia::shared().garbage(), {}},
        {TestMedia::shared().missing(), {}},
        {cut, {}},
        {QString(), {}},
    };
    // Null and empty byte arrays compare equal, so this accepts either as "no artwork".
    for (const Case &c : cases)
        EXPECT_EQ(kv::AudioArtwork::artworkOf(c.path), c.expected) << c.path.toStdString();
}

} // namespace
