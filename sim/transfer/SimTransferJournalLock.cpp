// The lock of the transfer service's journal.
//
// The journal is one client's: the service holds a lock on "kv-transfer-parts.lock" beside it
// from its start until the journal ends (an open file description lock, fcntl F_OFD_SETLK,
// which NFS carries to the server and which two services of one process hold apart as well).
// A second client on the same home (another login of the user, the home on a second machine)
// finds it held, says so in one line, and runs without a journal: it neither reads the first
// one's tasks nor writes over them.
//
// A lock file the user cannot open (another account's, as a run with sudo leaves it) is not
// taken for one held: where the folder is the user's and no process holds a lock on the file
// (the kernel's list of locks says so), a new lock takes its place and the journal is kept;
// otherwise the log names the file, its owner and the error, and how to mend it. A data folder
// that takes no new file (read-only) has its journal read and its tasks taken up, and says
// once that changes will not be kept. Holding the lock, the journal removes what whole writes
// a kill cut short left beside it.

#include "sim/transfer/SimTransferJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kv::sim {

const QString SimTransferJournal::kJournalName = QStringLiteral("kv-transfer-parts.json");
const QString SimTransferJournal::kLockName = QStringLiteral("kv-transfer-parts.lock");

namespace {

// Takes the lock on an open descriptor: 0, or the error.
int lockOpen(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// Whether any process holds a lock on the file with this device and inode, as the kernel's
// list of locks tells; none when the list cannot be read.
std::optional<bool> lockedNow(dev_t device, ino_t inode)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // "1: OFDLCK ADVISORY WRITE -1 08:02:1234 0 EOF": the device in hexadecimal, the inode not.
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(device), 2, 16, QLatin1Char('0'))
                               .arg(minor(device), 2, 16, QLatin1Char('0'))
                               .arg(inode);
    for (QByteArray line = locks.readLine(); !line.isEmpty(); line = locks.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        for (const QByteArray &field : fields) {
            if (QString::fromLatin1(field).compare(wanted, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

QString ownerName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(entry->pw_name)).arg(uid) : QString::number(uid);
}

} // namespace

bool SimTransferJournal::open(const QString &folder)
{
    const QString lockPath = QDir(folder).filePath(kLockName);
    {
        QMutexLocker locker(&m_mutex);
        if (m_lockPath == lockPath && (m_lock || m_readOnly))
            return true;
    }
    const QByteArray native = QFile::encodeName(lockPath);
    // An open file description lock: released only when this descriptor closes (with the
    // journal, or the process), never by another descriptor of the same file closing; NFS
    // carries it to the server, and two services of one process do not share it.
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int openError = fd < 0 ? errno : 0;
    int error = openError;
    bool replaced = false;
    struct stat lockStatus = {};
    const bool lockThere = ::lstat(native.constData(), &lockStatus) == 0;
    struct stat folderStatus = {};
    const bool folderOurs = ::stat(QFile::encodeName(folder).constData(), &folderStatus) == 0
                            && folderStatus.st_uid == ::geteuid();
    if (fd < 0 && (openError == EACCES || openError == EPERM) && lockThere && folderOurs) {
        // A lock file this user cannot open (another account's, as one run with sudo leaves it)
        // in the user's own folder: when no process holds a lock on it, a new one takes its
        // place, put there in one step, locked before anyone can see it.
        if (lockedNow(lockStatus.st_dev, lockStatus.st_ino) == std::optional<bool>(false)) {
            QByteArray fresh = native + ".XXXXXX";
            const int made = ::mkostemp(fresh.data(), O_CLOEXEC);
            if (made >= 0 && lockOpen(made) == 0 && ::rename(fresh.constData(), native.constData()) == 0) {
                fd = made;
                error = 0;
                replaced = true;
            } else if (made >= 0) {
                ::close(made);
                ::unlink(fresh.constData());
            }
        }
    }
    if (fd >= 0 && !replaced) {
        error = lockOpen(fd);
        if (error != 0)
            ::close(fd);
    }
    auto held = std::make_unique<QFile>();
    if (error == 0 && !held->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        error = EBADF;
        ::close(fd);
    }
    // A data folder that takes no new file (read-only, or not this user's to write): the lock
    // cannot be made, yet nobody can write a journal there either; the one there is read and its
    // tasks taken up, and nothing is written.
    const bool readOnly = fd < 0 && !replaced
                          && (openError == EROFS || ((openError == EACCES || openError == EPERM) && !lockThere));
    QMutexLocker locker(&m_mutex);
    if (error != 0) {
        // What it kept before (another data folder) is no longer its journal either.
        m_folder.clear();
        m_path.clear();
        m_lock.reset();
        m_lockPath.clear();
        m_readOnly = false;
        if (readOnly) {
            m_folder = folder;
            m_lockPath = lockPath;
            m_readOnly = true;
            locker.unlock();
            qWarning("transfer service: the data folder %s takes no new file (%s): the journal there is read and its "
                     "transfers taken up, but changes to them will not be kept after a restart",
                     qUtf8Printable(folder), std::strerror(openError));
            return true;
        }
        locker.unlock();
        if (openError == 0 && (error == EAGAIN || error == EACCES)) {
            qCritical("transfer service: another client uses this home's transfers (it holds %s): this one runs "
                      "without a journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath));
        } else if (openError != 0 && lockThere) {
            qCritical("transfer service: the journal's lock %s cannot be opened (%s; it belongs to user %s%s): this "
                      "client runs without a journal, so its unfinished transfers will not come back after a restart. "
                      "To mend it, give the file back to this user (chown %s %s) or remove it while no client runs",
                      qUtf8Printable(lockPath), std::strerror(openError), qUtf8Printable(ownerName(lockStatus.st_uid)),
                      folderOurs ? ", and a process may hold it" : ", in a folder that is not this user's",
                      qUtf8Printable(ownerName(::geteuid()).section(u' ', 0, 0)), qUtf8Printable(lockPath));
        } else {
            qCritical("transfer service: the journal's lock %s cannot be taken (%s): this client runs without a "
                      "journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath), std::strerror(error));
        }
        return false;
    }
    m_lock = std::move(held);
    m_lockPath = lockPath;
    m_folder = folder;
    m_readOnly = false;
    locker.unlock();
    if (replaced)
        qWarning("transfer service: the journal's lock %s belonged to user %s and could not be opened (%s); no process "
                 "holds it and the folder is this user's, so a new lock took its place",
                 qUtf8Printable(lockPath), qUtf8Printable(ownerName(lockStatus.st_uid)), std::strerror(openError));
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
