#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QWidget>

#include <cstdlib>

namespace kv {

// What is on the screen over a window, as the user sees it (other windows over it included,
// which a widget grab would leave out); null without a screen.
inline QImage screenOverWindow(const QWidget *window)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

// Neither blank nor one colour: how many distinct colours a sampling grid finds.
inline int distinctColours(const QImage &shot)
{
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < shot.width(); x += 7)
            colours.insert(shot.pixel(x, y) & 0xF0F0F0u);
    return int(colours.size());
}

// Whether a fair share of the sampled pixels lies near the colour.
inline bool showsColour(const QImage &shot, QColor colour)
{
    int hits = 0;
    for (int y = 0; y < shot.height(); y += 5) {
        for (int x = 0; x < shot.width(); x += 5) {
            const QColor pixel = shot.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 60 && std::abs(pixel.green() - colour.green()) < 60
                && std::abs(pixel.blue() - colour.blue()) < 60)
                ++hits;
        }
    }
    return hits > 50;
}

} // namespace kv
