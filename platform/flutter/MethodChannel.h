#pragma once

#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <functional>
#include <memory>

namespace kv::flutter {

// The answer of one method call, usable once: a value, an error, or "not implemented" (the
// empty reply). Copies share the one answer; dropping every copy unanswered answers nothing.
class MethodResult
{
public:
    MethodResult() = default;
    explicit MethodResult(BinaryReply reply);

    void success(const QVariant &result = {}) const;
    void error(const FlutterError &error) const;
    void notImplemented() const;
    explicit operator bool() const { return bool(m_reply); }

private:
    std::shared_ptr<BinaryReply> m_reply;
};

using MethodCallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

// A named method channel on a messenger with the standard method codec. A message that does
// not decode as a call is answered with the error "bad_call".
class MethodChannel
{
public:
    MethodChannel(QString name, std::shared_ptr<BinaryMessenger> messenger);

    const QString &name() const { return m_name; }
    const std::shared_ptr<BinaryMessenger> &messenger() const { return m_messenger; }

    // Installs or (empty) removes the handler of the interface's calls.
    void setMethodCallHandler(MethodCallHandler handler);
    // Calls a method of the interface; `done` gets its envelope, or nothing when the
    // interface answered with no answer (a method it does not implement).
    void invokeMethod(const QString &method, const QVariant &arguments,
                      std::function<void(std::optional<MethodEnvelope>)> done = {});

private:
    QString m_name;
    std::shared_ptr<BinaryMessenger> m_messenger;
};

} // namespace kv::flutter
