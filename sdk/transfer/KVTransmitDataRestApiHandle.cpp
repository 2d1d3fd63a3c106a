/*
 * Turns named transfer operations into POSTs to a service on the local machine and reshapes two of
 * the answers, the task list and the backup query, into task records. Requests leave through post,
 * which builds the address from port and operation name and hands the send to the base class. Most
 * operations pass the answer straight to the caller; the two list operations rewrite the answer
 * record in place before the caller's completion sees it. Adding tasks is the exception on the way
 * out: the sources are cut into batches and sent as a chain, where the answer to one batch
 * triggers the next.
 */
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/transfer/TransmitRowValues.h"

namespace {

using kv::transmit::isNumber;
using kv::transmit::numberOf;
using kv::transmit::markUnreadable;
using kv::transmit::textOf;

// Fills only what both row kinds spell the same way. File name, task type and completion time are
// left to the two callers, because their source or key differs between a task row and a backup
// row.
void fillCommon(KVTransmitTaskModel &model, const QVariantMap &row)
{
    model.taskId = numberOf<qint32>(row, QStringLiteral("id"));
    model.srcPath = textOf(row, QStringLiteral("src"));
    model.desPath = textOf(row, QStringLiteral("des"));
    model.sourceFileIsDir = kv::transmit::isOne(row, QStringLiteral("is_dir"));
    model.taskStatus = numberOf<quint64>(row, QStringLiteral("status"));
    model.errorCode = numberOf<qint32>(row, QStringLiteral("err_no"));
    model.completed_bytes = numberOf<quint64>(row, QStringLiteral("completed_size"));
    model.total_bytes = numberOf<quint64>(row, QStringLiteral("total_size"));
    model.completed_fileCount = numberOf<qint32>(row, QStringLiteral("completed_files"));
    model.total_fileCount = numberOf<qint32>(row, QStringLiteral("total_files"));
    model.speed = numberOf<quint32>(row, QStringLiteral("speed"));
}

} // namespace

KVTransmitDataRestApiHandle *KVTransmitDataRestApiHandle::shareTransmitDataRestHandle()
{
    // A function-local static is built once even when several threads make the first call. It is
    // never deleted, so the answer callbacks in sendBatch can capture this and still find it alive
    // when a late answer arrives.
    static KVTransmitDataRestApiHandle *handle = new KVTransmitDataRestApiHandle();
    return handle;
}

QUrl KVTransmitDataRestApiHandle::operationURL(const QString &port, const QString &opt)
{
    // The operation is appended after arg has run, so a percent sign in it can't be taken for a
    // placeholder. It isn't escaped here, so callers must pass a plain word such as "start".
    return QUrl(QStringLiteral("http://127.0.0.1:%1/middleware/transfer/v1/task?opt=").arg(port) + opt);
}

void KVTransmitDataRestApiHandle::post(const QString &port, const QString &opt, const QVariantMap &params,
                                       KVResponseBlock completion)
{
    requestURL(operationURL(port, opt), 0, params, std::move(completion));
}

// Generates the operations whose answer needs no mapping. The operation must be a string literal,
// since QStringLiteral builds its data at compile time. An operation that has to touch its answer
// needs a written-out method like the two list calls below.
#define KV_PASS_ON(name, opt)                                                                                   \
    void KVTransmitDataRestApiHandle::name(const QString &port, const QVariantMap &requestParams,               \
                                           KVResponseBlock completion)                                          \
    {                                                                                                           \
        post(port, QStringLiteral(opt), requestParams, std::move(completion));                                  \
    }

KV_PASS_ON(useNetworkApiSetDeviceInfoWithPPCLibHttpPort, "set_device_info")
KV_PASS_ON(useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort, "init")
KV_PASS_ON(useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort, "deinit")
KV_PASS_ON(useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort, "start")
KV_PASS_ON(useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort, "stop")
KV_PASS_ON(useNetworkApiCleanUpDownloadTaskWithPPCLibHttpPort, "clear")
KV_PASS_ON(useNetworkApiRetryUpDownloadTaskWithPPCLibHttpPort, "retry")
KV_PASS_ON(useNetworkApiDeleteUpDownloadTaskWithPPCLibHttpPort, "del")
KV_PASS_ON(useNetworkApiStartBackupTaskWithPPCLibHttpPort, "backup_start")
KV_PASS_ON(useNetworkApiStopBackupTaskWithPPCLibHttpPort, "backup_stop")
KV_PASS_ON(useNetworkApiClearBackupTaskWithPPCLibHttpPort, "backup_clear")

#undef KV_PASS_ON

void KVTransmitDataRestApiHandle::useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(
    const QString &port, const QVariantMap &requestParams, KVResponseBlock completion)
{
    // The completion is captured by copy because the answer comes after this call has returned.
    post(port, QStringLiteral("get_list"), requestParams, [completion](const KVResponseInfoPtr &response) {
        mapTaskListResponse(*response);
        if (completion)
            completion(response);
    });
}

void KVTransmitDataRestApiHandle::useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(
    const QString &port, const QVariantMap &requestParams, KVResponseBlock completion)
{
    post(port, QStringLiteral("query_backup"), requestParams, [completion](const KVResponseInfoPtr &response) {
        // The title is looked up when the answer arrives, not when the request is sent, so a
        // language change in between is picked up.
        mapBackupResponse(*response, currentBackupTitle());
        if (completion)
            completion(response);
    });
}

QVariantList KVTransmitDataRestApiHandle::addBatches(const QVariantMap &params,
                                                     const QList<KVTransmitTaskModelPtr> &srcFiles)
{
    QVariantList batches;
    // With 2500 sources the bodies cover indexes 0 to 999, 1000 to 1999 and 2000 to 2499. An empty
    // source list skips the loop and yields no bodies.
    for (qsizetype start = 0; start < srcFiles.size(); start += kAddBatchSize) {
        QVariantList list;
        const qsizetype end = std::min<qsizetype>(start + kAddBatchSize, srcFiles.size());
        list.reserve(end - start);
        for (qsizetype i = start; i < end; ++i) {
            const KVTransmitTaskModelPtr &source = srcFiles.at(i);
            // A null source still takes a row, with an empty path and is_dir 0, so the rows stay
            // in step with the sources.
            list.append(QVariantMap{{QStringLiteral("path"), source ? source->srcPath : QString()},
                                    {QStringLiteral("is_dir"), source && source->sourceFileIsDir ? 1 : 0}});
        }
        // Each body starts from a fresh copy of the caller's parameters. A "task_list" already in
        // them is replaced, not merged.
        QVariantMap body = params;
        body.insert(QStringLiteral("task_list"), list);
        batches.append(body);
    }
    return batches;
}

void KVTransmitDataRestApiHandle::useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
    const QString &port, const QVariantMap &requestParams, const QList<KVTransmitTaskModelPtr> &srcFiles,
    KVResponseBlock completion)
{
    if (srcFiles.isEmpty()) {
        // Nothing to send, and the caller still gets its one answer.
        kv::transmit::answerUnreadable(completion);
        return;
    }
    blockAddUploadDownloadWithRequestArray(addBatches(requestParams, srcFiles), 0, port, std::move(completion));
}

void KVTransmitDataRestApiHandle::blockAddUploadDownloadWithRequestArray(const QVariantList &requestArray,
                                                                         int sendIndex, const QString &port,
                                                                         KVResponseBlock completion)
{
    // sendBatch reads its index unchecked, so this test is what keeps a bad start index, or an
    // empty array, from reaching it. A start index above 0 leaves the earlier batches unsent.
    if (sendIndex < 0 || sendIndex >= requestArray.size()) {
        kv::transmit::answerUnreadable(completion);
        return;
    }
    // The batches go into one shared, read-only list, so each callback in the chain holds a
    // reference to it. The null pointer means that no batch has failed yet.
    sendBatch(std::make_shared<const QVariantList>(requestArray), sendIndex, port, nullptr, std::move(completion));
}

void KVTransmitDataRestApiHandle::sendBatch(const std::shared_ptr<const QVariantList> &batches, int index,
                                            const QString &port, KVResponseInfoPtr firstFailure,
                                            KVResponseBlock completion)
{
    // The next batch is posted from inside this callback, so one batch at a time is under way and
    // the order holds. For three batches answered with codes 0, 5 and 7, the failure carried along
    // is null, then the 5, and the completion gets the record with 5.
    post(port, QStringLiteral("add"), batches->at(index).toMap(),
         [this, batches, index, port, firstFailure, completion](const KVResponseInfoPtr &response) {
             // A failed middle batch must not read as success: the first failure is what the
             // caller hears, and the later batches still go out.
             const KVResponseInfoPtr failure = firstFailure ? firstFailure
                                               : response->responseCode != 0 ? response
                                                                             : nullptr;
             // Returning here keeps the completion silent until the last batch has been answered.
             if (index + 1 < batches->size()) {
                 sendBatch(batches, index + 1, port, failure, completion);
                 return;
             }
             if (completion)
                 completion(failure ? failure : response);
         });
}

KVTransmitTaskModelPtr KVTransmitDataRestApiHandle::taskModelFromRow(const QVariantMap &row)
{
    auto model = std::make_shared<KVTransmitTaskModel>();
    fillCommon(*model, row);
    model->fileName = textOf(row, QStringLiteral("task_name"));
    const QVariant type = row.value(QStringLiteral("type"));
    // Compared as a double, so any number other than zero gives 1: a type of 3 becomes 1. A
    // missing value gives 0.
    model->taskType = isNumber(type) && type.toDouble() != 0 ? 1 : 0;
    model->completed_time = numberOf<qint64>(row, QStringLiteral("completed_date"));
    return model;
}

KVTransmitTaskModelPtr KVTransmitDataRestApiHandle::backupModelFromRow(const QVariantMap &row, const QString &title)
{
    auto model = std::make_shared<KVTransmitTaskModel>();
    fillCommon(*model, row);
    model->fileName = title;
    // Sets backup records apart from those of taskModelFromRow, which carry 0 or 1.
    model->taskType = 2;
    // The key here is "complete_date", while task rows use "completed_date". Swapping them would
    // quietly give a time of zero.
    model->completed_time = numberOf<qint64>(row, QStringLiteral("complete_date"));
    return model;
}

QString KVTransmitDataRestApiHandle::backupTitleForLanguage(const QString &language)
{
    // These exact matches must come before the prefix test below, which would also accept both of
    // them.
    if (language == QLatin1String("zh-HK") || language == QLatin1String("zh_TW"))
        return QStringLiteral("相冊備份");
    // Takes the remaining Chinese codes, such as "zh-CN". Anything else, a null text included,
    // falls through to the English title.
    if (language.startsWith(QLatin1String("zh")))
        return QStringLiteral("相册备份");
    return QStringLiteral("Album Backup");
}

QString KVTransmitDataRestApiHandle::currentBackupTitle()
{
    // The kit's one manager: asking a class for its own would make a second one.
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // Either step may be missing: no manager gives an empty block, and an empty block gives a null
    // text, which ends as the English title.
    const auto block = manager ? manager->languageFlagBlock() : KVDeviceManager::LanguageFlagBlock();
    return backupTitleForLanguage(block ? block() : QString());
}

// The rows of a successful answer that has some; otherwise the answer is settled here (nil
// data, or unreadable) and there is nothing more to map.
static std::optional<QVariantList> rowsToMap(KVResponseInfo &response)
{
    // Only the data is dropped; the error code stays for the caller to read.
    if (response.responseCode != 0) {
        response.responseData = QVariant();
        return std::nullopt;
    }
    std::optional<QVariantList> rows = kv::transmit::rowsOf(response, QStringLiteral("task_list"));
    if (!rows) {
        markUnreadable(response);
        return std::nullopt;
    }
    // An empty list keeps its success code but gets nil data, so a reader of the answer must
    // expect no list at all, not one of length zero.
    if (rows->isEmpty()) {
        response.responseData = QVariant();
        return std::nullopt;
    }
    return rows;
}

void KVTransmitDataRestApiHandle::mapTaskListResponse(KVResponseInfo &response)
{
    // No value means that rowsToMap has already settled the response, so it must be left as it is.
    const std::optional<QVariantList> rows = rowsToMap(response);
    if (!rows)
        return;
    QList<KVTransmitTaskModelPtr> models;
    models.reserve(rows->size());
    for (const QVariant &row : *rows)
        models.append(taskModelFromRow(row.toMap()));
    // Readers have to take the data out as this same list type. The records keep the order of the
    // rows.
    response.responseData = QVariant::fromValue(models);
}

void KVTransmitDataRestApiHandle::mapBackupResponse(KVResponseInfo &response, const QString &title)
{
    const std::optional<QVariantList> rows = rowsToMap(response);
    if (!rows)
        return;
    // There is no early exit, so a later match overwrites an earlier one: backup types 0, 1, 0
    // leave the third row's record. The data then holds a single record, not a list.
    for (const QVariant &row : *rows) {
        const QVariantMap map = row.toMap();
        const QVariant backupType = map.value(QStringLiteral("backup_type"));
        // The number test matters because a missing value also converts to 0 and would otherwise
        // pass as a match.
        if (isNumber(backupType) && backupType.toDouble() == 0)
            response.responseData = QVariant::fromValue(backupModelFromRow(map, title));
    }
}
