#pragma once

#include <QString>

namespace kv::media {

// The media notifications on the default centre, posted without sender by both players and
// observed by the input overlay and the play/pause button.
// "MediaPlayerBegin": a player was handed a medium; user info "MediaPlayerFilenameKey" holds
// the last path component of the opened address.
inline const QString kMediaPlayerBegin = QStringLiteral("MediaPlayerBegin");
// "MediaPlayerEnd": playback ended, failed, or the window closed.
inline const QString kMediaPlayerEnd = QStringLiteral("MediaPlayerEnd");
inline const QString kMediaPlayerFilenameKey = QStringLiteral("MediaPlayerFilenameKey");

} // namespace kv::media
