// The simulated servers' request parser: whole requests in any split, and bounded refusal
// of what no peer sends.

#include "sim/common/SimHttpRequestParser.h"

#include <gtest/gtest.h>

namespace {

using kv::sim::SimHttpRequestParser;
using Result = SimHttpRequestParser::Result;

// Three requests run back to back through one parser: a body of stated length, a chunked one and
// one without a body. The chunks of 2 and 1 bytes, the first with an extension, must join to
// "def", and the trailer must not end up in the body.
TEST(SimHttpRequestParser, ReadsBodiesByLengthAndInChunksInAnySplit)
{
    const QByteArray bytes = "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                             "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "2;ext=1\r\nde\r\n1\r\nf\r\n0\r\nTrailer: t\r\n\r\n"
                             "GET /c HTTP/1.0\r\n\r\n";
    // Pieces of 1 split the stream between every two neighbouring bytes, while the full size hands
    // over three requests in a single feed.
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        SimHttpRequestParser parser;
        QList<kv::sim::HttpRequest> requests;
        QList<bool> keepAlive;
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            auto result = parser.feed(bytes.mid(at, piece));
            // One feed can complete more than one request, so the parser is asked again with no
            // new bytes until nothing is ready. keepAlive() is read after take() and still speaks
            // of the request just taken: the HTTP/1.0 one gives false.
            while (result == Result::Ready) {
                requests.append(parser.take());
                keepAlive.append(parser.keepAlive());
                result = parser.feed({});
            }
            ASSERT_NE(result, Result::Failed);
        }
        ASSERT_EQ(requests.size(), 3);
        EXPECT_EQ(requests[0].path, QStringLiteral("/a"));
        EXPECT_EQ(requests[0].rawQuery, QStringLiteral("x=1"));
        EXPECT_EQ(requests[0].body, "abc");
        EXPECT_EQ(requests[1].body, "def");
        EXPECT_EQ(requests[2].method, "GET");
        EXPECT_EQ(keepAlive, (QList<bool>{true, true, false}));
    }
}

TEST(SimHttpRequestParser, RefusesWhatIsMalformedOrUnbounded)
{
    const QByteArray chunked = "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row
    {
        const char *name;
        QByteArray bytes;
        int status;
    };
    // What runs past a bound is 413, bad syntax is 400. 2000 zeros before a 1 would read as a
    // chunk of one byte, so it is the line's length that is refused. A size that needs more than
    // 64 bits counts as malformed, while the largest signed 64-bit value parses and is then too
    // large.
    const Row rows[] = {
        {"endless_chunk_size_line", chunked + QByteArray(4096, '1'), 413},
        {"long_chunk_size_line", chunked + QByteArray(2000, '0') + "1\r\n", 413},
        {"chunk_size_not_hex", chunked + "zz\r\n", 400},
        {"chunk_size_beyond_64_bits", chunked + "1ffffffffffffffff\r\n", 400},
        {"chunk_larger_than_any_body", chunked + "7fffffffffffffff\r\n", 413},
        {"chunk_not_ended_by_crlf", chunked + "2\r\nabXY", 400},
        {"endless_trailer", chunked + "0\r\n" + QByteArray(70 * 1024, 't'), 413},
        {"endless_head", "GET / HTTP/1.1\r\nX: " + QByteArray(70 * 1024, 'x'), 413},
        {"negative_length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"not_http", "\x01\x02 garbage\r\n\r\n", 400},
        {"header_without_name", "GET / HTTP/1.1\r\n: v\r\n\r\n", 400},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SimHttpRequestParser parser;
        EXPECT_EQ(parser.feed(row.bytes), Result::Failed);
        EXPECT_EQ(parser.failure(), row.status);
        EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\n\r\n"), Result::Failed); // the connection is over
    }
}

} // namespace
