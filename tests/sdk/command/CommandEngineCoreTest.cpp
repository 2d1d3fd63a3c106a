// What every command of the command engine shares: task flags, the queue of at most 5,
// the queued, synchronous, progress, cache and answerless shapes, the argument check and
// the standard failure answer.

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Completions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Wait.h"

#include <QMutex>

#include <atomic>
#include <thread>

namespace {

using kv::test::Answers;

// Opens the shared shapes to the tests.
struct Engine : KVConnectCommandSendEngine
{
    using KVConnectCommandSendEngine::makeRequest;
    using KVConnectCommandSendEngine::nextTaskFlag;
    using KVConnectCommandSendEngine::runOnCacheQueue;
    using KVConnectCommandSendEngine::runQueued;
    using KVConnectCommandSendEngine::runQueuedWithProgressEnd;
    using KVConnectCommandSendEngine::runSynchronously;
};

// The simulator's name for the operation behind startMacScanQRcodeModule. Calls are counted,
// blocked and scripted under this text, so it must match the simulator's spelling exactly.
const QString kStartModule = QStringLiteral("ppcStartMacScanQRCodeModuleWith");


class CommandEngineCoreTest : public kv::test::WorldFixture
{
protected:
    // The sample command for the queue tests. Both texts are filled in, so it passes the argument
    // check, and it returns while the answer is still to come; the tests then wait for that answer
    // in the Answers they passed.
    KVRequestInfoPtr startModule(Answers &answers)
    {
        return engine.startScanQRcodeModuleWithCertCachePath(QStringLiteral("/cert"), QStringLiteral("u1"),
                                                             answers.completion());
    }

    // The subclass with the shared shapes opened. It is new for each test, so flags start again at
    // "1".
    Engine engine;
};

// Pins down the failure answer other commands hand back: the caller's command code, -10001, its
// message, no data and no final-answer mark.
TEST_F(CommandEngineCoreTest, UnknowErrorIsTheStandardFailureAnswer)
{
    const auto response = engine.unknowErrorWithCommand(100);
    EXPECT_EQ(response->requestCommand, 100);
    EXPECT_EQ(response->responseCode, -10001);
    // Compared with the lookup and not with a literal, so rewording the message does not break the
    // test.
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(-10001));
    EXPECT_FALSE(response->responseData.isValid());
    EXPECT_FALSE(response->isResponseFromDelete);
}

// Eight threads ask for both objects with no earlier use in this test, so they compete to create
// them. All must end up with the same two addresses.
TEST_F(CommandEngineCoreTest, AdapterAndQueueAreMadeOnceEvenWhenAskedFromManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and written at one index per thread, so the vectors need no
    // lock. The results are read only after the joins below.
    std::vector<KVConnectImplementation *> adapters(8);
    std::vector<kv::OperationQueue *> queues(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run. Everything
        // else is captured by reference and outlives the joins.
        threads.emplace_back([&, i] {
            adapters[i] = engine.implementation().get();
            queues[i] = &engine.queue();
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(adapters[i], adapters[0]);
        EXPECT_EQ(queues[i], queues[0]);
    }
    // The width is what limits the commands running at once; the blocking test below shows the
    // same 5 in action.
    EXPECT_EQ(engine.queue().width(), 5);
}

// First checks the sequence on one thread, then lets four threads draw flags together to show that
// none is given twice or lost.
TEST_F(CommandEngineCoreTest, TaskFlagsCountFromOneAndNeverRepeatAcrossThreads)
{
    EXPECT_EQ(engine.nextTaskFlag(), QStringLiteral("1"));
    EXPECT_EQ(engine.nextTaskFlag(), QStringLiteral("2"));
    EXPECT_EQ(engine.nextTaskFlag(), QStringLiteral("3"));

    QMutex mutex;
    QSet<QString> flags;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                // Drawn before the lock is taken, so the threads really compete inside
                // nextTaskFlag. The mutex protects the set alone.
                const QString flag = engine.nextTaskFlag();
                QMutexLocker locker(&mutex);
                flags.insert(flag);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // 4 threads times 250 flags. A set drops duplicates, so a single repeated flag would leave
    // fewer than 1000.
    EXPECT_EQ(flags.size(), 1000);
    // 3 flags from the start plus 1000 from the threads make 1003, so the next is 1004. Any other
    // number would mean that a value was skipped or reused.
    EXPECT_EQ(engine.nextTaskFlag(), QStringLiteral("1004"));
}

// Leaves out first the callback, then a text. Both are refused the same way, with a null request.
TEST_F(CommandEngineCoreTest, MissingArgumentLogsItsCodeAndCallsNothing)
{
    kv::test::LogCapture log;
    EXPECT_EQ(engine.startScanQRcodeModuleWithCertCachePath(QStringLiteral("/cert"), QStringLiteral("u"), nullptr),
              nullptr);
    EXPECT_EQ(engine.startScanQRcodeModuleWithCertCachePath(QString(), QStringLiteral("u"), [](auto &) {}), nullptr);
    // The list constructor with a count makes two equal entries, one for each refused call.
    EXPECT_EQ(log.lines(), QStringList(2, QStringLiteral("KVDeviceCommand___465__Parameter==nil")));
    // Without this wait a command queued by mistake might not have run yet, and the count of 0
    // would prove nothing.
    engine.queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sim->callCount(kStartModule), 0);
}

// Follows one queued command from the returned request to its answer. The call comes back first,
// the adapter runs on a queue thread and the completion arrives on the main thread.
TEST_F(CommandEngineCoreTest, QueuedCommandAnswersOnTheMainQueueWithItsOwnRequest)
{
    Answers answers;
    const auto request = startModule(answers);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->requestCommand, 465);
    // Null and not empty: this command takes no task flag, and tests elsewhere use isNull() to
    // tell the two kinds apart.
    EXPECT_TRUE(request->taskFlagString.isNull());
    EXPECT_EQ(request->parameterDic.value(QStringLiteral("uniqueString")), QStringLiteral("u1"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.count() == 1; }));
    EXPECT_TRUE(answers.allOnMainThread);
    EXPECT_EQ(answers.responses[0]->requestCommand, 465);
    EXPECT_EQ(answers.responses[0]->responseCode, 0);
    // The adapter ran on a queue thread, not on this one.
    EXPECT_NE(sim->calls(kStartModule).value(0).thread, std::this_thread::get_id());
}

// Holds the simulated operation so that running commands pile up, then lets one go and watches the
// sixth move in.
TEST_F(CommandEngineCoreTest, AtMostFiveQueuedCommandsRunAtOnce)
{
    // Must come before the first command, or some would finish before the queue is full.
    sim->block(kStartModule);
    Answers answers;
    // Six is one more than the queue's width of 5, the smallest number that leaves one waiting.
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(startModule(answers), nullptr);

    ASSERT_TRUE(sim->waitForBlocked(kStartModule, 5));
    // The sixth has not reached the engine while five are held.
    EXPECT_EQ(sim->callCount(kStartModule), 5);
    // Gives any answer already posted the chance to arrive. None may, as the five running commands
    // are still held inside the engine.
    kv::test::drainEvents();
    EXPECT_EQ(answers.count(), 0);

    // Letting one go has two effects, checked in turn: its place goes to the sixth command, and
    // its own answer is delivered. The other five, the sixth included, stay held.
    sim->release(kStartModule, 1);
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->callCount(kStartModule) == 6; }));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.count() == 1; }));

    // Lifts the block for the five still held. Without it their threads would never return and the
    // count could not reach 6.
    sim->unblock(kStartModule);
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.count() == 6; }));
    EXPECT_TRUE(answers.allOnMainThread);
}

// Runs the shape on a worker thread, so the caller's thread differs both from the main thread and
// from the queue's threads.
TEST_F(CommandEngineCoreTest, SynchronousShapeRunsOnTheCallersThread)
{
    const auto request = Engine::makeRequest(465, {{QStringLiteral("uniqueString"), QStringLiteral("s")}});
    std::thread::id caller;
    KVResponseInfoPtr response;
    std::thread worker([&] {
        caller = std::this_thread::get_id();
        // The adapter method is passed as a member pointer, so the shape can run any operation
        // with this signature. The answer is the return value; no callback takes part.
        response = engine.runSynchronously(request, &KVConnectImplementation::startMacScanQRcodeModule);
    });
    // The join also makes it correct to read caller and response here, which the worker wrote
    // without a lock.
    worker.join();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->requestCommand, 465);
    ASSERT_EQ(sim->callCount(kStartModule), 1);
    EXPECT_EQ(sim->calls(kStartModule)[0].thread, caller);
}

// Covers commands whose handler reports progress: the end arrives through that same handler as
// status 2, marked by isResponseFromDelete.
TEST_F(CommandEngineCoreTest, ProgressEndIsOneCallWithStatusTwoMarkedAsTheFinalAnswer)
{
    Answers answers;
    // A code other than 0 shows that the closing call comes for a failed command as well, with the
    // code passed on unchanged.
    sim->scriptCode(kStartModule, 41055);
    const auto request = engine.runQueuedWithProgressEnd(
        Engine::makeRequest(465, {}, engine.nextTaskFlag()), &KVConnectImplementation::startMacScanQRcodeModule,
        answers.progress());
    EXPECT_EQ(request->taskFlagString, QStringLiteral("1"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.count() == 1; }));
    // The first answer is already in. Emptying the queue and the posted events gives a second,
    // unwanted closing call the chance to show up before the count is checked again.
    engine.queue().waitUntilAllOperationsAreFinished();
    kv::test::drainEvents();
    ASSERT_EQ(answers.count(), 1);
    EXPECT_EQ(answers.statuses, QList<qint64>{2});
    EXPECT_TRUE(answers.responses[0]->isResponseFromDelete);
    EXPECT_EQ(answers.responses[0]->responseCode, 41055); // whatever the code
    EXPECT_TRUE(answers.allOnMainThread);

    // Without a handler the command still runs; its answer is dropped.
    engine.runQueuedWithProgressEnd(Engine::makeRequest(465), &KVConnectImplementation::startMacScanQRcodeModule, {});
    // There is no answer to wait for here, so the simulator's call count, now 2 with the first
    // command, shows that the command ran.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->callCount(kStartModule) == 2; }));
}

// A cached read must not overtake a write queued before it. The test puts a slow write on the
// cache queue and checks that the command ran after it, on the same thread.
TEST_F(CommandEngineCoreTest, CacheShapeRunsOnTheDeviceManagersCacheQueueAfterEarlierWrites)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    ASSERT_NE(manager, nullptr);
    std::atomic<bool> writeDone{false};
    std::thread::id cacheThread;
    manager->safeSaveCacheFileQueue().async([&] {
        cacheThread = std::this_thread::get_id();
        // Keeps the write unfinished while the command is being asked for. A command run on
        // another queue would most likely get in ahead and see writeDone still false.
        QThread::msleep(20);
        writeDone = true;
    });
    bool writeSeenFirst = false;
    sim->script<qint32>(kStartModule, [&](const QVariantList &) {
        // Both parts are needed: the finished write shows the order, and the equal thread id shows
        // that the order comes from sharing the cache queue and not from luck.
        writeSeenFirst = writeDone.load() && std::this_thread::get_id() == cacheThread;
        return 0;
    });
    Answers answers;
    engine.runOnCacheQueue(Engine::makeRequest(465), &KVConnectImplementation::startMacScanQRcodeModule,
                           answers.completion());
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.count() == 1; }));
    EXPECT_TRUE(writeSeenFirst);
    EXPECT_TRUE(answers.allOnMainThread);
}

// Covers a command with neither callback nor result to wait for.
TEST_F(CommandEngineCoreTest, AnswerlessCommandReturnsBeforeTheAdapterRuns)
{
    const QString destroy = QStringLiteral("ppcDistoryMacScanQRcodeModule");
    // The block is what proves the point: if the call below waited for the adapter, it would hang
    // there and never reach unblock().
    sim->block(destroy);
    engine.distoryScanQRcodeModule();
    ASSERT_TRUE(sim->waitForBlocked(destroy, 1));
    sim->unblock(destroy);
    // Comes after unblock(), because the queue cannot empty while the operation is held.
    engine.queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sim->callCount(destroy), 1);
}

} // namespace
