/*
 * Draws one of three images at half size in the middle and passes a press on as a deferred action.
 * The setters and mouse handlers mostly change a flag or an image and ask for a repaint;
 * paintEvent alone decides what is shown.
 */
#include "ui/widgets/KVHoverImgBtn.h"

#include "ui/widgets/KVImageTools.h"

#include <QMouseEvent>
#include <QPainter>

KVHoverImgBtn::KVHoverImgBtn(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
}

void KVHoverImgBtn::setNormalImage(const QImage &image)
{
    // Equal cache keys mean the same shared pixel data, which avoids comparing pixels. An
    // identical picture built separately still counts as new.
    if (image.cacheKey() == m_normalImage.cacheKey() && image.isNull() == m_normalImage.isNull())
        return;
    m_normalImage = image;
    update();
}

void KVHoverImgBtn::setHoverImage(const QImage &image)
{
    if (image.cacheKey() == m_hoverImage.cacheKey() && image.isNull() == m_hoverImage.isNull())
        return;
    m_hoverImage = image;
    update();
}

void KVHoverImgBtn::setIsEnable(bool enable)
{
    if (enable == m_isEnable)
        return;
    m_isEnable = enable;
    update();
}

void KVHoverImgBtn::resumeOrignStatus()
{
    m_mouseEnter = false;
    update();
}

void KVHoverImgBtn::paintEvent(QPaintEvent *)
{
    if (!m_isEnable)
        m_drawImage = m_disableImage.isNull() ? m_normalImage : m_disableImage;
    else if (m_mouseEnter)
        m_drawImage = m_hoverImage; // no fallback: a missing hover image shows nothing
    else
        m_drawImage = m_normalImage;
    // Reset before the early return, so an empty rectangle tells that nothing was drawn.
    m_drawImageRect = QRectF();
    if (m_drawImage.isNull())
        return;
    const QSizeF size = KVImageTools::pointSize(m_drawImage);
    // A 40 by 40 image in a 30 by 30 button is drawn 20 by 20 at (5, 5).
    const double w = size.width() / 2;
    const double h = size.height() / 2;
    m_drawImageRect = QRectF((width() - w) / 2, (height() - h) / 2, w, h);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(m_drawImageRect, m_drawImage);
}

void KVHoverImgBtn::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // Kept up to date while disabled too, so enabling the button under the pointer brings up the
    // hover image.
    m_mouseEnter = true;
    if (m_isEnable) {
        setCursor(Qt::PointingHandCursor);
        update();
    }
}

void KVHoverImgBtn::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_mouseEnter = false;
    if (m_isEnable) {
        setCursor(Qt::ArrowCursor);
        update();
    }
}

void KVHoverImgBtn::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event);
    if (m_isEnable)
        setCursor(Qt::PointingHandCursor);
}

void KVHoverImgBtn::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    // Has to follow the base call, which marks the event as ignored.
    event->accept();
    if (m_isEnable)
        m_deferred.request(m_targetAction, this);
}
