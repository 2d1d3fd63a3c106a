// The user's private space and the box's status in the cloud.

#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

using namespace kv::devicerest;

void KVDeviceRestApiHandle::getMySpaceListWithCompletion(KVResponseBlock completion)
{
    send(QUrl(deviceRestApiURL()->acquireSpaceList()), 0, {}, std::move(completion), &parsePrivateSpace);
}

// Answers with the path of the first space whose is_public is 0: for the values 1, 0, 0 it takes
// the second entry. On success it builds a new response, so the other fields of the received one
// are not carried over.
KVResponseInfoPtr KVDeviceRestApiHandle::parsePrivateSpace(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    QString path;
    const QVariant list = data.value(QStringLiteral("space_list"));
    if (kv::objc::isArray(list)) {
        for (const QVariant &item : list.toList()) {
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap space = item.toMap();
            if (kv::objc::integerValue(space.value(QStringLiteral("is_public"))) == 0) {
                path = kv::objc::stringValue(space.value(QStringLiteral("path")));
                // The search ends at the first private space even if its path is empty. Later
                // entries are then not tried, and the answer is the failure below.
                break;
            }
        }
    }
    auto answer = std::make_shared<KVResponseInfo>();
    if (path.isEmpty()) {
        // A successful reply without a usable path is turned into a failure with this code and no
        // data, so a code of 0 from here guarantees a non-empty path.
        answer->responseCode = -10001;
    } else {
        answer->responseCode = 0;
        answer->responseData = path;
    }
    return answer;
}

void KVDeviceRestApiHandle::getDeviceStatusWithCloudAccountAccessToken(const QString &token, const QString &deviceId,
                                                                       KVResponseBlock complation)
{
    // The status address comes without a query, so this one opens it with "?". The token is the
    // caller's argument, not the one held by the login handle.
    const QUrl url(deviceRestApiURL()->acquireDeviceStatus() + QStringLiteral("?accessToken=") + encoded(token));
    send(url, 0, {{QStringLiteral("deviceId"), orEmpty(deviceId)}}, std::move(complation));
}
