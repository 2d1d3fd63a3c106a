/*
 * Fetches a JPEG's embedded thumbnail over a fresh socket stream and lets PhotoReplyReader parse
 * the reply; the result kept here also answers the getters for rotation, scale and raw size.
 */
#include "media/photo/XXJPEGThumbFileParser.h"

namespace kv::media {

XXJPEGThumbFileParser::XXJPEGThumbFileParser(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

QSize XXJPEGThumbFileParser::rawThumbnailSize() const
{
    return m_result.rawRGB ? QSize(m_result.rawWidth, m_result.rawHeight) : QSize();
}

QByteArray XXJPEGThumbFileParser::JPEGThumbFileWithOriginFileModel(const XXFileModel &model)
{
    if (model.ipAddress.isNull() || model.portValue == 0)
        return {};
    PhotoSocketStream stream(m_timeoutMs);
    if (!stream.ask(model.ipAddress, model.portValue, PhotoReplyReader::thumbRequest(model.path)))
        return {};
    PhotoThumbResult result = m_result;
    const bool found = PhotoReplyReader::readThumbReply(stream, result);
    m_result = result;
    if (!found) {
        // Only the thumbnail and the raw flag are dropped; rotation and scale keep what the reader
        // left in the result, even when it found no thumbnail.
        m_result.thumbnail.clear();
        m_result.rawRGB = false;
        return {};
    }
    return m_result.thumbnail;
}

QByteArray XXJPEGThumbFileParser::pasterAPP1(PhotoByteStream &stream)
{
    PhotoThumbResult result = m_result;
    const bool found = PhotoReplyReader::pasterAPP1(stream, result);
    m_result = result;
    return found ? m_result.thumbnail : QByteArray();
}

} // namespace kv::media
