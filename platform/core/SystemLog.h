#pragma once

#include "platform/core/Redactor.h"

#include <QString>

#include <functional>

namespace kv {

// The system log. Every line goes through the Redactor first.
class SystemLog
{
public:
    using Sink = std::function<void(const QString &line)>;

    static void write(const QString &line);
    // Replaces where lines go (tests capture them); an empty sink restores the default.
    static void setSink(Sink sink);
};

} // namespace kv
