// Remote assistance.

#include "sdk/account/KVLoginHandle.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

using kv::devicerest::encoded;

void KVDeviceRestApiHandle::getDeviceAssistStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation)
{
    // The token and the device id both travel in the query, each passed through encoded() before
    // it is joined to the address; the body stays empty.
    const QUrl url(deviceRestApiURL()->deviceAssistStatus() + QStringLiteral("?accessToken=")
                   + encoded(KVLoginHandle::loginHandle()->accessToken()) + QStringLiteral("&deviceId=")
                   + encoded(deviceId));
    send(url, 1, {}, std::move(complation));
}

void KVDeviceRestApiHandle::updateDeviceAssitWithStatus(bool open, const QString &deviceId,
                                                        KVResponseBlock complation)
{
    // isNull() tells a null text from an empty one, so an empty id is not refused and is still
    // sent.
    if (deviceId.isNull())
        return refuse(std::move(complation));
    send(deviceRestApiURL()->deviceAssit(), 0, {{QStringLiteral("open"), open}, {QStringLiteral("deviceId"), deviceId}},
         std::move(complation));
}
