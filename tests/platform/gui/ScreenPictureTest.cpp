// How a check of the screen tells the picture it expects from another one.

#include "platform/gui/ScreenPicture.h"

#include <QBuffer>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// Red on the left, blue on the right, a white band along the bottom.
QImage expectedPicture()
{
    // A new QImage holds undefined pixels, but the three rectangles together cover it all. The
    // picture is uneven both from left to right and from top to bottom, so mirroring it either way
    // gives a different one.
    QImage picture(400, 300, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 200, 300, Qt::red);
    painter.fillRect(200, 0, 200, 300, Qt::blue);
    painter.fillRect(0, 225, 400, 75, Qt::white);
    return picture;
}

// A 600 x 500 shot, black, with `shown` drawn smoothly into the area.
QImage shotShowing(const QImage &shown, const QRect &area)
{
    QImage shot(600, 500, QImage::Format_RGB32);
    shot.fill(Qt::black);
    QPainter painter(&shot);
    // Smooth scaling blends the colours along the edges, so even the right picture does not match
    // pixel for pixel.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(area, shown);
    return shot;
}

TEST(ScreenPicture, TellsThePictureFromSwappedMovedAndForeignOnes)
{
    const QImage picture = expectedPicture();
    // 480 x 360 is the picture enlarged by 1.2 with its aspect kept, and it lies wholly inside the
    // 600 x 500 shot.
    const QRect area(20, 70, 480, 360);
    QImage halfShades(400, 300, QImage::Format_RGB32); // each half the mean of the other's colours
    halfShades.fill(QColor(128, 0, 128));
    QImage gradient(400, 300, QImage::Format_RGB32);
    // Red climbs from 0 to 255 across the width, while blue falls from 255 to 0 down the height.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            gradient.setPixelColor(x, y, QColor(x * 255 / 399, 128, 255 - y * 255 / 299));
    const struct
    {
        const char *what;
        QImage shot;
        QRect area;
        bool shows;
    } rows[] = {
        {"the picture, scaled", shotShowing(picture, area), area, true},
        {"as a JPEG", QImage::fromData([&] {
             QByteArray bytes;
             QBuffer buffer(&bytes);
             buffer.open(QIODevice::WriteOnly);
             shotShowing(picture, area).save(&buffer, "JPEG", 70);
             return bytes;
         }(), "JPEG"), area, true},
        {"mirrored", shotShowing(picture.mirrored(true, false), area), area, false},
        {"upside down", shotShowing(picture.mirrored(false, true), area), area, false},
        {"one colour of the same mean", shotShowing(halfShades, area), area, false},
        {"a gradient", shotShowing(gradient, area), area, false},
        {"looked for a quarter off", shotShowing(picture, area), area.translated(100, 0), false},
        {"an area outside the shot", shotShowing(picture, area), QRect(300, 300, 400, 300), false},
        {"an empty area", shotShowing(picture, area), QRect(), false},
    };
    // The area moved by 100 spans columns 120 to 599 and is still inside the shot, so its content
    // must rule it out. The one at (300, 300) would reach to 700 x 600, past the shot's edges.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Worked out for each row just to explain a failure, so it also has to cope with the empty
        // area and the one outside the shot.
        const kv::PictureDifference difference = kv::pictureDifference(row.shot, row.area, picture);
        EXPECT_EQ(kv::showsPicture(row.shot, row.area, picture), row.shows)
            << "mean " << difference.mean << ", worst cell " << difference.worstCell;
    }
}

} // namespace
