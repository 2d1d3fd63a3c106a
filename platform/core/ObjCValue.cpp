/*
 * Converts dynamic values held in QVariant to fixed-width numbers, booleans and text. Each
 * conversion reads the type id once and branches on it: texts go to the leading-digit parsers,
 * numbers mostly through rawBits(), which yields 64 bits for the caller to narrow. Texts saturate
 * in the parser, whereas numbers wrap when narrowed. description() and describe() call each other
 * to write nested containers. The functions keep no state between calls apart from a numeric
 * locale created once.
 */
#include "platform/core/ObjCValue.h"

#include <QLocale>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace kv::objc {

namespace {

// Each question below is asked of a type read once: a QVariant answers its type through a
// call into the type system, and the conversions run for every field of every record a
// list of thousands brings.
bool isIntegral(int type)
{
    // Bool is left out on purpose of the integers; isNumberType() adds it back.
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isFloating(int type)
{
    return type == QMetaType::Double || type == QMetaType::Float;
}

bool isUnsigned(int type)
{
    switch (type) {
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isNumberType(int type)
{
    return type == QMetaType::Bool || isIntegral(type) || isFloating(type);
}

// The text a value of type QString holds, without a copy.
const QString &textOf(const QVariant &value)
{
    // The cast is unchecked, so the caller must have seen type QString, and the reference lasts
    // only as long as the QVariant is alive and unchanged.
    return *static_cast<const QString *>(value.constData());
}

// Leading decimal integer of a text, saturated to [lo, hi].
qint64 leadingInteger(QStringView text, qint64 lo, qint64 hi)
{
    // Reads "  -12abc" as -12, and a text without leading digits as 0.
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate as a negative number so that the lowest value fits.
    qint64 acc = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        if (saturated)
            continue;
        // Division truncates towards zero, which makes this test exact at the limit. With acc =
        // -922337203685477580, digit 8 gives the bound -922337203685477580 and is accepted,
        // reaching the lowest qint64; digit 9 gives -922337203685477579 and saturates.
        if (acc < (std::numeric_limits<qint64>::min() + digit) / 10) {
            saturated = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (saturated)
        return negative ? lo : hi;
    // With 32-bit limits, "-3000000000" is held exactly in acc and becomes -2147483648 here.
    if (negative)
        return acc < lo ? lo : acc;
    // "9223372036854775808" ends up here: its negative fits but its positive does not, and
    // negating it would overflow.
    if (acc == std::numeric_limits<qint64>::min())
        return hi;
    const qint64 positive = -acc;
    return positive > hi ? hi : positive;
}

// The C locale, whatever the process locale is: the application object adopts the
// environment's, and under a comma-decimal one strtod would read "1.5" as 1.
locale_t cNumericLocale()
{
    // Created on first use and kept for the life of the process; only the numeric category is
    // asked for.
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

double leadingDouble(QStringView text)
{
    // Characters outside Latin-1 turn into a replacement character, which ends the number like
    // other trailing text: "12.5kg" gives 12.5.
    const QByteArray latin = text.trimmed().toLatin1();
    char *end = nullptr;
    const double value = strtod_l(latin.constData(), &end, cNumericLocale());
    // The result is always finite. "1e999" overflows to infinity and becomes the largest double;
    // NaN fails both comparisons and becomes 0.
    return std::isfinite(value) ? value : (value > 0 ? std::numeric_limits<double>::max()
                                                     : (value < 0 ? -std::numeric_limits<double>::max() : 0.0));
}

qint64 saturatingFromDouble(double d)
{
    if (std::isnan(d))
        return 0;
    // The literal rounds to 2^63 as a double, so 2^63 itself is caught too. Casting a double
    // outside the qint64 range is undefined, hence both limits come before the cast.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

// A number's bits as a 64-bit integer; the types JSON and the engines give are read in
// place, the rarer widths through the type system.
quint64 rawBits(const QVariant &value, int type)
{
    // Each case reads the storage as exactly the type its id names, so `type` must be the type id
    // of `value`.
    const void *data = value.constData();
    switch (type) {
    case QMetaType::Bool:
        return *static_cast<const bool *>(data) ? 1 : 0;
    case QMetaType::Int:
        // Widening through qint64 extends the sign: Int -1 becomes 64 one bits, while UInt
        // 4294967295 below keeps its value.
        return static_cast<quint64>(static_cast<qint64>(*static_cast<const int *>(data)));
    case QMetaType::UInt:
        return *static_cast<const uint *>(data);
    case QMetaType::LongLong:
        return static_cast<quint64>(*static_cast<const qlonglong *>(data));
    case QMetaType::ULongLong:
        return *static_cast<const qulonglong *>(data);
    case QMetaType::Double:
        return static_cast<quint64>(saturatingFromDouble(*static_cast<const double *>(data)));
    case QMetaType::Float:
        return static_cast<quint64>(saturatingFromDouble(static_cast<double>(*static_cast<const float *>(data))));
    default:
        if (isUnsigned(type))
            return value.toULongLong();
        return static_cast<quint64>(value.toLongLong());
    }
}

QString indent(int depth)
{
    return QString(depth * 4, u' ');
}

QString describe(const QVariant &value, int depth);

QString quotedIfNeeded(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("\"\"");
    for (const QChar c : text) {
        // Backslashes are doubled before quotes are escaped; the other way round, the backslash
        // added for a quote would be doubled too. The text a"b becomes "a\"b".
        if (!(c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'/'))
            return u'"' + QString(text).replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\"")) + u'"';
    }
    return text;
}

QString describe(const QVariant &value, int depth)
{
    if (isDictionary(value)) {
        // A hash is turned into a map too, so keys come out in sorted order.
        const QVariantMap map = value.toMap();
        QString out = QStringLiteral("{\n");
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Texts are quoted here because description() returns them bare. One entry a with the
            // number 1 gives a line of four spaces and "a = 1;".
            const QString inner = isString(it.value()) ? quotedIfNeeded(it.value().toString())
                                                        : describe(it.value(), depth + 1);
            out += indent(depth + 1) + quotedIfNeeded(it.key()) + QStringLiteral(" = ") + inner + QStringLiteral(";\n");
        }
        return out + indent(depth) + u'}';
    }
    if (isArray(value)) {
        const QVariantList list = value.toList();
        QString out = QStringLiteral("(\n");
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString inner = isString(list[i]) ? quotedIfNeeded(list[i].toString()) : describe(list[i], depth + 1);
            // Items are separated by commas, with none after the last.
            out += indent(depth + 1) + inner + (i + 1 < list.size() ? QStringLiteral(",\n") : QStringLiteral("\n"));
        }
        return out + indent(depth) + u')';
    }
    // Only values that are not containers get here, so description() does not call back into
    // describe().
    return description(value);
}

} // namespace

QVariant null()
{
    return QVariant::fromValue(nullptr);
}

bool isNil(const QVariant &value)
{
    // A QVariant holding a null QString is still valid, and so is not nil.
    return !value.isValid();
}

bool isNull(const QVariant &value)
{
    return value.typeId() == QMetaType::Nullptr;
}

bool isNumber(const QVariant &value)
{
    return isNumberType(value.typeId());
}

bool isString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isDictionary(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantHash;
}

bool isArray(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList;
}

qint32 intValue(const QVariant &value)
{
    const int type = value.typeId();
    // Texts saturate where numbers wrap: the text "4294967297" gives 2147483647, the number
    // 4294967297 gives 1.
    if (type == QMetaType::QString)
        return static_cast<qint32>(leadingInteger(textOf(value), std::numeric_limits<qint32>::min(),
                                                  std::numeric_limits<qint32>::max()));
    if (isNumberType(type))
        return static_cast<qint32>(static_cast<quint32>(rawBits(value, type)));
    return 0;
}

qint64 longLongValue(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QString)
        return leadingInteger(textOf(value), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    // An unsigned value above the signed range keeps its bits: 18446744073709551615 comes back as
    // -1.
    if (isNumberType(type))
        return static_cast<qint64>(rawBits(value, type));
    return 0;
}

qint64 integerValue(const QVariant &value)
{
    return longLongValue(value);
}

quint32 unsignedIntValue(const QVariant &value)
{
    // Keeps the low 32 bits, so the number -1 gives 4294967295.
    return static_cast<quint32>(longLongValue(value));
}

quint64 unsignedLongLongValue(const QVariant &value)
{
    const int type = value.typeId();
    if (isFloating(type)) {
        // Sizes above 2^63 arrive as doubles from JSON; they fit the unsigned width.
        const double d = value.toDouble();
        // Only doubles from 2^63 up to but not including 2^64 are cast directly. Smaller ones go
        // on to rawBits(), where -1.0 becomes -1 and then 18446744073709551615.
        if (d >= 9223372036854775808.0 && d < 18446744073709551616.0)
            return static_cast<quint64>(d);
    }
    if (isNumberType(type))
        return rawBits(value, type);
    return static_cast<quint64>(longLongValue(value));
}

quint16 unsignedShortValue(const QVariant &value)
{
    // Keeps the low 16 bits: the number 65616 gives 80.
    return static_cast<quint16>(longLongValue(value));
}

double doubleValue(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QString)
        return leadingDouble(textOf(value));
    if (type == QMetaType::Bool)
        return value.toBool() ? 1.0 : 0.0;
    // Integers beyond 2^53 may lose low bits, since a double has 53 bits of precision.
    if (isNumberType(type))
        return value.toDouble();
    return 0.0;
}

bool boolValue(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QString) {
        const QString &text = textOf(value);
        qsizetype i = 0;
        while (i < text.size() && text[i].isSpace())
            ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        while (i < text.size() && text[i] == u'0')
            ++i;
        // Nothing but white space, a sign and zeros, as in "", "-" or "000", is false.
        if (i >= text.size())
            return false;
        const QChar c = text[i];
        // " -007" is true because of its 7; "0.5" is false because the scan stops at the point.
        return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
    }
    // Floating values are compared before rawBits() could truncate them: 0.5 is true, though its
    // integer part is 0.
    if (isFloating(type))
        return value.toDouble() != 0.0;
    if (isNumberType(type))
        return rawBits(value, type) != 0;
    return false;
}

QString description(const QVariant &value)
{
    if (isNil(value))
        return QStringLiteral("(null)");
    const int type = value.typeId();
    if (type == QMetaType::Nullptr)
        return QStringLiteral("<null>");
    if (type == QMetaType::QString)
        return textOf(value);
    if (type == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    // Writes the fewest digits that read back as the same double, so 0.1 stays "0.1".
    if (isFloating(type))
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    // Must come before the isIntegral() test, which also accepts unsigned types; as a signed
    // number, 18446744073709551615 would not print as itself.
    if (isUnsigned(type))
        return QString::number(value.toULongLong());
    if (isIntegral(type))
        return QString::number(value.toLongLong());
    if (isDictionary(value) || isArray(value))
        return describe(value, 0);
    // The length counts all bytes, but at most the first 32 are written, as 64 hex digits. Bytes
    // 01 ff give {length = 2, bytes = 0x01ff}.
    if (type == QMetaType::QByteArray)
        return QStringLiteral("{length = %1, bytes = 0x%2}")
            .arg(value.toByteArray().size())
            .arg(QString::fromLatin1(value.toByteArray().left(32).toHex()));
    return value.toString();
}

QString stringValue(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QString)
        return textOf(value);
    // Booleans count as numbers here, so true gives "1".
    if (isNumberType(type))
        return description(value);
    return {};
}

} // namespace kv::objc
