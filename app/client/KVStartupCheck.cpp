#include "app/client/KVStartupCheck.h"

#include "platform/core/Redactor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTextStream>

#include <cstdio>

namespace {

QMutex g_logMutex;
QFile *g_logFile = nullptr; // guarded by g_logMutex; lives for the rest of the process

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
    const QString safe = kv::Redactor::redact(message);
    {
        QMutexLocker locker(&g_logMutex);
        if (g_logFile) {
            const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' '
                                    + levelOf(type) + ' ' + (context.category ? context.category : "default") + ": "
                                    + safe.toUtf8() + '\n';
            g_logFile->write(line);
            g_logFile->flush();
        }
    }
    // What stops something still reaches the person at the console.
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "kvclient: %s\n", safe.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

} // namespace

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

QString KVStartupCheck::routeDetails(const QProcessEnvironment &environment, const QString &logFile)
{
    if (verbose(environment) || logFile.isEmpty())
        return QString();
    QDir().mkpath(QFileInfo(logFile).path());
    auto *file = new QFile(logFile);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        delete file;
        return QString(); // no log to send them to: the console keeps them
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    {
        QMutexLocker locker(&g_logMutex);
        g_logFile = file;
    }
    qInstallMessageHandler(toLogFile);
    // The web engine's own process writes to the console directly; only its fatal errors.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags + " --log-level=3").trimmed());
    return logFile;
}
