#pragma once

#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <memory>
#include <optional>

namespace kv::flutter {

// Where a stream's events go while the interface listens: each event a success envelope on
// the channel, an error an error envelope, the end an empty message. A sink whose stream was
// cancelled sends nothing. Sending from another thread posts to the main thread.
class EventSink
{
public:
    EventSink() = default;

    void success(const QVariant &event) const;
    void error(const FlutterError &error) const;
    void endOfStream() const;
    bool active() const;
    explicit operator bool() const { return bool(m_state); }

private:
    friend class EventChannel;
    struct State;
    explicit EventSink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void send(const QByteArray &message) const;

    std::shared_ptr<State> m_state;
};

// What the interface's "listen" and "cancel" reach; an error answers the call with it.
class StreamHandler
{
public:
    virtual ~StreamHandler() = default;
    virtual std::optional<FlutterError> onListen(const QVariant &arguments, const EventSink &events) = 0;
    virtual std::optional<FlutterError> onCancel(const QVariant &arguments) = 0;
};

// A named event channel: the interface's "listen" and "cancel" calls, through the standard
// method codec, start and stop the stream of the handler. A second "listen" cancels the
// running stream first; "cancel" without a stream answers the error "error".
class EventChannel
{
public:
    EventChannel(QString name, std::shared_ptr<BinaryMessenger> messenger);

    const QString &name() const { return m_name; }
    // Installs or (null) removes the stream handler. The messenger holds it weakly (its owner
    // keeps it, and usually holds the messenger too); once it is gone the channel answers
    // nothing.
    void setStreamHandler(std::shared_ptr<StreamHandler> handler);

private:
    QString m_name;
    std::shared_ptr<BinaryMessenger> m_messenger;
};

} // namespace kv::flutter
