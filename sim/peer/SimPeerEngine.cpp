#include "sim/peer/SimPeerEngine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSaveFile>

namespace kv::sim {

QString SimPeerEngine::simulatedSsig(const QString &requestHeader, const QString &appKey)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(requestHeader.toUtf8(), appKey.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

QString SimPeerEngine::serviceSsig(const QString &requestHeader, const QString &appKey)
{
    return simulatedSsig(requestHeader, appKey);
}

void SimPeerEngine::openCacheModule(const QString &path)
{
    QDir().mkpath(path);
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder = path;
}

void SimPeerEngine::closeCacheModule()
{
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder.clear();
}

QString SimPeerEngine::pageFile(const QString &key) const
{
    // Keys are arbitrary texts: the file is named by their hash so no key can reach
    // outside the cache folder.
    return m_cacheFolder + u'/'
        + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex())
        + QStringLiteral(".json");
}

void SimPeerEngine::storeCachePage(const QString &key, const QString &value)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return;
    QSaveFile file(pageFile(key));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(value.toUtf8());
        file.commit();
    }
}

std::optional<QString> SimPeerEngine::loadCachePage(const QString &key)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return std::nullopt;
    QFile file(pageFile(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

} // namespace kv::sim
