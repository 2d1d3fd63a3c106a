#include "platform/gui/QImagePictureCodec.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kv {

namespace {

constexpr int kMaxDecodedMiB = 128;

// `size` fitted within `maxEdge` pixels on its longer side, its aspect kept, never enlarged.
QSize fitted(QSize size, int maxEdge)
{
    const int longer = std::max(size.width(), size.height());
    if (longer > maxEdge) {
        const double scale = static_cast<double>(maxEdge) / longer;
        size = QSize(std::clamp(static_cast<int>(std::lround(size.width() * scale)), 1, maxEdge),
                     std::clamp(static_cast<int>(std::lround(size.height() * scale)), 1, maxEdge));
    }
    return size;
}

// The picture upright; with `maxEdge`, decoded straight at its size fitted within that edge,
// which lets the JPEG decoder decode at 1/2, 1/4 or 1/8 of the full size (a camera picture
// shrunk to a thumbnail never exists whole in memory) and other formats shrink as they
// are read.
QImage decode(const QByteArray &bytes, std::optional<int> maxEdge = std::nullopt)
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
    // anything that size is allocated (Qt's own default, stated here so it stays). It bounds
    // what is allocated, so a picture read at a reduced size is bounded by that size.
    reader.setAllocationLimit(kMaxDecodedMiB);
    if (maxEdge) {
        // The size as stored, before any turn its orientation asks for: fitting within an
        // edge gives the same size either way round, turned after.
        const QSize stored = reader.size();
        if (stored.isValid() && !stored.isEmpty()) {
            const QSize target = fitted(stored, *maxEdge);
            if (target != stored)
                reader.setScaledSize(target);
        }
    }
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
    const QImage source = decode(bytes, maxEdge);
    if (source.isNull())
        return {};
    return jpegDrawnAt(source, fitted(source.size(), maxEdge), quality);
}

} // namespace kv
