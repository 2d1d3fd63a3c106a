/*
 * Hashes open files and remembers the digest of each settled version, keyed by SimFileVersion.
 * digestOf() does the reading on the calling thread. digestLater() answers from m_digests, joins a
 * hash listed in m_hashing, or starts a worker that runs digestOf() on a duplicate descriptor.
 * headLater() uses the same workers but keeps no result. One mutex guards both maps, the counter
 * and the gate, and is released before file contents are read.
 */
#include "sim/box/SimBoxDigestCache.h"

#include "sim/common/SimFileDigest.h"
#include "sim/common/SimFileVersion.h"

#include <QMutexLocker>
#include <QPromise>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace kv::sim {

SimBoxDigestCache::SimBoxDigestCache()
{
    m_hashers.setMaxThreadCount(kHashWorkers);
}

SimBoxDigestCache::~SimBoxDigestCache()
{
    // Waits for queued jobs as well as running ones: each uses this object's mutex and has a
    // duplicated descriptor to close.
    m_hashers.waitForDone();
}

QByteArray SimBoxDigestCache::digestOf(int fd)
{
    for (int tries = 0; tries < 3; ++tries) {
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
            // Counted per try and before the read, so one call on a file that keeps changing can
            // add 3.
            ++m_wholeFileHashes;
            gate = m_hashGate;
        }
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
            // A full map is emptied whole: at 4096 entries the insert below leaves 1. A dropped
            // version costs one more hash when asked for again.
            if (m_digests.size() >= kMaxVersions)
                m_digests.clear();
            m_digests.insert(before.key(), result);
        }
        return result;
    }
    return {};
}

QFuture<QByteArray> SimBoxDigestCache::digestLater(int fd)
{
    QPromise<QByteArray> promise;
    QFuture<QByteArray> future = promise.future();
    promise.start();
    const SimFileVersion now = SimFileVersion::of(fd);
    // An empty key marks an unsettled version: both maps are skipped, so each such caller gets a
    // hash of its own.
    const QByteArray key = now.settled ? now.key() : QByteArray();
    // Looked up and, when none is under way, begun under one lock: two callers of one version
    // never both begin its hash.
    QMutexLocker locker(&m_mutex);
    if (!key.isEmpty()) {
        if (const auto known = m_digests.constFind(key); known != m_digests.cend()) {
            promise.addResult(*known);
            promise.finish();
            return future;
        }
        if (const auto under = m_hashing.constFind(key); under != m_hashing.cend())
            return *under;
    }
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        promise.addResult(QByteArray());
        promise.finish();
        return future;
    }
    // Entered while the lock is still held, and released before the start because the worker takes
    // the same mutex.
    if (!key.isEmpty())
        m_hashing.insert(key, future);
    locker.unlock();
    // QPromise can only be moved; behind a shared pointer the job's lambda can be copied.
    auto shared = std::make_shared<QPromise<QByteArray>>(std::move(promise));
    m_hashers.start([this, own, shared, key] {
        const QByteArray digest = digestOf(own);
        ::close(own);
        if (!key.isEmpty()) {
            // Known from now on (a settled version's digest is), or asked for afresh.
            QMutexLocker locker(&m_mutex);
            m_hashing.remove(key);
        }
        shared->addResult(digest);
        shared->finish();
    });
    return future;
}

QFuture<std::shared_ptr<SimFileDigest>> SimBoxDigestCache::headLater(int fd, qint64 length)
{
    auto promise = std::make_shared<QPromise<std::shared_ptr<SimFileDigest>>>();
    QFuture<std::shared_ptr<SimFileDigest>> future = promise->future();
    promise->start();
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        promise->addResult(nullptr);
        promise->finish();
        return future;
    }
    // Head hashes are not added to m_wholeFileHashes, though the gate sees them.
    m_hashers.start([this, own, length, promise] {
        std::function<void(qint64)> gate;
        {
            QMutexLocker locker(&m_mutex);
            gate = m_hashGate;
        }
        if (gate)
            gate(length);
        auto digest = std::make_shared<SimFileDigest>();
        promise->addResult(digest->updateFrom(own, 0, length) ? digest : nullptr);
        ::close(own);
        promise->finish();
    });
    return future;
}

void SimBoxDigestCache::remember(int fd, const QByteArray &digest)
{
    // The digest is taken as given, without reading the file; an existing entry for the version is
    // replaced.
    const SimFileVersion version = SimFileVersion::of(fd);
    if (!version.settled || digest.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    if (m_digests.size() >= kMaxVersions)
        m_digests.clear();
    m_digests.insert(version.key(), digest);
}

qint64 SimBoxDigestCache::wholeFileHashes() const
{
    QMutexLocker locker(&m_mutex);
    return m_wholeFileHashes;
}

void SimBoxDigestCache::setHashGate(std::function<void(qint64 size)> gate)
{
    QMutexLocker locker(&m_mutex);
    // Hashing copies the gate under the lock and calls it unlocked, so a gate that blocks does not
    // hold up other callers, and a replaced one may still be finishing.
    m_hashGate = std::move(gate);
}

} // namespace kv::sim
