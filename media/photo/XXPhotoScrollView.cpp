/*
 * Keeps one document widget placed inside the viewport: its size is the frame times the
 * magnification, its offset the negated scroll bar values. The hidden bars hold the scroll
 * position, so a change of frame, zoom, position or size ends in placeDocument(), which reads them
 * again. A bar that moves comes back to the same placement through scrollContentsBy().
 */
#include "media/photo/XXPhotoScrollView.h"

#include "media/photo/XXPhotoDocumentView.h"

#include <QScrollBar>
#include <QtMath>

#include <cmath>

namespace kv::media {

XXPhotoScrollView::XXPhotoScrollView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // The scrollers stay out of the page's space: the wheel and the code scroll it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette colours = viewport()->palette();
    colours.setColor(QPalette::Window, Qt::black);
    colours.setColor(QPalette::Base, Qt::black);
    viewport()->setPalette(colours);
    viewport()->setAutoFillBackground(true);
    m_documentView = new XXPhotoDocumentView(*this);
}

void XXPhotoScrollView::setDocumentView(XXPhotoDocumentView *view)
{
    if (view == m_documentView)
        placeDocument();
}

void XXPhotoScrollView::setDocumentFrame(const QRectF &frame)
{
    m_documentView->setFrameRect(frame);
    placeDocument();
}

void XXPhotoScrollView::setMagnification(double magnification)
{
    // Zero would make documentVisibleRect() divide by zero; the negated test also turns NaN away.
    if (!(magnification > 0) || !std::isfinite(magnification))
        return;
    // Read before the factor changes, while the bars still count in the old scale. With viewport
    // and frame 800 wide, going from 1 to 2 keeps centre 400: the visible width becomes 400, so
    // scrollPoint() gets 200 and sets the bar to 400.
    const QRectF visible = documentVisibleRect();
    m_magnification = magnification;
    placeDocument();
    const QRectF now = documentVisibleRect();
    scrollPoint(visible.center() - QPointF(now.width() / 2, now.height() / 2));
}

void XXPhotoScrollView::scrollPoint(QPointF point)
{
    horizontalScrollBar()->setValue(qRound(point.x() * m_magnification));
    verticalScrollBar()->setValue(qRound(point.y() * m_magnification));
    placeDocument();
}

QRectF XXPhotoScrollView::documentVisibleRect() const
{
    const QSize port = viewport()->size();
    return QRectF(horizontalScrollBar()->value() / m_magnification, verticalScrollBar()->value() / m_magnification,
                  port.width() / m_magnification, port.height() / m_magnification);
}

void XXPhotoScrollView::placeDocument()
{
    const QRectF frame = m_documentView->frame();
    // Rounded up so a fractional edge is not cut: 100.5 points at 1.5 give 151 pixels.
    const QSize shown(qCeil(frame.width() * m_magnification), qCeil(frame.height() * m_magnification));
    const QSize port = viewport()->size();
    // A shrinking range can clamp the bar's value and re-enter this method through
    // scrollContentsBy(), so the geometry below reads the values only after both ranges are set.
    horizontalScrollBar()->setRange(0, qMax(0, shown.width() - port.width()));
    verticalScrollBar()->setRange(0, qMax(0, shown.height() - port.height()));
    horizontalScrollBar()->setPageStep(port.width());
    verticalScrollBar()->setPageStep(port.height());
    m_documentView->setGeometry(-horizontalScrollBar()->value(), -verticalScrollBar()->value(), shown.width(),
                                shown.height());
    m_documentView->update();
}

void XXPhotoScrollView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Placed first, so onLayout finds ranges that fit the new viewport.
    placeDocument();
    if (onLayout)
        onLayout();
}

void XXPhotoScrollView::scrollContentsBy(int, int)
{
    placeDocument();
}

} // namespace kv::media
