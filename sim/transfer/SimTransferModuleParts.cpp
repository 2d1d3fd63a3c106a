// Where a download's bytes wait on the computer, and the name it lands as.
//
// A download is written to a part file beside its target and renamed only when whole. The
// part is always one the service made itself, created exclusively under a hidden name no user
// picks, ".<name>.<random>.kvpart" (older runs named theirs "<name>.kvpart", or when that was
// taken "<name>(n).ext.kvpart", and those are still read); a run takes up only the part its
// task recorded, while it is still that very file (its identity and proof as recorded), and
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
//
// Where the file system gives no birth time (ext2, ext4 with 128-byte inodes, NFS, many FUSE
// homes), a file saved after the part was deleted can get the part's freed inode and pass for
// it. There the identity alone shows nothing: the part is proved by the mark the service sets
// on every part it makes (an extended attribute holding a random token the journal records),
// and on a file system that takes no extended attributes either, by the digest of its first
// bytes, recorded as they are written, which a file of other bytes does not match. A part
// that cannot be proved is neither taken up, cut nor removed. While the service holds a part
// open the inode cannot go to another file, so within a run the identity is enough.

#include "sim/transfer/SimTransferModule.h"

#include "sim/common/SimFileStamp.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr int kMaxNameTries = 10000;
// The mark the service sets on the part files it makes, and how many of a part's first bytes
// its digest covers where no mark can be set.
constexpr char kPartMark[] = "user.kv.part";
constexpr qint64 kHeadProofBytes = SimTransferModule::kPartProofBytes;
constexpr int kMaxNameBytes = 255;

std::atomic<bool> g_noBirthTimes{false};
QMutex g_removalProbeMutex;
std::function<void(const QString &)> g_removalProbe;
std::atomic<bool> g_noMarks{false};

// A record is "<identity>" or "<identity>|<proof>".
QString identityOfRecord(const QString &record)
{
    return record.section(u'|', 0, 0);
}

QString proofOfRecord(const QString &record)
{
    const qsizetype bar = record.indexOf(u'|');
    return bar < 0 ? QString() : record.mid(bar + 1);
}

// "major:minor:inode:birth" against "major:minor:inode".
bool hasBirthTime(const QString &identity)
{
    return identity.count(u':') == 3;
}

QString randomText(int length)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof(kAlphabet) - 1))]);
    return text;
}

// "h:<length>:<sha-256>" of the first bytes (at most kHeadProofBytes) of an open file; empty
// when they cannot be read.
QString headProof(int fd)
{
    QByteArray head(kHeadProofBytes, Qt::Uninitialized);
    qint64 got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, static_cast<size_t>(head.size() - got), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        got += n;
    }
    head.truncate(got);
    return QStringLiteral("h:%1:").arg(got)
           + QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Sha256).toHex());
}

// The token of the service's mark on an open file; empty when it has none.
QString markOf(int fd)
{
    if (g_noMarks)
        return {};
    char token[64] = {};
    const ssize_t length = ::fgetxattr(fd, kPartMark, token, sizeof(token) - 1);
    return length > 0 ? QString::fromLatin1(token, length) : QString();
}

// The component of a proof that begins with `kind` ("x:" the mark, "h:" the head's digest);
// a proof is either, or "x:<token>|h:<digest>" where both are kept.
QString proofPart(const QString &proof, QLatin1String kind)
{
    for (const QString &part : proof.split(u'|')) {
        if (part.startsWith(kind))
            return part;
    }
    return {};
}

qint64 headLength(const QString &head)
{
    return head.section(u':', 1, 1).toLongLong();
}

// Whether an open file's first bytes are those the digest "h:<length>:<sha-256>" was made of.
bool headHolds(int fd, const QString &head)
{
    // No bytes show nothing; a part shorter than the digest's span is exactly that long.
    const qint64 length = headLength(head);
    struct stat status {};
    if (length <= 0 || ::fstat(fd, &status) != 0
        || (length < kHeadProofBytes ? status.st_size != length : status.st_size < length))
        return false;
    return headProof(fd) == head;
}

// Whether an open file whose identity is `identity` is shown by `proof` to be the part; with
// `landed`, to be the part put in place as its file, which no longer carries the mark.
bool proofHolds(int fd, const QString &identity, const QString &proof, bool landed = false)
{
    // A birth time tells a file made again under the same inode by itself.
    if (hasBirthTime(identity))
        return true;
    const QString mark = proofPart(proof, QLatin1String("x:"));
    const QString head = proofPart(proof, QLatin1String("h:"));
    if (mark.isEmpty())
        return !head.isEmpty() && headHolds(fd, head);
    const QString markNow = markOf(fd);
    if (markNow.isEmpty() && landed)
        return !head.isEmpty() && headHolds(fd, head);
    if (mark.size() <= 2 || markNow != mark.mid(2))
        return false;
    // Beside the mark, the digest of a whole head: a copy that took the mark along with
    // other first bytes is not the part. (A head still being written proves nothing yet.)
    return head.isEmpty() || headLength(head) < kHeadProofBytes || headHolds(fd, head);
}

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
    if ((status.stx_mask & STATX_BTIME) && !g_noBirthTimes)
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

void SimTransferModule::notePartSource(const TaskPtr &task, const QString &part, const QString &validator)
{
    QMutexLocker locker(&m_mutex);
    if (task->partSources.contains(part) && task->partSources.value(part) == validator)
        return;
    task->partSources.insert(part, validator);
    journalChanged();
}

void SimTransferModule::forgetPart(const TaskPtr &task, const QString &part)
{
    QMutexLocker locker(&m_mutex);
    task->partIds.remove(part);
    task->partFor.remove(part);
    task->partSources.remove(part);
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

int SimTransferModule::makePart(const QString &target, QString &part, QString &record) const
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
    // ".<name>.<random>.kvpart", the name shortened as much as the folder's limit asks.
    constexpr int kRandomChars = 8;
    QString name = targetInfo.fileName();
    const auto nameBytes = [&name] {
        return QFile::encodeName(name).size() + 2 + kRandomChars + SimTransferModule::kPartSuffix.size();
    };
    while (nameBytes() > kMaxNameBytes && !name.isEmpty())
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = targetInfo.path() + QStringLiteral("/.") + name + u'.' + randomText(kRandomChars)
                                  + SimTransferModule::kPartSuffix;
        // A name another task records stays its own even while nothing is there.
        if (recorded.contains(candidate) || pathExists(candidate))
            continue;
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST)
                return -1; // not taken, yet not creatable: the folder refuses
            continue;
        }
        part = candidate;
        // The mark, where the file system takes one; else its first bytes prove it, once written.
        const QString token = randomText(24);
        const QByteArray tokenBytes = token.toLatin1();
        const bool marked = !g_noMarks
                            && ::fsetxattr(fd, kPartMark, tokenBytes.constData(), static_cast<size_t>(tokenBytes.size()),
                                           XATTR_CREATE) == 0;
        // Without birth times, the head's digest is kept beside the mark as well.
        const QString identity = openFileIdentity(fd);
        QString proof = headProof(fd);
        if (marked)
            proof = hasBirthTime(identity) ? QString(QStringLiteral("x:") + token)
                                           : QString(QStringLiteral("x:") + token + u'|' + proof);
        record = identity + u'|' + proof;
        return fd;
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

void SimTransferModule::setPartRemovalProbe(std::function<void(const QString &part)> probe)
{
    QMutexLocker locker(&g_removalProbeMutex);
    g_removalProbe = std::move(probe);
}

void SimTransferModule::dropParts(const QStringList &parts, const QHash<QString, QString> &ids)
{
    // Looking at a part (its proof is read) and removing it is disk work: a disk that stopped
    // answering must hold neither the service's mutex nor the thread that answers its requests,
    // only a worker of its own.
    if (parts.isEmpty())
        return;
    const auto remove = [parts, ids] { removeParts(parts, ids); };
    if (!m_workers.post(remove))
        remove(); // closing: nothing else runs any more
}

void SimTransferModule::removeParts(const QStringList &parts, const QHash<QString, QString> &ids)
{
    std::function<void(const QString &)> probe;
    {
        QMutexLocker locker(&g_removalProbeMutex);
        probe = g_removalProbe;
    }
    for (const QString &part : parts) {
        if (probe)
            probe(part);
        // Only the file the service made: one put there since under the same name is not.
        const QString made = ids.value(part);
        if (part.endsWith(SimTransferModule::kPartSuffix) && !made.isEmpty() && !partIdentityNow(part, made).isEmpty())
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

QString SimTransferModule::partIdentityNow(const QString &part, const QString &recorded, bool landed)
{
    if (recorded.isEmpty() || fileIdentity(part).isEmpty())
        return {};
    // Looked at through a descriptor of its own, so identity and proof are of one file.
    const int fd = ::open(QFile::encodeName(part).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    const QString now = openFileIdentity(fd);
    const QString was = identityOfRecord(recorded);
    const QString proof = proofOfRecord(recorded);
    bool same = !now.isEmpty() && now == was;
    if (!same && !now.isEmpty()) {
        // "major:minor:inode[:birth]": all but the device as recorded, on the folder's device.
        const QStringList wasParts = was.split(u':');
        const QStringList isParts = now.split(u':');
        same = wasParts.size() >= 3 && wasParts.size() == isParts.size() && wasParts.mid(2) == isParts.mid(2)
               && deviceOf(QFileInfo(part).path()) == isParts.at(0) + u':' + isParts.at(1);
    }
    same = same && proofHolds(fd, now, proof, landed);
    ::close(fd);
    if (!same)
        return {};
    return proof.isEmpty() ? now : now + u'|' + proof;
}

bool SimTransferModule::isRecordedPart(int fd, const QString &record)
{
    const QString now = openFileIdentity(fd);
    return !now.isEmpty() && now == identityOfRecord(record) && proofHolds(fd, now, proofOfRecord(record));
}

QString SimTransferModule::partRecordNow(int fd, const QString &record)
{
    // Only a digest follows the bytes; a mark, or no proof at all, stays as it is.
    const QString proof = proofOfRecord(record);
    if (proofPart(proof, QLatin1String("h:")).isEmpty())
        return record;
    const QString head = headProof(fd);
    if (head.isEmpty())
        return record;
    const QString mark = proofPart(proof, QLatin1String("x:"));
    return identityOfRecord(record) + u'|' + (mark.isEmpty() ? head : mark + u'|' + head);
}

void SimTransferModule::unmarkPart(int fd)
{
    // Landed, the file is the user's: it carries no mark of the service's along into copies,
    // which could otherwise pass for a part.
    if (!g_noMarks && ::fremovexattr(fd, kPartMark) != 0 && errno != ENODATA && errno != ENOTSUP)
        qWarning("transfer service: the mark of a landed download could not be removed: %s", std::strerror(errno));
}

bool SimTransferModule::isLandedPart(const QString &part, const QString &landed, const QString &record, qint64 total)
{
    // The part itself is gone, and the file it became is that very file, at the task's size
    // (its mark removed as it was put in place, or not yet).
    return !record.isEmpty() && !pathExists(part) && QFileInfo(landed).size() == total
           && !partIdentityNow(landed, record, true).isEmpty();
}

SimFileVersion SimTransferModule::sourceVersion(const QString &path)
{
    // A version taken within a clock step of its change time could name the next one too:
    // the file is looked at again once that step has passed, a few times at most.
    SimFileVersion version = SimFileVersion::ofPath(path);
    for (int looks = 0; looks < 4 && version.valid() && !version.settled; ++looks) {
        const qint64 step = SimFileStamp::timeStepNanoseconds(version.changed);
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(step, 2100000000)));
        version = SimFileVersion::ofPath(path);
    }
    return version;
}

void SimTransferModule::setFileSystemLimits(bool noBirthTimes, bool noExtendedAttributes)
{
    g_noBirthTimes = noBirthTimes;
    g_noMarks = noExtendedAttributes;
}

} // namespace kv::sim
