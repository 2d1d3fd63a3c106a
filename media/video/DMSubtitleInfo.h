#pragma once

#include <QString>

namespace kv::media {

// One cue: its start and end in whole seconds of the video, and its text. Later texts with
// the same start are appended to the same cue.
struct DMSubtitleInfo
{
    float startDuration = 0;
    float endDuration = 0;
    QString subtitle = QStringLiteral("");
};

} // namespace kv::media
