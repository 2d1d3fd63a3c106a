#pragma once

#include "platform/gui/InputInjector.h"

#include <QMutex>
#include <QSet>
#include <QStringList>

#include <map>

namespace kv {

// An injector that posts nothing: it records each call as a line ("mouse 6 0 10,20 1",
// "scroll 120", "key 0 down 0x20100", "wake", "idle") and answers key states, displays and
// the cursor from what it is given. Thread-safe.
class RecordingInputInjector : public InputInjector
{
public:
    void postMouseEvent(int type, int button, QPointF at, int clickState = 1) override;
    void postScrollEvent(int pixels) override;
    void postKeyEvent(int virtualKey, bool down, quint64 flags) override;
    bool keyState(int virtualKey) override;
    QRect displayFrame(std::optional<quint64> displayId) override;
    std::optional<CursorImage> currentCursor() override;
    void wakeDisplay() override;
    void resetIdleTime() override;

    QStringList events() const;
    void clearEvents();
    void setKeyDown(int virtualKey, bool down);
    // The main display's frame, and further displays by id.
    void setMainDisplay(QRect frame);
    void setDisplay(quint64 id, QRect frame);
    void setCursor(std::optional<CursorImage> cursor);

private:
    void record(const QString &line);

    mutable QMutex m_mutex;
    QStringList m_events;
    QSet<int> m_keysDown;
    QRect m_main{0, 0, 1280, 1024};
    std::map<quint64, QRect> m_displays;
    std::optional<CursorImage> m_cursor;
};

} // namespace kv
