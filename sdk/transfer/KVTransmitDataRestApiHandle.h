#pragma once

#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVTransmitTaskModel.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

// The client of the local transfer service: the engine's HTTP server on 127.0.0.1 that runs
// uploads and downloads. Every operation is a JSON POST through the shared REST send to
// "http://127.0.0.1:<port>/middleware/transfer/v1/task?opt=<operation>"; that path makes the
// send leave "kid" and "ssig" out, so a body holds exactly the caller's keys. Each operation
// calls its completion once, on the main queue, with the one answer record; get_list and
// query_backup turn their rows into KVTransmitTaskModel records first.
//
// It also carries the transfer calls of the box and the cloud (addresses from
// KVTransmitDataURL): the box's share-download task lists, its copy and move tasks and its
// phone-backup folder, the signed download address of shared files and the PC-NAS device
// identity. Their completions run once, on the main queue; a nil completion is never called.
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

    // ---- The box's share-download task lists. A list is asked page by page (len rows from
    // offset) until a page comes back short, and answered once with all its rows as
    // KVTransmitTaskModel records (taskType 5). A len below 1 answers -10001 and sends
    // nothing; a list whose pages keep coming back full stops after the setting
    // "transfer/maxListPages" pages (1000) with -10001.
    void getUncompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void getCompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void stopTasks(const QVariantList &taskIds, KVResponseBlock completion);
    void stopAllTasksWithCompletion(KVResponseBlock completion);
    void startTasks(const QVariantList &taskIds, KVResponseBlock completion);
    void startAllTasksWithCompletion(KVResponseBlock completion);
    void delAllUncompletedTasksWithCompletion(KVResponseBlock completion);
    void retryAllErrorTasksWithCompletion(KVResponseBlock completion);
    void delAllErrorTasksWithCompletion(KVResponseBlock completion);
    void delAllCompletedTasksWithCompletion(KVResponseBlock completion);
    void delTasks(const QVariantList &taskIds, KVResponseBlock completion);

    // The cloud's download address of a shared file, signed in the "X-API-SIGN" header with
    // the application of the SDK environment ("shareDownload/…" settings).
    void getDownloadURLWithShareKey(const QString &shareKey, const QString &sharePath, const QString &shareName,
                                    KVResponseBlock completion);

    // ---- The box's copy and move tasks. The list with a len of 0 or below asks 1000 rows a
    // page and keeps paging while pages come back full (bounded as above); with a len above 0
    // it asks one page.
    void useNetworkApiGetAllCopyMoveTasksWithUserId(const QString &userId, qint64 offset, qint64 len, qint32 policy,
                                                    KVResponseBlock completion);
    // One request for all the tasks, described by the first; an empty list answers -10001
    // and sends nothing.
    void useNetworkApiAddCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiDeleteCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiStopCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiWaitCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);

    // ---- The phone-backup folder. The check answers the box's "status" as its data; a
    // status 1 for a phone id longer than 32 characters is asked again with its first 32
    // (the form older clients stored), and only that answer is given.
    void verifyBackupEnvironment(const QString &phoneId, const QString &backupPath, KVResponseBlock completion);
    void setBackupEnvironment(const QString &phoneId, const QString &backupPath, KVResponseBlock completion);

    // ---- The PC-NAS device identity at the cloud; missing values go as "".
    void acquireTUTKForPCNasWithDeviceType(const QString &deviceType, const QString &deviceId,
                                           const QString &uuidType, KVResponseBlock complateBlock);
    void destoryPCNasTUTKWithDeviceType(const QString &deviceType, const QString &deviceId, const QString &uuidType,
                                        KVResponseBlock complateBlock);

    // The lists as the last fetch of each left them. A fetch collects its pages on its own
    // and puts them here when it answers or fails: from offset 0 they replace the list,
    // from a later offset they are added to it.
    QList<KVTransmitTaskModelPtr> uncompletedList() const;
    QList<KVTransmitTaskModelPtr> completedList() const;
    QList<KVTransmitTaskModelPtr> allCopyMoveTaskList() const;

    // One row of a share task list (the completed list marks every row 4) and of the
    // copy-move list, as records.
    static KVTransmitTaskModelPtr shareTaskModelFromRow(const QVariantMap &row, bool completed);
    static KVTransmitTaskModelPtr copyMoveTaskModelFromRow(const QVariantMap &row);

private:
    KVTransmitDataRestApiHandle() = default;

    enum class SharedList { Uncompleted, Completed, CopyMove };
    struct PagedFetch;
    void fetchSharePage(const std::shared_ptr<PagedFetch> &fetch);
    void fetchCopyMovePage(const std::shared_ptr<PagedFetch> &fetch);
    void settle(const PagedFetch &fetch);
    // The rows of a page that came back well; otherwise the fetch has ended and answered.
    std::optional<QVariantList> pageRows(PagedFetch &fetch, const KVResponseInfoPtr &response);
    // Ends a fetch with all its rows, or unreadable; its rows go into the shared list.
    void finishFetch(PagedFetch &fetch, const KVResponseInfoPtr &response, bool complete);
    void verifyBackup(const QString &phoneId, const QString &backupPath, KVResponseBlock completion);

    mutable QMutex m_listMutex; // guards the three lists
    QList<KVTransmitTaskModelPtr> m_uncompletedList;
    QList<KVTransmitTaskModelPtr> m_completedList;
    QList<KVTransmitTaskModelPtr> m_allCopyMoveTaskList;

    void post(const QString &port, const QString &opt, const QVariantMap &params, KVResponseBlock completion);
    void sendBatch(const std::shared_ptr<const QVariantList> &batches, int index, const QString &port,
                   KVResponseInfoPtr firstFailure, KVResponseBlock completion);
};
