#pragma once

#include "platform/core/NotificationCenter.h"

#include <QMutex>
#include <QString>
#include <QVariantList>

namespace kv::test {

// Collects the objects posted under one notification name, from any thread, for as long
// as it lives.
class NotificationRecorder
{
public:
    explicit NotificationRecorder(const QString &name)
        : m_id(kv::NotificationCenter::defaultCenter().addObserver(name, [this](const kv::Notification &n) {
            QMutexLocker locker(&m_mutex);
            m_objects.append(n.object);
        }))
    {
    }
    ~NotificationRecorder() { kv::NotificationCenter::defaultCenter().removeObserver(m_id); }
    NotificationRecorder(const NotificationRecorder &) = delete;
    NotificationRecorder &operator=(const NotificationRecorder &) = delete;

    QVariantList objects() const
    {
        QMutexLocker locker(&m_mutex);
        return m_objects;
    }

private:
    mutable QMutex m_mutex;
    QVariantList m_objects;
    kv::NotificationCenter::Id m_id;
};

} // namespace kv::test
