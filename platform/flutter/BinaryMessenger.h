#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace kv::flutter {

// The answer to one message; an empty array is "no answer" (nil), as the engine sends it.
using BinaryReply = std::function<void(const QByteArray &reply)>;
// Receives one message of a channel and may answer it once through the reply.
using BinaryMessageHandler = std::function<void(const QByteArray &message, BinaryReply reply)>;
// Where the client's own messages go: the Flutter interface's side.
using InterfaceSink = std::function<void(const QString &channel, const QByteArray &message, BinaryReply reply)>;

// The binary messenger between the client and the Flutter interface: handlers per channel
// name for the interface's messages, and `send` for the client's. The interface's side is
// whatever is attached (the in-process interface or a socket transport) and talks in encoded
// bytes only.
//
// Handlers run on the main thread. A handler's reply is delivered at most once and on the main
// thread, from whichever thread it is called; a reply dropped without being called answers
// nothing and stops counting as pending. A message to a channel without a handler is answered
// at once with no answer. Create and use it on the main thread.
class BinaryMessenger : public std::enable_shared_from_this<BinaryMessenger>
{
public:
    static std::shared_ptr<BinaryMessenger> create();
    virtual ~BinaryMessenger() = default;

    // Installs or (with an empty handler) removes the handler of a channel.
    void setMessageHandler(const QString &channel, BinaryMessageHandler handler);
    bool hasMessageHandler(const QString &channel) const;

    // The client's message to the interface; its answer, if any, comes through `reply` on
    // the main thread. Without an attached interface the message is dropped and `reply`
    // gets no answer.
    void send(const QString &channel, const QByteArray &message, BinaryReply reply = {});

    // The interface's side: what it sends arrives here; what the client sends goes to `sink`.
    void attachInterface(InterfaceSink sink);
    void detachInterface();
    bool hasInterface() const { return bool(m_interface); }
    // A message from the interface; `respond` gets the handler's answer once (or is dropped).
    void receive(const QString &channel, const QByteArray &message, BinaryReply respond);

    // Replies handed to handlers that have been neither answered nor dropped.
    int pendingReplies() const { return m_pending->load(); }

private:
    BinaryMessenger() = default;

    QHash<QString, BinaryMessageHandler> m_handlers;
    InterfaceSink m_interface;
    std::shared_ptr<std::atomic<int>> m_pending = std::make_shared<std::atomic<int>>(0);
};

} // namespace kv::flutter
