/*
 * Sends the application's file requests to the REST handle or to the command engine and carries
 * progress events back to the blocks that belong to them. A routed request is wrapped in callbacks
 * that hold copies of its arguments; a routing helper then runs one of them, or answers with a
 * failure labelled by the request's command code. Engine tasks leave their progress block in a
 * table keyed by task flag, where later notifications look it up on the main queue. Work still
 * pending is tied to m_alive, because its callbacks hold a plain pointer to the manager. An engine
 * has to be set before the engine routes can send anything.
 */
#include "sdk/files/KVNormalDataManager.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/device/RouteSwitch.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"

#include <QRegularExpression>

namespace {

KVNormalDataRestApiHandle *rest()
{
    return KVNormalDataRestApiHandle::normalDataHandle();
}

KVDeviceManager *deviceManager()
{
    return KVSDKTools::singleDeviceManager();
}

// Without a device manager this answers false, so a request takes the route switch instead of
// going straight to REST.
bool throughGateway()
{
    const KVDeviceManager *manager = deviceManager();
    return manager && manager->isSupportNetworkApi();
}

// Also false without a device manager, which sends a routed request to the engine when it has an
// engine form.
bool hasRestApi()
{
    const KVDeviceManager *manager = deviceManager();
    return manager && manager->isResetApi();
}

} // namespace

// The three observers differ only in the keys they read and in the command number put on the
// reply. That number plays no part in finding the block, which goes by task flag alone.
KVNormalDataManager::KVNormalDataManager()
{
    auto &center = kv::NotificationCenter::defaultCenter();
    // The null payload key asks for the two counters to be gathered into a map, as this event has
    // no single payload entry to pass on.
    m_observers.push_back(center.observe(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"),
                                         [this](const kv::Notification &notification) {
                                             progressNotification(notification, "taskStatus", nullptr, 845);
                                         }));
    m_observers.push_back(center.observe(QStringLiteral("KVFramework_SearchFilesNotifi"),
                                         [this](const kv::Notification &notification) {
                                             progressNotification(notification, "taskStatus", "fileList", 844);
                                         }));
    m_observers.push_back(center.observe(QStringLiteral("KVFramework_FileDetailInfoNotifi"),
                                         [this](const kv::Notification &notification) {
                                             progressNotification(notification, "status", "attr", 853);
                                         }));
}

KVNormalDataManager::~KVNormalDataManager()
{
    // Observing stops first, so no new event enters through the raw `this` in the observers. The
    // flag then stops callbacks already queued: a copy of m_alive held elsewhere could keep a weak
    // pointer lockable after this object is gone, so expiry alone would not be enough.
    m_observers.clear();
    *m_alive = false;
}

// ---- progress of engine tasks

void KVNormalDataManager::progressNotification(const kv::Notification &notification, const char *statusKey,
                                               const char *payloadKey, qint64 command)
{
    // Only the event is read on the posting thread; the table belongs to the main thread.
    if (!kv::objc::isDictionary(notification.object))
        return;
    const QVariantMap event = notification.object.toMap();
    const auto flag = event.constFind(QStringLiteral("taskFlag"));
    // Without a flag there is no table key, so the event cannot be matched to a block.
    if (flag == event.constEnd()) {
        kv::SystemLog::write(QStringLiteral("KVFramework file progress: an event without a task flag was dropped"));
        return;
    }
    // The table is keyed by text, so the number is turned into plain decimal: a flag of 42 is
    // looked up as "42" and must equal the request's taskFlagString exactly.
    const QString taskFlag = QString::number(kv::objc::intValue(*flag));
    const quint32 status = kv::objc::unsignedIntValue(event.value(QString::fromLatin1(statusKey)));
    QVariant payload;
    if (payloadKey) {
        // A missing entry gives an invalid QVariant, and the event is still delivered, since its
        // status matters without the data.
        payload = event.value(QString::fromLatin1(payloadKey));
    } else {
        payload = QVariantMap{{QStringLiteral("complateNumber"), event.value(QStringLiteral("complateNumber"))},
                              {QStringLiteral("totalNumber"), event.value(QStringLiteral("totalNumber"))}};
    }
    // The values are copied out of the event, so the notification need not outlive this call. The
    // alive test is made inside the posted block, on the main thread, so a manager destroyed there
    // between posting and running is noticed before `this` is used.
    kv::MainQueue::post([this, alive = std::weak_ptr<bool>(m_alive), taskFlag, status, payload, command] {
        const auto living = alive.lock();
        if (living && *living)
            callTaskProgress(taskFlag, status, payload, command);
    });
}

void KVNormalDataManager::callTaskProgress(const QString &taskFlag, quint32 status, const QVariant &payload,
                                           qint64 command)
{
    // The block is taken as a copy, so it stays valid even if it changes the table while it runs.
    // An unknown flag gives an empty function, and the event is dropped.
    const KVProgressHandler block = m_taskProgressHandleDic.value(taskFlag);
    if (!block)
        return;
    auto reply = std::make_shared<KVResponseInfo>();
    reply->requestCommand = command;
    reply->taskFlagString = taskFlag;
    // The code is 0 for progress of any status; the outcome of the task is told by the status
    // passed beside the reply.
    reply->responseCode = 0;
    reply->responseData = payload;
    block(status, reply);
    // Status 2 ends the entry, after the block has seen it. Any other status leaves the block in
    // place, so a task reporting 1, 1, 2 calls it three times and a fourth event finds nothing.
    if (status == 2)
        m_taskProgressHandleDic.remove(taskFlag);
}

// The flag is known only once the engine has returned the request, so the block is stored after
// the task was started. Events are handed on through the main queue, so one raised during that
// start is looked up after this insert, provided the caller is on the main thread. A second block
// under the same flag replaces the first; a null request or an empty block stores nothing.
void KVNormalDataManager::keepTaskProgress(const KVRequestInfoPtr &request, const KVProgressHandler &progressHandle)
{
    if (request && progressHandle)
        m_taskProgressHandleDic.insert(request->taskFlagString, progressHandle);
}

// ---- routing

KVResponseInfoPtr KVNormalDataManager::standardFailure(qint64 code)
{
    // The command engine's own failure answer: code -10001 with its text, no data.
    auto reply = std::make_shared<KVResponseInfo>();
    // The command code goes into requestCommand and never into responseCode: standardFailure(61)
    // gives requestCommand 61 and responseCode -10001.
    reply->requestCommand = code;
    reply->responseCode = -10001;
    reply->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return reply;
}

void KVNormalDataManager::failWith(qint64 code, const KVResponseBlock &completion) const
{
    if (!completion)
        return;
    // The engine pointer is read once, so the test and the call see the same value even if
    // setSendEngine() runs in between. The local reply stands in when no engine is set.
    KVConnectCommandSendEngine *engine = sendEngine();
    completion(engine ? engine->unknowErrorWithCommand(code) : standardFailure(code));
}

// Handing over m_alive is what lets callers capture `this` in `result`. The price is that after
// destruction `result` does not run, so the request's completion is not called from here either.
void KVNormalDataManager::switchRoute(qint64 code, std::function<void(bool)> result)
{
    kv::device::switchRouteWhileAlive(code, m_alive, std::move(result));
}

// Exactly one of three things happens: the REST call, the engine call or the failure reply. The
// REST and engine callbacks carry their own copy of the completion; the one passed here serves
// only a failed switch, so it is not called twice.
void KVNormalDataManager::routeA(qint64 code, RouteBlock restCall, RouteBlock engineCall, KVResponseBlock completion)
{
    // A gateway box needs no switch, so the REST call is started before this method returns. On
    // the other path the callbacks may run after the caller's frame has gone, which is why they
    // must own their arguments.
    if (throughGateway())
        return restCall();
    switchRoute(code, [this, code, restCall = std::move(restCall), engineCall = std::move(engineCall),
                       completion = std::move(completion)](bool ready) {
        if (!ready)
            return failWith(code, completion);
        // Whether the box has a REST interface is read now: the switch may have changed it.
        if (hasRestApi() || !engineCall)
            restCall();
        else
            engineCall();
    });
}

// There is no REST alternative and no gateway shortcut: even a gateway box goes through the
// switch, because the flag being cancelled belongs to an engine task.
void KVNormalDataManager::routeC(qint64 code, RouteBlock engineCall, KVResponseBlock completion)
{
    switchRoute(code, [this, code, engineCall = std::move(engineCall), completion = std::move(completion)](bool ready) {
        if (!ready)
            return failWith(code, completion);
        engineCall();
    });
}

// The code only names the switch here. With no completion to answer, a caller hears of the task
// through its progress block alone.
void KVNormalDataManager::routeT(qint64 code, RouteBlock engineCall)
{
    // An engine task goes out whatever the switch said; the engine reports its own failure.
    switchRoute(code, [engineCall = std::move(engineCall)](bool) { engineCall(); });
}

std::optional<qint32> KVNormalDataManager::engineTaskFlag(const QString &taskFlag)
{
    // The pattern is stricter than toInt(), which would also take "+5" or surrounding spaces. An
    // empty text, "abc" and anything longer than ten digits fail here.
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,10}$"));
    if (!decimal.match(taskFlag).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Ten digits can still exceed 32 bits: "2147483647" is accepted, while "2147483648" passes the
    // pattern and is refused by this conversion.
    const qint32 value = taskFlag.toInt(&ok, 10);
    return ok ? std::optional<qint32>(value) : std::nullopt;
}

// ---- lists

void KVNormalDataManager::dmNasGetFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex,
                                                   qint32 count, quint32 sortType, bool isPullRefresh,
                                                   KVResponseBlock completion)
{
    // Both callbacks copy the path and the completion, since the references end with this call.
    // The number 61 selects the switch and labels the failure reply, so it must match the one
    // given to failWith() below.
    routeA(
        61,
        [=] { rest()->dmNasGetFileListWithPath(path, buckedId, startIndex, count, sortType, isPullRefresh, completion); },
        [=, this] {
            // The engine is looked up when the callback runs, not when the request is made, so one
            // set or cleared during the switch is taken into account.
            if (!sendEngine())
                return failWith(61, completion);
            sendEngine()->dmNasGetFileListWithPathStartIndex(path, buckedId, startIndex, count, sortType,
                                                             isPullRefresh, completion);
        },
        completion);
}

void KVNormalDataManager::dmNasGetCacheFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex,
                                                        qint32 count, quint32 sortType, bool isPullRefresh,
                                                        KVResponseBlock completion)
{
    // Goes straight to the REST handle with no switch and no flag test, so unlike the live list it
    // has no engine fallback.
    rest()->dmNasGetCacheFileListWithPath(path, buckedId, startIndex, count, sortType, isPullRefresh,
                                          std::move(completion));
}

void KVNormalDataManager::getConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                                    const QVariant &suffixList, quint32 sortType, qint32 startIndex,
                                                    qint32 count, KVResponseBlock completion)
{
    // Both forms take the same filter values in the same order, so a change to one argument list
    // has to be made in the other too.
    routeA(
        134,
        [=] {
            rest()->getConditionListWithTypes(types, date, duration, suffixList, sortType, startIndex, count,
                                              completion);
        },
        [=, this] {
            if (!sendEngine())
                return failWith(134, completion);
            sendEngine()->getFileListByCondtionWithTypes(types, date, duration, suffixList, sortType, startIndex,
                                                         count, completion);
        },
        completion);
}

void KVNormalDataManager::getCacheConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                                         const QVariant &suffixList, quint32 sortType,
                                                         qint32 startIndex, qint32 count, KVResponseBlock completion)
{
    rest()->getCacheConditionListWithTypes(types, date, duration, suffixList, sortType, startIndex, count,
                                           std::move(completion));
}

void KVNormalDataManager::getGpsListWithStartLatitude(double startLatitude, double startLongitude,
                                                      double endLatitude, double endLongitude, qint32 offset,
                                                      qint32 count, KVResponseBlock completion)
{
    // The null engine callback makes routeA() use REST after every successful switch, even when
    // the box's REST flag is off. A failed switch still answers with 121213.
    routeA(
        121213,
        [=] {
            rest()->getGpsListWithStartLatitude(startLatitude, startLongitude, endLatitude, endLongitude, offset,
                                                count, completion);
        },
        nullptr, completion);
}

void KVNormalDataManager::getGpsListFromCacheWithStartLatitude(double startLatitude, double startLongitude,
                                                               double endLatitude, double endLongitude,
                                                               qint32 offset, qint32 count,
                                                               KVResponseBlock completion)
{
    rest()->getGpsListFromCacheWithStartLatitude(startLatitude, startLongitude, endLatitude, endLongitude, offset,
                                                 count, std::move(completion));
}

void KVNormalDataManager::getAlbumListWithChildCount(qint32 childCount, qint32 startIndex, qint32 count,
                                                     quint32 sortType, bool isPro, qint32 albumFlag,
                                                     KVResponseBlock completion)
{
    routeA(
        100,
        [=] {
            // Only the pro form takes albumFlag; with isPro false the value is ignored.
            if (isPro)
                rest()->getAlbumListProWithChildCount(childCount, startIndex, count, sortType, albumFlag, completion);
            else
                rest()->getAlbumListWithChildCount(childCount, startIndex, count, sortType, completion);
        },
        [=, this] {
            if (!sendEngine())
                return failWith(100, completion);
            // The engine call has a fixed 3 in place of the caller's choices: childCount, isPro
            // and albumFlag do not reach it, so its answer does not vary with them.
            sendEngine()->dmNasAcquireFolderListWithType(3, startIndex, count, sortType, completion);
        },
        completion);
}

void KVNormalDataManager::getAlbumListFromCacheWithChildCount(qint32 childCount, qint32 startIndex, qint32 count,
                                                              quint32 sortType, bool isPro, qint32 albumFlag,
                                                              KVResponseBlock completion)
{
    // The engine keeps no such cache: without REST the live list answers.
    routeA(
        1214,
        [=] {
            if (isPro)
                rest()->getAlbumListProFromCacheWithChildCount(childCount, startIndex, count, sortType, albumFlag,
                                                               completion);
            else
                rest()->getAlbumListFromCacheWithChildCount(childCount, startIndex, count, sortType, completion);
        },
        [=, this] {
            // Failures carry 1214 here and 100 in the live method, so a reply shows which of the
            // two was asked even though the engine call is the same.
            if (!sendEngine())
                return failWith(1214, completion);
            sendEngine()->dmNasAcquireFolderListWithType(3, startIndex, count, sortType, completion);
        },
        completion);
}

void KVNormalDataManager::getTypeListWithPath(const QString &path, qint64 buckedId, qint32 startIndex, qint32 count,
                                              quint32 sortType, bool isPro, KVResponseBlock completion)
{
    routeA(
        186,
        [=] {
            // The argument orders differ: REST takes start, count, 3, sort, while the engine below
            // takes 3, start, count, sort. All are integers, so a swapped pair would still
            // compile. The buckedId goes to the engine only.
            if (isPro)
                rest()->getTypeListProWithPath(path, startIndex, count, 3, sortType, completion);
            else
                rest()->getTypeListWithPath(path, startIndex, count, 3, sortType, completion);
        },
        [=, this] {
            if (!sendEngine())
                return failWith(186, completion);
            sendEngine()->dmNasGetFileListWithPathSearchFileType(path, buckedId, 3, startIndex, count, sortType,
                                                                 completion);
        },
        completion);
}

void KVNormalDataManager::getTypeListFromCacheWithPath(const QString &path, qint64 buckedId, qint32 startIndex,
                                                       qint32 count, quint32 sortType, bool isPro,
                                                       KVResponseBlock completion)
{
    routeA(
        1212,
        [=] {
            // The cache and pro choices exist on the REST side only. The engine branch makes the
            // same live call as getTypeListWithPath() and differs just in the failure code, 1212
            // instead of 186.
            if (isPro)
                rest()->getTypeListProFromCacheWithPath(path, startIndex, count, 3, sortType, completion);
            else
                rest()->getTypeListFromCacheWithPath(path, startIndex, count, 3, sortType, completion);
        },
        [=, this] {
            if (!sendEngine())
                return failWith(1212, completion);
            sendEngine()->dmNasGetFileListWithPathSearchFileType(path, buckedId, 3, startIndex, count, sortType,
                                                                 completion);
        },
        completion);
}

void KVNormalDataManager::hideAlbumList(const std::optional<QStringList> &pathList, bool isHide,
                                        KVResponseBlock completion)
{
    // An absent path list is passed on as absent, not turned into an empty one. There is no engine
    // form, so REST is used after the switch whatever the box's REST flag says.
    routeA(121214, [=] { rest()->hideAlbumList(pathList, isHide, completion); }, nullptr, completion);
}

// ---- search and attributes

void KVNormalDataManager::dmSearchList(const QVariant &searchList, const QVariant &searchTypes, quint32 sortType,
                                       const KVFileInfoPtr &fileInfo, KVProgressHandler progressHandle)
{
    // With no engine set, nothing is started and no block is stored.
    routeT(121210, [=, this] {
        if (!sendEngine())
            return;
        // The request returned by the engine supplies the flag under which the block is kept; the
        // search notifications find it by that flag.
        keepTaskProgress(sendEngine()->dmSearchList(searchList, searchTypes, sortType, fileInfo, progressHandle),
                         progressHandle);
    });
}

void KVNormalDataManager::dmCancelSearchFileWithTaskFlag(const QString &taskFlag, KVResponseBlock completion)
{
    // The flag is checked before any switch, so a bad one changes no route and its completion runs
    // before this method returns.
    const auto flag = engineTaskFlag(taskFlag);
    if (!flag) {
        failWith(845, completion);
        return;
    }
    // Inside the callback `flag` is the plain number, copied out of the optional of the same name.
    routeC(
        845,
        [=, this, flag = *flag] {
            if (!sendEngine())
                return failWith(845, completion);
            sendEngine()->dmCancelSearchFilesWithTaskFlag(flag, completion);
        },
        completion);
}

void KVNormalDataManager::searchFilesWithPath(const QString &path, const QString &searchKey, qint32 searchType,
                                              qint32 offset, qint32 len, KVResponseBlock completion)
{
    rest()->searchFilesWithPath(path, searchKey, searchType, offset, len, std::move(completion));
}

// The choice is made in order: the detail call if the caller says the box has it, then REST at
// once on a gateway, then a switch followed by REST or the engine. It is written out instead of
// using routeA(), whose gateway shortcut would send a secret file to REST.
void KVNormalDataManager::getFileAttributeWithPath(const KVFileInfoPtr &fileInfo, qint32 flag, bool isSupportFileAttr,
                                                   KVResponseBlock completion)
{
    // A null file info gives a null path and counts as not secret, so the request still goes out.
    // Both values are copied now, and later changes to the object do not affect the routing.
    const QString path = fileInfo ? fileInfo->path : QString();
    const bool secret = fileInfo && fileInfo->isDeviceSecretFile;
    // This test comes first, so the detail call also serves secret files.
    if (isSupportFileAttr)
        return rest()->getFileDetailWithPath(path, flag, std::move(completion));
    if (throughGateway() && !secret)
        return rest()->getFileAttributeWithPath(path, flag, std::move(completion));
    switchRoute(851, [this, path, secret, flag, completion = std::move(completion)](bool ready) {
        if (!ready)
            return failWith(851, completion);
        // Files of the encrypted space are read through the engine only.
        if (hasRestApi() && !secret)
            return rest()->getFileAttributeWithPath(path, flag, completion);
        if (!sendEngine())
            return failWith(851, completion);
        // A null path becomes an invalid QVariant, which keeps "no path" apart from an empty but
        // present string.
        sendEngine()->getFileAttributeWithPath(path.isNull() ? QVariant() : QVariant(path), flag, completion);
    });
}

void KVNormalDataManager::getFileListAttribute(const QList<KVFileInfoPtr> &files, qint32 hiddenFlag,
                                               KVProgressHandler progressHandle)
{
    // The callback copies the list of pointers, not the entries behind them, so a caller that
    // changes an entry before the switch answers changes what the engine is given.
    routeT(121211, [=, this] {
        if (!sendEngine())
            return;
        keepTaskProgress(sendEngine()->getFileListAttribute(files, hiddenFlag, progressHandle), progressHandle);
    });
}

void KVNormalDataManager::cancelGetFileList(const QString &taskFlag, KVResponseBlock completion)
{
    // Same early check as for cancelling a search, here under code 854.
    const auto flag = engineTaskFlag(taskFlag);
    if (!flag) {
        failWith(854, completion);
        return;
    }
    routeC(
        854,
        [=, this, flag = *flag] {
            if (!sendEngine())
                return failWith(854, completion);
            sendEngine()->cancelGetFileListAttributeWithTaskFlag(flag, completion);
        },
        completion);
}

void KVNormalDataManager::getFileListDetailWithPaths(const std::optional<QStringList> &paths,
                                                     KVResponseBlock completion)
{
    // No route switch comes first: KVNormaDataURL places the list detail addresses on the cloud
    // base, which does not depend on the device route.
    rest()->getFileListDetailWithPaths(paths, std::move(completion));
}

void KVNormalDataManager::queryFileListDetailProgressWithTaskId(const QString &taskId, KVResponseBlock completion)
{
    // The task id is passed on as text without engineTaskFlag(), since it names a cloud task and
    // need not be a 32-bit number. One call makes one query; repeating it is up to the caller.
    rest()->queryFileListDetailProgressWithTaskId(taskId, std::move(completion));
}

void KVNormalDataManager::cancelFileListDetailTaskWithTaskId(const QString &taskId, KVResponseBlock completion)
{
    rest()->cancelFileListDetailTaskWithTaskId(taskId, std::move(completion));
}

// ---- single files and dates

void KVNormalDataManager::dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo, const QString &newName,
                                                   KVResponseBlock completion)
{
    // The callbacks hold the file info pointer until the switch answers, so the object should not
    // be altered for another request in the meantime.
    routeA(
        63, [=] { rest()->dmRenameFileWithFileInfo(fileInfo, newName, completion); },
        [=, this] {
            if (!sendEngine())
                return failWith(63, completion);
            sendEngine()->dmRenameFileWithFileInfo(fileInfo, newName, completion);
        },
        completion);
}

void KVNormalDataManager::dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo, KVResponseBlock completion)
{
    routeA(
        62, [=] { rest()->dmCreateFileWithFileInfo(fileInfo, completion); },
        [=, this] {
            if (!sendEngine())
                return failWith(62, completion);
            sendEngine()->dmCreateFileWithFileInfo(fileInfo, completion);
        },
        completion);
}

void KVNormalDataManager::dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo, KVResponseBlock completion)
{
    // A failed switch or an absent engine answers with the failure reply, which says nothing about
    // whether the file exists; callers have to look at responseCode before reading it as "not
    // there".
    routeA(
        843, [=] { rest()->dmFileExistWithFileModle(fileInfo, completion); },
        [=, this] {
            if (!sendEngine())
                return failWith(843, completion);
            sendEngine()->dmFileExistWithFileModle(fileInfo, completion);
        },
        completion);
}

void KVNormalDataManager::getDateListWithYear(qint32 year, qint32 month, qint32 offset, qint32 count,
                                              KVResponseBlock completion)
{
    // Year, month and the page limits are passed on unchecked, in the same order on both routes.
    routeA(
        381, [=] { rest()->getDateListWithYear(year, month, offset, count, completion); },
        [=, this] {
            if (!sendEngine())
                return failWith(381, completion);
            sendEngine()->getDateListWithYear(year, month, offset, count, completion);
        },
        completion);
}

void KVNormalDataManager::acquireBitrateSupportListWithPath(const QString &path, KVResponseBlock completion)
{
    // REST only, with no switch and no engine fallback, so the call uses whatever route is
    // current.
    rest()->acquireBitrateSupportListWithPath(path, std::move(completion));
}
