/*
 * Cuts a connection's byte stream into requests with a state machine that takes the bytes in
 * pieces of any size. feed() appends to m_buffer and steps through the stages until the bytes run
 * out, a request is whole or the input is refused; each step removes from the buffer what it used.
 * parseHead() picks the body stage, and Ready holds until take() hands the request over and
 * returns the stage to Head. A failure is final: later feeds return Failed without looking at
 * their bytes.
 */
#include "sim/common/SimHttpRequestParser.h"

#include <QUrl>

namespace kv::sim {

SimHttpRequestParser::Result SimHttpRequestParser::fail(int status)
{
    m_stage = Stage::Failed;
    m_failure = status;
    m_buffer.clear();
    return Result::Failed;
}

// Bytes past the request stay in m_buffer for the next feed(). m_keepAlive is left as it is, so
// keepAlive() still speaks of the request just taken.
HttpRequest SimHttpRequestParser::take()
{
    HttpRequest request = std::move(m_request);
    m_request = HttpRequest{};
    if (m_stage == Stage::Ready)
        m_stage = Stage::Head;
    return request;
}

SimHttpRequestParser::Result SimHttpRequestParser::feed(const QByteArray &bytes)
{
    if (m_stage == Stage::Failed)
        return Result::Failed;
    m_buffer += bytes;
    for (;;) {
        switch (m_stage) {
        case Stage::Failed:
            return Result::Failed;
        case Stage::Ready:
            return Result::Ready;
        case Stage::Head: {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > SimHttpServer::kMaxHeaderBytes)
                    return fail(413);
                return Result::NeedMore;
            }
            // Bounded here too: a head that arrives whole in one feed() never meets the check
            // above.
            if (end > SimHttpServer::kMaxHeaderBytes)
                return fail(413);
            if (!parseHead(m_buffer.left(end)))
                return fail(400);
            m_buffer.remove(0, end + 4);
            break;
        }
        case Stage::Body:
            // Without a body m_remaining is 0, so a plain GET goes on to Ready in the same feed()
            // that completed its head.
            if (m_buffer.size() < m_remaining)
                return Result::NeedMore;
            m_request.body = m_buffer.left(m_remaining);
            m_buffer.remove(0, m_remaining);
            m_stage = Stage::Ready;
            break;
        case Stage::ChunkSize: {
            // The size line is short: a sender that never ends it is refused, not buffered.
            const qsizetype end = m_buffer.indexOf("\r\n");
            if (end < 0) {
                if (m_buffer.size() > kMaxChunkLineBytes)
                    return fail(413);
                return Result::NeedMore;
            }
            if (end > kMaxChunkLineBytes)
                return fail(413);
            // What follows a ';' is a chunk extension and is dropped: "1a;x=1" gives "1a", a chunk
            // of 26 bytes. Sixteen hex digits can still overflow a qint64, which toLongLong
            // reports through ok.
            const QByteArray sizeText = m_buffer.left(end).split(';').constFirst().trimmed();
            bool ok = !sizeText.isEmpty() && sizeText.size() <= 16;
            const qint64 size = ok ? sizeText.toLongLong(&ok, 16) : -1;
            m_buffer.remove(0, end + 2);
            if (!ok || size < 0)
                return fail(400);
            // A subtraction, so that a huge size cannot overflow a sum. The body so far has passed
            // this same check, so the difference is never negative.
            if (size > SimHttpServer::kMaxBodyBytes - m_request.body.size())
                return fail(413);
            m_remaining = size;
            m_trailerBytes = 0;
            m_stage = size == 0 ? Stage::ChunkTrailer : Stage::ChunkData;
            break;
        }
        case Stage::ChunkData:
            // The 2 is the CRLF that closes the chunk's data; it is checked and removed but is no
            // part of the body.
            if (m_buffer.size() < m_remaining + 2)
                return Result::NeedMore;
            if (m_buffer.at(m_remaining) != '\r' || m_buffer.at(m_remaining + 1) != '\n')
                return fail(400);
            m_request.body += m_buffer.left(m_remaining);
            m_buffer.remove(0, m_remaining + 2);
            m_stage = Stage::ChunkSize;
            break;
        case Stage::ChunkTrailer: {
            const qsizetype end = m_buffer.indexOf("\r\n");
            if (end < 0) {
                if (m_trailerBytes + m_buffer.size() > SimHttpServer::kMaxHeaderBytes)
                    return fail(413);
                return Result::NeedMore;
            }
            m_trailerBytes += end + 2;
            if (m_trailerBytes > SimHttpServer::kMaxHeaderBytes)
                return fail(413);
            // Trailer lines are counted and dropped, not added to the headers; the empty one ends
            // the request.
            m_buffer.remove(0, end + 2);
            if (end == 0)
                m_stage = Stage::Ready;
            break;
        }
        }
    }
}

bool SimHttpRequestParser::parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || !requestLine[2].startsWith("HTTP/1."))
        return false;
    m_request = HttpRequest{};
    m_request.method = requestLine[0];
    m_request.target = QString::fromLatin1(requestLine[1]);
    // Split at the '?' before decoding, so that an escaped one stays in the path: "/a%3Fb?c=1"
    // gives the path "/a?b" and the raw query "c=1".
    const qsizetype question = m_request.target.indexOf(u'?');
    const QString rawPath = question < 0 ? m_request.target : m_request.target.left(question);
    m_request.rawQuery = question < 0 ? QString() : m_request.target.mid(question + 1);
    m_request.path = QUrl::fromPercentEncoding(rawPath.toLatin1());
    m_keepAlive = requestLine[2] != "HTTP/1.0";
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const QByteArray connection = m_request.header("Connection").toLower();
    if (connection == "close")
        m_keepAlive = false;
    else if (connection == "keep-alive")
        m_keepAlive = true;
    // Chunked wins over a Content-Length, which is then not read.
    if (m_request.header("Transfer-Encoding").toLower().contains("chunked")) {
        m_stage = Stage::ChunkSize;
        return true;
    }
    bool ok = true;
    const QByteArray length = m_request.header("Content-Length");
    m_remaining = length.isEmpty() ? 0 : length.toLongLong(&ok);
    if (!ok || m_remaining < 0 || m_remaining > SimHttpServer::kMaxBodyBytes)
        return false;
    m_stage = Stage::Body;
    return true;
}

} // namespace kv::sim
