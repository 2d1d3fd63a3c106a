#pragma once

#include "sim/common/SimFileDigest.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>

namespace kv::sim {

// What the box's transfer port keeps between its connections: the digest of each version of a
// file it has sent or received, kept beside the file's identity so that a file is hashed once
// per version however often it is asked for, and for each unfinished upload (one per upload
// token and path) the digest of the bytes it holds so far and whether a connection writes to
// it now. Lost with the box's process: a digest is made again from the file, an upload's from
// what its partial holds, once, when it is next asked for. Safe to call from any thread.
class SimBoxTransferLedger
{
public:
    static constexpr qsizetype kMaxVersions = 4096;
    static constexpr qsizetype kMaxUploads = 1024;

    // The version of an open file: device, inode, size, modification and change times to the
    // nanosecond. A file written again in place has another one even when its size and
    // modification time were put back, since no program sets the change time. Empty when the
    // file cannot be looked at.
    static QByteArray versionOf(int fd);

    // The digest of the whole open file as it is now, made once per version.
    QByteArray digestOf(int fd);
    // Records the digest of the version `fd` is now (a file the box just received whole).
    void remember(int fd, const QByteArray &digest);
    // How many times a file was read whole to hash it.
    qint64 wholeFileHashes() const;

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

private:
    mutable QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_digests; // version -> digest
    qint64 m_wholeFileHashes = 0;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    QSet<QString> m_writing;
};

} // namespace kv::sim
