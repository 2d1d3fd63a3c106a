#pragma once

#include <QJsonObject>
#include <QVariantMap>

namespace kv {

// The object as QJsonObject::toVariantMap() makes it, the same keys, values and value types,
// with fewer allocations: a key met again (a member of every row of a long listing) shares
// the string made when it was first met, so a row's map holds new strings for its values
// only. Making and freeing those keys was nearly a fifth of mapping a 10,000-row answer.
QVariantMap jsonVariantMap(const QJsonObject &object);

} // namespace kv
