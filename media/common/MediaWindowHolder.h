#pragma once

#include "platform/core/MainQueue.h"

#include <QObject>

#include <memory>

namespace kv::media {

// A strong holder of one media window (the application's movie and music window holders).
// When the window says closed(), the holder lets it go on a later turn of the main queue:
// the window is never destroyed inside its own close handling, and a window stored in the
// meantime is kept.
template<typename Window>
class MediaWindowHolder
{
public:
    MediaWindowHolder() = default;
    MediaWindowHolder(const MediaWindowHolder &) = delete;
    MediaWindowHolder &operator=(const MediaWindowHolder &) = delete;
    ~MediaWindowHolder() { *m_alive = false; }

    const std::shared_ptr<Window> &get() const { return m_window; }
    explicit operator bool() const { return m_window != nullptr; }

    void set(std::shared_ptr<Window> window)
    {
        if (m_window == window)
            return;
        if (m_window)
            QObject::disconnect(m_connection);
        m_window = std::move(window);
        if (!m_window)
            return;
        std::weak_ptr<Window> weakWindow = m_window;
        std::weak_ptr<bool> alive = m_alive;
        m_connection = QObject::connect(m_window.get(), &Window::closed, m_window.get(), [this, weakWindow, alive] {
            kv::MainQueue::post([this, weakWindow, alive] {
                const auto stillAlive = alive.lock();
                if (!stillAlive || !*stillAlive)
                    return;
                if (const auto window = weakWindow.lock(); window && window == m_window)
                    set(nullptr);
            });
        });
    }
    void reset() { set(nullptr); }

private:
    std::shared_ptr<Window> m_window;
    QMetaObject::Connection m_connection;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kv::media
