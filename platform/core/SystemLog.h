#pragma once

#include <QString>

#include <functional>

namespace kv {

// Hides secrets in a log line: JSON members, query and form parameters, headers and
// "key = value" pairs named like kid, ak, accessToken, refreshToken, token, password,
// pwd, verifyCode, ssig, secret, appKey or X-API-SIGN have their value replaced by ***.
// The rest of the line keeps its shape.
class Redactor
{
public:
    static QString redact(const QString &line);
};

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
