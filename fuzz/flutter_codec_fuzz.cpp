// The standard message codec's reader on any bytes, and its writer on whatever the reader
// accepted: what was read must write and read back to the same bytes.

#include "platform/flutter/StandardMessageCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto value = kv::flutter::StandardMessageCodec::decodeMessage(bytes);
    if (!value)
        return 0;
    const QByteArray written = kv::flutter::StandardMessageCodec::encodeMessage(*value);
    const auto again = kv::flutter::StandardMessageCodec::decodeMessage(written);
    if (!again || kv::flutter::StandardMessageCodec::encodeMessage(*again) != written)
        std::abort();
    return 0;
}
