/*
 * Shows the photo page in a frameless, translucent window that draws its own close, minimise and
 * full-screen buttons. The window reports closing and full-screen changes as signals, which the
 * window controller's constructor connects to the page. Calls from outside go the other way: the
 * window controller passes them on to the page or the window. It creates the window and deletes it
 * in its destructor.
 */
#include "media/photo/XXPhotoShowWindowController.h"

#include "media/common/MediaWindowPlacement.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXPhotoBtn.h"

#include <QCloseEvent>
#include <QPainter>

namespace kv::media {

namespace {
constexpr int kWindowButton = 14;
constexpr int kButtonGap = 8;
constexpr int kStripHeight = 30;
} // namespace

XXPhotoShowWindow::XXPhotoShowWindow(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QString());
    // Qt holds back the resize event of a hidden widget until it is shown. That matters here, as
    // resizeEvent() calls placeButtons(), which needs the three buttons made below.
    resize(960, 640);
    MediaWindowPlacement::centreOnScreen(this);
    m_close = new XXPhotoBtn(QStringLiteral("CloseButton"), this);
    m_mini = new XXPhotoBtn(QStringLiteral("MiniButton"), this);
    m_zoom = new XXPhotoBtn(QStringLiteral("ZoomButton"), this);
    connect(m_close, &QAbstractButton::clicked, this, &QWidget::close);
    connect(m_mini, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(m_zoom, &QAbstractButton::clicked, this, &XXPhotoShowWindow::toggleFullScreen);
    placeButtons();
}

// Lays the buttons out from the left: y is (30 - 14) / 2 = 8 and x runs 8, 30, 52. Raising them
// keeps them above the content, which fills the whole window and would otherwise cover them.
void XXPhotoShowWindow::placeButtons()
{
    int x = kButtonGap;
    for (XXPhotoBtn *button : {m_close, m_mini, m_zoom}) {
        button->setGeometry(x, (kStripHeight - kWindowButton) / 2, kWindowButton, kWindowButton);
        button->raise();
        x += kWindowButton + kButtonGap;
    }
}

// Expects a child of this window: nothing is reparented here, and rect() is in the window's own
// coordinates.
void XXPhotoShowWindow::setContentView(QWidget *content)
{
    m_content = content;
    content->setGeometry(rect());
    placeButtons();
}

// The did signals go out as soon as the show call returns, without waiting for the window system
// to finish the change.
void XXPhotoShowWindow::toggleFullScreen()
{
    if (isFullScreen()) {
        Q_EMIT willExitFullScreen();
        showNormal();
        placeButtons();
        Q_EMIT didExitFullScreen();
    } else {
        Q_EMIT willEnterFullScreen();
        showFullScreen();
        placeButtons();
        Q_EMIT didEnterFullScreen();
    }
}

void XXPhotoShowWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Source mode replaces the pixels, alpha included, instead of blending, so repaints do not add
    // up: the background stays at alpha 204 of 255.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(0.8 * 255)));
}

void XXPhotoShowWindow::closeEvent(QCloseEvent *event)
{
    Q_EMIT willClose();
    QWidget::closeEvent(event);
}

void XXPhotoShowWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
    placeButtons();
}

XXPhotoShowWindowController::XXPhotoShowWindowController(XXPhotoDownloader *downloader, QObject *parent)
    : PhotoBrowser(parent)
{
    m_window = new XXPhotoShowWindow;
    m_controller = new XXNewPhotoController(this, downloader, m_window);
    m_window->setContentView(m_controller);
    // Window and page live on the GUI thread, so these slots run inside the emit: the page handles
    // a will signal before the window changes.
    connect(m_window, &XXPhotoShowWindow::willClose, m_controller, &XXNewPhotoController::windowWillCloseMethed);
    connect(m_window, &XXPhotoShowWindow::willEnterFullScreen, m_controller,
            &XXNewPhotoController::windowWillEnterFullScreen);
    connect(m_window, &XXPhotoShowWindow::didEnterFullScreen, m_controller,
            &XXNewPhotoController::windowDidEnterFullScreen);
    connect(m_window, &XXPhotoShowWindow::willExitFullScreen, m_controller,
            &XXNewPhotoController::windowWillExistFullScreen);
    connect(m_window, &XXPhotoShowWindow::didExitFullScreen, m_controller,
            &XXNewPhotoController::windowDidExistFullScreen);
}

XXPhotoShowWindowController::~XXPhotoShowWindowController()
{
    // The window was created without a parent, so no parent deletes it.
    delete m_window.data();
}

void XXPhotoShowWindowController::setPhotoVCDelegate(XXNewPhotoVCDelegate *delegate)
{
    m_controller->setPhotoVCDelegate(delegate);
}

void XXPhotoShowWindowController::showWithIndex(qint64 index, const QString &userName)
{
    m_controller->showWithIndex(index, userName);
}

void XXPhotoShowWindowController::makeKeyAndOrderFront()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void XXPhotoShowWindowController::close()
{
    // Qt sends a close event even to a hidden window, so the visibility test keeps willClose from
    // going out again after the user has closed it. The two calls below run either way.
    if (m_window && m_window->isVisible())
        m_window->close();
    m_controller->hiddenAmazingLoading();
    m_controller->forgetPhotos();
}

void XXPhotoShowWindowController::showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize)
{
    m_controller->showAmazingLoadingWithMaskViewColor(maskColor, loadingViewSize);
}

void XXPhotoShowWindowController::hiddenAmazingLoading()
{
    m_controller->hiddenAmazingLoading();
}

void XXPhotoShowWindowController::showToastWithMessage(const QString &message, double offsetFromBottom)
{
    m_controller->showToastWithMessage(message, offsetFromBottom);
}

} // namespace kv::media
