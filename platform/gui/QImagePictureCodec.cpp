#include "platform/gui/QImagePictureCodec.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr int kMaxDecodedMiB = 128;

QImage decode(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The bytes come from outside: a header that claims a huge picture is refused before
    // anything that size is allocated (Qt's own default, stated here so it stays).
    reader.setAllocationLimit(kMaxDecodedMiB);
    return reader.read();
}

// The picture drawn whole into a picture of `size`, as JPEG.
QByteArray jpegDrawnAt(const QImage &source, const QSize &size, int quality)
{
    // JPEG has no transparency: transparent parts end up on white rather than black.
    QImage target(size, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter painter(&target);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(QPoint(0, 0), size), source, source.rect());
    }
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly))
        return {};
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(target))
        return {};
    return out;
}

} // namespace

std::optional<QSize> QImagePictureCodec::pictureSize(const QByteArray &bytes) const
{
    const QImage image = decode(bytes);
    if (image.isNull())
        return std::nullopt;
    return image.size();
}

QByteArray QImagePictureCodec::scaledJpeg(const QByteArray &bytes, const QSize &size, int quality) const
{
    if (size.isEmpty())
        return {};
    const QImage source = decode(bytes);
    if (source.isNull())
        return {};
    return jpegDrawnAt(source, size, quality);
}

QByteArray QImagePictureCodec::fittedJpeg(const QByteArray &bytes, int maxEdge, int quality) const
{
    if (maxEdge <= 0)
        return {};
    const QImage source = decode(bytes);
    if (source.isNull())
        return {};
    QSize size = source.size();
    const int longer = std::max(size.width(), size.height());
    if (longer > maxEdge) {
        const double scale = static_cast<double>(maxEdge) / longer;
        size = QSize(std::clamp(static_cast<int>(std::lround(size.width() * scale)), 1, maxEdge),
                     std::clamp(static_cast<int>(std::lround(size.height() * scale)), 1, maxEdge));
    }
    return jpegDrawnAt(source, size, quality);
}

} // namespace kv
