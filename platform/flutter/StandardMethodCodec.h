#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace kv::flutter {

// A call from one side of a channel: the method's name and its arguments (nil when none).
struct MethodCall
{
    QString method;
    QVariant arguments;
};

// A failed call's answer, as the Flutter interface receives it.
struct FlutterError
{
    QString code;
    QString message; // null when none
    QVariant details;
};

// The answer of a call in an envelope: a value, or an error.
struct MethodEnvelope
{
    bool success = true;
    QVariant result;
    FlutterError error;
};

// The standard method codec on the standard message codec: a call is the method name then
// the arguments; a success envelope is 0 then the value; an error envelope is 1, the code,
// the message (or null) and the details.
class StandardMethodCodec
{
public:
    static QByteArray encodeMethodCall(const MethodCall &call);
    // Refused (with a reason) when the name is not text or bytes follow the arguments.
    static std::optional<MethodCall> decodeMethodCall(const QByteArray &message, QString *error = nullptr);
    static QByteArray encodeSuccessEnvelope(const QVariant &result);
    static QByteArray encodeErrorEnvelope(const FlutterError &error);
    static std::optional<MethodEnvelope> decodeEnvelope(const QByteArray &envelope, QString *error = nullptr);
};

} // namespace kv::flutter
