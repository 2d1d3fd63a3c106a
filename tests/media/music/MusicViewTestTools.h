#pragma once

#include "tests/support/gui/Pictures.h"
#include "ui/resources/UIResourceBundle.h"
#include "tests/support/gui/ScreenShots.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

// Helpers of the music views' tests: pointer events at exact points and screenshots kept
// for a person to look at.
namespace kv::test::music {

inline void sendMouse(QWidget *widget, QEvent::Type type, QPointF position,
                      Qt::MouseButton button = Qt::LeftButton)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, position, widget->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline void click(QWidget *widget, QPointF position)
{
    sendMouse(widget, QEvent::MouseButtonPress, position);
    sendMouse(widget, QEvent::MouseButtonRelease, position);
}

// The widget's picture; also saved as "<name>.png" with the test's screenshots.
inline QImage grabbed(QWidget *widget, const QString &name)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    kv::test::saveShot(image, name);
    return image;
}

// The interface's own picture of that name, to compare with what a view shows.
inline QImage picture(const QString &name)
{
    return kv::UIResourceBundle().imageNamed(name);
}

// A picture of one colour, encoded as a file of the format would hold it.
inline QByteArray filledPicture(const QColor &colour, const char *format, QSize size = QSize(40, 40))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return kv::test::encodedPicture(image, format);
}

// The colour in the middle of a picture.
inline QColor middleOf(const QImage &image)
{
    return image.isNull() ? QColor() : QColor(image.pixel(image.width() / 2, image.height() / 2));
}

// Whether the colour is within `tolerance` of the expected one in each component.
inline bool near(QColor actual, QColor expected, int tolerance = 12)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
           && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace kv::test::music
