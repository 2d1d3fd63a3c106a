// Feeds arbitrary answers to the REST answer mapping, plain and header-signed, for every
// kind of address the mapping treats apart: nothing may crash, hang or read out of bounds,
// and every answer gets exactly one result.

#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVSDKTools.h"

#include <QDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool prepared = [] {
        kv::Folders::setRoot(QDir::tempPath() + QStringLiteral("/kv-rest-answer-fuzz"));
        // A full disk: the log lines are built and redacted, but nothing is written.
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(0); });
        kv::SystemLog::setSink([](const QString &) {});
        return true;
    }();
    (void)prepared;
    if (size < 2)
        return 0;

    static const char *const addresses[] = {
        "http://127.0.0.1:80/cloud/v1/basic/file?opt=get_list",
        "http://127.0.0.1:80/cloud/v1/task?opt=get_list",
        "http://127.0.0.1/list_interface.json",
        "https://api.weixin.qq.com/wxa/getwxacodeunlimit?access_token=t",
    };
    static const int statuses[] = {200, 400, 404, 500, 0};

    KVHttpHandle::Exchange exchange;
    exchange.url = QUrl(QString::fromLatin1(addresses[bytes[0] % 4]));
    exchange.httpStatus = statuses[bytes[1] % 5];
    exchange.failure = exchange.httpStatus == 0 ? KVHttpHandle::Exchange::Failure::Other
                                                : KVHttpHandle::Exchange::Failure::None;
    if (exchange.failure == KVHttpHandle::Exchange::Failure::None)
        exchange.data = QByteArray(reinterpret_cast<const char *>(bytes + 2), static_cast<qsizetype>(size - 2));

    if (!KVHttpHandle::responseForExchange(exchange) || !KVHttpHandle::signedResponseForExchange(exchange))
        std::abort();
    return 0;
}
