#pragma once

#include "sim/common/SimHttpServer.h"

#include <QByteArray>

#include <optional>

namespace kv::sim {

// Reads HTTP/1.x requests off the bytes of one connection, one request at a time: a head
// (request line and headers), then a body by Content-Length or in chunks. Every part is
// bounded: the head by kMaxHeaderBytes, a chunk-size line by kMaxChunkLineBytes, the
// trailer by kMaxHeaderBytes and the body by kMaxBodyBytes; bad or oversized input ends
// the connection with an error status instead of growing a buffer.
class SimHttpRequestParser
{
public:
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    enum class Result {
        NeedMore, // not a whole request yet
        Ready,    // take() gives the request
        Failed,   // failure() gives the status to answer with; the connection ends
    };

    Result feed(const QByteArray &bytes);
    // The request that is ready; the parser then goes on with the bytes after it (a
    // pipelined request) at the next feed(), which may be empty.
    HttpRequest take();
    bool keepAlive() const { return m_keepAlive; }
    int failure() const { return m_failure; }

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkTrailer, Ready, Failed };

    Result fail(int status);
    bool parseHead(const QByteArray &head);

    QByteArray m_buffer;
    Stage m_stage = Stage::Head;
    qint64 m_remaining = 0;
    qsizetype m_trailerBytes = 0;
    HttpRequest m_request;
    bool m_keepAlive = true;
    int m_failure = 0;
};

} // namespace kv::sim
