#pragma once

#include <QByteArray>
#include <QColor>
#include <QtGlobal>

#include <optional>

namespace kv::test {

// What the Exif segment of a built picture holds, broken forms included.
struct ExifSpec
{
    bool bigEndian = false; // "MM" when set, else "II"
    std::optional<quint16> orientation;
    std::optional<quint32> pixelWidth;
    std::optional<quint32> pixelHeight;
    quint16 pixelWidthType = 4;  // 3 SHORT or 4 LONG
    quint16 pixelHeightType = 3;
    bool withThumbnail = true;
    QByteArray thumbnail;        // empty: a 16 x 12 JPEG

    // Broken forms.
    std::optional<quint32> ifd0Offset;      // where the header says IFD0 lies (8 unless set)
    std::optional<quint32> exifIfdOffset;   // what the Exif IFD pointer says
    std::optional<quint16> ifd0Count;       // the entry count IFD0 claims
    std::optional<quint32> thumbLength;     // the length IFD1 claims
    std::optional<quint32> thumbOffset;     // the offset IFD1 claims
    bool withIfd1 = true;                   // false: the IFD1 offset is 0
};

// Builds JPEG pictures as cameras write them: a Qt-written JPEG whose JFIF segment is
// replaced by (or followed by) an Exif APP1 segment with IFD0, the Exif IFD, IFD1 and a
// JPEG thumbnail; or a JFIF segment carrying a raw RGB thumbnail.
class ExifJpegBuilder
{
public:
    // A JPEG as Qt writes it (start of image, JFIF APP0, the rest).
    static QByteArray qtJpeg(int width, int height, QColor colour = QColor(200, 120, 40), int quality = 75);
    // The 16 x 12 thumbnail used unless a spec gives its own.
    static QByteArray thumbnailJpeg();
    // The APP1 segment, marker included.
    static QByteArray app1(const ExifSpec &spec);
    // Start of image, APP1, then the Qt picture after its JFIF segment.
    static QByteArray exifJpeg(int width, int height, const ExifSpec &spec);
    // Start of image, the JFIF segment without thumbnail, APP1, then the rest.
    static QByteArray jfifThenExif(int width, int height, const ExifSpec &spec);
    // Start of image, a JFIF segment carrying `rgb` as a width x height thumbnail, the rest.
    static QByteArray jfifWithThumbnail(int pictureWidth, int pictureHeight, int thumbWidth, int thumbHeight,
                                        const QByteArray &rgb);
    // The picture followed by zero bytes after its end marker up to `size` bytes.
    static QByteArray padded(QByteArray jpeg, qint64 size);

    // The Qt picture's segments after its JFIF APP0 (everything from the next marker on).
    static QByteArray afterApp0(const QByteArray &jpeg);
};

} // namespace kv::test
