#pragma once

#include <QWidget>

// A plain blocker: presses, drags and releases stop here; every other event behaves as for
// a plain widget.
class XXUnableView : public QWidget
{
    Q_OBJECT

public:
    explicit XXUnableView(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};
