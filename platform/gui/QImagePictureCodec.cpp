#include "platform/gui/QImagePictureCodec.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

namespace kv {

namespace {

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
    return reader.read();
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

} // namespace kv
