// The transfer calls of the box and the cloud: share-download task lists, copy and move
// tasks, the phone-backup folder, the signed download address and the PC-NAS identity.

#include "sdk/transfer/KVTransmitDataRestApiHandle.h"

#include "config/KVConfig.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/transfer/KVTransmitDataURL.h"
#include "sdk/transfer/TransmitRowValues.h"

#include <QDateTime>

#include <cmath>

using kv::transmit::isNumber;
using kv::transmit::numberOf;
using kv::transmit::textOf;

namespace {

// Rows of one page of the copy-move list when the caller asks for all tasks.
constexpr qint64 kCopyMovePage = 1000;

KVTransmitDataURL *urls()
{
    return KVTransmitDataURL::shareTransmitDataInstance();
}

// The result goes out as "kid" in the copy-move and backup bodies; the share-list and PC-NAS calls
// do not send it.
QString boxToken()
{
    return urls()->srcToken();
}

// The most pages one list fetch asks for: a box whose pages never run short must not keep
// the client asking for ever.
int maxListPages()
{
    // A setting outside 1 to 1000000 is not clamped but replaced by 1000, and NaN fails both
    // comparisons and ends there too. The range check comes before the cast, so the value fits an
    // int; a fraction is cut, so 2.5 gives 2 pages.
    const double setting = KVConfig::instance().number(QStringLiteral("transfer/maxListPages"), 1000);
    return setting >= 1 && setting <= 1000000 ? static_cast<int>(setting) : 1000;
}

// A task id may come as a text or a whole number; anything else is no id.
QString idText(const QVariantMap &row, const QString &key)
{
    const QVariant value = row.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    // Infinity equals its own floor, so the finite check is needed beside the whole-number check;
    // NaN already fails the equality. A row value of 12.0 gives "12", while 12.5 falls through to
    // the null text.
    if (isNumber(value) && value.toDouble() == std::floor(value.toDouble()) && std::isfinite(value.toDouble()))
        return QString::number(value.toLongLong());
    return QString();
}

// Counts 2 or -1 as set as well as 1. A boolean or a text such as "1" is not a number to isNumber
// and reads as false.
bool isNonZero(const QVariantMap &row, const QString &key)
{
    const QVariant value = row.value(key);
    return isNumber(value) && value.toDouble() != 0;
}

// Keeps the order and any duplicates, and leaves out null entries, so the result can be shorter
// than the input.
QVariantList taskIdsOf(const QList<KVTransmitTaskModelPtr> &tasks)
{
    QVariantList ids;
    for (const KVTransmitTaskModelPtr &task : tasks) {
        if (task)
            ids.append(task->taskId);
    }
    return ids;
}

// Gives null both for an empty list and for one holding only null pointers. The copy-move calls
// use it to decide whether there is anything to send, and the add and delete calls also read their
// shared fields from it.
KVTransmitTaskModelPtr firstTask(const QList<KVTransmitTaskModelPtr> &tasks)
{
    for (const KVTransmitTaskModelPtr &task : tasks) {
        if (task)
            return task;
    }
    return nullptr;
}

// textOf yields a null text for a missing field, so a model built from a row can carry one;
// request bodies get a non-null text instead.
QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

// One paged list fetch: what was asked and the rows collected so far.
struct KVTransmitDataRestApiHandle::PagedFetch
{
    // Decides which member list settle writes to and, for share lists, which address is asked.
    SharedList list = SharedList::Uncompleted;
    // Stays at the caller's offset for the whole fetch: the next page starts at this value plus
    // the rows collected. Zero also tells settle to replace the stored list instead of extending
    // it.
    qint64 firstOffset = 0;
    // Rows per page. Share lists refuse anything below 1, while the copy-move list takes 0 or less
    // as a request for all tasks.
    qint64 len = 0;
    qint32 sort = 0;      // share lists
    QString userId;       // copy-move list
    qint32 policy = 0;    // copy-move list
    int pages = 0;        // pages answered
    QList<KVTransmitTaskModelPtr> rows;
    KVResponseBlock completion;

    // Callers may pass no completion, so every answer of a paged fetch goes through this check.
    void answer(const KVResponseInfoPtr &response) const
    {
        if (completion)
            completion(response);
    }
};

// ---- rows

KVTransmitTaskModelPtr KVTransmitDataRestApiHandle::shareTaskModelFromRow(const QVariantMap &row, bool completed)
{
    // Missing or mistyped fields do not reject the row: numbers become 0 and texts null, so each
    // row yields a model and the row count stays usable for paging.
    auto model = std::make_shared<KVTransmitTaskModel>();
    model->taskType = 5;
    model->shareKey = textOf(row, QStringLiteral("shareKey"));
    model->shareName = textOf(row, QStringLiteral("shareName"));
    model->sharePath = textOf(row, QStringLiteral("sharePath"));
    model->completed_bytes = numberOf<quint64>(row, QStringLiteral("completedSize"));
    model->total_bytes = numberOf<quint64>(row, QStringLiteral("size"));
    // Share tasks keep their id as text in bt_taskId, whereas copy-move tasks use the numeric
    // taskId; the two are not interchangeable when ids are sent back.
    model->bt_taskId = idText(row, QStringLiteral("taskId"));
    model->bt_name = textOf(row, QStringLiteral("name"));
    model->sourceFileIsDir = isNonZero(row, QStringLiteral("isDir"));
    model->speed = numberOf<quint32>(row, QStringLiteral("speed"));
    // Rows of the completed list get 4 whatever they say themselves: a row with status 2 becomes 4
    // there but stays 2 in the uncompleted list.
    model->backgroundTaskStatus = completed ? 4 : numberOf<quint64>(row, QStringLiteral("status"));
    model->fileType = numberOf<quint64>(row, QStringLiteral("fileType"));
    return model;
}

KVTransmitTaskModelPtr KVTransmitDataRestApiHandle::copyMoveTaskModelFromRow(const QVariantMap &row)
{
    auto model = std::make_shared<KVTransmitTaskModel>();
    model->taskType = numberOf<quint64>(row, QStringLiteral("type"));
    model->taskStatus = numberOf<quint64>(row, QStringLiteral("status"));
    model->taskId = numberOf<qint32>(row, QStringLiteral("taskId"));
    // Any non-zero number is reduced to 1, so the field holds just 0 or 1.
    model->is_efs_task = isNonZero(row, QStringLiteral("isEfs")) ? 1 : 0;
    model->completed_bytes = numberOf<quint64>(row, QStringLiteral("completedBytes"));
    model->completed_fileCount = numberOf<qint32>(row, QStringLiteral("completedFiles"));
    model->total_fileCount = numberOf<qint32>(row, QStringLiteral("totalFiles"));
    model->completed_dirs = numberOf<qint32>(row, QStringLiteral("completed_dirs"));
    model->same_partition_move = numberOf<qint32>(row, QStringLiteral("samePartitionMove"));
    model->title = textOf(row, QStringLiteral("title"));
    model->consume_time = numberOf<qint64>(row, QStringLiteral("consumeTime"));
    model->add_time = numberOf<qint64>(row, QStringLiteral("addTime"));
    // No start time is read from the row; the time of adding stands in for it, so add_time must be
    // filled first.
    model->startTime = model->add_time;
    model->completed_time = numberOf<qint64>(row, QStringLiteral("completedTime"));
    // Stricter than the share rows: only the number 1 marks a folder here, so a value of 2 reads
    // as false, while isNonZero would take it as true.
    model->sourceFileIsDir = kv::transmit::isOne(row, QStringLiteral("isDir"));
    model->desPath = textOf(row, QStringLiteral("desPath"));
    model->speed = numberOf<quint32>(row, QStringLiteral("speed"));
    model->errorCode = numberOf<qint32>(row, QStringLiteral("err"));
    const QVariant errors = row.value(QStringLiteral("errList"));
    // A missing errList, or one that is not an array, leaves the model's error list empty and the
    // rest of the row is still used.
    if (errors.typeId() == QMetaType::QVariantList) {
        for (const QVariant &entry : errors.toList()) {
            if (entry.typeId() != QMetaType::QVariantMap)
                continue; // an entry that is not an object names no item
            const QVariantMap map = entry.toMap();
            auto error = std::make_shared<KVErrorTaksModel>();
            error->errCode = numberOf<qint32>(map, QStringLiteral("err"));
            error->isDir = numberOf<qint32>(map, QStringLiteral("isDir"));
            error->path = textOf(map, QStringLiteral("path"));
            model->errList.append(error);
        }
    }
    return model;
}

// ---- the shared lists

QList<KVTransmitTaskModelPtr> KVTransmitDataRestApiHandle::uncompletedList() const
{
    // The caller gets its own list, taken under the lock, so a later settle does not change it.
    // The entries are shared pointers, though: a change made to a model is seen by everyone who
    // holds it.
    QMutexLocker locker(&m_listMutex);
    return m_uncompletedList;
}

QList<KVTransmitTaskModelPtr> KVTransmitDataRestApiHandle::completedList() const
{
    QMutexLocker locker(&m_listMutex);
    return m_completedList;
}

QList<KVTransmitTaskModelPtr> KVTransmitDataRestApiHandle::allCopyMoveTaskList() const
{
    QMutexLocker locker(&m_listMutex);
    return m_allCopyMoveTaskList;
}

void KVTransmitDataRestApiHandle::settle(const PagedFetch &fetch)
{
    // Held while the target is chosen and written, so the getters see the list either before or
    // after the whole fetch, not page by page.
    QMutexLocker locker(&m_listMutex);
    QList<KVTransmitTaskModelPtr> &list = fetch.list == SharedList::Uncompleted ? m_uncompletedList
                                          : fetch.list == SharedList::Completed ? m_completedList
                                                                                : m_allCopyMoveTaskList;
    // A fetch from offset 0 replaces the stored list, so one that found no rows empties it. A
    // fetch from offset 100 adds its rows behind what is stored, without looking for duplicates.
    if (fetch.firstOffset == 0)
        list = fetch.rows;
    else
        list += fetch.rows;
}

// ---- share task lists

void KVTransmitDataRestApiHandle::getUncompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len,
                                                              KVResponseBlock completion)
{
    // The state is shared because it must outlive this call: each request's handler holds a
    // reference until the last page is answered.
    auto fetch = std::make_shared<PagedFetch>();
    fetch->list = SharedList::Uncompleted;
    fetch->sort = sort;
    fetch->firstOffset = offset;
    fetch->len = len;
    fetch->completion = std::move(completion);
    fetchSharePage(fetch);
}

void KVTransmitDataRestApiHandle::getCompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len,
                                                            KVResponseBlock completion)
{
    auto fetch = std::make_shared<PagedFetch>();
    // Besides the address, this choice makes shareTaskModelFromRow fix the status of each row.
    fetch->list = SharedList::Completed;
    fetch->sort = sort;
    fetch->firstOffset = offset;
    fetch->len = len;
    fetch->completion = std::move(completion);
    fetchSharePage(fetch);
}

void KVTransmitDataRestApiHandle::fetchSharePage(const std::shared_ptr<PagedFetch> &fetch)
{
    // Paging ends on a short page only, and no page is shorter than nothing.
    if (fetch->len < 1) {
        // Nothing is sent and the stored list stays untouched; the completion hears -10001 later
        // on the main queue, not inside this call.
        kv::transmit::answerUnreadable(fetch->completion);
        return;
    }
    const bool completed = fetch->list == SharedList::Completed;
    // The offset counts rows received, not pages. With offset 0 and len 50 the requests start at
    // 0, 50 and 100; a third page of 20 rows ends the fetch with 120. Had it held 50, a fourth,
    // empty page would be needed to show the end.
    const QVariantMap body{{QStringLiteral("sort"), fetch->sort},
                           {QStringLiteral("offset"), fetch->firstOffset + fetch->rows.size()},
                           {QStringLiteral("len"), fetch->len}};
    const QUrl address = completed ? urls()->getCompletedTasks() : urls()->getUncompletedTasks();
    // The handler keeps the fetch alive through its shared pointer but holds only a plain pointer
    // to this object, which must still exist when the answer arrives.
    requestURL(address, 0, body, [this, fetch, completed](const KVResponseInfoPtr &response) {
        // An empty optional means pageRows has already answered the completion, so the handler
        // must leave without answering again.
        const std::optional<QVariantList> rows = pageRows(*fetch, response);
        if (!rows)
            return;
        for (const QVariant &row : *rows)
            fetch->rows.append(shareTaskModelFromRow(row.toMap(), completed));
        // The short-page test comes before the page limit, so a list that ends exactly on the last
        // allowed page still counts as complete. A full page at the limit ends the fetch as
        // unreadable, though its rows are stored.
        if (rows->size() < fetch->len)
            finishFetch(*fetch, response, true);
        else if (fetch->pages >= maxListPages())
            finishFetch(*fetch, response, false);
        else
            fetchSharePage(fetch);
    });
}

std::optional<QVariantList> KVTransmitDataRestApiHandle::pageRows(PagedFetch &fetch,
                                                                  const KVResponseInfoPtr &response)
{
    // The completion receives the failing answer unchanged, with its own code. Rows of earlier
    // pages are found only through the list getters, not in that answer.
    if (response->responseCode != 0) {
        // A failed first page leaves the list as it was; a later one keeps what came.
        if (fetch.pages > 0)
            settle(fetch);
        fetch.answer(response);
        return std::nullopt;
    }
    // Counted before the rows are read, so from here on a later failure knows that at least one
    // page was answered.
    ++fetch.pages;
    // An answer without "taskList" counts as zero rows, which is a short page and ends the fetch
    // normally. A "taskList" that is not an array of objects gives no value and ends it with
    // -10001.
    std::optional<QVariantList> rows = kv::transmit::rowsOf(*response, QStringLiteral("taskList"));
    if (!rows)
        finishFetch(fetch, response, false);
    return rows;
}

void KVTransmitDataRestApiHandle::finishFetch(PagedFetch &fetch, const KVResponseInfoPtr &response, bool complete)
{
    // The raw data of the last page is replaced by the models of all pages of this fetch. With a
    // starting offset above 0 that is less than the stored list, which also keeps the earlier
    // rows.
    if (complete)
        response->responseData = QVariant::fromValue(fetch.rows);
    else
        kv::transmit::markUnreadable(*response);
    // Storing comes before answering so that a completion calling a list getter sees the new rows.
    // The lock is released when settle returns, so such a call does not block on it.
    settle(fetch);
    fetch.answer(response);
}

void KVTransmitDataRestApiHandle::stopTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    // The ids go out as given; an empty list is still sent, unlike in the copy-move calls.
    requestURL(urls()->stopTasks(), 0, {{QStringLiteral("taskIdList"), taskIds}}, std::move(completion));
}

void KVTransmitDataRestApiHandle::stopAllTasksWithCompletion(KVResponseBlock completion)
{
    requestURL(urls()->stopAllTasks(), 0, {}, std::move(completion));
}

void KVTransmitDataRestApiHandle::startTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    requestURL(urls()->startTasks(), 0, {{QStringLiteral("taskIdList"), taskIds}}, std::move(completion));
}

void KVTransmitDataRestApiHandle::startAllTasksWithCompletion(KVResponseBlock completion)
{
    requestURL(urls()->startAllTasks(), 0, {}, std::move(completion));
}

void KVTransmitDataRestApiHandle::delAllUncompletedTasksWithCompletion(KVResponseBlock completion)
{
    // "delFile" is fixed at 0 in each of the share-list deletion calls, so callers have no way to
    // choose another value.
    requestURL(urls()->delAllUncompletedTasks(), 0, {{QStringLiteral("delFile"), 0}}, std::move(completion));
}

void KVTransmitDataRestApiHandle::retryAllErrorTasksWithCompletion(KVResponseBlock completion)
{
    requestURL(urls()->retryAllErrorTasks(), 0, {}, std::move(completion));
}

void KVTransmitDataRestApiHandle::delAllErrorTasksWithCompletion(KVResponseBlock completion)
{
    requestURL(urls()->delAllErrorTasks(), 0, {{QStringLiteral("delFile"), 0}}, std::move(completion));
}

void KVTransmitDataRestApiHandle::delAllCompletedTasksWithCompletion(KVResponseBlock completion)
{
    requestURL(urls()->delAllCompletedTasks(), 0, {{QStringLiteral("delFile"), 0}}, std::move(completion));
}

void KVTransmitDataRestApiHandle::delTasks(const QVariantList &taskIds, KVResponseBlock completion)
{
    // Takes ids like stopTasks and startTasks, but adds the fixed "delFile" of the other deletion
    // calls.
    requestURL(urls()->delTasks(), 0, {{QStringLiteral("taskIdList"), taskIds}, {QStringLiteral("delFile"), 0}},
               std::move(completion));
}

// ---- the signed download address

void KVTransmitDataRestApiHandle::getDownloadURLWithShareKey(const QString &shareKey, const QString &sharePath,
                                                             const QString &shareName, KVResponseBlock completion)
{
    const QVariantMap body{
        {QStringLiteral("shareKey"), shareKey},
        {QStringLiteral("files"),
         QVariantList{QVariantMap{{QStringLiteral("path"), sharePath}, {QStringLiteral("name"), shareName}}}}};
    // Milliseconds are rounded up to whole seconds: 5001 gives 6, while 5000 gives 5.
    const qint64 timestamp =
        static_cast<qint64>(std::ceil(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0));
    // Environment 0 selects the test pair and any other value the production pair. The id and the
    // key must come from the same pair, since one names the application and the other signs for
    // it.
    const bool production = KVSDKTools::getEnvironment() != 0;
    const KVConfig &config = KVConfig::instance();
    const QString appId = config.string(production ? QStringLiteral("shareDownload/productionAppId")
                                                   : QStringLiteral("shareDownload/testAppId"));
    const QString key = config.string(production ? QStringLiteral("shareDownload/productionKey")
                                                 : QStringLiteral("shareDownload/testKey"));
    QUrl address = urls()->downloadURL();
    // The id is percent-encoded so that a "&" or "#" in it cannot end its value early. setQuery
    // replaces any query the address had.
    address.setQuery(QStringLiteral("appId=") + QString::fromLatin1(QUrl::toPercentEncoding(appId))
                     + QStringLiteral("&timestamp=") + QString::number(timestamp));
    // The signature covers the JSON of the body and the timestamp, so both must be the very ones
    // sent below: changing the body or reading the clock again after this point would leave a
    // signature that does not match.
    const QString signature =
        KVSDKTools::signRequestParaWithAppSecret(key, KVSDKTools::convertToJSONData(body), timestamp);
    proRequestURL(address, 0, body, signature, std::move(completion));
}

// ---- copy and move tasks

void KVTransmitDataRestApiHandle::useNetworkApiGetAllCopyMoveTasksWithUserId(const QString &userId, qint64 offset,
                                                                             qint64 len, qint32 policy,
                                                                             KVResponseBlock completion)
{
    // A len of 0 or less is passed on as it is and gets its meaning in fetchCopyMovePage.
    auto fetch = std::make_shared<PagedFetch>();
    fetch->list = SharedList::CopyMove;
    fetch->firstOffset = offset;
    fetch->len = len;
    fetch->userId = orEmpty(userId);
    fetch->policy = policy;
    fetch->completion = std::move(completion);
    fetchCopyMovePage(fetch);
}

void KVTransmitDataRestApiHandle::fetchCopyMovePage(const std::shared_ptr<PagedFetch> &fetch)
{
    // With a positive len exactly one page is asked. Otherwise pages of kCopyMovePage rows follow
    // one another: 2500 tasks from offset 0 take requests at 0, 1000 and 2000, and the last, with
    // 500 rows, ends the fetch.
    const bool all = fetch->len <= 0;
    const QVariantMap body{{QStringLiteral("offset"), fetch->firstOffset + fetch->rows.size()},
                           {QStringLiteral("len"), all ? kCopyMovePage : fetch->len},
                           {QStringLiteral("kid"), boxToken()},
                           {QStringLiteral("userId"), fetch->userId},
                           {QStringLiteral("policy"), fetch->policy}};
    requestURL(QUrl(urls()->acquireAllCopyMoveTasks()), 0, body, [this, fetch, all](const KVResponseInfoPtr &response) {
        const std::optional<QVariantList> rows = pageRows(*fetch, response);
        if (!rows)
            return;
        for (const QVariant &row : *rows)
            fetch->rows.append(copyMoveTaskModelFromRow(row.toMap()));
        // A single requested page is complete however many rows it holds. When all tasks are
        // wanted, a full page leads to another request until the page limit; at a limit of 1000
        // pages that is up to 1000000 rows.
        if (!all || rows->size() < kCopyMovePage)
            finishFetch(*fetch, response, true);
        else if (fetch->pages >= maxListPages())
            finishFetch(*fetch, response, false);
        else
            fetchCopyMovePage(fetch);
    });
}

void KVTransmitDataRestApiHandle::useNetworkApiAddCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                                KVResponseBlock completion)
{
    const KVTransmitTaskModelPtr first = firstTask(tasks);
    if (!first) {
        // The body is described by the first task: with none there is nothing to add.
        kv::transmit::answerUnreadable(completion);
        return;
    }
    QVariantList files;
    // Only the source path and the folder flag are taken from each task; null entries are skipped.
    for (const KVTransmitTaskModelPtr &task : tasks) {
        if (task)
            files.append(QVariantMap{{QStringLiteral("srcPath"), orEmpty(task->srcPath)},
                                     {QStringLiteral("isDir"), task->sourceFileIsDir}});
    }
    // Title, target, user, type and strategy are sent once, from the first non-null task. Tasks
    // bound for "/a" and "/b" in one call would all go to the first one's target, so callers must
    // group tasks that share these values.
    const QVariantMap body{{QStringLiteral("kid"), boxToken()},
                           {QStringLiteral("fileList"), files},
                           {QStringLiteral("title"), orEmpty(first->title)},
                           {QStringLiteral("desPath"), orEmpty(first->desPath)},
                           {QStringLiteral("userId"), orEmpty(first->userId)},
                           {QStringLiteral("type"), first->taskType},
                           {QStringLiteral("strategy"), first->handleType}};
    requestURL(QUrl(urls()->addCopyMoveTasks()), 0, body, std::move(completion));
}

void KVTransmitDataRestApiHandle::useNetworkApiDeleteCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                                   KVResponseBlock completion)
{
    const KVTransmitTaskModelPtr first = firstTask(tasks);
    if (!first) {
        kv::transmit::answerUnreadable(completion);
        return;
    }
    // One user id covers the whole request, again the first non-null task's, so the tasks passed
    // should belong to the same user.
    const QVariantMap body{{QStringLiteral("kid"), boxToken()},
                           {QStringLiteral("userId"), orEmpty(first->userId)},
                           {QStringLiteral("taskList"), taskIdsOf(tasks)}};
    requestURL(QUrl(urls()->deleteCopyMoveTasks()), 0, body, std::move(completion));
}

void KVTransmitDataRestApiHandle::useNetworkApiStopCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                                 KVResponseBlock completion)
{
    // The first task serves only as a test for something to send; unlike deletion, this body
    // carries no user id.
    if (!firstTask(tasks)) {
        kv::transmit::answerUnreadable(completion);
        return;
    }
    requestURL(QUrl(urls()->stopCopyMoveTask()), 0,
               {{QStringLiteral("kid"), boxToken()}, {QStringLiteral("taskList"), taskIdsOf(tasks)}},
               std::move(completion));
}

void KVTransmitDataRestApiHandle::useNetworkApiWaitCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks,
                                                                 KVResponseBlock completion)
{
    // Same precondition and body as stopping; only the address differs.
    if (!firstTask(tasks)) {
        kv::transmit::answerUnreadable(completion);
        return;
    }
    requestURL(QUrl(urls()->waitCopyMoveTask()), 0,
               {{QStringLiteral("kid"), boxToken()}, {QStringLiteral("taskList"), taskIdsOf(tasks)}},
               std::move(completion));
}

// ---- the phone-backup folder

void KVTransmitDataRestApiHandle::verifyBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                                          KVResponseBlock completion)
{
    verifyBackup(phoneId, backupPath, std::move(completion));
}

void KVTransmitDataRestApiHandle::verifyBackup(const QString &phoneId, const QString &backupPath,
                                               KVResponseBlock completion)
{
    const QVariantMap body{{QStringLiteral("kid"), boxToken()},
                           {QStringLiteral("phone_id"), orEmpty(phoneId)},
                           {QStringLiteral("path"), orEmpty(backupPath)}};
    // The completion is copied into the handler because it may be handed on to a second request.
    requestURL(QUrl(urls()->verifyBackupPath()), 0, body,
               [this, phoneId, backupPath, completion](const KVResponseInfoPtr &response) {
                   // A failed request is passed on with its data untouched; only successful
                   // answers are reduced to the status below.
                   if (response->responseCode != 0) {
                       if (completion)
                           completion(response);
                       return;
                   }
                   const QVariant data = response->responseData;
                   // From here on the completion sees the bare "status" value instead of the whole
                   // object. If the answer is no object or has no status, the data is an invalid
                   // QVariant while the code stays 0.
                   response->responseData = data.typeId() == QMetaType::QVariantMap
                       ? data.toMap().value(QStringLiteral("status"))
                       : QVariant();
                   const QVariant status = response->responseData;
                   // Status 1 for an id longer than 32 characters leads to one more try with its
                   // first 32. An id of 40 is asked in full, then as 32; the second answer cannot
                   // satisfy "more than 32", so there are two requests at most. The completion
                   // hears only the last one.
                   if (isNumber(status) && status.toDouble() == 1 && phoneId.size() > 32) {
                       verifyBackup(phoneId.left(32), backupPath, completion);
                       return;
                   }
                   if (completion)
                       completion(response);
               });
}

void KVTransmitDataRestApiHandle::setBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                                       KVResponseBlock completion)
{
    // The phone id is sent in full length; the shortening that verifyBackup may do does not happen
    // here and is not reported to the caller.
    const QVariantMap body{{QStringLiteral("kid"), boxToken()},
                           {QStringLiteral("phone_id"), orEmpty(phoneId)},
                           {QStringLiteral("path"), orEmpty(backupPath)}};
    requestURL(QUrl(urls()->setBackupPath()), 0, body, std::move(completion));
}

// ---- the PC-NAS identity

void KVTransmitDataRestApiHandle::acquireTUTKForPCNasWithDeviceType(const QString &deviceType,
                                                                    const QString &deviceId,
                                                                    const QString &uuidType,
                                                                    KVResponseBlock complateBlock)
{
    // This identity belongs to the cloud, so the body carries neither the box token nor a user id.
    const QVariantMap body{{QStringLiteral("deviceType"), orEmpty(deviceType)},
                           {QStringLiteral("deviceId"), orEmpty(deviceId)},
                           {QStringLiteral("uuidType"), orEmpty(uuidType)}};
    requestURL(QUrl(urls()->acquireTUTKForPCNas()), 0, body, std::move(complateBlock));
}

void KVTransmitDataRestApiHandle::destoryPCNasTUTKWithDeviceType(const QString &deviceType, const QString &deviceId,
                                                                 const QString &uuidType,
                                                                 KVResponseBlock complateBlock)
{
    // Takes the same three values as the acquiring call.
    const QVariantMap body{{QStringLiteral("deviceType"), orEmpty(deviceType)},
                           {QStringLiteral("deviceId"), orEmpty(deviceId)},
                           {QStringLiteral("uuidType"), orEmpty(uuidType)}};
    requestURL(QUrl(urls()->destoryPCNasTUTK()), 0, body, std::move(complateBlock));
}
