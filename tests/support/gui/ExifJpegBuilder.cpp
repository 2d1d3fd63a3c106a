/*
 * Builds JPEG byte strings by splicing hand-written segments into pictures that Qt encoded. The
 * Exif segment's offsets are worked out first and its blocks then written in exactly that order,
 * so the two must change together. Overrides in a spec change only the numbers written, not where
 * the blocks really lie. The picture builders cut Qt's output at the end of its JFIF segment and
 * put their own segment in front of the remainder.
 */
#include "tests/support/gui/ExifJpegBuilder.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace kv::test {

namespace {

// Appends integers in the byte order chosen at construction. Nothing is padded or aligned, so the
// size of the buffer is also the TIFF offset of whatever is written next.
class TiffWriter
{
public:
    explicit TiffWriter(bool bigEndian) : m_bigEndian(bigEndian) {}

    void u16(quint16 value)
    {
        if (m_bigEndian) {
            bytes.append(char(value >> 8));
            bytes.append(char(value & 0xFF));
        } else {
            bytes.append(char(value & 0xFF));
            bytes.append(char(value >> 8));
        }
    }
    void u32(quint32 value)
    {
        // The halves are ordered here and the bytes within each half by u16: 8 becomes 00 00 00 08
        // in big-endian order and 08 00 00 00 in little-endian order.
        if (m_bigEndian) {
            u16(quint16(value >> 16));
            u16(quint16(value & 0xFFFF));
        } else {
            u16(quint16(value & 0xFFFF));
            u16(quint16(value >> 16));
        }
    }
    // One 12-byte entry with one value: a SHORT sits in the first two value bytes.
    void entry(quint16 tag, quint16 type, quint32 value)
    {
        u16(tag);
        u16(type);
        u32(1);
        // Writing a SHORT as a 32-bit number would break big-endian files: orientation 6 must be
        // 00 06 00 00, while 00 00 00 06 would read back as 0. Values above 65535 lose their high
        // half.
        if (type == 3) {
            u16(quint16(value));
            u16(0);
        } else {
            u32(value);
        }
    }

    QByteArray bytes;

private:
    bool m_bigEndian;
};

struct Entry
{
    quint16 tag;
    quint16 type;
    quint32 value;
};

} // namespace

QByteArray ExifJpegBuilder::qtJpeg(int width, int height, QColor colour, int quality)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    {
        // The inner scope ends the painter before the image is saved. The corner block differs
        // from the fill colour, so a turned or mirrored picture can be told from an upright one;
        // the lower bound of 1 keeps it visible in a picture one pixel wide.
        QPainter painter(&image);
        painter.fillRect(0, 0, std::max(1, width / 2), std::max(1, height / 2), QColor(20, 60, 160));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

QByteArray ExifJpegBuilder::thumbnailJpeg()
{
    return qtJpeg(16, 12, QColor(10, 200, 90), 80);
}

QByteArray ExifJpegBuilder::afterApp0(const QByteArray &jpeg)
{
    // FF D8, then FF E0 with its big-endian length.
    if (jpeg.size() < 6 || quint8(jpeg[2]) != 0xFF || quint8(jpeg[3]) != 0xE0)
        return jpeg.mid(2);
    // The length counts its own two bytes but not the marker, so the next marker lies at 4 +
    // length: with a length of 16, at byte 20.
    const int length = quint8(jpeg[4]) << 8 | quint8(jpeg[5]);
    return jpeg.mid(4 + length);
}

QByteArray ExifJpegBuilder::app1(const ExifSpec &spec)
{
    const QByteArray thumbnail = spec.thumbnail.isEmpty() ? thumbnailJpeg() : spec.thumbnail;

    QList<Entry> ifd0;
    if (spec.orientation)
        ifd0.append({0x0112, 3, *spec.orientation});
    // This entry must stay last, because its value is filled in through last(). It also keeps the
    // tags in ascending order, as TIFF requires.
    ifd0.append({0x8769, 4, 0}); // filled below
    QList<Entry> exif;
    if (spec.pixelWidth)
        exif.append({0xA002, spec.pixelWidthType, *spec.pixelWidth});
    if (spec.pixelHeight)
        exif.append({0xA003, spec.pixelHeightType, *spec.pixelHeight});
    const int ifd1Entries = spec.withThumbnail ? 3 : 1;

    // Layout: header, IFD0, the Exif IFD, IFD1, the thumbnail.
    const quint32 ifd0At = 8;
    // Offsets count from the TIFF header, not from the start of the file. A directory takes 2
    // bytes for its count, 12 for each entry and 4 for the link to the next one. With an
    // orientation, both pixel sizes and a thumbnail, the Exif IFD lies at 38, IFD1 at 68 and the
    // thumbnail at 110.
    const quint32 exifAt = ifd0At + 2 + 12 * quint32(ifd0.size()) + 4;
    const quint32 ifd1At = exifAt + 2 + 12 * quint32(exif.size()) + 4;
    const quint32 thumbAt = ifd1At + 2 + 12 * quint32(ifd1Entries) + 4;
    ifd0.last().value = spec.exifIfdOffset.value_or(exifAt);

    TiffWriter tiff(spec.bigEndian);
    tiff.bytes.append(spec.bigEndian ? "MM" : "II");
    tiff.u16(42);
    tiff.u32(spec.ifd0Offset.value_or(ifd0At));
    tiff.u16(spec.ifd0Count.value_or(quint16(ifd0.size())));
    for (const Entry &e : ifd0)
        tiff.entry(e.tag, e.type, e.value);
    // A zero link only hides IFD1; its entries and the thumbnail are still written, so the layout
    // stays the same.
    tiff.u32(spec.withIfd1 ? ifd1At : 0);
    tiff.u16(quint16(exif.size()));
    for (const Entry &e : exif)
        tiff.entry(e.tag, e.type, e.value);
    tiff.u32(0);
    tiff.u16(quint16(ifd1Entries));
    tiff.entry(0x0103, 3, 6); // JPEG compression
    if (spec.withThumbnail) {
        tiff.entry(0x0201, 4, spec.thumbOffset.value_or(thumbAt));
        tiff.entry(0x0202, 4, spec.thumbLength.value_or(quint32(thumbnail.size())));
    }
    tiff.u32(0);
    if (spec.withThumbnail)
        tiff.bytes.append(thumbnail);

    QByteArray segment("\xFF\xE1", 2);
    // The length covers itself, the 6-byte Exif identifier and the TIFF data. With the thumbnail
    // at 110 and 500 bytes long this is 618, written as 02 6A. The field has 16 bits, so the TIFF
    // data must stay within 65527 bytes.
    const int length = 2 + 6 + int(tiff.bytes.size());
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    // The explicit size matters: the identifier ends in two zero bytes, which a plain string
    // append would drop.
    segment.append("Exif\0\0", 6);
    segment.append(tiff.bytes);
    return segment;
}

QByteArray ExifJpegBuilder::exifJpeg(int width, int height, const ExifSpec &spec)
{
    return QByteArray("\xFF\xD8", 2) + app1(spec) + afterApp0(qtJpeg(width, height));
}

QByteArray ExifJpegBuilder::jfifThenExif(int width, int height, const ExifSpec &spec)
{
    const QByteArray jpeg = qtJpeg(width, height);
    const QByteArray rest = afterApp0(jpeg);
    // What lies between the start marker and the remainder is the JFIF segment; it comes out empty
    // if the picture has none.
    const QByteArray app0 = jpeg.mid(2, jpeg.size() - 2 - rest.size());
    return QByteArray("\xFF\xD8", 2) + app0 + app1(spec) + rest;
}

QByteArray ExifJpegBuilder::jfifWithThumbnail(int pictureWidth, int pictureHeight, int thumbWidth, int thumbHeight,
                                              const QByteArray &rgb)
{
    QByteArray segment("\xFF\xE0", 2);
    // The 16 bytes are the length field (2), the identifier (5), version and density (7) and the
    // two thumbnail sides (2). A 2 x 2 thumbnail adds 12 bytes of RGB, giving 28. Each side is
    // stored in one byte, so 255 is the largest.
    const int length = 16 + int(rgb.size());
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    segment.append("JFIF\0", 5);
    segment.append("\x01\x01\x00\x00\x01\x00\x01", 7); // version 1.1, no units, density 1 x 1
    segment.append(char(thumbWidth));
    segment.append(char(thumbHeight));
    segment.append(rgb);
    return QByteArray("\xFF\xD8", 2) + segment + afterApp0(qtJpeg(pictureWidth, pictureHeight));
}

QByteArray ExifJpegBuilder::padded(QByteArray jpeg, qint64 size)
{
    // A picture already at or above the size is returned unchanged, never cut.
    if (jpeg.size() < size)
        jpeg.append(QByteArray(size - jpeg.size(), '\0'));
    return jpeg;
}

} // namespace kv::test
