#include "sim/common/SimFileVersion.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

std::atomic<bool> g_wholeSeconds{false};

SimFileVersion fromStatus(const struct stat &status)
{
    SimFileStamp::Time modified{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    SimFileStamp::Time changed{status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    if (g_wholeSeconds) {
        modified.nanoseconds = 0;
        changed.nanoseconds = 0;
    }
    return SimFileVersion::from(static_cast<qint64>(status.st_dev), static_cast<qint64>(status.st_ino),
                                static_cast<qint64>(status.st_size), modified, changed, SimFileStamp::now());
}

} // namespace

bool SimFileVersion::heldByAWriter(int fd)
{
    // A writer opening the file in the lease's moment waits for it to be let go, and the holder
    // is told with a signal: one whose default is to be ignored, never SIGIO, which would end
    // the process.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

SimFileVersion SimFileVersion::from(qint64 device, qint64 inode, qint64 size, SimFileStamp::Time modified,
                                    SimFileStamp::Time changed, SimFileStamp::Time takenAt)
{
    SimFileVersion version;
    version.device = device;
    version.inode = inode;
    version.size = size;
    version.modified = modified;
    version.changed = changed;
    version.settled = size >= 0 && SimFileStamp::settled(changed, takenAt);
    return version;
}

SimFileVersion SimFileVersion::of(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return fromStatus(status);
}

SimFileVersion SimFileVersion::ofPath(const QString &path)
{
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return fromStatus(status);
}

SimFileVersion SimFileVersion::ofSource(const QString &path)
{
    if (path.isEmpty())
        return {};
    // Non-blocking: a fifo put at the path is not waited on, nor a file another holds a lease on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return ofPath(path);
    SimFileVersion version = of(fd);
    // Looked at after the version was taken: a writer that let go before the lease wrote its
    // last byte before it too, and one coming after gives the file another change time, as the
    // version is settled.
    if (version.settled && heldByAWriter(fd))
        version.settled = false;
    ::close(fd);
    return version;
}

bool SimFileVersion::sameAs(const SimFileVersion &other) const
{
    return valid() && other.valid() && device == other.device && inode == other.inode && size == other.size
           && modified.seconds == other.modified.seconds && modified.nanoseconds == other.modified.nanoseconds
           && changed.seconds == other.changed.seconds && changed.nanoseconds == other.changed.nanoseconds;
}

QByteArray SimFileVersion::entityTag() const
{
    if (!valid())
        return {};
    const QByteArray tag = '"' + QByteArray::number(static_cast<qulonglong>(inode), 16) + '-'
                           + QByteArray::number(size, 16) + '-' + QByteArray::number(modified.seconds, 16) + '.'
                           + QByteArray::number(modified.nanoseconds, 16) + '-'
                           + QByteArray::number(changed.seconds, 16) + '.'
                           + QByteArray::number(changed.nanoseconds, 16) + '"';
    return settled ? tag : "W/" + tag;
}

QByteArray SimFileVersion::key() const
{
    if (!valid())
        return {};
    QByteArray key;
    for (const qint64 field : {device, inode, size, modified.seconds, modified.nanoseconds, changed.seconds,
                               changed.nanoseconds})
        key += QByteArray::number(field, 16) + '-';
    return key;
}

QString SimFileVersion::stamp() const
{
    if (!valid() || !settled)
        return {};
    return QStringLiteral("%1:%2.%3:%4:%5.%6")
        .arg(size)
        .arg(modified.seconds)
        .arg(modified.nanoseconds)
        .arg(static_cast<qulonglong>(inode))
        .arg(changed.seconds)
        .arg(changed.nanoseconds);
}

void SimFileVersion::setWholeSecondTimes(bool wholeSeconds)
{
    g_wholeSeconds = wholeSeconds;
}

} // namespace kv::sim
