// SMB sharing: both calls are signed in the query.

#include "sdk/device/KVDeviceRestApiHandle.h"

void KVDeviceRestApiHandle::getSmbInfo(KVResponseBlock complation)
{
    send(signedAddress(deviceRestApiURL()->getSmbInfo()), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::setSmbStatus(qint32 status, const QString &username, const QString &pwd,
                                         KVResponseBlock complation)
{
    // Only a null string is refused; an empty, non-null name or password passes and is sent. The
    // return matters because complation has been moved into refuse and must not be used again
    // below.
    if (username.isNull() || pwd.isNull())
        return refuse(std::move(complation));
    QVariantMap body;
    body.insert(QStringLiteral("username"), username);
    body.insert(QStringLiteral("pwd"), pwd);
    body.insert(QStringLiteral("status"), status);
    send(signedAddress(deviceRestApiURL()->setSmb()), 0, body, std::move(complation));
}
