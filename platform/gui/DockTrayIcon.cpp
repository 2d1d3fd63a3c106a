/*
 * Shows a tray icon with a two-entry menu and turns clicks on either into reopenRequested and
 * quitRequested, leaving the action to whoever connects to them. The constructor sets up the menu,
 * the picture and the connections, but the icon stays hidden until show() is called. activate()
 * raises the tray icon's own activated signal, so it takes the same path as a real click.
 */
#include "platform/gui/DockTrayIcon.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>

namespace kv {

namespace {

// The tile: a blue rounded square with a white box outline, drawn so no file is needed.
QIcon trayPicture()
{
    QIcon icon;
    // Each size is painted on its own, with measures that follow the side: at 48 the outline is 4
    // wide (48 / 12) and the box starts at 13.44 (48 * 0.28).
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(40, 120, 220));
        painter.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side * 0.2, side * 0.2);
        painter.setPen(QPen(Qt::white, std::max(1.0, side / 12.0)));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(side * 0.28, side * 0.3, side * 0.44, side * 0.4));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

bool DockTrayIcon::isAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

DockTrayIcon::DockTrayIcon(const QString &windowTitle, const QString &quitText, QObject *parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>()), m_tray(std::make_unique<QSystemTrayIcon>())
{
    m_mainWindow = m_menu->addAction(windowTitle);
    m_mainWindow->setObjectName(QStringLiteral("trayMainWindowAction"));
    m_menu->addSeparator();
    m_quit = m_menu->addAction(quitText);
    m_quit->setObjectName(QStringLiteral("trayQuitAction"));
    connect(m_mainWindow, &QAction::triggered, this, &DockTrayIcon::reopenRequested);
    connect(m_quit, &QAction::triggered, this, &DockTrayIcon::quitRequested);
    m_tray->setIcon(trayPicture());
    m_tray->setToolTip(windowTitle);
    // The tray icon does not take ownership of the menu; m_menu keeps it and, being declared
    // before m_tray, is destroyed after it.
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The menu opens on its own; every other click reopens, as a click on the dock tile does.
        if (reason != QSystemTrayIcon::Context)
            emit reopenRequested();
    });
}

DockTrayIcon::~DockTrayIcon()
{
    m_tray->hide();
}

void DockTrayIcon::show()
{
    m_tray->show();
}

bool DockTrayIcon::isVisible() const
{
    return m_tray->isVisible();
}

void DockTrayIcon::activate()
{
    emit m_tray->activated(QSystemTrayIcon::Trigger);
}

} // namespace kv
