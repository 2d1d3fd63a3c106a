#pragma once

#include "platform/core/Redactor.h"

#include <QString>

#include <functional>

namespace kv {

// The system log. Every line is cut to kMostChars (with the count of what was left out) and
// then redacted, once, before it leaves.
class SystemLog
{
public:
    using Sink = std::function<void(const QString &line)>;

    // The longest line kept whole: a pushed message of megabytes says its start and its size.
    static constexpr qsizetype kMostChars = 4096;

    // A line of the client's details (info level).
    static void write(const QString &line);
    // A line that reports a failure (warning level): a log that sums up bursts of details
    // writes each one in full.
    static void writeFailure(const QString &line);
    // Replaces where lines go (tests capture them); an empty sink restores the default.
    static void setSink(Sink sink);
    // Whether `message` is the line the system log is handing on from this thread at this
    // moment (to its sink, or to Qt's logging and from there to a message handler): cut and
    // redacted already, so a log it reaches need not redact it once more.
    static bool isHandingOn(const QString &message);
};

} // namespace kv
