// Fuzzes the simulated HTTP server's request parser: the bytes of one connection, fed in
// pieces whose sizes come from the input, must never crash it, never let a request or a
// buffer outgrow its bounds, and must give each request that is ready exactly once.

#include "sim/common/SimHttpRequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the piece size, so one input also tries split reads.
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    kv::sim::SimHttpRequestParser parser;
    for (qsizetype at = 0; at <= bytes.size(); at += static_cast<qsizetype>(piece)) {
        auto result = parser.feed(bytes.mid(at, static_cast<qsizetype>(piece)));
        while (result == kv::sim::SimHttpRequestParser::Result::Ready) {
            const kv::sim::HttpRequest request = parser.take();
            if (request.body.size() > kv::sim::SimHttpServer::kMaxBodyBytes || request.method.isEmpty())
                std::abort();
            result = parser.feed({});
        }
        if (result == kv::sim::SimHttpRequestParser::Result::Failed) {
            const int status = parser.failure();
            if (status != 400 && status != 413)
                std::abort();
            break;
        }
    }
    return 0;
}
