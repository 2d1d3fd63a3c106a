#pragma once

#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>

class MainFlutterWindow;

// The application's delegate: the one-time request for what remote input needs, no quit when
// the last window closes, and the main window brought back when the application is opened
// again. Main thread only.
class AppDelegate
{
public:
    static inline const QString kPermissionsKey = QStringLiteral("checkAndRequestPermissions");
    static inline const QString kAlertMessage = QStringLiteral("需要辅助功能权限");
    static inline const QString kAlertInformative = QStringLiteral("请在系统设置中打开辅助功能权限");
    static inline const QString kOpenSettings = QStringLiteral("打开设置");
    static inline const QString kCancel = QStringLiteral("取消");

    // What the permission request reaches of the desktop; tests give their own.
    struct Desktop
    {
        // Remote input is trusted: the X server offers XTest.
        std::function<bool()> isProcessTrusted;
        // A modal alert; the index of the button that ended it (-1 when closed otherwise).
        std::function<int(const QString &message, const QString &informative, const QStringList &buttons)> runAlert;
        std::function<void(const QUrl &url)> openUrl;
        // Where "打开设置" leads; empty: nowhere.
        std::function<QUrl()> settingsUrl;
    };
    static Desktop defaultDesktop();

    explicit AppDelegate(Desktop desktop = defaultDesktop());

    void setMainFlutterWindow(MainFlutterWindow *window) { m_mainFlutterWindow = window; }
    MainFlutterWindow *mainFlutterWindow() const { return m_mainFlutterWindow; }

    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

private:
    Desktop m_desktop;
    QPointer<MainFlutterWindow> m_mainFlutterWindow;
};
