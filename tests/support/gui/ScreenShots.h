#pragma once

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QWidget>

#include <cstdlib>

namespace kv::test {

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

// The screen over a window (its picture may be a child X window, which a widget grab would
// leave black); saved for a look when KV_TEST_SHOTS names a folder.
inline QImage screenOver(QWidget *window, const QString &name)
{
    const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
    QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    const QString folder = qEnvironmentVariable("KV_TEST_SHOTS");
    if (!folder.isEmpty())
        shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot;
}

// A PNG picture whose left half has one colour and right half another.
inline QByteArray twoColourPng(int width, int height, QColor left, QColor right)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(left);
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x)
            image.setPixelColor(x, y, right);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace kv::test
