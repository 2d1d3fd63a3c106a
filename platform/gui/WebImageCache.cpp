/*
 * Caches network answers in memory, with an optional disk cache behind it. A new answer is written
 * into a buffer from prepare and enters both levels at insert; remove drops it if it is abandoned.
 * Reads try memory first and copy a disk hit back into it. m_recent orders the memory entries from
 * least to most recently used and must hold the same URLs as m_memory, while m_memoryUsed is the
 * sum of their sizes.
 */
#include "platform/gui/WebImageCache.h"

#include <QBuffer>
#include <QNetworkDiskCache>

namespace kv {

WebImageCache::WebImageCache(qint64 memoryBytes, const QString &diskFolder, qint64 diskBytes, QObject *parent)
    : QAbstractNetworkCache(parent)
    , m_memoryBytes(std::max<qint64>(0, memoryBytes))
{
    if (!diskFolder.isEmpty() && diskBytes > 0) {
        m_disk = new QNetworkDiskCache(this);
        m_disk->setCacheDirectory(diskFolder);
        m_disk->setMaximumCacheSize(diskBytes);
    }
}

WebImageCache::~WebImageCache()
{
    // Buffers prepared but not yet inserted or removed still belong to the cache.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        delete it.key();
}

QNetworkCacheMetaData WebImageCache::metaData(const QUrl &url)
{
    if (const auto it = m_memory.constFind(url); it != m_memory.constEnd())
        return it->metaData;
    return m_disk ? m_disk->metaData(url) : QNetworkCacheMetaData();
}

void WebImageCache::updateMetaData(const QNetworkCacheMetaData &metaData)
{
    if (const auto it = m_memory.find(metaData.url()); it != m_memory.end())
        it->metaData = metaData;
    if (m_disk)
        m_disk->updateMetaData(metaData);
}

QIODevice *WebImageCache::data(const QUrl &url)
{
    if (const auto it = m_memory.constFind(url); it != m_memory.constEnd()) {
        // A hit moves to the end of the list, making it the last to be evicted. The caller owns
        // the returned buffer, which keeps its bytes even if the entry is evicted meanwhile.
        m_recent.removeOne(url);
        m_recent.append(url);
        auto *buffer = new QBuffer;
        buffer->setData(it->data);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }
    if (!m_disk)
        return nullptr;
    std::unique_ptr<QIODevice> device(m_disk->data(url));
    if (!device)
        return nullptr;
    // Read back from disk, it is recent again.
    const QByteArray bytes = device->readAll();
    remember(m_disk->metaData(url), bytes);
    auto *buffer = new QBuffer;
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

bool WebImageCache::remove(const QUrl &url)
{
    // Also how an unfinished answer is abandoned: its prepared buffer goes.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it.value().url() == url) {
            delete it.key();
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    const bool inMemory = m_memory.contains(url);
    forget(url);
    // Evaluated before the return, so the disk copy goes even when memory held one too.
    const bool onDisk = m_disk && m_disk->remove(url);
    return inMemory || onDisk;
}

qint64 WebImageCache::cacheSize() const
{
    return m_memoryUsed + (m_disk ? m_disk->cacheSize() : 0);
}

QIODevice *WebImageCache::prepare(const QNetworkCacheMetaData &metaData)
{
    // An answer marked as not to be saved is kept out of memory as well.
    if (!metaData.isValid() || !metaData.saveToDisk())
        return nullptr;
    auto *buffer = new QBuffer;
    buffer->open(QIODevice::ReadWrite);
    m_pending.insert(buffer, metaData);
    return buffer;
}

void WebImageCache::insert(QIODevice *device)
{
    const auto it = m_pending.find(device);
    if (it == m_pending.end())
        return;
    // Copied out first, because the erase invalidates the iterator.
    const QNetworkCacheMetaData metaData = it.value();
    m_pending.erase(it);
    // The cast holds because m_pending only has keys that prepare made as QBuffer.
    const QByteArray bytes = static_cast<QBuffer *>(device)->data();
    delete device;
    remember(metaData, bytes);
    if (m_disk) {
        if (QIODevice *out = m_disk->prepare(metaData)) {
            out->write(bytes);
            m_disk->insert(out);
        }
    }
}

void WebImageCache::clear()
{
    m_memory.clear();
    m_recent.clear();
    m_memoryUsed = 0;
    if (m_disk)
        m_disk->clear();
}

void WebImageCache::remember(const QNetworkCacheMetaData &metaData, const QByteArray &data)
{
    const QUrl url = metaData.url();
    // Removing the old copy first keeps its size from being counted twice, and drops it even when
    // the new one is too large for memory.
    forget(url);
    // An answer larger than the whole budget stays on disk only.
    if (data.size() > m_memoryBytes)
        return;
    // With a budget of 100 and entries of 40, 30 and 20, oldest first, adding 25 would make 115;
    // dropping the 40 leaves 50, and 75 fits.
    while (m_memoryUsed + data.size() > m_memoryBytes && !m_recent.isEmpty())
        forget(m_recent.constFirst());
    m_memory.insert(url, Entry{metaData, data});
    m_recent.append(url);
    m_memoryUsed += data.size();
}

void WebImageCache::forget(const QUrl &url)
{
    const auto it = m_memory.find(url);
    if (it == m_memory.end())
        return;
    m_memoryUsed -= it->data.size();
    m_memory.erase(it);
    m_recent.removeOne(url);
}

} // namespace kv
