#pragma once

#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVTransmitTaskModel.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// The client of the local transfer service: the engine's HTTP server on 127.0.0.1 that runs
// uploads and downloads. Every operation is a JSON POST through the shared REST send to
// "http://127.0.0.1:<port>/middleware/transfer/v1/task?opt=<operation>"; that path makes the
// send leave "kid" and "ssig" out, so a body holds exactly the caller's keys. Each operation
// calls its completion once, on the main queue, with the one answer record; get_list and
// query_backup turn their rows into KVTransmitTaskModel records first.
class KVTransmitDataRestApiHandle : public KVHttpHandle
{
public:
    static KVTransmitDataRestApiHandle *shareTransmitDataRestHandle();

    // An add sends its sources in batches of at most this many.
    static constexpr int kAddBatchSize = 1000;

    // The address of one operation on the service at the given port.
    static QUrl operationURL(const QString &port, const QString &opt);

    void useNetworkApiSetDeviceInfoWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                      KVResponseBlock completion);
    void useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                              KVResponseBlock completion);
    void useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                                KVResponseBlock completion);
    void useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                                  KVResponseBlock completion);
    // Sources go out in order, one batch after the answer to the one before; every batch is
    // sent even when an earlier one failed. The completion gets the answer of the first
    // failed batch, or of the last when all succeeded; with no source it gets -10001 at once
    // and nothing is sent.
    void useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                          const QList<KVTransmitTaskModelPtr> &srcFiles,
                                                          KVResponseBlock completion);
    void useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                           KVResponseBlock completion);
    void useNetworkApiCleanUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiRetryUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiDeleteUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                             KVResponseBlock completion);
    void useNetworkApiStartBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                        KVResponseBlock completion);
    void useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                              KVResponseBlock completion);
    void useNetworkApiStopBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                       KVResponseBlock completion);
    void useNetworkApiClearBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                        KVResponseBlock completion);

    // Sends the batch at sendIndex and chains to the next one.
    void blockAddUploadDownloadWithRequestArray(const QVariantList &requestArray, int sendIndex, const QString &port,
                                                KVResponseBlock completion);

    // ---- The answer mappings, public so they can be tested and measured alone.
    // The batch bodies of an add: copies of params, each with its own "task_list".
    static QVariantList addBatches(const QVariantMap &params, const QList<KVTransmitTaskModelPtr> &srcFiles);
    // One get_list row as a record; a field that is missing or not a number (not a string
    // for texts) gives the zero value.
    static KVTransmitTaskModelPtr taskModelFromRow(const QVariantMap &row);
    // One query_backup row as a record, titled title.
    static KVTransmitTaskModelPtr backupModelFromRow(const QVariantMap &row, const QString &title);
    // The album-backup title for an interface language; a null text means no language block.
    static QString backupTitleForLanguage(const QString &language);
    // The title for the device manager's current language block.
    static QString currentBackupTitle();
    // get_list: a failed answer or one without rows gets nil data, else the list of records.
    // A "task_list" that is not an array or holds a row that is not an object makes the
    // answer unreadable: -10001 and nil data.
    static void mapTaskListResponse(KVResponseInfo &response);
    // query_backup: the record of the last row with "backup_type" 0, else the data as it came.
    static void mapBackupResponse(KVResponseInfo &response, const QString &title);

private:
    KVTransmitDataRestApiHandle() = default;

    void post(const QString &port, const QString &opt, const QVariantMap &params, KVResponseBlock completion);
    void sendBatch(const std::shared_ptr<const QVariantList> &batches, int index, const QString &port,
                   KVResponseInfoPtr firstFailure, KVResponseBlock completion);
};
