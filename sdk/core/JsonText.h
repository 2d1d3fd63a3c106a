#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kv {

// The text a value stands for where a page or a log expects JSON: a text as it is, a number
// as its "%@" text, a dictionary or array as compact JSON (the empty text when it has no JSON
// form), raw bytes read as UTF-8, anything else the empty text.
QString jsonText(const QVariant &object);

// jsonText(object).toUtf8(), with a dictionary's or array's JSON taken as the writer's bytes
// rather than decoded to UTF-16 and encoded back.
QByteArray jsonUtf8(const QVariant &object);

} // namespace kv
