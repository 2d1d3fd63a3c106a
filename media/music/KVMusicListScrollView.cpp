/*
 * Keeps two scrollers in step with the sizes of a document and of the view around it. A new
 * document size, view size or autohide setting goes through updateScrollers(), which sets ranges
 * and page steps and then lays everything out with tile(). The offset lives only in the scrollers'
 * values: whatever moves them, their valueChanged repaints the document and passes the offset on.
 */
#include "media/music/KVMusicListScrollView.h"

#include "media/music/KVMusicListScroller.h"

#include <QApplication>
#include <QWheelEvent>

#include <cmath>

namespace kv::media {

KVMusicListScrollView::KVMusicListScrollView(QWidget *parent)
    : QWidget(parent)
    , m_contentView(new QWidget(this))
    , m_vertical(new KVMusicListScroller(this))
    , m_horizontal(new KVMusicListScroller(this))
{
    m_horizontal->setOrientation(Qt::Horizontal);
    for (KVMusicListScroller *scroller : {m_vertical, m_horizontal})
        connect(scroller, &QAbstractSlider::valueChanged, this, [this] {
            if (m_document)
                m_document->update();
            emit scrolled(scrollOffset());
        });
    updateScrollers();
}

void KVMusicListScrollView::setDocumentView(QWidget *document)
{
    m_document = document;
    if (m_document) {
        // setParent() hides a widget, so show() has to follow it.
        m_document->setParent(m_contentView);
        m_document->show();
    }
    tile();
}

void KVMusicListScrollView::setDocumentSize(QSizeF size)
{
    // An infinite or NaN size has no meaningful int range. QSizeF() is (-1, -1), which
    // expandedTo() then raises to zero.
    if (!std::isfinite(size.width()) || !std::isfinite(size.height()))
        size = QSizeF();
    m_documentSize = size.expandedTo(QSizeF(0, 0));
    updateScrollers();
}

QPointF KVMusicListScrollView::scrollOffset() const
{
    return QPointF(m_horizontal->value(), m_vertical->value());
}

void KVMusicListScrollView::scrollToPoint(QPointF offset)
{
    // setValue() clamps to the range. The axes move one after the other, so a diagonal move emits
    // scrolled() twice, first with the old vertical offset.
    m_horizontal->setValue(int(std::lround(offset.x())));
    m_vertical->setValue(int(std::lround(offset.y())));
}

void KVMusicListScrollView::setAutohidesScrollers(bool autohides)
{
    m_autohidesScrollers = autohides;
    updateScrollers();
}

void KVMusicListScrollView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateScrollers();
}

void KVMusicListScrollView::wheelEvent(QWheelEvent *event)
{
    KVMusicListScroller *scroller = std::abs(event->angleDelta().x()) > std::abs(event->angleDelta().y())
                                        ? m_horizontal
                                        : m_vertical;
    QApplication::sendEvent(scroller, event);
}

void KVMusicListScrollView::updateScrollers()
{
    // Offsets fit in an int: a longer document scrolls as far as an int reaches.
    const auto range = [](double document, double visible) {
        // A document 1000 high in a view 300 high gives 700; ceil() keeps a last fraction of a
        // pixel reachable, and a document that fits gives 0.
        return int(std::clamp(std::ceil(document - visible), 0.0, double(std::numeric_limits<int>::max() / 2)));
    };
    m_vertical->setRange(0, range(m_documentSize.height(), height()));
    m_vertical->setPageStep(std::max(1, height()));
    m_horizontal->setRange(0, range(m_documentSize.width(), width()));
    m_horizontal->setPageStep(std::max(1, width()));
    tile();
}

void KVMusicListScrollView::tile()
{
    const bool showVertical = !m_autohidesScrollers || m_vertical->maximum() > 0;
    const bool showHorizontal = !m_autohidesScrollers || m_horizontal->maximum() > 0;
    const int t = int(KVMusicListScroller::kThickness);
    m_contentView->setGeometry(rect());
    if (m_document)
        m_document->setGeometry(m_contentView->rect());
    // When both scrollers show, each stops one thickness short and leaves the shared corner free.
    m_vertical->setGeometry(width() - t, 0, t, height() - (showHorizontal ? t : 0));
    m_horizontal->setGeometry(0, height() - t, width() - (showVertical ? t : 0), t);
    m_vertical->setVisible(showVertical);
    m_horizontal->setVisible(showHorizontal);
    m_vertical->raise();
    m_horizontal->raise();
}

} // namespace kv::media
