// Feeds arbitrary answers of the local transfer service to the task-list and backup
// mappings, as the REST send hands them on: nothing may crash, hang or read out of bounds,
// and every answer ends with either records or a code and no data.

#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"

#include <QDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool prepared = [] {
        kv::Folders::setRoot(QDir::tempPath() + QStringLiteral("/kv-transfer-rows-fuzz"));
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(0); });
        kv::SystemLog::setSink([](const QString &) {});
        return true;
    }();
    (void)prepared;
    if (size < 1)
        return 0;

    const bool backup = bytes[0] & 1;
    KVHttpHandle::Exchange exchange;
    exchange.url = KVTransmitDataRestApiHandle::operationURL(QStringLiteral("22355"),
                                                            backup ? QStringLiteral("query_backup")
                                                                   : QStringLiteral("get_list"));
    exchange.httpStatus = 200;
    exchange.data = QByteArray(reinterpret_cast<const char *>(bytes + 1), static_cast<qsizetype>(size - 1));

    const KVResponseInfoPtr response = KVHttpHandle::responseForExchange(exchange);
    if (!response)
        std::abort();
    if (backup)
        KVTransmitDataRestApiHandle::mapBackupResponse(*response, QStringLiteral("Album Backup"));
    else
        KVTransmitDataRestApiHandle::mapTaskListResponse(*response);
    if (!backup && response->responseData.isValid()) {
        const auto models = response->responseData.value<QList<KVTransmitTaskModelPtr>>();
        if (models.isEmpty())
            std::abort(); // rows are either records or no data at all
        for (const KVTransmitTaskModelPtr &model : models) {
            if (!model || model->taskType > 1)
                std::abort();
        }
    }
    return 0;
}
