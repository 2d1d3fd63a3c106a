#pragma once

#include "sim/common/SimFileDigest.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>

namespace kv::sim {

// The box's unfinished uploads, each a partial named by its upload token and path: the
// digest of the bytes it holds so far and whether a connection writes to it now; and the
// uploads put in place or dropped, whose tokens land and write nothing more. Lost with the box's process: an
// upload's digest is made again from what its partial holds, once, when it is next taken up.
// Safe to call from any thread.
class SimBoxUploadRegistry
{
public:
    static constexpr qsizetype kMaxUploads = 1024;
    static constexpr qsizetype kMaxSpent = 16384;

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
    // Forgets an upload its sender dropped, whose token writes nothing again.
    void dropped(const QString &key);
    // Whether the upload `key` was put in place or dropped.
    bool isSpent(const QString &key) const;

private:
    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    QSet<QString> m_writing;
    QSet<QString> m_spent;
};

} // namespace kv::sim
