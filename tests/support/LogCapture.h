#pragma once

#include "platform/core/SystemLog.h"

#include <QMutex>
#include <QStringList>

#include <algorithm>

namespace kv::test {

// Captures the system log's lines for as long as it lives (from any thread).
class LogCapture
{
public:
    LogCapture()
    {
        SystemLog::setSink([this](const QString &line) {
            QMutexLocker locker(&m_mutex);
            m_lines.append(line);
        });
    }
    ~LogCapture() { SystemLog::setSink({}); }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    // Whether some line holds the text.
    bool containsText(const QString &text) const
    {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString &line) { return line.contains(text); });
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace kv::test
