#include "media/video/XXMoviePlayerWindowController.h"

#include "media/video/XXMovieWindow.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXPlayerBtn.h"
#include "media/video/XXPlayerTitleBar.h"
#include "platform/core/SystemLog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QRegion>
#include <QScreen>
#include <QWindow>

namespace kv::media {

XXMoviePlayerWindowController::XXMoviePlayerWindowController(const QList<XXFileModelPtr> &movies, qint64 index,
                                                             QObject *parent)
    : MovieWindow(parent), m_window(std::make_unique<XXMovieWindow>())
{
    m_window->setObjectName(QStringLiteral("XXMoviePlayerWindowController"));
    m_window->setWindowTitle(QStringLiteral(" "));
    m_window->resize(kDefaultWidth, kDefaultHeight);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        m_window->move(area.center() - QPoint(kDefaultWidth / 2, kDefaultHeight / 2));
    }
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
    // The window buttons over the title strip: a native strip of its own, shaped to the
    // buttons so the title shows between them.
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
    // No system title or frame: the content reaches the top edge, under our own strip.
    m_buttonContainer = new QWidget(m_window.get());
    m_buttonContainer->setObjectName(QStringLiteral("windowButtons"));
    auto *holder = m_buttonContainer;
    m_buttonContainer = new QWidget(holder);
    m_buttonContainer->setObjectName(QStringLiteral("windowButtonStrip"));
    m_buttonContainer->setAutoFillBackground(true);
    QPalette palette = m_buttonContainer->palette();
    palette.setColor(QPalette::Window, Qt::black);
    m_buttonContainer->setPalette(palette);
    m_buttonContainer->setAttribute(Qt::WA_DontCreateNativeAncestors);
    m_buttonContainer->setAttribute(Qt::WA_NativeWindow);
    const char *const identifiers[] = {"CloseButton", "MiniButton", "ZoomButton"};
    for (int i = 0; i < 3; ++i) {
        auto *button = new XXPlayerBtn(QString::fromLatin1(identifiers[i]), m_buttonContainer);
        button->adjustSize();
        m_buttons[size_t(i)] = button;
    }
    connect(m_buttons[0], &QAbstractButton::clicked, this, [this] { close(); });
    connect(m_buttons[1], &QAbstractButton::clicked, this, [this] { m_window->showMinimized(); });
    connect(m_buttons[2], &QAbstractButton::clicked, this, [this] {
        if (m_window->isMaximized())
            m_window->showNormal();
        else
            m_window->showMaximized();
    });
}

void XXMoviePlayerWindowController::windowResize()
{
    // The strip spans the top of the window, 35 high; each button is centred in its height.
    if (m_playerController)
        m_playerController->setGeometry(m_window->rect());
    const QRect strip(0, 0, m_window->width(), kTitleStripHeight);
    m_buttonContainer->parentWidget()->setGeometry(strip);
    m_buttonContainer->setGeometry(QRect(QPoint(0, 0), strip.size()));
    QRegion shape;
    int x = kButtonsLeft;
    for (XXPlayerBtn *button : m_buttons) {
        const QSize size = button->size();
        button->move(x, (kTitleStripHeight - size.height()) / 2);
        shape += button->geometry();
        x += size.width() + kButtonSpacing;
    }
    m_buttonContainer->setMask(shape);
    m_buttonContainer->parentWidget()->raise();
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
    if (event->type() == QEvent::MouseButtonPress && m_playerController && watched == m_playerController->playTitleBar()) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() == Qt::LeftButton && m_window->windowHandle() && !m_window->isFullScreen()) {
            m_window->windowHandle()->startSystemMove();
            return true;
        }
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
