#include "sdk/account/KVConnertRestApiHandle.h"

#include "sdk/account/LoginCallSupport.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

using kv::login::failLocally;
using kv::login::orEmpty;

namespace {

constexpr qint64 kClientInfoCommand = 12128;
constexpr qint64 kXunleiSwitchCommand = 12129;

bool throughGateway()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportNetworkApi();
}

// The query signature of the client-information sync. The box checks it against the cloud's
// authorisation resource, not the sync's own address; the signing parameters enter only
// the signed text.
QString clientInfoSignature(const KVConnertRestApiURL &urls)
{
    const QVariantMap parameters{{QStringLiteral("AppId"), urls.appID()},
                                 {QStringLiteral("nonceStr"), urls.sixNumberRandomStr()}};
    const QString resource = urls.canonicalizedResourceWithURLParameter(parameters, urls.oauth2authorize());
    return urls.acquireSignFromRequestType(QStringLiteral("POST"), QString(),
                                           QStringLiteral("application/json;charset=UTF-8"), QString(), QString(),
                                           resource);
}

} // namespace

void KVConnertRestApiHandle::sendOverRoute(qint64 command, std::function<void()> send, KVResponseBlock completion)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (!manager) {
        failLocally(completion, command);
        return;
    }
    manager->changeTutkModelWithRequstCommand(
        command, [] {},
        [command, send = std::move(send), completion = std::move(completion)](bool ready) {
            if (ready)
                send();
            else
                failLocally(completion, command); // no message, as the route gives none
        });
}

void KVConnertRestApiHandle::uploadClientInfoToDeviceWithDeviceIp(const QString &deviceIp,
                                                                  const QVariantMap &clientInfo,
                                                                  KVResponseBlock completion)
{
    Q_UNUSED(deviceIp);
    const std::shared_ptr<KVConnertRestApiURL> urls = connertRestApiURL();
    QVariantMap body = clientInfo;
    body.insert(QStringLiteral("kid"), urls->srcToken());
    if (throughGateway()) {
        // The gateway vouches for the account; the box takes the call unsigned.
        requestURL(QUrl(urls->uploadClientInfoToDevice()), 0, body, std::move(completion));
        return;
    }
    const QString signature = clientInfoSignature(*urls);
    sendOverRoute(
        kClientInfoCommand,
        [this, urls, body, signature, completion] {
            requestURL(QUrl(urls->uploadClientInfoToDevice() + QStringLiteral("&ssig=") + signature), 0, body,
                       completion);
        },
        completion);
}

void KVConnertRestApiHandle::acquireXunleiPlugHttpsPathWithOriginPath(const QString &originPath,
                                                                      const QString &deviceSrcToken,
                                                                      KVResponseBlock completion)
{
    const std::shared_ptr<KVConnertRestApiURL> urls = connertRestApiURL();
    const QVariantMap body{{QStringLiteral("kid"), orEmpty(deviceSrcToken)}, {QStringLiteral("url"), orEmpty(originPath)}};
    if (throughGateway()) {
        requestURL(QUrl(urls->acquireXunleiPlugHttpsPath()), 0, body, std::move(completion));
        return;
    }
    // The address is read once the route is ready: one read before would still name the
    // route the switch may just have replaced.
    sendOverRoute(
        kXunleiSwitchCommand,
        [this, urls, body, completion] { requestURL(QUrl(urls->acquireXunleiPlugHttpsPath()), 0, body, completion); },
        completion);
}
