#include "sim/box/SimThumbnailMaker.h"

#include "platform/core/PictureCodec.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace kv::sim {

namespace {

constexpr int kMaxSide = 65500; // what a JPEG can carry
constexpr int kThumbnailQuality = 90;

bool plausible(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

bool isJpeg(const QByteArray &data)
{
    return data.startsWith("\xFF\xD8");
}

// A JPEG's frame as its header states it.
struct JpegFrame
{
    QSize size;
    int components = 0;
    bool progressive = false;
    int firstScanComponents = 0; // 0: the first scan's header is not within the bytes read
};

// Reads the marker segments from the start up to the first scan: the frame header must come
// before any image data, its size within what a JPEG can carry.
std::optional<JpegFrame> jpegFrame(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    std::optional<JpegFrame> frame;
    qsizetype i = 2;
    while (i + 4 <= data.size()) {
        if (bytes[i] != 0xFF)
            return frame;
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
            return frame;
        const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (isFrame && !frame) {
            if (i + 10 > data.size())
                return std::nullopt;
            const int height = qFromBigEndian<quint16>(bytes + i + 5);
            const int width = qFromBigEndian<quint16>(bytes + i + 7);
            if (!plausible(width, height))
                return std::nullopt;
            // Progressive frames: SOF2, SOF6, SOF10 and SOF14.
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            frame = JpegFrame{QSize(width, height), std::max<int>(bytes[i + 9], 1), progressive, 0};
        }
        if (marker == 0xDA && frame && i + 5 <= data.size())
            frame->firstScanComponents = bytes[i + 4];
        if (marker == 0xDA || marker == 0xD9)
            return frame; // a frame is known only when it came before any image data
        i += 2 + length;
    }
    return frame;
}

} // namespace

std::optional<QSize> SimThumbnailMaker::pictureSize(const QByteArray &header)
{
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    if (isJpeg(header)) {
        if (const std::optional<JpegFrame> frame = jpegFrame(header))
            return frame->size;
        return std::nullopt;
    }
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
    const QByteArray start = header.left(kHeaderBytes);
    const auto size = pictureSize(start);
    if (!size)
        return 0;
    qint64 width = size->width();
    qint64 height = size->height();
    if (width * height > kMaxPicturePixels)
        return 0;
    const qint64 longer = std::max(width, height);
    const qint64 edge = std::min<qint64>(longer, maxEdge);
    constexpr qint64 kBytesPerPixel = 4;
    qint64 coefficients = 0;
    if (isJpeg(header)) {
        const std::optional<JpegFrame> frame = jpegFrame(start);
        if (frame && (frame->progressive || frame->firstScanComponents < frame->components)) {
            // Blocks of up to 16 pixels a side, 2 bytes a coefficient.
            constexpr qint64 kBytesPerCoefficient = 2;
            coefficients = kBytesPerCoefficient * frame->components * ((width + 15) / 16 * 16) * ((height + 15) / 16 * 16);
        }
        // The largest reduction whose longer side still covers the thumbnail's.
        for (int divisor : {8, 4, 2}) {
            if (longer / divisor >= edge) {
                width = (width + divisor - 1) / divisor;
                height = (height + divisor - 1) / divisor;
                break;
            }
        }
    }
    return fileBytes + coefficients + width * height * kBytesPerPixel + 2 * edge * edge * kBytesPerPixel;
}

qint64 SimThumbnailMaker::jpegScans(const QByteArray &jpeg, qint64 atMost)
{
    const char *data = jpeg.constData();
    const qsizetype size = jpeg.size();
    qint64 scans = 0;
    qsizetype i = 2; // past the start-of-image marker
    while (i < size && scans <= atMost) {
        // The next marker: whatever comes first (entropy-coded data, stray bytes) is passed
        // over, as the decoder passes it.
        const void *found = std::memchr(data + i, 0xFF, static_cast<size_t>(size - i));
        if (!found)
            break;
        i = static_cast<const char *>(found) - data + 1;
        while (i < size && static_cast<uchar>(data[i]) == 0xFF) // fill bytes
            ++i;
        if (i >= size)
            break;
        const auto marker = static_cast<uchar>(data[i++]);
        // A stuffed zero within entropy-coded data, or a marker standing alone.
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (marker == 0xD9)
            break; // end of image: the decoder reads no further
        if (marker == 0xDA)
            ++scans;
        if (i + 2 > size)
            break;
        // A segment's length counts its own two bytes; a shorter one is taken as just those.
        const int length = qFromBigEndian<quint16>(data + i);
        i += std::max(length, 2);
    }
    return scans;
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
    if (isJpeg(picture) && jpegScans(picture, kMaxJpegScans) > kMaxJpegScans)
        return {};
    return codec->fittedJpeg(picture, maxEdge, kThumbnailQuality);
}

} // namespace kv::sim
