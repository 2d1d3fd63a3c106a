// Where a download's bytes wait on the computer, and the name it lands as.
//
// A download is written to a part file beside its target and renamed only when whole. The
// part is always one the service made itself, created exclusively: "<name>.kvpart", or when
// that name is taken (by anything at all, or by another unfinished task of the service) the
// first free "<name>(1).ext.kvpart", "<name>(2).ext.kvpart", …; a run takes up only the part
// its task recorded, while it is still that very file (its identity as recorded), and
// otherwise begins a new part, leaving whatever now has the name as it is.
// A file already there is never replaced: the download takes "name(1).ext", "name(2).ext", …
// created exclusively when the file is whole; a single file chooses that name as its first
// bytes come (passing over names other downloads into the folder chose), so its row names
// the file it becomes while it comes. Deleting or clearing a task removes its part files (each
// only while it is still the file the service made).
//
// A part file's identity is its device, inode and birth time (where the file system keeps
// one). A disk mounted again can come back under another device number (a disk image on
// another loop device, a removable disk, a btrfs subvolume, NFS, FUSE) with every file as it
// was: a part still at its path, whose inode and birth time are as recorded and whose
// device is now that of the folder it lies in, is the same part.

#include "sim/transfer/SimTransferModule.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr int kMaxNameTries = 10000;

// "photo.jpg" -> "photo(1).jpg"; a name without an extension, or one that only starts
// with a dot, gets the number at its end.
QString landingName(const QString &name, int number)
{
    if (number == 0)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return QStringLiteral("%1(%2)%3").arg(stem).arg(number).arg(extension);
}

bool pathExists(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

QString deviceText(quint32 major, quint32 minor)
{
    return QStringLiteral("%1:%2").arg(major).arg(minor);
}

// The identity of a plain file (device, inode, birth time where the file system keeps one).
QString identityAt(int dirFd, const QByteArray &path, int flags)
{
    struct statx status {};
    if (::statx(dirFd, path.constData(), flags, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0
        || !S_ISREG(status.stx_mode))
        return {};
    QString identity = deviceText(status.stx_dev_major, status.stx_dev_minor) + QStringLiteral(":%1").arg(status.stx_ino);
    // A file system that keeps birth times tells a file made again under the same inode.
    if (status.stx_mask & STATX_BTIME)
        identity += QStringLiteral(":%1.%2").arg(status.stx_btime.tv_sec).arg(status.stx_btime.tv_nsec);
    return identity;
}

// The device of what lies at a path, as an identity names it; empty when nothing does.
QString deviceOf(const QString &path)
{
    struct statx status {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_TYPE, &status) != 0)
        return {};
    return deviceText(status.stx_dev_major, status.stx_dev_minor);
}

} // namespace

bool SimTransferModule::isLandingName(const QString &name)
{
    // One plain component, as the service itself chose it.
    return !name.isEmpty() && !name.contains(u'/') && name != u'.' && name != QStringLiteral("..")
           && !name.endsWith(SimTransferModule::kPartSuffix);
}

std::optional<QString> SimTransferModule::claimFreeName(const QString &folder, const QString &name)
{
    if (name.isEmpty() || name.contains(u'/') || name == u'.' || name == QStringLiteral(".."))
        return std::nullopt;
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = folder + u'/' + landingName(name, number);
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        if (!pathExists(candidate))
            return std::nullopt; // not taken, yet not creatable: the folder refuses
    }
    return std::nullopt;
}

void SimTransferModule::notePart(const TaskPtr &task, const QString &part, const QString &identity,
                                 const QString &relative)
{
    QMutexLocker locker(&m_mutex);
    const bool known = task->parts.contains(part);
    if (known && task->partIds.value(part) == identity && task->partFor.value(part) == relative)
        return;
    if (!known)
        task->parts.append(part);
    task->partIds.insert(part, identity);
    task->partFor.insert(part, relative);
    journalChanged();
}

void SimTransferModule::forgetPart(const TaskPtr &task, const QString &part)
{
    QMutexLocker locker(&m_mutex);
    task->partIds.remove(part);
    task->partFor.remove(part);
    if (task->parts.removeAll(part) > 0)
        journalChanged();
}

std::optional<std::pair<QString, QString>> SimTransferModule::recordedPart(const TaskPtr &task, const QString &relative,
                                                                           const QString &target) const
{
    // A part an older run recorded carries no file of its own: it was "<target>.kvpart".
    const QString named = target + SimTransferModule::kPartSuffix;
    QMutexLocker locker(&m_mutex);
    for (const QString &part : std::as_const(task->parts)) {
        const auto becomes = task->partFor.constFind(part);
        if (becomes != task->partFor.cend() ? *becomes == relative : part == named)
            return std::make_pair(part, task->partIds.value(part));
    }
    return std::nullopt;
}

int SimTransferModule::makePart(const QString &target, QString &part) const
{
    const QFileInfo targetInfo(target);
    QSet<QString> recorded;
    {
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &other : std::as_const(m_tasks))
            for (const QString &held : std::as_const(other->parts))
                recorded.insert(held);
        for (const OrphanPart &orphan : std::as_const(m_orphanParts))
            recorded.insert(orphan.part);
    }
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate =
            targetInfo.path() + u'/' + landingName(targetInfo.fileName(), number) + SimTransferModule::kPartSuffix;
        // A name another task records stays its own even while nothing is there.
        if (recorded.contains(candidate) || pathExists(candidate))
            continue;
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            part = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1; // not taken, yet not creatable: the folder refuses
    }
    errno = EEXIST;
    return -1;
}

void SimTransferModule::chooseLanding(const TaskPtr &task, const QString &target)
{
    // The first free "name(n).ext" that no other unfinished download of the service has
    // chosen in the same folder; claimed only when the file is whole.
    const QFileInfo targetInfo(target);
    const QString name = targetInfo.fileName();
    QMutexLocker locker(&m_mutex);
    QSet<QString> chosen;
    for (const TaskPtr &other : std::as_const(m_tasks)) {
        if (other != task && other->viaServer && other->taskType == Download && other->status != Finished
            && !other->landedName.isEmpty()
            && other->info.value(QStringLiteral("desPath")) == task->info.value(QStringLiteral("desPath")))
            chosen.insert(other->landedName);
    }
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = landingName(name, number);
        if (!chosen.contains(candidate) && !pathExists(targetInfo.path() + u'/' + candidate)) {
            task->landedName = candidate;
            journalChanged(); // after a kill the row still names it
            return;
        }
    }
}

std::optional<QString> SimTransferModule::claimLanding(const TaskPtr &task, const QString &target)
{
    const QFileInfo targetInfo(target);
    QString chosen;
    {
        QMutexLocker locker(&m_mutex);
        chosen = task->landedName;
    }
    // The name chosen as the first bytes came, unless something took it meanwhile.
    if (isLandingName(chosen)) {
        QFile file(targetInfo.path() + u'/' + chosen);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.fileName();
    }
    return claimFreeName(targetInfo.path(), targetInfo.fileName());
}

void SimTransferModule::removeParts(const QStringList &parts, const QHash<QString, QString> &ids)
{
    for (const QString &part : parts) {
        // Only the file the service made: one put there since under the same name is not.
        const QString made = ids.value(part);
        if (part.endsWith(SimTransferModule::kPartSuffix) && !made.isEmpty() && fileIdentity(part) == made)
            QFile::remove(part);
    }
}

QString SimTransferModule::fileIdentity(const QString &path)
{
    return identityAt(AT_FDCWD, QFile::encodeName(path), AT_SYMLINK_NOFOLLOW);
}

QString SimTransferModule::openFileIdentity(int fd)
{
    return fd < 0 ? QString() : identityAt(fd, QByteArray(""), AT_EMPTY_PATH);
}

QString SimTransferModule::partIdentityNow(const QString &part, const QString &recorded)
{
    const QString now = fileIdentity(part);
    if (now.isEmpty() || recorded.isEmpty())
        return {};
    if (now == recorded)
        return now;
    // "major:minor:inode[:birth]": all but the device as recorded, on the folder's device.
    const QStringList was = recorded.split(u':');
    const QStringList is = now.split(u':');
    if (was.size() < 3 || was.size() != is.size() || was.mid(2) != is.mid(2))
        return {};
    const QString device = is.at(0) + u':' + is.at(1);
    return deviceOf(QFileInfo(part).path()) == device ? now : QString();
}

} // namespace kv::sim
