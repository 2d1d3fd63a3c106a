/*
 * Puts method calls and their answers on a messenger channel through the standard method codec.
 * Incoming messages are decoded and given to the handler with a MethodResult, which encodes the
 * one answer; outgoing calls are encoded, and their answer is decoded before it reaches the
 * callback.
 */
#include "platform/flutter/MethodChannel.h"

#include "platform/core/SystemLog.h"

namespace kv::flutter {

MethodResult::MethodResult(BinaryReply reply)
    : m_reply(std::make_shared<BinaryReply>(std::move(reply)))
{
}

void MethodResult::success(const QVariant &result) const
{
    // The shared function is emptied before it runs, so a second answer, from any copy or from
    // within the reply itself, does nothing. It is also empty when the result was built from an
    // empty reply.
    if (m_reply && *m_reply)
        std::exchange(*m_reply, {})(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const FlutterError &error) const
{
    if (m_reply && *m_reply)
        std::exchange(*m_reply, {})(StandardMethodCodec::encodeErrorEnvelope(error));
}

void MethodResult::notImplemented() const
{
    if (m_reply && *m_reply)
        std::exchange(*m_reply, {})(QByteArray());
}

MethodChannel::MethodChannel(QString name, std::shared_ptr<BinaryMessenger> messenger)
    : m_name(std::move(name))
    , m_messenger(std::move(messenger))
{
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    // Captures the name and not this, so the installed handler does not depend on the channel
    // object staying alive.
    m_messenger->setMessageHandler(m_name, [handler = std::move(handler), name = m_name](const QByteArray &message, BinaryReply reply) {
        QString why;
        const auto call = StandardMethodCodec::decodeMethodCall(message, &why);
        if (!call) {
            SystemLog::write(QStringLiteral("%1: a message that is no method call: %2").arg(name, why));
            reply(StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("bad_call"), why, {}}));
            return;
        }
        handler(*call, MethodResult(std::move(reply)));
    });
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments,
                                 std::function<void(std::optional<MethodEnvelope>)> done)
{
    BinaryReply reply;
    if (done) {
        reply = [done = std::move(done)](const QByteArray &answer) {
            // An empty answer means "not implemented" and holds no envelope, so it never reaches
            // the decoder.
            done(answer.isEmpty() ? std::nullopt : StandardMethodCodec::decodeEnvelope(answer));
        };
    }
    m_messenger->send(m_name, StandardMethodCodec::encodeMethodCall({method, arguments}), std::move(reply));
}

} // namespace kv::flutter
