#pragma once

#include "app/client/AppDelegate.h"
#include "app/client/MainFlutterWindow.h"
#include "platform/core/NotificationCenter.h"
#include "platform/gui/DockTrayIcon.h"
#include "sim/flutter/SimFlutterAutopilot.h"

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <memory>

class KVEmbeddedWorld;
class KVSingleInstance;

namespace kv {
class SecretStore;
namespace flutter {
class LocalSocketTransport;
}
namespace sim {
class SimFlutterAutopilot;
class SimFlutterInterface;
} // namespace sim
} // namespace kv

// The composition root of the client: everything the application installs before any window
// (application information, the keyring, the picture codec, the media windows' factory and
// services, the Flutter side of the device web connection), the embedded world when the
// settings ask for it, the main window with the Flutter interface and its delegate, the
// messenger's socket, single-instance reopen, and quitting through the Quit action, the
// tray's Quit, SIGINT, SIGTERM or SIGHUP, the desktop session's end or the loss of the X
// display, each shutting the transfer module down as the application quits.
class KVClientApplication : public QObject
{
    Q_OBJECT
public:
    // Exit codes of a start that did not get as far as the window.
    static constexpr int kExitWorldCannotListen = 3;

    explicit KVClientApplication(AppDelegate::Desktop desktop = AppDelegate::defaultDesktop(),
                                 QObject *parent = nullptr);
    ~KVClientApplication() override;

    // What the windows need of the application, installed once per process.
    static void installServices();
    // Catches SIGINT, SIGTERM and SIGHUP for the rest of the process, and ignores SIGPIPE (a
    // write to a connection whose other end went fails instead). main() calls it before
    // anything is printed, so whoever starts the client may stop it from its first word on; a
    // signal that comes before the event loop runs ends the client as soon as it does, as Quit
    // does.
    static void installSignalHandlers();

    // Starts the client: -1 when it runs (enter the event loop), else the exit code (0 when
    // another client was brought forward instead).
    int start();
    // Shuts the transfer module down with the quit flag, then leaves the event loop with the code.
    // While the autopilot's road runs, it is cut short first: its line names the step it
    // stopped at and `why`, and the client leaves with 1 whatever the code.
    void quit(int code = 0, const QString &why = QString());
    // How long a quit waits for the transfer module before the client leaves anyway.
    static constexpr int kQuitGraceMs = 10000;
    // What main does once the client has ended (a road's home removed), done by the client
    // itself where it ends without its X display and main never gets back.
    void setAfterTheEnd(std::function<void()> work) { m_afterTheEnd = std::move(work); }
    // Once the event loop has ended with `code`: when it ended through quit(), what the client
    // keeps is written (the box, the settings, the queued stores, the road's home removed, the
    // log's last lines) and the process ends at once with `code`, without tearing down the
    // windows, the page's web engine (whose profile keeps nothing on disk) and the toolkit,
    // which hold nothing to keep and took most of a quit's time. Returns, doing nothing, when
    // the loop ended some other way, for the destructors to end the client as before.
    void endAfterTheQuit(int code);

    MainFlutterWindow *mainWindow() const { return m_mainWindow; }
    // The tray icon standing for the dock tile; null where the desktop offers no tray.
    kv::DockTrayIcon *dock() const { return m_dock.get(); }
    AppDelegate &delegate() { return m_delegate; }
    KVEmbeddedWorld *embeddedWorld() const { return m_world.get(); }
    kv::sim::SimFlutterInterface *mainInterface() const;
    // The autopilot's road (present once start() ran with KV_AUTOPILOT=1, or after
    // makeAutopilot()); others add their steps before it starts.
    kv::sim::SimFlutterAutopilot *autopilot() const { return m_autopilot; }
    kv::sim::SimFlutterAutopilot *makeAutopilot();

    // A script's value in the box page (device window); an invalid value without a page, or
    // when the page drops the script as it navigates (the answer may then never come).
    static void evaluateInPage(const QString &script, std::function<void(const QVariant &)> answer);
    // The box page's own script answers whether the page is up with its root folder listed.
    static void askPageLoaded(std::function<void(bool)> answer);
    // The box's sign-in as the device window shows it: done once the page's address reached
    // the window; failed at once, with the window's own words, when the window shows a failed
    // sign-in, so the road names that step and its cause rather than waiting for a page.
    static kv::sim::SimFlutterAutopilot::Step boxSignedInStep();

    // Whether the settings ask for the embedded world ("[world] embedded").
    static bool embeddedWorldWanted();

    // Whether any window of the client is on the screen (shown, minimised included); menus,
    // tool tips and other passing windows do not count.
    static bool anyWindowShown();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchSignals();
    void addQuitAction();
    // Gives a window where a user works the Quit action, so its shortcut works there too.
    void offerQuit(QWidget *window);
    void installDock();
    // "Quit" in the application's language, for the main menu and the tray's menu.
    static QString quitText();
    void checkForWindowsLater();
    // The X display went away and the toolkit's event loop cannot go on: the quit runs here,
    // on the main thread, with only the queued calls its answers come by, and the process
    // ends with the quit's code without running a static destructor under the threads that
    // still work. Never returns.
    [[noreturn]] void endWithoutTheDisplay();
    [[noreturn]] void finishWithoutTheDisplay();
    // Writes what the client keeps before the process ends without its destructors.
    void keepWhatLasts();

    AppDelegate m_delegate;
    std::unique_ptr<kv::DockTrayIcon> m_dock;
    std::unique_ptr<KVSingleInstance> m_instance;
    std::unique_ptr<KVEmbeddedWorld> m_world;
    QPointer<MainFlutterWindow> m_mainWindow;
    std::unique_ptr<kv::flutter::LocalSocketTransport> m_transport;
    QPointer<kv::sim::SimFlutterAutopilot> m_autopilot;
    QPointer<QAction> m_quitAction; // the one Quit of every window
    std::unique_ptr<QSocketNotifier> m_signals;
    kv::ObserverToken m_deviceListWanted;
    bool m_quitting = false;
    int m_exitCode = 0;
    QString m_quitWhy;     // why a quit that cut the autopilot's road short came
    bool m_left = false;   // the quit is through: the event loop is told to end
    bool m_ending = false; // the process ends without the event loop
    std::function<void()> m_afterTheEnd;
    // Without a tray: the client quits once no window of it is shown.
    bool m_quitWithLastWindow = false;
    bool m_windowCheckPending = false;
};
