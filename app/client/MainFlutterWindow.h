#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QStringList>

#include <optional>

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

    // The user default holding where the window's frame was left ("x,y" of its top left).
    static inline const QString kFrameOriginKey = QStringLiteral("mainWindowFrameOrigin");
    // Where a frame of `frame` size goes within the screen's `available` area: where it was
    // left when that is given, else centred; moved in so that the whole frame lies on the area
    // (its top left corner first, when the frame is larger than the area).
    static QPoint frameOrigin(QSize frame, const QRect &available, std::optional<QPoint> left);
    // Places the window before it is first shown (centred on the first start, then where the
    // user left it) and keeps its frame on the screen once the window manager has framed it.
    void placeOnScreen();
    // Stores where the frame is now, for the next start.
    void saveFrameOrigin() const;

protected:
    bool event(QEvent *event) override;

private:
    QRect availableArea() const;
    void keepFrameOnScreen();

    bool m_frameChecked = false;
    QMargins m_checkedMargins;

    kv::FlutterViewController *m_controller = nullptr;
};
