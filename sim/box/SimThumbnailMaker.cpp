#include "sim/box/SimThumbnailMaker.h"

#include "platform/core/PictureCodec.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kv::sim {

namespace {

constexpr int kMaxSide = 65500; // what a JPEG can carry
constexpr int kThumbnailQuality = 90;

bool plausible(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

std::optional<QSize> jpegSize(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    qsizetype i = 2;
    while (i + 4 <= data.size()) {
        if (bytes[i] != 0xFF)
            return std::nullopt;
        const uchar marker = bytes[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        const int length = qFromBigEndian<quint16>(bytes + i + 2);
        if (length < 2)
            return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (i + 9 > data.size())
                return std::nullopt;
            const int height = qFromBigEndian<quint16>(bytes + i + 5);
            const int width = qFromBigEndian<quint16>(bytes + i + 7);
            if (!plausible(width, height))
                return std::nullopt;
            return QSize(width, height);
        }
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt; // image data before any frame header
        i += 2 + length;
    }
    return std::nullopt;
}

} // namespace

std::optional<QSize> SimThumbnailMaker::pictureSize(const QByteArray &header)
{
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    if (header.startsWith("\xFF\xD8"))
        return jpegSize(header);
    if (header.startsWith("\x89PNG\r\n\x1A\n") && header.size() >= 24 && header.mid(12, 4) == "IHDR") {
        const quint32 width = qFromBigEndian<quint32>(bytes + 16);
        const quint32 height = qFromBigEndian<quint32>(bytes + 20);
        if (plausible(width, height))
            return QSize(static_cast<int>(width), static_cast<int>(height));
        return std::nullopt;
    }
    if ((header.startsWith("GIF87a") || header.startsWith("GIF89a")) && header.size() >= 10) {
        const int width = qFromLittleEndian<quint16>(bytes + 6);
        const int height = qFromLittleEndian<quint16>(bytes + 8);
        if (plausible(width, height))
            return QSize(width, height);
        return std::nullopt;
    }
    if (header.startsWith("BM") && header.size() >= 26) {
        const qint64 width = qFromLittleEndian<qint32>(bytes + 18);
        const qint64 height = std::abs(static_cast<qint64>(qFromLittleEndian<qint32>(bytes + 22)));
        if (plausible(width, height))
            return QSize(static_cast<int>(width), static_cast<int>(height));
    }
    return std::nullopt;
}

qint64 SimThumbnailMaker::workingBytes(const QByteArray &header, qint64 fileBytes, int maxEdge)
{
    if (fileBytes > kMaxPictureBytes || fileBytes <= 0 || maxEdge <= 0)
        return 0;
    const auto size = pictureSize(header.left(kHeaderBytes));
    if (!size)
        return 0;
    qint64 width = size->width();
    qint64 height = size->height();
    if (width * height > kMaxPicturePixels)
        return 0;
    const qint64 longer = std::max(width, height);
    const qint64 edge = std::min<qint64>(longer, maxEdge);
    if (header.startsWith("\xFF\xD8")) {
        // The largest reduction whose longer side still covers the thumbnail's.
        for (int divisor : {8, 4, 2}) {
            if (longer / divisor >= edge) {
                width = (width + divisor - 1) / divisor;
                height = (height + divisor - 1) / divisor;
                break;
            }
        }
    }
    constexpr qint64 kBytesPerPixel = 4;
    return fileBytes + width * height * kBytesPerPixel + 2 * edge * edge * kBytesPerPixel;
}

QByteArray SimThumbnailMaker::thumbnail(const QByteArray &picture, int maxEdge)
{
    if (picture.size() > kMaxPictureBytes)
        return {};
    const auto size = pictureSize(picture.left(kHeaderBytes));
    if (!size || static_cast<qint64>(size->width()) * size->height() > kMaxPicturePixels)
        return {};
    const std::shared_ptr<PictureCodec> codec = PictureCodec::installed();
    if (!codec)
        return {};
    return codec->fittedJpeg(picture, maxEdge, kThumbnailQuality);
}

} // namespace kv::sim
