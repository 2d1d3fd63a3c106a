/*
 * A mutex-guarded list of calls; the query methods work on the copy that calls() returns.
 */
#include "tests/support/media/MediaCallLog.h"

#include "platform/core/MainQueue.h"

namespace kv::test {

void MediaCallLog::record(const QString &name, const QStringList &arguments)
{
    QMutexLocker locker(&m_mutex);
    // The thread check has to happen here, in the caller's thread.
    m_calls.append({name, arguments, kv::MainQueue::isMainThread()});
}

QList<MediaCallLog::Call> MediaCallLog::calls() const
{
    QMutexLocker locker(&m_mutex);
    return m_calls;
}

QStringList MediaCallLog::lines() const
{
    QStringList lines;
    // Takes no lock itself: calls() locks the mutex, which is not recursive.
    for (const Call &call : calls())
        lines.append((QStringList{call.name} + call.arguments).join(u' '));
    return lines;
}

QList<MediaCallLog::Call> MediaCallLog::calls(const QString &name) const
{
    QList<Call> out;
    for (const Call &call : calls())
        if (call.name == name)
            out.append(call);
    return out;
}

void MediaCallLog::clear()
{
    QMutexLocker locker(&m_mutex);
    m_calls.clear();
}

} // namespace kv::test
