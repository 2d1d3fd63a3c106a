#include "media/video/XXMoviePlayerWindowController.h"

#include "media/common/MediaWindowPlacement.h"
#include "media/video/XXMovieWindow.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXPlayerBtn.h"
#include "media/video/XXPlayerTitleBar.h"
#include "platform/core/SystemLog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace kv::media {

XXMoviePlayerWindowController::XXMoviePlayerWindowController(const QList<XXFileModelPtr> &movies, qint64 index,
                                                             QObject *parent)
    : MovieWindow(parent), m_window(std::make_unique<XXMovieWindow>())
{
    m_window->setObjectName(QStringLiteral("XXMoviePlayerWindowController"));
    m_window->setWindowTitle(QStringLiteral(" "));
    m_window->resize(kDefaultWidth, kDefaultHeight);
    MediaWindowPlacement::centreOnScreen(m_window.get());
    settingWindow();
    m_myMovies = movies;
    m_playIndex = index;

    auto *controller = new XXMoviePlayerController(m_window.get());
    controller->setGeometry(m_window->rect());
    controller->setPlayMoives(movies);
    controller->setMovieIndex(index);
    controller->setMyWindow(m_window.get());
    QPointer<XXMoviePlayerWindowController> self(this);
    controller->setReleaseWindowBlock([self] {
        if (self)
            emit self->closed();
    });
    m_playerController = controller;
    // The content view controller: loading its view starts playback.
    controller->viewDidLoad();
    // The title strip moves the window.
    controller->playTitleBar()->installEventFilter(this);
    // The window buttons over the title strip.
    m_buttonContainer->raise();

    connect(m_window.get(), &XXMovieWindow::didResize, this, &XXMoviePlayerWindowController::windowResize);
    connect(m_window.get(), &XXMovieWindow::didEnterFullScreen, this, &XXMoviePlayerWindowController::windowResize);
    connect(m_window.get(), &XXMovieWindow::didExitFullScreen, this, &XXMoviePlayerWindowController::windowResize);
    windowResize();
}

XXMoviePlayerWindowController::~XXMoviePlayerWindowController()
{
    SystemLog::write(QStringLiteral("XXMoviePlayerWindowController dealloc"));
    if (m_playerController)
        m_playerController->playTitleBar()->removeEventFilter(this);
    m_window.reset();
}

std::shared_ptr<XXMoviePlayerWindowController> XXMoviePlayerWindowController::initWithMovies(
    const QList<XXFileModelPtr> &movies, qint64 index)
{
    return std::make_shared<XXMoviePlayerWindowController>(movies, index);
}

void XXMoviePlayerWindowController::settingWindow()
{
    // No system title or frame: the content reaches the top edge, under our own buttons. The
    // buttons sit in a see-through strip of their own, an ordinary child stacked over the
    // content, so a press on a button never reaches the title strip under it.
    m_buttonContainer = new QWidget(m_window.get());
    m_buttonContainer->setObjectName(QStringLiteral("windowButtons"));
    const char *const identifiers[] = {"CloseButton", "MiniButton", "ZoomButton"};
    for (int i = 0; i < 3; ++i) {
        auto *button = new XXPlayerBtn(QString::fromLatin1(identifiers[i]), m_buttonContainer);
        button->adjustSize();
        m_buttons[size_t(i)] = button;
    }
    connect(m_buttons[0], &QAbstractButton::clicked, this, [this] { close(); });
    connect(m_buttons[1], &QAbstractButton::clicked, this, [this] { m_window->showMinimized(); });
    connect(m_buttons[2], &QAbstractButton::clicked, this, [this] {
        if (m_window->isMaximized()) {
            m_window->showNormal();
            return;
        }
        // The size to restore to is taken now: the window's own, not a play's nudge.
        if (m_playerController)
            m_playerController->undoSizeNudge();
        m_window->showMaximized();
    });
}

void XXMoviePlayerWindowController::windowResize()
{
    // The buttons are centred in the 35-point strip at the top; their strip covers only them,
    // so the title strip between and beside them still takes its presses.
    if (m_playerController)
        m_playerController->setGeometry(m_window->rect());
    int x = 0;
    int height = 0;
    for (XXPlayerBtn *button : m_buttons) {
        const QSize size = button->size();
        button->move(x, 0);
        x += size.width() + kButtonSpacing;
        height = std::max(height, size.height());
    }
    const int width = x - kButtonSpacing;
    for (XXPlayerBtn *button : m_buttons)
        button->move(button->x(), (height - button->height()) / 2);
    m_buttonContainer->setGeometry(kButtonsLeft, (kTitleStripHeight - height) / 2, width, height);
    m_buttonContainer->raise();
}

void XXMoviePlayerWindowController::hideWindowButton(bool hide)
{
    for (XXPlayerBtn *button : m_buttons) {
        button->setEnabled(!hide);
        button->setVisible(!hide);
    }
}

bool XXMoviePlayerWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_playerController || watched != m_playerController->playTitleBar())
        return MovieWindow::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && m_window->windowHandle() && !m_window->isFullScreen()) {
            // A window manager moves the window itself; without one the strip follows the
            // pointer while the button is held.
            m_dragOffset.reset();
            if (!m_window->windowHandle()->startSystemMove())
                m_dragOffset = mouse->globalPosition().toPoint() - m_window->pos();
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_dragOffset && (mouse->buttons() & Qt::LeftButton)) {
            m_window->move(mouse->globalPosition().toPoint() - *m_dragOffset);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (m_dragOffset) {
            m_dragOffset.reset();
            return true;
        }
        break;
    default:
        break;
    }
    return MovieWindow::eventFilter(watched, event);
}

void XXMoviePlayerWindowController::playMovies(const QList<XXFileModelPtr> &movies, qint64 index)
{
    if (!m_playerController)
        return;
    m_playerController->setPlayMoives(movies);
    m_playerController->setMovieIndex(index);
    m_playerController->play();
}

void XXMoviePlayerWindowController::setPlayerDelegate(XXMoviePlayerDelegate *delegate)
{
    if (m_playerController)
        m_playerController->setMyDelegate(delegate);
}

void XXMoviePlayerWindowController::makeKeyAndOrderFront()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void XXMoviePlayerWindowController::close()
{
    m_window->close();
}

} // namespace kv::media
