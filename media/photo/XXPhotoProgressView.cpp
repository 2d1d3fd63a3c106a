#include "media/photo/XXPhotoProgressView.h"

#include <QPainter>
#include <QPen>

namespace kv::media {

// The square that carries the two rings; it paints them, nothing else does.
class XXPhotoProgressView::DeskView : public QWidget
{
public:
    DeskView(XXPhotoProgressView &owner, QWidget *parent)
        : QWidget(parent)
        , m_owner(owner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double s = m_owner.squarewidth();
        const double lw = m_owner.circleLineWidth();
        QPen track(XXPhotoProgressView::backCircleColor(), lw);
        painter.setPen(track);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(lw / 2, lw / 2, s - lw, s - lw));

        // From the three o'clock point clockwise by the progress; nothing at 0, the whole
        // circle at 1 (and beyond, as the value is not clamped).
        const double progress = m_owner.progress();
        if (!(progress > 0))
            return;
        const double radius = (s - 4) / 2;
        const QRectF circle(s / 2 - radius, s / 2 - radius, 2 * radius, 2 * radius);
        QPen arc(XXPhotoProgressView::circleColor(), lw);
        arc.setCapStyle(Qt::FlatCap);
        painter.setPen(arc);
        if (progress >= 1.0)
            painter.drawEllipse(circle);
        else
            painter.drawArc(circle, 0, -qRound(progress * 360 * 16));
    }

private:
    XXPhotoProgressView &m_owner;
};

XXPhotoProgressView::XXPhotoProgressView(QWidget *parent)
    : QWidget(parent)
{
    setUp();
}

QColor XXPhotoProgressView::backCircleColor()
{
    return QColor::fromRgbF(1, 1, 1, 0.3f);
}

QColor XXPhotoProgressView::circleColor()
{
    return Qt::white;
}

void XXPhotoProgressView::setUp()
{
    m_progress = 0.0;
    m_squarewidth = 80.0;
    m_circleLineWidth = 4.0;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_deskView = new DeskView(*this, this);
    placeDeskView();
}

void XXPhotoProgressView::setProgress(double progress)
{
    m_progress = progress;
    m_deskView->update();
}

void XXPhotoProgressView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeDeskView();
}

void XXPhotoProgressView::placeDeskView()
{
    // All four margins flexible: the square stays in the middle whatever the size.
    const int side = qRound(m_squarewidth);
    m_deskView->setGeometry((width() - side) / 2, (height() - side) / 2, side, side);
}

} // namespace kv::media
