/*
 * Checks that imageWithColor fills an image evenly with the given colour, one pixel in size unless
 * a size is passed, and returns a null image for sizes it cannot use.
 */
#include "ui/widgets/KVImageTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

// Premultiplied storage rounds translucent channels by a step or two.
bool near(QRgb a, QRgb b)
{
    // Alpha has to match exactly, because premultiplying changes only the colour channels.
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 && std::abs(qBlue(a) - qBlue(b)) <= 2
        && qAlpha(a) == qAlpha(b);
}

TEST(KVImageTools, ColourImagesOfAGivenOrOnePointSize)
{
    const QColor colour(10, 120, 230, 200);
    const QImage dot = KVImageTools::imageWithColor(colour);
    ASSERT_EQ(dot.size(), QSize(1, 1));
    EXPECT_TRUE(near(dot.pixelColor(0, 0).rgba(), colour.rgba()));

    const QImage swatch = KVImageTools::imageWithColor(Qt::red, QSizeF(3.2, 2));
    // 3.2 is rounded up to 4.
    ASSERT_EQ(swatch.size(), QSize(4, 2)); // a part of a point still gets its pixel
    for (int y = 0; y < swatch.height(); ++y)
        for (int x = 0; x < swatch.width(); ++x)
            EXPECT_EQ(swatch.pixelColor(x, y).rgba(), QColor(Qt::red).rgba()) << x << "," << y;

    // One bad width is enough for refusal, whatever the height. NaN needs its own care, since it
    // compares false with everything.
    for (const QSizeF &bad : {QSizeF(0, 5), QSizeF(-3, 2), QSizeF(std::numeric_limits<double>::quiet_NaN(), 1),
                              QSizeF(std::numeric_limits<double>::infinity(), 1)})
        EXPECT_TRUE(KVImageTools::imageWithColor(Qt::red, bad).isNull()) << bad.width() << "x" << bad.height();
}

} // namespace
