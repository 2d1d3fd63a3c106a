// The picture codec over Qt's image readers and writers.

#include "platform/gui/QImagePictureCodec.h"
#include "tests/support/gui/ExifJpegBuilder.h"
#include "tests/support/gui/Pictures.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

TEST(QImagePictureCodec, DecodesScalesAndWritesJpeg)
{
    // Red on the left half, fully transparent on the right, so that one picture tests both the
    // colours and what becomes of the alpha channel.
    QImage image(64, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 32; ++y)
            image.setPixelColor(x, y, QColor(200, 30, 30));
    const kv::QImagePictureCodec codec;
    for (const char *format : {"PNG", "BMP", "JPEG"}) {
        SCOPED_TRACE(format);
        const QByteArray bytes = kv::test::encodedPicture(image, format);
        EXPECT_EQ(codec.pictureSize(bytes), QSize(64, 32));
        const QByteArray jpeg = codec.scaledJpeg(bytes, QSize(16, 8), 100);
        // These three bytes open a JPEG: the start-of-image marker and the first byte of the
        // marker after it.
        ASSERT_TRUE(jpeg.startsWith("\xff\xd8\xff"));
        const QImage back = QImage::fromData(jpeg, "JPEG");
        ASSERT_EQ(back.size(), QSize(16, 8));
        // The left half stays red; the transparent right half (in PNG) ends up light.
        const QColor left = back.pixelColor(2, 4);
        // Scaling from 64 to 16 makes each pixel stand for four, so x = 2 covers source columns 8
        // to 11, well inside the red half.
        EXPECT_GT(left.red(), 150);
        EXPECT_LT(left.green(), 80);
    }
    const QImage png = QImage::fromData(codec.scaledJpeg(kv::test::encodedPicture(image, "PNG"), QSize(16, 8), 100), "JPEG");
    // Qt::transparent is black with zero alpha. Just dropping the alpha would give green 0 here,
    // so the codec has to put a light ground under the picture.
    EXPECT_GT(png.pixelColor(13, 4).green(), 200);
}

TEST(QImagePictureCodec, RefusesWhatIsNoPicture)
{
    const kv::QImagePictureCodec codec;
    const QByteArray png = kv::test::encodedPicture(QImage(8, 8, QImage::Format_RGB32), "PNG");
    // A PNG states its size near its start, so the half file still holds it. Refusing that one
    // takes more than a look at the header.
    for (const QByteArray &bytes : {QByteArray(), QByteArray("garbage"), png.left(png.size() / 2), QByteArray(4096, '\0')}) {
        EXPECT_FALSE(codec.pictureSize(bytes));
        EXPECT_TRUE(codec.scaledJpeg(bytes, QSize(4, 4), 90).isEmpty());
    }
    // The picture is good; the zero width alone must give empty bytes.
    EXPECT_TRUE(codec.scaledJpeg(png, QSize(0, 4), 90).isEmpty());
}

TEST(QImagePictureCodec, FittedJpegKeepsTheAspectNeverEnlargesAndStandsUpright)
{
    const kv::QImagePictureCodec codec;
    QImage wide(1600, 1000, QImage::Format_RGB32);
    wide.fill(QColor(30, 160, 40));
    kv::test::ExifSpec turned;
    // Orientation 6 asks for a quarter turn when shown, so the stored 800 x 600 stands as 600 x
    // 800 and fits 256 as 192 x 256.
    turned.orientation = 6;
    const struct
    {
        const char *what;
        QByteArray bytes;
        int maxEdge;
        QSize size;
    } rows[] = {
        {"wide, small", kv::test::encodedPicture(wide, "PNG"), 256, QSize(256, 160)},
        {"wide, exact", kv::test::encodedPicture(wide, "PNG"), 1600, QSize(1600, 1000)},
        {"tall, never enlarged", kv::test::encodedPicture(QImage(300, 600, QImage::Format_RGB32), "BMP"), 1024, QSize(300, 600)},
        {"a line", kv::test::encodedPicture(QImage(2000, 1, QImage::Format_RGB32), "PNG"), 256, QSize(256, 1)},
        {"turned by Exif", kv::test::ExifJpegBuilder::exifJpeg(800, 600, turned), 256, QSize(192, 256)},
    };
    // maxEdge bounds the longer side and the other follows: 1000 * 256 / 1600 = 160. For the line,
    // 1 * 256 / 2000 is below a half, yet the height must stay at 1, since a picture needs at
    // least one row.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const QByteArray jpeg = codec.fittedJpeg(row.bytes, row.maxEdge, 90);
        ASSERT_TRUE(jpeg.startsWith("\xff\xd8\xff"));
        EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), row.size);
    }
    // Fitted within 100 the picture is about 62 rows high, so (50, 31) is near its centre. JPEG is
    // lossy, hence the tolerance on the green.
    const QColor middle = QImage::fromData(codec.fittedJpeg(kv::test::encodedPicture(wide, "PNG"), 100, 90), "JPEG").pixelColor(50, 31);
    EXPECT_NEAR(middle.green(), 160, 8);
    EXPECT_TRUE(codec.fittedJpeg(kv::test::encodedPicture(wide, "PNG"), 0, 90).isEmpty());
    EXPECT_TRUE(codec.fittedJpeg(QByteArray("garbage"), 256, 90).isEmpty());
}

} // namespace

TEST(QImagePictureCodec, FittedJpegDecodesAJpegAtTheSizeItNeeds)
{
    // 8200 x 4200 pixels take more than the codec lets a decode allocate (128 MiB); fitted
    // within 256 pixels the JPEG is decoded at an eighth and never exists whole.
    QImage big(8200, 4200, QImage::Format_RGB32);
    big.fill(QColor(30, 160, 40));
    {
        // The block ends the painter before the picture is encoded and then replaced.
        QPainter painter(&big);
        painter.fillRect(0, 0, 4100, 4200, QColor(210, 20, 20));
    }
    const QByteArray jpeg = kv::test::encodedPicture(big, "JPEG", 80);
    // Lets go of about 138 million bytes of pixels that the rest of the test has no use for.
    big = QImage();
    const kv::QImagePictureCodec codec;
    const QImage thumbnail = QImage::fromData(codec.fittedJpeg(jpeg, 256, 90), "JPEG");
    // 4200 * 256 / 8200 is 131.1, hence 131 rows.
    ASSERT_EQ(thumbnail.size(), QSize(256, 131));
    // The colours meet at column 128, so columns 30 and 226 lie far from the blurred edge, one on
    // each side.
    EXPECT_GT(thumbnail.pixelColor(30, 65).red(), 170);
    EXPECT_GT(thumbnail.pixelColor(226, 65).green(), 130);
    // Decoded whole it is still refused: the bound on what a decode allocates holds.
    EXPECT_FALSE(codec.pictureSize(jpeg));
}
