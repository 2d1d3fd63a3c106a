#pragma once

#include "media/photo/PhotoByteStream.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kv::media {

// What the embedded-thumbnail reader took out of a picture's first bytes.
struct PhotoThumbResult
{
    QByteArray thumbnail;  // empty: none
    // A JFIF thumbnail is raw pixels: width x height RGB triples at the start of `thumbnail`;
    // an Exif one is a JPEG stream.
    bool rawRGB = false;
    int rawWidth = 0;
    int rawHeight = 0;
    qint32 rotation = 0;   // degrees from the Exif orientation (or the orientation as read)
    float scale = 0;       // shorter side / longer side of the picture
    qint32 thumbLength = 0;
};

// The status line and the lengths of a reply header.
struct PhotoReplyHead
{
    int status = 0;            // 0 when the status line cannot be read
    qint64 contentLength = -1; // -1 when absent or unreadable
    qint64 rangeTotal = -1;    // the size after "/" of Content-Range; -1 when absent
};

// The box file server's side of the photo readers, on plain bytes: the request, the reply
// header, the JPEG's APP0 and APP1 segments. Everything here faces the box, so every length
// it reads is bounded by what it asked for and by the segment that holds it; bad bytes give
// "none", never a crash. Needs QtCore only.
class PhotoReplyReader
{
public:
    // The working buffer: no reply header and no examined piece is longer.
    static constexpr qint64 kWorkingBufferSize = 65025;
    // Bytes of the picture asked for the embedded thumbnail (Range 0-51200), and read at most
    // whatever the server sends.
    static constexpr qint64 kThumbRangeBytes = 51201;

    // Reads until `size` bytes are in the buffer, the stream ends or a read fails; the number
    // placed.
    static qint64 safeRead(PhotoByteStream &stream, char *buffer, qint64 size);

    // The reply header, read one byte at a time up to and with its blank line; none when the
    // stream ends first or the header does not end within the working buffer.
    static std::optional<QByteArray> readReplyHeader(PhotoByteStream &stream);
    static PhotoReplyHead parseReplyHead(const QByteArray &header);

    // The request target of a picture's address: its path and query as encoded. None when
    // the address is not one, or holds CR, LF, NUL or blanks.
    static std::optional<QByteArray> requestTarget(const QString &path);
    // "GET <target> HTTP/1.0" with "Connection:close" and the range, no Host line: the
    // first 51,201 bytes, or the whole picture. None when the address gives no target.
    static std::optional<QByteArray> thumbRequest(const QString &path);
    static std::optional<QByteArray> fullRequest(const QString &path);

    // A whole reply (header, then body) to the thumbnail request: at most kThumbRangeBytes
    // body bytes are read, none when the header announces "Content-Length: 0".
    static bool readThumbReply(PhotoByteStream &reply, PhotoThumbResult &result);
    // The picture's first bytes: start of image, then an APP0 or APP1 segment.
    static bool readThumbBody(PhotoByteStream &body, PhotoThumbResult &result);
    // An APP1 segment from just behind its marker: the Exif thumbnail, orientation and scale.
    static bool pasterAPP1(PhotoByteStream &body, PhotoThumbResult &result);
};

} // namespace kv::media
