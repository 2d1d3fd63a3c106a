/*
 * Makes solid-colour images and converts pixel sizes to points; the functions share no state.
 */
#include "ui/widgets/KVImageTools.h"

#include <cmath>

namespace KVImageTools {

QImage imageWithColor(const QColor &color, const QSizeF &size)
{
    // Fractions round up, so a side of 0.2 gives one pixel; negative, NaN and infinite sides
    // become 0.
    const int w = std::isfinite(size.width()) ? std::max(0, static_cast<int>(std::ceil(size.width()))) : 0;
    const int h = std::isfinite(size.height()) ? std::max(0, static_cast<int>(std::ceil(size.height()))) : 0;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

QSizeF pointSize(const QImage &image)
{
    if (image.isNull())
        return {};
    return image.deviceIndependentSize();
}

QColor systemRedColor()
{
    return QColor::fromRgbF(1.0f, 0.231f, 0.188f, 1.0f);
}

} // namespace KVImageTools
