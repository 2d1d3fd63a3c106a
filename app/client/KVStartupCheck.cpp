#include "app/client/KVStartupCheck.h"

#include "config/KVConfig.h"
#include "platform/core/BoundedLogFile.h"
#include "platform/core/Folders.h"
#include "platform/core/HeldFailures.h"
#include "platform/core/Redactor.h"
#include "platform/core/SystemLog.h"
#include "platform/gui/XDisplayLoss.h"
#include "platform/gui/XDisplayProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Set once, when the details are routed, and kept for the rest of the process.
std::atomic<kv::BoundedLogFile *> g_logFile{nullptr};
// Whether the details were routed away from the console (to the log, or left out).
std::atomic<bool> g_routed{false};

const char *levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

void toLogFile(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The log cuts, redacts, sums up bursts and rotates by itself; a line of the system log
    // comes cut and redacted already, and is not redacted twice.
    if (kv::BoundedLogFile *log = g_logFile.load()) {
        const char *category = context.category ? context.category : "default";
        if (kv::SystemLog::isHandingOn(message))
            log->writeRedacted(levelOf(type), category, message);
        else
            log->write(levelOf(type), category, message);
    }
    // What stops something still reaches the person at the console.
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "kvclient: %s\n",
                     kv::Redactor::redactCut(message, kv::SystemLog::kMostChars).toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

// While the application object is made: the handler it replaced, and the display the toolkit
// could not connect to.
QtMessageHandler g_beforeConnecting = nullptr;
QString g_displayGone;

// The start ends without the display it was to show its windows on: said on the console and
// in the log, the log's end written, and no destructor run.
[[noreturn]] void endTheStartWithoutTheDisplay(const QString &display)
{
    const QString line = QStringLiteral("kvclient: the X display %1 (DISPLAY) went away as the client started: no X "
                                        "server answers there any more")
                             .arg(display);
    if (g_routed.load())
        KVStartupCheck::writeDetail(QtWarningMsg, line);
    KVStartupCheck::flushLog();
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(KVStartupCheck::kExitNoDisplay);
}

void whileConnecting(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static const QLatin1String couldNot("could not connect to display");
    if (type == QtWarningMsg && context.category && std::strcmp(context.category, "qt.qpa.xcb") == 0
        && message.startsWith(couldNot))
        g_displayGone = message.mid(couldNot.size()).trimmed();
    // The toolkit's word that no platform could start, right after: it aborts once it is said.
    if (type == QtFatalMsg && !g_displayGone.isNull())
        endTheStartWithoutTheDisplay(g_displayGone);
    if (g_beforeConnecting)
        g_beforeConnecting(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

void KVStartupCheck::beginConnecting()
{
    g_displayGone = QString();
    g_beforeConnecting = qInstallMessageHandler(whileConnecting);
}

void KVStartupCheck::connected()
{
    qInstallMessageHandler(g_beforeConnecting);
    g_beforeConnecting = nullptr;
}

void KVStartupCheck::endTheStartIfTheDisplayGoes()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    const auto end = [] { endTheStartWithoutTheDisplay(qEnvironmentVariable("DISPLAY")); };
    kv::XDisplayLoss::install({end, end});
}

std::optional<QString> KVStartupCheck::displayProblem(const QProcessEnvironment &environment)
{
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty()
        || !environment.value(QStringLiteral("DISPLAY")).isEmpty()
        || !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return std::nullopt;
    return QStringLiteral("kvclient: no X display or Wayland session was found (DISPLAY and WAYLAND_DISPLAY are "
                          "unset); run it on a virtual display with: xvfb-run -a -s \"-screen 0 1280x1024x24 "
                          "-noreset\" kvclient (scripts/run does this for you)");
}

std::optional<QString> KVStartupCheck::unreachableDisplay(const QProcessEnvironment &environment,
                                                          const QStringList &arguments)
{
    QString platform = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform"))
            platform = arguments[i + 1];
    // "xcb", "xcb:options" or a list of platforms to try in turn, the first one counting (a
    // later one is Qt's own fallback); no choice at all is this build's default, xcb.
    platform = platform.section(u';', 0, 0).section(u':', 0, 0).trimmed();
    if (!platform.isEmpty() && platform != QLatin1String("xcb"))
        return std::nullopt;
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    if (kv::xDisplayReachable(display.toLocal8Bit()))
        return std::nullopt;
    if (display.isEmpty())
        return QStringLiteral("kvclient: the windows go to an X server (QT_QPA_PLATFORM=xcb), but DISPLAY names none; "
                              "set DISPLAY, or run it on a virtual display with: xvfb-run -a -s \"-screen 0 "
                              "1280x1024x24 -noreset\" kvclient");
    return QStringLiteral("kvclient: the X display %1 (DISPLAY) could not be reached: no X server answers there, or it "
                          "does not let this user in; start one, set DISPLAY to one that runs, or run it on a virtual "
                          "display with: xvfb-run -a -s \"-screen 0 1280x1024x24 -noreset\" kvclient")
        .arg(display);
}

std::optional<QString> KVStartupCheck::configProblem(const QProcessEnvironment &environment)
{
    const QString named = environment.value(QStringLiteral("KV_CONFIG"));
    if (named.isEmpty())
        return std::nullopt;
    const QFileInfo info(named);
    if (!info.exists())
        return QStringLiteral("kvclient: KV_CONFIG names %1, which does not exist").arg(named);
    if (!info.isFile())
        return QStringLiteral("kvclient: KV_CONFIG names %1, which is not a file").arg(named);
    QFile file(named);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("kvclient: KV_CONFIG names %1, which cannot be read (%2)").arg(named, file.errorString());
    return std::nullopt;
}

bool KVStartupCheck::verbose(const QProcessEnvironment &environment)
{
    return environment.value(QStringLiteral("KV_VERBOSE")) == QLatin1String("1");
}

namespace {

// Why a file cannot be made in `folder` (made as far as it can be): a folder on the way that
// takes no new entry is named as read-only, with the system's own words for it (a read-only
// file system, or no permission). Empty when the folder is there and may be written to, or
// when the reason is something else.
QString readOnlyOnTheWay(const QString &folder)
{
    // The deepest folder on the way that exists is the one that refused the next one.
    QString existing = QDir::cleanPath(folder);
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return {};
        existing = parent;
    }
    if (::faccessat(AT_FDCWD, QFile::encodeName(existing).constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    const int error = errno;
    if (error != EROFS && error != EACCES && error != EPERM)
        return {};
    return QStringLiteral("the folder %1 is read-only: %2").arg(existing, QString::fromLocal8Bit(std::strerror(error)));
}

// Opens the log file for appending, the user's alone; null with the reason when it cannot.
kv::BoundedLogFile *openLog(const QString &logFile, QString *why)
{
    auto *log = new kv::BoundedLogFile();
    if (!log->open(logFile, why)) {
        delete log;
        // A folder that could not be made leaves the open with "no such file or directory",
        // which names the wrong cause.
        const QString readOnly = readOnlyOnTheWay(QFileInfo(logFile).path());
        if (why && !readOnly.isEmpty())
            *why = readOnly;
        return nullptr;
    }
    // The client's own log folder, made open to others by an earlier version, is closed to them.
    kv::Folders::restrictToOwner(QFileInfo(logFile).path());
    return log;
}

} // namespace

KVStartupCheck::Details KVStartupCheck::routeDetails(const QProcessEnvironment &environment, const QString &logFile,
                                                     const QString &fallbackLogFile)
{
    Details details;
    if (verbose(environment) || logFile.isEmpty())
        return details; // the console gets everything
    QString why;
    kv::BoundedLogFile *file = openLog(logFile, &why);
    if (file) {
        details.logFile = logFile;
        details.line = QStringLiteral("kvclient: details in %1 (KV_VERBOSE=1 prints them here)").arg(logFile);
    } else {
        // A log that cannot be written is said once; the details never pour onto the console
        // in its place.
        details.problem = true;
        QString ignored;
        file = fallbackLogFile.isEmpty() ? nullptr : openLog(fallbackLogFile, &ignored);
        if (file)
            details.logFile = fallbackLogFile;
        details.line = QStringLiteral("kvclient: the log %1 cannot be written (%2); ").arg(logFile, why)
                       + (file ? QStringLiteral("details in %1 instead").arg(fallbackLogFile)
                               : QStringLiteral("details are left out"))
                       + QStringLiteral(" (KV_VERBOSE=1 prints them here)");
    }
    g_logFile.store(file);
    g_routed = true;
    qInstallMessageHandler(toLogFile);
    // The web engine's own process writes to the console directly; only its fatal errors.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags + " --log-level=3").trimmed());
    return details;
}

void KVStartupCheck::limitLog()
{
    kv::BoundedLogFile *log = g_logFile.load();
    if (!log)
        return;
    kv::BoundedLogFile::Limits limits = log->limits();
    const KVConfig &config = KVConfig::instance();
    const double megabytes = config.number(QStringLiteral("log/fileMegabytes"), -1);
    if (megabytes >= 0.01 && megabytes <= 1024)
        limits.maxFileBytes = qint64(megabytes * 1024 * 1024);
    const double kept = config.number(QStringLiteral("log/keptFiles"), -1);
    if (kept >= 0 && kept <= 100)
        limits.keptFiles = int(kept);
    log->setLimits(limits);
}

void KVStartupCheck::flushLog()
{
    kv::BoundedLogFile *log = g_logFile.load();
    if (!log)
        return;
    // The failures held back to be said later (a count still growing) are said now: this is
    // the log's end, whether or not the process's destructors run after it.
    if (log->flushFoldedWithin(kLastWordsWait, "warning", "kv", kv::HeldFailures::lines()))
        return;
    // On stderr without a lock, as the process may be ending past a stuck thread.
    static const char line[] = "kvclient: the log stayed busy as the client ended; the counts it held are not written\n";
    [[maybe_unused]] const auto written = ::write(2, line, sizeof line - 1);
}

void KVStartupCheck::writeDetail(QtMsgType type, const QString &line)
{
    if (!g_routed.load()) {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        return;
    }
    QMessageLogContext context;
    context.category = "kv";
    toLogFile(type, context, line);
}

bool KVStartupCheck::drawInSoftwareWithoutOpenGl()
{
    // The application object made the context the web engine shares where it could; without
    // that request, one made here answers the same question.
    bool openGl = false;
    if (const QOpenGLContext *shared = QOpenGLContext::globalShareContext()) {
        openGl = shared->isValid();
    } else {
        QOpenGLContext probe;
        openGl = probe.create();
    }
    if (openGl)
        return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--disable-gpu"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags + " --disable-gpu").trimmed());
    return true;
}
