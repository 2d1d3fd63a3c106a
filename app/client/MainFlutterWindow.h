#pragma once

#include <QMainWindow>
#include <QStringList>

namespace kv {
class FlutterViewController;
}

// The main window of the application, hosting the Flutter interface: its start-up makes the
// view controller its content, keeps its own size and place, registers the Flutter plug-ins
// and the client's channels, and gives the multi-window plug-in the callback through which
// every further Flutter window gets the same channels and its plug-ins.
class MainFlutterWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainFlutterWindow(QWidget *parent = nullptr);

    // The start-up sequence, run once after the window is made.
    void awakeFromNib();

    kv::FlutterViewController *flutterViewController() const { return m_controller; }

    // The main window's plug-in keys, in the order they are registered.
    static const QStringList &mainPluginKeys();
    // A further Flutter window's plug-in keys: no system tray, no multi-window plug-in.
    static const QStringList &newWindowPluginKeys();
    // What every further Flutter window goes through as it is created.
    static void windowCreated(kv::FlutterViewController &controller);

private:
    kv::FlutterViewController *m_controller = nullptr;
};
