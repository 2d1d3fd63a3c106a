#pragma once

#include "media/common/XXFileModel.h"

#include <QString>

namespace kv::media {

// The media-kind tests by file-name extension: the last component's text after its last
// dot, lower-cased, looked up in one fixed list per kind. A nil name, a name without a dot
// or ending in one has no extension and is of no kind.
class CrossAssistTool
{
public:
    static bool isSupportMusicType(const QString &name);
    static bool isSupportMovieType(const QString &name);
    static bool isSupportPhotoType(const QString &name);

    // The extension as the kind tests see it (not lower-cased).
    static QString pathExtension(const QString &name);

    // Whether a record's path is an address to stream rather than a local file: it contains,
    // anywhere and in exactly these letter cases, "HTTP://", "http://", "https://",
    // "HTTPS://", "rtmp://", "rtsp://" or "mms://". Every media window tells paths apart so.
    static bool isStream(const QString &path);

    // The windows' acceptance rule: their own kind code at once, any other record only when
    // its name passes the window's kind test.
    static bool acceptsMovie(const XXFileModel &model);
    static bool acceptsMusic(const XXFileModel &model);
    static bool acceptsPhoto(const XXFileModel &model);
};

} // namespace kv::media
