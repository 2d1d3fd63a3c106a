// Feeds arbitrary answers to the cloud account client's answer mapping, for an ordinary
// address and the two whose answers carry tokens, under any HTTP status: nothing may crash,
// hang or read out of bounds, and every answer gets one result.

#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVSDKTools.h"

#include <QDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool prepared = [] {
        kv::Folders::setRoot(QDir::tempPath() + QStringLiteral("/kv-login-answer-fuzz"));
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(0); });
        kv::SystemLog::setSink([](const QString &) {});
        return true;
    }();
    (void)prepared;
    if (size < 2)
        return 0;

    KVLoginHandle *handle = KVLoginHandle::loginHandle();
    const auto urls = handle->loginURL();
    const QString addresses[] = {urls->acquireBindDeviceList(), urls->oauth2AccessToken(), urls->loginByUserPhoneNumber()};
    static const int statuses[] = {200, 400, 404, 500};

    KVHttpHandle::Exchange exchange;
    exchange.url = QUrl(addresses[bytes[0] % 3] + QStringLiteral("?AppId=a&ssig=b&nonceStr=12345678"));
    exchange.httpStatus = statuses[bytes[1] % 4];
    exchange.data = QByteArray(reinterpret_cast<const char *>(bytes + 2), static_cast<qsizetype>(size - 2));
    if (!handle->responseForLoginExchange(exchange))
        std::abort();
    return 0;
}
