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
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// This desktop has no sandbox, so the store is the sandbox: outside the application's own
// folders and the default download folder, an item is reachable only when the user chose it
// (or a folder holding it) and a stored bookmark still names that very file. "The item
// opens" is never a grant: another account's request for a file this user can read must
// find nothing. A bookmark holds the item's canonical path and its device and inode
// numbers, so a file put in the place of the chosen one is not taken for it. The folder
// layout, the file names, the counts and the log texts are those the transfer manager and
// the sign-in chain rely on.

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

// The identity of the item at a path, links followed: its device and inode numbers and,
// where the file system keeps it, its birth time, so an item made later under a reused
// inode number is still another item.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 born = 0; // nanoseconds; 0 where the file system keeps no birth time
    bool operator==(const Identity &) const = default;
};

std::optional<Identity> identityOf(const QString &path)
{
    const auto native = nativePath(path);
    struct statx status {};
    if (!native || ::statx(AT_FDCWD, native->constData(), 0, STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    Identity identity{(quint64(status.stx_dev_major) << 32) | status.stx_dev_minor, status.stx_ino, 0};
    if (status.stx_mask & STATX_BTIME)
        identity.born = qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
    return identity;
}

QByteArray bookmarkData(const QString &real, const Identity &identity)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("path"), real},
                                     {QStringLiteral("device"), QString::number(identity.device)},
                                     {QStringLiteral("inode"), QString::number(identity.inode)},
                                     {QStringLiteral("born"), QString::number(identity.born)}})
        .toJson(QJsonDocument::Compact);
}

// The item a bookmark names, when it is one well-formed record whose path still names an
// existing item, the very item it was made for (same device and inode), and the item the
// bookmark's key belongs to; null otherwise (garbage, a bare path of an older store, a path
// to another item, a vanished or replaced item).
QString resolveBookmark(const QByteArray &data, const QString &madeFor, QString *error)
{
    if (data.isEmpty() || data.size() > kMaxBookmarkBytes) {
        *error = QStringLiteral("bookmark data has no path");
        return {};
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    const QJsonObject record = document.object();
    const QString path = record.value(QStringLiteral("path")).toString();
    bool deviceOk = false;
    bool inodeOk = false;
    bool bornOk = false;
    const Identity stored{record.value(QStringLiteral("device")).toString().toULongLong(&deviceOk),
                          record.value(QStringLiteral("inode")).toString().toULongLong(&inodeOk),
                          record.value(QStringLiteral("born")).toString().toLongLong(&bornOk)};
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !deviceOk || !inodeOk || !bornOk
        || !path.startsWith(u'/') || !exists(path)) {
        *error = QStringLiteral("bookmark data names no existing item");
        return {};
    }
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty() || real != path || real != QFileInfo(madeFor).canonicalFilePath()) {
        *error = QStringLiteral("bookmark data names another item");
        return {};
    }
    if (identityOf(real) != stored) {
        *error = QStringLiteral("the bookmarked item was replaced");
        return {};
    }
    return real;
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
QList<Candidate> candidatesFor(const QString &path, const QString &real, bool isForAllUser)
{
    QStringList paths{path};
    paths += ancestors(path);
    if (!real.isEmpty() && real != path) {
        paths.append(real);
        paths += ancestors(real);
    }
    QStringList folders{KVFunctionTools::bookMarkFolderPath(isForAllUser)};
    if (!isForAllUser)
        folders.append(KVFunctionTools::bookMarkFolderPath(true));
    QList<Candidate> list;
    for (const QString &folder : std::as_const(folders)) {
        for (const QString &candidate : std::as_const(paths))
            list.append({candidate, folder});
    }
    return list;
}

} // namespace

bool KVFunctionTools::liesInOwnFolders(const QString &real)
{
    if (real.isEmpty() || !real.startsWith(u'/'))
        return false;
    QStringList roots{ourAppDataArea(), defaultDownloadPath()};
    // The documents and cache folders are the user's own here, shared with every other
    // program; only the application's named folders inside them are its own.
    for (const QString &shared : {kv::Folders::documents(), kv::Folders::caches()}) {
        const QString realShared = QFileInfo(shared).canonicalFilePath();
        if (realShared.isEmpty() || !pathLiesUnder(real, realShared) || real == realShared)
            continue;
        const QString first = real.mid(realShared.size() + 1).section(u'/', 0, 0);
        if (first.startsWith(QLatin1String("korviCloud.")))
            return true;
    }
    for (const QString &root : std::as_const(roots)) {
        const QString realRoot = QFileInfo(root).canonicalFilePath();
        if (!realRoot.isEmpty() && realRoot != QLatin1String("/") && pathLiesUnder(real, realRoot))
            return true;
    }
    return false;
}

QString KVFunctionTools::bookMarkFolderPath(bool isForAllUser)
{
    const QString base = ourAppDocumentArea() + QStringLiteral("/korviCloud.bookMark");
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
    const auto identity = identityOf(real);
    QString failure;
    if (real.isEmpty() || !identity) {
        failure = QStringLiteral("the item can no longer be found");
    } else {
        // Written whole or not at all; a store that cannot be written answers NO rather than
        // a success that leaves no bookmark behind.
        QSaveFile file(bookmarkFile(folder, pathKey(path)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bookmarkData(real, *identity)) < 0 || !file.commit())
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
    bool answer = true;
    for (const QString &path : paths) {
        // A path that names nothing grants nothing.
        const QString real = exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
        if (real.isEmpty()) {
            writeLog(QStringLiteral("文件权限获取失败_文件不存在_%1_文件路径：%2").arg(kind, path));
            answer = false;
            continue;
        }
        // The application's own folders are always open to it.
        if (liesInOwnFolders(real)) {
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
        for (const Candidate &candidate : candidatesFor(path, real, isForAllUser)) {
            const QString key = pathKey(candidate.keyPath);
            const QByteArray data = readBookmark(candidate.folder, key);
            if (data.isEmpty())
                continue;
            sawBookmark = true;
            if (candidate.keyPath != path && !logged) {
                writeLog(QStringLiteral("找到父文件夹权限标签_文件路径：%1").arg(path));
                logged = true;
            }
            QString resolveError;
            const QString item = resolveBookmark(data, candidate.keyPath, &resolveError);
            if (item.isEmpty() || !pathLiesUnder(real, item))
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
        int error = 0;
        if (openAndClose(grantedItem, O_RDONLY, &error) < 0) {
            writeLog(QStringLiteral("文件权限获取失败_文件权限开启失败_%1_文件路径：%2").arg(kind, path));
            writeLog(QStringLiteral("\n系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(error))));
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
    for (const QString &path : paths) {
        // The key whose count opening raised: the path's own, else the first bookmarked
        // place, in the order opening looked, that holds a count.
        QString key = pathKey(path);
        if (tools->fileAccessCountWithFilePathKey(key) < 1) {
            const QString real = exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
            for (const Candidate &candidate : candidatesFor(path, real, isForAllUser)) {
                const QString candidateKey = pathKey(candidate.keyPath);
                if (hasBookmarkFile(candidate.folder, candidateKey)
                    && tools->fileAccessCountWithFilePathKey(candidateKey) > 0) {
                    key = candidateKey;
                    break;
                }
            }
        }
        tools->removeFileAccessCountWithPathKey(key);
        // Below 1 the access ends; with nothing held open on this system, the count is all
        // there is to release.
        tools->fileAccessCountWithFilePathKey(key);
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
    qint64 count = 0;
    m_safeStorageQueue.sync([&] { count = m_fileAccessFlagsDic.value(key, 0); });
    return count;
}

void KVFunctionTools::addFileAccessCountWithPathKey(const QString &key)
{
    if (key.isEmpty())
        return;
    m_safeStorageQueue.barrierAsync([this, key] { ++m_fileAccessFlagsDic[key]; });
}

void KVFunctionTools::removeFileAccessCountWithPathKey(const QString &key)
{
    if (key.isEmpty())
        return;
    m_safeStorageQueue.barrierAsync([this, key] {
        const auto it = m_fileAccessFlagsDic.find(key);
        if (it == m_fileAccessFlagsDic.end())
            return;
        if (--it.value() < 1)
            m_fileAccessFlagsDic.erase(it);
    });
}
