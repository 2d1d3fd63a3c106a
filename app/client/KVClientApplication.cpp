#include "app/client/KVClientApplication.h"
#include "app/webapi/KVWebJSInterface.h"

#include "app/client/KVClientRoad.h"
#include "app/client/KVEmbeddedWorld.h"
#include "app/client/KVMediaBoxFileAdapter.h"
#include "app/client/KVMediaDeviceAdapter.h"
#include "app/client/KVMediaShellAdapter.h"
#include "app/client/KVRoadHome.h"
#include "app/client/KVSingleInstance.h"
#include "app/client/KVStartupCheck.h"
#include "app/client/MainFlutterWindow.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "platform/gui/DockTrayIcon.h"
#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVApiToolsMediaFacade.h"
#include "app/webapi/KVMediaWindowFactory.h"
#include "config/KVConfig.h"
#include "media/common/MediaServices.h"
#include "media/common/MediaWindowFactory.h"
#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/PictureCodec.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/LocalSocketTransport.h"
#include "platform/gui/FlutterViewController.h"
#include "platform/gui/KeyringSecretBackend.h"
#include "platform/gui/QImagePictureCodec.h"
#include "platform/gui/XDisplayLoss.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/flutter/SimFlutterAutopilot.h"
#include "sim/flutter/SimFlutterInterface.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeySequence>
#include <QMenuBar>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// The signals that stop the client, by the name its log gives them.
constexpr struct
{
    int number;
    const char *name;
} kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

void onSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

QString g_serviceToken; // main thread: the token the stand-in interface offers

} // namespace

KVClientApplication::KVClientApplication(AppDelegate::Desktop desktop, QObject *parent)
    : QObject(parent), m_delegate(std::move(desktop))
{
}

KVClientApplication::~KVClientApplication()
{
    kv::XDisplayLoss::uninstall();
    kv::FlutterViewController::setInterfaceFactory(nullptr);
    delete m_mainWindow;
    m_transport.reset();
    if (m_signals) {
        for (const auto &stop : kStopSignals)
            std::signal(stop.number, SIG_DFL);
    }
}

bool KVClientApplication::embeddedWorldWanted()
{
    return kv::objc::boolValue(KVConfig::instance().string(QStringLiteral("world/embedded")));
}

void KVClientApplication::installServices()
{
    static std::once_flag once;
    std::call_once(once, [] {
        KVFunctionTools::setApplicationInfo();
        // The keyring for the rest of the process; it keeps secrets in memory where none runs.
        // A road's sign-ins are its own: they never reach the user's keyring.
        if (KVRoadHome::active()) {
            static kv::InMemorySecretStore memory;
            kv::SecretStore::setCurrent(&memory);
        } else {
            static kv::KeyringSecretBackend keyring;
            kv::SecretStore::setCurrent(&keyring);
        }
        kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
        kv::media::MediaWindowFactory::install(std::make_shared<KVMediaWindowFactory>());
        kv::media::MediaServices services;
        services.shell = std::make_shared<KVMediaShellAdapter>();
        services.facade = std::make_shared<KVApiToolsMediaFacade>(*KVApiTools::shareApiTool());
        services.boxFiles = std::make_shared<KVMediaBoxFileAdapter>();
        services.device = std::make_shared<KVMediaDeviceAdapter>();
        kv::media::MediaServices::install(std::move(services));
        KVDeviceServer::installFlutterDevices();
        KVWebJSInterface::install();
    });
}

int KVClientApplication::start()
{
    installSignalHandlers();
    watchSignals();
    // The X server may go away under the client (its session ended, the server stopped): the
    // client quits in order then too, rather than as the toolkit would, ending the process
    // from inside its event loop.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QPointer<KVClientApplication> self(this);
        kv::XDisplayLoss::install({[self] {
                                       if (self)
                                           self->quit(0, QStringLiteral("its X display went away"));
                                   },
                                   [self] {
                                       if (self)
                                           self->endWithoutTheDisplay();
                                   }});
        // An end held up past the watch still writes what the log held.
        kv::XDisplayLoss::setLastWords(&KVStartupCheck::flushLog);
    }
    // A road runs beside the user's own client, never in its place or as it.
    if (!KVRoadHome::active()) {
        m_instance = std::make_unique<KVSingleInstance>();
        if (m_instance->askRunningInstanceToReopen()) {
            QTextStream(stdout) << "kvclient: already running; brought it forward" << Qt::endl;
            return 0;
        }
        if (!m_instance->listen())
            kv::SystemLog::write(QStringLiteral("kvclient: no single-instance socket at %1 %2")
                                     .arg(m_instance->serverPath(), m_instance->whyNot()));
        m_instance->setOnReopen([this] { m_delegate.applicationShouldHandleReopen(m_mainWindow && m_mainWindow->isVisible()); });
    }

    installServices();
    // Qt's own panels and buttons speak the client's language, as its own texts do; the
    // stand-in interface follows the default locale this sets.
    KVFunctionTools::installTranslations();
    QApplication::setQuitOnLastWindowClosed(m_delegate.applicationShouldTerminateAfterLastWindowClosed());

    if (embeddedWorldWanted()) {
        QString why;
        m_world = KVEmbeddedWorld::start(&why);
        if (!m_world) {
            // The console may be nobody's (a start from the desktop): the log keeps it too.
            kv::SystemLog::write(QStringLiteral("kvclient: the embedded world did not start: ") + why);
            QTextStream(stderr) << "kvclient: the embedded world did not start: " << why << Qt::endl;
            return kExitWorldCannotListen;
        }
        QTextStream out(stdout);
        out << "kvclient: embedded world" << '\n';
        for (const QString &line : m_world->listeningLines())
            out << "  " << line << '\n';
        // Where the box is kept and what of it could not be taken up: the user's own files.
        for (const QString &notice : m_world->boxNotices()) {
            out << "kvclient: " << notice << '\n';
            kv::SystemLog::write(QStringLiteral("kvclient: ") + notice);
        }
        out.flush();
        g_serviceToken = m_world->serviceToken();
    }
    kv::FlutterViewController::setInterfaceFactory([](kv::FlutterViewController &controller) -> QWidget * {
        return new kv::sim::SimFlutterInterface(controller.binaryMessenger(), g_serviceToken);
    });

    m_mainWindow = new MainFlutterWindow;
    m_mainWindow->awakeFromNib();
    // Which box this is, where the user looks (a start from the desktop has no console): an
    // empty box or a damaged state is said in the main window's Details, opened for a problem.
    if (m_world && mainInterface() && !m_world->shownBoxLine().isEmpty())
        mainInterface()->note(m_world->shownBoxLine(), m_world->shownBox() != KVEmbeddedWorld::ShownBox::EmptyAsked);
    m_delegate.setMainFlutterWindow(m_mainWindow);
    // The page's "Switch box" asks for the box list: the main window, which lists the
    // account's boxes, comes forward for the user to pick one.
    QPointer<KVClientApplication> self(this);
    m_deviceListWanted = kv::NotificationCenter::defaultCenter().observe(
        KVDeviceWindow::kDeviceListWantedNotification, [self](const kv::Notification &) {
            kv::MainQueue::post([self] {
                if (self)
                    self->m_delegate.applicationShouldHandleReopen(self->m_mainWindow && self->m_mainWindow->isVisible());
            });
        });
    addQuitAction();
    // The interface's socket listens before the main window shows: an interface that sees the
    // window may call at once, and the dock below may keep this thread a while (a tray's
    // docking handshake on a busy display).
    if (!KVRoadHome::active())
        m_transport = kv::flutter::LocalSocketTransport::startConfigured(
            m_mainWindow->flutterViewController()->binaryMessenger());
    if (m_transport)
        QTextStream(stdout) << "kvclient: Flutter socket " << m_transport->fullServerName() << Qt::endl;
    m_mainWindow->placeOnScreen();
    m_mainWindow->show();
    installDock();

    QTimer::singleShot(0, this, [this] {
        m_delegate.applicationDidFinishLaunching();
        const KVClientRoad::Asked road = KVClientRoad::asked(qEnvironmentVariable("KV_AUTOPILOT"));
        if (road == KVClientRoad::Asked::Happy || road == KVClientRoad::Asked::Failures) {
            makeAutopilot();
            // The page's road after the stand-in's; its screenshots' folder is said first.
            const QString shots = KVClientRoad::addSteps(*m_autopilot, m_world.get(),
                                                         road == KVClientRoad::Asked::Failures
                                                             ? KVClientRoad::Kind::Failures
                                                             : KVClientRoad::Kind::Happy);
            QTextStream(stdout) << "kvclient: screenshots in " << shots << Qt::endl;
            m_autopilot->start();
        }
    });
    return -1;
}

kv::sim::SimFlutterInterface *KVClientApplication::mainInterface() const
{
    if (!m_mainWindow || !m_mainWindow->flutterViewController())
        return nullptr;
    return qobject_cast<kv::sim::SimFlutterInterface *>(m_mainWindow->flutterViewController()->interfaceView());
}

void KVClientApplication::evaluateInPage(const QString &script, std::function<void(const QVariant &)> answer)
{
    KVDeviceWebView *view = KVDeviceWindow::shareInstance()->webView();
    if (!view || !view->page())
        return answer(QVariant());
    view->page()->runJavaScript(script, QWebEngineScript::MainWorld, std::move(answer));
}

void KVClientApplication::askPageLoaded(std::function<void(bool)> answer)
{
    evaluateInPage(QStringLiteral("!!(window.kvPage && kvPage.ready && !kvPage.loading && kvPage.entries.length > 0)"),
                   [answer = std::move(answer)](const QVariant &value) { answer(value.toBool()); });
}

kv::sim::SimFlutterAutopilot::Step KVClientApplication::boxSignedInStep()
{
    kv::sim::SimFlutterAutopilot::Step step;
    step.name = QStringLiteral("box signed in");
    step.timeoutMs = 90000;
    step.run = [limit = step.timeoutMs](kv::sim::SimFlutterAutopilot::Done done) {
        auto *poll = new QTimer(qApp);
        poll->setInterval(100);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, done] {
            KVDeviceWindow *window = KVDeviceWindow::shareInstance();
            const QString notice = window->noticeText();
            if (!notice.isEmpty()) {
                poll->deleteLater();
                done(false, QStringLiteral("the box window says \"%1\"").arg(notice.split(u'\n').join(QStringLiteral(": "))));
                return;
            }
            KVDeviceWebView *view = window->webView();
            const QUrl page = view && view->page() ? view->page()->requestedUrl() : QUrl();
            if (page.scheme() == QLatin1String("http") || page.scheme() == QLatin1String("https")) {
                poll->deleteLater();
                done(true, QString());
            }
        });
        poll->start();
        // Past the step's time limit the autopilot has given up on it: nobody asks any more.
        QTimer::singleShot(limit, poll, &QObject::deleteLater);
    };
    return step;
}

kv::sim::SimFlutterAutopilot *KVClientApplication::makeAutopilot()
{
    if (m_autopilot)
        return m_autopilot;
    m_autopilot = new kv::sim::SimFlutterAutopilot(this);
    if (auto *ui = mainInterface())
        for (auto &step : kv::sim::SimFlutterAutopilot::signInAndOpenFirstBox(*ui))
            m_autopilot->addStep(std::move(step));
    m_autopilot->addStep(boxSignedInStep());
    m_autopilot->addStep(kv::sim::SimFlutterAutopilot::waitUntil(QStringLiteral("page loaded"), &askPageLoaded, 90000));
    // The page's road (KVClientRoad) follows when KV_AUTOPILOT starts the autopilot.
    connect(m_autopilot, &kv::sim::SimFlutterAutopilot::finished, this, [this](bool ok, const QString &summary) {
        QTextStream(stdout) << summary << KVClientRoad::transferSummary() << Qt::endl;
        quit(ok ? 0 : 1);
    });
    return m_autopilot;
}

QString KVClientApplication::quitText()
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Menu_Quit"));
}

void KVClientApplication::addQuitAction()
{
    // One Quit for the whole client: its shortcut works in whichever window of the client
    // the user works in (the device window, a media window), not only in the main window
    // whose menu shows it. Qt lets an action's shortcut act only through a widget it is added
    // to that is on the screen, so every window takes it as it is first shown (offerQuit).
    m_quitAction = new QAction(quitText(), m_mainWindow);
    m_quitAction->setShortcut(QKeySequence::Quit);
    m_quitAction->setShortcutContext(Qt::ApplicationShortcut);
    m_quitAction->setObjectName(QStringLiteral("quitAction"));
    connect(m_quitAction, &QAction::triggered, this, [this] { quit(0, QStringLiteral("Quit was chosen")); });
    m_mainWindow->menuBar()->addMenu(QStringLiteral("kvclient"))->addAction(m_quitAction);
    qApp->installEventFilter(this);
    for (QWidget *window : QApplication::topLevelWidgets())
        offerQuit(window);
}

void KVClientApplication::offerQuit(QWidget *window)
{
    if (!m_quitAction || !window->isWindow())
        return;
    // Menus and tool tips would show the action as an entry; a dialog (a file panel, an
    // alert) is answered first, as Quit waits for a modal panel on the desktop.
    if (window->windowType() != Qt::Window)
        return;
    if (!window->actions().contains(m_quitAction))
        window->addAction(m_quitAction);
}

void KVClientApplication::installDock()
{
    // The tray icon stands for the dock tile: closing the last window leaves the application
    // running, and the icon brings the main window back. A desktop without a tray offers no
    // way back, so there closing the last window quits, as the Quit action does, rather than
    // leaving a process nobody can reach.
    if (kv::DockTrayIcon::isAvailable()) {
        m_dock = std::make_unique<kv::DockTrayIcon>(m_mainWindow->windowTitle(), quitText());
        connect(m_dock.get(), &kv::DockTrayIcon::reopenRequested, this,
                [this] { m_delegate.applicationShouldHandleReopen(m_mainWindow && m_mainWindow->isVisible()); });
        connect(m_dock.get(), &kv::DockTrayIcon::quitRequested, this,
                [this] { quit(0, QStringLiteral("Quit was chosen in the tray")); });
        m_dock->show();
        return;
    }
    // Qt's own last-window check misses windows that only hide on close, as the device
    // window does; so every window that hides or closes has the client look whether any is
    // left, in whatever order they go.
    kv::SystemLog::write(QStringLiteral("kvclient: no system tray; the client quits when no window of it is left"));
    m_quitWithLastWindow = true;
}

bool KVClientApplication::anyWindowShown()
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](const QWindow *window) {
        switch (window->type()) {
        case Qt::Popup:
        case Qt::ToolTip:
        case Qt::SplashScreen:
        case Qt::Desktop:
            return false;
        default:
            return window->isVisible();
        }
    });
}

bool KVClientApplication::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop session ends (its manager's last word comes as the application's Quit): the
    // client quits as Quit does, rather than the toolkit leaving its event loop at once.
    if (watched == qApp && event->type() == QEvent::Quit) {
        quit(0, QStringLiteral("the desktop session ended"));
        return true;
    }
    if (event->type() == QEvent::Show && watched->isWidgetType())
        offerQuit(static_cast<QWidget *>(watched));
    if (m_quitWithLastWindow && (event->type() == QEvent::Hide || event->type() == QEvent::Close)
        && ((watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) || watched->isWindowType()))
        checkForWindowsLater();
    return QObject::eventFilter(watched, event);
}

void KVClientApplication::checkForWindowsLater()
{
    if (m_windowCheckPending || m_quitting)
        return;
    m_windowCheckPending = true;
    // On a later turn: a window closed to make way for another (the music window for the
    // video window) is no last window.
    QTimer::singleShot(0, this, [this] {
        m_windowCheckPending = false;
        if (!anyWindowShown()) {
            QTextStream(stdout) << "kvclient: no window is left; quitting" << Qt::endl;
            quit(0, QStringLiteral("its windows were closed"));
        }
    });
}

void KVClientApplication::installSignalHandlers()
{
    // A write to a connection whose other end went fails with EPIPE, which its writer handles,
    // rather than ending the client: libxcb writes to the X server with writev, so an X server
    // that ends between the library's look at the socket and its write would otherwise kill
    // the client by SIGPIPE, with no orderly quit. XDisplayLoss::install() ignores it too, for
    // any process that takes the loss over; the client does so here, before it opens the display
    // or any socket, so no write of its own meets the default either.
    std::signal(SIGPIPE, SIG_IGN);
    if (g_signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    for (const auto &stop : kStopSignals)
        std::signal(stop.number, onSignal);
}

void KVClientApplication::watchSignals()
{
    if (g_signalPipe[0] < 0)
        return;
    m_signals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(m_signals.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(g_signalPipe[0], &byte, 1) != 1)
            return;
        QString name = QStringLiteral("a signal");
        for (const auto &stop : kStopSignals)
            if (stop.number == byte)
                name = QLatin1String(stop.name);
        quit(0, QStringLiteral("it was told to stop (%1)").arg(name));
    });
}

void KVClientApplication::quit(int code, const QString &why)
{
    if (m_quitting)
        return;
    // A demo cut short is no demo that went through: its road ends with a line naming the
    // step it stopped at, and its end quits the client with 1.
    if (m_autopilot && m_autopilot->isRunning()) {
        // Its end quits the client again, from inside: that quit is this one.
        m_quitWhy = why;
        m_autopilot->stop(why.isEmpty() ? QStringLiteral("the client quit") : why);
        if (m_quitting)
            return;
        code = 1;
    }
    m_quitting = true;
    m_exitCode = code;
    const QString reason = !why.isEmpty() ? why : !m_quitWhy.isEmpty() ? m_quitWhy : QStringLiteral("the autopilot's road ended");
    kv::SystemLog::write(QStringLiteral("kvclient: quitting: ") + reason);
    if (m_mainWindow && m_mainWindow->isVisible())
        m_mainWindow->saveFrameOrigin();
    KVDeviceServer::shareDeviceServer()->deconnectWebsocket();
    QPointer<KVClientApplication> self(this);
    // The transfer module is told the application quits; a module that never answers does
    // not keep the process.
    auto leave = [self] {
        if (!self || self->m_left)
            return;
        self->m_left = true;
        if (self->m_ending)
            return; // the process ends without the event loop
        // The box page goes while the web engine still runs, before the engine ends with the
        // application object: a page it found then would keep the process for seconds.
        KVDeviceWindow::releaseSharedWebView();
        QCoreApplication::exit(self->m_exitCode);
    };
    QTimer::singleShot(kQuitGraceMs, this, [self, leave] {
        if (self && !self->m_left)
            kv::SystemLog::writeFailure(QStringLiteral("kvclient: the transfer service did not answer the quit in time"));
        leave();
    });
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->destoryTransmitModuleIsQuitApp(true, leave);
}

void KVClientApplication::endWithoutTheDisplay()
{
    if (m_ending)
        finishWithoutTheDisplay(); // met again on the way: the process ends now
    m_ending = true;
    // The toolkit holds this thread's messages back from here on (it is inside its own
    // message handler): the system log's lines go to the log directly.
    kv::SystemLog::setSink([](const QString &line) { KVStartupCheck::writeDetail(QtInfoMsg, line); });
    QTextStream(stdout) << "kvclient: the X display went away; quitting" << Qt::endl;
    quit(0, QStringLiteral("its X display went away"));
    // The quit's answers come as queued calls from the threads that do its work. Only those
    // are delivered here: the event loop itself would meet the broken connection and end the
    // process, and a paint or a timer has nothing left to do. A queued call may still draw (a
    // window asked for just before the loss): the lost connections keep room for its calls.
    const QDeadlineTimer deadline(kQuitGraceMs);
    while (!m_left && !deadline.hasExpired()) {
        kv::XDisplayLoss::keepRoom();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QThread::msleep(2);
    }
    kv::XDisplayLoss::keepRoom();
    finishWithoutTheDisplay();
}

void KVClientApplication::endAfterTheQuit(int code)
{
    if (!m_left || m_ending)
        return;
    keepWhatLasts();
    kv::SystemLog::write(QStringLiteral("kvclient: ended"));
    KVStartupCheck::flushLog();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void KVClientApplication::keepWhatLasts()
{
    // What holds the user's box and the session's sockets ends in order: the box's state is
    // saved as its world stops.
    m_transport.reset();
    m_instance.reset();
    m_world.reset();
    // Writes still queued reach their files: the account's stores, and the caches' (a cache
    // file half written would be read at the next start).
    KVFunctionTools::shareFunctionTools()->safeStorageQueue().waitForWrites();
    for (KVDeviceManager *manager : KVDeviceManager::sharedManagers())
        manager->safeSaveCacheFileQueue().sync([] {});
    // The settings a window or the page changed meanwhile (a window's place among them): the
    // toolkit would write them only from its destructors.
    kv::UserDefaults::standard().synchronize();
    if (m_afterTheEnd)
        m_afterTheEnd();
}

void KVClientApplication::finishWithoutTheDisplay()
{
    if (!m_left)
        kv::SystemLog::writeFailure(QStringLiteral("kvclient: the transfer service did not answer the quit in time"));
    // What holds the user's box and the session's sockets ends in order; the windows and the
    // toolkit end with the process, whose static destructors never run while threads work.
    keepWhatLasts();
    kv::SystemLog::write(QStringLiteral("kvclient: ended without its X display"));
    KVStartupCheck::flushLog();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(m_exitCode);
}
