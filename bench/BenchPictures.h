#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

// A photo-like JPEG for benchmarks: gradients across the picture and a checker of edges, so
// a decoder has real work to do.
inline QByteArray photoLikeJpeg(int width, int height, int checker)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255) / width, (y * 255) / height, ((x / checker + y / checker) % 2) * 200);
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return out;
}
