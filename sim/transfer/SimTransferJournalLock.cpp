// The lock of the transfer service's journal.
//
// The journal is one client's: the service holds a lock on "kv-transfer-parts.lock" beside it
// from its start until the journal ends (an open file description lock, fcntl F_OFD_SETLK,
// which NFS carries to the server and which two services of one process hold apart as well).
// A second client on the same home (another login of the user, the home on a second machine)
// finds it held, says so in one line, and runs without a journal: it neither reads the first
// one's tasks nor writes over them.

#include "sim/transfer/SimTransferJournal.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kv::sim {

const QString SimTransferJournal::kJournalName = QStringLiteral("kv-transfer-parts.json");
const QString SimTransferJournal::kLockName = QStringLiteral("kv-transfer-parts.lock");

bool SimTransferJournal::open(const QString &folder)
{
    const QString lockPath = QDir(folder).filePath(kLockName);
    {
        QMutexLocker locker(&m_mutex);
        if (m_lock && m_lockPath == lockPath)
            return true;
    }
    // An open file description lock: released only when this descriptor closes (with the
    // journal, or the process), never by another descriptor of the same file closing; NFS
    // carries it to the server, and two services of one process do not share it.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            error = errno;
            ::close(fd);
        }
    }
    auto held = std::make_unique<QFile>();
    if (error == 0 && !held->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        error = EBADF;
        ::close(fd);
    }
    QMutexLocker locker(&m_mutex);
    if (error != 0) {
        // What it kept before (another data folder) is no longer its journal either.
        m_folder.clear();
        m_path.clear();
        m_lock.reset();
        m_lockPath.clear();
        locker.unlock();
        if (error == EAGAIN || error == EACCES)
            qCritical("transfer service: another client uses this home's transfers (it holds %s): this one runs "
                      "without a journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath));
        else
            qCritical("transfer service: the journal's lock %s cannot be taken (%s): this client runs without a "
                      "journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath), std::strerror(error));
        return false;
    }
    m_lock = std::move(held);
    m_lockPath = lockPath;
    m_folder = folder;
    return true;
}

} // namespace kv::sim
