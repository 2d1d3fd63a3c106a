#pragma once

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QWidget>

#include "platform/gui/ScreenPicture.h"

#include <cstdlib>

namespace kv::test {

using kv::distinctColours;
using kv::showsColour;

// The screen over a window (its picture may be a child X window, which a widget grab would
// leave black); saved for a look when KV_TEST_SHOTS names a folder.
inline QImage screenOver(QWidget *window, const QString &name)
{
    QImage shot = kv::screenOverWindow(window);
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
