// Transfer and backup commands of the command engine: their argument checks, parameters
// and shapes (synchronous, queued, passthrough), the download's task flag and progress end.

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>

#include <functional>
#include <vector>

namespace {

class TransferCommandsTest : public kv::test::WorldFixture
{
protected:
    void TearDown() override
    {
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
        KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(false);
        WorldFixture::TearDown();
    }

    KVConnectCommandSendEngine engine;
};

TEST_F(TransferCommandsTest, RefusedArgumentsLogTheCommandAndCallNothing)
{
    const KVTransmitTaskModelPtr none;
    const auto file = std::make_shared<KVFileInfo>();
    const auto done = [](const KVResponseInfoPtr &) {};
    const auto progress = [](qint64, const KVResponseInfoPtr &) {};
    const QString nil;
    const QString text = QStringLiteral("x");
    struct Case
    {
        qint64 code;
        std::function<bool(KVConnectCommandSendEngine &)> refused; // true when the result is nil
    };
    const std::vector<Case> cases = {
        {443, [&](auto &e) { return !e.startTransmitModuleWithDbPath(text, nil); }},
        {443, [&](auto &e) { return !e.startTransmitModuleWithDbPath(nil, text); }},
        {852, [&](auto &e) { return !e.addTaskWithList(std::nullopt); }},
        {457, [&](auto &e) { return !e.startTaskWithTaskModel(none); }},
        {458, [&](auto &e) { return !e.stopTaskWithTaskModel(none); }},
        {862, [&](auto &e) { return !e.stopAllTaskWithTaskType(0, text, nil); }},
        {459, [&](auto &e) { return !e.deleteTaskWithTaskModel(none); }},
        {860, [&](auto &e) { return !e.deleteCopyMoveTaskWithTaskList(std::nullopt); }},
        {464, [&](auto &e) { return !e.waitTaskWithTaskModel(none); }},
        {863, [&](auto &e) { return !e.waitAllTaskWithTaskType(1, nil, text); }},
        {460, [&](auto &e) { return !e.clearTaskWithTaskModel(none); }},
        {51, [&](auto &e) { return !e.downloadFile(nullptr, text, progress); }},
        {51, [&](auto &e) { return !e.downloadFile(file, nil, progress); }},
        {51, [&](auto &e) { return !e.downloadFile(file, text, nullptr); }},
        {52, [&](auto &e) { return !e.cancelDownloadFileWithTaskFlag(0, done); }},
        {52, [&](auto &e) { return !e.cancelDownloadFileWithTaskFlag(3, nullptr); }},
        {848, [&](auto &e) { return !e.verifyBackupEnvironment(nil, text, done); }},
        {847, [&](auto &e) { return !e.setBackupEnvironment(text, nil, done); }},
        {855, [&](auto &e) { return !e.startBackupTaskWithTaskModel(none); }},
        {855, [&](auto &e) { return !e.startBackupTaskModel(none); }},
        {857, [&](auto &e) { return !e.stopBackupTaskWithTaskModel(none); }},
    };
    for (const Case &c : cases) {
        kv::test::LogCapture log;
        EXPECT_TRUE(c.refused(engine)) << c.code;
        EXPECT_TRUE(log.contains(QStringLiteral("KVDeviceCommand___%1__Parameter==nil").arg(c.code))) << c.code;
    }
    kv::test::drainEvents();
    EXPECT_TRUE(sim->calls().isEmpty());
    // A refused download takes no task flag: the next one is the first.
    const auto request = engine.downloadFile(file, text, progress);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->taskFlagString, QStringLiteral("1"));
}

TEST_F(TransferCommandsTest, StartAndDestroyTheModule)
{
    KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
    sim->scriptCode(QStringLiteral("ppcInitHttpServerWithPort"), 0);
    const auto response = engine.startTransmitModuleWithDbPath(QStringLiteral("/db"), QStringLiteral("anna"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestCommand, 443);
    EXPECT_EQ(response->responseData, QVariant(QStringLiteral("22355")));

    // NO travels as a boolean NO, not as a missing key (which would quit).
    engine.destoryTransmitModuleAndIsQuitApp(false);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDestoryHttpServer")), 0);
    engine.destoryTransmitModuleAndIsQuitApp(true);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDestoryHttpServer")), 1);

    // The passthroughs reach the adapter at once.
    sim->scriptCode(QStringLiteral("ppcStartHttpHerver"), 0);
    EXPECT_EQ(engine.startHttpServer()->responseCode, 0);
    engine.stopHttpServer();
    engine.setTcpSendBufferSize(32768);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcStopHttpServer")), 1);
    engine.setFilePermissionWithOpen([](const QString &) { return true; }, nullptr, nullptr);
    EXPECT_TRUE(engine.implementation()->openFilePermission());
}

TEST_F(TransferCommandsTest, SynchronousCommandsSendTheirParameters)
{
    sim->scriptResult(QStringLiteral("ppcAcquireTaskListWithStartIndex"), 0, QVariantList());
    auto response = engine.getTaskListWithStartIndex(5, 20, QString(), QString());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestCommand, 445);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireTaskListWithStartIndex"))[0].arguments,
              (QVariantList{5, 20, QStringLiteral(""), QStringLiteral("")}));

    sim->scriptCode(QStringLiteral("ppcStopAllTaskWithUserId"), 0);
    response = engine.stopAllTaskWithTaskType(0, QStringLiteral("u"), QStringLiteral("d"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestCommand, 862);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcStopAllTaskWithUserId"))[0].arguments,
              (QVariantList{QStringLiteral("u"), QStringLiteral("d"), 0}));

    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskId = 9;
    sim->scriptCode(QStringLiteral("ppcStopBackupTaskWithTaskId"), 4);
    response = engine.stopBackupTaskWithTaskModel(task);
    EXPECT_EQ(response->requestCommand, 857);
    EXPECT_EQ(response->responseCode, 4);

    sim->scriptResult(QStringLiteral("ppcAcquireSingleBackupTaskWithType"), 0, QVariantMap());
    EXPECT_EQ(engine.acquireSingleBackupTaskWithFilterType(6)->requestCommand, 856);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireSingleBackupTaskWithType"))[0].arguments, QVariantList{6});
    sim->scriptCode(QStringLiteral("ppcClearBackupTaskWithBackupType"), 0);
    EXPECT_EQ(engine.clearBackupTaskWithBackupType(3)->requestCommand, 858);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcClearBackupTaskWithBackupType"))[0].arguments, QVariantList{3});

    const struct
    {
        qint64 code;
        std::function<KVResponseInfoPtr()> send;
    } tasks[] = {
        {852, [&] { return engine.addTaskWithList(QList<KVTransmitTaskModelPtr>{task}); }},
        {457, [&] { return engine.startTaskWithTaskModel(task); }},
        {458, [&] { return engine.stopTaskWithTaskModel(task); }},
        {459, [&] { return engine.deleteTaskWithTaskModel(task); }},
        {860, [&] { return engine.deleteCopyMoveTaskWithTaskList(QList<KVTransmitTaskModelPtr>{task}); }},
        {464, [&] { return engine.waitTaskWithTaskModel(task); }},
        {863, [&] { return engine.waitAllTaskWithTaskType(1, QStringLiteral("u"), QStringLiteral("d")); }},
        {460, [&] { return engine.clearTaskWithTaskModel(task); }},
        {855, [&] { return engine.startBackupTaskWithTaskModel(task); }},
        {855, [&] { return engine.startBackupTaskModel(task); }},
    };
    for (const auto &c : tasks) {
        const auto answer = c.send();
        ASSERT_TRUE(answer) << c.code;
        EXPECT_EQ(answer->requestCommand, c.code);
    }
}

TEST_F(TransferCommandsTest, DownloadRunsQueuedAndEndsWithStatusTwo)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    sim->transfer().setBoxFolder(folder.filePath(QStringLiteral("box")));
    QDir().mkpath(folder.filePath(QStringLiteral("box/docs")));
    {
        QFile file(folder.filePath(QStringLiteral("box/docs/a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("downloaded bytes");
    }
    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/docs/a.txt");
    file->bucketId = 1; // the box's one space
    const QString target = folder.filePath(QStringLiteral("a.txt"));

    QMutex mutex;
    QList<qint64> statuses;
    KVResponseInfoPtr last;
    bool onMain = true;
    const auto request = engine.downloadFile(file, target, [&](qint64 status, const KVResponseInfoPtr &response) {
        QMutexLocker locker(&mutex);
        onMain = onMain && kv::MainQueue::isMainThread();
        statuses.append(status);
        last = response;
    });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->taskFlagString, QStringLiteral("1"));
    EXPECT_EQ(request->requestCommand, 51);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&mutex);
        return !statuses.isEmpty();
    }));
    kv::test::drainEvents();
    {
        QMutexLocker locker(&mutex);
        EXPECT_EQ(statuses, QList<qint64>{2});
        EXPECT_TRUE(onMain);
        EXPECT_TRUE(last->isResponseFromDelete);
        EXPECT_EQ(last->taskFlagString, QStringLiteral("1"));
        EXPECT_EQ(last->responseCode, 0);
    }
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDownloadFileWithPath"))[0].arguments[3], QVariant(1));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QFile written(target);
        return written.open(QIODevice::ReadOnly) && written.readAll() == "downloaded bytes";
    }));

    // The cancel carries the download's flag.
    KVResponseInfoPtr cancelled;
    const auto cancel = engine.cancelDownloadFileWithTaskFlag(1, [&](const KVResponseInfoPtr &r) { cancelled = r; });
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->parameterDic.value(QStringLiteral("taskFlag")), QVariant::fromValue<qint32>(1));
    EXPECT_TRUE(cancel->taskFlagString.isNull());
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(cancelled); }));
    EXPECT_EQ(cancelled->requestCommand, 52);
}

TEST_F(TransferCommandsTest, BackupEnvironmentCommandsAnswerOnTheMainQueue)
{
    KVResponseInfoPtr set;
    KVResponseInfoPtr verified;
    bool onMain = true;
    const auto setRequest = engine.setBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup"),
                                                        [&](const KVResponseInfoPtr &r) {
                                                            onMain = onMain && kv::MainQueue::isMainThread();
                                                            set = r;
                                                        });
    ASSERT_TRUE(setRequest);
    EXPECT_EQ(setRequest->parameterDic, (QVariantMap{{QStringLiteral("phoneId"), QStringLiteral("phone")},
                                                     {QStringLiteral("backupPath"), QStringLiteral("/backup")}}));
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(set); }));
    EXPECT_EQ(set->requestCommand, 847);
    EXPECT_EQ(set->responseCode, 0);
    engine.verifyBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup"),
                                   [&](const KVResponseInfoPtr &r) {
                                       onMain = onMain && kv::MainQueue::isMainThread();
                                       verified = r;
                                   });
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(verified); }));
    EXPECT_EQ(verified->requestCommand, 848);
    EXPECT_EQ(verified->responseData, QVariant::fromValue<qint32>(0));
    EXPECT_TRUE(onMain);
}

} // namespace
