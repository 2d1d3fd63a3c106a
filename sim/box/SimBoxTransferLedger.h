#pragma once

#include "sim/common/SimFileDigest.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace kv::sim {

// What the box's transfer port keeps between its connections: the digest of each settled
// version of a file it has sent or received (SimFileVersion), so that a file is hashed once
// per version however often it is asked for (an unsettled version, one a write to come might
// leave looking the same, is hashed at each answer), and for each unfinished upload (one per
// upload token and path) the digest of the bytes it holds so far and whether a connection
// writes to it now, and the uploads put in place, whose tokens land nothing more. Lost with
// the box's process: a digest is made again from the file, an upload's from what its partial
// holds, once, when it is next asked for. Whole files are hashed on workers of its own, never
// on the thread that carries the transfers. Safe to call from any thread.
class SimBoxTransferLedger
{
public:
    static constexpr qsizetype kMaxVersions = 4096;
    static constexpr qsizetype kMaxUploads = 1024;
    static constexpr qsizetype kMaxLanded = 16384;
    static constexpr int kHashWorkers = 2;

    SimBoxTransferLedger();
    ~SimBoxTransferLedger();

    // The digest of the whole open file as it is now, made once per settled version; empty
    // when the file cannot be read whole as one version. Blocks while it hashes.
    QByteArray digestOf(int fd);
    // The same, on a worker of the ledger (a copy of the descriptor is read there, so the
    // caller may close its own meanwhile): at once when the version's digest is known.
    QFuture<QByteArray> digestLater(int fd);
    // Records the digest of the version `fd` is now (a file the box just received whole),
    // when that version is settled.
    void remember(int fd, const QByteArray &digest);
    // How many times a file was read whole to hash it.
    qint64 wholeFileHashes() const;
    // Tests: called on the worker with the file's size before each whole-file hash.
    void setHashGate(std::function<void(qint64 size)> gate);

    // An unfinished upload's running digest; the holder is its one writer.
    struct Upload
    {
        SimFileDigest digest; // of bytes 0 .. digest.length() of the partial
    };
    // Takes the partial `key` for writing: its running digest, or none while another connection
    // writes to it.
    std::shared_ptr<Upload> claim(const QString &key);
    void release(const QString &key);
    // Forgets an upload that was put in place or dropped.
    void forget(const QString &key);
    // Marks the upload `key` as put in place: its token lands nothing again.
    void landed(const QString &key);
    bool hasLanded(const QString &key) const;

private:
    mutable QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_digests; // settled version -> digest
    qint64 m_wholeFileHashes = 0;
    std::function<void(qint64)> m_hashGate;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    QSet<QString> m_writing;
    QSet<QString> m_landed;
    QThreadPool m_hashers; // last: its workers are waited for before the rest goes
};

} // namespace kv::sim
