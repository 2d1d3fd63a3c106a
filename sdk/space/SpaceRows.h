#pragma once

#include "platform/core/ObjCValue.h"

#include <QString>
#include <QStringView>
#include <QVariant>

// Reading the rows of the space services' lists, which come from the box.
namespace kv::space {

// A box path a client may show and send back: no NUL and no ".." component.
inline bool isSafeBoxPath(const QString &path)
{
    if (path.contains(QChar(u'\0')))
        return false;
    for (const QStringView part : QStringView(path).split(u'/')) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

// A text field: texts as they are, numbers as their decimal text, anything else empty.
inline QString textOf(const QVariant &value)
{
    const QString text = kv::objc::stringValue(value);
    return text.isNull() ? QStringLiteral("") : text;
}

// The folder flag "is_dir": a non-zero number or true; a text is no flag.
inline bool isFolderFlag(const QVariant &value)
{
    return kv::objc::isNumber(value) && kv::objc::boolValue(value);
}

// The last component of a box path.
inline QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace kv::space
