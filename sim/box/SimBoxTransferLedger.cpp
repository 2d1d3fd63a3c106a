/*
 * Hashes open files and shares what it learns between threads under one mutex, which is let go
 * while a file is read. digestLater answers from m_digests when it can and otherwise hands a copy
 * of the descriptor to a worker, which runs digestOf and stores what it made; remember fills the
 * same table without reading the contents. claim and release bracket the writing of a partial, and
 * the running digest stays in m_uploads between them until forget or a sweep takes it.
 */
#include "sim/box/SimBoxTransferLedger.h"

#include "sim/common/SimFileVersion.h"

#include <QMutexLocker>
#include <QPromise>

#include <fcntl.h>
#include <unistd.h>

namespace kv::sim {

SimBoxTransferLedger::SimBoxTransferLedger()
{
    m_hashers.setMaxThreadCount(kHashWorkers);
}

SimBoxTransferLedger::~SimBoxTransferLedger()
{
    // Queued and running hashes use this object's mutex and tables.
    m_hashers.waitForDone();
}

QByteArray SimBoxTransferLedger::digestOf(int fd)
{
    for (int tries = 0; tries < 3; ++tries) {
        // The version is read before and after the hash, and the digest counts only if both agree;
        // after three tries spoiled by writes the answer is empty.
        const SimFileVersion before = SimFileVersion::of(fd);
        if (!before.valid())
            return {};
        std::function<void(qint64)> gate;
        {
            QMutexLocker locker(&m_mutex);
            if (before.settled) {
                if (const auto known = m_digests.constFind(before.key()); known != m_digests.cend())
                    return *known;
            }
            // Counted per try, so one call can add up to three.
            ++m_wholeFileHashes;
            gate = m_hashGate;
        }
        // Called on a copy and without the lock, so a gate that blocks holds up no other thread's
        // lookup.
        if (gate)
            gate(before.size);
        SimFileDigest digest;
        if (!digest.updateFrom(fd, 0, before.size))
            continue; // shorter than it was: written meanwhile
        // Written while it was read: the digest is of no version; read it again.
        if (!SimFileVersion::of(fd).sameAs(before))
            continue;
        const QByteArray result = digest.result();
        // Only a settled version is sure to look otherwise once written again.
        if (before.settled) {
            QMutexLocker locker(&m_mutex);
            // A full table is dropped whole: the cost is hashing again.
            if (m_digests.size() >= kMaxVersions)
                m_digests.clear();
            m_digests.insert(before.key(), result);
        }
        return result;
    }
    return {};
}

QFuture<QByteArray> SimBoxTransferLedger::digestLater(int fd)
{
    QPromise<QByteArray> promise;
    QFuture<QByteArray> future = promise.future();
    promise.start();
    const SimFileVersion now = SimFileVersion::of(fd);
    if (now.settled) {
        QMutexLocker locker(&m_mutex);
        if (const auto known = m_digests.constFind(now.key()); known != m_digests.cend()) {
            promise.addResult(*known);
            promise.finish();
            return future;
        }
    }
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The future is finished even when no copy can be had, so its holder never waits in vain.
    if (own < 0) {
        promise.addResult(QByteArray());
        promise.finish();
        return future;
    }
    // The pool's function has to be copyable and a promise can only be moved, so it goes behind a
    // shared pointer.
    auto shared = std::make_shared<QPromise<QByteArray>>(std::move(promise));
    m_hashers.start([this, own, shared] {
        shared->addResult(digestOf(own));
        ::close(own);
        shared->finish();
    });
    return future;
}

void SimBoxTransferLedger::remember(int fd, const QByteArray &digest)
{
    const SimFileVersion version = SimFileVersion::of(fd);
    if (!version.settled || digest.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    if (m_digests.size() >= kMaxVersions)
        m_digests.clear();
    m_digests.insert(version.key(), digest);
}

qint64 SimBoxTransferLedger::wholeFileHashes() const
{
    QMutexLocker locker(&m_mutex);
    return m_wholeFileHashes;
}

void SimBoxTransferLedger::setHashGate(std::function<void(qint64 size)> gate)
{
    QMutexLocker locker(&m_mutex);
    m_hashGate = std::move(gate);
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

// The writer's mark stays, so whoever holds the claim still has to call release.
void SimBoxTransferLedger::forget(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_uploads.remove(key);
}

void SimBoxTransferLedger::landed(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    if (m_landed.size() >= kMaxLanded)
        m_landed.clear();
    m_landed.insert(key);
}

bool SimBoxTransferLedger::hasLanded(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_landed.contains(key);
}

} // namespace kv::sim
