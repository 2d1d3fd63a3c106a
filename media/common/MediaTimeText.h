#pragma once

#include <QString>

namespace kv::media {

// A play time as both bars show it: "HH:MM:SS", seconds rounded half away from zero, hours
// unbounded. A time that is no number, or beyond any medium, reads as zero rather than as a
// value the conversion cannot hold.
QString mediaTimeText(double milliseconds);

} // namespace kv::media
