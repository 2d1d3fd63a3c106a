/*
 * Keeps row widgets for the indices in view and moves them as the list scrolls. reloadData() takes
 * the count from the data source and sets the document height. layoutRows(), run after a reload, a
 * scroll or a resize, frees the rows out of view and asks the data source for the missing ones,
 * which it gets from makeItemWithIdentifier(). A row stays in m_pool once made and moves between
 * m_shown and m_free.
 */
#include "media/music/KVMusicListCollectionView.h"

#include "media/music/KVMusicListCollectionViewItem.h"
#include "media/music/KVMusicListScrollView.h"
#include "platform/core/SystemLog.h"

#include <cmath>

namespace kv::media {

KVMusicListCollectionView::KVMusicListCollectionView(KVMusicListScrollView *scrollView)
    : m_scrollView(scrollView)
{
    setAttribute(Qt::WA_TranslucentBackground);
    scrollView->setDocumentView(this);
    connect(scrollView, &KVMusicListScrollView::scrolled, this, [this] { layoutRows(); });
}

int KVMusicListCollectionView::poolCapacity() const
{
    // A height of 376 gives ceil(7.52) + 2 = 10. At offset 0 rows 0 to 7 are in view, at offset 25
    // rows 0 to 8, as both ends are cut.
    return int(std::ceil(double(std::max(0, height())) / kRowHeight)) + 2;
}

KVMusicListCollectionViewItem *KVMusicListCollectionView::makeItemWithIdentifier(const QString &identifier)
{
    if (!m_identifiers.contains(identifier))
        return nullptr;
    if (!m_free.isEmpty()) {
        KVMusicListCollectionViewItem *item = m_free.takeLast();
        item->prepareForReuse();
        return item;
    }
    // Going over the capacity is only logged; the row is made all the same, so its index does not
    // stay blank.
    if (m_pool.size() >= poolCapacity())
        SystemLog::write(QStringLiteral("KVMusicListCollectionView: row pool over its capacity"));
    auto *item = new KVMusicListCollectionViewItem(this);
    item->hide();
    m_pool.append(item);
    return item;
}

KVMusicListCollectionViewItem *KVMusicListCollectionView::itemAt(qint64 index) const
{
    return m_shown.value(index, nullptr);
}

QPair<qint64, qint64> KVMusicListCollectionView::visibleRange() const
{
    const double offset = m_scrollView->scrollOffset().y();
    const qint64 first = qint64(std::floor(offset / kRowHeight));
    // The - 1 leaves out a row that starts right below the view: at offset 0 and height 100 the
    // last index is floor(99 / 50) = 1. An empty list gives -1, which is below first, so
    // layoutRows() frees what is shown and adds nothing.
    const qint64 last = std::min(m_count - 1, qint64(std::floor((offset + std::max(0, height()) - 1) / kRowHeight)));
    return {std::max<qint64>(0, first), last};
}

void KVMusicListCollectionView::scrollToItem(qint64 index)
{
    m_scrollView->scrollToPoint(QPointF(0, double(index) * kRowHeight));
}

void KVMusicListCollectionView::reloadData()
{
    // Every row goes back to the pool; the rows on screen are asked for again.
    for (KVMusicListCollectionViewItem *item : std::as_const(m_shown)) {
        item->hide();
        m_free.append(item);
    }
    m_shown.clear();
    const qint64 count = m_dataSource ? m_dataSource->collectionViewNumberOfItemsInSection(this, 0) : 0;
    m_count = std::max<qint64>(0, count);
    m_scrollView->setDocumentSize(QSizeF(0, double(m_count) * kRowHeight));
    layoutRows();
}

void KVMusicListCollectionView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutRows();
}

void KVMusicListCollectionView::layoutRows()
{
    const auto [first, last] = visibleRange();
    // Rows scrolled off go back to the pool first, so the rows coming in reuse them.
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (it.key() < first || it.key() > last) {
            it.value()->hide();
            m_free.append(it.value());
            it = m_shown.erase(it);
        } else {
            ++it;
        }
    }
    const double offset = m_scrollView->scrollOffset().y();
    for (qint64 index = first; index <= last; ++index) {
        KVMusicListCollectionViewItem *item = m_shown.value(index, nullptr);
        if (!item && m_dataSource) {
            item = m_dataSource->collectionViewItemForRepresentedObjectAtIndexPath(this, index);
            // An index without a row is left out and asked for again at the next layout.
            if (!item)
                continue;
            // A row must not be shown and free at once, or it would be handed out for a second
            // index.
            m_free.removeAll(item);
            m_shown.insert(index, item);
        }
        if (!item)
            continue;
        // Rows are placed relative to the view: index 3 at offset 120 gets y = 150 - 120 = 30.
        item->setGeometry(0, int(std::lround(double(index) * kRowHeight - offset)), width(), kRowHeight);
        item->show();
    }
}

} // namespace kv::media
