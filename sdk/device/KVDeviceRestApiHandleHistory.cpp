// The box's login history.

#include "sdk/core/KVDeviceHistoryAccountModel.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

#include <QList>

using kv::objc::stringValue;

// Start and count go out unchanged under "offset" and "count": a call with 40 and 20 sends offset
// 40, count 20. Nothing is remembered between calls, so the caller keeps its own position.
void KVDeviceRestApiHandle::adminGetDeviceAllLoginAccountHistoryWithStartIndex(qint32 startIndex, qint32 count,
                                                                               KVResponseBlock complation)
{
    send(deviceRestApiURL()->adminGetGserLoginHistoryList(), 0,
         {{QStringLiteral("offset"), startIndex}, {QStringLiteral("count"), count}}, std::move(complation),
         &parseLoginHistory);
}

// Converts "history_list" into account models in the order received. A failed answer is returned
// untouched; a successful one without a usable list yields an empty list, so an empty result does
// not signal an error.
KVResponseInfoPtr KVDeviceRestApiHandle::parseLoginHistory(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    QList<KVDeviceHistoryAccountModelPtr> history;
    const QVariant list = data.value(QStringLiteral("history_list"));
    if (kv::objc::isArray(list)) {
        for (const QVariant &item : list.toList()) {
            // An entry that is not an object is dropped, so the list can be shorter than the count
            // the box sent; a caller should not advance its offset by the list's size alone.
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap entry = item.toMap();
            auto model = std::make_shared<KVDeviceHistoryAccountModel>();
            model->userName = stringValue(entry.value(QStringLiteral("username")));
            model->userNickname = stringValue(entry.value(QStringLiteral("nickname")));
            model->clientModel = stringValue(entry.value(QStringLiteral("client_mode")));
            model->clientIp = stringValue(entry.value(QStringLiteral("client_ip")));
            model->loginType = static_cast<quint64>(kv::objc::integerValue(entry.value(QStringLiteral("client_type"))));
            model->loginTime = kv::devicerest::unsignedSize(entry.value(QStringLiteral("access_time")));
            // The history names no account id nor picture; these stay empty whatever comes.
            model->userId = 0;
            model->headerPath = QStringLiteral("");
            history.append(model);
        }
    }
    response->responseData = QVariant::fromValue(history);
    return response;
}
