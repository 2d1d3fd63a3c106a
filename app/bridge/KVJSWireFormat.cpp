/*
 * Translates between the page's message text and native values, and builds the scripts that carry
 * answers back. Inbound, decodeMessage() splits the body at colons and undoes the page's two
 * layers of percent encoding with percentDecode(). Outbound, callback answers and returned values
 * are escaped by different rules, but the page decodes both with decodeURIComponent. Names and ids
 * that stand in a script as they are go through scriptStringLiteral() instead.
 */
#include "app/bridge/KVJSWireFormat.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Takes both letter cases; -1 marks a character that is no hexadecimal digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes a reply parameter keeps as they are.
constexpr std::array<bool, 256> replyKeptBytes()
{
    std::array<bool, 256> kept{};
    // The percent sign, the double quote and the backslash are not in this set, so an encoded
    // parameter can stand between quotes without further escaping. Letters and digits are missing
    // too: "a" becomes %61.
    for (const char c : std::string_view("!*'();:@&=+$,/?#[]"))
        kept[static_cast<unsigned char>(c)] = true;
    return kept;
}
constexpr std::array<bool, 256> kReplyKept = replyKeptBytes();

void appendEscapedBytes(QString &out, const QByteArray &bytes)
{
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += QLatin1Char('%');
        out += QLatin1Char(kHexDigits[b >> 4]);
        out += QLatin1Char(kHexDigits[b & 0xF]);
    }
}

// Writes the reply encoding of `utf8` at `next`, which has room for three characters a byte;
// returns where the encoding ends.
QChar *appendReplyBytes(QChar *next, QByteArrayView utf8)
{
    for (const char byte : utf8) {
        // Plain char may be signed; without the cast a byte above 0x7F could become a negative
        // index.
        const auto b = static_cast<unsigned char>(byte);
        if (kReplyKept[b]) {
            *next++ = QLatin1Char(byte);
        } else {
            *next++ = u'%';
            *next++ = QLatin1Char(kHexDigits[b >> 4]);
            *next++ = QLatin1Char(kHexDigits[b & 0xF]);
        }
    }
    return next;
}

QChar *appendLatin1(QChar *next, std::string_view text)
{
    for (const char c : text)
        *next++ = QLatin1Char(c);
    return next;
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

// Gives nothing for a lone surrogate, a cut-off or non-hexadecimal escape, or bytes that are not
// UTF-8. A plus sign stays a plus sign.
std::optional<QString> KVJSWireFormat::percentDecode(QStringView text)
{
    // Checked first, because the conversion to UTF-8 would replace a lone surrogate and hide it.
    if (!text.isValidUtf16())
        return std::nullopt;
    if (!text.contains(u'%'))
        return text.toString();
    // '%' and the hexadecimal digits are single bytes in UTF-8, so the escapes can be
    // replaced in the UTF-8 form and the result checked as a whole.
    const QByteArray utf8 = text.toUtf8();
    // Decoding never lengthens the text: an escape turns three bytes into one, other bytes are
    // copied. The input's size is therefore enough.
    QByteArray bytes(utf8.size(), Qt::Uninitialized);
    const char *in = utf8.constData();
    const char *const end = in + utf8.size();
    char *out = bytes.data();
    while (in < end) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        // An escape needs the percent sign and two more bytes, so "%4" at the end is refused
        // before anything past the end is read.
        if (end - in < 3)
            return std::nullopt;
        // For %E4 the digits are 14 and 4, which make the byte 14 * 16 + 4 = 228.
        const int high = hexValue(in[1]);
        const int low = hexValue(in[2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        *out++ = static_cast<char>(high * 16 + low);
        in += 3;
    }
    bytes.truncate(out - bytes.constData());
    // A leading byte-order mark is a character of the text like any other.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(bytes);
    // %FF passes the digit check but is no UTF-8, so it is refused here.
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

// The call kv.download("a:b", f) arrives as kv:download%3A%3A:s%3Aa%253Ab%3Af%3A followed by the
// callback id. The three parts give the object kv, the selector "download::" and the list
// s:a%3Ab:f:id, which holds the text "a:b" and one callback.
std::optional<KVJSMessage> KVJSWireFormat::decodeMessage(QStringView body, QString *error)
{
    const auto refuse = [error](const QString &reason) {
        fail(error, reason);
        return std::nullopt;
    };
    if (body.isEmpty())
        return refuse(QStringLiteral("the message is empty"));
    if (body.size() > kMaxMessageLength)
        return refuse(QStringLiteral("the message is longer than %1 characters").arg(kMaxMessageLength));

    // The parts are views into the body; what the message keeps is copied out of them.
    const QList<QStringView> parts = body.split(u':');
    if (parts.size() < 2)
        return refuse(QStringLiteral("the message names no operation"));
    // The page encodes the operation and the argument list, so a fourth part is never its own.
    if (parts.size() > 3)
        return refuse(QStringLiteral("the message has %1 parts").arg(parts.size()));

    KVJSMessage message;
    message.objectName = parts[0].toString();
    std::optional<QString> selector = percentDecode(parts[1]);
    if (!selector)
        return refuse(QStringLiteral("the operation name does not decode"));
    message.selector = *std::move(selector);
    // Without a third part hasArguments is not set, which the listener treats differently from a
    // list of the wrong length.
    if (parts.size() == 2)
        return message;

    message.hasArguments = true;
    // This removes the outer layer only. A colon inside a text is still %3A afterwards, so the
    // split below finds just the separators. The items are views into this string, which has to
    // outlive the loop.
    const std::optional<QString> list = percentDecode(parts[2]);
    if (!list)
        return refuse(QStringLiteral("the argument list does not decode"));
    const QList<QStringView> items = QStringView(*list).split(u':');
    if (items.size() % 2 != 0)
        return refuse(QStringLiteral("the argument list has an odd number of parts (%1)").arg(items.size()));
    message.arguments.reserve(items.size() / 2);
    for (qsizetype i = 0; i < items.size(); i += 2) {
        KVJSMessage::Argument argument;
        // The page puts the callback id into the list without an encoding of its own, so a second
        // decoding would be one too many.
        if (items[i] == u"f") {
            argument.kind = KVJSMessage::Argument::Kind::Function;
            argument.value = items[i + 1].toString();
        } else if (items[i] == u"s") {
            std::optional<QString> value = percentDecode(items[i + 1]);
            if (!value)
                return refuse(QStringLiteral("argument %1 does not decode").arg(i / 2));
            argument.kind = KVJSMessage::Argument::Kind::Text;
            argument.value = *std::move(value);
        }
        // An item with another letter is appended too, so that the count and the positions match
        // the page's call.
        message.arguments.append(std::move(argument));
    }
    return message;
}

QString KVJSWireFormat::encodeReplyText(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    // Three characters a byte is the most the encoding can take; the rest is cut off after
    // writing. "[1]" reserves nine characters and uses five: [%31].
    QString out(utf8.size() * 3, Qt::Uninitialized);
    out.truncate(appendReplyBytes(out.data(), utf8) - out.constData());
    return out;
}

// Letters and marks of any script stay as they are, and everything else is escaped as UTF-8 bytes:
// "né 1" becomes né%20%31. Quotes, backslashes and line ends are escaped as well, so the result
// can stand inside a script literal.
QString KVJSWireFormat::encodeReturnedText(QStringView text)
{
    QString out;
    out.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A character outside the basic plane takes two units. They are classified as one code
        // point, and the extra step of i skips the second half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t codePoint = QChar::surrogateToUcs4(c, text[i + 1]);
            if (QChar::isLetter(codePoint) || QChar::isMark(codePoint)) {
                out += c;
                out += text[i + 1];
            } else {
                appendEscapedBytes(out, QStringView(text.data() + i, 2).toUtf8());
            }
            ++i;
            continue;
        }
        if (c.isSurrogate()) {
            // A lone half of a pair has no UTF-8 form; the page reads the replacement character.
            appendEscapedBytes(out, QByteArrayLiteral("\xEF\xBF\xBD"));
            continue;
        }
        if (c.isLetter() || c.isMark())
            out += c;
        else
            appendEscapedBytes(out, QStringView(&c, 1).toUtf8());
    }
    return out;
}

QString KVJSWireFormat::scriptStringLiteral(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            out += QLatin1Char('\\');
            out += c;
        } else if (u < 0x20 || u == 0x2028 || u == 0x2029 || c.isSurrogate() || u == 0x7F) {
            // Line ends end a literal early, and a lone surrogate has no form in the script's
            // UTF-8 text; escaped, each reads back as itself.
            out += QStringLiteral("\\u");
            out += QString::number(u, 16).rightJustified(4, u'0');
        } else {
            out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString KVJSWireFormat::replyScript(QStringView funcID, bool removeAfterExecute, const QStringList &parameterTexts)
{
    QList<QByteArray> utf8;
    utf8.reserve(parameterTexts.size());
    for (const QString &text : parameterTexts)
        utf8.append(text.toUtf8());
    return replyScriptFromUtf8(funcID, removeAfterExecute, utf8);
}

// For the id cb and the one parameter [1] the result is EasyJS.invokeCallback("cb", false,
// "[%31]");.
QString KVJSWireFormat::replyScriptFromUtf8(QStringView funcID, bool removeAfterExecute,
                                            const QList<QByteArray> &parameterUtf8)
{
    // A reply can carry a task list of megabytes: its parameters are encoded straight into one
    // string sized for the most they can take, rather than each into a string of its own that
    // is then copied on.
    const QString head = QStringLiteral("EasyJS.invokeCallback(") + scriptStringLiteral(funcID) + QStringLiteral(", ")
        + (removeAfterExecute ? QStringLiteral("true") : QStringLiteral("false"));
    constexpr std::string_view opening = ", \"";
    constexpr std::string_view ending = ");";
    qsizetype most = head.size() + ending.size();
    // Each parameter takes the three characters of the opening, up to three a byte and one closing
    // quote: for [1] that is 3 + 9 + 1 = 13. The writes below are not checked, so a change to the
    // separators must be counted here too.
    for (const QByteArray &bytes : parameterUtf8)
        most += opening.size() + bytes.size() * 3 + 1;
    QString script(most, Qt::Uninitialized);
    QChar *next = std::copy(head.cbegin(), head.cend(), script.data());
    for (const QByteArray &bytes : parameterUtf8) {
        next = appendLatin1(next, opening);
        next = appendReplyBytes(next, bytes);
        *next++ = u'"';
    }
    next = appendLatin1(next, ending);
    // Cuts off what the estimate left over; those characters were never initialized.
    script.truncate(next - script.constData());
    return script;
}

// A null text assigns null and an empty one an empty literal; EasyJS.call finds neither true and
// returns nothing to the page.
QString KVJSWireFormat::returnValueScript(const QString &returned)
{
    if (returned.isNull())
        return QStringLiteral("EasyJS.retValue=null;");
    return QStringLiteral("EasyJS.retValue=\"") + encodeReturnedText(returned) + QStringLiteral("\";");
}
