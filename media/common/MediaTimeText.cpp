/*
 * Turns milliseconds into clock text, rounding to whole seconds before splitting them.
 */
#include "media/common/MediaTimeText.h"

#include <cmath>

namespace kv::media {

QString mediaTimeText(double milliseconds)
{
    const double seconds = milliseconds / 1000.0;
    const long long s = std::isfinite(seconds) && std::fabs(seconds) < 1e15 ? std::llround(seconds) : 0;
    // The rounded value picks the form: 59600 ms becomes 60 and reads "00:01:00", not "00:00:60".
    if (s < 60)
        return QString::asprintf("00:00:%02lld", s);
    if (s < 3600)
        return QString::asprintf("00:%02lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

} // namespace kv::media
