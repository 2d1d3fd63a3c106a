#include "platform/core/SystemLog.h"

#include <QLoggingCategory>
#include <QMutex>

namespace kv {

namespace {

Q_LOGGING_CATEGORY(lcKv, "kv")

QMutex g_sinkMutex;
SystemLog::Sink g_sink;

} // namespace

void SystemLog::write(const QString &line)
{
    const QString safe = Redactor::redact(line);
    Sink sink;
    {
        QMutexLocker locker(&g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(safe);
    else
        qCInfo(lcKv).noquote() << safe;
}

void SystemLog::setSink(Sink sink)
{
    QMutexLocker locker(&g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace kv
