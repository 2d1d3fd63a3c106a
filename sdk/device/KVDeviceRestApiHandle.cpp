#include "sdk/device/KVDeviceRestApiHandle.h"

#include "platform/core/MainQueue.h"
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
        completion(parser && response ? parser(response) : response);
    };
    KVHttpHandle *sender = shared ? KVHttpHandle::shareInstance() : static_cast<KVHttpHandle *>(this);
    sender->requestURL(url, method, body, std::move(block));
}

QUrl KVDeviceRestApiHandle::signedAddress(const QString &address) const
{
    const KVDeviceRestApiURL *urls = deviceRestApiURL();
    QVariantMap parameters;
    parameters.insert(QStringLiteral("AppId"), urls->appID());
    parameters.insert(QStringLiteral("nonceStr"), urls->sixNumberRandomStr());
    const QString resource = urls->canonicalizedResourceWithURLParameter(parameters, address);
    const QString signature =
        urls->acquireSignFromRequestType(QStringLiteral("POST"), QString(),
                                         QStringLiteral("application/json;charset=UTF-8"), QString(), QString(),
                                         resource);
    return QUrl(address + QStringLiteral("&ssig=") + signature);
}

void KVDeviceRestApiHandle::refuse(KVResponseBlock completion)
{
    if (!completion)
        return;
    kv::MainQueue::post([completion = std::move(completion)] {
        auto response = std::make_shared<KVResponseInfo>();
        response->responseCode = -10001;
        response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
        completion(response);
    });
}
