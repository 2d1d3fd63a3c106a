/*
 * Builds the requests for a picture and takes the embedded thumbnail out of the reply.
 * readThumbReply() reads the header, then gives the capped body to readThumbBody(), which returns
 * the raw pixels of a JFIF segment or goes on to pasterAPP1() for an Exif one. The stream only
 * runs forward, so the TIFF offsets must be visited in rising order. Parsing stops with false at
 * the first thing that does not fit.
 */
#include "media/photo/PhotoReplyReader.h"

#include <QList>
#include <QUrl>

#include <algorithm>
#include <array>

namespace kv::media {

namespace {

// The body as the reader may see it: at most `limit` bytes, whatever the peer sends.
class BoundedStream : public PhotoByteStream
{
public:
    BoundedStream(PhotoByteStream &inner, qint64 limit)
        : m_inner(inner)
        , m_left(limit)
    {
    }
    // A used-up limit looks like the end of the stream, so the parsers need no special case for
    // it. With 100 bytes left and 4096 asked for, the inner stream is asked for 100; a failure
    // passes through and costs nothing.
    qint64 readSome(char *buffer, qint64 count) override
    {
        if (m_left <= 0)
            return 0;
        const qint64 n = m_inner.readSome(buffer, std::min(count, m_left));
        if (n > 0)
            m_left -= n;
        return n;
    }

private:
    // Borrowed: the inner stream must outlive this object.
    PhotoByteStream &m_inner;
    qint64 m_left;
};

// Reads the TIFF area of an APP1 segment, counting the position from the TIFF header's
// start and refusing anything that lies outside the segment or behind the position.
class TiffReader
{
public:
    TiffReader(PhotoByteStream &stream, qint64 size)
        : m_stream(stream)
        , m_size(size)
    {
    }

    // To be set from the first two header bytes before any number is decoded; until then numbers
    // are read as little-endian.
    bool bigEndian = false;

    qint64 position() const { return m_position; }

    bool read(char *buffer, qint64 count)
    {
        // The position does not pass the size, so the subtraction cannot go negative, and a huge
        // count cannot overflow as it might in a sum.
        if (count < 0 || count > m_size - m_position)
            return false;
        // A short read has used up bytes without moving the position, so after a failure the
        // reader must be given up.
        if (PhotoReplyReader::safeRead(m_stream, buffer, count) != count)
            return false;
        m_position += count;
        return true;
    }

    // Moves forward to an offset inside the segment, reading and dropping the bytes between
    // in pieces no larger than the working buffer.
    bool skipTo(qint64 offset)
    {
        // An offset equal to the position succeeds without reading. One equal to the size is
        // allowed too, but leaves nothing to read.
        if (offset < m_position || offset > m_size)
            return false;
        std::array<char, 4096> scratch;
        while (m_position < offset) {
            const qint64 n = std::min<qint64>(offset - m_position, static_cast<qint64>(scratch.size()));
            if (!read(scratch.data(), n))
                return false;
        }
        return true;
    }

    quint16 u16(const char *bytes) const
    {
        // char may be signed, so each byte is made unsigned before shifting. The bytes 01 12 give
        // 0x0112 big-endian and 0x1201 little-endian.
        const auto b0 = static_cast<quint8>(bytes[0]);
        const auto b1 = static_cast<quint8>(bytes[1]);
        return bigEndian ? static_cast<quint16>(b0 << 8 | b1) : static_cast<quint16>(b1 << 8 | b0);
    }
    quint32 u32(const char *bytes) const
    {
        // The first pair is the high half only in big-endian order: 08 00 00 00 read as
        // little-endian gives hi = 8 and lo = 0, so the result is 8.
        const quint32 hi = u16(bytes);
        const quint32 lo = u16(bytes + 2);
        return bigEndian ? (hi << 16 | lo) : (lo << 16 | hi);
    }

    // One IFD: its entry count, then each 12-byte entry handed to `entry`.
    template<typename Entry>
    bool readIfd(Entry entry)
    {
        char countBytes[2];
        if (!read(countBytes, 2))
            return false;
        const qint64 count = u16(countBytes);
        // Entries that cannot fit the segment are refused before any is read.
        if (count * 12 > m_size - m_position)
            return false;
        char bytes[12];
        for (qint64 i = 0; i < count; ++i) {
            if (!read(bytes, 12))
                return false;
            // The value field starts at byte 8 of the entry. The buffer is reused for the next
            // entry, so the callback must take what it needs and keep no pointer.
            entry(u16(bytes), u16(bytes + 2), bytes);
        }
        return true;
    }

private:
    PhotoByteStream &m_stream;
    qint64 m_size;
    qint64 m_position = 0;
};

// For JPEG segment lengths, which are big-endian whatever byte order the TIFF area uses.
quint16 bigEndian16(const char *bytes)
{
    return static_cast<quint16>(static_cast<quint8>(bytes[0]) << 8 | static_cast<quint8>(bytes[1]));
}

bool isMarker(const char *bytes, quint8 second)
{
    return static_cast<quint8>(bytes[0]) == 0xFF && static_cast<quint8>(bytes[1]) == second;
}

// The text from `from` up to the first zero byte (or the end).
QByteArray identifier(const QByteArray &bytes, qsizetype from)
{
    const qsizetype zero = bytes.indexOf('\0', from);
    return bytes.mid(from, zero < 0 ? -1 : zero - from);
}

// The integer at the start of a header value; -1 when there is none or it is too large.
qint64 leadingNumber(const QByteArray &text)
{
    const QByteArray value = text.trimmed();
    qsizetype end = 0;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9')
        ++end;
    // Eighteen digits fit a qint64, so the conversion cannot overflow. "51201 x" gives 51201; "-5"
    // starts with no digit and gives -1.
    if (end == 0 || end > 18)
        return -1;
    return value.left(end).toLongLong();
}

} // namespace

// Gathers short reads: 8 bytes from a stream that gives 3 at a time arrive as 3, 3 and 2. The end
// and a failure both show only as a smaller count, so callers compare it with the size they asked
// for.
qint64 PhotoReplyReader::safeRead(PhotoByteStream &stream, char *buffer, qint64 size)
{
    qint64 placed = 0;
    while (placed < size) {
        const qint64 n = stream.readSome(buffer + placed, size - placed);
        if (n <= 0)
            break;
        placed += n;
    }
    return placed;
}

std::optional<QByteArray> PhotoReplyReader::readReplyHeader(PhotoByteStream &stream)
{
    QByteArray header;
    header.reserve(1024);
    char byte = 0;
    while (header.size() < kWorkingBufferSize) {
        // Reading more than one byte could swallow the start of the body, which the next reader
        // needs.
        if (stream.readSome(&byte, 1) != 1)
            return std::nullopt;
        header.append(byte);
        if (header.endsWith("\r\n\r\n"))
            return header;
    }
    return std::nullopt;
}

PhotoReplyHead PhotoReplyReader::parseReplyHead(const QByteArray &header)
{
    PhotoReplyHead head;
    const QList<QByteArray> lines = header.split('\n');
    // Trimming takes off the CR left by the split. "HTTP/1.1 206 Partial Content" gives 206, while
    // "20x" yields 20, which is below 100 and so becomes 0.
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    if (status.size() >= 2 && status[0].startsWith("HTTP/") && status[1].size() == 3) {
        const qint64 code = leadingNumber(status[1]);
        head.status = code >= 100 ? static_cast<int>(code) : 0;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            head.contentLength = leadingNumber(value);
        } else if (name == "content-range" && value.startsWith("bytes")) {
            const qsizetype slash = value.lastIndexOf('/');
            head.rangeTotal = slash < 0 ? -1 : leadingNumber(value.mid(slash + 1));
        }
    }
    return head;
}

std::optional<QByteArray> PhotoReplyReader::requestTarget(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    // Checked before parsing: a CR or LF carried into the request would start a new header line.
    for (const QChar c : path) {
        if (c == u'\r' || c == u'\n' || c == QChar(0) || c.isSpace())
            return std::nullopt;
    }
    const QUrl url(path, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // Only path and query remain: path /a/b.jpg with query x=1 and a fragment gives
    // "/a/b.jpg?x=1". A relative path does not start with a slash and is refused below.
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    if (!target.startsWith('/'))
        return std::nullopt;
    // The target stands between two spaces in the request line, so the encoded form must hold no
    // blank or control byte either.
    for (const char c : target) {
        if (static_cast<quint8>(c) <= 0x20 || c == 0x7F)
            return std::nullopt;
    }
    return target;
}

namespace {

std::optional<QByteArray> rangeRequest(const QString &path, const QByteArray &range)
{
    const auto target = PhotoReplyReader::requestTarget(path);
    if (!target)
        return std::nullopt;
    return "GET " + *target + " HTTP/1.0\r\nConnection:close\r\nRange:bytes=" + range + "\r\n\r\n";
}

} // namespace

std::optional<QByteArray> PhotoReplyReader::thumbRequest(const QString &path)
{
    // Both ends of a range count, so 0-51200 is 51,201 bytes; this must stay in step with
    // kThumbRangeBytes.
    return rangeRequest(path, "0-51200");
}

std::optional<QByteArray> PhotoReplyReader::fullRequest(const QString &path)
{
    // The end only has to lie beyond the last byte, since HTTP cuts a range to the size of the
    // file.
    return rangeRequest(path, "0-5120000000");
}

bool PhotoReplyReader::readThumbReply(PhotoByteStream &reply, PhotoThumbResult &result)
{
    const auto header = readReplyHeader(reply);
    if (!header)
        return false;
    // An absent or unreadable length is -1 and goes on; a body that is not a JPEG then fails at
    // its first marker.
    if (parseReplyHead(*header).contentLength == 0)
        return false;
    BoundedStream body(reply, kThumbRangeBytes);
    return readThumbBody(body, result);
}

bool PhotoReplyReader::readThumbBody(PhotoByteStream &body, PhotoThumbResult &result)
{
    // Clears pixels from an earlier use of the result. Rotation and scale keep the caller's values
    // unless pasterAPP1() sets them.
    result.thumbnail.clear();
    result.rawRGB = false;
    char marker[2];
    if (safeRead(body, marker, 2) != 2 || !isMarker(marker, 0xD8))
        return false;
    if (safeRead(body, marker, 2) != 2)
        return false;
    if (isMarker(marker, 0xE1))
        return pasterAPP1(body, result);
    if (!isMarker(marker, 0xE0))
        return false;

    char lengthBytes[2];
    if (safeRead(body, lengthBytes, 2) != 2)
        return false;
    // The length counts its own two bytes, so the payload is two shorter and at most 65,533 bytes.
    const qint64 length = bigEndian16(lengthBytes);
    if (length < 2)
        return false;
    QByteArray payload(length - 2, '\0');
    if (safeRead(body, payload.data(), payload.size()) != payload.size())
        return false;
    const QByteArray name = identifier(payload, 0);
    if (name != "jfif" && name != "JFIF")
        return false;
    // The identifier, version and densities fill bytes 0 to 11, the thumbnail's width and height
    // are bytes 12 and 13, and pixels start at 14. A segment of length 16 ends exactly there and
    // has no thumbnail.
    if (payload.size() < 14)
        return false;
    const int width = static_cast<quint8>(payload[12]);
    const int height = static_cast<quint8>(payload[13]);
    if (width != 0 && height != 0) {
        // Three bytes a pixel: 100 x 80 needs 14 + 24,000 bytes of payload.
        if (payload.size() < 14 + 3 * width * height)
            return false;
        result.thumbnail = payload.mid(14);
        result.rawRGB = true;
        result.rawWidth = width;
        result.rawHeight = height;
        return true;
    }
    // Without JFIF pixels the Exif segment is the other source, and it must follow at once.
    if (safeRead(body, marker, 2) != 2 || !isMarker(marker, 0xE1))
        return false;
    return pasterAPP1(body, result);
}

// Goes forward through the first IFD, the Exif IFD, the second IFD and the thumbnail. An offset
// that points back behind the position ends the search, because the stream cannot be rewound.
bool PhotoReplyReader::pasterAPP1(PhotoByteStream &body, PhotoThumbResult &result)
{
    result.thumbnail.clear();
    result.rawRGB = false;
    char head[8];
    // Two length bytes, then "Exif" and two zero bytes.
    if (safeRead(body, head, 8) != 8)
        return false;
    if (identifier(QByteArray(head, 8), 2) != "Exif")
        return false;
    // The segment length counts itself and the six identifier bytes; the rest is the TIFF
    // area, and every offset and length must lie inside it.
    const qint64 tiffSize = qint64(bigEndian16(head)) - 8;
    if (tiffSize < 8)
        return false;

    TiffReader tiff(body, tiffSize);
    char header[8];
    if (!tiff.read(header, 8))
        return false;
    tiff.bigEndian = header[0] == 'M' && header[1] == 'M';
    const quint32 ifd0 = tiff.u32(header + 4);
    // The TIFF header itself takes 8 bytes, so a smaller offset would point into it.
    if (ifd0 < 8 || !tiff.skipTo(ifd0))
        return false;

    constexpr quint16 kOrientation = 0x0112;
    constexpr quint16 kExifIfd = 0x8769;
    constexpr quint16 kPixelWidth = 0xA002;
    constexpr quint16 kPixelHeight = 0xA003;
    constexpr quint16 kThumbOffset = 0x0201;
    constexpr quint16 kThumbLength = 0x0202;

    qint32 orientation = 0;
    quint32 exifOffset = 0;
    // A 16-bit value sits at the front of its four-byte field, so the orientation is at byte 8 in
    // both byte orders. For the Exif offset the low half is enough, since the area is shorter than
    // 65,536 bytes; that half is at byte 10 in big-endian and byte 8 in little-endian.
    bool ok = tiff.readIfd([&](quint16 tag, quint16, const char *entry) {
        if (tag == kOrientation)
            orientation = tiff.u16(entry + 8);
        else if (tag == kExifIfd)
            exifOffset = tiff.bigEndian ? tiff.u16(entry + 10) : tiff.u16(entry + 8);
    });
    if (!ok)
        return false;
    // Other orientations, such as the mirrored ones, are handed on as read: 5 here means
    // orientation 5, not five degrees. Without the tag the value is 0.
    switch (orientation) {
    case 1: result.rotation = 0; break;
    case 6: result.rotation = -90; break;
    case 8: result.rotation = 90; break;
    case 3: result.rotation = 180; break;
    default: result.rotation = orientation; break;
    }

    // The offset of the next IFD stands right behind the last entry, so it has to be read before
    // skipping ahead. Zero means there is no second IFD and hence no thumbnail.
    char next[4];
    if (!tiff.read(next, 4))
        return false;
    const quint32 ifd1 = tiff.u32(next);
    if (ifd1 == 0)
        return false;

    if (exifOffset != 0) {
        if (!tiff.skipTo(exifOffset))
            return false;
        quint32 width = 0;
        quint32 height = 0;
        ok = tiff.readIfd([&](quint16 tag, quint16 type, const char *entry) {
            if (tag != kPixelWidth && tag != kPixelHeight)
                return;
            // Type 4 is a 32-bit value; otherwise the size is taken as 16 bits.
            const quint32 value = type == 4 ? tiff.u32(entry + 8) : tiff.u16(entry + 8);
            (tag == kPixelWidth ? width : height) = value;
        });
        if (!ok)
            return false;
        // 4000 x 3000 gives 0.75. The zero test also keeps the division defined.
        if (width != 0 && height != 0)
            result.scale = static_cast<float>(static_cast<double>(std::min(width, height)) / std::max(width, height));
    }

    if (!tiff.skipTo(ifd1))
        return false;
    quint32 thumbOffset = 0;
    quint32 thumbLength = 0;
    ok = tiff.readIfd([&](quint16 tag, quint16, const char *entry) {
        if (tag == kThumbOffset)
            thumbOffset = tiff.u32(entry + 8);
        else if (tag == kThumbLength)
            thumbLength = tiff.u32(entry + 8);
    });
    if (!ok || thumbOffset == 0 || thumbLength == 0)
        return false;
    // The declared length is checked against the segment before anything is allocated.
    if (qint64(thumbOffset) + qint64(thumbLength) > tiffSize || !tiff.skipTo(thumbOffset))
        return false;
    // The length is below 65,536 by now, so the allocation stays small and the later cast to
    // qint32 loses nothing.
    QByteArray thumbnail(static_cast<qsizetype>(thumbLength), '\0');
    if (!tiff.read(thumbnail.data(), thumbnail.size()))
        return false;
    if (thumbnail.size() < 2 || !isMarker(thumbnail.constData(), 0xD8))
        return false;
    // Set only after the last check, so a failure leaves the thumbnail empty, though rotation and
    // scale may already have changed.
    result.thumbLength = static_cast<qint32>(thumbLength);
    result.thumbnail = thumbnail;
    return true;
}

} // namespace kv::media
