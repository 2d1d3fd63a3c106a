#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// What the client checks before it makes its application object, so that a start that
// cannot work ends with one line a person can act on instead of a toolkit's abort.
class KVStartupCheck
{
public:
    // Exit codes of a start that ends before any window.
    static constexpr int kExitNoDisplay = 2;
    static constexpr int kExitBadConfig = 4;

    // The line to print when the environment names no way to show a window: no platform
    // chosen, no X display and no Wayland session. None when one is named.
    static std::optional<QString> displayProblem(const QProcessEnvironment &environment);
    // The line to print when KV_CONFIG names a settings file that is missing, is no file or
    // cannot be read. None when it is unset or readable.
    static std::optional<QString> configProblem(const QProcessEnvironment &environment);

    // Whether engine and simulator details go to the console as well as the log (KV_VERBOSE=1).
    static bool verbose(const QProcessEnvironment &environment);
    // Sends the details (the system log, Qt's debug and info messages, the web engine's own
    // chatter) to `logFile` unless verbose; warnings that stop something still reach the
    // console. Returns the log file in use (empty when the console gets everything).
    static QString routeDetails(const QProcessEnvironment &environment, const QString &logFile);
};
