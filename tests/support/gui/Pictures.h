#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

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

} // namespace kv::test
