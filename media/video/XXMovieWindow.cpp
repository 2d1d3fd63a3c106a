#include "media/video/XXMovieWindow.h"

#include "platform/gui/XDisplayProbe.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <utility>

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
        leaveFullScreen();
        emit didExitFullScreen();
    } else {
        emit willEnterFullScreen();
        enterFullScreen();
        emit didEnterFullScreen();
    }
}

void XXMovieWindow::enterFullScreen()
{
    // Remembered here rather than left to the window manager: from maximised to full screen
    // and back, a manager keeps only the last state's frame, and the window's own size would
    // be lost until it closes.
    Before before;
    before.maximized = isMaximized();
    before.normalGeometry = before.maximized ? normalGeometry() : geometry();
    m_beforeFullScreen = before;
    // Nobody carries the state out without a window manager: the window takes the screen's
    // area itself, before the state (a frame set afterwards would end the state again).
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !kv::xWindowManagerRuns())
        if (const QScreen *screen = this->screen())
            setGeometry(screen->geometry());
    showFullScreen();
}

void XXMovieWindow::leaveFullScreen()
{
    const std::optional<Before> before = std::exchange(m_beforeFullScreen, std::nullopt);
    if (before && before->maximized) {
        // Straight back to maximised: the window manager keeps the frame from before that
        // for the zoom button's restore.
        showMaximized();
        return;
    }
    showNormal();
    if (before && before->normalGeometry.isValid())
        setGeometry(before->normalGeometry);
}

bool XXMovieWindow::isFramed() const
{
    const Qt::WindowStates covering = Qt::WindowMaximized | Qt::WindowFullScreen;
    return !(windowState() & covering) && !(m_askedState & covering);
}

void XXMovieWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A change this program made arrives at once; the window system's reports are
    // spontaneous.
    if (event->type() == QEvent::WindowStateChange && !event->spontaneous())
        m_askedState = windowState();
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
