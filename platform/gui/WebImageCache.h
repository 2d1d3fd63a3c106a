#pragma once

#include <QAbstractNetworkCache>
#include <QHash>
#include <QList>
#include <QNetworkCacheMetaData>
#include <QUrl>

#include <memory>

class QBuffer;
class QNetworkDiskCache;

namespace kv {

// The network cache of the shared picture downloader's cache-allowed downloads: recent
// answers in memory up to a byte budget (least recently used go first), all of them on disk
// under a folder up to another budget when a folder is given. Used from the downloader's
// thread only, as a network access manager uses its cache.
class WebImageCache : public QAbstractNetworkCache
{
public:
    WebImageCache(qint64 memoryBytes, const QString &diskFolder, qint64 diskBytes, QObject *parent = nullptr);
    ~WebImageCache() override;

    QNetworkCacheMetaData metaData(const QUrl &url) override;
    void updateMetaData(const QNetworkCacheMetaData &metaData) override;
    QIODevice *data(const QUrl &url) override;
    bool remove(const QUrl &url) override;
    qint64 cacheSize() const override;
    QIODevice *prepare(const QNetworkCacheMetaData &metaData) override;
    void insert(QIODevice *device) override;
    void clear() override;

    qint64 memoryCacheSize() const { return m_memoryUsed; }

private:
    struct Entry
    {
        QNetworkCacheMetaData metaData;
        QByteArray data;
    };

    void remember(const QNetworkCacheMetaData &metaData, const QByteArray &data);
    void forget(const QUrl &url);

    qint64 m_memoryBytes;
    qint64 m_memoryUsed = 0;
    QHash<QUrl, Entry> m_memory;
    QList<QUrl> m_recent; // least recently used first
    QHash<QIODevice *, QNetworkCacheMetaData> m_pending;
    QNetworkDiskCache *m_disk = nullptr;
};

} // namespace kv
