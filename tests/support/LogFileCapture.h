#pragma once

#include "platform/core/BoundedLogFile.h"
#include "platform/core/SystemLog.h"

#include <QByteArrayList>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <mutex>

namespace kv::test {

// The lines of a log file as they stand now, without the empty one after the last newline.
inline QByteArrayList linesOfLogFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The process's messages (the system log's lines among them) written to a log file of the
// test's own for as long as it lives, as the application routes its details: each at its
// level, a line of the system log not redacted a second time. Lines sent to a sink of the
// system log (LogCapture) do not reach it.
class LogFileCapture
{
public:
    explicit LogFileCapture(BoundedLogFile::Limits limits = {}, BoundedLogFile::Clock clock = {})
        : m_log(std::make_unique<BoundedLogFile>(limits, std::move(clock)))
    {
        m_log->open(m_folder.filePath(QStringLiteral("kvclient.log")));
        {
            std::lock_guard lock(route().mutex);
            route().log = m_log.get();
        }
        m_before = qInstallMessageHandler(handle);
    }
    ~LogFileCapture()
    {
        qInstallMessageHandler(m_before);
        // A message of another thread on its way finishes before the log goes.
        std::lock_guard lock(route().mutex);
        route().log = nullptr;
    }

    LogFileCapture(const LogFileCapture &) = delete;
    LogFileCapture &operator=(const LogFileCapture &) = delete;

    BoundedLogFile &log() { return *m_log; }

    // The lines in the file now.
    QByteArrayList lines() const { return linesOfLogFile(m_log->path()); }

private:
    struct Route
    {
        std::mutex mutex;
        BoundedLogFile *log = nullptr;
    };
    static Route &route()
    {
        static Route route;
        return route;
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        std::lock_guard lock(route().mutex);
        BoundedLogFile *log = route().log;
        if (!log)
            return;
        const QByteArray level = type == QtDebugMsg     ? "debug"
                                 : type == QtInfoMsg    ? "info"
                                 : type == QtWarningMsg ? "warning"
                                                        : "critical";
        const char *category = context.category ? context.category : "default";
        if (SystemLog::isHandingOn(message))
            log->writeRedacted(level, category, message);
        else
            log->write(level, category, message);
    }

    QTemporaryDir m_folder;
    std::unique_ptr<BoundedLogFile> m_log;
    QtMessageHandler m_before = nullptr;
};

} // namespace kv::test
