#include "media/video/XXMovieWindow.h"

#include <QCloseEvent>

namespace kv::media {

XXMovieWindow::XXMovieWindow(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(480, 320);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
}

XXMovieWindow::~XXMovieWindow() = default;

void XXMovieWindow::toggleFullScreen()
{
    if (isFullScreen()) {
        emit willExitFullScreen();
        showNormal();
        emit didExitFullScreen();
    } else {
        emit willEnterFullScreen();
        showFullScreen();
        emit didEnterFullScreen();
    }
}

void XXMovieWindow::closeEvent(QCloseEvent *event)
{
    emit willClose();
    event->accept();
}

void XXMovieWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    emit didResize();
}

} // namespace kv::media
