#pragma once

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVResponseInfo.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KVConnectCommandSendEngine;

// The one facade through which the application reaches the connected box's files: lists,
// search, attributes, delete, rename, folders, existence, photo dates, GPS lists, albums and
// the HTTP addresses the media windows open. Each entry goes to the file REST handle or,
// after the device manager's route switch, to the device command engine, by the box's
// capability flags read at the moment of the call:
//   A  gateway box: REST at once; else switch, then REST when the box has a REST interface
//      (read when the switch answers), else the engine; a failed switch answers the
//      standard failure of the switch code.
//   A2 as A, with `isPro` choosing between two REST forms.
//   B  as A, but always REST after the switch.
//   N  REST at once.
//   C  engine cancel after the switch; a task flag that is not a decimal 32-bit number
//      answers the standard failure at once and sends nothing.
//   T  engine task after the switch, whatever it answered; its progress block is kept by
//      task flag and fed by the engine's notifications.
//   F  attributes: the detail call when the box has it, else as A with the secret-space rule.
// Deletes run as cloud tasks polled every second on boxes that have them, else on the
// engine. Callers use the manager on the main thread; every completion runs on the main
// queue; both progress tables are touched only there.
class KVNormalDataManager
{
public:
    KVNormalDataManager();  // observes the three progress notifications
    ~KVNormalDataManager(); // stops observing; pending polls find no manager and stop

    KVNormalDataManager(const KVNormalDataManager &) = delete;
    KVNormalDataManager &operator=(const KVNormalDataManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    // ---- Lists
    void dmNasGetFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                  quint32 sortType, bool isPullRefresh, KVResponseBlock completion);
    void dmNasGetCacheFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                       quint32 sortType, bool isPullRefresh, KVResponseBlock completion);
    void getConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration, const QVariant &suffixList,
                                   quint32 sortType, qint32 startIndex, qint32 count, KVResponseBlock completion);
    void getCacheConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                        const QVariant &suffixList, quint32 sortType, qint32 startIndex,
                                        qint32 count, KVResponseBlock completion);
    void getGpsListWithStartLatitude(double startLatitude, double startLongitude, double endLatitude,
                                     double endLongitude, qint32 offset, qint32 count, KVResponseBlock completion);
    void getGpsListFromCacheWithStartLatitude(double startLatitude, double startLongitude, double endLatitude,
                                              double endLongitude, qint32 offset, qint32 count,
                                              KVResponseBlock completion);
    void getAlbumListWithChildCount(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType, bool isPro,
                                    qint32 albumFlag, KVResponseBlock completion);
    void getAlbumListFromCacheWithChildCount(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType,
                                             bool isPro, qint32 albumFlag, KVResponseBlock completion);
    void getTypeListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count, quint32 sortType,
                             bool isPro, KVResponseBlock completion);
    void getTypeListFromCacheWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                      quint32 sortType, bool isPro, KVResponseBlock completion);
    void hideAlbumList(const std::optional<QStringList> &pathList, bool isHide, KVResponseBlock completion);

    // ---- Search and attributes
    void dmSearchList(const QVariant &searchList, const QVariant &searchTypes, quint32 sortType,
                      const KVFileInfoPtr &fileInfo, KVProgressHandler progressHandle);
    void dmCancelSearchFileWithTaskFlag(const QString &taskFlag, KVResponseBlock completion);
    void searchFilesWithPath(const QString &path, const QString &searchKey, qint32 searchType, qint32 offset,
                             qint32 len, KVResponseBlock completion);
    void getFileAttributeWithPath(const KVFileInfoPtr &fileInfo, qint32 flag, bool isSupportFileAttr,
                                  KVResponseBlock completion);
    void getFileListAttribute(const QList<KVFileInfoPtr> &files, qint32 hiddenFlag, KVProgressHandler progressHandle);
    void cancelGetFileList(const QString &taskFlag, KVResponseBlock completion);
    void getFileListDetailWithPaths(const std::optional<QStringList> &paths, KVResponseBlock completion);
    void queryFileListDetailProgressWithTaskId(const QString &taskId, KVResponseBlock completion);
    void cancelFileListDetailTaskWithTaskId(const QString &taskId, KVResponseBlock completion);

    // ---- Single files and dates
    void dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo, const QString &newName, KVResponseBlock completion);
    void dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    void dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    void getDateListWithYear(qint32 year, qint32 month, qint32 offset, qint32 count, KVResponseBlock completion);
    void acquireBitrateSupportListWithPath(const QString &path, KVResponseBlock completion);

    // ---- Delete
    // Progress: status 2 finished, 3 failed or stopped, others under way.
    void dmDeleteDiskFiles(const std::optional<QList<KVFileInfoPtr>> &files, KVProgressHandler progressHandle);
    void dmCancelDeleteDiskFilesWithTaskFlag(const QString &taskFlag, KVResponseBlock completion);
    // One poll of a cloud delete task.
    void startListionFileListTaskProgressWithTaskID(const QString &taskId);

    // ---- File addresses
    // Each box path to the HTTP address a media window opens, in a dictionary under
    // `responseData`; the types are those of realTypeWithType().
    void acquireFileHttpPathsWithOriginPaths(const std::optional<QStringList> &paths, qint64 type,
                                             KVResponseBlock completion);
    // The REST service's type of an address type: 0, 3, 5 → 0; 1, 4, 6 → 1; 2 → 2; 7 → 4;
    // 8 → 5; 9 → 6; 10 → 7; anything else → 0.
    static qint64 realTypeWithType(qint64 type);
    // The thumbnail suffix of a locally built address: "&THUMBNAIL=small" for 1,
    // "&THUMBNAIL=median" for 2, 4 and 6, nothing otherwise.
    static QString thumbnailSuffixWithType(qint64 type);
    // An address made safe for a request: every character a query may not hold is
    // percent-encoded (UTF-8), a "%" that starts a valid "%XX" escape stays and any other
    // "%" becomes "%25", so an address already encoded is never encoded twice.
    static QString encodedAddress(const QString &address);

    // The standard failure answer of a command code: -10001 with its text, no data.
    static KVResponseInfoPtr standardFailure(qint64 code);

    // Tables, for tests: the progress blocks of engine tasks by task flag, and the cloud
    // delete tasks being polled.
    bool hasTaskProgressHandler(const QString &taskFlag) const { return m_taskProgressHandleDic.contains(taskFlag); }
    bool hasNetworkTask(const QString &taskId) const { return m_networkTaskProgressHandleDic.contains(taskId); }

private:
    using RouteBlock = std::function<void()>;
    // The routing shapes; `code` is the switch code, which also labels the failure reply.
    void routeA(qint64 code, RouteBlock rest, RouteBlock engine, KVResponseBlock completion);
    void routeC(qint64 code, RouteBlock engine, KVResponseBlock completion);
    void routeT(qint64 code, RouteBlock engine);
    // The route switch with an empty will-stop block; `result` runs on the main thread only
    // while this manager lives.
    void switchRoute(qint64 code, std::function<void(bool)> result);
    // The standard failure reply of a code, to the completion when there is one.
    void failWith(qint64 code, const KVResponseBlock &completion) const;
    // A cancel's task flag as the engine takes it; nothing when it is not a decimal 32-bit
    // number.
    static std::optional<qint32> engineTaskFlag(const QString &taskFlag);

    struct NetworkTask
    {
        qint64 errorCount = 0;
        KVProgressHandler progressBlock;
    };

    // Notification handlers: read the event here, continue on the main queue.
    void progressNotification(const kv::Notification &notification, const char *statusKey, const char *payloadKey,
                              qint64 command);
    void callTaskProgress(const QString &taskFlag, quint32 status, const QVariant &payload, qint64 command);
    // Keeps an engine task's progress block under the request's task flag.
    void keepTaskProgress(const KVRequestInfoPtr &request, const KVProgressHandler &progressHandle);

    // File addresses.
    void buildAddressesLocally(const QStringList &paths, qint64 type, bool lanForm, KVResponseBlock completion);
    void restAddresses(const QStringList &paths, qint64 type, KVResponseBlock completion);
    void finishPoll(const QString &taskId, const KVResponseInfoPtr &reply);

    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
    QHash<QString, KVProgressHandler> m_taskProgressHandleDic;        // main thread only
    QHash<QString, NetworkTask> m_networkTaskProgressHandleDic;       // main thread only
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);    // main thread only
    std::vector<kv::ObserverToken> m_observers;
};
