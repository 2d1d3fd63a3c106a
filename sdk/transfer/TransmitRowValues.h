#pragma once

#include "platform/core/MainQueue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVResponseInfo.h"

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

// Reading the fields of task rows that the box and the local transfer service answer.
// Rows come from outside: a field that is missing or of the wrong kind reads as the zero
// value, never as a guess.
namespace kv::transmit {

inline bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// A number of a row in the range of T; anything else (absent, text, out of range, not
// finite) is the zero value.
template <typename T>
T numberOf(const QVariantMap &row, const QString &key)
{
    const QVariant value = row.value(key);
    if (!isNumber(value))
        return T{};
    if (value.typeId() == QMetaType::Double) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number < static_cast<double>(std::numeric_limits<T>::lowest())
            || number >= static_cast<double>(std::numeric_limits<T>::max()))
            return T{};
        return static_cast<T>(number);
    }
    if (value.typeId() == QMetaType::ULongLong) {
        const qulonglong number = value.toULongLong();
        return number > static_cast<qulonglong>(std::numeric_limits<T>::max()) ? T{} : static_cast<T>(number);
    }
    const qlonglong number = value.toLongLong();
    if constexpr (std::is_unsigned_v<T>) {
        if (number < 0 || static_cast<qulonglong>(number) > std::numeric_limits<T>::max())
            return T{};
    } else {
        if (number < std::numeric_limits<T>::lowest() || number > std::numeric_limits<T>::max())
            return T{};
    }
    return static_cast<T>(number);
}

// A text of a row; nil for anything that is not a text.
inline QString textOf(const QVariantMap &row, const QString &key)
{
    const QVariant value = row.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Whether a field is the number 1 (flags sent as 0 or 1).
inline bool isOne(const QVariantMap &row, const QString &key)
{
    const QVariant value = row.value(key);
    return isNumber(value) && value.toDouble() == 1;
}

constexpr qint64 kUnreadable = -10001;

// An answer that cannot be read: -10001 with its text and no data.
inline void markUnreadable(KVResponseInfo &response)
{
    response.responseCode = kUnreadable;
    response.responseMessage = KVEnumFile::kv_errMsgFromErrCode(kUnreadable);
    response.responseData = QVariant();
}

// -10001 on the main queue, for a call that has nothing to send; a nil completion hears
// nothing.
inline void answerUnreadable(const KVResponseBlock &completion)
{
    if (!completion)
        return;
    kv::MainQueue::post([completion] {
        auto response = std::make_shared<KVResponseInfo>();
        markUnreadable(*response);
        completion(response);
    });
}

// The rows of an answer under `key`: none when the data is not an object or lacks the key,
// nothing at all when the key holds something other than an array of objects.
inline std::optional<QVariantList> rowsOf(const KVResponseInfo &response, const QString &key)
{
    const QVariant data = response.responseData;
    if (data.typeId() != QMetaType::QVariantMap)
        return QVariantList();
    const QVariantMap map = data.toMap();
    if (!map.contains(key))
        return QVariantList();
    const QVariant list = map.value(key);
    if (list.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList rows = list.toList();
    for (const QVariant &row : rows) {
        if (row.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
    }
    return rows;
}

} // namespace kv::transmit
