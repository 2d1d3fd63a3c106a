#include "sim/box/SimBoxUploadRegistry.h"

#include <QMutexLocker>

namespace kv::sim {

std::shared_ptr<SimBoxUploadRegistry::Upload> SimBoxUploadRegistry::claim(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    if (m_writing.contains(key))
        return nullptr;
    if (!m_uploads.contains(key)) {
        if (m_uploads.size() >= kMaxUploads) {
            // Uploads nobody writes now make their digest again from their partial when taken up.
            for (auto it = m_uploads.begin(); it != m_uploads.end();) {
                if (!m_writing.contains(it.key()))
                    it = m_uploads.erase(it);
                else
                    ++it;
            }
        }
        m_uploads.insert(key, std::make_shared<Upload>());
    }
    m_writing.insert(key);
    return m_uploads.value(key);
}

void SimBoxUploadRegistry::release(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_writing.remove(key);
}

void SimBoxUploadRegistry::forget(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_uploads.remove(key);
}

void SimBoxUploadRegistry::landed(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    if (m_spent.size() >= kMaxSpent)
        m_spent.clear();
    m_spent.insert(key);
}

void SimBoxUploadRegistry::dropped(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_uploads.remove(key);
    if (m_spent.size() >= kMaxSpent)
        m_spent.clear();
    m_spent.insert(key);
}

bool SimBoxUploadRegistry::isSpent(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_spent.contains(key);
}

} // namespace kv::sim
