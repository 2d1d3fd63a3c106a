#include "sdk/core/JsonVariants.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cstddef>
#include <vector>

namespace kv {

namespace {

// Enough for the members of a listing's rows and of the answer around them; a key past these
// is kept as made.
constexpr std::size_t kMostSharedKeys = 64;

struct SharedKeys
{
    std::vector<QString> kept;
    // Where the next key is looked for first: rows list their members in one order.
    std::size_t next = 0;
};

QString sharedKey(SharedKeys &keys, const QString &key)
{
    const std::size_t count = keys.kept.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = (keys.next + k) % count;
        if (keys.kept[at] == key) {
            keys.next = at + 1;
            return keys.kept[at];
        }
    }
    if (count < kMostSharedKeys)
        keys.kept.push_back(key);
    return key;
}

QVariantMap variantMapOf(const QJsonObject &object, SharedKeys &keys);

QVariant variantOf(const QJsonValue &value, SharedKeys &keys)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return variantMapOf(value.toObject(), keys);
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        QVariantList list;
        list.reserve(array.size());
        for (const QJsonValue &item : array)
            list.append(variantOf(item, keys));
        return list;
    }
    default:
        return value.toVariant();
    }
}

QVariantMap variantMapOf(const QJsonObject &object, SharedKeys &keys)
{
    QVariantMap map;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        map.insert(sharedKey(keys, it.key()), variantOf(it.value(), keys));
    return map;
}

} // namespace

QVariantMap jsonVariantMap(const QJsonObject &object)
{
    SharedKeys keys;
    return variantMapOf(object, keys);
}

} // namespace kv
