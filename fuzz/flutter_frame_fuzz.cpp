// The frame reader of the Flutter messenger's local socket, and the method codec on each
// frame's payload, on bytes from an outside client.

#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/StandardMessageCodec.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    kv::flutter::FlutterFrameReader reader;
    // Fed in two pieces, so a frame that straddles reads is exercised too.
    const qsizetype half = bytes.size() / 2;
    for (const QByteArray &piece : {bytes.left(half), bytes.mid(half)}) {
        for (const auto &frame : reader.feed(piece)) {
            kv::flutter::StandardMethodCodec::decodeMethodCall(frame.payload);
            kv::flutter::StandardMethodCodec::decodeEnvelope(frame.payload);
        }
    }
    kv::flutter::StandardMessageCodec::decodeMessage(bytes);
    return 0;
}
