/*
 * Blocks input by accepting events in event() before QWidget's own handlers see them, so they do
 * not travel on to the parent. A press or double click records the click count that the following
 * release reads to decide whether to call the block.
 */
#include "ui/widgets/KVUnableView.h"

#include <QMouseEvent>
#include <QPainter>

KVUnableView::KVUnableView(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Keys reach the widget with the focus: the mask takes it while it is shown.
    setFocusPolicy(Qt::StrongFocus);
}

void KVUnableView::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
    update();
}

bool KVUnableView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        m_clickCount = 1;
        event->accept();
        return true;
    case QEvent::MouseButtonDblClick:
        // Qt sends press, release, double click, release: the first release calls the block, the
        // second finds 2 here and does not.
        m_clickCount = 2;
        event->accept();
        return true;
    case QEvent::MouseButtonRelease: {
        event->accept();
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && m_clickCount == 1 && m_clickedBlock) {
            // The copy keeps the callable alive if the block replaces itself through
            // setClickedBlock() or deletes the view.
            const auto block = m_clickedBlock;
            block();
        }
        return true;
    }
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    // Accepting this claims the key for the widget, so it arrives as a key press instead of
    // triggering a shortcut.
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

void KVUnableView::paintEvent(QPaintEvent *)
{
    if (m_backgroundColor.alpha() == 0)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), m_backgroundColor);
}
