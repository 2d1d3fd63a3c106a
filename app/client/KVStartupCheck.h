#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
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
    // The line to print when the client will show its windows on an X server (the platform
    // chosen by `-platform`, else QT_QPA_PLATFORM, else the default, is xcb) and none answers
    // at DISPLAY: which display could not be reached. None for any other platform.
    static std::optional<QString> unreachableDisplay(const QProcessEnvironment &environment,
                                                     const QStringList &arguments);
    // Around the making of the application object: an X server that answered
    // unreachableDisplay and went before the toolkit connected to it ends the start as one
    // that never answered (one line naming it, kExitNoDisplay), not with the toolkit's advice
    // and abort. connected() once the object is made.
    static void beginConnecting();
    static void connected();
    // From the application object on, until the client takes the loss of its X display over
    // (KVClientApplication::start): the display lost meanwhile ends the start as one that went
    // as the client started, with kExitNoDisplay, never through Xlib's exit() and the
    // process's destructors while its threads run.
    static void endTheStartIfTheDisplayGoes();
    // The line to print when KV_CONFIG names a settings file that is missing, is no file or
    // cannot be read. None when it is unset or readable.
    static std::optional<QString> configProblem(const QProcessEnvironment &environment);

    // Whether engine and simulator details go to the console as well as the log (KV_VERBOSE=1).
    static bool verbose(const QProcessEnvironment &environment);
    // Where the details went: the log file in use (empty when the console gets them, or
    // when they are left out), and the one line that tells the person at the console.
    struct Details
    {
        QString logFile;
        QString line;
        bool problem = false; // the line says the log could not be written (standard error)
    };
    // Sends the details (the system log, Qt's debug and info messages, the web engine's own
    // chatter) to `logFile` unless verbose; warnings that stop something still reach the
    // console. Where `logFile` cannot be written they go to `fallbackLogFile` instead, and
    // where that cannot be written either they are left out: the console stays as quiet.
    static Details routeDetails(const QProcessEnvironment &environment, const QString &logFile,
                                const QString &fallbackLogFile = QString());
    // The log file is bounded (kv::BoundedLogFile): it rotates at a size and keeps a few
    // files, writes every failure at once, and sums up bursts of lines of one shape beyond
    // their first lines. The size and the number of files kept
    // are the settings "log/fileMegabytes" and "log/keptFiles", read once the application
    // object exists (the settings file beside the binary is found through it); until then
    // the log keeps its own defaults.
    static void limitLog();
    // Writes the counts of the bursts the log still holds and the failures held to be said
    // later (kv::HeldFailures); the client calls it as it ends, and as the last words
    // of an end held up past a lost X display. It waits for the log at most kLastWordsWait: a
    // thread stuck while it holds the log must not hold up the end.
    static void flushLog();
    static constexpr std::chrono::milliseconds kLastWordsWait{1000};
    // One line of the category "kv" where the details go, past the toolkit's messages: for
    // the moments the toolkit holds them back (a message handler at work on this thread).
    static void writeDetail(QtMsgType type, const QString &line);

    // Where no OpenGL context can be made (a display without GL integration, a remote X
    // server, a virtual machine without it), the windows draw in software instead of failing
    // the first time a page or Qt Quick surface draws: Qt Quick's software renderer (the web
    // page's view, the device window's surface) and the web engine without its GPU process.
    // Called once the application object exists (it made the shared context the web engine
    // asks for, or could not) and before any window or web page; answers whether it chose
    // software.
    static bool drawInSoftwareWithoutOpenGl();
};
