/*
 * Turns seconds since 1970 into text through whole milliseconds and a QDateTime.
 */
#include "sdk/core/DateFormatter.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace kv {

DateFormatter::DateFormatter(QString pattern, std::optional<QTimeZone> zone)
    : m_pattern(std::move(pattern))
    , m_zone(std::move(zone))
{
}

QString DateFormatter::stringFromSeconds(double seconds) const
{
    // Milliseconds since 1970 must fit a signed 64-bit count.
    constexpr double kLimit = static_cast<double>(std::numeric_limits<qint64>::max() / 1000 - 1);
    // Must precede the cast, since converting an out-of-range double to an integer is undefined;
    // NaN would pass both bounds.
    if (!std::isfinite(seconds) || seconds > kLimit || seconds < -kLimit)
        return QStringLiteral("");
    // Floor keeps times before 1970 consistent: -0.0005 s becomes -1 ms, not 0.
    const qint64 msecs = static_cast<qint64>(std::floor(seconds * 1000.0));
    const QDateTime time = m_zone ? QDateTime::fromMSecsSinceEpoch(msecs, *m_zone)
                                  : QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    if (!time.isValid())
        return QStringLiteral("");
    return time.toString(m_pattern);
}

} // namespace kv
