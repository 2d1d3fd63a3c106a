#pragma once

#include <QString>
#include <QTimeZone>

#include <optional>

namespace kv {

// Formats times given in seconds since 1970-01-01 UTC with a fixed pattern. Without a zone
// it uses the system's local time zone as it is when formatting; the process's time zone is
// never changed. A time that no calendar date can hold formats as the empty text.
class DateFormatter
{
public:
    explicit DateFormatter(QString pattern, std::optional<QTimeZone> zone = std::nullopt);

    const QString &pattern() const { return m_pattern; }
    QString stringFromSeconds(double seconds) const;

private:
    QString m_pattern;
    std::optional<QTimeZone> m_zone;
};

} // namespace kv
