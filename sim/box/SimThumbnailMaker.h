#pragma once

#include <QByteArray>
#include <QSize>

#include <optional>

namespace kv::sim {

// The box's thumbnails: the stored picture itself, scaled. The simulators link no GUI, so the
// decoding and scaling go through the platform's picture codec that the application installs;
// a process without one (kv-sim on its own) makes no thumbnails, and the box then answers as
// for a file it cannot picture. The header reader below needs no codec: it names the size of a
// JPEG, PNG, GIF or BMP picture, which bounds what is decoded.
class SimThumbnailMaker
{
public:
    // The picture's width and height as its header states them; nothing for data that is no
    // picture this reader knows, or one larger than 65,500 pixels on a side.
    static std::optional<QSize> pictureSize(const QByteArray &header);

    // Pictures larger than these get no thumbnail: the whole file is read and decoded.
    static constexpr qint64 kMaxPictureBytes = 128LL * 1024 * 1024;
    static constexpr qint64 kMaxPicturePixels = 32LL * 1024 * 1024;
    // How much of a file's start the header reader is given.
    static constexpr qint64 kHeaderBytes = 256LL * 1024;
    // The memory that making the thumbnail of a file of `fileBytes` bytes starting with
    // `header` may take at most: the file's bytes, the picture decoded (a JPEG at the least
    // of its full size, 1/2, 1/4 and 1/8 that still covers the thumbnail, as the application's
    // codec decodes it; any other picture at full size) and the thumbnail. 0 for a file that
    // gets no thumbnail (no picture the header reader knows, or too large).
    static qint64 workingBytes(const QByteArray &header, qint64 fileBytes, int maxEdge);
    // The thumbnail of a stored picture's bytes: the picture upright, fitted within `maxEdge`
    // pixels, as JPEG. Empty for bytes this box pictures not (no picture its header reader
    // knows, too large, undecodable) and when no codec is installed.
    static QByteArray thumbnail(const QByteArray &picture, int maxEdge);
};

} // namespace kv::sim
