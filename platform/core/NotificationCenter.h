#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv {

struct Notification
{
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

class ObserverToken;

// A thread-safe notification centre. post() delivers synchronously on the posting thread,
// to the observers registered for that name when the post began. An observer may remove
// itself (or others) while it is being called; once removeObserver() returns on another
// thread, that observer is not called again and no call of it is still running.
class NotificationCenter
{
public:
    using Handler = std::function<void(const Notification &)>;
    using Id = quint64;

    static NotificationCenter &defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    // An empty name observes every notification.
    Id addObserver(const QString &name, Handler handler);
    // The same, removed when the returned token goes away.
    [[nodiscard]] ObserverToken observe(const QString &name, Handler handler);
    void removeObserver(Id id);

    void post(const QString &name, const QVariant &object = {}, const QVariantMap &userInfo = {});

private:
    struct Entry;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
    Id m_nextId = 0;
};

class ObserverToken
{
public:
    ObserverToken() = default;
    ObserverToken(NotificationCenter *center, NotificationCenter::Id id) : m_center(center), m_id(id) {}
    ObserverToken(ObserverToken &&other) noexcept;
    ObserverToken &operator=(ObserverToken &&other) noexcept;
    ObserverToken(const ObserverToken &) = delete;
    ObserverToken &operator=(const ObserverToken &) = delete;
    ~ObserverToken() { reset(); }

    void reset();

private:
    NotificationCenter *m_center = nullptr;
    NotificationCenter::Id m_id = 0;
};

} // namespace kv
