#include "app/client/MainFlutterWindow.h"

#include "app/flutter/CustomRegistrant.h"
#include "platform/gui/FlutterMultiWindowPlugin.h"
#include "platform/gui/FlutterViewController.h"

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
    const QRect frame = geometry();
    setCentralWidget(m_controller);
    // The window keeps the size and place it was made with although its content changed.
    setGeometry(frame);
    for (const QString &key : mainPluginKeys())
        m_controller->registrarForPlugin(key);
    CustomRegistrant::registerWithController(m_controller->binaryMessenger());
    kv::FlutterMultiWindowPlugin::setOnWindowCreatedCallback(&MainFlutterWindow::windowCreated);
}
