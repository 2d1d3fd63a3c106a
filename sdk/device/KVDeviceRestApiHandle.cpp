/*
 * Holds the single device REST handle and the send path its calls share. The handle is created
 * once, on first use, and is not deleted here. send() wraps the completion with an optional parser
 * and passes the request to this handle or to the shared HTTP handle.
 */
#include "sdk/device/KVDeviceRestApiHandle.h"

#include "sdk/device/DeviceRestSupport.h"
#include "sdk/core/KVEnumFile.h"

#include <mutex>

KVDeviceRestApiHandle::KVDeviceRestApiHandle()
    : m_deviceRestApiURL(std::make_unique<KVDeviceRestApiURL>())
{
}

KVDeviceRestApiHandle *KVDeviceRestApiHandle::shareDeviceRestHandle()
{
    static KVDeviceRestApiHandle *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { handle = new KVDeviceRestApiHandle(); });
    return handle;
}

void KVDeviceRestApiHandle::send(const QUrl &url, qint64 method, const QVariantMap &body,
                                 KVResponseBlock completion, Parser parser, bool shared)
{
    // The answer still goes out when nobody waits for it; it is dropped here.
    KVResponseBlock block = [completion = std::move(completion), parser](const KVResponseInfoPtr &response) {
        if (!completion)
            return;
        // A null response skips the parser and reaches the completion as it is, which is why the
        // parsers can dereference their argument unchecked.
        completion(parser && response ? parser(response) : response);
    };
    KVHttpHandle *sender = shared ? KVHttpHandle::shareInstance() : static_cast<KVHttpHandle *>(this);
    sender->requestURL(url, method, body, std::move(block));
}

QUrl KVDeviceRestApiHandle::signedAddress(const QString &address) const
{
    return kv::devicerest::querySignedAddress(*deviceRestApiURL(), address);
}

void KVDeviceRestApiHandle::refuse(KVResponseBlock completion)
{
    kv::devicerest::refuseCall(std::move(completion));
}
