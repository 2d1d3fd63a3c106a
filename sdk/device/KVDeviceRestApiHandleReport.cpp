// The problem report, sent to the cloud for the current box.

#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

using kv::devicerest::orEmpty;

void KVDeviceRestApiHandle::sendDeviceLog(const QString &description, const QString &contact,
                                          KVResponseBlock complation)
{
    QVariantMap body;
    body.insert(QStringLiteral("description"), orEmpty(description));
    body.insert(QStringLiteral("contact"), orEmpty(contact));
    body.insert(QStringLiteral("kid"), deviceRestApiURL()->srcToken());
    // The nullptr fills the parser's place so that the last argument can be given. The target
    // address already carries the access token and the device id in its query, so the body holds
    // only the remaining fields.
    send(deviceRestApiURL()->setLogReport(), 0, body, std::move(complation), nullptr, true);
}
