#include "media/video/XXMoviePlayerController.h"

#include "config/KVConfig.h"
#include "media/common/CrossAssistTool.h"
#include "media/common/MediaNotifications.h"
#include "media/common/MediaServices.h"
#include "media/common/XXKeepWake.h"
#include "media/common/XXNoSoundOutputLabel.h"
#include "media/video/XXListenMouseView.h"
#include "media/video/XXMovieWindow.h"
#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "media/video/XXSubtitleBar.h"
#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"
#include "platform/media/LibVlc.h"
#include "platform/media/VideoFrameView.h"
#include "ui/widgets/ZNProgressIndicator.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>

namespace kv::media {

namespace {

QVariant objectOf(QObject *object)
{
    return QVariant::fromValue(object);
}

QColor gray(double white, double alpha = 1.0)
{
    return QColor::fromRgbF(float(white), float(white), float(white), float(alpha));
}

QImage picture(const QString &name)
{
    const auto shell = MediaServices::shellServices();
    return shell ? shell->imageNamed(name) : QImage();
}

// The path as the open logs it: a stream's query carries the box's source token, so it is
// left out before the line even reaches the redaction filter.
QString loggablePath(const QString &path, bool stream)
{
    if (!stream)
        return path;
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    return query < 0 ? path : path.left(query);
}

} // namespace

XXMoviePlayerController::XXMoviePlayerController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("XXMoviePlayerController"));
    // The holder of the picture, the input overlay over it and the large play button: the
    // controller's own outlets.
    m_holderView = new QWidget(this);
    m_holderView->setObjectName(QStringLiteral("holderView"));
    m_listenMouseView = new XXListenMouseView(this);
    auto *center = new QToolButton(this);
    center->setObjectName(QStringLiteral("centerStartBtn"));
    center->setAutoRaise(true);
    center->setCursor(Qt::PointingHandCursor);
    center->setIcon(QIcon(QPixmap::fromImage(picture(QStringLiteral("playDefault")))));
    center->setIconSize(QSize(64, 64));
    // Only the round picture shows: the corners around it are the picture's, see-through.
    center->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    center->resize(72, 72);
    connect(center, &QAbstractButton::clicked, this, [this] { centerBtnAction(); });
    m_centerStartBtn = center;
    center->hide();
    // Says, once, when the computer has no sound output for the film.
    new XXNoSoundOutputLabel(this, XXPlayerTitleBar::kHeight + 8);
}

XXMoviePlayerController::~XXMoviePlayerController()
{
    SystemLog::write(QStringLiteral("XXMoviePlayerController dealloc"));
    stopObserving();
    for (const auto &connection : m_windowConnections)
        disconnect(connection);
    m_fixVideoSizeTimer.cancel();
    m_endSteps.clear();
    if (m_player) {
        m_player->reports().setTimeHandler({});
        m_player.reset();
    }
    // The display-sleep assertion stays while a transfer runs: it keeps the computer awake
    // for the transfer as well.
    const auto device = MediaServices::deviceServices();
    const auto shell = MediaServices::shellServices();
    if (shell && !(device && device->hasRunningUploadDownloadTask()))
        shell->destoryComputerKeepWakeAssertionID();
}

void XXMoviePlayerController::setMyWindow(XXMovieWindow *window)
{
    for (const auto &connection : m_windowConnections)
        disconnect(connection);
    m_windowConnections.clear();
    m_myWindow = window;
    if (!window)
        return;
    // Only the own window's notices count.
    m_windowConnections.push_back(connect(window, &XXMovieWindow::willClose, this, [this] { windowWillCloseMethed(); }));
    m_windowConnections.push_back(
        connect(window, &XXMovieWindow::willEnterFullScreen, this, [this] { windowWillEnterMethed(); }));
    m_windowConnections.push_back(
        connect(window, &XXMovieWindow::willExitFullScreen, this, [this] { windowWillExistMethed(); }));
}

void XXMoviePlayerController::viewDidLoad()
{
    if (m_loaded)
        return;
    m_loaded = true;
    m_isPlayError = false;
    if (const auto shell = MediaServices::shellServices())
        shell->computerKeepWake();
    m_volumeStep = 0.05;
    m_pauseByPauseBtn = false;
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    loadPlayTitleBar();
    loadControlBar();
    loadListenViewEvent();
    loadSubtitleView();
    viewDidLayout();
    play();
}

XXFileModelPtr XXMoviePlayerController::currentRecord() const
{
    if (m_movieIndex < 0 || m_movieIndex >= m_playMoives.size())
        return nullptr;
    return m_playMoives.at(m_movieIndex);
}

void XXMoviePlayerController::play()
{
    const XXFileModelPtr model = currentRecord();
    if (!model)
        return;
    const bool stream = isStream(model->path);
    SystemLog::write(QStringLiteral("play movie path: ") + loggablePath(model->path, stream));
    m_subtitleBar->setMovieModel(model);
    // The window's own title, which task bars and window lists show: the file's name, as the
    // title strip shows it.
    if (m_myWindow)
        m_myWindow->setWindowTitle(model->name);
    openPlayer(kv::MediaPlayer::mediaUrl(model->path, stream));
}

bool XXMoviePlayerController::isStream(const QString &path)
{
    return CrossAssistTool::isStream(path);
}

void XXMoviePlayerController::openPlayer(const QUrl &url)
{
    if (url.isEmpty() || !url.isValid())
        return;
    m_subtitleBar->closeSwitchBtn();
    // The kind is the record's at movieIndex, also for a dropped file.
    const XXFileModelPtr model = currentRecord();
    if (!model || !CrossAssistTool::acceptsMovie(*model)) {
        NotificationCenter::defaultCenter().post(kPlaybackErrorNotification, objectOf(this));
        return;
    }
    if (m_playOverView && m_playOverView->isVisible())
        m_playOverView->hide();
    showLoadingView();
    if (!m_player) {
        auto *view = new kv::VideoFrameView(m_holderView);
        view->setObjectName(QStringLiteral("displayView"));
        view->setGeometry(m_holderView->rect());
        view->show();
        m_displayView = view;
        // The engine logs warnings and errors; a setting asks for its debug lines.
        kv::LibVlc::setDebugLogging(KVConfig::instance().number(QStringLiteral("media/playerDebugLogging")) > 0);
        m_player = kv::MediaPlayer::create(view);
        QPointer<XXMoviePlayerController> self(this);
        m_player->reports().setTimeHandler([self](qint64) {
            if (self)
                self->mediaPlayerTimeChanged();
        });
    }
    if (m_stateObserver == 0) {
        QPointer<XXMoviePlayerController> self(this);
        m_stateObserver = m_player->reports().addStateObserver([self](const kv::MediaPlayerStateReport &report) {
            if (self)
                self->playerStateChanged(report);
        });
    }
    m_player->setMedia(url, {});
    if (!m_player->isPlaying())
        m_player->play();
    mediaBegin(url.path());
}

void XXMoviePlayerController::closePlayer()
{
    if (!m_player)
        return;
    m_player->stop();
    m_player->reports().setTimeHandler({});
    QWidget *drawable = m_player->drawable();
    m_player->setDrawable(nullptr);
    m_player.reset();
    m_stateObserver = 0;
    // The picture's window goes once the engine has let go of it.
    if (drawable) {
        drawable->hide();
        drawable->setParent(nullptr);
        drawable->deleteLater();
    }
}

void XXMoviePlayerController::mediaBegin(const QString &path)
{
    XXKeepWake::shareManager().setKeepWake(true);
    NotificationCenter::defaultCenter().post(kMediaPlayerBegin, {},
                                             {{kMediaPlayerFilenameKey, QFileInfo(path).fileName()}});
}

void XXMoviePlayerController::mediaEnd()
{
    XXKeepWake::shareManager().setKeepWake(false);
    NotificationCenter::defaultCenter().post(kMediaPlayerEnd);
}

void XXMoviePlayerController::showLoadingView()
{
    m_isLoading = true;
    if (m_loadingView)
        return;
    auto *box = new QWidget(this);
    box->setObjectName(QStringLiteral("loadingView"));
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, gray(0, 0.4));
    box->setPalette(palette);
    box->resize(kLoadingSide, kLoadingSide);
    auto *spinner = new ZNProgressIndicator(box);
    spinner->setGeometry(0, 0, kLoadingSide, kLoadingSide);
    spinner->setLengthOfLine(12);
    spinner->setWidthOfLine(3);
    spinner->setNumberOfLines(11);
    spinner->setInnerMargin(7);
    spinner->setColor(QColor::fromRgbF(1, 1, 1, 1));
    spinner->setAnimates(true);
    box->setGeometry((width() - kLoadingSide) / 2, (height() - kLoadingSide) / 2, kLoadingSide, kLoadingSide);
    m_loadingView = box;
    box->raise();
    box->show();
}

void XXMoviePlayerController::hiddenLoadingView()
{
    m_isLoading = false;
    if (m_loadingView) {
        m_loadingView->hide();
        m_loadingView->deleteLater();
        m_loadingView = nullptr;
    }
}

void XXMoviePlayerController::loadPlayOverView()
{
    if (m_playOverView)
        return;
    auto *over = new QWidget(this);
    over->setObjectName(QStringLiteral("playOverView"));
    over->setGeometry(rect());
    over->setAutoFillBackground(true);
    QPalette palette = over->palette();
    palette.setColor(QPalette::Window, gray(20.0 / 255.0));
    over->setPalette(palette);
    auto *logo = new QLabel(over);
    logo->setObjectName(QStringLiteral("playOverlogo"));
    logo->setProperty("tag", kOverLogoTag);
    // As an image view shows a picture: at its own size, centred, only ever scaled down.
    logo->setAlignment(Qt::AlignCenter);
    QPixmap logoPicture = QPixmap::fromImage(picture(QStringLiteral("playOverlogo")));
    const QSizeF logoSize = logoPicture.deviceIndependentSize();
    if (logoSize.width() > kOverLogoWidth || logoSize.height() > kOverLogoHeight)
        logoPicture = logoPicture.scaled(QSize(kOverLogoWidth, kOverLogoHeight) * logoPicture.devicePixelRatio(),
                                         Qt::KeepAspectRatio, Qt::SmoothTransformation);
    logo->setPixmap(logoPicture);
    logo->setGeometry((width() - kOverLogoWidth) / 2, (height() - kOverLogoHeight) / 2, kOverLogoWidth, kOverLogoHeight);
    // Over the picture's place, under the see-through input overlay and the bars, which
    // keep working over it.
    m_playOverView = over;
    stackOverPicture();
}

void XXMoviePlayerController::stopObserving()
{
    if (m_stateObserver == 0)
        return;
    if (m_player)
        m_player->reports().removeStateObserver(m_stateObserver);
    m_stateObserver = 0;
}

void XXMoviePlayerController::playerStateChanged(const kv::MediaPlayerStateReport &report)
{
    switch (report.state) {
    case kv::MediaPlayerState::Stopped:
        if (m_isPlayError) {
            if (const auto shell = MediaServices::shellServices())
                m_playTitleBar->setTitleStr(shell->localizedStringFromKeyString(QStringLiteral("DL_Unknow_Error")));
            return;
        }
        stopObserving();
        closePlayer();
        return;
    case kv::MediaPlayerState::Opening:
        setDisplayAlpha(0);
        return;
    case kv::MediaPlayerState::Buffering:
        showLoadingView();
        return;
    case kv::MediaPlayerState::Ended:
        return;
    case kv::MediaPlayerState::Error:
        m_isPlayError = true;
        hiddenLoadingView();
        NotificationCenter::defaultCenter().post(kPlaybackErrorNotification, objectOf(this));
        stopObserving();
        closePlayer();
        mediaEnd();
        m_listenMouseView->removeMonitor();
        return;
    case kv::MediaPlayerState::Playing:
        m_isPlayError = false;
        hiddenLoadingView();
        if (m_player) {
            m_player->setVolume(100);
            m_player->setAdjustFilterEnabled(true);
        }
        if (const XXFileModelPtr model = currentRecord())
            m_playTitleBar->setTitleStr(model->name);
        startFixVideoSize();
        return;
    case kv::MediaPlayerState::Paused: {
        // The player marks the pauses it was asked for; the end is the one it was not. The
        // window's own flag cannot tell them apart: steps in a row each pause before the
        // engine answers the first, and the engine answers with as many pauses or fewer,
        // or ends the medium before it pauses.
        if (report.userPause) {
            m_pauseByPauseBtn = false;
            return;
        }
        NotificationCenter::defaultCenter().post(kPlaybackEndedNotification, objectOf(this));
        m_playControlBar->setMediaProgressIsEnd(true);
        if (m_player)
            m_subtitleBar->playTimeChangeWithTime(m_player->length() / 1000);
        stopObserving();
        QPointer<XXMoviePlayerController> self(this);
        m_endSteps.push_back(kv::Timers::after(kEndStepDelay, [self] {
            if (self)
                self->endStep();
        }));
        return;
    }
    }
}

void XXMoviePlayerController::endStep()
{
    loadPlayOverView();
    m_playOverView->show();
    mediaEnd();
    closePlayer();
    m_listenMouseView->setStopListenBarAction(true);
    hiddenLoadingView();
    m_playTitleBar->showWithAnimation();
    m_playControlBar->showWithAnimation();
    m_playControlBar->playEnd(true);
    // The centre button offers the replay over the end overlay.
    m_centerStartBtn->show();
    std::erase_if(m_endSteps, [](const kv::TimerHandle &handle) { return !handle.isScheduled(); });
}

void XXMoviePlayerController::startFixVideoSize()
{
    // A play pressed again within the nudge: its shrink is undone first, or the new round
    // would take the shrunk size for the window's own.
    undoSizeNudge();
    m_fixVideoSizeTimer.cancel();
    m_fixVideoTimes = 0;
    QPointer<XXMoviePlayerController> self(this);
    kv::Scheduler &scheduler = kv::Scheduler::current();
    m_fixVideoSizeTimer = kv::TimerHandle(&scheduler, scheduler.schedule(std::chrono::milliseconds(0), kNudgeInterval, [self] {
        if (self)
            self->fixVideoSizeTick();
    }));
}

void XXMoviePlayerController::fixVideoSizeTick()
{
    if (m_player && m_player->hasVideoOut()) {
        ++m_fixVideoTimes;
        const bool shrink = m_fixVideoTimes % 2 == 1;
        const bool framed = m_myWindow && m_myWindow->isFramed();
        if (shrink && framed) {
            // A one-point shrink and regrow makes the engine fit the picture to the view.
            const QSize size = m_myWindow->size();
            m_myWindow->resize(size.width(), size.height() - 1);
            m_windowNudge = std::make_pair(size, m_myWindow->size());
        } else if (shrink && m_myWindow) {
            // A maximised or full-screen window keeps the screen's size (a resize would take
            // it out of that state); its content takes the nudge instead.
            resize(width(), height() - 1);
            m_contentNudged = true;
        } else if (!shrink) {
            // The regrow gives back what the shrink took, where it took it; a shrink already
            // given back (full screen came between) is left alone.
            undoSizeNudge();
        }
    }
    if (m_fixVideoTimes >= 2 && m_fixVideoSizeTimer.isScheduled()) {
        m_fixVideoSizeTimer.cancel();
        setDisplayAlpha(1.0);
    }
}

void XXMoviePlayerController::undoSizeNudge()
{
    if (std::exchange(m_contentNudged, false))
        resize(width(), height() + 1);
    if (!m_windowNudge)
        return;
    // Undone only on a window nobody else resized meanwhile (the user), and only while it is
    // framed: a maximised or full-screen window has the screen's size, not its own.
    const auto [before, shrunk] = *std::exchange(m_windowNudge, std::nullopt);
    if (m_myWindow && m_myWindow->isFramed() && m_myWindow->size() == shrunk)
        m_myWindow->resize(before);
}

void XXMoviePlayerController::setDisplayAlpha(double alpha)
{
    QWidget *view = m_player ? m_player->drawable() : nullptr;
    if (view)
        view->setVisible(alpha > 0);
}

double XXMoviePlayerController::displayAlpha() const
{
    QWidget *view = m_player ? m_player->drawable() : nullptr;
    return view && !view->isHidden() ? 1.0 : 0.0;
}

void XXMoviePlayerController::mediaPlayerTimeChanged()
{
    hiddenLoadingView();
    m_playControlBar->setMediaProgressIsEnd(false);
    if (m_player)
        m_subtitleBar->playTimeChangeWithTime(m_player->time() / 1000);
}

void XXMoviePlayerController::windowWillCloseMethed()
{
    if (m_closing)
        return;
    m_closing = true;
    QPointer<XXMoviePlayerController> self(this);
    kv::MainQueue::post([self] {
        if (!self)
            return;
        if (self->m_player) {
            self->closePlayer();
            self->mediaEnd();
        }
        self->m_centerStartBtn->hide();
        self->m_listenMouseView->removeMonitor();
        if (self->m_releaseWindowBlock)
            self->m_releaseWindowBlock();
    });
}

QSize XXMoviePlayerController::getSuitableSize(QSize size) const
{
    const QSize video = m_player ? m_player->videoSize() : QSize();
    if (video.width() <= 0 || video.height() <= 0 || size.height() == 0)
        return size;
    const double w = size.width();
    const double h = size.height();
    const double vw = video.width();
    const double vh = video.height();
    if (w / h >= vw / vh)
        return QSize(int(h * vw / vh), size.height());
    return QSize(size.width(), int(w * vh / vw));
}

} // namespace kv::media
