// The box's and the cloud's transfer calls against the simulated box and cloud (and, for the
// paging of long lists and bad answers, a stand-in box that answers whatever a test needs).

#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxTasks.h"
#include "sim/cloud/SimCloudTransfer.h"
#include "tests/sdk/transfer/TransmitSupport.h"
#include "tests/support/Completions.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Handle = KVTransmitDataRestApiHandle;
using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::SimBoxTasks;
using kv::test::Road;

// The handle is shared and keeps the rows of its latest fetch, so a test can look at
// uncompletedList(), completedList() and allCopyMoveTaskList() after the completion has run.
Handle *handle()
{
    return Handle::shareTransmitDataRestHandle();
}

// QVariant::value() gives an empty list when the data is missing or of another type. An empty
// result therefore does not prove success; the response code has to be checked beside it.
QList<KVTransmitTaskModelPtr> listOf(const KVResponseInfoPtr &response)
{
    return response->responseData.value<QList<KVTransmitTaskModelPtr>>();
}

// Tests on this fixture call the handle and then compare up to three sides: the response, the
// request that the simulated box or cloud recorded, and the box's own tasks and files.
class TransmitDeviceRestTest : public kv::test::TransmitWorldFixture
{
protected:
    // The numbering runs through both groups: seedShareTasks(45, 3) makes bt-0 to bt-44 unfinished
    // and bt-45 to bt-47 finished. Name, key, size and status follow from the number, so a test
    // can work out what row i must hold.
    void seedShareTasks(int uncompleted, int completed)
    {
        for (int i = 0; i < uncompleted + completed; ++i) {
            SimBoxTasks::ShareTask task;
            task.taskId = QStringLiteral("bt-%1").arg(i);
            task.name = QStringLiteral("film %1.mp4").arg(i);
            task.shareKey = QStringLiteral("key%1").arg(i);
            task.size = 1000 + i;
            task.completedSize = i;
            task.status = i % 3;
            task.fileType = 1;
            task.addTime = 100 + i;
            task.completed = i >= uncompleted;
            world().box().tasks().addShareTask(task);
        }
    }
    // The offsets the box was asked for, in order.
    QList<qint64> askedOffsets(const QString &operation)
    {
        QList<qint64> offsets;
        // A request without an offset counts as 0, the value an invalid QVariant converts to.
        for (const HttpRequest &request : requestsTo(operation))
            offsets.append(bodyOf(request).value(QStringLiteral("offset")).toLongLong());
        return offsets;
    }
    // A file that cannot be opened reads the same as an empty one. Comparing with non-empty
    // content therefore proves that a file is there; an empty result proves only that nothing was
    // read.
    QByteArray readFile(const QString &boxPath)
    {
        QFile file(world().box().storageRoot() + boxPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(TransmitDeviceRestTest, ShareListsPageUntilAShortPageAndAnswerOnce)
{
    seedShareTasks(45, 3);
    // Paging stops at the first page shorter than len. With 45 rows, 20 a page gives 20, 20 and 5,
    // so offset 40 is the last. With 15 the third page is still full, and only the empty one at 45
    // ends the list; the same holds for 45 a page. With 100 the first page is already short.
    const struct
    {
        qint32 len;
        QList<qint64> offsets;
    } cases[] = {{20, {0, 20, 40}}, {15, {0, 15, 30, 45}}, {45, {0, 45}}, {100, {0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // askedOffsets() reads the recorded requests, so those of the case before must go first.
        world().box().http().clearRequests();
        const auto outcome = kv::test::runOnce(
            [&](KVResponseBlock done) { handle()->getUncompletedTasksWithSort(1, 0, c.len, std::move(done)); });
        EXPECT_EQ(outcome.response->responseCode, 0);
        const auto tasks = listOf(outcome.response);
        ASSERT_EQ(tasks.size(), 45);
        EXPECT_EQ(askedOffsets(QStringLiteral("get_uncompleted_tasks")), c.offsets);
        // Oldest first, every page in its place.
        for (int i = 0; i < 45; ++i) {
            EXPECT_EQ(tasks[i]->bt_taskId, QStringLiteral("bt-%1").arg(i));
            EXPECT_EQ(tasks[i]->taskType, 5u);
            EXPECT_EQ(tasks[i]->backgroundTaskStatus, static_cast<quint64>(i % 3));
        }
        // Each fetch replaces the kept list. If it added to it, the second case would already show
        // 90 rows.
        EXPECT_EQ(handle()->uncompletedList().size(), 45);
    }
    // The shared pointer is copied out, so the row outlives the temporary response and list it
    // came from.
    const auto first = listOf(kv::test::runOnce([](KVResponseBlock done) {
                                  handle()->getUncompletedTasksWithSort(1, 0, 20, std::move(done));
                              }).response).first();
    EXPECT_EQ(first->bt_name, QStringLiteral("film 0.mp4"));
    EXPECT_EQ(first->shareKey, QStringLiteral("key0"));
    EXPECT_EQ(first->total_bytes, 1000u);
    EXPECT_EQ(first->fileType, 1u);

    // Every completed row is marked 4, whatever status the box gives it.
    const auto completed = kv::test::runOnce(
        [](KVResponseBlock done) { handle()->getCompletedTasksWithSort(1, 0, 2, std::move(done)); });
    // Three rows at two a page need a second page. They were seeded with the statuses 0, 1 and 2
    // (45 % 3, 46 % 3, 47 % 3), so three different values are put to the test.
    const auto done = listOf(completed.response);
    ASSERT_EQ(done.size(), 3);
    for (const auto &task : done)
        EXPECT_EQ(task->backgroundTaskStatus, 4u);
    EXPECT_EQ(handle()->completedList().size(), 3);
}

TEST_F(TransmitDeviceRestTest, TwoFetchesOfOneListAtOnceEachGetTheWholeList)
{
    seedShareTasks(45, 0);
    auto first = std::make_shared<kv::test::Answers>();
    auto second = std::make_shared<kv::test::Answers>();
    // The second fetch starts without waiting for the first, and their page lengths differ, so
    // pages of both may arrive in turn. Collecting them directly in the handle's kept list would
    // mix the rows; each answer must have its own 45, and the kept list 45 rather than 90.
    handle()->getUncompletedTasksWithSort(1, 0, 20, kv::test::Answers::completion(first));
    handle()->getUncompletedTasksWithSort(1, 0, 15, kv::test::Answers::completion(second));
    ASSERT_TRUE(kv::test::waitUntil([&] { return first->count() == 1 && second->count() == 1; }, 15000));
    // The wait ends as soon as both counts are 1. Letting pending events run first gives a
    // completion that is called twice the chance to show up in the second check.
    kv::test::drainEvents();
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
    EXPECT_EQ(listOf(first->last()).size(), 45);
    EXPECT_EQ(listOf(second->last()).size(), 45);
    EXPECT_EQ(handle()->uncompletedList().size(), 45);
}

TEST_F(TransmitDeviceRestTest, AShareListWithoutRowsToAskSendsNothing)
{
    // A page of no rows is never shorter than a len of 0, so the short-page rule could not end
    // such a fetch. The call is refused up front, and the completion still gets its answer.
    for (const qint32 len : {0, -1}) {
        const auto outcome = kv::test::runOnce(
            [&](KVResponseBlock done) { handle()->getCompletedTasksWithSort(0, 0, len, std::move(done)); });
        EXPECT_EQ(outcome.response->responseCode, -10001);
    }
    EXPECT_TRUE(requestsTo(QStringLiteral("task_list")).isEmpty());
}

TEST_F(TransmitDeviceRestTest, EveryRoadReachesTheBox)
{
    seedShareTasks(5, 0);
    put(QStringLiteral("/docs/a.txt"), "alpha");
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/copies"));
    // Both request logs are cleared after enter(), so that what is counted below comes from this
    // road's own calls. Both need it, because the gateway road is recorded at the cloud and the
    // other two at the box.
    for (Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        SCOPED_TRACE(kv::test::roadName(road));
        enter(road);
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        auto outcome = kv::test::runOnce(
            [](KVResponseBlock done) { handle()->getUncompletedTasksWithSort(0, 0, 20, std::move(done)); });
        EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->responseMessage.toStdString();
        EXPECT_EQ(listOf(outcome.response).size(), 5);

        outcome = kv::test::runOnce([](KVResponseBlock done) {
            handle()->stopTasks({QStringLiteral("bt-1")}, std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, 0);

        outcome = kv::test::runOnce([](KVResponseBlock done) {
            handle()->verifyBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup"), std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, 0);
        // No path has been set for this phone, and the check answers 1. The backup test further
        // down gets 0 when the path is the one set and 2 when another one is.
        EXPECT_EQ(outcome.response->responseData, QVariant(1));

        // What went where: the gateway only with the third level, the placeholder only on
        // the box's own roads.
        const auto lists = requestsTo(QStringLiteral("get_uncompleted_tasks"));
        // Five rows are fewer than the 20 asked for, so the list is complete after one page and
        // one request.
        ASSERT_EQ(lists.size(), 1);
        const HttpRequest &sent = lists.last();
        if (road == Road::Gateway) {
            EXPECT_EQ(sent.path, QStringLiteral("/gateway/api/device/v1/share/task_list/get_uncompleted_tasks"));
            EXPECT_TRUE(world().box().http().requests().isEmpty()); // the cloud hands it to the box
        } else {
            EXPECT_EQ(sent.path, QStringLiteral("/device/v1/share/task_list"));
            EXPECT_EQ(sent.rawQuery, QStringLiteral("opt=get_uncompleted_tasks&ssig=57064"));
            EXPECT_FALSE(bodyOf(sent).contains(QStringLiteral("ssig")));
        }
        // The road changes the address but not this field: kid is the box's source token on all
        // three.
        EXPECT_EQ(bodyOf(sent).value(QStringLiteral("kid")).toString(), world().box().sourceToken());
        leave();
    }
    // bt-1 was seeded with status 1 (1 % 3), so the 2 comes from stopTasks().
    EXPECT_EQ(world().box().tasks().shareTasks()[1].status, 2);
}

TEST_F(TransmitDeviceRestTest, ShareTaskChangesReachTheBoxAndChangeItsTasks)
{
    // Each case seeds its own five tasks (waiting, running, paused, failed, finished) and
    // reads back only those: "id:status", a finished task "id:done", a deleted one absent.
    struct Case
    {
        const char *name;
        // The prefix lets a call name one of its own case's tasks. Calls that act on all tasks
        // ignore it.
        std::function<void(const QString &prefix, KVResponseBlock)> call;
        const char *operation;
        QVariantMap body;
        const char *after;
    };
    // What is left of a body once kid, ssig and taskIdList are taken out. The three delete-all
    // calls add delFile 0 without being told to; the stop, start and retry calls leave nothing.
    const QVariantMap keep{{QStringLiteral("delFile"), 0}};
    // Stopping turns waiting and running tasks (0 and 1) into paused ones (2) and leaves the
    // failed one at 3. Starting puts a paused task back to 0, not straight to 1, and does not
    // touch the failed one; only the retry does that. Deleting the unfinished tasks takes the
    // failed one as well.
    const std::vector<Case> cases{
        {"stop all", [](const QString &, KVResponseBlock d) { handle()->stopAllTasksWithCompletion(std::move(d)); },
         "stop_all_tasks", {}, "w:2 r:2 p:2 f:3 c:done"},
        {"start some", [](const QString &p, KVResponseBlock d) { handle()->startTasks({QString(p + QStringLiteral("p"))}, std::move(d)); },
         "start_tasks", {}, "w:0 r:1 p:0 f:3 c:done"},
        {"start all", [](const QString &, KVResponseBlock d) { handle()->startAllTasksWithCompletion(std::move(d)); },
         "start_all_tasks", {}, "w:0 r:1 p:0 f:3 c:done"},
        {"retry failed", [](const QString &, KVResponseBlock d) { handle()->retryAllErrorTasksWithCompletion(std::move(d)); },
         "retry_all_error_tasks", {}, "w:0 r:1 p:2 f:0 c:done"},
        {"delete unfinished", [](const QString &, KVResponseBlock d) { handle()->delAllUncompletedTasksWithCompletion(std::move(d)); },
         "del_all_uncompleted_tasks", keep, "c:done"},
        {"delete failed", [](const QString &, KVResponseBlock d) { handle()->delAllErrorTasksWithCompletion(std::move(d)); },
         "del_all_error_tasks", keep, "w:0 r:1 p:2 c:done"},
        {"delete finished", [](const QString &, KVResponseBlock d) { handle()->delAllCompletedTasksWithCompletion(std::move(d)); },
         "del_all_completed_tasks", keep, "w:0 r:1 p:2 f:3"},
    };
    for (Road road : {Road::Lan, Road::Gateway}) {
        enter(road);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kv::test::roadName(road)) + ", " + c.name);
            // Tasks of earlier cases stay in the box, and the calls that act on all tasks change
            // them again. Road and case name together make ids that no other pass uses.
            const QString prefix = QStringLiteral("%1-%2-").arg(int(road)).arg(QLatin1String(c.name));
            // The -1 marks the finished task: below it becomes status 0 with completed set,
            // because a finished task is told by that flag and not by a status number.
            const std::pair<const char *, int> seeds[] = {{"w", 0}, {"r", 1}, {"p", 2}, {"f", 3}, {"c", -1}};
            for (const auto &[id, status] : seeds) {
                SimBoxTasks::ShareTask task;
                task.taskId = prefix + QLatin1String(id);
                task.status = std::max(status, 0);
                task.completed = status < 0;
                world().box().tasks().addShareTask(task);
            }
            world().box().http().clearRequests();
            world().cloud().http().clearRequests();
            const auto outcome = kv::test::runOnce([&](KVResponseBlock done) { c.call(prefix, std::move(done)); });
            EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->responseMessage.toStdString();
            const auto sent = requestsTo(QLatin1String(c.operation));
            ASSERT_EQ(sent.size(), 1);
            QVariantMap body = bodyOf(sent.first());
            // take() removes the field while it is checked, so the comparison further down covers
            // the rest of the body exactly and fails on any field nobody expected.
            EXPECT_EQ(body.take(QStringLiteral("kid")).toString(), world().box().sourceToken());
            body.remove(QStringLiteral("ssig"));
            // Wrapped in a QByteArray, the texts are compared. A plain == between two char
            // pointers would compare addresses.
            if (QByteArray(c.operation) == "start_tasks") {
                EXPECT_EQ(body.take(QStringLiteral("taskIdList")), QVariant(QVariantList{QString(prefix + QStringLiteral("p"))}));
            }
            EXPECT_EQ(body, c.body);
            QStringList after;
            for (const SimBoxTasks::ShareTask &task : world().box().tasks().shareTasks()) {
                // With the prefix cut off, a task reads as "w:2" or "c:done". The joined text
                // follows the box's own order, which must be the order in which the tasks were
                // seeded.
                if (task.taskId.startsWith(prefix))
                    after.append(task.taskId.mid(prefix.size()) + u':'
                                 + (task.completed ? QStringLiteral("done") : QString::number(task.status)));
            }
            EXPECT_EQ(after.join(u' '), QLatin1String(c.after));
        }
        leave();
    }
}

TEST_F(TransmitDeviceRestTest, CopiesAreDoneByTheBoxAndListedFinished)
{
    put(QStringLiteral("/docs/a.txt"), "alpha");
    put(QStringLiteral("/docs/b.txt"), QByteArray(200 * 1024, 'b'));
    put(QStringLiteral("/docs/folder/c.txt"), "gamma");
    // The target folder has to exist before the add, since the box refuses a missing one, as the
    // test on its folder limits shows.
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/copies"));
    QList<KVTransmitTaskModelPtr> records;
    for (const auto &[path, dir] : {std::pair{"/docs/a.txt", false}, {"/docs/b.txt", false}, {"/docs/folder", true}}) {
        auto task = std::make_shared<KVTransmitTaskModel>();
        task->srcPath = QString::fromLatin1(path);
        task->sourceFileIsDir = dir;
        // Only the first record finds the list empty, so the other two get a different target,
        // title and user. The request has room for one of each, and the checks below show that the
        // first record supplies them.
        task->desPath = records.isEmpty() ? QStringLiteral("/copies") : QStringLiteral("/elsewhere");
        task->title = records.isEmpty() ? QStringLiteral("three files") : QStringLiteral("other");
        task->userId = records.isEmpty() ? QStringLiteral("1000") : QStringLiteral("9");
        task->taskType = 3;
        task->handleType = 2;
        records.append(task);
    }
    for (Road road : {Road::Lan, Road::Gateway}) {
        SCOPED_TRACE(kv::test::roadName(road));
        enter(road);
        world().box().http().clearRequests();
        const auto added = kv::test::runOnce(
            [&](KVResponseBlock done) { handle()->useNetworkApiAddCopyMoveTasks(records, std::move(done)); });
        EXPECT_EQ(added.response->responseCode, 0) << added.response->responseMessage.toStdString();
        const auto adds = requestsTo(QStringLiteral("add_task"));
        ASSERT_EQ(adds.size(), 1);
        const QVariantMap body = bodyOf(adds.first());
        // Three records make one request with three items, not three requests. The folder is the
        // last item and the only one marked as a folder.
        EXPECT_EQ(body.value(QStringLiteral("fileList")).toList().size(), 3);
        EXPECT_EQ(body.value(QStringLiteral("fileList")).toList()[2].toMap().value(QStringLiteral("isDir")), QVariant(true));
        EXPECT_EQ(body.value(QStringLiteral("title")), QVariant(QStringLiteral("three files")));
        EXPECT_EQ(body.value(QStringLiteral("desPath")), QVariant(QStringLiteral("/copies")));
        EXPECT_EQ(body.value(QStringLiteral("userId")), QVariant(QStringLiteral("1000")));
        EXPECT_EQ(body.value(QStringLiteral("type")).toInt(), 3);
        EXPECT_EQ(body.value(QStringLiteral("strategy")).toInt(), 2);
        if (road == Road::Lan) {
            EXPECT_EQ(adds.first().target, QStringLiteral("/v1/basic/task/add_task?ssig=57064"));
        }
        // The box answers the add before the copying is done. The second road's copy must find
        // a.txt already in place, or it would have no reason to choose the name a(1).txt.
        ASSERT_TRUE(world().box().tasks().waitUntilIdle());
        leave();
    }
    EXPECT_EQ(readFile(QStringLiteral("/copies/a.txt")), "alpha");
    EXPECT_EQ(readFile(QStringLiteral("/copies/b.txt")).size(), 200 * 1024);
    EXPECT_EQ(readFile(QStringLiteral("/copies/folder/c.txt")), "gamma");
    // The second add kept both: strategy 2 gives new names.
    EXPECT_EQ(readFile(QStringLiteral("/copies/a(1).txt")), "alpha");
    EXPECT_EQ(readFile(QStringLiteral("/docs/a.txt")), "alpha"); // a copy leaves the source

    const auto listed = kv::test::runOnce([](KVResponseBlock done) {
        handle()->useNetworkApiGetAllCopyMoveTasksWithUserId(QStringLiteral("1000"), 0, 0, 0, std::move(done));
    });
    const auto tasks = listOf(listed.response);
    // One task for each road, since each pass of the loop added the same three records once.
    ASSERT_EQ(tasks.size(), 2);
    for (const auto &task : tasks) {
        EXPECT_EQ(task->taskStatus, 2u);
        EXPECT_EQ(task->taskType, 3u);
        // Files are counted, not items: a.txt, b.txt and the single file inside the folder.
        EXPECT_EQ(task->total_fileCount, 3);
        EXPECT_EQ(task->completed_fileCount, 3);
        // alpha and gamma have five bytes each and b.txt has 200 * 1024, which gives the 10 on
        // top.
        EXPECT_EQ(task->completed_bytes, 200u * 1024 + 10);
        EXPECT_EQ(task->title, QStringLiteral("three files"));
        EXPECT_EQ(task->desPath, QStringLiteral("/copies"));
        EXPECT_TRUE(task->errList.isEmpty());
        // The box gives one time for the adding, and the handle fills both fields from it.
        EXPECT_EQ(task->startTime, task->add_time);
    }
    EXPECT_EQ(handle()->allCopyMoveTaskList().size(), 2);
}

TEST_F(TransmitDeviceRestTest, CopyAndMoveAndTheBackupFolderNeedTheBoxsThirdLevel)
{
    put(QStringLiteral("/docs/a.txt"), "alpha");
    put(QStringLiteral("/docs/m.txt"), "moved");
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/to"));
    const QVariantMap withThirdLevel = world().box().functionList();
    // toMap() returns a copy, so removing the entry does not change the list it came from. The
    // shortened map has to be put back under its key, which happens in a second copy so that the
    // full list remains for the other cases.
    QVariantMap phases = withThirdLevel.value(QStringLiteral("pub_net_api")).toMap();
    phases.remove(QStringLiteral("opt=phase_3"));
    QVariantMap withoutThirdLevel = withThirdLevel;
    withoutThirdLevel.insert(QStringLiteral("pub_net_api"), phases);
    // Type 3 copies and type 4 moves; the rest of the record is the same for both.
    const auto record = [](const char *src, quint64 type) {
        auto task = std::make_shared<KVTransmitTaskModel>();
        task->srcPath = QString::fromLatin1(src);
        task->desPath = QStringLiteral("/to");
        task->title = task->srcPath;
        task->userId = QStringLiteral("1000");
        task->taskType = type;
        task->handleType = 2;
        return task;
    };
    struct Case
    {
        const char *name;
        Road road;
        bool thirdLevel;
        // One code is expected from all three calls, the add, the listing and the backup check,
        // because they depend on the third level together.
        qint64 code;
    };
    // A box with the third level does the work over whichever road; one without it has no
    // such operations, on its own address or through the gateway.
    const Case cases[] = {
        {"third level, gateway", Road::Gateway, true, 0},
        {"third level, own address", Road::Lan, true, 0},
        {"no third level, own address", Road::Lan, false, kv::sim::SimBox::kErrorNoSuchOperation},
        {"no third level, gateway", Road::Gateway, false, kv::sim::SimBox::kErrorNoSuchOperation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().box().setFunctionList(c.thirdLevel ? withThirdLevel : withoutThirdLevel);
        enter(c.road);
        // The copy of the case before is removed, so the file read at the end can only come from
        // this case. If it stayed, strategy 2 would also write the new copy under another name.
        QFile::remove(world().box().storageRoot() + QStringLiteral("/to/a.txt"));
        const auto copied = kv::test::runOnce([&](KVResponseBlock done) {
            handle()->useNetworkApiAddCopyMoveTasks({record("/docs/a.txt", 3)}, std::move(done));
        });
        EXPECT_EQ(copied.response->responseCode, c.code);
        const auto listed = kv::test::runOnce([&](KVResponseBlock done) {
            handle()->useNetworkApiGetAllCopyMoveTasksWithUserId(QStringLiteral("1000"), 0, 0, 0, std::move(done));
        });
        EXPECT_EQ(listed.response->responseCode, c.code);
        const auto checked = kv::test::runOnce([&](KVResponseBlock done) {
            handle()->verifyBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup"), std::move(done));
        });
        EXPECT_EQ(checked.response->responseCode, c.code);
        // The wait matters for the refused cases too: had the box taken the task on after all, its
        // file would be there by the time it is looked for.
        ASSERT_TRUE(world().box().tasks().waitUntilIdle());
        EXPECT_EQ(readFile(QStringLiteral("/to/a.txt")), c.thirdLevel ? QByteArray("alpha") : QByteArray());
        leave();
    }
    // Without the third level a move leaves its source where it was.
    enter(Road::Lan);
    // The last case above left the box without its third level, and that is still in force here.
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle()->useNetworkApiAddCopyMoveTasks({record("/docs/m.txt", 4)}, std::move(done));
              }).response->responseCode,
              kv::sim::SimBox::kErrorNoSuchOperation);
    ASSERT_TRUE(world().box().tasks().waitUntilIdle());
    EXPECT_EQ(readFile(QStringLiteral("/docs/m.txt")), "moved");
    leave();
    world().box().setFunctionList(withThirdLevel);
}

TEST_F(TransmitDeviceRestTest, TheBoxKeepsCopiesAndMovesInsideItsFolder)
{
    put(QStringLiteral("/docs/a.txt"), "alpha");
    put(QStringLiteral("/docs/sub/b.txt"), "beta");
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/moved"));
    // The value returned is only the box's answer to the add. What goes wrong while the task runs
    // is not in it and has to be read from the task's row later.
    const auto add = [&](const QString &src, bool dir, const QString &des, quint64 type) {
        auto task = std::make_shared<KVTransmitTaskModel>();
        task->srcPath = src;
        task->sourceFileIsDir = dir;
        task->desPath = des;
        task->taskType = type;
        task->title = QStringLiteral("t");
        task->userId = QStringLiteral("1000");
        return kv::test::runOnce([&](KVResponseBlock done) {
                   handle()->useNetworkApiAddCopyMoveTasks({task}, std::move(done));
               }).response->responseCode;
    };
    // Paths that leave the box's folder are refused before any task exists.
    EXPECT_NE(add(QStringLiteral("/../outside"), false, QStringLiteral("/moved"), 3), 0);
    EXPECT_NE(add(QStringLiteral("/docs/a.txt"), false, QStringLiteral("/../"), 3), 0);
    EXPECT_NE(add(QStringLiteral("/docs/a.txt"), false, QStringLiteral("/missing"), 3), 0);
    EXPECT_TRUE(world().box().tasks().copyMoveTasks().isEmpty());

    // A move takes the file away; a folder cannot go into itself; a missing file is an error
    // of its own item.
    EXPECT_EQ(add(QStringLiteral("/docs/a.txt"), false, QStringLiteral("/moved"), 4), 0);
    // Both this add and the one after it are accepted with 0, although neither can succeed. The
    // refusal belongs to the item, so it appears in the finished task and not in the answer.
    EXPECT_EQ(add(QStringLiteral("/docs"), true, QStringLiteral("/docs/sub"), 3), 0);
    EXPECT_EQ(add(QStringLiteral("/docs/gone.txt"), false, QStringLiteral("/moved"), 3), 0);
    ASSERT_TRUE(world().box().tasks().waitUntilIdle());
    EXPECT_EQ(readFile(QStringLiteral("/moved/a.txt")), "alpha");
    EXPECT_FALSE(QFileInfo::exists(world().box().storageRoot() + QStringLiteral("/docs/a.txt")));

    const auto tasks = listOf(kv::test::runOnce([](KVResponseBlock done) {
                                  // The tasks were added for user 1000, yet the empty user id
                                  // lists them all the same.
                                  handle()->useNetworkApiGetAllCopyMoveTasksWithUserId({}, 0, 50, 0, std::move(done));
                              }).response);
    ASSERT_EQ(tasks.size(), 3);
    EXPECT_EQ(tasks[0]->taskStatus, 2u);
    EXPECT_EQ(tasks[0]->taskType, 4u);
    EXPECT_EQ(tasks[0]->same_partition_move, 1);
    // Status 3 alone does not say what happened, since the stop test below waits for a 3 as well.
    // The reason is in errList, one entry for each item that failed.
    for (int i : {1, 2}) {
        EXPECT_EQ(tasks[i]->taskStatus, 3u);
        ASSERT_EQ(tasks[i]->errList.size(), 1);
    }
    EXPECT_EQ(tasks[1]->errList[0]->errCode, SimBoxTasks::kItemRefused);
    EXPECT_EQ(tasks[1]->errList[0]->isDir, 1);
    EXPECT_EQ(tasks[1]->errList[0]->path, QStringLiteral("/docs"));
    EXPECT_EQ(tasks[2]->errList[0]->errCode, SimBoxTasks::kItemNotFound);
    // The task as a whole carries the same code as its only failed item.
    EXPECT_EQ(tasks[2]->errorCode, SimBoxTasks::kItemNotFound);
}

TEST_F(TransmitDeviceRestTest, StopWaitAndDeleteACopy)
{
    put(QStringLiteral("/big.bin"), QByteArray(2 * 1024 * 1024, 'x'));
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/to"));
    // The delay stretches the copy of 2 MB so that the stop meets a running task. At full speed
    // the copy could be finished before the stop arrives.
    world().box().tasks().setChunkDelayMs(20);
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->srcPath = QStringLiteral("/big.bin");
    task->desPath = QStringLiteral("/to");
    task->taskType = 3;
    ASSERT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle()->useNetworkApiAddCopyMoveTasks({task}, std::move(done));
              }).response->responseCode,
              0);
    // Some bytes done and the task still listed: only now is there something to stop halfway.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const auto tasks = world().box().tasks().copyMoveTasks();
        return !tasks.isEmpty() && tasks.first().completedBytes > 0;
    }));
    // The local record does not know its id yet. Stop, wait and delete name the task by it, so it
    // is taken from the box.
    task->taskId = world().box().tasks().copyMoveTasks().first().taskId;
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle()->useNetworkApiStopCopyMoveTasks({task}, std::move(done));
              }).response->responseCode,
              0);
    ASSERT_TRUE(kv::test::waitUntil([&] { return world().box().tasks().copyMoveTasks().first().status == 3; }));
    // The delay goes before the task resumes, so the rest of the copy does not hold up the test.
    world().box().tasks().setChunkDelayMs(0);
    // This call sets the stopped task going again: it leaves status 3 and ends at 2. The size
    // check below shows that the stop in between cost no bytes.
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle()->useNetworkApiWaitCopyMoveTasks({task}, std::move(done));
              }).response->responseCode,
              0);
    ASSERT_TRUE(world().box().tasks().waitUntilIdle());
    EXPECT_EQ(world().box().tasks().copyMoveTasks().first().status, 2);
    EXPECT_EQ(readFile(QStringLiteral("/to/big.bin")).size(), 2 * 1024 * 1024);

    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle()->useNetworkApiDeleteCopyMoveTasks({task}, std::move(done));
              }).response->responseCode,
              0);
    EXPECT_TRUE(world().box().tasks().copyMoveTasks().isEmpty());
    const auto deleted = requestsTo(QStringLiteral("delete_task"));
    ASSERT_EQ(deleted.size(), 1);
    // The request lists bare ids and not whole records.
    EXPECT_EQ(bodyOf(deleted.first()).value(QStringLiteral("taskList")), QVariant(QVariantList{task->taskId}));

    // With no task to describe, nothing is sent; a nil completion is never called.
    world().box().http().clearRequests();
    using Call = void (Handle::*)(const QList<KVTransmitTaskModelPtr> &, KVResponseBlock);
    // The four calls have the same signature, so pointers to members let one loop try each with
    // the same two inputs: a list holding only a null record, and an empty list without a
    // completion.
    for (Call call : {&Handle::useNetworkApiAddCopyMoveTasks, &Handle::useNetworkApiDeleteCopyMoveTasks,
                      &Handle::useNetworkApiStopCopyMoveTasks, &Handle::useNetworkApiWaitCopyMoveTasks}) {
        EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                      (handle()->*call)({nullptr}, std::move(done));
                  }).response->responseCode,
                  -10001);
        (handle()->*call)({}, nullptr);
    }
    handle()->getUncompletedTasksWithSort(0, 0, 0, nullptr);
    // Unlike the calls before it, this one needs no task or row count, so it is sent even though
    // nobody waits for the answer.
    handle()->stopAllTasksWithCompletion(nullptr);
    // Waiting for one request and then letting pending events run gives a request that should not
    // exist time to arrive before the count.
    ASSERT_TRUE(world().box().http().waitForRequests(1));
    kv::test::drainEvents();
    EXPECT_EQ(world().box().http().requests().size(), 1); // only the stop-all
}

TEST_F(TransmitDeviceRestTest, BackupCheckAsksAgainWithTheShortPhoneId)
{
    const QString phone = QStringLiteral("0123456789abcdef0123456789abcdefXYZXYZXY"); // 40 characters
    // The path is stored under the first 32 characters only. Asking with all 40 finds nothing, and
    // the second question with the shortened id finds the path.
    world().box().tasks().setBackupPath(phone.left(32), QStringLiteral("/backup/phone"));
    auto outcome = kv::test::runOnce([&](KVResponseBlock done) {
        handle()->verifyBackupEnvironment(phone, QStringLiteral("/backup/phone"), std::move(done));
    });
    EXPECT_EQ(outcome.response->responseData, QVariant(0));
    auto asked = requestsTo(QStringLiteral("verify_backup_path"));
    // The order counts: the full id goes first, and the short one is only the second try.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(bodyOf(asked[0]).value(QStringLiteral("phone_id")).toString(), phone);
    EXPECT_EQ(bodyOf(asked[1]).value(QStringLiteral("phone_id")).toString(), phone.left(32));

    // A short id is asked once; a set path is found again.
    world().box().http().clearRequests();
    outcome = kv::test::runOnce([](KVResponseBlock done) {
        handle()->setBackupEnvironment(QStringLiteral("short"), QStringLiteral("/backup/short"), std::move(done));
    });
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(world().box().tasks().backupPath(QStringLiteral("short")), QStringLiteral("/backup/short"));
    outcome = kv::test::runOnce([](KVResponseBlock done) {
        handle()->verifyBackupEnvironment(QStringLiteral("short"), QStringLiteral("/other"), std::move(done));
    });
    // A path is set for this phone, but it is /backup/short and not /other, hence 2. That answer
    // settles the matter without a second question.
    EXPECT_EQ(outcome.response->responseData, QVariant(2));
    EXPECT_EQ(requestsTo(QStringLiteral("verify_backup_path")).size(), 1);
}

TEST_F(TransmitDeviceRestTest, SignedDownloadAddressAndItsChecks)
{
    // A share key opens the shared files to whoever holds it: it never reaches a log.
    const QString shareKey = QStringLiteral("kvtest-sharelink-7f3a0c");
    KVSDKTools::deleteFileToDownloadDir();
    for (quint32 environment : {0u, 1u}) {
        SCOPED_TRACE(environment);
        KVSDKTools::setEnvironment(environment);
        world().cloud().http().clearRequests();
        // The timestamp is expected in whole seconds rounded up, so the bounds are rounded the
        // same way. If all three moments fall between 1000.2 and 1000.9, each gives 1001; rounding
        // the bounds down would give 1000 and reject the right value.
        const double before = std::ceil(QDateTime::currentMSecsSinceEpoch() / 1000.0);
        const auto outcome = kv::test::runOnce([shareKey](KVResponseBlock done) {
            handle()->getDownloadURLWithShareKey(shareKey, QStringLiteral("/share/a b.mp4"),
                                                 QStringLiteral("a b.mp4"), std::move(done));
        });
        const double after = std::ceil(QDateTime::currentMSecsSinceEpoch() / 1000.0);
        EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->responseMessage.toStdString();
        const auto sent = requestsTo(QStringLiteral("/albumh5/api/v1/downloadUrl"));
        ASSERT_EQ(sent.size(), 1);
        const QUrlQuery query(sent.first().rawQuery);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("appId")),
                  environment == 0 ? QStringLiteral("kvtest-share-test") : QStringLiteral("kvtest-share-prod"));
        const double timestamp = query.queryItemValue(QStringLiteral("timestamp")).toDouble();
        EXPECT_GE(timestamp, before);
        EXPECT_LE(timestamp, after);
        const QVariantMap body = bodyOf(sent.first());
        EXPECT_EQ(body.value(QStringLiteral("shareKey")), QVariant(shareKey));
        // This call goes to the cloud, so the box's kid has no place in it.
        EXPECT_FALSE(body.contains(QStringLiteral("kid")));
        EXPECT_EQ(body.value(QStringLiteral("files")).toList().first().toMap().value(QStringLiteral("path")),
                  QVariant(QStringLiteral("/share/a b.mp4")));

        // The same request with one byte of its body changed is refused.
        QByteArray altered = sent.first().body;
        // Two places into the key, kvtest becomes kvXest. Length and JSON stay valid, so a refusal
        // can only be due to the signature no longer matching the body.
        altered[altered.indexOf(shareKey.toUtf8()) + 2] = 'X';
        QNetworkAccessManager network;
        QNetworkRequest replay(QUrl(world().cloud().http().baseUrl() + sent.first().target));
        replay.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json;charset=UTF-8"));
        replay.setRawHeader("X-API-SIGN", sent.first().header("X-API-SIGN"));
        // The unchanged body goes first and must be accepted. This shows that address and header
        // were replayed correctly, so the refusal that follows is down to the changed byte.
        for (const QByteArray &bytes : {sent.first().body, altered}) {
            QNetworkReply *reply = network.post(replay, bytes);
            ASSERT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }));
            const int code = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("code")).toInt();
            EXPECT_EQ(code, bytes == altered ? kv::sim::SimCloud::kErrorSignature : 0);
            reply->deleteLater();
        }
    }

    QFile userLog(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    ASSERT_TRUE(userLog.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(userLog.readAll());
    // The field name must be in the log. Without this check the next one would also pass if the
    // request had not been logged at all.
    EXPECT_TRUE(logged.contains(QStringLiteral("shareKey")));
    EXPECT_FALSE(logged.contains(shareKey)) << logged.toStdString();

    // An answer that is not JSON reads as -2.
    kv::sim::RouteScript garbage;
    garbage.response = HttpResponse::text("<html>busy</html>");
    world().cloud().http().script(QStringLiteral("/albumh5/api/v1/downloadUrl"), garbage);
    const auto outcome = kv::test::runOnce([](KVResponseBlock done) {
        handle()->getDownloadURLWithShareKey(QStringLiteral("sk1"), QStringLiteral("/p"), QStringLiteral("p"),
                                             std::move(done));
    });
    EXPECT_EQ(outcome.response->responseCode, -2);
}

TEST_F(TransmitDeviceRestTest, PCNasIdentityGoesWithoutBoxFields)
{
    auto outcome = kv::test::runOnce([](KVResponseBlock done) {
        handle()->acquireTUTKForPCNasWithDeviceType(QStringLiteral("pc"), QStringLiteral("pc-1"), QString(),
                                                    std::move(done));
    });
    EXPECT_EQ(outcome.response->responseCode, 0);
    const QString uuid = outcome.response->responseData.toMap().value(QStringLiteral("uuid")).toString();
    EXPECT_FALSE(uuid.isEmpty());
    const auto sent = requestsTo(QStringLiteral("authDeviceUUIDForPCNAS"));
    ASSERT_EQ(sent.size(), 1);
    // The whole map is compared, so a kid or any other extra field would fail here. The empty
    // uuidType is sent as an empty text and not left out.
    EXPECT_EQ(bodyOf(sent.first()),
              (QVariantMap{{QStringLiteral("deviceType"), QStringLiteral("pc")},
                           {QStringLiteral("deviceId"), QStringLiteral("pc-1")},
                           {QStringLiteral("uuidType"), QStringLiteral("")}}));
    // The key is made of device type, device id and uuid type, and the last of these is empty
    // here, hence the slash at the end.
    EXPECT_EQ(world().cloud().transfer().identities().value(QStringLiteral("pc/pc-1/")), uuid);

    // The first call gives the identity back. The second finds none left and gets the cloud's
    // error, so the handle does not hide a repeated call.
    for (const qint64 expected : {0, kv::sim::SimCloudTransfer::kErrorNotGiven}) {
        outcome = kv::test::runOnce([](KVResponseBlock done) {
            handle()->destoryPCNasTUTKWithDeviceType(QStringLiteral("pc"), QStringLiteral("pc-1"), QString(),
                                                     std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, expected);
    }
}

// A stand-in box on 127.0.0.1 whose copy-move list holds `total` tasks and whose answers a
// test may replace.
class StandInBoxTest : public kv::test::TransmitWorldFixture
{
protected:
    void SetUp() override
    {
        TransmitWorldFixture::SetUp();
        ASSERT_TRUE(server.start());
        // The device is copied and only the copy gets the new address, so the object the base
        // fixture set up stays as it was. The base SetUp() has to run first, because it provides
        // the current device.
        auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
        device->ip = QStringLiteral("127.0.0.1");
        manager()->setCurrentConnectDevice(device);
        // The port is read after start(), when the server is listening. Address and port together
        // direct the handle's box calls to this server.
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QString::number(server.port()));
        server.route("POST", QStringLiteral("/v1/basic/task/get_task"), [this](const HttpRequest &request) {
            const QVariantMap body = bodyOf(request);
            QMutexLocker locker(&mutex);
            // An answer set by a test replaces the paging below. It runs with the mutex held, and
            // a QMutex cannot be locked twice by one thread, so an answer must not lock it again.
            if (answer)
                return answer(body);
            const qint64 offset = body.value(QStringLiteral("offset")).toLongLong();
            const qint64 len = body.value(QStringLiteral("len")).toLongLong();
            QVariantList rows;
            // The last page is cut at total: with 2500 rows, offset 2000 and len 1000 this gives
            // the 500 rows 2000 to 2499. From total onward the page is empty.
            for (qint64 i = offset; i < std::min(offset + len, total); ++i)
                rows.append(QVariantMap{{QStringLiteral("taskId"), i}, {QStringLiteral("type"), 4}});
            return HttpResponse::json(QJsonDocument::fromVariant(QVariantMap{
                {QStringLiteral("error_code"), 0},
                {QStringLiteral("data"), QVariantMap{{QStringLiteral("taskList"), rows}}}}).toJson());
        });
    }
    // The route's handler uses members of this fixture, so the server stops before anything else
    // is taken down.
    void TearDown() override
    {
        server.stop();
        TransmitWorldFixture::TearDown();
    }
    QList<QVariantMap> bodies()
    {
        QList<QVariantMap> list;
        for (const HttpRequest &request : server.requests())
            list.append(bodyOf(request));
        return list;
    }
    // User u, offset 0 and policy 7 are fixed, so the tests can look for them in the bodies; only
    // len varies. A len of 0 asks for the whole list.
    KVResponseInfoPtr list(qint64 len)
    {
        return kv::test::runOnce([&](KVResponseBlock done) {
                   handle()->useNetworkApiGetAllCopyMoveTasksWithUserId(QStringLiteral("u"), 0, len, 7,
                                                                        std::move(done));
               }).response;
    }

    kv::sim::SimHttpServer server;
    QMutex mutex;
    qint64 total = 0;
    std::function<HttpResponse(const QVariantMap &)> answer;
};

TEST_F(StandInBoxTest, CopyMoveListPagesOnlyWhenAskedForEverything)
{
    total = 2500;
    auto response = list(0);
    EXPECT_EQ(listOf(response).size(), 2500);
    auto sent = bodies();
    // Asked for everything, the handle fetches 1000 rows at a time. 2500 rows come as 1000, 1000
    // and 500, and the short third page ends the fetch.
    ASSERT_EQ(sent.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].value(QStringLiteral("offset")).toInt(), i * 1000);
        EXPECT_EQ(sent[i].value(QStringLiteral("len")).toInt(), 1000);
        EXPECT_EQ(sent[i].value(QStringLiteral("userId")), QVariant(QStringLiteral("u")));
        EXPECT_EQ(sent[i].value(QStringLiteral("policy")).toInt(), 7);
        EXPECT_EQ(sent[i].value(QStringLiteral("kid")).toString(), world().box().sourceToken());
    }
    server.clearRequests();
    response = list(50);
    EXPECT_EQ(listOf(response).size(), 50);
    sent = bodies();
    // The page came back full, which would make a share list ask for more. Here a given len means
    // exactly one page, so one request is all.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value(QStringLiteral("len")).toInt(), 50);
    EXPECT_EQ(handle()->allCopyMoveTaskList().size(), 50);
}

TEST_F(StandInBoxTest, ListsThatNeverEndStopAtTheirPageBound)
{
    KVConfig::instance().setValue(QStringLiteral("transfer/maxListPages"), QStringLiteral("3"));
    // With a million rows no page comes back short within the bound, so only the limit of 3 pages
    // ends the fetch. It then reports a failure and not a shortened list.
    total = 1000000;
    EXPECT_EQ(list(0)->responseCode, -10001);
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(handle()->allCopyMoveTaskList().size(), 3000); // what came stays until the next fetch
}

TEST_F(StandInBoxTest, CopyMoveRowsAndBadAnswers)
{
    // The text is captured by value, so it is still there when the server calls the answer later.
    // The request is ignored, so each page of a fetch would get the same rows.
    const auto reply = [](const QByteArray &json) {
        return [json](const QVariantMap &) { return HttpResponse::json(json); };
    };
    answer = reply(R"({"error_code":0,"data":{"taskList":[{"type":3,"status":"2","taskId":12,"isEfs":5,
        "completedBytes":1024,"completedFiles":2,"totalFiles":3,"completed_dirs":1,"samePartitionMove":1,
        "title":"t","consumeTime":9,"addTime":100,"completedTime":109,"isDir":2,"desPath":"/d","speed":77,"err":6,
        "errList":[{"err":2,"isDir":1,"path":"/a"},"junk",{"err":"x","path":7}]},{"taskId":"13"}]}})");
    auto response = list(10);
    ASSERT_EQ(response->responseCode, 0);
    const auto rows = listOf(response);
    ASSERT_EQ(rows.size(), 2);
    const auto &row = *rows[0];
    EXPECT_EQ(row.taskType, 3u);
    EXPECT_EQ(row.taskStatus, 0u); // a status given as text is no number
    EXPECT_EQ(row.taskId, 12);
    // The box sent 5, but the field is only a flag and reads as 1.
    EXPECT_EQ(row.is_efs_task, 1);
    EXPECT_EQ(row.completed_bytes, 1024u);
    EXPECT_EQ(row.completed_fileCount, 2);
    EXPECT_EQ(row.total_fileCount, 3);
    EXPECT_EQ(row.completed_dirs, 1);
    EXPECT_EQ(row.same_partition_move, 1);
    EXPECT_EQ(row.consume_time, 9);
    EXPECT_EQ(row.add_time, 100);
    EXPECT_EQ(row.startTime, 100);
    EXPECT_EQ(row.completed_time, 109);
    EXPECT_FALSE(row.sourceFileIsDir); // only 1 means a folder
    EXPECT_EQ(row.speed, 77u);
    EXPECT_EQ(row.errorCode, 6);
    // Of the three entries, the text "junk" is dropped because it is not an object. The entry with
    // the wrong types stays, with 0 and a null path in place of what could not be read.
    ASSERT_EQ(row.errList.size(), 2);
    EXPECT_EQ(row.errList[0]->errCode, 2);
    EXPECT_EQ(row.errList[0]->isDir, 1);
    EXPECT_EQ(row.errList[0]->path, QStringLiteral("/a"));
    EXPECT_EQ(row.errList[1]->errCode, 0);
    EXPECT_TRUE(row.errList[1]->path.isNull());
    EXPECT_EQ(rows[1]->taskId, 0); // an id given as text is no id

    // A malformed list fails as a whole and is not cut down to its good rows, while an error of
    // the box keeps its own code. The 50 MB answer is valid JSON with error_code 0 and an empty
    // list, so only its size can be the reason for the -10001.
    const struct
    {
        const char *name;
        QByteArray body;
        qint64 code;
    } bad[] = {
        {"taskList not an array", R"({"error_code":0,"data":{"taskList":{"taskId":1}}})", -10001},
        {"a row that is not an object", R"({"error_code":0,"data":{"taskList":[{"taskId":1},3]}})", -10001},
        {"not JSON", "<<<", -10001},
        {"a box error", R"({"error_code":10400,"msg":"no"})", 10400},
        {"a 50 MB answer", QByteArray(R"({"error_code":0,"data":{"taskList":[],"pad":")") + QByteArray(50 << 20, 'x')
                               + QByteArray(R"("}})"),
         -10001},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        {
            // The braces release the lock before the fetch. The handler needs the same mutex to
            // answer, so holding it while waiting for the response would block both sides.
            QMutexLocker locker(&mutex);
            answer = reply(c.body);
        }
        response = list(10);
        EXPECT_EQ(response->responseCode, c.code);
        // For these two the response must carry no data at all, so that a caller cannot mistake
        // half a list for the whole one.
        if (QByteArray(c.name).startsWith("taskList") || QByteArray(c.name).startsWith("a row")) {
            EXPECT_FALSE(response->responseData.isValid());
        }
    }
    // Without a taskList the list is simply empty.
    {
        QMutexLocker locker(&mutex);
        answer = reply(R"({"error_code":0,"data":{}})");
    }
    // The missing list counts as an empty page, which is short, so even a fetch of everything ends
    // here without an error.
    response = list(0);
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_TRUE(listOf(response).isEmpty());
}

TEST_F(StandInBoxTest, ShareRowsWithWrongTypes)
{
    // The share address is added to the same server, which otherwise knows only the copy-move
    // list. Two rows are fewer than the 10 asked for, so one page is enough.
    server.route("POST", QStringLiteral("/device/v1/share/task_list"), [](const HttpRequest &) {
        return HttpResponse::json(R"({"error_code":0,"data":{"taskList":[
            {"taskId":42,"status":"1","size":-5,"isDir":true,"name":7,"speed":1e20},
            {"shareKey":"k"}]}})");
    });
    const auto response = kv::test::runOnce(
        [](KVResponseBlock done) { handle()->getUncompletedTasksWithSort(0, 0, 10, std::move(done)); }).response;
    ASSERT_EQ(response->responseCode, 0);
    const auto rows = listOf(response);
    ASSERT_EQ(rows.size(), 2);
    // A share id is text, so the number 42 is taken over as "42". The copy-move rows work the
    // other way round: their id is a number, and one given as text reads as 0.
    EXPECT_EQ(rows[0]->bt_taskId, QStringLiteral("42"));
    EXPECT_EQ(rows[0]->backgroundTaskStatus, 0u);
    // The field has no sign, so a size of -5 becomes 0. Converted directly, it would wrap round to
    // a huge number.
    EXPECT_EQ(rows[0]->total_bytes, 0u);
    EXPECT_TRUE(rows[0]->bt_name.isNull());
    // 1e20 is beyond the largest unsigned 64-bit number, about 1.8e19, and reads as 0.
    EXPECT_EQ(rows[0]->speed, 0u);
    EXPECT_TRUE(rows[1]->bt_taskId.isNull()); // a row without an id keeps none
    EXPECT_EQ(rows[1]->shareKey, QStringLiteral("k"));
}

} // namespace
