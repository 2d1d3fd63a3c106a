#pragma once

#include <QtGlobal>

namespace kv::media {

// A source of bytes the photo readers pull from: a socket to the box's file server in the
// client, plain bytes in tests and fuzzing. The readers need nothing else of it, so the
// parsers run on QtCore alone.
class PhotoByteStream
{
public:
    virtual ~PhotoByteStream() = default;
    // Reads up to `count` bytes: the number placed, 0 at the end of the stream, -1 on failure
    // (a time-out counts as one).
    virtual qint64 readSome(char *buffer, qint64 count) = 0;
};

} // namespace kv::media
