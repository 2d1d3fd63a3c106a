#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// One script message of the page, decoded. The page writes it as
//   object ":" encodeURIComponent(operation) [ ":" encodeURIComponent(pairs joined by ":") ]
// where each pair is "f" and a callback identifier, or "s" and encodeURIComponent(value).
struct KVJSMessage
{
    struct Argument
    {
        enum class Kind { Empty, Text, Function };
        Kind kind = Kind::Empty;
        // The text, decoded twice as the page encoded it twice; or the callback identifier as
        // the page sent it (decoded once, with the list).
        QString value;
    };

    QString objectName;
    QString selector;
    // False when the body has only the object and the operation: the operation then runs
    // with every parameter empty.
    bool hasArguments = false;
    QList<Argument> arguments;
};

// The bridge's wire format in both directions, with nothing but QtCore, so that the decoder
// can be fuzzed and measured on its own.
class KVJSWireFormat
{
public:
    // Bodies above this many characters are refused before any decoding.
    static constexpr qsizetype kMaxMessageLength = 4 * 1024 * 1024;

    // The decoded message, or nullopt with the reason in `error`: an empty or oversized body,
    // a body without an operation, more parts than the page writes, an odd number of argument
    // parts, a percent escape that does not decode or bytes that are not UTF-8.
    static std::optional<KVJSMessage> decodeMessage(QStringView body, QString *error = nullptr);

    // Percent-decoding as the page's decodeURIComponent undoes encodeURIComponent: every
    // "%XX" becomes its byte, the bytes must form UTF-8, everything else stays as it is.
    // nullopt for a "%" not followed by two hexadecimal digits, for bytes that are not UTF-8,
    // and for text that is not well-formed UTF-16.
    static std::optional<QString> percentDecode(QStringView text);

    // Reply parameters: UTF-8 with upper-case hexadecimal, where only the characters of
    // "!*'();:@&=+$,/?#[]" stay as they are.
    static QString encodeReplyText(QStringView text);
    // Returned texts: every character but a letter (or a mark that goes with one) is encoded.
    static QString encodeReturnedText(QStringView text);
    // The text as a double-quoted script string literal that reads back as the same text
    // and cannot end early, whatever the text holds.
    static QString scriptStringLiteral(QStringView text);

    // EasyJS.invokeCallback("id", false, "p1", ...); with each parameter encoded as above.
    static QString replyScript(QStringView funcID, bool removeAfterExecute, const QStringList &parameterTexts);
    // The same script with each parameter given as the UTF-8 form of its text.
    static QString replyScriptFromUtf8(QStringView funcID, bool removeAfterExecute, const QList<QByteArray> &parameterUtf8);
    // EasyJS.retValue="..."; for a returned text, EasyJS.retValue=null; for none (null text).
    static QString returnValueScript(const QString &returned);
};
