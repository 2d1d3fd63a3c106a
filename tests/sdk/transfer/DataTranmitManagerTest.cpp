// The transfer facade: module start, guards and routes of its forwards, download progress
// and the re-posted notifications, against the simulated world.

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sdk/transfer/KVDataTranmitManager.h"
#include "sim/box/SimBoxTasks.h"
#include "tests/sdk/transfer/TransmitSupport.h"
#include "tests/support/Completions.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

using kv::test::Road;

// Gives each test a facade of its own, wired to a send engine of its own, on top of the simulated
// world. Tests choose a road first and then call the facade.
class DataTranmitManagerTest : public kv::test::TransmitWorldFixture
{
protected:
    void SetUp() override
    {
        TransmitWorldFixture::SetUp();
        facade = std::make_unique<KVDataTranmitManager>();
        facade->setSendEngine(&engine);
    }
    void TearDown() override
    {
        // The order matters. An operation still held by a block would never finish, so the wait
        // below would hang without this. Draining afterwards lets completions queued for the main
        // thread run while the facade still exists; only then may the facade and the world go.
        sim->unblockAll();
        engine.queue().waitUntilAllOperationsAreFinished();
        kv::test::drainEvents();
        facade.reset();
        TransmitWorldFixture::TearDown();
    }
    // A box without the gateway and the third REST level, reached through its tunnel;
    // `reachable` decides whether the route switch can find it (no address and no tunnel
    // identity make it fail).
    void onLocalNetwork(bool reachable)
    {
        enter(Road::Lan);
        if (!reachable) {
            // Works on a copy and installs it as the current device, so the record that enter()
            // made is not changed behind the manager's back.
            auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
            device->ip = QString();
            device->device_tutk_uuid = QString();
            manager()->setCurrentConnectDevice(device);
        }
        manager()->setIsSupportNetworkApi_Three(false);
    }
    // A slash is part of any request path, so this counts requests whatever their operation.
    int sentCount() { return static_cast<int>(requestsTo(QStringLiteral("/")).size()); }

    // Declared before the facade, which is given its bare address: members are destroyed in
    // reverse order, so the engine outlives the facade even if TearDown is not reached.
    KVConnectCommandSendEngine engine;
    std::unique_ptr<KVDataTranmitManager> facade;
};

// The standard failure: the command's own number, code -10001 and no data. Operations without a
// command number are checked with -1.
void expectFailure(const KVResponseInfoPtr &response, qint64 number)
{
    EXPECT_EQ(response->requestCommand, number);
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_FALSE(response->responseData.isValid());
}

// While a firmware update runs, the task list reads must fail locally on either road, whereas
// stopping a task must still get through.
TEST_F(DataTranmitManagerTest, FirmwareUpdateStopsTheGuardedReadsOnly)
{
    kv::sim::SimHttpServer service; // a local transfer service that must hear nothing
    ASSERT_TRUE(service.start());
    const QString port = QString::number(service.port());
    manager()->setUpdatingFW(true);
    for (Road road : {Road::Gateway, Road::Lan}) {
        SCOPED_TRACE(kv::test::roadName(road));
        enter(road);
        // The two sorted lists answer with their command numbers 1000 and 1001, the three reads of
        // the network interface with -1.
        const struct
        {
            qint64 number;
            std::function<void(KVResponseBlock)> call;
        } guarded[] = {
            {1000, [&](KVResponseBlock done) { facade->getUncompletedTasksWithSort(0, 0, 20, std::move(done)); }},
            {1001, [&](KVResponseBlock done) { facade->getCompletedTasksWithSort(0, 0, 20, std::move(done)); }},
            {-1, [&](KVResponseBlock done) {
                 facade->useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(port, {}, std::move(done));
             }},
            {-1, [&](KVResponseBlock done) {
                 facade->useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(port, {}, std::move(done));
             }},
            {-1, [&](KVResponseBlock done) {
                 facade->useNetworkApiGetAllCopyMoveTasksWithUserId(QStringLiteral("u"), 0, 0, 0, std::move(done));
             }},
        };
        for (const auto &c : guarded) {
            expectFailure(kv::test::runOnce(c.call).response, c.number);
            // The same call without a completion must neither crash on the empty block nor slip
            // past the guard and send something.
            c.call(nullptr); // a nil completion hears nothing
        }
        // Lets anything queued by the calls above run first, so that a late send would be seen by
        // the counts below.
        kv::test::drainEvents();
        EXPECT_EQ(sentCount(), 0);
        EXPECT_TRUE(service.requests().isEmpty());

        // The unguarded calls go on.
        const auto stopped = kv::test::runOnce(
            [&](KVResponseBlock done) { facade->stopTasks({QStringLiteral("bt-1")}, std::move(done)); });
        // The update flag is still set here, so success shows that stopTasks does not look at it.
        EXPECT_EQ(stopped.response->responseCode, 0) << stopped.response->responseMessage.toStdString();
        EXPECT_EQ(requestsTo(QStringLiteral("stop_tasks")).size(), 1);
        // The next road starts with the expectation that nothing was sent, so this round's stop
        // request has to be forgotten.
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        leave();
    }
}

// Without the third REST level an operation on share tasks prepares a route first. If that fails,
// the caller gets the failure under the operation's number; if it succeeds, the request goes to
// the box by REST.
TEST_F(DataTranmitManagerTest, ShareTasksWithoutTheThirdLevelTakeTheRouteFirst)
{
    world().box().tasks().addShareTask({});
    const QString id = world().box().tasks().shareTasks().first().taskId;
    onLocalNetwork(false);
    sim->clearCalls();
    auto outcome = kv::test::runOnce([&](KVResponseBlock done) { facade->delTasks({id}, std::move(done)); });
    expectFailure(outcome.response, 1010);
    // The failure came from the route switch, before a request was made, so the task is still on
    // the box for the second attempt.
    EXPECT_EQ(sentCount(), 0);

    onLocalNetwork(true);
    outcome = kv::test::runOnce([&](KVResponseBlock done) { facade->delTasks({id}, std::move(done)); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    const auto sent = requestsTo(QStringLiteral("del_tasks"));
    ASSERT_EQ(sent.size(), 1);
    // The query is compared whole, so a parameter added, dropped or moved fails the test.
    EXPECT_EQ(sent.first().rawQuery, QStringLiteral("opt=del_tasks&ssig=57064"));
    EXPECT_EQ(bodyOf(sent.first()).value(QStringLiteral("delFile")).toInt(), 0);
    // Looks at the box's own state, which shows that the request named the right task and not just
    // that it was answered.
    EXPECT_TRUE(world().box().tasks().shareTasks().isEmpty());
    // A REST call, not an engine command.
    for (const auto &call : sim->calls())
        EXPECT_FALSE(call.operation.contains(QStringLiteral("Task"))) << call.operation.toStdString();

    // Each list operation answers its own number when the route fails.
    onLocalNetwork(false);
    using Block = std::function<void(KVResponseBlock)>;
    // One row for each number from 1000 to 1010. The task deleted above may still be named, since
    // none of these calls gets as far as the box.
    const std::vector<std::pair<qint64, Block>> numbered = {
        {1000, [&](KVResponseBlock d) { facade->getUncompletedTasksWithSort(0, 0, 5, std::move(d)); }},
        {1001, [&](KVResponseBlock d) { facade->getCompletedTasksWithSort(0, 0, 5, std::move(d)); }},
        {1002, [&](KVResponseBlock d) { facade->stopTasks({id}, std::move(d)); }},
        {1003, [&](KVResponseBlock d) { facade->stopAllTasksWithCompletion(std::move(d)); }},
        {1004, [&](KVResponseBlock d) { facade->startTasks({id}, std::move(d)); }},
        {1005, [&](KVResponseBlock d) { facade->startAllTasksWithCompletion(std::move(d)); }},
        {1006, [&](KVResponseBlock d) { facade->delAllUncompletedTasksWithCompletion(std::move(d)); }},
        {1007, [&](KVResponseBlock d) { facade->retryAllErrorTasksWithCompletion(std::move(d)); }},
        {1008, [&](KVResponseBlock d) { facade->delAllErrorTasksWithCompletion(std::move(d)); }},
        {1009, [&](KVResponseBlock d) { facade->delAllCompletedTasksWithCompletion(std::move(d)); }},
        {1010, [&](KVResponseBlock d) { facade->delTasks({id}, std::move(d)); }},
    };
    // A forward that reported a neighbour's number would fail only here, because code and data are
    // alike for the whole table.
    for (const auto &[number, call] : numbered)
        expectFailure(kv::test::runOnce(call).response, number);
}

// Runs the same two calls over three roads: no route, the command engine through the tunnel, and
// the REST interface through the gateway.
TEST_F(DataTranmitManagerTest, BackupFolderGoesThroughCommandsWithoutTheThirdLevel)
{
    const auto verify = [&](KVResponseBlock done) {
        facade->verifyBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup/phone"), std::move(done));
    };
    const auto set = [&](KVResponseBlock done) {
        facade->setBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup/phone"), std::move(done));
    };
    // Verify answers as command 848 and set as 847, also when the route fails.
    onLocalNetwork(false);
    expectFailure(kv::test::runOnce(verify).response, 848);
    expectFailure(kv::test::runOnce(set).response, 847);
    // A failed route must stop the command before it reaches the engine. The call counts further
    // down rely on this, since the recorded calls are not cleared in between.
    EXPECT_TRUE(sim->calls(QStringLiteral("ppcVerifyBackupEnvironmentWithPhoneId")).isEmpty());

    onLocalNetwork(true);
    auto outcome = kv::test::runOnce(verify);
    EXPECT_EQ(outcome.response->requestCommand, 848);
    // The verdict travels as the response's data, the number 1, and not as its code.
    EXPECT_EQ(outcome.response->responseData, QVariant(1));
    outcome = kv::test::runOnce(set);
    EXPECT_EQ(outcome.response->requestCommand, 847);
    EXPECT_EQ(outcome.response->responseCode, 0);
    // Exactly one call each, from the reachable road alone.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcVerifyBackupEnvironmentWithPhoneId")).size(), 1);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcSetBackupEnvironmentWithPhoneId")).size(), 1);
    // Without the third level neither call may fall back to HTTP.
    EXPECT_EQ(sentCount(), 0);

    // With the third level the box's REST interface answers, through the gateway.
    enter(Road::Gateway);
    outcome = kv::test::runOnce(verify);
    // The same value as by the engine, so a caller need not know which route was taken.
    EXPECT_EQ(outcome.response->responseData, QVariant(1));
    EXPECT_EQ(requestsTo(QStringLiteral("/gateway/api/v1/basic/file/verify_backup_path")).size(), 1);
    // Still the one engine call of the earlier road, so this answer came by REST alone.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcVerifyBackupEnvironmentWithPhoneId")).size(), 1);
}

// A device manager of the test's own, so the facade it makes goes with it.
class OwnDeviceManager : public KVDeviceManager
{
public:
    // The public constructor lets a test keep an instance on its stack, apart from the shared
    // manager.
    OwnDeviceManager() = default;
};

// Follows the transfer module through a failed start, a refused start, a good start and its end.
// The identity of a box file may be had only while the module runs and the private service is on.
TEST_F(DataTranmitManagerTest, ModuleStartSetsTheBufferAndTheIdentityFollowsTheModule)
{
    manager()->setIsSupportUploadDownload_networkApi(true);
    const QString path = QStringLiteral("/docs/a.txt");
    // The engine names the local source of the box file by an asset of its own.
    sim->script<QString>(QStringLiteral("ppcAcquireTransferIdentifyWithRemotepath"), [](const QVariantList &) {
        return KVSDKTools::srcPathWithNormalTaskAssetIdentifier(QStringLiteral("asset-42"), QStringLiteral("a.txt"));
    });
    OwnDeviceManager device;
    // Comes before the facade is asked for, since the manager hands out its transfer facade only
    // with the private service started.
    device.setPrivateServiceIsStart(true);
    KVDataTranmitManager *transmit = device.dataTransmitManager();
    ASSERT_TRUE(transmit);
    const auto adapter = device.connectEngine()->implementation();

    // Makes the local HTTP server fail to start, and with it the module.
    sim->scriptCode(QStringLiteral("ppcInitHttpServerWithPort"), 9);
    auto result = transmit->startTransmitModuleWithDbPath(QStringLiteral("/db"), QStringLiteral("anna"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->requestCommand, 443);
    EXPECT_NE(result->responseCode, 0);
    EXPECT_FALSE(transmit->transmitModuleIsStart());
    // The buffer size is set even though the start failed: it does not wait for the server's
    // answer.
    EXPECT_EQ(adapter->tcpSendBufferSize(), 32768u);
    // The scripted engine would answer with asset-42, so the empty text shows that the stopped
    // module keeps the question from being answered.
    EXPECT_EQ(device.getIdentifyWithRemotepath(path), QStringLiteral(""));

    // A missing argument: nothing answers and nothing starts, but the buffer is still set.
    device.connectEngine()->setTcpSendBufferSize(1);
    // The null path makes the start return no response at all, unlike the failed server above,
    // which gives a response with an error code.
    EXPECT_FALSE(transmit->startTransmitModuleWithDbPath(QString(), QStringLiteral("anna")));
    EXPECT_EQ(adapter->tcpSendBufferSize(), 32768u);
    EXPECT_FALSE(transmit->transmitModuleIsStart());

    sim->clearScript(QStringLiteral("ppcInitHttpServerWithPort"));
    result = transmit->startTransmitModuleWithDbPath(QStringLiteral("/db"), QStringLiteral("anna"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->responseCode, 0);
    EXPECT_TRUE(transmit->transmitModuleIsStart());
    // The engine answers with a whole source path; the manager takes the asset's identifier out of
    // it and returns that part alone.
    EXPECT_EQ(device.getIdentifyWithRemotepath(path), QStringLiteral("asset-42"));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireTransferIdentifyWithRemotepath")).last().arguments,
              QVariantList{path});

    // The identity has to vanish with the module, although the engine's script is still in place.
    transmit->destoryTransmitModuleIsQuitApp(true);
    EXPECT_FALSE(transmit->transmitModuleIsStart());
    EXPECT_EQ(device.getIdentifyWithRemotepath(path), QStringLiteral(""));
    // Without the private service there is no facade to ask.
    transmit->startTransmitModuleWithDbPath(QStringLiteral("/db"), QStringLiteral("anna"));
    // The module was started again just before, so only the missing private service can explain
    // the empty answer.
    device.setPrivateServiceIsStart(false);
    EXPECT_EQ(device.getIdentifyWithRemotepath(path), QStringLiteral(""));
    // The facade is still there although the service is off, and the module is ended through it
    // before the device manager goes out of scope.
    transmit->destoryTransmitModuleIsQuitApp(true);
}

// The facade listens for the engine's names and posts the same object again under the
// application's names. Observers may rely on the main thread whichever thread the engine used.
TEST_F(DataTranmitManagerTest, EngineNotificationsAreRepostedOnTheMainThread)
{
    const struct
    {
        const char *engine;
        const char *application;
    } pairs[] = {{"KVFramework_TransmitTaskDidChangedNotifi", "KVDeviceTransmitTaskDidChangedNotification"},
                 {"KVFramework_TransmitFileDidComplateNotifi", "KVDeviceTransmitFileDidComplateNotification"},
                 {"KVFramework_TransmitBTaskDidChangedNotifi", "KVDeviceTransmitBTaskDidChangedNotification"}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.engine);
        QList<bool> onMain;
        QVariantList objects;
        const kv::ObserverToken token = kv::NotificationCenter::defaultCenter().observe(
            QString::fromLatin1(pair.application), [&](const kv::Notification &n) {
                // The thread is noted inside the observer, because afterwards nothing would tell
                // where it ran.
                onMain.append(kv::MainQueue::isMainThread());
                objects.append(n.object);
                EXPECT_TRUE(n.userInfo.isEmpty());
            });
        const QVariant object = QVariantMap{{QStringLiteral("isUpload"), true}};
        kv::NotificationCenter::defaultCenter().post(QString::fromLatin1(pair.engine), object);
        EXPECT_EQ(objects, QVariantList{object}); // before the post returned
        // The join makes sure that the post has returned before the count is taken, so the object
        // still missing then is waiting in the main queue and not in the other thread.
        std::thread([&] { kv::NotificationCenter::defaultCenter().post(QString::fromLatin1(pair.engine), 7); }).join();
        EXPECT_EQ(objects.size(), 1); // later, on the main thread
        kv::test::drainEvents();
        EXPECT_EQ(objects, (QVariantList{object, 7}));
        // One entry for each delivery, so the post from the other thread is shown to have changed
        // threads.
        EXPECT_EQ(onMain, (QList<bool>{true, true}));
    }
    // A facade that is gone re-posts nothing.
    facade.reset();
    kv::test::NotificationRecorder changed(QStringLiteral("KVDeviceTransmitTaskDidChangedNotification"));
    // The drain that follows gives a re-post, immediate or queued, the chance to show up before
    // the recorder is read.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_TransmitTaskDidChangedNotifi"), 1);
    kv::test::drainEvents();
    EXPECT_TRUE(changed.objects().isEmpty());
}

// Progress is handed out by a table from task flag to block. An entry lives until current equals
// total or until its download is cancelled.
TEST_F(DataTranmitManagerTest, ProgressReachesTheBlockUntilCurrentEqualsTotal)
{
    struct Call
    {
        qint64 status;
        QVariant data;
        qint64 command;
        QString flag;
    };
    QList<Call> calls;
    // Put straight into the table under the flag's text, so the test needs no real download and
    // decides each number itself.
    facade->transmitProgressHandleDic().insert(QStringLiteral("5"), [&](qint64 status, const KVResponseInfoPtr &r) {
        calls.append({status, r->responseData, r->requestCommand, r->taskFlagString});
    });
    // Builds the engine's progress notification. The flag is a number here but text in the table,
    // so the facade has to convert it to find the block.
    const auto progress = [](qint32 flag, qint32 status, qint64 total, qint64 current) {
        kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DownloadFileProgressNotifi"),
                                                     QVariantMap{{QStringLiteral("taskFlag"), flag},
                                                                 {QStringLiteral("status"), status},
                                                                 {QStringLiteral("total_progress"), total},
                                                                 {QStringLiteral("cur_progress"), current}});
    };
    progress(6, 1, 10, 1); // no block under 6: nothing
    progress(5, 1, 10, 3);
    progress(5, 1, 10, 6); // both queued before the last one
    // The last step comes from another thread and is posted twice as 10 of 10. Whichever is
    // delivered first removes the entry and the other finds no block, so three calls are expected
    // and not four.
    std::thread([&] { progress(5, 2, 10, 10); }).join();
    progress(5, 2, 10, 10); // the entry is gone by now
    // Fields of the wrong kind read as zero: flag 0 has no block.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DownloadFileProgressNotifi"),
                                                 QVariantMap{{QStringLiteral("taskFlag"), QStringLiteral("5")}});
    // An object that is not even a map must be ignored too, without disturbing the calls already
    // queued.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DownloadFileProgressNotifi"), 5);
    kv::test::drainEvents();
    // Fatal, because the loop reads three entries by index.
    ASSERT_EQ(calls.size(), 3);
    const QList<qint64> currents = {3, 6, 10};
    for (int i = 0; i < 3; ++i) {
        // The values must come in the order 3, 6, 10: a step from another thread may not overtake
        // those posted before it.
        EXPECT_EQ(calls[i].data.toMap().value(QStringLiteral("cur_progress")).toLongLong(), currents[i]);
        EXPECT_EQ(calls[i].data.toMap().value(QStringLiteral("total_progress")).toLongLong(), 10);
        // Progress carries the download's command number, so a block can treat it like an answer
        // to its request.
        EXPECT_EQ(calls[i].command, 51);
        EXPECT_EQ(calls[i].flag, QStringLiteral("5"));
    }
    EXPECT_EQ(calls[2].status, 2);
    EXPECT_FALSE(facade->transmitProgressHandleDic().contains(QStringLiteral("5")));

    // A cancel of a flag without an entry only sends the cancel.
    facade->transmitProgressHandleDic().insert(QStringLiteral("8"), [](qint64, const KVResponseInfoPtr &) {});
    const auto cancelled = kv::test::runOnce(
        [&](KVResponseBlock done) { facade->cancelDownloadFileWithTaskFlag(QStringLiteral("77"), std::move(done)); });
    EXPECT_EQ(cancelled.response->requestCommand, 52);
    // The text "77" reaches the engine as the number 77.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCancelDownloadFileWithTaskFlag")).first().arguments, QVariantList{77});
    // The cancel of 77 left the entry of 8 alone.
    EXPECT_EQ(facade->transmitProgressHandleDic().keys(), QStringList{QStringLiteral("8")});
    kv::test::runOnce(
        [&](KVResponseBlock done) { facade->cancelDownloadFileWithTaskFlag(QStringLiteral("8"), std::move(done)); });
    // Cancelling a flag that has an entry also drops the block, so later progress of that download
    // would find nobody.
    EXPECT_TRUE(facade->transmitProgressHandleDic().isEmpty());
}

// Downloads a real file through the simulated engine and checks the request, the progress and the
// bytes written. Then it starts a second download from another thread to see when its block is
// registered.
TEST_F(DataTranmitManagerTest, ADownloadArrivesWholeWithItsProgress)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // This folder stands for the box's root, so the box path /docs/a.bin is the file
    // box/docs/a.bin below the temporary folder.
    sim->transfer().setBoxFolder(folder.filePath(QStringLiteral("box")));
    QDir().mkpath(folder.filePath(QStringLiteral("box/docs")));
    const QByteArray bytes(300 * 1024, 'z');
    {
        // The inner scope closes the file, which writes out its buffer before the engine reads it.
        QFile file(folder.filePath(QStringLiteral("box/docs/a.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/docs/a.bin");
    file->bucketId = 1;
    const QString target = folder.filePath(QStringLiteral("a.bin"));
    // Shared with the callback, so an answer that arrives late still has somewhere to go.
    auto answers = std::make_shared<kv::test::Answers>();
    const auto request = facade->downloadFile(file, target, kv::test::Answers::progress(answers));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestCommand, 51);
    // Called on the main thread, the download registers its block before it returns, so no
    // progress can be missed.
    EXPECT_TRUE(facade->transmitProgressHandleDic().contains(request->taskFlagString));
    // The facade's progress calls end with current equal to total; the engine's own end
    // (status 2) comes too, in no fixed order with them.
    const auto finished = [&] {
        // Answers may be added while the condition is being checked, and responses and statuses
        // must be read as matching pairs.
        QMutexLocker locker(&answers->mutex);
        bool progressEnd = false;
        bool engineEnd = false;
        for (qsizetype i = 0; i < answers->responses.size(); ++i) {
            const auto &response = answers->responses[i];
            // This mark tells the engine's own answers from the facade's progress. Without it the
            // engine's end could be mistaken for a progress step.
            if (response->isResponseFromDelete) {
                engineEnd = answers->statuses[i] == 2;
                continue;
            }
            const QVariantMap data = response->responseData.toMap();
            // Once seen, the end of progress stays seen, since answers that arrive after it may
            // belong to either kind.
            progressEnd = progressEnd
                || data.value(QStringLiteral("cur_progress")) == data.value(QStringLiteral("total_progress"));
        }
        return progressEnd && engineEnd;
    };
    ASSERT_TRUE(kv::test::waitUntil(finished, 15000));
    kv::test::drainEvents();
    EXPECT_TRUE(answers->allOnMainThread);
    QVariantMap progress;
    {
        QMutexLocker locker(&answers->mutex);
        for (const auto &response : answers->responses) {
            // Later progress overwrites earlier, which leaves the last step to compare. Both
            // numbers must then be 300 * 1024 = 307200.
            if (!response->isResponseFromDelete)
                progress = response->responseData.toMap();
        }
    }
    EXPECT_EQ(progress.value(QStringLiteral("total_progress")).toLongLong(), bytes.size());
    EXPECT_EQ(progress.value(QStringLiteral("cur_progress")).toLongLong(), bytes.size());
    // The finished download has taken its block out of the table by itself.
    EXPECT_FALSE(facade->transmitProgressHandleDic().contains(request->taskFlagString));
    // The file is waited for separately, as the end of progress does not promise that the last
    // bytes can already be read from disk.
    EXPECT_TRUE(kv::test::waitUntil([&] {
        QFile written(target);
        return written.open(QIODevice::ReadOnly) && written.readAll() == bytes;
    }));

    // From another thread the registration reaches the main thread's table afterwards.
    sim->block(QStringLiteral("ppcDownloadFileWithPath"));
    KVRequestInfoPtr fromThread;
    std::thread([&] {
        fromThread = facade->downloadFile(file, folder.filePath(QStringLiteral("b.bin")),
                                          [](qint64, const KVResponseInfoPtr &) {});
    }).join();
    ASSERT_TRUE(fromThread);
    // The request is already in the caller's hands, yet the table is changed only on the main
    // thread, which has not run its queue so far.
    EXPECT_FALSE(facade->transmitProgressHandleDic().contains(fromThread->taskFlagString));
    kv::test::drainEvents();
    EXPECT_TRUE(facade->transmitProgressHandleDic().contains(fromThread->taskFlagString));
}

// Calls each task operation of the facade once and checks that it reached the matching engine
// operation and came back under its own command number.
TEST_F(DataTranmitManagerTest, EveryEngineTaskOperationPassesThroughTheFacade)
{
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskId = 3;
    task->taskType = 1;
    const QList<KVTransmitTaskModelPtr> tasks{task};
    // Ties the command number the caller sees to the engine's name for the operation; the two are
    // numbered and named independently.
    struct Case
    {
        qint64 command;
        const char *operation; // what the peer engine is asked
        // Chooses how the engine is scripted, because an operation that returns data needs a
        // result and a code alone would not fit it.
        bool withData;         // answered with a result and data rather than a code alone
        std::function<KVResponseInfoPtr()> call;
    };
    const std::vector<Case> cases{
        {445, "ppcAcquireTaskListWithStartIndex", true,
         [&] { return facade->getTaskListWithStartIndex(0, 20, QStringLiteral("u"), QStringLiteral("d")); }},
        {852, "ppcAddTasksWithTaskInfoArray", false, [&] { return facade->addTaskWithList(tasks); }},
        {457, "ppcStartTaskWithTaskInfo", false, [&] { return facade->startTaskWithTaskModel(task); }},
        {458, "ppcStopTaskWithTaskInfo", false, [&] { return facade->stopTaskWithTaskModel(task); }},
        {862, "ppcStopAllTaskWithUserId", false,
         [&] { return facade->stopAllTaskWithTaskType(1, QStringLiteral("u"), QStringLiteral("d")); }},
        {459, "ppcDeleteTaskWithTaskType", false, [&] { return facade->deleteTaskWithTaskModel(task); }},
        {860, "ppcDeleteCopyMoveTaskWithTaskIds", false, [&] { return facade->deleteCopyMoveTaskWithTaskList(tasks); }},
        {464, "ppcWaitTaskWithTaskInfoDic", false, [&] { return facade->waitTaskWithTaskModel(task); }},
        {863, "ppcWaitAllTaskWithUserId", false,
         [&] { return facade->waitAllTaskWithTaskType(1, QStringLiteral("u"), QStringLiteral("d")); }},
        {460, "ppcCleanTaskWithTaskInfo", false, [&] { return facade->clearTaskWithTaskModel(task); }},
        {856, "ppcAcquireSingleBackupTaskWithType", true, [&] { return facade->acquireSingleBackupTaskWithFilterType(2); }},
        {855, "ppcStartBackupWithBackupType", false, [&] { return facade->startBackupTaskWithTaskModel(task); }},
        {857, "ppcStopBackupTaskWithTaskId", false, [&] { return facade->stopBackupTaskWithTaskModel(task); }},
        {858, "ppcClearBackupTaskWithBackupType", false, [&] { return facade->clearBackupTaskWithBackupType(2); }},
    };
    // Each answers with a code of its own, so an answer that reached another operation shows.
    qint32 code = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        const QString operation = QLatin1String(c.operation);
        // The codes run from 71 for the first row to 84 for the fourteenth, no two alike.
        if (c.withData)
            sim->scriptResult(operation, ++code, QVariantList());
        else
            sim->scriptCode(operation, ++code);
        const int before = sim->callCount(operation);
        const KVResponseInfoPtr answer = c.call();
        // Fatal, because an operation that was not forwarded may return no answer, and its fields
        // are read next.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->requestCommand, c.command);
        // The task list answers 0 whenever the engine gave a list, whatever its code.
        EXPECT_EQ(answer->responseCode, c.command == 445 ? 0 : code);
        // Compared with the count taken just before, so only this row's call is measured; a
        // doubled forward fails as well as a missing one.
        EXPECT_EQ(sim->callCount(operation), before + 1);
    }
}

TEST_F(DataTranmitManagerTest, ForwardsReachTheirCallees)
{
    // The engine's task operations pass straight on.
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskId = 3;
    sim->scriptCode(QStringLiteral("ppcStopTaskWithTaskInfo"), 4);
    const auto stopped = facade->stopTaskWithTaskModel(task);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->requestCommand, 458);
    // The engine's code 4 is passed on as it is and not turned into a general failure.
    EXPECT_EQ(stopped->responseCode, 4);
    // A null task gives no response at all, so callers must check the result before they read it.
    EXPECT_FALSE(facade->startTaskWithTaskModel(nullptr));

    // The backup start hands the task to the engine and the rest to the local service.
    kv::sim::SimHttpServer service;
    service.route("POST", QStringLiteral("/middleware/transfer/v1/task"),
                  [](const kv::sim::HttpRequest &) { return kv::sim::HttpResponse::json(R"({"error_code":0})"); });
    ASSERT_TRUE(service.start());
    // One call with two receivers: the task model goes to the engine and the parameter map to the
    // service at the given port.
    const auto outcome = kv::test::runOnce([&](KVResponseBlock done) {
        facade->useNetworkApiStartBackupTaskWithPPCLibHttpPort(QString::number(service.port()),
                                                               {{QStringLiteral("k"), 1}}, task, std::move(done));
    });
    EXPECT_EQ(outcome.response->responseCode, 0);
    // The HTTP answer alone would not reveal that the engine's half had been left out.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcStartBackupTransferWithBackupType")), 1);
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().first().rawQuery, QStringLiteral("opt=backup_start"));
    // The body is the given map and nothing more, so no part of the task model leaks into the
    // service's request.
    EXPECT_EQ(bodyOf(service.requests().first()), (QVariantMap{{QStringLiteral("k"), 1}}));
}

} // namespace
