/*
 * Delivers notifications by copying the matching entries under the centre's lock and calling their
 * handlers with no lock held. Each entry has its own mutex, under which a post records its thread
 * and a removal marks the entry and waits for other threads to leave. Shared ownership keeps an
 * entry alive for posts that copied it before it was erased. ObserverToken ties a registration to
 * a scope and needs its centre to outlive it.
 */
#include "platform/core/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace kv {

struct NotificationCenter::Entry
{
    Id id = 0;
    QString name;
    Handler handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    // A thread is listed once per call, so twice when a handler posts again and reaches itself.
    std::vector<std::thread::id> running; // threads inside the handler right now
};

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Id NotificationCenter::addObserver(const QString &name, Handler handler)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->handler = std::move(handler);
    std::lock_guard lock(m_mutex);
    // Ids start at 1, so 0 never names an observer.
    entry->id = ++m_nextId;
    m_entries.push_back(entry);
    return entry->id;
}

ObserverToken NotificationCenter::observe(const QString &name, Handler handler)
{
    return ObserverToken(this, addObserver(name, std::move(handler)));
}

void NotificationCenter::removeObserver(Id id)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [id](const auto &candidate) { return candidate->id == id; });
        if (it == m_entries.end())
            return;
        entry = *it;
        // The centre's lock ends here, before the wait; otherwise a running handler that posts or
        // adds an observer would block forever.
        m_entries.erase(it);
    }
    // Wait for calls on other threads to finish; a call on this thread (the observer
    // removing itself from inside its handler) must not be waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(entry->mutex);
    entry->removed = true;
    // With running = {self, T2} this waits until T2 is erased; an empty list passes at once.
    // Waiting releases the mutex, which post() needs to erase its thread.
    entry->idle.wait(lock, [&] {
        return std::all_of(entry->running.begin(), entry->running.end(),
                           [self](std::thread::id thread) { return thread == self; });
    });
}

void NotificationCenter::post(const QString &name, const QVariant &object, const QVariantMap &userInfo)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &entry : m_entries) {
            if (entry->name.isEmpty() || entry->name == name)
                targets.push_back(entry);
        }
    }
    if (targets.empty())
        return;
    const Notification notification{name, object, userInfo};
    const auto self = std::this_thread::get_id();
    for (const auto &entry : targets) {
        {
            std::lock_guard lock(entry->mutex);
            if (entry->removed)
                continue;
            // Done under the same lock as the `removed` test, so a removal either sees this thread
            // or stops the call.
            entry->running.push_back(self);
        }
        entry->handler(notification);
        {
            std::lock_guard lock(entry->mutex);
            // Erases one occurrence only, leaving that of an outer call on this thread.
            entry->running.erase(std::find(entry->running.begin(), entry->running.end(), self));
        }
        entry->idle.notify_all();
    }
}

ObserverToken::ObserverToken(ObserverToken &&other) noexcept
    : m_center(std::exchange(other.m_center, nullptr))
    , m_id(std::exchange(other.m_id, 0))
{
}

ObserverToken &ObserverToken::operator=(ObserverToken &&other) noexcept
{
    if (this != &other) {
        // Removes the observer held so far, which may wait for its running calls.
        reset();
        m_center = std::exchange(other.m_center, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void ObserverToken::reset()
{
    if (m_center)
        m_center->removeObserver(m_id);
    // Cleared so that a second reset(), or the destructor after one, does nothing.
    m_center = nullptr;
    m_id = 0;
}

} // namespace kv
