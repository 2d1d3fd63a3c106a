/*
 * Implements the sending side of a Flutter event stream over a binary messenger. The channel's
 * handler decodes listen and cancel calls, tells the StreamHandler and keeps the state of the
 * current stream; an EventSink encodes events and sends them on the same channel. Sink and channel
 * share that state, so clearing its active flag silences every copy of the sink.
 */
#include "platform/flutter/EventChannel.h"

#include "platform/core/MainQueue.h"

#include <atomic>

namespace kv::flutter {

struct EventSink::State
{
    QString channel;
    std::weak_ptr<BinaryMessenger> messenger;
    std::atomic<bool> active{true};
};

void EventSink::send(const QByteArray &message) const
{
    if (!m_state)
        return;
    auto deliver = [state = m_state, message] {
        // Tested when this runs, not when it is posted, so events still queued at the time of a
        // cancel are not sent.
        if (!state->active)
            return;
        if (auto messenger = state->messenger.lock())
            messenger->send(state->channel, message);
    };
    if (MainQueue::isMainThread())
        deliver();
    else
        MainQueue::post(std::move(deliver));
}

void EventSink::success(const QVariant &event) const
{
    send(StandardMethodCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(const FlutterError &error) const
{
    send(StandardMethodCodec::encodeErrorEnvelope(error));
}

void EventSink::endOfStream() const
{
    send(QByteArray());
}

bool EventSink::active() const
{
    return m_state && m_state->active;
}

EventChannel::EventChannel(QString name, std::shared_ptr<BinaryMessenger> messenger)
    : m_name(std::move(name))
    , m_messenger(std::move(messenger))
{
}

// The channel holds the handler only weakly: the caller must keep it alive, and once it is gone
// calls get an empty reply.
void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler)
{
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    struct Stream
    {
        std::shared_ptr<EventSink::State> sink;
    };
    // Held by pointer because the messenger copies the function before calling it, and each copy
    // must see the same stream.
    auto stream = std::make_shared<Stream>();
    // The messenger stores the lambda, so a strong pointer in it would form a cycle that keeps
    // both alive.
    std::weak_ptr<BinaryMessenger> messenger = m_messenger;
    std::weak_ptr<StreamHandler> weakHandler = handler;
    m_messenger->setMessageHandler(m_name, [weakHandler, stream, messenger, name = m_name](const QByteArray &message, BinaryReply reply) {
        const auto handler = weakHandler.lock();
        if (!handler) {
            reply(QByteArray());
            return;
        }
        QString why;
        const auto call = StandardMethodCodec::decodeMethodCall(message, &why);
        if (!call) {
            reply(StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("bad_call"), why, {}}));
            return;
        }
        auto stop = [&] {
            if (stream->sink) {
                stream->sink->active = false;
                stream->sink.reset();
                return true;
            }
            return false;
        };
        if (call->method == QLatin1String("listen")) {
            // A second listen without a cancel ends the old stream first, so the old sink falls
            // silent before the new one starts.
            if (stop())
                handler->onCancel({});
            auto state = std::make_shared<EventSink::State>();
            state->channel = name;
            state->messenger = messenger;
            // Set before onListen() so that a failure can be undone by stop(). The handler can
            // already send from inside onListen(); on the main thread such events go out ahead of
            // the success reply.
            stream->sink = state;
            if (const auto failed = handler->onListen(call->arguments, EventSink(state))) {
                stop();
                reply(StandardMethodCodec::encodeErrorEnvelope(*failed));
                return;
            }
            reply(StandardMethodCodec::encodeSuccessEnvelope({}));
        } else if (call->method == QLatin1String("cancel")) {
            if (!stop()) {
                reply(StandardMethodCodec::encodeErrorEnvelope(
                    {QStringLiteral("error"), QStringLiteral("No active stream to cancel"), {}}));
                return;
            }
            // The sink is already inactive here, so the stream stays ended even if onCancel()
            // reports an error.
            if (const auto failed = handler->onCancel(call->arguments)) {
                reply(StandardMethodCodec::encodeErrorEnvelope(*failed));
                return;
            }
            reply(StandardMethodCodec::encodeSuccessEnvelope({}));
        } else {
            // An empty reply is how Flutter marks a method as not implemented.
            reply(QByteArray());
        }
    });
}

} // namespace kv::flutter
