#include "app/utilities/KVFunctionTools.h"

#include "media/common/MediaShellServices.h"
#include "platform/core/Folders.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// This desktop has no sandbox, so the store is the sandbox: outside the application's own
// folders and the default download folder, an item is reachable only when the user chose it
// (or a folder holding it) and a stored bookmark still names that very file. "The item
// opens" is never a grant: another account's request for a file this user can read must
// find nothing. A bookmark holds the item's canonical path and its identity (device, inode,
// type, birth time, generation, file handle), so a file put in the place of the chosen one is
// not taken for it, and a code over all of it with a key only this client holds, so a record that
// anything else put in the store grants nothing. The folder layout, the file names, the
// counts and the log texts are those the transfer manager and the sign-in chain rely on.

namespace {

// A bookmark is one path; anything longer than the longest path is not one.
constexpr qint64 kMaxBookmarkBytes = 4 * 4096;

void writeLog(const QString &text)
{
    KVSDKTools::writeTransmitFileToDownloadDir(text);
}

QString accessKind(bool isForAllUser)
{
    return isForAllUser ? QStringLiteral("用户设置的下载文件夹权限") : QStringLiteral("普通文件权限");
}

QString bookmarkKind(bool isForAllUser)
{
    return isForAllUser ? QStringLiteral("用户设置的下载文件夹权限标签") : QStringLiteral("普通文件权限标签");
}

QString systemErrorLine(int error, int result)
{
    return QStringLiteral("\n系统错误：%1 fh=%2").arg(QString::fromLocal8Bit(std::strerror(error))).arg(result);
}

// The bytes a file system call gets for a path; none when the text holds a NUL or does not
// survive the trip to the file system's encoding and back (it would name another item).
std::optional<QByteArray> nativePath(const QString &path)
{
    if (path.isEmpty() || path.contains(QChar(0)))
        return std::nullopt;
    QByteArray native = QFile::encodeName(path);
    if (QFile::decodeName(native) != path)
        return std::nullopt;
    return native;
}

bool exists(const QString &path)
{
    return nativePath(path) && QFileInfo::exists(path);
}

// The real location of an existing item (links followed, "." and ".." gone), as
// QFileInfo::canonicalFilePath gives it, but asked of the kernel in one walk of the path:
// reading the links component by component costs a call to the file system for each
// folder on the way, and every path a transfer opens is checked this way. The item is
// opened as a path only (which reads nothing and does nothing to a pipe or a device) and
// its descriptor's link read back. Where that cannot answer (no /proc, an item deleted
// meanwhile, a name the file system's encoding does not carry) the walk answers instead.
QString realPath(const QString &path)
{
    const auto native = nativePath(path);
    if (!native)
        return {};
    const int fd = ::open(native->constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return {};
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    ::close(fd);
    if (length > 0 && length < qsizetype(sizeof target) && target[0] == '/') {
        const QByteArray bytes(target, qsizetype(length));
        const QString real = QFile::decodeName(bytes);
        if (!bytes.endsWith(" (deleted)") && QFile::encodeName(real) == bytes)
            return real;
    }
    return QFileInfo(path).canonicalFilePath();
}

// open(2) and close again; O_NONBLOCK so a named pipe cannot hold the caller forever.
// Answers the result of open and keeps errno for the caller's log.
int openAndClose(const QString &path, int flags, int *error)
{
    const auto native = nativePath(path);
    if (!native) {
        *error = EINVAL;
        return -1;
    }
    const int fd = ::open(native->constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    *error = errno;
    if (fd >= 0)
        ::close(fd);
    return fd;
}

// A user or box name as one folder name: kept when it already is one safe component (and
// holds no '%'), escaped otherwise, so a name from the box never leads outside the store and
// escaped names never meet kept ones.
QString folderComponent(const QString &name)
{
    bool safe = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && name.size() <= 200;
    for (const QChar c : name) {
        if (!safe)
            break;
        safe = c != u'/' && c != u'\\' && c != u'%' && c.category() != QChar::Other_Control && !c.isSurrogate();
    }
    return safe ? name : kv::media::MediaShellServices::safeComponent(name);
}

QString pathKey(const QString &path)
{
    return KVSDKTools::md5ForString(path);
}

QString bookmarkFile(const QString &folder, const QString &key)
{
    return QStringLiteral("%1/%2").arg(folder, key);
}

bool hasBookmarkFile(const QString &folder, const QString &key)
{
    const QFileInfo info(bookmarkFile(folder, key));
    return info.exists() && info.isFile();
}

QByteArray readBookmark(const QString &folder, const QString &key)
{
    QFile file(bookmarkFile(folder, key));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(kMaxBookmarkBytes + 1);
}

// The ancestors of a path from the outermost to the nearest, never the root itself.
QStringList ancestors(const QString &path)
{
    QStringList list;
    QString current = path;
    for (;;) {
        const QString parent = KVFunctionTools::deletingLastPathComponent(current);
        if (parent.size() <= 1 || parent == current)
            break;
        list.prepend(parent);
        current = parent;
    }
    return list;
}

using Identity = KVFunctionTools::ItemIdentity;

constexpr qsizetype kKeyBytes = 32;

QString storeBase()
{
    return KVFunctionTools::ourAppDocumentArea() + QStringLiteral("/korviCloud.bookMark");
}

// The key the records are signed with: 32 random bytes in a file of the user's own, closed
// to every other account, beside the user defaults. A keyring is not always there, and a
// key that lived only in memory would void every record at the next start.
QString keyFilePath()
{
    return kv::Folders::preferences() + QStringLiteral("/kvclient.bookmarks.key");
}

std::optional<QByteArray> readKeyFile(const QByteArray &native)
{
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    QByteArray key(kKeyBytes, '\0');
    const bool good = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & 077) == 0 && status.st_size == kKeyBytes && ::read(fd, key.data(), kKeyBytes) == kKeyBytes;
    ::close(fd);
    if (!good)
        return std::nullopt;
    return key;
}

QMutex g_keyMutex;
QString g_keyPath;
QByteArray g_key;

std::optional<QByteArray> recordKey()
{
    const QString path = keyFilePath();
    QMutexLocker locker(&g_keyMutex);
    if (path == g_keyPath && g_key.size() == kKeyBytes)
        return g_key;
    kv::Folders::ensure(kv::Folders::preferences());
    const QByteArray native = QFile::encodeName(path);
    std::optional<QByteArray> key = readKeyFile(native);
    if (!key) {
        // None yet, or a file that is not the user's own closed one: a new key, put in place
        // whole. Records signed with any other no longer count.
        QByteArray fresh(kKeyBytes, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(fresh.data()), kKeyBytes / 4);
        QByteArray temporary = native + ".XXXXXX";
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, fresh.constData(), kKeyBytes) == kKeyBytes
            && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.constData(), native.constData()) != 0) {
            ::unlink(temporary.constData());
            return std::nullopt;
        }
        key = readKeyFile(native);
        if (!key)
            return std::nullopt;
    }
    g_keyPath = path;
    g_key = *key;
    return key;
}

// Where a record lies: its folder inside the store and its file name. The code covers it,
// so a record moved to another place, or to the download folders' store, counts nowhere.
QString recordPlace(const QString &folder, const QString &key)
{
    const QString base = storeBase();
    return (folder.startsWith(base) ? folder.mid(base.size()) : folder) + u'/' + key;
}

// The fields a record's code covers. A record with a type is of this store; one without is
// of the store before, which also kept the item's last status change: its records still
// count, and their change time is no longer read.
const char *const kRecordFields[] = {"path", "device", "inode", "type", "born", "generation", "handle"};
const char *const kEarlierRecordFields[] = {"path", "device", "inode", "born", "generation", "changed"};

bool isEarlierRecord(const QJsonObject &record)
{
    return !record.contains(QStringLiteral("type"));
}

QByteArray recordCode(const QByteArray &key, const QString &place, const QJsonObject &record)
{
    const bool earlier = isEarlierRecord(record);
    QByteArray message = (earlier ? QByteArrayLiteral("kvclient bookmark 2\n") : QByteArrayLiteral("kvclient bookmark 3\n"))
        + place.toUtf8() + '\n';
    const auto add = [&](const char *field) { message += record.value(QLatin1String(field)).toString().toUtf8() + '\n'; };
    if (earlier)
        std::for_each(std::begin(kEarlierRecordFields), std::end(kEarlierRecordFields), add);
    else
        std::for_each(std::begin(kRecordFields), std::end(kRecordFields), add);
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex();
}

bool sameCode(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

std::optional<QByteArray> bookmarkData(const QString &place, const QString &real, const Identity &identity)
{
    const auto key = recordKey();
    if (!key)
        return std::nullopt;
    QJsonObject record{{QStringLiteral("path"), real},
                       {QStringLiteral("device"), QString::number(identity.device)},
                       {QStringLiteral("inode"), QString::number(identity.inode)},
                       {QStringLiteral("type"), QString::number(identity.type)},
                       {QStringLiteral("born"), QString::number(identity.born)},
                       {QStringLiteral("generation"),
                        identity.hasGeneration ? QString::number(identity.generation) : QStringLiteral("")},
                       {QStringLiteral("handle"), QString::fromLatin1(identity.handle.toHex())}};
    record.insert(QStringLiteral("code"), QString::fromLatin1(recordCode(*key, place, record)));
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

enum class Resolution { Granted, Unreadable, Forged, Elsewhere, Replaced };

// The item a bookmark names, when it is one well-formed record this client wrote for this
// place (its code checks out), whose path still names an existing item, the very item it
// was made for (same identity), and the item the bookmark's key belongs to; null
// otherwise (garbage, a record of an older store or of anyone else, a path to another
// item, a vanished or replaced item).
QString resolveBookmark(const QByteArray &data, const QString &folder, const QString &madeFor, Resolution *outcome)
{
    *outcome = Resolution::Unreadable;
    if (data.isEmpty() || data.size() > kMaxBookmarkBytes)
        return {};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject record = document.object();
    const auto key = recordKey();
    const QByteArray code = record.value(QStringLiteral("code")).toString().toLatin1();
    if (!key || !sameCode(code, recordCode(*key, recordPlace(folder, pathKey(madeFor)), record))) {
        *outcome = Resolution::Forged;
        return {};
    }
    const QString path = record.value(QStringLiteral("path")).toString();
    const QString generation = record.value(QStringLiteral("generation")).toString();
    bool deviceOk = false;
    bool inodeOk = false;
    bool bornOk = false;
    bool generationOk = generation.isEmpty();
    bool typeOk = true;
    Identity stored;
    stored.device = record.value(QStringLiteral("device")).toString().toULongLong(&deviceOk);
    stored.inode = record.value(QStringLiteral("inode")).toString().toULongLong(&inodeOk);
    stored.born = record.value(QStringLiteral("born")).toString().toLongLong(&bornOk);
    stored.hasGeneration = !generation.isEmpty();
    if (stored.hasGeneration)
        stored.generation = generation.toULongLong(&generationOk);
    if (!isEarlierRecord(record)) {
        stored.type = record.value(QStringLiteral("type")).toString().toUInt(&typeOk);
        typeOk = typeOk && stored.type != 0;
        const QByteArray handle = record.value(QStringLiteral("handle")).toString().toLatin1();
        stored.handle = QByteArray::fromHex(handle);
        typeOk = typeOk && stored.handle.toHex() == handle;
    }
    if (!deviceOk || !inodeOk || !bornOk || !generationOk || !typeOk || !path.startsWith(u'/'))
        return {};
    const QString real = realPath(path);
    if (real.isEmpty())
        return {};
    if (real != path || real != realPath(madeFor)) {
        *outcome = Resolution::Elsewhere;
        return {};
    }
    const auto now = KVFunctionTools::itemIdentity(real);
    if (!now || !KVFunctionTools::isSameItem(stored, *now)) {
        *outcome = Resolution::Replaced;
        return {};
    }
    *outcome = Resolution::Granted;
    return real;
}

// Whether a real path lies in a folder downloads go into (or went into) that the bookmarked
// item holds: the one thing a download folder's bookmark opens to the transfer service.
bool liesInDownloadDestination(const QString &real, const QString &item)
{
    for (const QString &folder : KVFunctionTools::downloadDestinations()) {
        const QString destination = realPath(folder);
        if (!destination.isEmpty() && destination != QLatin1String("/")
            && KVFunctionTools::pathLiesUnder(destination, item) && KVFunctionTools::pathLiesUnder(real, destination))
            return true;
    }
    return false;
}

QString trimmedPath(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// One place a bookmark covering a path may be kept: the path itself or one of its ancestors,
// in one of the two stores.
struct Candidate
{
    QString keyPath;
    QString folder;
};

// Where to look for the bookmark that grants a path, in order: the path's own, then its
// ancestors from the outermost, in the store the caller names; then the same for the path
// the links lead to. A box user's request may also go through a download folder the user
// chose for every user, as the platform's sandbox lets one open access serve the whole
// process.
QList<Candidate> candidatesFor(const QString &path, const QString &real, const QStringList &folders)
{
    QStringList paths{path};
    paths += ancestors(path);
    if (!real.isEmpty() && real != path) {
        paths.append(real);
        paths += ancestors(real);
    }
    QList<Candidate> list;
    for (const QString &folder : std::as_const(folders)) {
        for (const QString &candidate : std::as_const(paths))
            list.append({candidate, folder});
    }
    return list;
}

// The real places the reach rules compare paths with, found once for a batch of paths: each
// costs a walk of the file system, and a batch must not pay it once per path.
struct Places
{
    QString store; // the bookmark store
    QString key;   // the file of the records' key
    QString dataArea;
    QStringList ownRoots; // the client's own folders outside the data area

    // The store and the key alone: all a check of the store needs.
    static Places ofStore()
    {
        Places places;
        places.store = QFileInfo(storeBase()).canonicalFilePath();
        places.key = QFileInfo(keyFilePath()).canonicalFilePath();
        return places;
    }

    static Places now()
    {
        Places places = ofStore();
        places.dataArea = QFileInfo(KVFunctionTools::ourAppDataArea()).canonicalFilePath();
        const QString caches = kv::Folders::caches();
        const QString documents = kv::Folders::documents();
        QStringList roots = KVFunctionTools::defaultDownloadPaths();
        roots << QStringList{
            caches + QStringLiteral("/korviCloud.ipodCache"),
            caches + QStringLiteral("/korviCloud.AlbumLivePhoto"),
            caches + QStringLiteral("/korviCloud.headPortraitCache"),
            documents + QStringLiteral("/korviCloud.document"),
            documents + QStringLiteral("/korviCloud.documentkorviDownload"),
        };
        for (const QString &root : roots) {
            const QString realRoot = QFileInfo(root).canonicalFilePath();
            if (!realRoot.isEmpty() && realRoot != QLatin1String("/"))
                places.ownRoots.append(realRoot);
        }
        return places;
    }

    bool inStore(const QString &real) const
    {
        if (real.isEmpty())
            return false;
        return (!store.isEmpty() && KVFunctionTools::pathLiesUnder(real, store)) || (!key.isEmpty() && real == key);
    }

    // Only the folders the client's own flows write into: the picture and document caches of
    // each box and user in the data area (never the data area itself, where the transfer
    // service keeps its journal), the default download folder, and in the documents and
    // cache folders, which every other program shares, the export, live-photo, head-portrait
    // and document folders. The bookmark store, the logs and the file list are none of them.
    bool inOwnFolders(const QString &real) const
    {
        if (real.isEmpty() || !real.startsWith(u'/') || inStore(real))
            return false;
        if (!dataArea.isEmpty() && real.startsWith(dataArea + u'/')) {
            const QStringList parts = real.mid(dataArea.size() + 1).split(u'/');
            const QString tiers[] = {kv::media::MediaShellServices::kOriginTier, kv::media::MediaShellServices::kMiddleTier,
                                     kv::media::MediaShellServices::kSmallTier, kv::media::MediaShellServices::kDocumentTier};
            return parts.size() > 2 && std::find(std::begin(tiers), std::end(tiers), parts.at(2)) != std::end(tiers);
        }
        return std::any_of(ownRoots.cbegin(), ownRoots.cend(),
                           [&real](const QString &root) { return KVFunctionTools::pathLiesUnder(real, root); });
    }
};

// The stores a caller's bookmarks may lie in: its own, and for a box user's request also the
// download folders' one; the download folders' store is always the last.
QStringList bookmarkFolders(bool isForAllUser)
{
    QStringList folders{KVFunctionTools::bookMarkFolderPath(isForAllUser)};
    if (!isForAllUser)
        folders.append(KVFunctionTools::bookMarkFolderPath(true));
    return folders;
}

// What one batch of paths learns of the store, kept for its other paths. The paths of a
// batch mostly lie under the same chosen folders: reading a record, checking its code and
// its item's identity and opening the item costs a dozen calls to the file system, which
// the batch pays once for each record, not once for each path. Nothing outlives the batch.
class Lookups
{
public:
    struct Resolved
    {
        QString item;
        Resolution outcome = Resolution::Unreadable;
    };
    struct Opened
    {
        int result = -1;
        int error = 0;
    };

    const QString &key(const QString &keyPath)
    {
        auto it = m_keys.find(keyPath);
        if (it == m_keys.end())
            it = m_keys.insert(keyPath, pathKey(keyPath));
        return *it;
    }

    const QByteArray &bookmark(const QString &folder, const QString &key)
    {
        const QString file = bookmarkFile(folder, key);
        auto it = m_bookmarks.find(file);
        if (it == m_bookmarks.end())
            it = m_bookmarks.insert(file, readBookmark(folder, key));
        return *it;
    }

    bool hasBookmark(const QString &folder, const QString &key)
    {
        const QString file = bookmarkFile(folder, key);
        auto it = m_present.find(file);
        if (it == m_present.end())
            it = m_present.insert(file, hasBookmarkFile(folder, key));
        return *it;
    }

    // The item the record `data` (read from `folder` for `madeFor`) grants.
    const Resolved &resolved(const QByteArray &data, const QString &folder, const QString &madeFor)
    {
        const QString place = folder + u'\n' + madeFor;
        auto it = m_resolved.find(place);
        if (it == m_resolved.end()) {
            Resolved resolved;
            resolved.item = resolveBookmark(data, folder, madeFor, &resolved.outcome);
            it = m_resolved.insert(place, resolved);
        }
        return *it;
    }

    // Whether a granted item opens; errno's value when it does not.
    Opened opened(const QString &item)
    {
        auto it = m_opened.find(item);
        if (it == m_opened.end()) {
            Opened opened;
            opened.result = openAndClose(item, O_RDONLY, &opened.error);
            it = m_opened.insert(item, opened);
        }
        return *it;
    }

private:
    QHash<QString, QString> m_keys;
    QHash<QString, QByteArray> m_bookmarks;
    QHash<QString, bool> m_present;
    QHash<QString, Resolved> m_resolved;
    QHash<QString, Opened> m_opened;
};

} // namespace

bool KVFunctionTools::liesInOwnFolders(const QString &real)
{
    return Places::now().inOwnFolders(real);
}

bool KVFunctionTools::liesInBookmarkStore(const QString &real)
{
    return Places::ofStore().inStore(real);
}

std::optional<KVFunctionTools::ItemIdentity> KVFunctionTools::itemIdentity(const QString &path)
{
    const auto native = nativePath(path);
    if (!native)
        return std::nullopt;
    // Every number is read from the one item the path led to when it was opened (as a path
    // only, which reads nothing and does nothing to a pipe or a device).
    const int item = ::open(native->constData(), O_PATH | O_CLOEXEC);
    if (item < 0)
        return std::nullopt;
    struct statx status {};
    if (::statx(item, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0) {
        ::close(item);
        return std::nullopt;
    }
    ItemIdentity identity;
    identity.device = (quint64(status.stx_dev_major) << 32) | status.stx_dev_minor;
    identity.inode = status.stx_ino;
    identity.type = status.stx_mode & S_IFMT;
    if (status.stx_mask & STATX_BTIME)
        identity.born = qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
    // The handle the file system would give the item to a file server: an NFS mount passes
    // on the server's, which no item made later shares.
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto *handle = reinterpret_cast<struct file_handle *>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(item, "", handle, &mountId, AT_EMPTY_PATH) == 0 && handle->handle_bytes <= MAX_HANDLE_SZ) {
        identity.handle = QByteArray::number(handle->handle_type) + ':'
            + QByteArray(reinterpret_cast<const char *>(buffer + sizeof(struct file_handle)), int(handle->handle_bytes));
    }
    // The generation number the file system gives a new inode: asked of the item itself, and
    // only of files and folders (opening anything else may do something).
    const bool isDir = S_ISDIR(status.stx_mode);
    if (isDir || S_ISREG(status.stx_mode)) {
        const int fd = ::open(native->constData(),
                              O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (isDir ? O_DIRECTORY : 0));
        if (fd >= 0) {
            struct stat opened {};
            long generation = 0;
            if (::fstat(fd, &opened) == 0 && quint64(opened.st_ino) == identity.inode
                && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
                identity.hasGeneration = true;
                identity.generation = quint32(generation);
            }
            ::close(fd);
        }
    }
    ::close(item);
    return identity;
}

bool KVFunctionTools::isSameItem(const ItemIdentity &chosen, const ItemIdentity &now)
{
    // A record of an older store knows no type and no handle; what it knows still counts.
    const bool known = chosen.type != 0;
    return chosen.device == now.device && chosen.inode == now.inode && (!known || chosen.type == now.type)
        && chosen.born == now.born && chosen.hasGeneration == now.hasGeneration && chosen.generation == now.generation
        && (!known || chosen.handle == now.handle);
}

QString KVFunctionTools::bookMarkFolderPath(bool isForAllUser)
{
    const QString base = storeBase();
    QString folder;
    if (isForAllUser) {
        folder = QStringLiteral("%1/%2").arg(base, QStringLiteral("downloadFolder.bookMark"));
    } else {
        KVDeviceManager *manager = singleDeviceManager();
        const auto account = manager ? manager->currentDeviceAccountInfo() : nullptr;
        const auto device = manager ? manager->currentConnectDevice() : nullptr;
        folder = QStringLiteral("%1/%2/%3")
                     .arg(base, folderComponent(account ? account->userName : QString()),
                          folderComponent(device ? device->device_id : QString()));
    }
    kv::Folders::ensure(folder);
    // What the user chose is nobody else's business: the store is closed to other accounts.
    kv::Folders::restrictToOwner(base);
    return folder;
}

bool KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(const QUrl &url, bool isForAllUser)
{
    if (url.isEmpty() || !url.isValid())
        return false;
    const QString kind = bookmarkKind(isForAllUser);
    const QString path = trimmedPath(url.isLocalFile() ? url.toLocalFile() : QString());
    if (!exists(path)) {
        writeLog(QStringLiteral("文件权标签保存失败_权限标签对应的文件不存在_%1_文件路径：%2").arg(kind, path));
        return false;
    }
    const QString folder = bookMarkFolderPath(isForAllUser);
    const bool isFolder = QFileInfo(path).isDir();
    if (!isFolder) {
        int error = 0;
        const int fd = openAndClose(path, O_RDONLY, &error);
        if (fd < 0) {
            writeLog(QStringLiteral("文件权标签保存失败_权限标签无法打开对应文件_%1_文件路径：%2").arg(kind, path));
            writeLog(systemErrorLine(error, fd));
            return false;
        }
    }
    const QString real = QFileInfo(path).canonicalFilePath();
    const auto identity = itemIdentity(real);
    const auto data = identity ? bookmarkData(recordPlace(folder, pathKey(path)), real, *identity) : std::nullopt;
    QString failure;
    if (real.isEmpty() || !identity) {
        failure = QStringLiteral("the item can no longer be found");
    } else if (liesInBookmarkStore(real)) {
        failure = QStringLiteral("the bookmark store is no item to choose");
    } else if (!data) {
        failure = QStringLiteral("no key to sign the bookmark with");
    } else {
        // Written whole or not at all; a store that cannot be written answers NO rather than
        // a success that leaves no bookmark behind.
        QSaveFile file(bookmarkFile(folder, pathKey(path)));
        if (!file.open(QIODevice::WriteOnly) || file.write(*data) < 0 || !file.commit())
            failure = file.errorString();
    }
    if (!failure.isEmpty()) {
        writeLog(QStringLiteral("文件权标签保存失败_权限标签无法转化为二进制数据_%1_文件路径：%2").arg(kind, path));
        writeLog(QStringLiteral("\n系统错误：%1").arg(failure));
        return false;
    }
    // A box user's choice is an item chosen for upload or opening: the page may show it later.
    if (!isForAllUser)
        rememberChosenItem(real);
    writeLog((isFolder ? QStringLiteral("文件权限写入成功：%1") : QStringLiteral("文件权限写入成功1：%1")).arg(path));
    return true;
}

bool KVFunctionTools::accessFileWithFilePaths(const QStringList &paths, bool isForAllUser)
{
    if (paths.isEmpty())
        return false;
    KVFunctionTools *tools = shareFunctionTools();
    const QString kind = accessKind(isForAllUser);
    // The store and the key are made first, so that the places found once hold them even
    // when this batch is the first to need them.
    const QStringList folders = bookmarkFolders(isForAllUser);
    const QString allUserFolder = folders.last();
    recordKey();
    const Places places = Places::now();
    Lookups lookups;
    bool answer = true;
    for (const QString &path : paths) {
        // A path that names nothing grants nothing.
        const QString real = realPath(path);
        if (real.isEmpty()) {
            writeLog(QStringLiteral("文件权限获取失败_文件不存在_%1_文件路径：%2").arg(kind, path));
            answer = false;
            continue;
        }
        // The store and its key are nobody's to reach: a download there would plant a
        // record, an upload would give records away.
        if (places.inStore(real)) {
            writeLog(QStringLiteral("文件权限获取失败_权限标签存储不可访问_%1_文件路径：%2").arg(kind, path));
            answer = false;
            continue;
        }
        // The application's own folders are always open to it.
        if (places.inOwnFolders(real)) {
            tools->addFileAccessCountWithPathKey(pathKey(path));
            continue;
        }
        // Otherwise only through a stored bookmark of the item or of a folder holding it,
        // and only when the item the bookmark names still holds the path's real location:
        // a link inside a chosen folder leads nowhere else.
        QString grantedKey;
        QString grantedItem;
        bool sawBookmark = false;
        bool logged = false;
        for (const Candidate &candidate : candidatesFor(path, real, folders)) {
            const QString &key = lookups.key(candidate.keyPath);
            const QByteArray &data = lookups.bookmark(candidate.folder, key);
            if (data.isEmpty())
                continue;
            sawBookmark = true;
            if (candidate.keyPath != path && !logged) {
                writeLog(QStringLiteral("找到父文件夹权限标签_文件路径：%1").arg(path));
                logged = true;
            }
            const auto &[item, outcome] = lookups.resolved(data, candidate.folder, candidate.keyPath);
            if (outcome == Resolution::Forged) {
                writeLog(QStringLiteral("文件权限获取失败_权限标签不是本程序写入_%1_标签路径：%2")
                             .arg(kind, bookmarkFile(candidate.folder, key)));
            }
            if (item.isEmpty() || !pathLiesUnder(real, item))
                continue;
            // A folder picked for downloads opens to the transfer service only the folders
            // the downloads go into and what lies in them: never the picked folder's other
            // contents, and so never an upload of them.
            if (!isForAllUser && candidate.folder == allUserFolder && !liesInDownloadDestination(real, item))
                continue;
            grantedKey = key;
            grantedItem = item;
            break;
        }
        if (grantedKey.isEmpty()) {
            writeLog((sawBookmark ? QStringLiteral("文件权限获取失败_文件权限标签转化失败_%1_文件路径：%2")
                                  : QStringLiteral("文件权限获取失败_文件权限标签不存在_%1_文件路径：%2"))
                         .arg(kind, path));
            answer = false;
            continue;
        }
        const Lookups::Opened opened = lookups.opened(grantedItem);
        if (opened.result < 0) {
            writeLog(QStringLiteral("文件权限获取失败_文件权限开启失败_%1_文件路径：%2").arg(kind, path));
            writeLog(QStringLiteral("\n系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(opened.error))));
            answer = false;
            continue;
        }
        tools->addFileAccessCountWithPathKey(grantedKey);
        answer = true;
    }
    return answer;
}

void KVFunctionTools::stopFileAccessWithFilePaths(const QStringList &paths, bool isForAllUser)
{
    if (paths.isEmpty())
        return;
    KVFunctionTools *tools = shareFunctionTools();
    const QStringList folders = bookmarkFolders(isForAllUser);
    Lookups lookups;
    for (const QString &path : paths) {
        // The key whose count opening raised: the path's own, else the first bookmarked
        // place, in the order opening looked, that holds a count.
        QString key = pathKey(path);
        if (tools->fileAccessCountWithFilePathKey(key) < 1) {
            for (const Candidate &candidate : candidatesFor(path, realPath(path), folders)) {
                const QString &candidateKey = lookups.key(candidate.keyPath);
                // The count is asked first: it is in memory, and most places hold none.
                if (tools->fileAccessCountWithFilePathKey(candidateKey) > 0
                    && lookups.hasBookmark(candidate.folder, candidateKey)) {
                    key = candidateKey;
                    break;
                }
            }
        }
        // Below 1 the access ends; with nothing held open on this system, the count is all
        // there is to release.
        tools->removeFileAccessCountWithPathKey(key);
    }
}

void KVFunctionTools::removeBookmarkDataWithPaths(const QStringList &paths, bool isForAllUser)
{
    if (paths.isEmpty())
        return;
    const QString folder = bookMarkFolderPath(isForAllUser);
    for (const QString &path : paths) {
        const QString file = bookmarkFile(folder, pathKey(path));
        if (QFileInfo(file).isFile())
            QFile::remove(file);
    }
}

qint64 KVFunctionTools::fileAccessCountWithFilePathKey(const QString &key)
{
    if (key.isEmpty())
        return 0;
    std::lock_guard lock(m_fileAccessMutex);
    return m_fileAccessFlagsDic.value(key, 0);
}

void KVFunctionTools::addFileAccessCountWithPathKey(const QString &key)
{
    if (key.isEmpty())
        return;
    std::lock_guard lock(m_fileAccessMutex);
    ++m_fileAccessFlagsDic[key];
}

void KVFunctionTools::removeFileAccessCountWithPathKey(const QString &key)
{
    if (key.isEmpty())
        return;
    std::lock_guard lock(m_fileAccessMutex);
    const auto it = m_fileAccessFlagsDic.find(key);
    if (it == m_fileAccessFlagsDic.end())
        return;
    if (--it.value() < 1)
        m_fileAccessFlagsDic.erase(it);
}

QString KVFunctionTools::downloadFolderToChooseAgain(const QString &folder)
{
    // Only the default download folders (one a language) are the client's own, made or not yet; a folder
    // picked inside Downloads lives by its record like one picked anywhere else.
    if (folder.isEmpty())
        return {};
    const QStringList own = defaultDownloadPaths();
    if (std::any_of(own.cbegin(), own.cend(), [&](const QString &root) { return pathLiesUnder(trimmedPath(folder), root); }))
        return {};
    // The folder itself, or the nearest folder it is to be made in.
    QString existing = folder;
    while (!exists(existing) && existing.size() > 1)
        existing = deletingLastPathComponent(existing);
    const QString real = existing.size() > 1 ? QFileInfo(existing).canonicalFilePath() : QString();
    if (!real.isEmpty()) {
        if (liesInOwnFolders(real))
            return {};
        const QString store = bookMarkFolderPath(true);
        for (const Candidate &candidate : candidatesFor(existing, real, {store})) {
            const QByteArray data = readBookmark(store, pathKey(candidate.keyPath));
            if (data.isEmpty())
                continue;
            Resolution outcome = Resolution::Unreadable;
            const QString item = resolveBookmark(data, store, candidate.keyPath, &outcome);
            if (outcome == Resolution::Forged) {
                writeLog(QStringLiteral("文件权限获取失败_权限标签不是本程序写入_%1_标签路径：%2")
                             .arg(accessKind(true), bookmarkFile(store, pathKey(candidate.keyPath))));
            }
            if (!item.isEmpty() && pathLiesUnder(real, item))
                return {};
        }
    }
    writeLog(QStringLiteral("下载文件夹需要重新选择_文件路径：%1").arg(folder));
    return folder;
}
