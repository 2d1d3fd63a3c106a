#pragma once

#include <QString>
#include <QVariant>

// Conversions of dynamic values (numbers, texts, dictionaries, lists, null) that behave as
// the value conversions the SDK's callers and peers expect: a number's intValue keeps its
// low 32 bits, a text is read from its leading decimal digits, and so on. A QVariant that
// is invalid stands for nil; QVariant::fromValue(nullptr) stands for the null object.
namespace kv::objc {

QVariant null();
bool isNil(const QVariant &value);
bool isNull(const QVariant &value);
bool isNumber(const QVariant &value); // numbers and booleans
bool isString(const QVariant &value);
bool isDictionary(const QVariant &value);
bool isArray(const QVariant &value);

// Numbers truncate to the width asked for; texts are read from their leading digits after
// white space and an optional sign (saturating at the width's limits); anything else is 0.
qint32 intValue(const QVariant &value);
qint64 longLongValue(const QVariant &value);
qint64 integerValue(const QVariant &value);
quint32 unsignedIntValue(const QVariant &value);
quint64 unsignedLongLongValue(const QVariant &value);
quint16 unsignedShortValue(const QVariant &value);
double doubleValue(const QVariant &value);
// Texts: true when the first character after white space, a sign and leading zeros is
// Y, y, T, t or a digit 1-9. Numbers: true when not zero.
bool boolValue(const QVariant &value);

// The "%@" text of a value: texts as they are, numbers in decimal, nil as "(null)",
// null as "<null>", containers in a readable nested form.
QString description(const QVariant &value);

// Text of a value that should be a text: a text as is, a number as its decimal text,
// anything else a null QString (nil).
QString stringValue(const QVariant &value);

} // namespace kv::objc
