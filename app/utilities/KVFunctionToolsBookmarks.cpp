#include "app/utilities/KVFunctionTools.h"

#include "media/common/MediaShellServices.h"
#include "platform/core/Folders.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

// There is no sandbox here: a bookmark is the item's canonical path, "opening access" means
// the item is there and opens for reading, and ending it releases nothing but the count. The
// folder layout, the file names, the counts and the log texts are those the transfer manager
// and the sign-in chain rely on.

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

// The item a bookmark names, when it is one well-formed path that still names an existing
// item and is the item the bookmark was made for; null otherwise (garbage, a path to another
// item, a vanished item).
QString resolveBookmark(const QByteArray &data, const QString &madeFor, QString *error)
{
    if (data.isEmpty() || data.size() > kMaxBookmarkBytes) {
        *error = QStringLiteral("bookmark data has no path");
        return {};
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString path = decoder.decode(data);
    if (decoder.hasError() || !path.startsWith(u'/') || !exists(path)) {
        *error = QStringLiteral("bookmark data names no existing item");
        return {};
    }
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty() || real != QFileInfo(madeFor).canonicalFilePath()) {
        *error = QStringLiteral("bookmark data names another item");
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

} // namespace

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
    QString failure;
    if (real.isEmpty()) {
        failure = QStringLiteral("the item can no longer be found");
    } else {
        // Written whole or not at all; a store that cannot be written answers NO rather than
        // a success that leaves no bookmark behind.
        QSaveFile file(bookmarkFile(folder, pathKey(path)));
        if (!file.open(QIODevice::WriteOnly) || file.write(real.toUtf8()) < 0 || !file.commit())
            failure = file.errorString();
    }
    if (!failure.isEmpty()) {
        writeLog(QStringLiteral("文件权标签保存失败_权限标签无法转化为二进制数据_%1_文件路径：%2").arg(kind, path));
        writeLog(QStringLiteral("\n系统错误：%1").arg(failure));
        return false;
    }
    writeLog((isFolder ? QStringLiteral("文件权限写入成功：%1") : QStringLiteral("文件权限写入成功1：%1")).arg(path));
    return true;
}

bool KVFunctionTools::accessFileWithFilePaths(const QStringList &paths, bool isForAllUser)
{
    if (paths.isEmpty())
        return false;
    KVFunctionTools *tools = shareFunctionTools();
    const QString kind = accessKind(isForAllUser);
    const QString folder = bookMarkFolderPath(isForAllUser);
    bool answer = true;
    for (const QString &path : paths) {
        if (!exists(path)) {
            writeLog(QStringLiteral("文件权限获取失败_文件不存在_%1_文件路径：%2").arg(kind, path));
            continue;
        }
        QString key = pathKey(path);
        QString keyPath = path;
        // A folder never opens read-write, so with the all-user flag folders always go
        // through their bookmark.
        const int flags = QFileInfo(path).isDir() && isForAllUser ? O_RDWR : O_RDONLY;
        int error = 0;
        if (openAndClose(path, flags, &error) >= 0) {
            tools->addFileAccessCountWithPathKey(key);
            continue;
        }
        QByteArray data = readBookmark(folder, key);
        if (data.isEmpty()) {
            for (const QString &ancestor : ancestors(path)) {
                const QString ancestorKey = pathKey(ancestor);
                if (!hasBookmarkFile(folder, ancestorKey))
                    continue;
                key = ancestorKey;
                keyPath = ancestor;
                data = readBookmark(folder, key);
                writeLog(QStringLiteral("找到父文件夹权限标签_文件路径：%1").arg(path));
                break;
            }
        }
        if (data.isEmpty()) {
            writeLog(QStringLiteral("文件权限获取失败_文件权限标签不存在_%1_文件路径：%2").arg(kind, path));
            answer = false;
            continue;
        }
        QString resolveError;
        const QString item = resolveBookmark(data, keyPath, &resolveError);
        if (item.isEmpty()) {
            writeLog(QStringLiteral("文件权限获取失败_文件权限标签转化失败_%1_文件路径：%2").arg(kind, path));
            answer = false;
            continue;
        }
        if (openAndClose(item, O_RDONLY, &error) < 0) {
            writeLog(QStringLiteral("文件权限获取失败_文件权限开启失败_%1_文件路径：%2").arg(kind, path));
            writeLog(QStringLiteral("\n系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(error))));
            answer = false;
            continue;
        }
        tools->addFileAccessCountWithPathKey(key);
        answer = true;
    }
    return answer;
}

void KVFunctionTools::stopFileAccessWithFilePaths(const QStringList &paths, bool isForAllUser)
{
    if (paths.isEmpty())
        return;
    KVFunctionTools *tools = shareFunctionTools();
    const QString folder = bookMarkFolderPath(isForAllUser);
    for (const QString &path : paths) {
        // The key whose count opening raised: the path's own, else the bookmarked ancestor's.
        QString key = pathKey(path);
        if (tools->fileAccessCountWithFilePathKey(key) < 1) {
            for (const QString &ancestor : ancestors(path)) {
                const QString ancestorKey = pathKey(ancestor);
                if (hasBookmarkFile(folder, ancestorKey)) {
                    key = ancestorKey;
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
