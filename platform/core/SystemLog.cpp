#include "platform/core/SystemLog.h"

#include <QLoggingCategory>
#include <QMutex>

namespace kv {

namespace {

Q_LOGGING_CATEGORY(lcKv, "kv")

QMutex g_sinkMutex;
SystemLog::Sink g_sink;

// The line this thread is handing on, while it does.
thread_local const QString *t_handingOn = nullptr;

void handOn(const QString &line, QtMsgType type)
{
    const QString safe = Redactor::redactCut(line, SystemLog::kMostChars);
    SystemLog::Sink sink;
    {
        QMutexLocker locker(&g_sinkMutex);
        sink = g_sink;
    }
    // Nested lines (a sink that logs) are handed on in turn; the outer one is restored after.
    struct HandingOn
    {
        const QString *outer = t_handingOn;
        explicit HandingOn(const QString *line) { t_handingOn = line; }
        ~HandingOn() { t_handingOn = outer; }
    } handingOn(&safe);
    if (sink)
        sink(safe);
    else if (type == QtWarningMsg)
        qCWarning(lcKv).noquote() << safe;
    else
        qCInfo(lcKv).noquote() << safe;
}

} // namespace

void SystemLog::write(const QString &line)
{
    handOn(line, QtInfoMsg);
}

void SystemLog::writeFailure(const QString &line)
{
    handOn(line, QtWarningMsg);
}

void SystemLog::setSink(Sink sink)
{
    QMutexLocker locker(&g_sinkMutex);
    g_sink = std::move(sink);
}

bool SystemLog::isHandingOn(const QString &message)
{
    const QString *const line = t_handingOn;
    return line && *line == message;
}

} // namespace kv
