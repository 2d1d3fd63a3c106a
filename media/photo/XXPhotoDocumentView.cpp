/*
 * Paints one picture, or the current frame of a moving one, through two nested layers: the rotate
 * layer turns and scales about its own middle, and the content layer scales about its own middle
 * inside it. Each paint reads both layers and the frame afresh and applies the scroll view's
 * magnification first. A raster becomes a pixmap on its first paint and stays in the layer, so
 * replacing a raster in place needs its pixmap emptied too.
 */
#include "media/photo/XXPhotoDocumentView.h"

#include "media/photo/XXPhotoScrollView.h"

#include <QPainter>

#include <numbers>

namespace kv::media {

XXPhotoDocumentView::XXPhotoDocumentView(XXPhotoScrollView &scrollView)
    : QWidget(scrollView.viewport())
    , m_scrollView(scrollView)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void XXPhotoDocumentView::resetLayers()
{
    m_rotateLayer = XXPhotoLayer();
    m_contentLayer = XXPhotoLayer();
    update();
}

void XXPhotoDocumentView::paintEvent(QPaintEvent *)
{
    const XXPhotoLayer &content = m_contentLayer;
    // An index outside the list, such as -1, falls back to the still raster; with neither, nothing
    // is drawn.
    const bool showFrame = content.frameIndex >= 0 && content.frameIndex < content.frames.size();
    if (!showFrame && content.raster.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double magnification = m_scrollView.magnification();
    painter.scale(magnification, magnification);

    // Layer positions count y up from the bottom edge; the painter counts it down.
    const QRectF frame = m_frame;
    painter.translate(m_rotateLayer.position.x(), frame.height() - m_rotateLayer.position.y());
    // Layer angles turn counterclockwise in radians, the painter clockwise in degrees: a rotation
    // of pi/2 becomes -90.
    painter.rotate(-m_rotateLayer.rotation * 180.0 / std::numbers::pi);
    painter.scale(m_rotateLayer.scale, m_rotateLayer.scale);
    const QSizeF outer = m_rotateLayer.bounds;
    painter.translate(-outer.width() / 2, -outer.height() / 2);
    // In a rotate layer 100 high, a content position with y 30 lands 70 below the top edge.
    painter.translate(content.position.x(), outer.height() - content.position.y());
    painter.scale(content.scale, content.scale);
    const QRectF target(-content.bounds.width() / 2, -content.bounds.height() / 2, content.bounds.width(),
                        content.bounds.height());

    // The rasters were made off the GUI thread at the layer's size; here they only become
    // pixmaps, once each.
    XXPhotoLayer &layer = m_contentLayer;
    if (showFrame) {
        QPixmap &pixmap = layer.framePixmaps[layer.frameIndex];
        if (pixmap.isNull())
            pixmap = QPixmap::fromImage(layer.frames.at(layer.frameIndex));
        painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
        return;
    }
    if (layer.pixmap.isNull())
        layer.pixmap = QPixmap::fromImage(layer.raster);
    painter.drawPixmap(target, layer.pixmap, QRectF(layer.pixmap.rect()));
}

void XXPhotoDocumentView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Children (the spinning indicator) keep their place in the middle.
    for (QObject *child : children())
        if (auto *widget = qobject_cast<QWidget *>(child))
            widget->move((width() - widget->width()) / 2, (height() - widget->height()) / 2);
}

} // namespace kv::media
