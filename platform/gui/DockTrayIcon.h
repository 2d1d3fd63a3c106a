#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kv {

// What stands for the application's dock tile on this desktop: an icon in the desktop's system
// tray whose activation reopens the application and whose menu has the main window and Quit.
// Only where the desktop offers a tray (isAvailable); elsewhere the application has no way back
// to a closed main window and quits with its last window instead. Main thread only.
class DockTrayIcon : public QObject
{
    Q_OBJECT

public:
    // The desktop offers a system tray now.
    static bool isAvailable();

    // `windowTitle` names the main window in the menu, `quitText` the menu's Quit in the
    // application's language.
    explicit DockTrayIcon(const QString &windowTitle, const QString &quitText = QStringLiteral("Quit"),
                          QObject *parent = nullptr);
    ~DockTrayIcon() override;

    void show();
    bool isVisible() const;
    QMenu *menu() const { return m_menu.get(); }
    QAction *mainWindowAction() const { return m_mainWindow; }
    QAction *quitAction() const { return m_quit; }
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }

    // What a click on the icon does, as the desktop reports it.
    void activate();

signals:
    // The icon was clicked or the menu's main window chosen: show the main window.
    void reopenRequested();
    void quitRequested();

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction *m_mainWindow = nullptr;
    QAction *m_quit = nullptr;
};

} // namespace kv
