// The lock of the transfer service's journal.
//
// The journal is one client's: the service holds the lock "kv-transfer-parts.lock" beside it
// from its start until the journal ends, by the client's one rule for its locks
// (kv::ExclusiveFileLock: an open file description lock on the user's own file, which dies
// with its holder, which NFS carries to the server and which two services of one process hold
// apart as well). A second client on the same home (another login of the user, the home on a
// second machine) finds it held, says so in one line, and runs without a journal: it neither
// reads the first one's tasks nor writes over them.
//
// A lock file another account owns (as a run with sudo leaves it) is not taken for one held:
// it is replaced when it can be proven free, and otherwise the log names the file, its owner
// and how to mend it. A data folder that takes no new file (read-only) has its journal read
// and its tasks taken up, and says once that changes will not be kept. Holding the lock, the
// journal removes what whole writes a kill cut short left beside it.

#include "sim/transfer/SimTransferJournal.h"

#include "platform/core/ExclusiveFileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace kv::sim {

const QString SimTransferJournal::kJournalName = QStringLiteral("kv-transfer-parts.json");
const QString SimTransferJournal::kLockName = QStringLiteral("kv-transfer-parts.lock");

bool SimTransferJournal::open(const QString &folder)
{
    const QString lockPath = QDir(folder).filePath(kLockName);
    {
        QMutexLocker locker(&m_mutex);
        if (m_lockPath == lockPath && (m_lock || m_readOnly))
            return true;
    }
    auto lock = std::make_unique<kv::ExclusiveFileLock>(lockPath);
    bool held = lock->tryLock();
    const bool replaced = lock->replacedForeign();
    const uid_t replacedOwner = lock->replacedOwner();
    // The lock's own descriptor, kept open for the journal's life, holds it.
    auto kept = std::make_unique<QFile>();
    if (held) {
        const int fd = lock->takeDescriptor();
        if (!kept->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            held = false;
        }
    }
    QMutexLocker locker(&m_mutex);
    if (!held) {
        // What it kept before (another data folder) is no longer its journal either.
        m_folder.clear();
        m_path.clear();
        m_lock.reset();
        m_lockPath.clear();
        m_readOnly = false;
        // A data folder that takes no new file (read-only, or not this user's to write): the
        // lock cannot be made, yet nobody can write a journal there either; the one there is
        // read and its tasks taken up, and nothing is written.
        if (lock->state() == kv::ExclusiveFileLock::State::ReadOnly) {
            m_folder = folder;
            m_lockPath = lockPath;
            m_readOnly = true;
            locker.unlock();
            qWarning("transfer service: the data folder %s takes no new file (%s): the journal there is read and its "
                     "transfers taken up, but changes to them will not be kept after a restart",
                     qUtf8Printable(folder), std::strerror(lock->error()));
            return true;
        }
        locker.unlock();
        if (lock->state() == kv::ExclusiveFileLock::State::HeldElsewhere) {
            qCritical("transfer service: another client uses this home's transfers (%s): this one runs without a "
                      "journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lock->problem()));
        } else {
            qCritical("transfer service: the journal's lock cannot be taken: %s. This client runs without a journal, "
                      "so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lock->problem()));
        }
        return false;
    }
    m_lock = std::move(kept);
    m_lockPath = lockPath;
    m_folder = folder;
    m_readOnly = false;
    locker.unlock();
    if (replaced)
        qWarning("transfer service: the journal's lock %s belonged to user %s, and no client held it; a new lock of "
                 "this user's took its place",
                 qUtf8Printable(lockPath), qUtf8Printable(kv::ExclusiveFileLock::accountName(replacedOwner)));
    removeUnfinishedWrites(folder);
    return true;
}

bool SimTransferJournal::readOnly() const
{
    QMutexLocker locker(&m_mutex);
    return m_readOnly;
}

void SimTransferJournal::removeUnfinishedWrites(const QString &folder)
{
    // A whole write makes "<journal>.XXXXXX" beside the journal and renames it over it; a kill
    // in between leaves it. With the lock held no other client writes here, so each one found
    // now is such a leftover: the user's own, plain files only.
    const QString prefix = kJournalName + u'.';
    qsizetype removed = 0;
    qint64 bytes = 0;
    const QFileInfoList found =
        QDir(folder).entryInfoList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : found) {
        const QString rest = info.fileName().mid(prefix.size());
        const bool madeByAWrite = rest.size() == 6 && std::all_of(rest.cbegin(), rest.cend(), [](QChar c) {
            return c.isLetterOrNumber() && c.unicode() < 128;
        });
        if (!madeByAWrite || info.isSymLink() || info.ownerId() != ::geteuid())
            continue;
        const qint64 size = info.size();
        if (QFile::remove(info.filePath())) {
            ++removed;
            bytes += size;
        }
    }
    if (removed > 0)
        qInfo("transfer service: %lld unfinished writes of the journal %s (%lld bytes), left by a process that "
              "ended in the middle of one, are removed",
              static_cast<long long>(removed), qUtf8Printable(QDir(folder).filePath(kJournalName)),
              static_cast<long long>(bytes));
}

} // namespace kv::sim
