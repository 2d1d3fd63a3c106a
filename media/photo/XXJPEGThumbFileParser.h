#pragma once

#include "media/common/XXFileModel.h"
#include "media/photo/PhotoReplyReader.h"
#include "media/photo/PhotoSocketStream.h"

#include <QByteArray>
#include <QSize>

namespace kv::media {

// Takes the small picture a JPEG on the box carries inside itself, with one HTTP/1.0 range
// request for its first 51,201 bytes over a plain TCP connection: the thumbnail of a JFIF
// APP0 segment (raw RGB pixels) or the JPEG thumbnail of an Exif APP1 segment, recording the
// picture's orientation and side ratio on the way. One reader per fetch; the fetch blocks
// its thread, so it runs on a worker.
class XXJPEGThumbFileParser
{
public:
    explicit XXJPEGThumbFileParser(int timeoutMs = PhotoSocketStream::kDefaultTimeoutMs);

    // The thumbnail bytes; empty when the record has no usable address, port or path, or the
    // picture carries none. The connection is closed on every path.
    QByteArray JPEGThumbFileWithOriginFileModel(const XXFileModel &model);

    qint32 originImgRotation() const { return m_result.rotation; }
    float originImgScaleValue() const { return m_result.scale; }
    // The last thumbnail was a JFIF one: raw RGB pixels of this size (else an empty size).
    QSize rawThumbnailSize() const;

    static qint64 safeRead(PhotoByteStream &stream, char *buffer, qint64 size)
    {
        return PhotoReplyReader::safeRead(stream, buffer, size);
    }
    // The APP1 segment from just behind its marker; empty when it holds no thumbnail.
    QByteArray pasterAPP1(PhotoByteStream &stream);

private:
    int m_timeoutMs;
    PhotoThumbResult m_result;
};

} // namespace kv::media
