#include "ui/widgets/XXUnableView.h"

#include <QMouseEvent>

XXUnableView::XXUnableView(QWidget *parent) : QWidget(parent) {}

void XXUnableView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void XXUnableView::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
}

void XXUnableView::mouseMoveEvent(QMouseEvent *event)
{
    // Only drags stop here; a plain move goes on as for any widget.
    if (event->buttons() != Qt::NoButton)
        event->accept();
    else
        QWidget::mouseMoveEvent(event);
}

void XXUnableView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}
