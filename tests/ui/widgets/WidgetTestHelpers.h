#pragma once

#include "ui/widgets/KVTextMeasurer.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>

#include <gtest/gtest.h>

namespace kv::test {

// Text sizes from a table the test fills; any other text measures 6 points a character by
// 14 high. Installed for as long as it lives.
class TableMeasurer final : public KVTextMeasurer
{
public:
    TableMeasurer() { KVTextMeasurer::setCurrent(this); }
    ~TableMeasurer() override { KVTextMeasurer::setCurrent(nullptr); }
    TableMeasurer(const TableMeasurer &) = delete;
    TableMeasurer &operator=(const TableMeasurer &) = delete;

    void set(const QString &text, QSizeF size) { m_sizes.insert(text, size); }
    QSizeF sizeOfText(const QString &text, const QFont &) const override
    {
        return m_sizes.value(text, QSizeF(6.0 * text.size(), 14));
    }

private:
    QHash<QString, QSizeF> m_sizes;
};

// A target that counts the actions sent to it and remembers the last sender.
class ActionTarget : public QObject
{
    Q_OBJECT

public:
    int count = 0;
    QObject *lastSender = nullptr;

    Q_INVOKABLE void clicked(QObject *sender)
    {
        ++count;
        lastSender = sender;
    }
};

// An object a switch can be bound to.
class BoundModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant enabled MEMBER enabled)

public:
    QVariant enabled;
};

inline void sendMouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton,
                      Qt::MouseButtons buttons = Qt::LeftButton)
{
    const QPointF global = w->mapToGlobal(pos);
    if (type == QEvent::MouseButtonRelease)
        buttons = Qt::NoButton;
    if (type == QEvent::MouseMove && button == Qt::NoButton)
        buttons = Qt::NoButton;
    QMouseEvent event(type, pos, global, type == QEvent::MouseMove ? Qt::NoButton : button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

inline void press(QWidget *w, QPointF pos) { sendMouse(w, QEvent::MouseButtonPress, pos); }
inline void drag(QWidget *w, QPointF pos) { sendMouse(w, QEvent::MouseMove, pos); }
inline void release(QWidget *w, QPointF pos) { sendMouse(w, QEvent::MouseButtonRelease, pos); }
inline void hoverMove(QWidget *w, QPointF pos) { sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton); }

inline void enter(QWidget *w, QPointF pos = {1, 1})
{
    QEnterEvent event(pos, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &event);
}

inline void leave(QWidget *w)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(w, &event);
}

inline bool sendKey(QWidget *w, int key, const QString &text = {})
{
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &event);
    return event.isAccepted();
}

// Renders the widget as the screen would show it and, when KV_SCREENSHOT_DIR is set, keeps
// a copy there for a person to look at.
inline QImage grabWidget(QWidget *w, const QString &name)
{
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QByteArray dir = qgetenv("KV_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(dir));
        // Small widgets are kept enlarged, whole pixels as blocks, so a person can see them.
        const int factor = std::max(1, 240 / std::max(1, image.width()));
        image.scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    return image;
}

// A pixel of a grab in points (the grab may be at a device pixel ratio above 1).
inline QColor pixelAt(const QImage &image, double x, double y)
{
    const double ratio = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

inline bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

} // namespace kv::test

inline std::ostream &operator<<(std::ostream &os, const QColor &c)
{
    return os << "rgba(" << c.red() << "," << c.green() << "," << c.blue() << "," << c.alpha() << ")";
}
inline std::ostream &operator<<(std::ostream &os, const QRectF &r)
{
    return os << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}
