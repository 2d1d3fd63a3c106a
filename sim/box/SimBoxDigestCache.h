#pragma once

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace kv::sim {

class SimFileDigest;

// The digest of each settled version of a file the box's transfer port has sent or received
// (SimFileVersion), so that a file is hashed once per version however often it is asked for
// (an unsettled version, one a write to come might leave looking the same, is hashed at each
// answer). Lost with the box's process: a digest is made again from the file when it is next
// asked for. Whole files, and the heads of partials taken up, are hashed on workers of its
// own, never on the thread that carries the transfers. Safe to call from any thread.
class SimBoxDigestCache
{
public:
    static constexpr qsizetype kMaxVersions = 4096;
    static constexpr int kHashWorkers = 2;

    SimBoxDigestCache();
    ~SimBoxDigestCache();

    // The digest of the whole open file as it is now, made once per settled version; empty
    // when the file cannot be read whole as one version. Blocks while it hashes.
    QByteArray digestOf(int fd);
    // The same, on a worker of the cache (a copy of the descriptor is read there, so the
    // caller may close its own meanwhile): at once when the version's digest is known. A
    // settled version already being hashed is not hashed again: its callers share the one
    // hash under way, so a reader that gave up waiting and asks again on a new connection
    // finds it where it was, and the workers stay free for the other files.
    QFuture<QByteArray> digestLater(int fd);
    // The running digest of the first `length` bytes of an open file (an upload's partial
    // taken up), made on a worker of the cache from a copy of the descriptor; none when they
    // could not all be read.
    QFuture<std::shared_ptr<SimFileDigest>> headLater(int fd, qint64 length);
    // Records the digest of the version `fd` is now (a file the box just received whole),
    // when that version is settled.
    void remember(int fd, const QByteArray &digest);
    // How many times a file was read whole to hash it.
    qint64 wholeFileHashes() const;
    // Tests: called on the worker with the file's size before each whole-file hash, and with
    // the length of each partial's head before it is hashed.
    void setHashGate(std::function<void(qint64 size)> gate);

private:
    mutable QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_digests; // settled version -> digest
    QHash<QByteArray, QFuture<QByteArray>> m_hashing; // settled version -> its hash under way
    qint64 m_wholeFileHashes = 0;
    std::function<void(qint64)> m_hashGate;
    QThreadPool m_hashers; // last: its workers are waited for before the rest goes
};

} // namespace kv::sim
