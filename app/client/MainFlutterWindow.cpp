#include "app/client/MainFlutterWindow.h"

#include "app/flutter/CustomRegistrant.h"
#include "platform/gui/FlutterMultiWindowPlugin.h"
#include "platform/gui/FlutterViewController.h"
#include "platform/core/UserDefaults.h"

#include <QEvent>
#include <QMargins>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>

MainFlutterWindow::MainFlutterWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("kvclient"));
    resize(900, 640);
}

const QStringList &MainFlutterWindow::mainPluginKeys()
{
    static const QStringList keys{
        QStringLiteral("ConnectivityPlugin"),        QStringLiteral("FlutterMultiWindowPlugin"),
        QStringLiteral("DeviceInfoPlusMacosPlugin"), QStringLiteral("FlutterCustomCursorPlugin"),
        QStringLiteral("FlutterMacOSWebViewPlugin"), QStringLiteral("FlutterWebRTCPlugin"),
        QStringLiteral("FPPPackageInfoPlusPlugin"),  QStringLiteral("PathProviderPlugin"),
        QStringLiteral("ScreenRetrieverPlugin"),     QStringLiteral("SharedPreferencesPlugin"),
        QStringLiteral("SqfliteSqlCipherPlugin"),    QStringLiteral("SystemTrayPlugin"),
        QStringLiteral("UrlLauncherPlugin"),         QStringLiteral("WakelockMacosPlugin"),
        QStringLiteral("WindowManagerPlugin"),
    };
    return keys;
}

const QStringList &MainFlutterWindow::newWindowPluginKeys()
{
    static const QStringList keys{
        QStringLiteral("ScreenRetrieverPlugin"),   QStringLiteral("FlutterCustomCursorPlugin"),
        QStringLiteral("DeviceInfoPlusMacosPlugin"), QStringLiteral("FlutterMacOSWebViewPlugin"),
        QStringLiteral("FlutterWebRTCPlugin"),     QStringLiteral("FPPPackageInfoPlusPlugin"),
        QStringLiteral("PathProviderPlugin"),      QStringLiteral("SharedPreferencesPlugin"),
        QStringLiteral("SqfliteSqlCipherPlugin"),  QStringLiteral("UrlLauncherPlugin"),
        QStringLiteral("WakelockMacosPlugin"),     QStringLiteral("WindowManagerPlugin"),
        QStringLiteral("ConnectivityPlugin"),
    };
    return keys;
}

void MainFlutterWindow::windowCreated(kv::FlutterViewController &controller)
{
    // The shared registrant then answers the newest window's channels too.
    CustomRegistrant::registerWithController(controller.binaryMessenger());
    for (const QString &key : newWindowPluginKeys())
        controller.registrarForPlugin(key);
}

void MainFlutterWindow::awakeFromNib()
{
    if (m_controller)
        return;
    m_controller = new kv::FlutterViewController;
    const QSize size = this->size();
    setCentralWidget(m_controller);
    // The window keeps the size it was made with although its content changed. Its place is
    // the frame's (placeOnScreen): setting the content's place again would put the content
    // where the frame was and push the frame's title bar off the top of the screen.
    resize(size);
    for (const QString &key : mainPluginKeys())
        m_controller->registrarForPlugin(key);
    CustomRegistrant::registerWithController(m_controller->binaryMessenger());
    kv::FlutterMultiWindowPlugin::setOnWindowCreatedCallback(&MainFlutterWindow::windowCreated);
}

QPoint MainFlutterWindow::frameOrigin(QSize frame, const QRect &available, std::optional<QPoint> left)
{
    QPoint origin = left ? *left
                         : QPoint(available.x() + (available.width() - frame.width()) / 2,
                                  available.y() + (available.height() - frame.height()) / 2);
    origin.setX(std::max(available.left(), std::min(origin.x(), available.x() + available.width() - frame.width())));
    origin.setY(std::max(available.top(), std::min(origin.y(), available.y() + available.height() - frame.height())));
    return origin;
}

QRect MainFlutterWindow::availableArea() const
{
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void MainFlutterWindow::placeOnScreen()
{
    const QRect available = availableArea();
    if (available.isEmpty())
        return;
    // "x,y"; the settings file may hand it back as a text or, unquoted, as a list of two.
    std::optional<QPoint> left;
    const QVariant stored = kv::UserDefaults::standard().value(kFrameOriginKey);
    const QStringList parts = stored.typeId() == QMetaType::QStringList ? stored.toStringList()
                                                                         : stored.toString().split(QLatin1Char(','));
    bool xOk = false;
    bool yOk = false;
    if (parts.size() == 2) {
        const int x = parts[0].trimmed().toInt(&xOk);
        const int y = parts[1].trimmed().toInt(&yOk);
        if (xOk && yOk)
            left = QPoint(x, y);
    }
    // Before the window manager frames the window its frame is the window itself; the frame
    // is checked again once it is known.
    const QSize frame = isVisible() ? frameGeometry().size() : size();
    // A top-level widget's move() places its frame, not its content.
    move(frameOrigin(frame, available, left));
}

void MainFlutterWindow::keepFrameOnScreen()
{
    // Only when the window is first shown and when the window manager frames it anew: where
    // the user drags the window afterwards is the user's choice.
    const QRect frame = frameGeometry();
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    if (m_frameChecked && margins == m_checkedMargins)
        return;
    m_frameChecked = true;
    m_checkedMargins = margins;
    const QRect available = availableArea();
    if (available.isEmpty() || !isVisible() || isMaximized() || isFullScreen() || available.contains(frame))
        return;
    const QPoint origin = frameOrigin(frame.size(), available, frame.topLeft());
    if (origin != frame.topLeft())
        move(origin);
}

void MainFlutterWindow::saveFrameOrigin() const
{
    const QPoint origin = frameGeometry().topLeft();
    kv::UserDefaults &defaults = kv::UserDefaults::standard();
    defaults.setValue(kFrameOriginKey, QString(QString::number(origin.x()) + QLatin1Char(',') + QString::number(origin.y())));
    defaults.synchronize();
}

bool MainFlutterWindow::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
        // The window manager adds its frame after the window is shown; the frame's place is
        // checked once the events of that settle.
        if (isVisible())
            QTimer::singleShot(0, this, [this] { keepFrameOnScreen(); });
        break;
    case QEvent::Hide:
        saveFrameOrigin();
        m_frameChecked = false;
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}
