#pragma once

#include <QMutex>
#include <QStringList>
#include <QThread>

namespace kv::test {

// What a media fake was asked: the operation, its arguments as texts and whether it ran on
// the GUI thread. Safe from any thread.
class MediaCallLog
{
public:
    struct Call
    {
        QString name;
        QStringList arguments;
        bool onMainThread = false;
    };

    void record(const QString &name, const QStringList &arguments = {});
    QList<Call> calls() const;
    // "name arg1 arg2" per call, in order.
    QStringList lines() const;
    QList<Call> calls(const QString &name) const;
    int count(const QString &name) const { return static_cast<int>(calls(name).size()); }
    void clear();

private:
    mutable QMutex m_mutex;
    QList<Call> m_calls;
};

} // namespace kv::test
