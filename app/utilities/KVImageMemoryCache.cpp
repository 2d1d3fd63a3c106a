/*
 * Keeps images in a list ordered by use, with a hash from key to list position. Fetching an image
 * moves it to the front; inserting pushes there, then evicts from the back until both limits hold.
 * The list, the index and the running cost change together under one mutex.
 */
#include "app/utilities/KVImageMemoryCache.h"

KVImageMemoryCache::KVImageMemoryCache(qint64 totalCostLimit, qsizetype countLimit)
    : m_totalCostLimit(totalCostLimit)
    , m_countLimit(countLimit)
{
}

QImage KVImageMemoryCache::objectForKey(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_index.constFind(key);
    if (found == m_index.constEnd())
        return {};
    // Splicing relinks the node in place, so the iterator stored in the index stays valid.
    m_entries.splice(m_entries.begin(), m_entries, *found);
    return m_entries.front().image;
}

bool KVImageMemoryCache::contains(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_index.contains(key);
}

void KVImageMemoryCache::setObject(const QString &key, const QImage &image)
{
    setObject(key, image, image.sizeInBytes());
}

void KVImageMemoryCache::setObject(const QString &key, const QImage &image, qint64 cost)
{
    QMutexLocker locker(&m_mutex);
    // The old entry goes before the checks, so a rejected image still clears what the key held.
    if (const auto found = m_index.constFind(key); found != m_index.constEnd())
        removeLocked(*found);
    if (key.isNull() || image.isNull() || cost < 0 || (m_totalCostLimit > 0 && cost > m_totalCostLimit))
        return;
    m_entries.push_front(Entry{key, image, cost});
    m_index.insert(key, m_entries.begin());
    m_totalCost += cost;
    // A limit of 0 or less is no limit. With a cost limit of 100, adding 50 to a held 60 gives
    // 110, and dropping the 60 leaves 50.
    while (!m_entries.empty()
           && ((m_totalCostLimit > 0 && m_totalCost > m_totalCostLimit)
               || (m_countLimit > 0 && static_cast<qsizetype>(m_entries.size()) > m_countLimit)))
        removeLocked(std::prev(m_entries.end()));
}

void KVImageMemoryCache::removeAllObjects()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
    m_index.clear();
    m_totalCost = 0;
}

qint64 KVImageMemoryCache::totalCost() const
{
    QMutexLocker locker(&m_mutex);
    return m_totalCost;
}

qsizetype KVImageMemoryCache::count() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<qsizetype>(m_entries.size());
}

// The caller holds m_mutex; the key is read from the node before erase() destroys it.
void KVImageMemoryCache::removeLocked(std::list<Entry>::iterator it)
{
    m_totalCost -= it->cost;
    m_index.remove(it->key);
    m_entries.erase(it);
}
