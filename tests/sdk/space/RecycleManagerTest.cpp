// The recycle bin against the simulated world: routing by the box's flags and the route
// switch, the list and its first-page cache, the keep time, cloud tasks with their polls,
// failures and cancels, and engine tasks with their progress events.

#include "platform/core/NotificationCenter.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/space/KVRecycleHandle.h"
#include "sdk/space/KVRecycleManager.h"
#include "sim/box/SimBoxFiles.h"
#include "tests/sdk/files/FilesWorld.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>

#include <limits>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using kv::test::Answers;
using kv::test::runOnce;

// Fixture tests start with a simulated box whose bin holds three entries, call the manager with a
// callback, and compare the answer with the requests recorded on the way and with the bin itself.
// Calls with a single answer go through runOnce, while tasks feed a shared Answers object that
// gathers statuses from polls or engine events. Flags on the manager pick the road, so they are
// set before the call they should affect. Answers arrive through the event loop, which is why the
// tests spin it while they wait. The parser test needs none of this and works on plain data.
void settle(int ms)
{
    // A nested loop keeps timers and queued callbacks running during the wait. A plain sleep would
    // hold them back, and a check that nothing more happened would then prove nothing.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Data of another type gives an empty list and no error, so callers check the size before they
// index. The response itself must not be null.
QList<KVFileInfoPtr> itemsOf(const KVResponseInfoPtr &response)
{
    return response->responseData.value<QList<KVFileInfoPtr>>();
}

// Adds a filled bin and a pointer to the recycle manager to the files world. The tests count on
// exactly three entries at the start.
class RecycleManagerTest : public kv::test::FilesWorld
{
public:
    void SetUp() override
    {
        // The base has to run first, because the manager and the simulated box used below come
        // from it.
        FilesWorld::SetUp();
        recycle = manager()->recycleManager();
        ASSERT_NE(recycle, nullptr);
        ASSERT_NE(manager()->normalDataManager(), nullptr);
        // Three items in the bin, newest first: notes, then the picture, then the folder.
        put(QStringLiteral("/Old/x.txt"), "x");
        // The order of removal fixes the order of the list: /Old goes first and /notes.txt last,
        // so the notes are entry 0 and mid(0, 2) picks the notes and the picture.
        for (const char *path : {"/Old", "/Photos/a.jpg", "/notes.txt"})
            ASSERT_EQ(bin().remove(QString::fromLatin1(path)), kv::sim::SimBoxFiles::Result::Ok);
    }
    void TearDown() override
    {
        // A failed ASSERT can leave the routing test in the middle of a round with the gateway
        // flag still on. TearDown runs on that path too and puts the flag back.
        manager()->setIsSupportNetworkApi(false);
        FilesWorld::TearDown();
    }

    kv::sim::SimBoxFiles &bin() { return world().boxState()->files(); }
    // The paths keep the order of the bin's entries and are handed to the delete and restore calls
    // as they are.
    QStringList binPaths()
    {
        QStringList paths;
        for (const auto &entry : bin().recycleEntries())
            paths.append(entry.path);
        return paths;
    }
    bool onBox(const QString &path) { return bin().entry(path).has_value(); }

    // Borrowed from manager() in SetUp and not deleted here.
    KVRecycleManager *recycle = nullptr;
};

// ---- routing

struct RouteCase
{
    const char *name;
    bool gateway;   // isSupportNetworkApi
    bool restApi;   // isResetApi
    bool reachable; // the route switch can reach the box
    const char *expected; // "rest", "engine" or "failure"
};

// Each case lists the bin, reads the keep time and sets it. The road is then told from the traces
// of the list call: a recorded REST request, an engine call, or neither.
TEST_F(RecycleManagerTest, RuleAChoosesRestEngineOrFailure)
{
    const RouteCase cases[] = {
        {"gateway box", true, false, false, "rest"},
        {"box with a REST interface", false, true, true, "rest"},
        {"box without one", false, false, true, "engine"},
        {"failed switch", false, true, false, "failure"},
    };
    // Kept from before the loop and set again in each round. The first case already puts the box
    // out of reach, and without this the second one, marked reachable, would start with that
    // device.
    const auto device = manager()->currentConnectDevice();
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        manager()->setCurrentConnectDevice(device);
        if (!c.reachable)
            unreachableBox();
        manager()->setIsSupportNetworkApi(c.gateway);
        manager()->setIsResetApi(c.restApi);
        // The checks below ask whether a request or engine call exists at all, so leftovers of an
        // earlier round would show up as a second road.
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        sim->clearCalls();
        // Taken before this round's own set call. The first REST round leaves 7 behind, so the
        // second one expects to read 7 and not the value the box started with.
        const qint64 keptBefore = bin().surviveTime();

        const auto list = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListWithSort(0, 0, 20, done); });
        const auto keep = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileSurviveTime(done); });
        const auto set = runOnce([&](KVResponseBlock done) { recycle->setRecycleFileSurviveTime(7, done); });
        const bool rest = !sent(QStringLiteral("get_recycle_file_list")).isEmpty();
        const bool engine = !sim->calls(QStringLiteral("ppcAcquireRecycleFileListWithOffset")).isEmpty();
        // Without a road nothing may go out, yet each of the three calls still answers, and under
        // its own command number: 866 for the list, 870 for reading the keep time, 871 for setting
        // it.
        if (QLatin1String(c.expected) == QLatin1String("failure")) {
            EXPECT_FALSE(rest);
            EXPECT_FALSE(engine);
            EXPECT_EQ(list.response->responseCode, -10001);
            EXPECT_EQ(list.response->requestCommand, 866);
            EXPECT_EQ(keep.response->requestCommand, 870);
            EXPECT_EQ(set.response->requestCommand, 871);
            continue;
        }
        EXPECT_EQ(rest, QLatin1String(c.expected) == QLatin1String("rest"));
        EXPECT_EQ(engine, QLatin1String(c.expected) == QLatin1String("engine"));
        EXPECT_EQ(list.response->responseCode, 0);
        // This has to stop the test on a mismatch: value(0) of an empty list is a null pointer,
        // and the next line dereferences it.
        ASSERT_EQ(itemsOf(list.response).size(), 3);
        EXPECT_EQ(itemsOf(list.response).value(0)->name, QStringLiteral("notes.txt"));
        EXPECT_EQ(keep.response->responseCode, 0);
        EXPECT_EQ(set.response->responseCode, 0);
        if (rest) {
            // The read was answered before the set call ran, so it must give the old value, while
            // the box itself holds the new one by now.
            EXPECT_EQ(keep.response->responseData.toLongLong(), keptBefore);
            EXPECT_EQ(bin().surviveTime(), 7);
            const auto route = sent(QStringLiteral("get_recycle_file_list")).value(0).target;
            // The two REST roads differ in the form of the address: the gateway has the call's
            // name in the path and a token in the query, the box has one path and names the call
            // in opt.
            EXPECT_TRUE(c.gateway ? route.contains(QStringLiteral("/v1/basic/file/get_recycle_file_list?accessToken="))
                                  : route.endsWith(QStringLiteral("/v1/basic/file?opt=get_recycle_file_list")))
                << route.toStdString();
        }
    }
}

// Four rounds cross cloud tasks on and off with a box in and out of reach. Unlike the list calls,
// the command has to leave in all four, so reachability changes only what is checked afterwards.
TEST_F(RecycleManagerTest, RuleBStartsACloudTaskOrSendsTheCommandEvenAfterAFailedSwitch)
{
    for (const bool cloud : {true, false}) {
        for (const bool reachable : {true, false}) {
            SCOPED_TRACE(testing::Message() << "cloud tasks " << cloud << ", reachable " << reachable);
            manager()->setIsSupportNetworkApi_Three(cloud);
            if (!reachable)
                unreachableBox();
            world().cloud().http().clearRequests();
            sim->clearCalls();
            auto progress = std::make_shared<Answers>();
            recycle->clearRecycleFileListWithProgressHandle(Answers::progress(progress));
            // Waits for a trace on either road, so that a command on the wrong one fails the two
            // checks below with a clear message and not by running out of time.
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return !sent(QStringLiteral("clearRecycle")).isEmpty()
                    || !sim->calls(QStringLiteral("ppcClearRecycleFileListWithTaskFlag")).isEmpty();
            }));
            // Exactly one road may be used. With cloud tasks on, the request list is filled and
            // the engine's is empty; with them off the two swap.
            EXPECT_EQ(sent(QStringLiteral("/ota/v1/device/clearRecycle")).isEmpty(), !cloud);
            EXPECT_EQ(sim->calls(QStringLiteral("ppcClearRecycleFileListWithTaskFlag")).isEmpty(), cloud);
            if (cloud && reachable) {
                // The cloud task goes through its polls to the end; the bin is empty then.
                ASSERT_TRUE(kv::test::waitUntil([&] { return progress->statuses.contains(2); }, 10000));
                EXPECT_TRUE(binPaths().isEmpty());
                EXPECT_EQ(recycle->networkTaskCount(), 0);
                // Fill it again for the next rounds.
                put(QStringLiteral("/notes.txt"), "again");
                // Only the removal brings the file into the bin; putting it on the box is just the
                // step before.
                bin().remove(QStringLiteral("/notes.txt"));
            }
            // Only one of the four rounds has waited for its end above. The others must still show
            // that the callback is reached at least once.
            ASSERT_TRUE(kv::test::waitUntil([&] { return progress->count() >= 1; }, 10000));
            EXPECT_TRUE(progress->allOnMainThread);
            // Lets answers that are still under way arrive now, before the next round clears the
            // records and reads them as its own.
            settle(200);
            // The address is changed on a copy, which then becomes the current device. This brings
            // the box back within reach for the round that follows an unreachable one.
            const auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
            device->ip = kv::sim::SimWorld::kBoxAddress.toString();
            manager()->setCurrentConnectDevice(device);
        }
    }
}

// ---- list and cache

TEST_F(RecycleManagerTest, FirstPageIsCachedAndLaterPagesOrFailuresAreNot)
{
    manager()->setIsResetApi(true);
    // Nothing has been fetched yet. A miss is a failure without data, so a caller can tell it from
    // a stored page that happens to be empty.
    const auto missed = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListFromCacheWithSort(0, 0, 2, done); });
    EXPECT_EQ(missed.response->responseCode, -10001);
    EXPECT_FALSE(missed.response->responseData.isValid());

    // Offset 20 lies past the three entries, and the call still succeeds. That makes it a fair
    // check: the page is left out of the cache for its offset and not for an error.
    const auto later = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListWithSort(0, 20, 2, done); });
    EXPECT_EQ(later.response->responseCode, 0);
    // Gives a pending write time to land. Without the wait, a page stored by mistake could arrive
    // after the check and go unnoticed.
    waitForCache();
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListFromCacheWithSort(0, 20, 2, done); })
                  .response->responseCode,
              -10001);

    const auto first = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListWithSort(0, 0, 2, done); });
    ASSERT_EQ(first.response->responseCode, 0);
    const auto cached = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListFromCacheWithSort(0, 0, 2, done); });
    ASSERT_EQ(cached.response->responseCode, 0);
    // Built from the same sort, offset and length as the request above, so it names the page that
    // was just stored and lets the test look at the raw text.
    const QString key = KVRecycleHandle::cacheRecycleListKeyWithParam(
        {{QStringLiteral("sort_type"), 0}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 2}});
    ASSERT_FALSE(key.isEmpty());
    // What is kept is the box's raw list, not the whole answer data.
    const QJsonDocument stored = QJsonDocument::fromJson(KVPPCEngine::acquireCachePageDataWithKey(key).value_or(QString()).toUtf8());
    // A page that was not stored comes back as empty text here, which parses to a null document,
    // so this line also fails when nothing was written.
    ASSERT_TRUE(stored.isArray());
    EXPECT_EQ(stored.array().size(), 2);
    ASSERT_EQ(itemsOf(cached.response).size(), 2);
    for (int i = 0; i < 2; ++i) {
        // Both lists went through the parser, one from the answer and one from the stored text, so
        // equal paths at equal positions show that order and fields survive the storage.
        EXPECT_EQ(itemsOf(cached.response)[i]->path, itemsOf(first.response)[i]->path);
        EXPECT_EQ(itemsOf(cached.response)[i]->original_path, itemsOf(first.response)[i]->original_path);
    }
    EXPECT_EQ(itemsOf(first.response)[0]->original_path, QStringLiteral("/notes.txt"));
    EXPECT_GT(itemsOf(first.response)[0]->dtime, 0u);

    // A failed first page leaves the stored one alone.
    kv::sim::RouteScript broken;
    broken.response = kv::sim::HttpResponse::text("garbage", 500);
    world().box().http().script(QStringLiteral("/cloud/v1/basic/file"), broken);
    const auto failed = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListWithSort(0, 0, 2, done); });
    EXPECT_NE(failed.response->responseCode, 0);
    // Removes the scripted 500 so that it cannot answer later requests to the same path.
    world().box().http().clearScripts();
    waitForCache();
    // Two items are still there, so the failed answer neither removed the page nor replaced it.
    EXPECT_EQ(itemsOf(runOnce([&](KVResponseBlock done) {
                          recycle->getRecycleFileListFromCacheWithSort(0, 0, 2, done);
                      }).response)
                  .size(),
              2);

    // A damaged stored page, or one that holds no list, is a miss.
    for (const QString &damaged : {QStringLiteral("not json"), QStringLiteral("{\"file_list\":[]}"), QStringLiteral("")}) {
        // Each round overwrites the same key. The object with file_list is valid JSON, but the
        // cache holds the bare array, so even this wrapped form counts as a miss.
        KVPPCEngine::cachePageDataWithKey(key, damaged);
        const auto read = runOnce([&](KVResponseBlock done) { recycle->getRecycleFileListFromCacheWithSort(0, 0, 2, done); });
        EXPECT_EQ(read.response->responseCode, -10001) << damaged.toStdString();
    }

    // Without a user there is no key: nothing is stored.
    manager()->setCloudAccountUserId(QString());
    EXPECT_TRUE(KVRecycleHandle::cacheRecycleListKeyWithParam({}).isNull());
}

// Seven rows go in and four come out. The plain text, the path with a parent step and the path
// with a null character are dropped, and the rows around them are still read.
TEST(RecycleParser, ItemsComeFromTheBoxRowsAndBadRowsAreLeftOut)
{
    const QVariantList rows{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("a/b/c.mp4")}, {QStringLiteral("is_dir"), 0},
                    {QStringLiteral("size"), 12}, {QStringLiteral("dtime"), 5}, {QStringLiteral("mtime"), 4},
                    {QStringLiteral("original_path"), QStringLiteral("/a/b/c.mp4")}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/bin/Folder")}, {QStringLiteral("is_dir"), 1}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/bin/t.jpg")}, {QStringLiteral("is_dir"), QStringLiteral("1")},
                    {QStringLiteral("size"), -3}},
        QStringLiteral("not a row"),
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/bin/../etc/passwd")}},
        QVariantMap{{QStringLiteral("path"), QString(QStringLiteral("/bin/a") + QChar(u'\0') + QStringLiteral("b"))}},
        QVariantMap{{QStringLiteral("path"), 42}},
    };
    const QList<KVFileInfoPtr> items = KVRecycleHandle::parserRecycleListDir(rows);
    // The rows that stay are the first, second, third and seventh. So items[3] below is the row
    // whose path is the number 42, not the fourth row of the input.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->name, QStringLiteral("c.mp4"));
    // The row carries no type of its own, and is_dir is 0, so the type has to come from the path.
    EXPECT_EQ(items[0]->fileType, 1u);
    EXPECT_EQ(items[0]->size, 12u);
    EXPECT_EQ(items[0]->dtime, 5u);
    EXPECT_EQ(items[0]->mtime, 4u);
    EXPECT_EQ(items[0]->original_path, QStringLiteral("/a/b/c.mp4"));
    // The folder flag decides here, as the path has no extension to go by. It also sets the cover
    // picture's name.
    EXPECT_EQ(items[1]->fileType, 6u);
    EXPECT_EQ(items[1]->defaultCoverImgName, QStringLiteral("file_folder"));
    EXPECT_EQ(items[2]->fileType, 3u); // a text "is_dir" is no folder flag
    // The row says -3. A plain conversion to an unsigned size would give a huge number, so a
    // negative size is read as 0.
    EXPECT_EQ(items[2]->size, 0u);
    // A numeric path is turned into its text and kept, where a strict check for a string would
    // have lost the row.
    EXPECT_EQ(items[3]->path, QStringLiteral("42"));
    // Input that is no list gives no items and no error, whether it is text or an object.
    EXPECT_TRUE(KVRecycleHandle::parserRecycleListDir(QStringLiteral("file_list")).isEmpty());
    EXPECT_TRUE(KVRecycleHandle::parserRecycleListDir(QVariantMap()).isEmpty());
}

// ---- cloud tasks

TEST_F(RecycleManagerTest, CloudDeleteReportsEachPollAndEndsWithTheEntryGone)
{
    manager()->setIsSupportNetworkApi_Three(true);
    // With one entry handled per poll, three paths need three polls, which makes the sequence of
    // statuses below predictable.
    world().cloudFileTasks().setPace(kv::sim::SimCloudFileTasks::Pace::OnePerPoll);
    const QStringList paths = binPaths();
    auto progress = std::make_shared<Answers>();
    recycle->deleteRecycleFileList(paths, Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->statuses.contains(2); }, 10000));
    // After the first and second poll the task is still running and reports 1; the third handles
    // the last path and reports 2.
    EXPECT_EQ(progress->statuses, (QList<qint64>{1, 1, 2}));
    // The delete mark belongs to the final answer only; the first answer, sent while the task
    // runs, must not carry it.
    EXPECT_TRUE(progress->last()->isResponseFromDelete);
    EXPECT_FALSE(progress->responses[0]->isResponseFromDelete);
    const QVariantMap data = progress->last()->responseData.toMap();
    EXPECT_EQ(data.value(QStringLiteral("status")).toInt(), 2);
    EXPECT_EQ(data.value(QStringLiteral("cur_progress")).toInt(), 3);
    EXPECT_EQ(data.value(QStringLiteral("total_progress")).toInt(), 3);
    EXPECT_EQ(data.value(QStringLiteral("taskFlag")).toString(), progress->last()->taskFlagString);
    // By the time the final answer is seen the manager has dropped the task, so the id it carries
    // can no longer be looked up.
    EXPECT_FALSE(recycle->hasNetworkTask(progress->last()->taskFlagString));
    EXPECT_TRUE(progress->allOnMainThread);
    EXPECT_TRUE(binPaths().isEmpty());
    const auto start = sent(QStringLiteral("deleteRecycleFileList")).value(0);
    EXPECT_EQ(bodyOf(start).value(QStringLiteral("kid")).toString(), world().box().sourceToken());
}

TEST_F(RecycleManagerTest, ADeleteWithoutACallbackStillPollsToTheEnd)
{
    manager()->setIsSupportNetworkApi_Three(true);
    world().cloudFileTasks().setPace(kv::sim::SimCloudFileTasks::Pace::OnePerPoll);
    // Two of the three entries and no callback. The test can follow the task only through the
    // cloud's poll counter and the manager's task count.
    recycle->deleteRecycleFileList(binPaths().mid(0, 2), nullptr);
    ASSERT_TRUE(kv::test::waitUntil([&] { return world().cloudFileTasks().polls() == 2; }, 10000));
    // The cloud counts a poll before the manager has dealt with its answer, so the end of the task
    // needs a wait of its own.
    ASSERT_TRUE(kv::test::waitUntil([&] { return recycle->networkTaskCount() == 0; }));
    EXPECT_EQ(binPaths().size(), 1);
}

TEST_F(RecycleManagerTest, ThreeFailedPollsCancelTheTaskOnceAndStopPolling)
{
    manager()->setIsSupportNetworkApi_Three(true);
    // An endless task cannot finish by itself, so only the failed polls can bring it to an end.
    world().cloudFileTasks().makeNextTaskEndless();
    // True stands for a failing poll, so the first, third and fifth fail. Successes lie in
    // between, and the fifth still ends the task: failures are added up, and a good poll does not
    // reset the count.
    world().cloudFileTasks().scriptPolls({true, false, true, false, true});
    auto progress = std::make_shared<Answers>();
    recycle->restoreRecycleFileList(binPaths(), Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->statuses.contains(3); }, 10000));
    // A further poll or a second cancel would show up during this wait. The counts below are exact
    // for that reason.
    settle(2500);
    EXPECT_EQ(world().cloudFileTasks().polls(), 5);
    // Five polls give three answers: the two good polls report 1, the first two failures report
    // nothing, and the third failure reports 3.
    EXPECT_EQ(progress->statuses, (QList<qint64>{1, 1, 3}));
    EXPECT_NE(progress->last()->responseCode, 0);
    EXPECT_EQ(world().cloudFileTasks().cancelledTasks().size(), 1);
    EXPECT_EQ(recycle->networkTaskCount(), 0);
    EXPECT_EQ(binPaths().size(), 3); // nothing was restored
}

TEST_F(RecycleManagerTest, RefusedTasklessOrPathlessStartsEndOnceWithoutPolling)
{
    manager()->setIsSupportNetworkApi_Three(true);
    auto progress = std::make_shared<Answers>();
    // The clear command is answered, but without a task id. With nothing to poll for, this has to
    // end as a failure and not as a task that runs on silently.
    world().cloudFileTasks().omitNextTaskId();
    recycle->clearRecycleFileListWithProgressHandle(Answers::progress(progress));
    // Missing paths are refused before anything is sent, which the two empty request lists below
    // confirm. All three calls share one Answers object, so three answers mean one for each.
    recycle->deleteRecycleFileList(std::nullopt, Answers::progress(progress));
    recycle->restoreRecycleFileList(std::nullopt, Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->count() == 3; }));
    // A second answer or a stray poll would turn up during this wait and break the exact counts.
    settle(1300);
    EXPECT_EQ(progress->count(), 3);
    EXPECT_EQ(progress->statuses, (QList<qint64>{3, 3, 3}));
    for (const auto &response : progress->responses)
        EXPECT_EQ(response->responseCode, -10001);
    EXPECT_EQ(world().cloudFileTasks().polls(), 0);
    EXPECT_TRUE(sent(QStringLiteral("deleteRecycleFileList")).isEmpty());
    EXPECT_TRUE(sent(QStringLiteral("restoreRecycle")).isEmpty());
    EXPECT_EQ(binPaths().size(), 3);
}

TEST_F(RecycleManagerTest, RestoringTwoItemsThroughTheCloudPutsThemBack)
{
    manager()->setIsSupportNetworkApi_Three(true);
    const QStringList two = binPaths().mid(0, 2); // notes and the picture
    auto progress = std::make_shared<Answers>();
    recycle->restoreRecycleFileList(two, Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->statuses.contains(2); }, 10000));
    EXPECT_TRUE(onBox(QStringLiteral("/notes.txt")));
    EXPECT_TRUE(onBox(QStringLiteral("/Photos/a.jpg")));
    // Only the folder was left out of the call, so it alone remains in the bin.
    EXPECT_EQ(binPaths().size(), 1);
}

TEST_F(RecycleManagerTest, CancelStopsFollowingTheTask)
{
    manager()->setIsSupportNetworkApi_Three(true);
    // The task must still be running when the cancel arrives; one that ended by itself would hide
    // whether the cancel did anything.
    world().cloudFileTasks().makeNextTaskEndless();
    auto progress = std::make_shared<Answers>();
    recycle->deleteRecycleFileList(binPaths(), Answers::progress(progress));
    // The task id is known to the test only from an answer, so the first progress report has to
    // come before the cancel.
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->count() == 1; }, 5000));
    const QString taskId = progress->last()->taskFlagString;
    ASSERT_TRUE(recycle->hasNetworkTask(taskId));
    const auto cancelled = runOnce([&](KVResponseBlock done) { recycle->cancelRecycleTaskId(taskId, done); });
    EXPECT_EQ(cancelled.response->responseCode, 0);
    EXPECT_FALSE(recycle->hasNetworkTask(taskId));
    EXPECT_EQ(world().cloudFileTasks().cancelledTasks(), QStringList{taskId});
    // Read after the cancel was answered, so polls sent earlier are already in the number. The
    // manager must add none during the wait that follows.
    const int polls = world().cloudFileTasks().polls();
    settle(1500);
    EXPECT_EQ(world().cloudFileTasks().polls(), polls);
    // A task id the manager cannot carry is refused at once.
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { recycle->cancelRecycleTaskId(QVariantList(), done); })
                  .response->responseCode,
              -10001);
}

// ---- engine tasks

TEST_F(RecycleManagerTest, EngineProgressReachesTheCallbackByTaskFlagUntilItEnds)
{
    // The engine's events are held back until deliverEvents(). The test can then post its own
    // events in between, without a real end event removing the handler first.
    sim->setEventDelivery(kv::sim::SimTestControl::EventDelivery::Manual);
    auto progress = std::make_shared<Answers>();
    recycle->clearRecycleFileListWithProgressHandle(Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->pendingEventCount() >= 1; }));
    // The flag is the first argument of the engine's command. Handlers are looked up by its text
    // form, while the events carry it as a number.
    const QString flag =
        QString::number(sim->calls(QStringLiteral("ppcClearRecycleFileListWithTaskFlag")).value(0).arguments.value(0).toInt());
    ASSERT_TRUE(kv::test::waitUntil([&] { return recycle->hasTaskProgressHandler(flag); }));
    // The engine's own answer to the command, as it ends, comes first; it reaches the main
    // thread in its own time.
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->count() >= 1; }));
    kv::test::drainEvents();
    // A baseline and not a fixed number: the later checks count from here, so they hold however
    // many answers the command itself has given.
    const int engineAnswers = progress->count();

    // Events of other tasks, or that cannot be read, change nothing.
    auto &center = kv::NotificationCenter::defaultCenter();
    // An unknown flag, data that is no map, and a map without a flag. Two of them even say status
    // 2, which would end the task if the flag were not compared.
    center.post(QStringLiteral("KVFramework_RecycleNotifi"), QVariantMap{{QStringLiteral("taskFlag"), 999999}, {QStringLiteral("status"), 2}});
    center.post(QStringLiteral("KVFramework_RecycleNotifi"), QStringLiteral("x"));
    center.post(QStringLiteral("KVFramework_RecycleNotifi"), QVariantMap{{QStringLiteral("status"), 2}});
    kv::test::drainEvents();
    EXPECT_EQ(progress->count(), engineAnswers);
    EXPECT_TRUE(recycle->hasTaskProgressHandler(flag));

    center.post(QStringLiteral("KVFramework_RecycleNotifi"),
                QVariantMap{{QStringLiteral("taskFlag"), flag.toInt()}, {QStringLiteral("status"), 1}});
    kv::test::drainEvents();
    ASSERT_EQ(progress->count(), engineAnswers + 1);
    // The baseline count is also the index of the first status after it, so this is the status of
    // the event just posted.
    EXPECT_EQ(progress->statuses.value(engineAnswers), 1);
    EXPECT_EQ(progress->last()->requestCommand, 867);
    EXPECT_EQ(progress->last()->taskFlagString, flag);
    EXPECT_EQ(progress->last()->responseData.toMap().value(QStringLiteral("status")).toInt(), 1);
    // Status 1 means that the task goes on, so the handler has to stay for the events still to
    // come.
    EXPECT_TRUE(recycle->hasTaskProgressHandler(flag));

    // Releases the events held since the command ran. The one with status 2 ends the task and
    // takes the handler away.
    sim->deliverEvents();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !recycle->hasTaskProgressHandler(flag); }));
    // The handler can be gone before the last callback has run on the main thread, so the queue is
    // emptied before the statuses are read.
    kv::test::drainEvents();
    EXPECT_TRUE(progress->statuses.contains(2));
    EXPECT_TRUE(binPaths().isEmpty());
    EXPECT_TRUE(progress->allOnMainThread);
}

} // namespace

namespace {

TEST_F(RecycleManagerTest, ANumericTaskIdIsFollowedAsItsDecimalText)
{
    manager()->setIsSupportNetworkApi_Three(true);
    kv::sim::RouteScript numeric;
    // The id is a JSON number here and not text. It has to be accepted, and then used as the same
    // text in the poll and in the task list.
    numeric.response = kv::sim::HttpResponse::json(R"({"code":0,"msg":"success","data":{"taskId":77}})");
    // Only the one start request gets this answer.
    numeric.times = 1;
    world().cloud().http().script(QStringLiteral("/ota/v1/device/clearRecycle"), numeric);
    auto progress = std::make_shared<Answers>();
    recycle->clearRecycleFileListWithProgressHandle(Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return !sent(QStringLiteral("queryRecycleProgress")).isEmpty(); }));
    EXPECT_EQ(bodyOf(sent(QStringLiteral("queryRecycleProgress")).value(0)).value(QStringLiteral("taskId")),
              QVariant(QStringLiteral("77")));
    // The cloud knows no such task: three failed polls end it.
    ASSERT_TRUE(kv::test::waitUntil([&] { return progress->statuses.contains(3); }, 8000));
    // The failed polls do not report, so the only callback is the final one with status 3.
    EXPECT_EQ(progress->count(), 1);
    EXPECT_FALSE(recycle->hasNetworkTask(QStringLiteral("77")));
}

TEST_F(RecycleManagerTest, HugeOffsetsAndLengthsAnswerAnEmptyPage)
{
    // Both roads take the same input, as each has its own handling of offset and length.
    for (const bool rest : {true, false}) {
        manager()->setIsResetApi(rest);
        const auto page = runOnce([&](KVResponseBlock done) {
            // Offset and length together make 4294967294, which does not fit a signed 32-bit
            // number. A page end worked out in that type would overflow, so an empty page must
            // come back instead.
            recycle->getRecycleFileListWithSort(0, std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::max(), done);
        });
        EXPECT_EQ(page.response->responseCode, 0);
        EXPECT_TRUE(itemsOf(page.response).isEmpty());
    }
}

} // namespace
