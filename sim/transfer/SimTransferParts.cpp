#include "sim/transfer/SimTransferParts.h"
#include "sim/transfer/SimTransferJournal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr int kMaxNameTries = 10000;
// The mark the service sets on the part files it makes, and how many of a part's first bytes
// its digest covers where no mark can be set.
constexpr char kPartMark[] = "user.kv.part";
constexpr qint64 kHeadProofBytes = SimTransferParts::kPartProofBytes;
constexpr int kMaxNameBytes = 255;

std::atomic<bool> g_noBirthTimes{false};
QMutex g_removalProbeMutex;
std::function<void(const QString &)> g_removalProbe;
std::function<void(const QString &)> g_landingProbe;
std::function<void(const QString &, SimTransferParts::LandingStep)> g_landingStepProbe;
std::function<void(const QString &, bool)> g_lookProbe;
std::atomic<bool> g_noMarks{false};
std::atomic<bool> g_noReplaceMoveMissing{false};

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

// The longest name, in bytes, a file in `folder` may have.
int nameLimitOf(const QString &folder)
{
    const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<int>(std::min<long>(limit, 4096)) : kMaxNameBytes;
}

// Takes the last character off a text, a pair of surrogates as one.
void chopCharacter(QString &text)
{
    text.chop(text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() ? 2 : 1);
}

// "photo.jpg" -> "photo(1).jpg"; a name without an extension, or one that only starts
// with a dot, gets the number at its end. A name the number would make longer than the
// folder's limit (`maxBytes`) gives up the end of its stem, as a part's name does, so a name
// already at the limit still has free names beside it. A folder's name has no extension: the
// number goes at its end ("photos.2024" -> "photos.2024(1)").
QString landingName(const QString &name, int number, int maxBytes, bool folder = false)
{
    if (number == 0)
        return name;
    const qsizetype dot = folder ? -1 : name.lastIndexOf(u'.');
    QString stem = dot > 0 ? name.left(dot) : name;
    QString extension = dot > 0 ? name.mid(dot) : QString();
    const QString mark = QStringLiteral("(%1)").arg(number);
    const auto bytes = [&] { return QFile::encodeName(stem + mark + extension).size(); };
    while (bytes() > maxBytes && !stem.isEmpty())
        chopCharacter(stem);
    while (bytes() > maxBytes && !extension.isEmpty())
        chopCharacter(extension);
    return stem + mark + extension;
}

// The folder a file lies in, opened to look at the file in it (O_PATH): the descriptor stays
// that folder wherever it is moved. -1 when it cannot be opened (errno says why).
int openFolderOf(const QString &path)
{
    return ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The folder `folder` below `top` (the folder the user chose for the download, which may itself
// be a link, or lie below one), opened one component at a time below `top`, following no link
// there: a folder on the way swapped for a link since the target was looked at is refused
// (ENOTDIR), never gone through. A folder not below `top` is opened as it is.
int openFolderBelow(const QString &top, const QString &folder)
{
    const QString base = QDir::cleanPath(top);
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    if (top.isEmpty() || (folder != base && !folder.startsWith(prefix)))
        return ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int opened = ::open(QFile::encodeName(base).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const QStringList components = folder == base ? QStringList() : folder.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (opened < 0)
            break;
        const int below = ::openat(opened, QFile::encodeName(component).constData(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(opened);
        opened = below;
        errno = error;
    }
    return opened;
}

// A file as its folder, opened, and its own name in that folder. What the service does to a
// part, or to the file it lands as, it does by the name in the folder so opened: only the name
// is held to the limit on a name, never the whole path to the limit on a path, so a part whose
// name is 17 bytes longer than its file's (or more, up to the limit on a name) is made, found
// and moved in a folder whose own path leaves no 17 bytes under that limit.
struct InFolder
{
    explicit InFolder(const QString &path)
        : fd(openFolderOf(path))
        , name(QFile::encodeName(QFileInfo(path).fileName()))
    {
    }
    ~InFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    InFolder(const InFolder &) = delete;
    InFolder &operator=(const InFolder &) = delete;
    explicit operator bool() const { return fd >= 0; }

    int fd;
    QByteArray name;
};

// Whether anything, a link too, is at `path`, looked at in its folder.
bool pathExists(const QString &path)
{
    const InFolder at(path);
    struct stat status {};
    return at && ::fstatat(at.fd, at.name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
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

// The device of what an open descriptor refers to, as an identity names it; empty when it
// cannot be told.
QString deviceOfOpen(int fd)
{
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) != 0)
        return {};
    return deviceText(status.stx_dev_major, status.stx_dev_minor);
}

// Whether the folder open as `folder` is the one at `path` now, reached through the same mount
// (a folder mounted over it, read-only say, is not where a file moved through the descriptor
// would show).
bool isFolderAt(int folder, const QString &path)
{
    struct statx opened {};
    struct statx there {};
    constexpr unsigned kMask = STATX_TYPE | STATX_INO | STATX_MNT_ID;
    if (::statx(folder, "", AT_EMPTY_PATH, kMask, &opened) != 0
        || ::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, kMask, &there) != 0 || !S_ISDIR(there.stx_mode))
        return false;
    const bool mounts = (opened.stx_mask & there.stx_mask & STATX_MNT_ID) != 0;
    return opened.stx_dev_major == there.stx_dev_major && opened.stx_dev_minor == there.stx_dev_minor
           && opened.stx_ino == there.stx_ino && (!mounts || opened.stx_mnt_id == there.stx_mnt_id);
}

void landingStep(const QString &folder, SimTransferParts::LandingStep step);

// Moves `from` to `to`, both in the folder open as `folder`, in one step that replaces nothing:
// nothing is made at `to` before the file is there, so a move that fails (the folder turned
// read-only, or went away) leaves no empty file behind. 0, or the errno it failed with.
// `shown` names `to` in the log.
int moveIn(int folder, const QByteArray &from, const QByteArray &to, const QString &shown)
{
    const bool moved = !g_noReplaceMoveMissing
                       && ::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0;
    if (moved)
        return 0;
    if (g_noReplaceMoveMissing)
        errno = EINVAL;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // A file system that cannot move without replacing (NFS, some FUSE homes): a second link
    // to the file takes the name, which it never replaces, and the file's own name then goes.
    // The name holds the whole file from its first moment, so a folder that turns read-only
    // between the two steps leaves the file whole at both names, never an empty one: the
    // landing fails with the folder's words, and the next try finds the name already holding
    // this very file and only takes the old name away.
    if (::linkat(folder, from.constData(), folder, to.constData(), 0) == 0) {
        landingStep(QFileInfo(shown).path(), SimTransferParts::LandingStep::NameTaken);
        if (::unlinkat(folder, from.constData(), 0) == 0)
            return 0;
        const int error = errno;
        ::unlinkat(folder, to.constData(), 0); // back as it was, where the folder lets it
        return error;
    }
    if (errno == EEXIST) {
        // The name holds this very file already: an earlier try linked it there and could not
        // take the old name away.
        struct stat there {};
        struct stat file {};
        if (::fstatat(folder, to.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0
            && ::fstatat(folder, from.constData(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)
            && there.st_dev == file.st_dev && there.st_ino == file.st_ino)
            return ::unlinkat(folder, from.constData(), 0) == 0 ? 0 : errno;
        return EEXIST;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK)
        return errno;
    // Nor links (some FUSE homes): the name is claimed first, created exclusively, and the
    // file moved over that empty claim.
    const int claim = ::openat(folder, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (claim < 0)
        return errno;
    ::close(claim);
    if (::renameat(folder, from.constData(), folder, to.constData()) == 0)
        return 0;
    const int error = errno;
    if (::unlinkat(folder, to.constData(), 0) != 0)
        qWarning("transfer service: the empty file %s claimed for a download could not be removed: %s",
                 qUtf8Printable(shown), std::strerror(errno));
    return error;
}

// SimTransferParts::partIdentityNow() of the file `name` in the folder open as `folder`.
QString partIdentityIn(int folder, const QByteArray &name, const QString &recorded, bool landed)
{
    if (recorded.isEmpty() || identityAt(folder, name, AT_SYMLINK_NOFOLLOW).isEmpty())
        return {};
    // Looked at through a descriptor of its own, so identity and proof are of one file.
    const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    const QString now = SimTransferParts::openFileIdentity(fd);
    const QString was = identityOfRecord(recorded);
    const QString proof = proofOfRecord(recorded);
    bool same = !now.isEmpty() && now == was;
    if (!same && !now.isEmpty()) {
        // "major:minor:inode[:birth]": all but the device as recorded, on the folder's device.
        const QStringList wasParts = was.split(u':');
        const QStringList isParts = now.split(u':');
        same = wasParts.size() >= 3 && wasParts.size() == isParts.size() && wasParts.mid(2) == isParts.mid(2)
               && deviceOfOpen(folder) == isParts.at(0) + u':' + isParts.at(1);
    }
    same = same && proofHolds(fd, now, proof, landed);
    ::close(fd);
    if (!same)
        return {};
    return proof.isEmpty() ? now : now + u'|' + proof;
}

// Calls setLandingStepProbe()'s probe, if any, as a landing reaches one of its steps.
void landingStep(const QString &folder, SimTransferParts::LandingStep step)
{
    std::function<void(const QString &, SimTransferParts::LandingStep)> probe;
    {
        QMutexLocker locker(&g_removalProbeMutex);
        probe = g_landingStepProbe;
    }
    if (probe)
        probe(folder, step);
}

// Calls setPartLookProbe()'s probe, if any, as a removal reaches one of its steps.
void lookedAt(const QString &part, bool proved)
{
    std::function<void(const QString &, bool)> probe;
    {
        QMutexLocker locker(&g_removalProbeMutex);
        probe = g_lookProbe;
    }
    if (probe)
        probe(part, proved);
}

} // namespace

SimTransferParts::SimTransferParts(Ties ties)
    : m_ties(std::move(ties))
{
}

bool SimTransferParts::isLandingName(const QString &name)
{
    // One plain component, as the service itself chose it.
    return !name.isEmpty() && !name.contains(u'/') && name != u'.' && name != QStringLiteral("..")
           && !name.endsWith(kPartSuffix);
}

std::optional<QString> SimTransferParts::claimFreeName(const QString &folder, const QString &name)
{
    if (name.isEmpty() || name.contains(u'/') || name == u'.' || name == QStringLiteral(".."))
        return std::nullopt;
    const int limit = nameLimitOf(folder);
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = folder + u'/' + landingName(name, number, limit);
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        if (!pathExists(candidate))
            return std::nullopt; // not taken, yet not creatable: the folder refuses
    }
    return std::nullopt;
}

void SimTransferParts::notePart(const SimTransferTaskPtr &task, const QString &part, const QString &identity,
                                 const QString &relative)
{
    QMutexLocker locker(m_ties.mutex);
    const bool known = task->parts.contains(part);
    if (known && task->partIds.value(part) == identity && task->partFor.value(part) == relative)
        return;
    if (!known)
        task->parts.append(part);
    if (m_ties.names)
        m_ties.names->notePart(task, part);
    task->partIds.insert(part, identity);
    task->partFor.insert(part, relative);
    m_ties.journalChanged(task);
    SimTransferJournal::noted(QStringLiteral("part:") + part);
}

void SimTransferParts::notePartSource(const SimTransferTaskPtr &task, const QString &part, const QString &validator)
{
    QMutexLocker locker(m_ties.mutex);
    if (task->partSources.contains(part) && task->partSources.value(part) == validator)
        return;
    task->partSources.insert(part, validator);
    m_ties.journalChanged(task);
}

void SimTransferParts::forgetPart(const SimTransferTaskPtr &task, const QString &part)
{
    QMutexLocker locker(m_ties.mutex);
    task->partIds.remove(part);
    task->partFor.remove(part);
    task->partSources.remove(part);
    if (task->parts.removeAll(part) > 0)
        m_ties.journalChanged(task);
}

std::optional<std::pair<QString, QString>> SimTransferParts::recordedPart(const SimTransferTaskPtr &task, const QString &relative,
                                                                           const QString &target) const
{
    // A part an older run recorded carries no file of its own: it was "<target>.kvpart".
    const QString named = target + kPartSuffix;
    QMutexLocker locker(m_ties.mutex);
    for (const QString &part : std::as_const(task->parts)) {
        const auto becomes = task->partFor.constFind(part);
        if (becomes != task->partFor.cend() ? *becomes == relative : part == named)
            return std::make_pair(part, task->partIds.value(part));
    }
    return std::nullopt;
}

QStringList SimTransferParts::partsNotFor(const SimTransferTaskPtr &task, const QSet<QString> &relatives,
                                          const QString &folder) const
{
    // An older run's part is the file it becomes with ".kvpart" after it, under the folder as
    // its canonical path: one named otherwise is not known to be for any file, and is kept.
    const QString base = folder.endsWith(u'/') ? folder : folder + u'/';
    const auto oldFormFor = [&](const QString &part) -> std::optional<QString> {
        if (folder.isEmpty() || !part.startsWith(base) || !part.endsWith(kPartSuffix))
            return std::nullopt;
        const QString relative = part.mid(base.size(), part.size() - base.size() - kPartSuffix.size());
        if (relative.isEmpty())
            return std::nullopt;
        return relative;
    };
    QStringList parts;
    QMutexLocker locker(m_ties.mutex);
    for (const QString &part : std::as_const(task->parts)) {
        const auto becomes = task->partFor.constFind(part);
        const std::optional<QString> relative = becomes != task->partFor.cend() ? std::optional<QString>(*becomes)
                                                                                : oldFormFor(part);
        if (relative && !relatives.contains(*relative))
            parts.append(part);
    }
    return parts;
}

int SimTransferParts::makePart(const QString &target, const QString &within, QString &part, QString &record) const
{
    const QFileInfo targetInfo(target);
    const auto recorded = [this](const QString &candidate) {
        QMutexLocker locker(m_ties.mutex);
        return m_ties.names && m_ties.names->partRecorded(candidate);
    };
    // Made, looked for and written in its folder as opened here, by its name alone: the whole
    // path of a part may be longer than a path may be (its name is 17 bytes longer than its
    // file's) wherever its folder's own path is not.
    const int folder = openFolderBelow(within, targetInfo.path());
    if (folder < 0)
        return -1;
    const auto closeFolder = qScopeGuard([folder] { ::close(folder); });
    // ".<name>.<random>.kvpart", the name shortened as much as the folder's limit on a name asks.
    constexpr int kRandomChars = 8;
    QString name = targetInfo.fileName();
    const auto nameBytes = [&name] {
        return QFile::encodeName(name).size() + 2 + kRandomChars + kPartSuffix.size();
    };
    const int limit = nameLimitOf(targetInfo.path());
    while (nameBytes() > limit && !name.isEmpty())
        chopCharacter(name);
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString partName = QStringLiteral(".") + name + u'.' + randomText(kRandomChars) + kPartSuffix;
        const QString candidate = targetInfo.path() + u'/' + partName;
        const QByteArray encoded = QFile::encodeName(partName);
        // A name another task records stays its own even while nothing is there.
        struct stat there {};
        if (recorded(candidate) || ::fstatat(folder, encoded.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        const int fd = ::openat(folder, encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

void SimTransferParts::chooseLanding(const SimTransferTaskPtr &task, const QString &target, bool folder)
{
    // The first free "name(n).ext" that no other unfinished download of the service has
    // chosen in the same folder; claimed only when the file is whole.
    const QFileInfo targetInfo(target);
    const QString name = targetInfo.fileName();
    const int limit = nameLimitOf(targetInfo.path());
    QMutexLocker locker(m_ties.mutex);
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = landingName(name, number, limit, folder);
        if ((!m_ties.names || !m_ties.names->landingChosenBeside(*task, candidate))
            && !pathExists(targetInfo.path() + u'/' + candidate)) {
            task->landedName = candidate;
            landingNoted(task);
            m_ties.journalChanged(task); // after a kill the row still names it
            return;
        }
    }
}

void SimTransferParts::landingNoted(const SimTransferTaskPtr &task)
{
    if (m_ties.names)
        m_ties.names->noteLanding(task);
}

SimTransferParts::Landing SimTransferParts::putInPlace(int held, const QString &part, const QString &name,
                                                     const QString &chosen, const std::function<bool()> &stillWanted)
{
    Landing landing;
    const auto failed = [&landing](int error) {
        landing.outcome = Landing::Outcome::Failed;
        landing.error = error;
        return landing;
    };
    const auto notThere = [&landing] {
        landing.outcome = Landing::Outcome::NotThere;
        return landing;
    };
    struct stat heldStatus {};
    if (held < 0 || ::fstat(held, &heldStatus) != 0)
        return failed(held < 0 ? EBADF : errno);
    const QString folderPath = QFileInfo(part).path();
    const QByteArray partName = QFile::encodeName(QFileInfo(part).fileName());
    // Its folder opened once: looked for, proved and moved in the folder as it was opened here,
    // the part never stands for whatever a folder put at that path since holds under its name.
    const int folder = openFolderOf(part);
    if (folder < 0)
        return notThere(); // its folder gone (removed, renamed away) with it
    const auto closeFolder = qScopeGuard([folder] { ::close(folder); });
    landingStep(folderPath, LandingStep::Opened);
    // Only the file this run wrote, looked at while the run still holds it open: no other file
    // has its inode meanwhile.
    struct stat status {};
    if (::fstatat(folder, partName.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
        || status.st_dev != heldStatus.st_dev || status.st_ino != heldStatus.st_ino)
        return notThere();
    std::function<void(const QString &)> probe;
    {
        QMutexLocker locker(&g_removalProbeMutex);
        probe = g_landingProbe;
    }
    if (probe)
        probe(folderPath);
    // The folder opened is still the one at the path the user chose: one moved away with the
    // part in it (and maybe another put in its place) takes no file the user would look for
    // where it no longer is.
    if (!isFolderAt(folder, folderPath))
        return notThere();
    const auto moveTo = [&](const QString &candidate) {
        return moveIn(folder, partName, QFile::encodeName(candidate), folderPath + u'/' + candidate);
    };
    const auto placedAs = [&](const QString &candidate) {
        landingStep(folderPath, LandingStep::Moved);
        landing.path = folderPath + u'/' + candidate;
        landing.outcome = Landing::Outcome::Placed;
        if (!stillWanted || stillWanted())
            return landing;
        // Let go while it was being put in place (the move is not done under the service's
        // mutex, which a disk that hangs would hold for the whole service): it goes back to
        // being the part, in the folder it landed in, while the file at its name is the one
        // that landed.
        landing.outcome = Landing::Outcome::LetGo;
        const QByteArray landedName = QFile::encodeName(candidate);
        struct stat now {};
        const bool same = ::fstatat(folder, landedName.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
                          && now.st_dev == heldStatus.st_dev && now.st_ino == heldStatus.st_ino;
        if (!same || moveIn(folder, landedName, partName, part) != 0)
            qWarning("transfer service: %s was put in place as its run was let go, and stays",
                     qUtf8Printable(landing.path));
        return landing;
    };
    if (!chosen.isEmpty() && isLandingName(chosen)) {
        const int error = moveTo(chosen);
        if (error == 0)
            return placedAs(chosen);
        if (error != EEXIST)
            return failed(error);
    }
    if (name.isEmpty() || name.contains(u'/') || name == u'.' || name == QStringLiteral(".."))
        return failed(EINVAL);
    const int limit = nameLimitOf(folderPath);
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = landingName(name, number, limit);
        const int error = moveTo(candidate);
        if (error == 0)
            return placedAs(candidate);
        if (error != EEXIST)
            return failed(error);
    }
    return failed(EEXIST);
}

void SimTransferParts::setNoReplaceMoveMissing(bool missing)
{
    g_noReplaceMoveMissing = missing;
}

void SimTransferParts::setLandingProbe(std::function<void(const QString &folder)> probe)
{
    QMutexLocker locker(&g_removalProbeMutex);
    g_landingProbe = std::move(probe);
}

void SimTransferParts::setLandingStepProbe(std::function<void(const QString &folder, LandingStep step)> probe)
{
    QMutexLocker locker(&g_removalProbeMutex);
    g_landingStepProbe = std::move(probe);
}

void SimTransferParts::setPartRemovalProbe(std::function<void(const QString &part)> probe)
{
    QMutexLocker locker(&g_removalProbeMutex);
    g_removalProbe = std::move(probe);
}

void SimTransferParts::setPartLookProbe(std::function<void(const QString &part, bool proved)> probe)
{
    QMutexLocker locker(&g_removalProbeMutex);
    g_lookProbe = std::move(probe);
}

void SimTransferParts::dropParts(const QStringList &parts, const QHash<QString, QString> &ids)
{
    // Looking at a part (its proof is read) and removing it is disk work: a disk that stopped
    // answering must hold neither the service's mutex nor the thread that answers its requests,
    // only a worker of its own.
    if (parts.isEmpty())
        return;
    const auto settled = m_ties.settled;
    const auto remove = [parts, ids, settled] {
        const QStringList later = removeParts(parts, ids);
        QStringList done;
        for (const QString &part : parts) {
            if (!later.contains(part))
                done.append(part);
        }
        if (!done.isEmpty() && settled)
            settled(done, ids);
    };
    if (!m_ties.runAside(remove))
        remove(); // closing: nothing else runs any more
}

QStringList SimTransferParts::removeParts(const QStringList &parts, const QHash<QString, QString> &ids)
{
    std::function<void(const QString &)> probe;
    {
        QMutexLocker locker(&g_removalProbeMutex);
        probe = g_removalProbe;
    }
    QStringList later;
    for (const QString &part : parts) {
        if (probe)
            probe(part);
        // Only the file the service made: one put there since under the same name is not.
        const QString made = ids.value(part);
        if (part.endsWith(kPartSuffix) && !made.isEmpty() && removePart(part, made) == Removal::Later)
            later.append(part);
    }
    return later;
}

namespace {

// Removes the file `part` names when `isOurs` proves it the service's (given the folder as it
// was opened here, the name in it, and what lies there).
SimTransferParts::Removal removeIn(const QString &part,
                                   const std::function<bool(int folder, const QByteArray &name, const struct stat &status)> &isOurs)
{
    using Removal = SimTransferParts::Removal;
    // Its folder gone along with it (renamed away, or on a disk not mounted now) may come back.
    const int folder = openFolderOf(part);
    if (folder < 0)
        return Removal::Later;
    const auto closeFolder = qScopeGuard([folder] { ::close(folder); });
    // Looked at, proved and removed in the folder as it was opened here: a folder renamed away
    // as the part is looked at takes the part along, and looked for at its path again it would
    // seem no file of the service's, or one removed already, while it lies on in the folder;
    // and whatever came to the path meanwhile (a folder of the user's moved there, holding a
    // file of that name) is never the one removed.
    const QByteArray name = QFile::encodeName(QFileInfo(part).fileName());
    struct stat status {};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Removal::Gone : Removal::Later; // a folder that is there without it has lost it
    lookedAt(part, false);
    if (!S_ISREG(status.st_mode) || !isOurs(folder, name, status))
        return Removal::NotOurs;
    lookedAt(part, true);
    if (::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT)
        return Removal::Removed;
    qInfo("transfer service: the part file %s could not be removed (%s)", qUtf8Printable(part), std::strerror(errno));
    return Removal::Later;
}

} // namespace

SimTransferParts::Removal SimTransferParts::removePart(const QString &part, const QString &made, qint64 most)
{
    return removeIn(part, [&](int folder, const QByteArray &name, const struct stat &status) {
        return !partIdentityIn(folder, name, made, false).isEmpty() && (most < 0 || status.st_size <= most);
    });
}

SimTransferParts::Removal SimTransferParts::removeHeldPart(const QString &part, int fd)
{
    struct stat held {};
    if (fd < 0 || ::fstat(fd, &held) != 0)
        return Removal::Later;
    // While it is held open its inode cannot go to another file: the same inode is that file.
    return removeIn(part, [&held](int, const QByteArray &, const struct stat &status) {
        return status.st_dev == held.st_dev && status.st_ino == held.st_ino;
    });
}

QString SimTransferParts::fileIdentity(const QString &path)
{
    const InFolder at(path);
    return at ? identityAt(at.fd, at.name, AT_SYMLINK_NOFOLLOW) : QString();
}

qint64 SimTransferParts::fileSize(const QString &path)
{
    const InFolder at(path);
    struct stat status {};
    if (!at || ::fstatat(at.fd, at.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

int SimTransferParts::openPart(const QString &part)
{
    const InFolder at(part);
    if (!at)
        return -1;
    return ::openat(at.fd, at.name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

QString SimTransferParts::openFileIdentity(int fd)
{
    return fd < 0 ? QString() : identityAt(fd, QByteArray(""), AT_EMPTY_PATH);
}

bool SimTransferParts::isRemoved(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_nlink == 0;
}

QString SimTransferParts::partIdentityNow(const QString &part, const QString &recorded, bool landed)
{
    if (recorded.isEmpty())
        return {};
    const int folder = openFolderOf(part);
    if (folder < 0)
        return {};
    const QString now = partIdentityIn(folder, QFile::encodeName(QFileInfo(part).fileName()), recorded, landed);
    ::close(folder);
    return now;
}

bool SimTransferParts::isRecordedPart(int fd, const QString &record)
{
    const QString now = openFileIdentity(fd);
    return !now.isEmpty() && now == identityOfRecord(record) && proofHolds(fd, now, proofOfRecord(record));
}

QString SimTransferParts::partRecordNow(int fd, const QString &record)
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

void SimTransferParts::unmarkPart(int fd)
{
    // Landed, the file is the user's: it carries no mark of the service's along into copies,
    // which could otherwise pass for a part.
    if (!g_noMarks && ::fremovexattr(fd, kPartMark) != 0 && errno != ENODATA && errno != ENOTSUP)
        qWarning("transfer service: the mark of a landed download could not be removed: %s", std::strerror(errno));
}

bool SimTransferParts::isLandedPart(const QString &part, const QString &landed, const QString &record, qint64 total)
{
    // The part itself is gone, and the file it became is that very file, at the task's size
    // (its mark removed as it was put in place, or not yet).
    return !record.isEmpty() && !pathExists(part) && fileSize(landed) == total
           && !partIdentityNow(landed, record, true).isEmpty();
}

QString SimTransferParts::landedAs(const QString &part, const QString &target, const QString &record)
{
    if (record.isEmpty() || pathExists(part))
        return {};
    const QFileInfo targetInfo(target);
    const int limit = nameLimitOf(targetInfo.path());
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = targetInfo.path() + u'/' + landingName(targetInfo.fileName(), number, limit);
        // Names are taken in turn: the first free one is past any the part could have taken.
        if (!pathExists(candidate))
            break;
        if (!partIdentityNow(candidate, record, true).isEmpty())
            return candidate;
    }
    return {};
}

void SimTransferParts::setFileSystemLimits(bool noBirthTimes, bool noExtendedAttributes)
{
    g_noBirthTimes = noBirthTimes;
    g_noMarks = noExtendedAttributes;
}

} // namespace kv::sim
