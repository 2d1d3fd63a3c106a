#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>

#include <list>

// The application's picture memory cache: images by key, each costing its size in bytes;
// when the total cost or the number of entries goes over its limit, the entries used least
// recently go first. A picture costing more than the whole limit is not kept. Thread-safe.
class KVImageMemoryCache
{
public:
    KVImageMemoryCache(qint64 totalCostLimit, qsizetype countLimit);

    qint64 totalCostLimit() const { return m_totalCostLimit; }
    qsizetype countLimit() const { return m_countLimit; }

    QImage objectForKey(const QString &key);
    bool contains(const QString &key) const;
    void setObject(const QString &key, const QImage &image);
    void setObject(const QString &key, const QImage &image, qint64 cost);
    void removeAllObjects();

    qint64 totalCost() const;
    qsizetype count() const;

private:
    struct Entry
    {
        QString key;
        QImage image;
        qint64 cost = 0;
    };
    void removeLocked(std::list<Entry>::iterator it);

    const qint64 m_totalCostLimit;
    const qsizetype m_countLimit;
    mutable QMutex m_mutex;
    std::list<Entry> m_entries; // most recently used first
    QHash<QString, std::list<Entry>::iterator> m_index;
    qint64 m_totalCost = 0;
};
