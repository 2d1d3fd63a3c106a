/*
 * Keeps a counted table of chosen local paths, and opens local files so that the answer describes
 * the descriptor, not the name. Choosing and releasing clean a path to the same key, and the first
 * choice fixes the canonical target that later lookups compare against. Opening is separate: it
 * uses no table state and does not ask whether the path was chosen. A caller therefore opens
 * first, then checks the returned real path against the table before serving it. One mutex guards
 * the table.
 */
#include "sdk/engine/KVTransmitSources.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

QString cleaned(const QString &path)
{
    return QDir::cleanPath(path);
}

// Where an open descriptor really points, read back from the kernel.
QString realPathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlink(link, target, PATH_MAX);
    // The kernel writes no terminating NUL here, so the returned length alone marks where the text
    // ends.
    if (length <= 0)
        return {};
    const QByteArray bytes(target, static_cast<qsizetype>(length));
    const QString text = QString::fromUtf8(bytes);
    // Bytes that are not valid UTF-8 decode to replacement characters and would name another file,
    // so the text must encode back to the same bytes. Targets without a leading slash, such as
    // "pipe:[123]", are not paths.
    if (text.toUtf8() != bytes || !text.startsWith(u'/'))
        return {};
    return text;
}

// Files of the kernel's own file systems describe this process or the machine, never
// something a user uploads.
bool onPseudoFileSystem(int fd)
{
    struct statfs fs {};
    // A file system that cannot be identified counts as a pseudo one, so the open is refused.
    if (::fstatfs(fd, &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

bool acceptedType(mode_t mode, KVTransmitSources::Kind kind)
{
    return S_ISREG(mode) || (kind == KVTransmitSources::Kind::FileOrFolder && S_ISDIR(mode));
}

} // namespace

bool KVTransmitSources::take(const QString &path, bool onlyIfNew)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QString key = cleaned(path);
    QMutexLocker locker(&m_mutex);
    // An unknown key gets an empty entry here, so a count of 0 below means the path is new, and a
    // failed resolve must remove the entry again.
    Entry &entry = m_entries[key];
    if (onlyIfNew && entry.count > 0)
        return false;
    if (entry.count == 0) {
        const QFileInfo info(key);
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty()) {
            m_entries.remove(key);
            return false;
        }
        entry.canonical = canonical;
        entry.folder = QFileInfo(canonical).isDir();
    }
    ++entry.count;
    return true;
}

bool KVTransmitSources::choose(const QString &path)
{
    return take(path, false);
}

bool KVTransmitSources::chooseOnce(const QString &path)
{
    return take(path, true);
}

void KVTransmitSources::release(const QString &path)
{
    if (path.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    const auto it = m_entries.find(cleaned(path));
    if (it == m_entries.end())
        return;
    // Two uploads of one file give count 2: the first release leaves 1 and the entry stays, the
    // second erases it. A later choice then resolves the canonical path afresh.
    if (--it->count <= 0)
        m_entries.erase(it);
}

void KVTransmitSources::clear()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
}

bool KVTransmitSources::contains(const QString &realPath) const
{
    if (realPath.isEmpty())
        return false;
    QMutexLocker locker(&m_mutex);
    for (const Entry &entry : m_entries) {
        if (realPath == entry.canonical)
            return true;
        // The added slash keeps siblings out: folder "/data/a" covers "/data/a/x" but not
        // "/data/ab". The root already ends in a slash, and "//" would match no canonical path.
        if (entry.folder
            && realPath.startsWith(entry.canonical == QStringLiteral("/") ? entry.canonical : entry.canonical + u'/'))
            return true;
    }
    return false;
}

QString KVTransmitSources::chosenTarget(const QString &path) const
{
    if (path.isEmpty())
        return {};
    QMutexLocker locker(&m_mutex);
    const auto it = m_entries.constFind(cleaned(path));
    return it == m_entries.constEnd() ? QString() : it->canonical;
}

int KVTransmitSources::referenceCount(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    // An unknown path yields a default entry with count 0, and nothing is inserted.
    return m_entries.value(cleaned(path)).count;
}

KVTransmitSources::Opened KVTransmitSources::openLocal(const QString &path, Kind kind)
{
    Opened opened;
    // An embedded NUL would end the C string early, so the kernel would open a shorter path than
    // the one given.
    if (path.isEmpty() || !path.startsWith(u'/') || path.contains(QChar(0))) {
        opened.refusal = QStringLiteral("not an absolute path");
        return opened;
    }
    const QByteArray native = path.toUtf8();
    // Look before opening: a pipe, socket or device is refused without being opened at
    // all (opening some devices does something).
    struct stat before {};
    if (::lstat(native.constData(), &before) != 0) {
        opened.refusal = QStringLiteral("missing");
        return opened;
    }
    if (S_ISLNK(before.st_mode)) {
        opened.refusal = QStringLiteral("a link");
        return opened;
    }
    if (!acceptedType(before.st_mode, kind)) {
        opened.refusal = QStringLiteral("not a regular file");
        return opened;
    }
    // What was looked at may be swapped before the open: never follow a link, never wait
    // for a writer, and judge what was really opened.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (S_ISDIR(before.st_mode))
        flags |= O_DIRECTORY;
    const int fd = ::open(native.constData(), flags);
    if (fd < 0) {
        opened.refusal = errno == ELOOP ? QStringLiteral("a link") : QStringLiteral("cannot be read");
        return opened;
    }
    const auto refuse = [&](const QString &reason) {
        ::close(fd);
        opened.refusal = reason;
        return opened;
    };
    if (::fstat(fd, &opened.status) != 0 || !acceptedType(opened.status.st_mode, kind))
        return refuse(QStringLiteral("not a regular file"));
    // Device and inode together identify a file, so a different one put at this path between the
    // look and the open is caught here.
    if (opened.status.st_dev != before.st_dev || opened.status.st_ino != before.st_ino)
        return refuse(QStringLiteral("changed while opened"));
    if (onPseudoFileSystem(fd))
        return refuse(QStringLiteral("a system file"));
    opened.realPath = realPathOf(fd);
    if (opened.realPath.isEmpty())
        return refuse(QStringLiteral("no real path"));
    // Reads of a regular file never block; clear the flag so they are plain reads.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // Set only after the last check, so each refusal leaves -1 and the caller has nothing to
    // close.
    opened.fd = fd;
    return opened;
}
