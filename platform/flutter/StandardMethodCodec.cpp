/*
 * Turns method calls and their answers into bytes and back, one value after another through a
 * single reader or writer per message. Inside the program nil is an invalid QVariant, while in the
 * bytes it is an explicit null, so encoders pass values through orNull and decoders map null back
 * to an invalid QVariant. Decoding stops at the first fault: refuse stores the reason and the
 * caller gets nullopt.
 */
#include "platform/flutter/StandardMethodCodec.h"

#include "platform/flutter/StandardMessageCodec.h"

namespace kv::flutter {

namespace {

using Codec = StandardMessageCodec;

bool isText(const QVariant &v)
{
    return v.metaType() == QMetaType::fromType<QString>();
}

// A QVariant holding nullptr is itself valid, so isValid() cannot tell it from a real value; the
// type is compared instead.
bool isNull(const QVariant &v)
{
    return v.metaType() == QMetaType::fromType<std::nullptr_t>();
}

// A nil argument travels as null, as the engine writes it.
QVariant orNull(const QVariant &v)
{
    return v.isValid() ? v : QVariant::fromValue(nullptr);
}

std::nullopt_t refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall &call)
{
    QByteArray out;
    Codec::Writer w(out);
    w.writeValue(call.method);
    w.writeValue(orNull(call.arguments));
    return out;
}

std::optional<MethodCall> StandardMethodCodec::decodeMethodCall(const QByteArray &message, QString *error)
{
    Codec::Reader r(message);
    const auto method = r.readValue();
    if (!method)
        return refuse(error, r.error());
    if (!isText(*method))
        return refuse(error, QStringLiteral("method name is not text"));
    auto arguments = r.readValue();
    if (!arguments)
        return refuse(error, r.error());
    if (!r.atEnd())
        return refuse(error, QStringLiteral("trailing bytes after the method call"));
    return MethodCall{method->toString(), isNull(*arguments) ? QVariant() : *arguments};
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const QVariant &result)
{
    QByteArray out;
    Codec::Writer w(out);
    w.writeByte(0);
    w.writeValue(orNull(result));
    return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const FlutterError &error)
{
    QByteArray out;
    Codec::Writer w(out);
    w.writeByte(1);
    w.writeValue(error.code);
    // Only a null QString becomes null; an empty but non-null message is still written as text.
    w.writeValue(error.message.isNull() ? QVariant::fromValue(nullptr) : QVariant(error.message));
    w.writeValue(orNull(error.details));
    return out;
}

std::optional<MethodEnvelope> StandardMethodCodec::decodeEnvelope(const QByteArray &envelope, QString *error)
{
    Codec::Reader r(envelope);
    const auto flag = r.readByte();
    if (!flag)
        return refuse(error, QStringLiteral("empty envelope"));
    MethodEnvelope out;
    if (*flag == 0) {
        auto result = r.readValue();
        if (!result)
            return refuse(error, r.error());
        out.result = isNull(*result) ? QVariant() : *result;
    } else if (*flag == 1) {
        const auto code = r.readValue();
        if (!code)
            return refuse(error, r.error());
        const auto message = r.readValue();
        if (!message)
            return refuse(error, r.error());
        auto details = r.readValue();
        if (!details)
            return refuse(error, r.error());
        // The types are checked after all three values have been read, so an envelope that breaks
        // off early reports the reader's error and not this one.
        if (!isText(*code) || !(isText(*message) || isNull(*message)))
            return refuse(error, QStringLiteral("error envelope with a code or message that is not text"));
        out.success = false;
        out.error = {code->toString(), isNull(*message) ? QString() : message->toString(),
                     isNull(*details) ? QVariant() : *details};
    } else {
        return refuse(error, QStringLiteral("unknown envelope kind %1").arg(*flag));
    }
    // Holds for both kinds: a 0, a readable value and one more byte are refused although the value
    // itself was read.
    if (!r.atEnd())
        return refuse(error, QStringLiteral("trailing bytes after the envelope"));
    return out;
}

} // namespace kv::flutter
