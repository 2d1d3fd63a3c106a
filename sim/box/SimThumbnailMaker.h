#pragma once

#include <QByteArray>
#include <QSize>

#include <optional>

namespace kv::sim {

// The box's thumbnails: the stored picture itself, scaled. The simulators link no GUI, so the
// decoding and scaling go through the platform's picture codec that the application installs;
// a process without one (kv-sim on its own) makes no thumbnails, and the box then answers as
// for a file it cannot picture. The header reader below needs no codec: it names the size of a
// JPEG, PNG, GIF or BMP picture, which bounds what is decoded, and counts a JPEG's scans, which
// bounds how long it is decoded.
class SimThumbnailMaker
{
public:
    // The picture's width and height as its header states them; nothing for data that is no
    // picture this reader knows, or one larger than 65,500 pixels on a side.
    static std::optional<QSize> pictureSize(const QByteArray &header);

    // Pictures larger than these get no thumbnail: the whole file is read and decoded.
    static constexpr qint64 kMaxPictureBytes = 128LL * 1024 * 1024;
    static constexpr qint64 kMaxPicturePixels = 32LL * 1024 * 1024;
    // A JPEG in more scans than this gets no thumbnail: the decoder goes over every block of
    // the picture once per scan, even an empty one, so a small file of thousands of scans
    // would hold a worker for a minute. Encoders write one scan per component at most when
    // sequential and about ten when progressive.
    static constexpr qint64 kMaxJpegScans = 64;
    // How much of a file's start the header reader is given.
    static constexpr qint64 kHeaderBytes = 256LL * 1024;
    // The memory that making the thumbnail of a file of `fileBytes` bytes starting with
    // `header` may take at most: the file's bytes, the picture decoded (a JPEG at the least
    // of its full size, 1/2, 1/4 and 1/8 that still covers the thumbnail, as the application's
    // codec decodes it; any other picture at full size) and the thumbnail. A JPEG whose pixels
    // come in more than one scan (progressive, or its components in scans of their own, or
    // its first scan not within `header`) is decoded whole into its coefficients first,
    // 2 bytes for each component of each pixel, whatever size it is then drawn at; that
    // counts too. 0 for a file that gets no thumbnail (no picture the header reader knows, or
    // too large).
    static qint64 workingBytes(const QByteArray &header, qint64 fileBytes, int maxEdge);
    // How many scans (start-of-scan markers) the decoder meets in a JPEG's bytes, walking its
    // marker segments as the decoder does (whatever stands between them skipped, entropy-
    // coded data passed over up to the next marker, nothing read after the end-of-image
    // marker), stopping once past `atMost`. Any bytes are safe to give, in time linear in
    // their size.
    static qint64 jpegScans(const QByteArray &jpeg, qint64 atMost);
    // The thumbnail of a stored picture's bytes: the picture upright, fitted within `maxEdge`
    // pixels, as JPEG. Empty for bytes this box pictures not (no picture its header reader
    // knows, too large, a JPEG in too many scans, undecodable) and when no codec is
    // installed.
    static QByteArray thumbnail(const QByteArray &picture, int maxEdge);
};

} // namespace kv::sim
