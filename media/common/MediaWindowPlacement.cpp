/*
 * Moves a window by its current size, and leaves it where it is when there is no window, screen or
 * usable area.
 */
#include "media/common/MediaWindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kv::media {

void MediaWindowPlacement::centreOnScreen(QWidget *window)
{
    const QScreen *screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!window || !screen)
        return;
    const QRect area = screen->availableGeometry();
    if (area.isEmpty())
        return;
    const QSize size = window->size();
    // On an area 800 wide starting at 0, a window 1000 wide would get x = -100; max lifts it to 0.
    const int x = std::max(area.left(), area.x() + (area.width() - size.width()) / 2);
    const int y = std::max(area.top(), area.y() + (area.height() - size.height()) / 2);
    window->move(x, y);
}

} // namespace kv::media
