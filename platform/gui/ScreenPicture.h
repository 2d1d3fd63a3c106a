#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <array>
#include <vector>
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

// How far what a shot shows in `area` lies from `picture` drawn into that area, in levels of a
// colour channel (0-255): the mean over every pixel and channel, and the largest difference of
// one channel's mean over a cell of a grid (so that a picture whose parts are swapped or moved
// does not pass on the average alone). The area's rim of two pixels is left out, where
// smoothing blends the picture with what lies around it. 255 each when the area is empty or
// not inside the shot.
struct PictureDifference
{
    double mean = 255;
    double worstCell = 255;
};

inline PictureDifference pictureDifference(const QImage &shot, const QRect &area, const QImage &picture, int cells = 4)
{
    const QRect inner = area.adjusted(2, 2, -2, -2);
    if (inner.width() < cells || inner.height() < cells || !shot.rect().contains(area) || picture.isNull())
        return {};
    const QImage seen = shot.copy(inner).convertToFormat(QImage::Format_RGB32);
    const QImage wanted = picture.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .copy(inner.translated(-area.topLeft()))
                              .convertToFormat(QImage::Format_RGB32);
    // Per cell and channel: the sums of what is seen and what is wanted.
    std::vector<std::array<qint64, 6>> sums(static_cast<size_t>(cells * cells), std::array<qint64, 6>{});
    std::vector<qint64> counts(static_cast<size_t>(cells * cells), 0);
    qint64 total = 0;
    for (int y = 0; y < seen.height(); ++y) {
        const auto *a = reinterpret_cast<const QRgb *>(seen.constScanLine(y));
        const auto *b = reinterpret_cast<const QRgb *>(wanted.constScanLine(y));
        const int row = y * cells / seen.height();
        for (int x = 0; x < seen.width(); ++x) {
            const size_t cell = static_cast<size_t>(row * cells + x * cells / seen.width());
            const int channels[6] = {qRed(a[x]), qGreen(a[x]), qBlue(a[x]), qRed(b[x]), qGreen(b[x]), qBlue(b[x])};
            for (int c = 0; c < 6; ++c)
                sums[cell][static_cast<size_t>(c)] += channels[c];
            ++counts[cell];
            total += std::abs(channels[0] - channels[3]) + std::abs(channels[1] - channels[4])
                + std::abs(channels[2] - channels[5]);
        }
    }
    PictureDifference difference;
    difference.mean = static_cast<double>(total) / (3.0 * seen.width() * seen.height());
    difference.worstCell = 0;
    for (size_t cell = 0; cell < sums.size(); ++cell) {
        if (counts[cell] == 0)
            continue;
        for (size_t c = 0; c < 3; ++c)
            difference.worstCell = std::max(difference.worstCell,
                                            std::abs(static_cast<double>(sums[cell][c] - sums[cell][c + 3])) / counts[cell]);
    }
    return difference;
}

// Whether the shot shows the picture in the area, as closely as scaling and JPEG allow.
inline bool showsPicture(const QImage &shot, const QRect &area, const QImage &picture)
{
    const PictureDifference difference = pictureDifference(shot, area, picture);
    return difference.mean <= 16 && difference.worstCell <= 24;
}

} // namespace kv
