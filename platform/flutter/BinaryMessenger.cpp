/*
 * Carries encoded messages both ways between the client and the attached interface. receive()
 * moves to the main thread, finds the channel's handler and passes it a reply; send() passes the
 * client's message to the interface sink. Either way the reply is wrapped in a ReplyOnce, which
 * sees to the single answer, the thread it arrives on and the pending count. The handler table and
 * the sink have no lock, so they belong to the main thread.
 */
#include "platform/flutter/BinaryMessenger.h"

#include "platform/core/MainQueue.h"

#include <mutex>

namespace kv::flutter {

namespace {

// One handed-out reply: answered at most once, on the main thread; its pending count goes
// when it is answered or when the last copy of it is dropped.
class ReplyOnce
{
public:
    ReplyOnce(BinaryReply respond, std::shared_ptr<std::atomic<int>> pending)
        : m_respond(std::move(respond))
        , m_pending(std::move(pending))
    {
        ++*m_pending;
    }
    ~ReplyOnce() { settle(); }

    void answer(const QByteArray &reply)
    {
        BinaryReply respond;
        {
            std::lock_guard lock(m_mutex);
            // The first answer wins; the flag is tested and set under the lock because copies of a
            // reply may be called from several threads.
            if (m_done)
                return;
            m_done = true;
            respond = std::move(m_respond);
        }
        --*m_pending;
        if (!respond)
            return;
        if (MainQueue::isMainThread())
            respond(reply);
        else
            MainQueue::post([respond = std::move(respond), reply] { respond(reply); });
    }

private:
    // A reply dropped unanswered only lowers the count; m_respond is not called.
    void settle()
    {
        std::lock_guard lock(m_mutex);
        if (!m_done) {
            m_done = true;
            --*m_pending;
        }
    }

    std::mutex m_mutex;
    bool m_done = false;
    BinaryReply m_respond;
    // Shared with the messenger, so a reply that outlives it still has a counter to lower.
    std::shared_ptr<std::atomic<int>> m_pending;
};

} // namespace

std::shared_ptr<BinaryMessenger> BinaryMessenger::create()
{
    return std::shared_ptr<BinaryMessenger>(new BinaryMessenger);
}

void BinaryMessenger::setMessageHandler(const QString &channel, BinaryMessageHandler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

void BinaryMessenger::send(const QString &channel, const QByteArray &message, BinaryReply reply)
{
    if (!m_interface)
        return;
    BinaryReply onMain;
    if (reply) {
        auto once = std::make_shared<ReplyOnce>(std::move(reply), m_pending);
        // Copies of this function share one ReplyOnce, so they have one answer between them.
        onMain = [once](const QByteArray &answer) { once->answer(answer); };
    }
    m_interface(channel, message, std::move(onMain));
}

void BinaryMessenger::attachInterface(InterfaceSink sink)
{
    m_interface = std::move(sink);
}

void BinaryMessenger::detachInterface()
{
    m_interface = {};
}

void BinaryMessenger::receive(const QString &channel, const QByteArray &message, BinaryReply respond)
{
    if (!MainQueue::isMainThread()) {
        // Weak, so a message still waiting does not keep the messenger alive; if it is gone, the
        // message is dropped.
        std::weak_ptr<BinaryMessenger> weak = weak_from_this();
        MainQueue::post([weak, channel, message, respond = std::move(respond)]() mutable {
            if (auto self = weak.lock())
                self->receive(channel, message, std::move(respond));
        });
        return;
    }
    auto once = std::make_shared<ReplyOnce>(std::move(respond), m_pending);
    const auto handler = m_handlers.value(channel);
    if (!handler) {
        once->answer({});
        return;
    }
    // A copy: the handler may replace itself while it runs.
    handler(message, [once](const QByteArray &answer) { once->answer(answer); });
}

} // namespace kv::flutter
