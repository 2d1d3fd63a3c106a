#pragma once

#include <QString>

namespace kv {

// Makes an MP4 of a still picture shown for `seconds` (MPEG-4 video, with `sound` as AAC when
// one is given) with the process's shared libVLC, waiting up to 30 s. Empty on success, else
// why not.
QString makeStillClip(const QString &picture, const QString &sound, double seconds, const QString &out);

} // namespace kv
