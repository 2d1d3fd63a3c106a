#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace kv::media {

class KVMusicListCollectionView;
class KVMusicListCollectionViewItem;
class KVMusicListScrollView;

// Where the list takes its rows from.
class KVMusicListCollectionViewDataSource
{
public:
    virtual ~KVMusicListCollectionViewDataSource() = default;
    virtual qint64 collectionViewNumberOfItemsInSection(KVMusicListCollectionView *collectionView, qint64 section) = 0;
    // A row for the index, made with makeItemWithIdentifier().
    virtual KVMusicListCollectionViewItem *collectionViewItemForRepresentedObjectAtIndexPath(
        KVMusicListCollectionView *collectionView, qint64 index) = 0;
};

// The play list's rows in one column, as a virtual list: only the rows on screen exist,
// from a pool of at most the visible rows plus two, and a row scrolled off is given to the
// next index that comes into view. It lies in a KVMusicListScrollView and fills its content
// view. GUI thread only.
class KVMusicListCollectionView : public QWidget
{
    Q_OBJECT

public:
    explicit KVMusicListCollectionView(KVMusicListScrollView *scrollView);

    void setDataSource(KVMusicListCollectionViewDataSource *dataSource) { m_dataSource = dataSource; }
    // Rows are made only for a registered identifier.
    void registerItemIdentifier(const QString &identifier) { m_identifiers.append(identifier); }
    // A free row of the pool, or a new one while the pool is not full; null for an identifier
    // that is not registered.
    KVMusicListCollectionViewItem *makeItemWithIdentifier(const QString &identifier);

    // Asks the data source again for the count and for every row on screen.
    void reloadData();
    // The row showing the index, or null when none does.
    KVMusicListCollectionViewItem *itemAt(qint64 index) const;
    qint64 numberOfItems() const { return m_count; }
    // Every row the pool holds (shown or free).
    const QList<KVMusicListCollectionViewItem *> &pool() const { return m_pool; }
    // How many rows the pool may hold at the view's height.
    int poolCapacity() const;
    QPair<qint64, qint64> visibleRange() const;
    void scrollToItem(qint64 index);

    static constexpr int kRowHeight = 50;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutRows();

    KVMusicListScrollView *m_scrollView = nullptr;
    KVMusicListCollectionViewDataSource *m_dataSource = nullptr;
    QStringList m_identifiers;
    qint64 m_count = 0;
    QList<KVMusicListCollectionViewItem *> m_pool;
    QList<KVMusicListCollectionViewItem *> m_free;
    QHash<qint64, KVMusicListCollectionViewItem *> m_shown;
};

} // namespace kv::media
