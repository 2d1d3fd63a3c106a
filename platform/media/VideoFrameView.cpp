#include "platform/media/VideoFrameView.h"

#include "platform/media/ThreadCpuTime.h"
#include "platform/media/VideoFrameSink.h"

#include <QEvent>
#include <QPainter>

namespace kv {

VideoFrameView::VideoFrameView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("videoFrameView"));
    // Every pixel is painted (picture and black bands), so nothing below needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Presses go to what holds the picture, as they would to an empty view.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

VideoFrameView::~VideoFrameView()
{
    if (m_sink)
        m_sink->setReceiver(nullptr, {});
}

VideoFrameView *VideoFrameView::attach(QWidget *host)
{
    if (!host)
        return nullptr;
    if (auto *view = qobject_cast<VideoFrameView *>(host))
        return view;
    if (auto *view = host->findChild<VideoFrameView *>(QString(), Qt::FindDirectChildrenOnly))
        return view;
    auto *view = new VideoFrameView(host);
    view->setGeometry(host->rect());
    // Under whatever the host already shows over the picture.
    view->lower();
    view->show();
    host->installEventFilter(view);
    return view;
}

bool VideoFrameView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void VideoFrameView::setSink(std::shared_ptr<VideoFrameSink> sink)
{
    if (m_sink)
        m_sink->setReceiver(nullptr, {});
    m_sink = std::move(sink);
    if (m_sink)
        m_sink->setReceiver(this, [this] { takeFrame(); });
}

void VideoFrameView::clear()
{
    m_frame = QImage();
    m_framePainted = true;
    update();
}

void VideoFrameView::takeFrame()
{
    if (!m_sink)
        return;
    QImage next = m_sink->take();
    if (next.isNull())
        return;
    // The previous picture's buffer goes back to the engine here.
    m_frame = std::move(next);
    m_framePainted = false;
    update();
}

QRect VideoFrameView::pictureRect() const
{
    if (m_frame.isNull() || m_frame.width() <= 0 || m_frame.height() <= 0)
        return {};
    const QSize fitted = m_frame.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VideoFrameView::paintEvent(QPaintEvent *)
{
    const qint64 start = threadCpuNs();
    QPainter painter(this);
    const QRect picture = pictureRect();
    if (picture.isEmpty()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // The bands around the picture, then the picture.
    const QRegion bands = QRegion(rect()).subtracted(picture);
    for (const QRect &band : bands)
        painter.fillRect(band, Qt::black);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(picture, m_frame);
    if (!m_framePainted) {
        m_framePainted = true;
        ++m_framesPainted;
        m_paintNs += threadCpuNs() - start;
    }
}

} // namespace kv
