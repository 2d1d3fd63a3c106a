/*
 * Gathers small helpers for machine identity, disk sizes, cached images and a desktop log. The
 * hardware and IP lookups both read the interface chosen by KVComputerInterfaces, each with its
 * own result when there is none. The image functions share one memory cache keyed by the MD5 of
 * the path, so a lookup tries memory first and the disk second.
 */
#include "app/utilities/KVFunctionTools.h"

#include "app/utilities/KVComputerInterfaces.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <mutex>

QString KVFunctionTools::computerInfoWithType(qint64 type)
{
    // Types 1 and 3 give the same identifier; an unknown type gives an empty string.
    switch (type) {
    case 0:
        return macAddress();
    case 1:
    case 3:
        return uuid();
    case 2:
        return localIP();
    default:
        return QStringLiteral("");
    }
}

QString KVFunctionTools::macAddress()
{
    const auto identity = KVComputerInterfaces::identityInterface();
    // Exactly six bytes are required, so the result is either empty or 12 hex digits without
    // separators, such as 001A2B3C4D5E.
    if (!identity || identity->hardwareAddress.size() != 6)
        return {};
    return QString::fromLatin1(identity->hardwareAddress.toHex().toUpper());
}

QString KVFunctionTools::uuid()
{
    return KVSDKTools::uuid();
}

QString KVFunctionTools::localIP()
{
    const auto identity = KVComputerInterfaces::identityInterface();
    if (!identity || identity->ipv4Addresses.isEmpty())
        return QStringLiteral("127.0.0.1");
    // With several addresses, the last in the list wins.
    return identity->ipv4Addresses.constLast();
}

quint64 KVFunctionTools::fileSizeAtPath(const QString &path)
{
    if (path.isEmpty())
        return 0;
    const QFileInfo info(path);
    // Clamping comes before the cast, since a size of -1 would otherwise turn into a huge unsigned
    // number.
    return info.exists() ? static_cast<quint64>(std::max<qint64>(info.size(), 0)) : 0;
}

quint64 KVFunctionTools::folderSizeAtPath(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return 0;
    quint64 total = 0;
    // Directories are listed too, so their own reported sizes join the total. Linked directories
    // are not descended into.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        total += fileSizeAtPath(it.next());
    return total;
}

bool KVFunctionTools::thumbImageIsExistAtPath(const QString &path)
{
    if (path.isEmpty())
        return false;
    // A cached image counts even after its file is gone.
    return m_memoryCache.contains(KVSDKTools::md5ForString(path)) || QFileInfo::exists(path);
}

QImage KVFunctionTools::thumbImageAtPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString key = KVSDKTools::md5ForString(path);
    QImage image = m_memoryCache.objectForKey(key);
    if (!image.isNull() || !QFileInfo(path).isFile())
        return image;
    // The reader's limit is in megabytes, hence the division; a cache limit under 1 MiB would give
    // 0, which Qt takes as no limit.
    QImageReader reader(path);
    // A thumbnail is small; a picture that claims more than the cache can hold is refused.
    reader.setAllocationLimit(static_cast<int>(kMemoryCacheTotalCostLimit / (1024 * 1024)));
    // A failed read yields a null image that is not cached, so the next call tries again.
    image = reader.read();
    if (!image.isNull())
        m_memoryCache.setObject(key, image);
    return image;
}

void KVFunctionTools::writeLogToDeskTop(const QString &text)
{
    static std::mutex mutex;
    // Held until return, so entries from different threads cannot interleave.
    std::lock_guard lock(mutex);
    const QString folder = kv::Folders::desktop();
    if (!kv::Folders::ensure(folder))
        return;
    QFile file(folder + QStringLiteral("/log.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Like every log's line, the text is cut to its first few kilobytes (with the count of
    // the rest) and redacted before it is written: a text of megabytes costs no more than
    // its kept part.
    file.write((kv::Redactor::redactCut(text, kv::SystemLog::kMostChars) + QStringLiteral("\n\n")).toUtf8());
}
