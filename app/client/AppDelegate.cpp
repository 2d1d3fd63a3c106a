/*
 * Asks about remote input at launch and brings the main window forward on reopen. The launch step
 * reaches the desktop through the replaceable functions in Desktop, and a stored flag makes it
 * return before calling them. Reopening works on a weakly held window and does nothing once that
 * window is gone.
 */
#include "app/client/AppDelegate.h"

#include "app/client/MainFlutterWindow.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/RemoteInputTrust.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

AppDelegate::Desktop AppDelegate::defaultDesktop()
{
    Desktop desktop;
    desktop.isProcessTrusted = [] { return kv::remoteInputTrusted(); };
    desktop.runAlert = [](const QString &message, const QString &informative, const QStringList &buttons) {
        QMessageBox alert;
        alert.setIcon(QMessageBox::Warning);
        alert.setText(message);
        alert.setInformativeText(informative);
        // Keeps the caller's order, because the box arranges its buttons by role: with two
        // buttons, clicking the first gives 0 and the second 1, while no listed button gives -1.
        QList<QAbstractButton *> made;
        for (qsizetype i = 0; i < buttons.size(); ++i)
            made.append(alert.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        alert.exec();
        return int(made.indexOf(alert.clickedButton()));
    };
    desktop.openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    desktop.settingsUrl = [] {
        return QUrl(KVConfig::instance().string(QStringLiteral("permissions/accessibilitySettingsUrl")));
    };
    return desktop;
}

AppDelegate::AppDelegate(Desktop desktop) : m_desktop(std::move(desktop)) {}

void AppDelegate::applicationDidFinishLaunching()
{
    kv::UserDefaults &defaults = kv::UserDefaults::standard();
    // Anything but a stored yes (absent, or a value of another type) reads as no.
    if (kv::objc::boolValue(defaults.value(kPermissionsKey)))
        return;
    if (!m_desktop.isProcessTrusted()) {
        const int button = m_desktop.runAlert(kAlertMessage, kAlertInformative, {kOpenSettings, kCancel});
        if (button == 0) {
            // Only settingsUrl may be left unset; the other functions are called unchecked, and an
            // empty std::function throws.
            const QUrl url = m_desktop.settingsUrl ? m_desktop.settingsUrl() : QUrl();
            if (url.isValid() && !url.isEmpty())
                m_desktop.openUrl(url);
            else
                kv::SystemLog::write(QStringLiteral("permissions: no settings address to open"));
        }
    }
    // The display-stream step asks for screen recording; X11 has no such permission.
    defaults.setValue(kPermissionsKey, true);
    // The flag is stored whatever the outcome, so Cancel, or input already trusted, also ends the
    // asking for later launches.
    defaults.synchronize();
}

bool AppDelegate::applicationShouldHandleReopen(bool)
{
    QPointer<MainFlutterWindow> window = m_mainFlutterWindow;
    if (!window)
        return true;
    window->show();
    // The window may be destroyed before the posted call runs, so the weak pointer is captured and
    // tested again there.
    kv::MainQueue::post([window] {
        if (!window)
            return;
        window->raise();
        window->activateWindow();
    });
    return true;
}
