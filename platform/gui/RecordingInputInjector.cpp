/*
 * Turns input calls into lines of text and answers queries from values set beforehand. The post,
 * wake and idle calls format a line and pass it to record, which appends it in call order; the
 * setters fill the state that the queries read. The two sides are separate, so posting a key down
 * doesn't change keyState. One mutex guards both.
 */
#include "platform/gui/RecordingInputInjector.h"

namespace kv {

// Takes the non-recursive mutex itself, so a caller must not already hold it.
void RecordingInputInjector::record(const QString &line)
{
    QMutexLocker locker(&m_mutex);
    m_events.append(line);
}

// A whole coordinate prints without a decimal point: 10.0 becomes "10", 10.5 stays "10.5".
void RecordingInputInjector::postMouseEvent(int type, int button, QPointF at, int clickState)
{
    record(QStringLiteral("mouse %1 %2 %3,%4 %5").arg(type).arg(button).arg(at.x()).arg(at.y()).arg(clickState));
}

void RecordingInputInjector::postScrollEvent(int pixels)
{
    record(QStringLiteral("scroll %1").arg(pixels));
}

void RecordingInputInjector::postKeyEvent(int virtualKey, bool down, quint64 flags)
{
    // Flags go out in base 16: 131328 is written as 0x20100.
    record(QStringLiteral("key %1 %2 0x%3").arg(virtualKey).arg(down ? QStringLiteral("down") : QStringLiteral("up")).arg(flags, 0, 16));
}

bool RecordingInputInjector::keyState(int virtualKey)
{
    QMutexLocker locker(&m_mutex);
    return m_keysDown.contains(virtualKey);
}

QRect RecordingInputInjector::displayFrame(std::optional<quint64> displayId)
{
    QMutexLocker locker(&m_mutex);
    if (!displayId)
        return m_main;
    const auto it = m_displays.find(*displayId);
    // An id that was not set gives a null rectangle, not the main display's frame.
    return it == m_displays.end() ? QRect() : it->second;
}

std::optional<CursorImage> RecordingInputInjector::currentCursor()
{
    QMutexLocker locker(&m_mutex);
    return m_cursor;
}

void RecordingInputInjector::wakeDisplay()
{
    record(QStringLiteral("wake"));
}

void RecordingInputInjector::resetIdleTime()
{
    record(QStringLiteral("idle"));
}

QStringList RecordingInputInjector::events() const
{
    QMutexLocker locker(&m_mutex);
    return m_events;
}

// Drops the lines only; keys, displays and cursor keep their values.
void RecordingInputInjector::clearEvents()
{
    QMutexLocker locker(&m_mutex);
    m_events.clear();
}

void RecordingInputInjector::setKeyDown(int virtualKey, bool down)
{
    QMutexLocker locker(&m_mutex);
    if (down)
        m_keysDown.insert(virtualKey);
    else
        m_keysDown.remove(virtualKey);
}

void RecordingInputInjector::setMainDisplay(QRect frame)
{
    QMutexLocker locker(&m_mutex);
    m_main = frame;
}

void RecordingInputInjector::setDisplay(quint64 id, QRect frame)
{
    QMutexLocker locker(&m_mutex);
    m_displays[id] = frame;
}

void RecordingInputInjector::setCursor(std::optional<CursorImage> cursor)
{
    QMutexLocker locker(&m_mutex);
    m_cursor = std::move(cursor);
}

} // namespace kv
