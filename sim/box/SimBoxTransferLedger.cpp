#include "sim/box/SimBoxTransferLedger.h"

#include <QMutexLocker>

#include <sys/stat.h>

namespace kv::sim {

QByteArray SimBoxTransferLedger::versionOf(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return {};
    QByteArray version;
    for (const qlonglong field :
         {static_cast<qlonglong>(status.st_dev), static_cast<qlonglong>(status.st_ino),
          static_cast<qlonglong>(status.st_size), static_cast<qlonglong>(status.st_mtim.tv_sec),
          static_cast<qlonglong>(status.st_mtim.tv_nsec), static_cast<qlonglong>(status.st_ctim.tv_sec),
          static_cast<qlonglong>(status.st_ctim.tv_nsec)})
        version += QByteArray::number(field, 16) + '-';
    return version;
}

QByteArray SimBoxTransferLedger::digestOf(int fd)
{
    for (int tries = 0; tries < 3; ++tries) {
        const QByteArray before = versionOf(fd);
        if (before.isEmpty())
            return {};
        {
            QMutexLocker locker(&m_mutex);
            if (const auto known = m_digests.constFind(before); known != m_digests.cend())
                return *known;
            ++m_wholeFileHashes;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return {};
        SimFileDigest digest;
        if (!digest.updateFrom(fd, 0, status.st_size))
            continue; // shorter than it was: written meanwhile
        // Written while it was read: the digest is of no version; read it again.
        if (versionOf(fd) != before)
            continue;
        const QByteArray result = digest.result();
        QMutexLocker locker(&m_mutex);
        if (m_digests.size() >= kMaxVersions)
            m_digests.clear();
        m_digests.insert(before, result);
        return result;
    }
    return {};
}

void SimBoxTransferLedger::remember(int fd, const QByteArray &digest)
{
    const QByteArray version = versionOf(fd);
    if (version.isEmpty() || digest.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    if (m_digests.size() >= kMaxVersions)
        m_digests.clear();
    m_digests.insert(version, digest);
}

qint64 SimBoxTransferLedger::wholeFileHashes() const
{
    QMutexLocker locker(&m_mutex);
    return m_wholeFileHashes;
}

std::shared_ptr<SimBoxTransferLedger::Upload> SimBoxTransferLedger::claim(const QString &key)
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

void SimBoxTransferLedger::release(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_writing.remove(key);
}

void SimBoxTransferLedger::forget(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_uploads.remove(key);
}

} // namespace kv::sim
