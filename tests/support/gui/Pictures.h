#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

namespace kv::test {

// The picture as a file of the given format ("PNG", "JPEG", "BMP", …) would hold it; quality
// -1 is the format's default.
inline QByteArray encodedPicture(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// Left and right halves in two colours, a white band along the bottom: a turn or a swap of
// the picture shows in its pixels.
inline QImage halves(int width, int height, QColor left, QColor right)
{
    QImage picture(width, height, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, width / 2, height, left);
    painter.fillRect(width / 2, 0, width - width / 2, height, right);
    painter.fillRect(0, height * 3 / 4, width, height - height * 3 / 4, Qt::white);
    return picture;
}

} // namespace kv::test
