// The picture codec over Qt's image readers and writers.

#include "platform/gui/QImagePictureCodec.h"
#include "tests/support/gui/Pictures.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

TEST(QImagePictureCodec, DecodesScalesAndWritesJpeg)
{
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
        ASSERT_TRUE(jpeg.startsWith("\xff\xd8\xff"));
        const QImage back = QImage::fromData(jpeg, "JPEG");
        ASSERT_EQ(back.size(), QSize(16, 8));
        // The left half stays red; the transparent right half (in PNG) ends up light.
        const QColor left = back.pixelColor(2, 4);
        EXPECT_GT(left.red(), 150);
        EXPECT_LT(left.green(), 80);
    }
    const QImage png = QImage::fromData(codec.scaledJpeg(kv::test::encodedPicture(image, "PNG"), QSize(16, 8), 100), "JPEG");
    EXPECT_GT(png.pixelColor(13, 4).green(), 200);
}

TEST(QImagePictureCodec, RefusesWhatIsNoPicture)
{
    const kv::QImagePictureCodec codec;
    const QByteArray png = kv::test::encodedPicture(QImage(8, 8, QImage::Format_RGB32), "PNG");
    for (const QByteArray &bytes : {QByteArray(), QByteArray("garbage"), png.left(png.size() / 2), QByteArray(4096, '\0')}) {
        EXPECT_FALSE(codec.pictureSize(bytes));
        EXPECT_TRUE(codec.scaledJpeg(bytes, QSize(4, 4), 90).isEmpty());
    }
    EXPECT_TRUE(codec.scaledJpeg(png, QSize(0, 4), 90).isEmpty());
}

} // namespace
