#pragma once

#include <QByteArray>
#include <QString>

namespace kv {

// The picture embedded in an audio file, its bytes exactly as stored (no decoding, scaling or
// size limit): ID3v2 "APIC" frames (MP3, WAV, AIFF, FLAC), MP4 "covr" items, FLAC picture
// blocks and Ogg (Vorbis, Opus, Speex, FLAC) pictures. The tag formats of a file are walked in
// order, the first picture of each format taken, and a later format's picture replaces an
// earlier one's, as the media windows have always read it. A null array when the file holds no
// picture, cannot be read, or is not an audio file TagLib knows. Safe from any thread.
class AudioArtwork
{
public:
    static QByteArray artworkOf(const QString &path);
};

} // namespace kv
