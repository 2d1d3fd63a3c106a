// The transfer module of the adapter: its two machineries and their start and destroy
// rules, the C callbacks the engine reads local files through, the engine's task
// dictionaries as task records, the transfer tasks and the backup through the engine.

#include "config/KVConfig.h"
#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kv::sim::SimPeerCall;

// The same strings are used to script an answer, to count calls and, for the two task-mode names,
// to send events back. kInit takes the port as its first argument and is tried in HTTP mode; the
// other two are called when the module starts in task mode.
const QString kInit = QStringLiteral("ppcInitHttpServerWithPort");
const QString kCloudInit = QStringLiteral("ppcCloudTaskInitWithDbPath");
const QString kCopyMoveInit = QStringLiteral("ppcCopyMoveTaskInitWithUserName");

// Anything not passed in stays empty, and tests rely on that: a request with no parameters is how
// they check what the adapter does when a key such as "isQuitApp" is missing.
KVRequestInfo request(qint64 command, const QVariantMap &parameters = {}, const QString &taskFlag = QString())
{
    KVRequestInfo info;
    info.requestCommand = command;
    info.parameterDic = parameters;
    info.taskFlagString = taskFlag;
    return info;
}

// Serves both modes with one request. In HTTP mode "dbPath" comes out as the second argument of
// the init call; in task mode "username" comes out as the first argument of the copy-move init.
KVRequestInfo startRequest()
{
    return request(443, {{QStringLiteral("dbPath"), QStringLiteral("/db/transfer")},
                         {QStringLiteral("username"), QStringLiteral("anna")}});
}

// A file that can't be opened gives an empty array, so a check that a log contains some text
// simply fails when the log was never written.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}


// Each test gets a new adapter and a temporary folder of its own. The static helpers reach the
// stream callbacks through the table registered with the engine, not through the adapter, so they
// take the same route as an engine reading a local file. They answer nothing useful until a start
// has registered those callbacks.
class TransferModuleTest : public kv::test::WorldFixture
{
protected:
    // The flags and the port range live in process-wide objects, so they are set here instead of
    // being assumed. With both flags off a test begins in task mode. The folder check comes last
    // because a fatal failure in SetUp keeps the test body from running on an unusable folder.
    void SetUp() override
    {
        WorldFixture::SetUp();
        setFlags(false, false);
        setPortRange(22355, 22366);
        adapter = KVConnectImplementation::create();
        ASSERT_TRUE(folder.isValid());
    }
    // Order matters: streams are closed while the adapter still exists, the adapter goes before
    // the base fixture is taken down, and the flags and ports are put back because they would
    // otherwise carry over into the next test of the process.
    void TearDown() override
    {
        // Dropping the pointer alone would not be enough, since another owner could keep the
        // adapter and its open files alive; the streams are therefore closed explicitly.
        if (adapter)
            adapter->closeAllTransmitStreams();
        adapter.reset();
        setFlags(false, false);
        setPortRange(22355, 22366);
        WorldFixture::TearDown();
    }

    // The pair selects the machinery that the next start uses: (true, false) is HTTP mode, (false,
    // false) is task mode with the copy-move module, and (false, true) is task mode without it.
    // The adapter looks at the flags again on later calls, so a test may switch them between two
    // calls.
    static void setFlags(bool uploadDownloadApi, bool networkApiThree)
    {
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        manager->setIsSupportUploadDownload_networkApi(uploadDownloadApi);
        manager->setIsSupportNetworkApi_Three(networkApiThree);
    }
    // Both ends belong to the range, so 22355 to 22366 offers 22366 - 22355 + 1 = 12 ports. The
    // values are stored as text, the way a settings file would hold them.
    static void setPortRange(int first, int last)
    {
        KVConfig::instance().setValue(QStringLiteral("transfer/firstPort"), QString::number(first));
        KVConfig::instance().setValue(QStringLiteral("transfer/lastPort"), QString::number(last));
    }

    // Starts HTTP mode against a scripted engine, which registers the stream callbacks.
    void registerHttpCallbacks()
    {
        // Scripting 0 for every port makes the first one succeed without a real server. The
        // assertion below is fatal only for this helper: if it fails, the calling test still
        // continues, with its callbacks possibly unregistered.
        setFlags(true, false);
        sim->scriptCode(kInit, 0);
        ASSERT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    }

    // The name may contain folders, which are created first. The file object is destroyed on
    // return, which flushes and closes it, so the content is on disk before a caller opens the
    // path. A failed open is reported with EXPECT because ASSERT can't be used in a function that
    // returns a value.
    QString makeFile(const QString &name, const QByteArray &content)
    {
        const QString path = folder.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // With an open hook that always agrees, a test can open a file without first making it the
    // source of an accepted upload. The call replaces all three hooks, so pause and close are left
    // without one.
    void allowAll()
    {
        adapter->setFilePermissionWithOpen([](const QString &) { return true; }, nullptr, nullptr);
    }

    // Returns the key of the new stream, or null when the open is refused. Inside the fixture this
    // name hides the POSIX function, which is why a test that needs the system call writes ::open,
    // and likewise ::close.
    static const char *open(const QString &path)
    {
        return KVPPCEngine::registeredCallbacks().transferOpenStream(path.toUtf8().constData());
    }
    // The result has three meanings that tests keep apart: a positive number of bytes copied, 0 at
    // the end of the file or for a zero length, and -1 for a bad key, a null buffer, a closed
    // stream or a read error.
    static int64_t read(const char *key, char *buffer, uint64_t length)
    {
        return KVPPCEngine::registeredCallbacks().transferReadStream(key, buffer, length);
    }
    static void close(const char *key) { KVPPCEngine::registeredCallbacks().transferCloseStream(key); }

    // Shared, not unique, so that a test can hold on to one adapter while it creates the next and
    // see how the streams of the older one behave.
    std::shared_ptr<KVConnectImplementation> adapter;
    QTemporaryDir folder;
};

// ---------------------------------------------------------------- HTTP mode

TEST_F(TransferModuleTest, HttpModeTakesTheFirstPortThatOpensAndRegistersOnce)
{
    setFlags(true, false);
    // Ports 22355 and 22356 answer 10301 and 22357 answers 0, so the search must make exactly
    // three calls and stop there.
    sim->script<qint32>(kInit, [](const QVariantList &args) { return args[0].toInt() == 22357 ? 0 : 10301; });
    // The registration counter belongs to the engine class and keeps counting across tests, so
    // only the difference from this starting value says anything about this start.
    const quint64 registrationsBefore = KVPPCEngine::registeredCallbacks().registrationCount;

    const auto response = adapter->startTransmitModule(startRequest());
    EXPECT_EQ(response->requestCommand, 443);
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(response->responseMessage, QStringLiteral(""));
    // The same port is reported twice in different forms: as text in the response data and as a
    // number by ppcServerPort.
    EXPECT_EQ(response->responseData, QVariant(QStringLiteral("22357")));
    EXPECT_EQ(adapter->ppcServerPort(), 22357);
    const auto inits = sim->calls(kInit);
    ASSERT_EQ(inits.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(inits[i].arguments[0].toInt(), 22355 + i);
        EXPECT_EQ(inits[i].arguments[1].toString(), QStringLiteral("/db/transfer"));
    }
    // The transmit log is opened once per start, not once per port tried: three init calls, one
    // log call.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcOpenTransmitLogWithPath")), 1);
    const auto registered = KVPPCEngine::registeredCallbacks();
    EXPECT_EQ(registered.registrationCount - registrationsBefore, 4u);
    EXPECT_NE(registered.transferOpenStream, nullptr);
    EXPECT_NE(registered.transferNotify, nullptr);
    EXPECT_TRUE(registered.queryDirCheckCancelRegistered);
    EXPECT_NE(registered.openFilePermission, nullptr);

    // A second start finds the server running: no engine call, the same port.
    sim->clearCalls();
    const auto again = adapter->startTransmitModule(startRequest());
    EXPECT_TRUE(sim->calls().isEmpty());
    EXPECT_EQ(again->responseCode, 0);
    EXPECT_EQ(again->responseData, QVariant(QStringLiteral("22357")));
    EXPECT_EQ(KVPPCEngine::registeredCallbacks().registrationCount - registrationsBefore, 4u);
}

TEST_F(TransferModuleTest, HttpModeWithEveryPortTakenAnswersTheLastCode)
{
    setFlags(true, false);
    // The last port fails with a code of its own. Eleven ports answer 10301 and 22366 answers
    // 10305, so a response of 10305 shows that the final attempt decides the code and not the
    // first.
    sim->script<qint32>(kInit, [](const QVariantList &args) { return args[0].toInt() == 22366 ? 10305 : 10301; });
    const quint64 registrationsBefore = KVPPCEngine::registeredCallbacks().registrationCount;

    const auto response = adapter->startTransmitModule(startRequest());
    const auto inits = sim->calls(kInit);
    ASSERT_EQ(inits.size(), 12);
    EXPECT_EQ(inits.last().arguments[0].toInt(), 22366);
    EXPECT_EQ(response->responseCode, 10305);
    EXPECT_EQ(response->responseMessage, QStringLiteral(""));
    EXPECT_FALSE(response->responseData.isValid());
    // Port 0 stands for "no server running". A later start would search the range again, as there
    // is no port to hand back.
    EXPECT_EQ(adapter->ppcServerPort(), 0);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcOpenTransmitLogWithPath")), 1);
    // Callbacks are registered only once a port has opened, so a start that fails everywhere
    // leaves the counter where it was.
    EXPECT_EQ(KVPPCEngine::registeredCallbacks().registrationCount, registrationsBefore);
}

TEST_F(TransferModuleTest, HttpModeDestroyOnlyWhenQuitting)
{
    registerHttpCallbacks();
    // An explicit false keeps the server and its port, unlike the request further down that leaves
    // the key out.
    adapter->destoryTransmitModule(request(443, {{QStringLiteral("isQuitApp"), false}}));
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDestoryHttpServer")), 0);
    EXPECT_NE(adapter->ppcServerPort(), 0);

    adapter->destoryTransmitModule(request(443)); // no "isQuitApp": quitting
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDestoryHttpServer")), 1);
    EXPECT_EQ(adapter->ppcServerPort(), 0);
}

// ---------------------------------------------------------------- task mode

TEST_F(TransferModuleTest, TaskModeStartsTheCloudModuleOnceAndCopyMoveEveryTime)
{
    // Both flags are still off from SetUp, which selects task mode. Two identical starts follow,
    // so the counts below tell apart what is done once and what is repeated.
    const quint64 registrationsBefore = KVPPCEngine::registeredCallbacks().registrationCount;
    for (int i = 0; i < 2; ++i) {
        const auto response = adapter->startTransmitModule(startRequest());
        EXPECT_EQ(response->responseCode, 0);
        EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(0));
        EXPECT_FALSE(response->responseData.isValid());
    }
    // A cloud module that started with 0 is remembered in ppcTaskStartRes and skipped by the
    // second start, giving one call. The copy-move module has no such memory and is initialised by
    // both starts, giving two.
    EXPECT_EQ(sim->callCount(kCloudInit), 1);
    EXPECT_EQ(sim->calls(kCloudInit)[0].arguments[1].toInt(), 1);
    EXPECT_EQ(sim->callCount(kCopyMoveInit), 2);
    EXPECT_EQ(sim->calls(kCopyMoveInit)[0].arguments[0].toString(), QStringLiteral("anna"));
    EXPECT_EQ(adapter->ppcTaskStartRes(), 0);
    // This is the total over both starts, so it would grow if a repeated start registered the
    // cloud module's callbacks once more.
    EXPECT_EQ(KVPPCEngine::registeredCallbacks().registrationCount - registrationsBefore, 5u);
    EXPECT_NE(KVPPCEngine::registeredCallbacks().taskChildInfo, nullptr);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcOpenTransmitLogWithPath")), 0);

    // With the third network-API level the copy-move module is left alone.
    sim->clearCalls();
    setFlags(false, true);
    EXPECT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    EXPECT_EQ(sim->callCount(kCopyMoveInit), 0);
}

TEST_F(TransferModuleTest, TaskModeFailuresAnswerWithTheFailingCodesText)
{
    // Only the copy-move module is made to fail here. Unlike HTTP mode, the response code is the
    // general -10001, and the engine's own code 7 survives only through its message text.
    sim->scriptCode(kCopyMoveInit, 7);
    auto response = adapter->startTransmitModule(startRequest());
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(7));

    // A cloud module that fails keeps its code and is tried again at the next start;
    // its task callbacks are not registered.
    adapter->destoryTransmitModule(request(443));
    // The destroy above carries no quit flag, so it counts as quitting and also stops the cloud
    // module. Without that the next start would skip the cloud init and the scripted 5 would never
    // be seen.
    sim->clearScript(kCopyMoveInit);
    sim->scriptCode(kCloudInit, 5);
    const quint64 registrationsBefore = KVPPCEngine::registeredCallbacks().registrationCount;
    response = adapter->startTransmitModule(startRequest());
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(5));
    EXPECT_EQ(adapter->ppcTaskStartRes(), 5);
    EXPECT_EQ(KVPPCEngine::registeredCallbacks().registrationCount, registrationsBefore);
    sim->clearScript(kCloudInit);
    EXPECT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    // The three calls are the first start, the start that failed with 5 and the retry. The retry
    // happens because a stored code other than 0 does not count as started.
    EXPECT_EQ(sim->callCount(kCloudInit), 3);
}

TEST_F(TransferModuleTest, TaskModeDestroy)
{
    // One row per combination of quit flag and network-API level. taskStartRes is the value
    // expected after the destroy: -1 once the cloud module has been stopped, 0 while it is kept
    // running.
    struct Case
    {
        QVariantMap parameters;
        bool levelThree;
        int cloudDestroys;
        int copyMoveDestroys;
        qint32 taskStartRes;
    };
    // The quit flag decides about the cloud module and the level about copy-move. In the third row
    // the flag is false, so the cloud module survives with 0 while copy-move is destroyed once; in
    // the fourth, level three leaves copy-move alone as well and nothing is destroyed.
    const std::vector<Case> cases = {
        {{}, false, 1, 1, -1}, // a missing quit flag counts as quitting
        {{{QStringLiteral("isQuitApp"), true}}, false, 1, 1, -1},
        {{{QStringLiteral("isQuitApp"), false}}, false, 0, 1, 0},
        {{{QStringLiteral("isQuitApp"), false}}, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        setFlags(false, c.levelThree);
        ASSERT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
        // Clearing here leaves only the calls made by the destroy under test to be counted.
        sim->clearCalls();
        adapter->destoryTransmitModule(request(443, c.parameters));
        EXPECT_EQ(sim->callCount(QStringLiteral("ppcCloudTaskDestroy")), c.cloudDestroys);
        EXPECT_EQ(sim->callCount(QStringLiteral("ppcCopyMoveTaskDestroy")), c.copyMoveDestroys);
        EXPECT_EQ(adapter->ppcTaskStartRes(), c.taskStartRes);
        // A full quit ends each row, so the next one starts from a stopped cloud module. Otherwise
        // the rows that keep it running would influence the start that follows.
        adapter->destoryTransmitModule(request(443));
    }
}

TEST_F(TransferModuleTest, HttpServerPassthroughsAndPermissionsAreStored)
{
    sim->scriptCode(QStringLiteral("ppcStartHttpHerver"), 7);
    const auto response = adapter->startHttpServer();
    // The engine's code comes through unchanged here, whereas a failed start in task mode is
    // turned into -10001. The command is 0 because this call is made without a request to copy it
    // from.
    EXPECT_EQ(response->responseCode, 7);
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(7));
    EXPECT_EQ(response->requestCommand, 0);
    adapter->stopHttpServer();
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcStopHttpServer")), 1);

    // The hooks are given in the order open, pause, close. The getters return the stored hook
    // itself, so the checks below ask whether one is set, not what it would answer.
    adapter->setFilePermissionWithOpen([](const QString &) { return true; }, nullptr,
                                       [](const QString &) { return false; });
    EXPECT_TRUE(adapter->openFilePermission());
    EXPECT_FALSE(adapter->pauseFilePermission());
    adapter->setFilePermissionWithOpen(nullptr, nullptr, nullptr); // replaces the earlier ones
    EXPECT_FALSE(adapter->openFilePermission());
    EXPECT_FALSE(adapter->closeFilePermission());
}

// ---------------------------------------------------------------- stream callbacks

TEST_F(TransferModuleTest, TwoOpensOfOneFileReadIndependently)
{
    registerHttpCallbacks();
    allowAll();
    const QString path = makeFile(QStringLiteral("ten.bin"), "0123456789");
    // The returned key is copied at once into an owned array, because the test goes on to make
    // further callback calls before it uses the key again.
    const QByteArray first(open(path));
    const QByteArray second(open(path));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);
    // A key is the path followed by "&flag=" and a part that differs per open. That suffix is what
    // lets two opens of one file have separate streams and read positions.
    EXPECT_TRUE(first.startsWith(QByteArray(path.toUtf8() + "&flag=")));
    EXPECT_TRUE(second.startsWith(QByteArray(path.toUtf8() + "&flag=")));

    char buffer[4096];
    // The two streams are read alternately to show separate positions. The first takes 4 of the 10
    // bytes, the second then reads all 10 and reports its end with 0, and the first still has
    // exactly 10 - 4 = 6 bytes left, "456789".
    EXPECT_EQ(read(first.constData(), buffer, 4), 4);
    EXPECT_EQ(QByteArray(buffer, 4), "0123");
    EXPECT_EQ(read(second.constData(), buffer, sizeof buffer), 10);
    EXPECT_EQ(QByteArray(buffer, 10), "0123456789");
    EXPECT_EQ(read(second.constData(), buffer, sizeof buffer), 0);
    EXPECT_EQ(read(first.constData(), buffer, sizeof buffer), 6);
    EXPECT_EQ(QByteArray(buffer, 6), "456789");

    close(first.constData());
    // A closed key answers -1 and not 0, so the reader can't mistake a stream that went away for a
    // file that ended.
    EXPECT_EQ(read(first.constData(), buffer, sizeof buffer), -1);
    close(first.constData()); // a second close changes nothing
    close(second.constData());
    // The log line ends in the plain path, without the "&flag=" part of the key that was closed.
    EXPECT_TRUE(readAll(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt"))
                    .contains(QByteArray("task_stream_close - identifyString - " + path.toUtf8() + "\n")));
}

TEST_F(TransferModuleTest, ReadRefusesBadKeysAndBuffers)
{
    registerHttpCallbacks();
    allowAll();
    const QByteArray key(open(makeFile(QStringLiteral("a.bin"), "abc")));
    char buffer[16];
    // Each call has one thing wrong with it. An unknown key, a null key and a null buffer give -1,
    // while a length of 0 is a valid request for nothing and gives 0.
    EXPECT_EQ(read("/nowhere&flag=999999", buffer, sizeof buffer), -1);
    EXPECT_EQ(read(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(read(key.constData(), nullptr, sizeof buffer), -1);
    EXPECT_EQ(read(key.constData(), buffer, 0), 0);
    close(nullptr); // ignored
    // All 3 bytes are still there, which shows that the refused calls, the empty read and the
    // close of a null key neither moved nor closed this stream.
    EXPECT_EQ(read(key.constData(), buffer, sizeof buffer), 3);

    // A closed stream reads -1 even while something still holds its handle.
    KVTransmitStreamHandlePtr held;
    // The handle dictionary is shared between threads and is therefore touched only on its queue.
    // sync returns after the block has run, so capturing the local by reference works and the
    // pointer is filled in on the next line.
    adapter->safeOperateDicQueue().sync([&] { held = adapter->allNormalHandleDic().value(QString::fromUtf8(key)); });
    ASSERT_TRUE(held);
    close(key.constData());
    EXPECT_EQ(read(key.constData(), buffer, sizeof buffer), -1);

    // The streams of an adapter that is no longer the current one are not served.
    const QByteArray other(open(makeFile(QStringLiteral("b.bin"), "abc")));
    EXPECT_EQ(read(other.constData(), buffer, 1), 1);
    // Keeping the old adapter alive matters: the -1 below then comes from its no longer being the
    // current one, not from its having been destroyed. Creating the second adapter is what
    // replaces it.
    const auto previous = adapter;
    adapter = KVConnectImplementation::create();
    EXPECT_EQ(read(other.constData(), buffer, 1), -1);
    // TearDown closes the streams of the adapter held by the fixture, which is now the new one, so
    // the earlier adapter's stream is closed by hand.
    previous->closeAllTransmitStreams();
}

TEST_F(TransferModuleTest, AReadErrorIsNeverTheEndOfTheFile)
{
    // A regular file whose reads fail: the memory of this process at address 0. The
    // engine can never open it (it lives on /proc), so the handle is made here.
    auto file = std::make_unique<QFile>(QStringLiteral("/proc/self/mem"));
    // Address 0 is normally not mapped, so reading there fails with an error and does not return
    // zero bytes. Where the file doesn't exist or may not be opened there is nothing to test, and
    // the test is skipped.
    if (!file->open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no /proc/self/mem to read from";
    KVTransmitStreamHandle handle(std::move(file), "mem&flag=1");
    char buffer[64];
    // If the error were reported as 0, the engine would take it for the end of the file and a
    // cut-off upload would look complete.
    EXPECT_EQ(handle.read(buffer, sizeof buffer), -1);
}

// An upload task of a local source, as the transfer service hands it over.
KVTransmitTaskModelPtr uploadOf(const QString &path, bool folder = false, quint64 type = 1)
{
    // Type 1 is an upload and is the default. Passing another type gives a task that is otherwise
    // identical, which lets a test show that the type alone decides whether the source counts as
    // chosen.
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskType = type;
    task->srcPath = path;
    task->sourceFileIsDir = folder;
    return task;
}

// The list travels as a QVariant holding the typed list of task pointers. Other shapes under the
// same key are refused by addTasks with -10001.
KVRequestInfo addRequest(const QList<KVTransmitTaskModelPtr> &tasks)
{
    return request(852, {{QStringLiteral("list"), QVariant::fromValue(tasks)}});
}

// The variant holds the shared pointer and not a copy of the record, so adding, starting and
// deleting through such requests all concern the very same task object.
KVRequestInfo taskRequest(qint64 command, const KVTransmitTaskModelPtr &task)
{
    return request(command, {{QStringLiteral("taskModel"), QVariant::fromValue(task)}});
}

TEST_F(TransferModuleTest, OpenServesOnlyChosenRegularFiles)
{
    registerHttpCallbacks();
    kv::test::LogCapture log;
    const QString chosen = makeFile(QStringLiteral("chosen/file.txt"), "x");
    const QString inFolder = makeFile(QStringLiteral("album/in.jpg"), "y");
    const QString other = makeFile(QStringLiteral("other.txt"), "z");
    // A decoy for the entry with the byte 0xff below: cutting "album/in\xff.jpg" at the bad byte
    // would yield "album/in", an existing file inside a chosen folder, and the open would wrongly
    // succeed. With the decoy present a null result proves that the whole path was refused.
    makeFile(QStringLiteral("album/in"), "the path a bad byte would be cut to");
    const QString unreadable = makeFile(QStringLiteral("locked.txt"), "w");
    QFile::setPermissions(unreadable, QFileDevice::Permissions());
    // The engine's 0 is what turns the sources of the added tasks into chosen ones. No permission
    // hook is set yet, so the first opens succeed because of these tasks alone.
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 0);
    const auto file = uploadOf(chosen);
    adapter->addTasks(addRequest({file, uploadOf(folder.filePath(QStringLiteral("album")), true), uploadOf(unreadable)}));

    // One file was chosen by its own path, the other only through the folder that contains it;
    // both must open.
    for (const QString &path : {chosen, inFolder}) {
        const char *key = open(path);
        ASSERT_NE(key, nullptr) << qPrintable(path);
        close(QByteArray(key).constData());
    }

    // Every entry fails for a different reason. "album/../other.txt" is there because its text
    // begins with the chosen folder although it leads out of it, so comparing prefixes would not
    // be enough.
    const std::vector<QByteArray> refused = {
        other.toUtf8(),                                          // not chosen, no permission hook
        folder.filePath(QStringLiteral("album")).toUtf8(),       // a directory
        folder.filePath(QStringLiteral("album/missing")).toUtf8(), // missing
        folder.filePath(QStringLiteral("album/../other.txt")).toUtf8(), // leaves the folder
        folder.path().toUtf8() + "/album/in\xff.jpg",                // not UTF-8
        QByteArray("album/in.jpg"), // relative
        QByteArray(""),
    };
    // The raw bytes go straight to the callback. The open helper takes a QString, and converting
    // to that and back would replace the invalid byte before the adapter could see it.
    for (const QByteArray &path : refused)
        EXPECT_EQ(KVPPCEngine::registeredCallbacks().transferOpenStream(path.constData()), nullptr) << path.constData();
    EXPECT_EQ(KVPPCEngine::registeredCallbacks().transferOpenStream(nullptr), nullptr);
    // A process running as root can read the file in spite of its cleared permissions, so the
    // refusal is expected only where the permissions really take effect.
    if (!QFileInfo(unreadable).isReadable()) {
        EXPECT_EQ(open(unreadable), nullptr);
    }
    // The list has 7 entries and the null path makes 8. The unreadable file may add one more,
    // depending on the user running the test, hence "at least".
    EXPECT_GE(log.lines().filter(QStringLiteral("transmit stream open refused")).size(), 8);

    // A deleted task's source is no longer served.
    adapter->deleteTask(taskRequest(459, file));
    // Deleting the task released the only claim on this path, and there is still no permission
    // hook that could allow it instead.
    EXPECT_EQ(open(chosen), nullptr);

    // The application's permission hook opens what the user chose elsewhere.
    adapter->setFilePermissionWithOpen([other](const QString &path) { return path == other; }, nullptr, nullptr);
    const char *key = open(other);
    ASSERT_NE(key, nullptr);
    close(QByteArray(key).constData());
}

// Every way out of what the user chose, taken while the engine asks: each is refused at
// once, by the open and by the child-information question alike.
TEST_F(TransferModuleTest, EscapesFromTheChosenSourcesAreRefusedAtOnce)
{
    // Both machineries' callbacks: the task one's child information is asked too.
    ASSERT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    registerHttpCallbacks();
    kv::test::LogCapture log;
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 0);
    const QString album = folder.filePath(QStringLiteral("album"));
    const QString outside = makeFile(QStringLiteral("outside/private.txt"), "private");
    // This gives the outside folder a subfolder to link to. Through that link
    // "album/deep/../private.txt" ends up at outside/private.txt, although tidying the text alone
    // would give album/private.txt.
    makeFile(QStringLiteral("outside/deep/x"), "x");
    const QString swapped = makeFile(QStringLiteral("album/swapped.txt"), "mine");
    const QString piped = makeFile(QStringLiteral("album/piped.txt"), "mine");
    const QString single = makeFile(QStringLiteral("single.txt"), "mine");
    const QString movedFolder = folder.filePath(QStringLiteral("moved"));
    makeFile(QStringLiteral("moved/kept.txt"), "mine");
    // The sources must be accepted while they are still plain files and folders. If this step
    // failed, nothing would be chosen and every refusal below would pass for the wrong reason, so
    // the assertion is fatal.
    ASSERT_EQ(adapter->addTasks(addRequest({uploadOf(album, true), uploadOf(single), uploadOf(movedFolder, true)}))
                  ->responseCode,
              0);

    // Links placed or swapped in after the sources were chosen.
    ASSERT_TRUE(QFile::link(outside, album + QStringLiteral("/link.txt")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/environ"), album + QStringLiteral("/environ")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), album + QStringLiteral("/hostname")));
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("outside/deep")), album + QStringLiteral("/deep")));
    // A link to a link, so that following just one step would still stop at a name inside the
    // album.
    ASSERT_TRUE(QFile::link(album + QStringLiteral("/link.txt"), album + QStringLiteral("/linklink.txt")));
    // From here on, names that were regular files when chosen are replaced under the same path. A
    // decision remembered from the time of choosing would still accept them, so the check has to
    // look at what is there at the moment of the open.
    ASSERT_TRUE(QFile::remove(swapped));
    ASSERT_TRUE(QFile::link(outside, swapped));
    ASSERT_TRUE(QFile::remove(single));
    ASSERT_TRUE(QFile::link(outside, single));
    ASSERT_TRUE(QFile::remove(piped));
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does here.
    // The adapter therefore has to find out what kind of file this is without getting stuck on an
    // ordinary open.
    ASSERT_EQ(::mkfifo(piped.toUtf8().constData(), 0600), 0);
    ASSERT_TRUE(QDir(movedFolder).removeRecursively());
    // The chosen folder itself becomes a link, so "moved/private.txt" has the right prefix but
    // names a file of the outside folder.
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("outside")), movedFolder));
    // A folder of the outside reached through this process's own descriptors.
    const int outsideFd = ::open(folder.filePath(QStringLiteral("outside")).toUtf8().constData(), O_RDONLY | O_DIRECTORY);
    // The descriptor must stay open until the loop has finished, since the path /proc/self/fd/N
    // exists only as long as the descriptor does.
    ASSERT_GE(outsideFd, 0);

    const std::vector<QString> refused = {
        album + QStringLiteral("/link.txt"),
        album + QStringLiteral("/linklink.txt"),
        album + QStringLiteral("/environ"),
        album + QStringLiteral("/hostname"),
        album + QStringLiteral("/deep/../private.txt"),
        album + QStringLiteral("/deep/x"),
        swapped,
        single,
        piped,
        movedFolder + QStringLiteral("/private.txt"),
        QStringLiteral("/proc/self/fd/%1/private.txt").arg(outsideFd),
        QStringLiteral("/proc/self/environ"),
        QStringLiteral("/etc/hostname"),
        QStringLiteral("/dev/zero"),
    };
    // Each refusal takes no time at all; a pipe opened for reading, or /dev/zero read to its
    // end, would block for ever, so the bound of several seconds only guards against a hang.
    constexpr qint64 kHangGuardMs = 5000;
    const auto callbacks = KVPPCEngine::registeredCallbacks();
    // All three callbacks must agree on each path. A null key refuses the open, and 0 is the
    // child-information answer for "nothing to tell", so not even the size or date of such a file
    // is given out.
    for (const QString &path : refused) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(open(path), nullptr) << qPrintable(path);
        EXPECT_EQ(callbacks.transferChildInfo(path.toUtf8().constData()), 0u) << qPrintable(path);
        EXPECT_EQ(callbacks.taskChildInfo(path.toUtf8().constData()), 0u) << qPrintable(path);
        EXPECT_LT(timer.elapsed(), kHangGuardMs) << qPrintable(path);
    }
    ::close(outsideFd);

    // Granted by the application or not, a pipe, a device or a file of /proc is never
    // served.
    allowAll();
    // With a hook that allows everything, being unchosen is no longer a reason to refuse, so what
    // remains is the kind of file. The link inside the album is included because it leads to a
    // file of /proc.
    const QStringList granted = {piped, QStringLiteral("/dev/zero"), QStringLiteral("/proc/self/environ"),
                                 QStringLiteral("/proc/self/status"), album + QStringLiteral("/environ")};
    for (const QString &path : granted) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(open(path), nullptr) << qPrintable(path);
        EXPECT_EQ(callbacks.transferChildInfo(path.toUtf8().constData()), 0u) << qPrintable(path);
        EXPECT_LT(timer.elapsed(), kHangGuardMs) << qPrintable(path);
    }
    EXPECT_FALSE(log.lines().filter(QStringLiteral("not chosen for a transfer")).isEmpty());
}

TEST_F(TransferModuleTest, SourcesAreCountedPerTask)
{
    registerHttpCallbacks();
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 0);
    sim->scriptCode(QStringLiteral("ppcDeleteTaskWithTaskType"), 0);
    sim->scriptCode(QStringLiteral("ppcCleanTaskWithTaskInfo"), 0);
    sim->scriptCode(QStringLiteral("ppcStartTaskWithTaskInfo"), 0);
    const QString path = makeFile(QStringLiteral("both.txt"), "twice");
    // Two separate task records name one path. The count for it goes 1, 2 with the two adds, stays
    // at 2 when the first is started, drops to 1 with the delete and to 0 with the clear. If
    // starting counted again, the path would still open at the end.
    const auto first = uploadOf(path);
    const auto second = uploadOf(path);
    adapter->addTasks(addRequest({first}));
    adapter->addTasks(addRequest({second}));
    adapter->startTask(taskRequest(457, first)); // already holds its source

    adapter->deleteTask(taskRequest(459, first));
    // One claim is left at this point, so the file must still open; releasing the path outright
    // with the first task would break the second upload in the middle.
    const char *key = open(path);
    ASSERT_NE(key, nullptr) << "the other upload still reads it";
    close(QByteArray(key).constData());
    adapter->clearTask(taskRequest(460, second));
    EXPECT_EQ(open(path), nullptr);
    EXPECT_EQ(adapter->transmitSources().referenceCount(path), 0);

    // A source chosen through a link is read where the link pointed when it was chosen.
    const QString target = makeFile(QStringLiteral("real/photo.jpg"), "photo");
    const QString link = folder.filePath(QStringLiteral("photo-link.jpg"));
    ASSERT_TRUE(QFile::link(target, link));
    // The link already exists when the task is added, so its target is what the user chose. This
    // differs from a link put in place of a chosen file afterwards, which is refused.
    adapter->addTasks(addRequest({uploadOf(link)}));
    key = open(link);
    ASSERT_NE(key, nullptr);
    char buffer[16];
    // The 5 bytes are the content of the target, "photo", reached through the link's own path.
    EXPECT_EQ(read(key, buffer, sizeof buffer), 5);
    close(QByteArray(key).constData());
}

TEST_F(TransferModuleTest, OnlyAcceptedUploadsChooseTheirSources)
{
    registerHttpCallbacks();
    const QString local = makeFile(QStringLiteral("photos/a.jpg"), "a");
    const QString photos = folder.filePath(QStringLiteral("photos"));
    // The engine accepts these adds, so the type is the only thing left that can keep the paths
    // from being chosen.
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 0);
    // Download (0), backup (2), copy (3) and move (4) tasks name box paths, even one that
    // equals a local folder.
    for (const quint64 type : {0u, 2u, 3u, 4u, 5u})
        adapter->addTasks(addRequest({uploadOf(photos, true, type), uploadOf(local, false, type)}));
    // A refused add or start chooses nothing.
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 7);
    adapter->addTasks(addRequest({uploadOf(photos, true)}));
    sim->scriptCode(QStringLiteral("ppcStartTaskWithTaskInfo"), 7);
    adapter->startTask(taskRequest(457, uploadOf(photos, true)));
    // Nor does a task read back from the engine's own list.
    sim->scriptResult(QStringLiteral("ppcAcquireTaskListWithStartIndex"), 0,
                      QVariantList{QVariantMap{{QStringLiteral("taskType"), 1},
                                               {QStringLiteral("srcPath"), photos},
                                               {QStringLiteral("sourceFileIsDir"), true}}});
    // getTaskList joins this list to the normal one in task mode, but HTTP mode is on here, and
    // the result is expected to hold just the one normal task.
    sim->scriptResult(QStringLiteral("ppcCopyMoveAcquireTaskListWithStartIndex"), 0, QVariantList());
    const auto listed = adapter->getTaskList(request(445));
    ASSERT_EQ(listed->responseData.value<QList<KVTransmitTaskModelPtr>>().size(), 1);

    const auto callbacks = KVPPCEngine::registeredCallbacks();
    // Both the folder and the file inside it are asked for, because a single wrongly accepted task
    // naming the folder would open up both.
    for (const QString &path : {local, photos}) {
        EXPECT_EQ(open(path), nullptr) << qPrintable(path);
        EXPECT_EQ(callbacks.transferChildInfo(path.toUtf8().constData()), 0u) << qPrintable(path);
    }

    // Starting that listed task is the user's choice once the engine accepts it.
    sim->scriptCode(QStringLiteral("ppcStartTaskWithTaskInfo"), 0);
    // The record from the list is used as it came back. Its sourceFileIsDir is true, so accepting
    // the start chooses the whole folder, and the file inside it opens although no task names it.
    adapter->startTask(taskRequest(457, listed->responseData.value<QList<KVTransmitTaskModelPtr>>().first()));
    const char *key = open(local);
    ASSERT_NE(key, nullptr);
    close(QByteArray(key).constData());
}

TEST_F(TransferModuleTest, ChildInfoDescribesChosenFilesAndFolders)
{
    setFlags(false, false);
    // The first start runs in task mode and registers the task callbacks; the helper after it
    // switches to HTTP mode and registers the others. Both are needed to compare the two
    // child-information answers.
    ASSERT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    registerHttpCallbacks();
    sim->scriptCode(QStringLiteral("ppcAddTasksWithTaskInfoArray"), 0);
    const QString path = makeFile(QStringLiteral("album/photo.jpg"), QByteArray(1234, 'p'));
    const QString album = folder.filePath(QStringLiteral("album"));
    adapter->addTasks(addRequest({uploadOf(album, true)}));
    const auto callbacks = KVPPCEngine::registeredCallbacks();

    // The callback answers with a number standing for a record, which takeChildInfo exchanges for
    // the record itself. The pro field tells the two forms apart: true from the transfer callback,
    // false from the task callback.
    const auto pro = KVPPCEngine::takeChildInfo(callbacks.transferChildInfo(path.toUtf8().constData()));
    ASSERT_TRUE(pro.has_value());
    EXPECT_TRUE(pro->pro);
    EXPECT_EQ(pro->name, QStringLiteral("photo.jpg"));
    EXPECT_EQ(pro->size, 1234u);
    // The time is given in whole seconds since the epoch, not in milliseconds.
    EXPECT_EQ(pro->modificationTime, QFileInfo(path).lastModified().toSecsSinceEpoch());
    const auto task = KVPPCEngine::takeChildInfo(callbacks.taskChildInfo(path.toUtf8().constData()));
    ASSERT_TRUE(task.has_value());
    EXPECT_FALSE(task->pro);
    // A chosen folder can be described by this callback although it can't be opened as a stream.
    const auto inner = KVPPCEngine::takeChildInfo(callbacks.transferChildInfo(album.toUtf8().constData()));
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->name, QStringLiteral("album"));

    EXPECT_EQ(callbacks.transferChildInfo(folder.filePath(QStringLiteral("album/missing")).toUtf8().constData()), 0u);
    EXPECT_EQ(callbacks.taskChildInfo(nullptr), 0u);
    EXPECT_EQ(callbacks.transferChildInfo(folder.path().toUtf8().constData()), 0u); // not chosen
}

TEST_F(TransferModuleTest, DestroyingTheModuleClosesItsStreams)
{
    registerHttpCallbacks();
    allowAll();
    // The stream is left open on purpose, so that the destroy below is the one that has to close
    // it.
    const QByteArray key(open(makeFile(QStringLiteral("b.bin"), "abc")));
    ASSERT_FALSE(key.isEmpty());
    adapter->destoryTransmitModule(request(443, {{QStringLiteral("isQuitApp"), true}}));
    char buffer[8];
    EXPECT_EQ(read(key.constData(), buffer, sizeof buffer), -1);
    // Starting from -1 makes a block that never ran distinguishable from an empty dictionary.
    int open = -1;
    adapter->safeOperateDicQueue().sync([&] { open = static_cast<int>(adapter->allNormalHandleDic().size()); });
    EXPECT_EQ(open, 0);
}

TEST_F(TransferModuleTest, NotifyPostsTheFinishedFile)
{
    registerHttpCallbacks();
    kv::test::NotificationRecorder finished(QStringLiteral("KVFramework_TransmitFileDidComplateNotifi"));
    // The recorder above must exist before this call, since it has to be listening when the
    // notification is posted. The first argument becomes "isUpload" and the second "filePath" in
    // the payload.
    KVPPCEngine::registeredCallbacks().transferNotify(true, "/a/b");
    const QVariantList objects = finished.objects();
    ASSERT_EQ(objects.size(), 1);
    const QVariantMap payload = objects[0].toMap();
    EXPECT_EQ(payload.value(QStringLiteral("isUpload")), QVariant(true));
    EXPECT_EQ(payload.value(QStringLiteral("filePath")), QVariant(QStringLiteral("/a/b")));
}

TEST_F(TransferModuleTest, PermissionQuestionsWithoutAHookAnswerNo)
{
    registerHttpCallbacks();
    const auto callbacks = KVPPCEngine::registeredCallbacks();
    // Without a hook each question is answered with no, so an application that sets none grants
    // nothing through these callbacks.
    EXPECT_FALSE(callbacks.openFilePermission("/x/y"));
    EXPECT_FALSE(callbacks.pauseFilePermission("/x/y"));
    EXPECT_FALSE(callbacks.closeFilePermission("/x/y"));
    const QByteArray transmitLog = readAll(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt"));
    EXPECT_TRUE(transmitLog.contains(QStringLiteral("openFilePermission start：/x/y").toUtf8()));
    EXPECT_TRUE(transmitLog.contains(QStringLiteral("openFilePermission block not exist：存在").toUtf8()));

    QStringList asked;
    // The callback table was copied before these hooks were set, yet its answers change. The
    // callbacks look up the adapter's hooks when they are asked and do not hold on to those
    // present at registration. Different answers for pause and close show that the two are not
    // swapped.
    adapter->setFilePermissionWithOpen([&](const QString &p) { asked << p; return true; },
                                       [](const QString &) { return true; }, [](const QString &) { return false; });
    EXPECT_TRUE(callbacks.openFilePermission("/x/y"));
    EXPECT_TRUE(callbacks.pauseFilePermission("/x/y"));
    EXPECT_FALSE(callbacks.closeFilePermission("/x/y"));
    EXPECT_EQ(asked, QStringList{QStringLiteral("/x/y")});
}

// Reads, closes and module teardown racing on shared streams; run under ThreadSanitizer too.
TEST_F(TransferModuleTest, ConcurrentReadsAndClosesAreClean)
{
    registerHttpCallbacks();
    allowAll();
    // 256 * 1024 = 262144 bytes take 64 reads of 4096 and one more that answers 0, which leaves
    // time for a close to land in the middle.
    const QByteArray content(256 * 1024, 'c');
    const QString path = makeFile(QStringLiteral("shared.bin"), content);
    // Worker threads only raise this flag and the main thread checks it after joining them, which
    // keeps the assertions out of the threads.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    // Each thread opens its own stream in each round, 8 * 20 = 160 in all. Four threads have even
    // numbers and must read the file in full; the four odd ones are interrupted by a second
    // thread.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            char buffer[4096];
            for (int round = 0; round < 20; ++round) {
                const char *opened = open(path);
                if (!opened) {
                    wrong = true;
                    return;
                }
                const QByteArray key(opened);
                // Odd threads close their stream from a second thread while reading it.
                std::thread closer;
                // The key is captured by value because the closer runs beside the reading loop and
                // must not depend on the reader's variables.
                if (t % 2)
                    closer = std::thread([key] { close(key.constData()); });
                qint64 total = 0;
                for (;;) {
                    const int64_t got = read(key.constData(), buffer, sizeof buffer);
                    // A result of -1 is legitimate for an odd thread whose stream was closed under
                    // it. An even thread closes only after its loop, so a negative result there
                    // means that another stream's close affected it.
                    if (got <= 0) {
                        if (got < 0 && t % 2 == 0)
                            wrong = true; // nobody closed this one
                        break;
                    }
                    total += got;
                }
                // Even threads must have counted all 262144 bytes. Odd ones may stop anywhere, so
                // their total is not checked.
                if (t % 2 == 0 && total != content.size())
                    wrong = true;
                // Each stream is closed exactly once: by the closer where there is one, otherwise
                // here. Joining first is also required, as destroying a std::thread that is still
                // joinable ends the program.
                if (closer.joinable())
                    closer.join();
                else
                    close(key.constData());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(wrong);
    int open = -1;
    adapter->safeOperateDicQueue().sync([&] { open = static_cast<int>(adapter->allNormalHandleDic().size()); });
    EXPECT_EQ(open, 0);
}

TEST_F(TransferModuleTest, ConcurrentReadsDuringDestroyAreClean)
{
    registerHttpCallbacks();
    allowAll();
    // 64 KiB read in steps of 512 bytes makes 128 reads per stream, so the teardown has a good
    // chance of meeting readers that are still busy.
    const QString path = makeFile(QStringLiteral("torn.bin"), QByteArray(64 * 1024, 't'));
    std::vector<QByteArray> keys;
    for (int i = 0; i < 8; ++i)
        keys.emplace_back(open(path));
    std::atomic<int> started{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (const QByteArray &key : keys) {
        readers.emplace_back([&, key] {
            char buffer[512];
            ++started;
            for (;;) {
                const int64_t got = read(key.constData(), buffer, sizeof buffer);
                // The teardown may come at any moment, so a full count, 0 and -1 are all
                // acceptable. Only a value outside -1 to 512 would mean that the result itself was
                // damaged.
                if (got < -1 || got > static_cast<int64_t>(sizeof buffer))
                    wrong = true;
                if (got <= 0)
                    break;
            }
        });
    }
    // Waiting until each reader has at least begun keeps the destroy from finishing before the
    // threads exist, in which case nothing would overlap.
    while (started < static_cast<int>(keys.size()))
        std::this_thread::yield();
    adapter->destoryTransmitModule(request(443));
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_FALSE(wrong);
    char buffer[8];
    // Streams that had already been read to their end now answer -1 instead of 0, which shows that
    // they were closed and not merely exhausted.
    for (const QByteArray &key : keys)
        EXPECT_EQ(read(key.constData(), buffer, sizeof buffer), -1);
}

// ---------------------------------------------------------------- task dictionaries

TEST_F(TransferModuleTest, TaskDictionaryFollowsTheKeyTable)
{
    // Several numbers are too large for 32 bits, such as 5000000000 bytes against a limit of
    // 4294967295, so a field read through a narrower type would come out wrong. "errList" is left
    // out on purpose, because its presence would overwrite the status.
    const QVariantMap dictionary{
        {QStringLiteral("taskType"), 2},
        {QStringLiteral("taskStatus"), 1},
        {QStringLiteral("title"), QStringLiteral("Holiday")},
        {QStringLiteral("startTime"), Q_INT64_C(1700000000001)},
        {QStringLiteral("consume_time"), 12},
        {QStringLiteral("add_time"), Q_INT64_C(1700000000000)},
        {QStringLiteral("completed_time"), Q_INT64_C(1700000000100)},
        {QStringLiteral("sourceFileIsDir"), true},
        {QStringLiteral("taskId"), 77},
        {QStringLiteral("is_efs_task"), 1},
        {QStringLiteral("userId"), QStringLiteral("u1")},
        {QStringLiteral("deviceId"), QStringLiteral("d1")},
        {QStringLiteral("desPath"), QStringLiteral("/box/in")},
        {QStringLiteral("desBuckedId"), 3},
        {QStringLiteral("srcPath"), QStringLiteral("/home/a")},
        {QStringLiteral("srcBuckedId"), 4},
        {QStringLiteral("completed_bytes"), Q_UINT64_C(5000000000)},
        {QStringLiteral("total_bytes"), Q_UINT64_C(6000000000)},
        {QStringLiteral("completed_fileCount"), 5},
        {QStringLiteral("total_fileCount"), 6},
        {QStringLiteral("completed_dirs"), 2},
        {QStringLiteral("same_partition_move"), 1},
        {QStringLiteral("speed"), 4096},
        {QStringLiteral("handleType"), 9},
        {QStringLiteral("errorCode"), 10202},
    };
    const auto task = KVConnectImplementation::transmitDicToTaskModel(dictionary);
    EXPECT_EQ(task->taskType, 2u);
    EXPECT_EQ(task->taskStatus, 1u);
    EXPECT_EQ(task->title, QStringLiteral("Holiday"));
    EXPECT_EQ(task->startTime, 1700000000001);
    EXPECT_EQ(task->consume_time, 12);
    EXPECT_EQ(task->add_time, 1700000000000);
    EXPECT_EQ(task->completed_time, 1700000000100);
    EXPECT_TRUE(task->sourceFileIsDir);
    EXPECT_EQ(task->taskId, 77);
    EXPECT_EQ(task->is_efs_task, 1);
    EXPECT_EQ(task->userId, QStringLiteral("u1"));
    EXPECT_EQ(task->deviceId, QStringLiteral("d1"));
    EXPECT_EQ(task->desPath, QStringLiteral("/box/in"));
    EXPECT_EQ(task->desBuckedId, 3);
    EXPECT_EQ(task->srcPath, QStringLiteral("/home/a"));
    EXPECT_EQ(task->srcBuckedId, 4);
    EXPECT_EQ(task->completed_bytes, 5000000000u);
    EXPECT_EQ(task->total_bytes, 6000000000u);
    EXPECT_EQ(task->completed_fileCount, 5);
    EXPECT_EQ(task->total_fileCount, 6);
    EXPECT_EQ(task->completed_dirs, 2);
    EXPECT_EQ(task->same_partition_move, 1);
    EXPECT_EQ(task->speed, 4096u);
    EXPECT_EQ(task->handleType, 9u);
    EXPECT_EQ(task->errorCode, 10202);
    EXPECT_TRUE(task->errList.isEmpty());

    // An empty dictionary leaves numbers at 0 and texts null. Later code can thus tell a title
    // that was missing from one that was sent.
    const auto empty = KVConnectImplementation::transmitDicToTaskModel({});
    EXPECT_EQ(empty->taskId, 0);
    EXPECT_TRUE(empty->title.isNull());
    EXPECT_TRUE(empty->srcPath.isNull());
}

TEST_F(TransferModuleTest, ErrorListsMarkTheTaskFailed)
{
    // The mere presence of a list counts, even an empty one: the status 1 sent along with it is
    // replaced by 4.
    auto task = KVConnectImplementation::transmitDicToTaskModel(
        {{QStringLiteral("taskStatus"), 1}, {QStringLiteral("errList"), QVariantList()}});
    EXPECT_EQ(task->taskStatus, 4u);
    EXPECT_TRUE(task->errList.isEmpty());

    task = KVConnectImplementation::transmitDicToTaskModel(
        {{QStringLiteral("errList"),
          QVariantList{QVariantMap{{QStringLiteral("errCode"), 10202},
                                   {QStringLiteral("isDir"), 1},
                                   {QStringLiteral("path"), QStringLiteral("/a/b")}},
                       QStringLiteral("not an entry"),
                       QVariantMap{{QStringLiteral("errCode"), QStringLiteral("12")}}}}});
    // No status was sent, and the error list alone sets it to 4. Of the three entries the plain
    // text in the middle is skipped, so two remain and the third moves up to index 1, where its
    // errCode "12" is read as the number 12.
    EXPECT_EQ(task->taskStatus, 4u);
    ASSERT_EQ(task->errList.size(), 2);
    EXPECT_EQ(task->errList[0]->errCode, 10202);
    EXPECT_EQ(task->errList[0]->isDir, 1);
    EXPECT_EQ(task->errList[0]->path, QStringLiteral("/a/b"));
    EXPECT_EQ(task->errList[1]->errCode, 12);
    EXPECT_TRUE(task->errList[1]->path.isNull());
}

TEST_F(TransferModuleTest, TaskDictionaryWithWrongTypesReadsSafely)
{
    // Each value has a type its field doesn't expect. Text is read as a number as far as its
    // digits go, so "12abc" gives 12 and "not a number" gives 0, while a list or map in place of a
    // text leaves it null.
    const auto task = KVConnectImplementation::transmitDicToTaskModel({
        {QStringLiteral("taskId"), QStringLiteral("12abc")},
        {QStringLiteral("title"), QVariantList{1, 2}},
        {QStringLiteral("srcPath"), QVariantMap{}},
        {QStringLiteral("total_bytes"), QStringLiteral("not a number")},
        {QStringLiteral("taskStatus"), 3},
        {QStringLiteral("errList"), QStringLiteral("oops")},
    });
    EXPECT_EQ(task->taskId, 12);
    EXPECT_TRUE(task->title.isNull());
    EXPECT_TRUE(task->srcPath.isNull());
    EXPECT_EQ(task->total_bytes, 0u);
    EXPECT_EQ(task->taskStatus, 3u); // not a list: no error list
    EXPECT_TRUE(task->errList.isEmpty());

    // Keys near a field's own (its length and first and last letters, another case, a
    // part of it) are no field.
    const auto near = KVConnectImplementation::transmitDicToTaskModel({
        {QStringLiteral("tasktype"), 2},
        {QStringLiteral("srcBath"), QStringLiteral("/home/a")},
        {QStringLiteral("TaskId"), 5},
        {QStringLiteral("speeed"), 7},
        {QStringLiteral("s"), 8},
        {QString(), 9},
    });
    // The values in the dictionary are not zero, so a key matched too loosely would show up here
    // as something other than the default.
    EXPECT_EQ(near->taskType, 0u);
    EXPECT_TRUE(near->srcPath.isNull());
    EXPECT_EQ(near->taskId, 0);
    EXPECT_EQ(near->speed, 0u);
}

TEST_F(TransferModuleTest, TaskEventsBecomeNotifications)
{
    // The recorders are set up before the start so that no event can be missed. Events of the
    // cloud module arrive as a single task under the first name, those of the copy-move module as
    // a list under the second.
    kv::test::NotificationRecorder changed(QStringLiteral("KVFramework_TransmitTaskDidChangedNotifi"));
    kv::test::NotificationRecorder copyMove(QStringLiteral("KVFramework_TransmitBTaskDidChangedNotifi"));
    ASSERT_EQ(adapter->startTransmitModule(startRequest())->responseCode, 0);
    ASSERT_TRUE(sim->sendEvent(kCloudInit, {{QStringLiteral("taskId"), 5}}));
    ASSERT_TRUE(sim->sendEvent(kCopyMoveInit,
                               {{QStringLiteral("taskList"),
                                 QVariantList{QVariantMap{{QStringLiteral("taskId"), 1}},
                                              QVariantMap{{QStringLiteral("taskId"), 2}}}}}));
    // An event without "taskList" is still passed on, as an empty list, so observers hear about
    // it; this is why two copy-move notifications are expected below.
    ASSERT_TRUE(sim->sendEvent(kCopyMoveInit, {}));
    ASSERT_EQ(changed.objects().size(), 1);
    EXPECT_EQ(changed.objects()[0].value<KVTransmitTaskModelPtr>()->taskId, 5);
    ASSERT_EQ(copyMove.objects().size(), 2);
    const auto list = copyMove.objects()[0].value<QList<KVTransmitTaskModelPtr>>();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1]->taskId, 2);
    EXPECT_TRUE(copyMove.objects()[1].value<QList<KVTransmitTaskModelPtr>>().isEmpty());
}

// ---------------------------------------------------------------- transfer tasks

TEST_F(TransferModuleTest, TaskListCombinations)
{
    const QString normal = QStringLiteral("ppcAcquireTaskListWithStartIndex");
    const QString copyMove = QStringLiteral("ppcCopyMoveAcquireTaskListWithStartIndex");
    const QVariantList one{QVariantMap{{QStringLiteral("taskId"), 1}}};
    const QVariantList two{QVariantMap{{QStringLiteral("taskId"), 8}}, QVariantMap{{QStringLiteral("taskId"), 9}}};
    const KVRequestInfo list = request(445, {{QStringLiteral("startIndex"), 0},
                                             {QStringLiteral("count"), 20},
                                             {QStringLiteral("userId"), QStringLiteral("u")},
                                             {QStringLiteral("deviceId"), QStringLiteral("d")}});
    // Data that holds no task list also comes out as an empty list here. Where the difference
    // between no list and an empty one matters, the test checks the response data or code
    // separately.
    const auto ids = [](const KVResponseInfoPtr &response) {
        QList<qint32> result;
        for (const auto &task : response->responseData.value<QList<KVTransmitTaskModelPtr>>())
            result.append(task->taskId);
        return result;
    };

    // Third level: one call, the normal tasks only.
    setFlags(false, true);
    // The engine answers 9 together with a list, and the response is still 0: what counts is
    // whether a list came back, not the code beside it.
    sim->scriptResult(normal, 9, one);
    sim->scriptResult(copyMove, 0, two);
    auto response = adapter->getTaskList(list);
    EXPECT_EQ(sim->callCount(copyMove), 0);
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(ids(response), QList<qint32>{1});
    EXPECT_EQ(sim->calls(normal)[0].arguments,
              (QVariantList{0, 20, QStringLiteral("u"), QStringLiteral("d")}));

    setFlags(false, false);
    // The normal tasks come first and the copy-move tasks after them, giving 1, then 8 and 9. The
    // copy-move call is made with 0 and 0, not with the request's own start and count.
    EXPECT_EQ(ids(adapter->getTaskList(list)), (QList<qint32>{1, 8, 9}));
    EXPECT_EQ(sim->calls(copyMove)[0].arguments, (QVariantList{0, 0}));

    // An invalid result from one source does not spoil the other; the answer is simply what the
    // copy-move module returned.
    sim->scriptResult(normal, 0, QVariant());
    EXPECT_EQ(ids(adapter->getTaskList(list)), (QList<qint32>{8, 9}));

    // Now neither source returns a list, and only then does the call fail, with -1 and no data.
    sim->scriptResult(copyMove, 0, QVariant());
    response = adapter->getTaskList(list);
    EXPECT_EQ(response->responseCode, -1);
    EXPECT_FALSE(response->responseData.isValid());

    sim->scriptResult(normal, 0, QVariantList());
    response = adapter->getTaskList(list);
    EXPECT_EQ(response->responseCode, 0); // an empty list is a list
    EXPECT_TRUE(ids(response).isEmpty());
}

TEST_F(TransferModuleTest, TaskDictionariesHandedToTheEngine)
{
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskType = 1;
    task->taskId = 42;
    task->handleType = 3;
    task->srcPath = QStringLiteral("NormalTaskAlbum/IMG_1.HEIC");
    task->srcBuckedId = 6;
    task->desPath = QStringLiteral("/photos");
    task->desBuckedId = 7;
    // The variant shares the record with the local pointer, so the user and title set further down
    // are seen by the later requests without building a new variant.
    const QVariant model = QVariant::fromValue(task);

    adapter->startTask(request(457, {{QStringLiteral("taskModel"), model}}));
    const QVariantMap start = sim->calls(QStringLiteral("ppcStartTaskWithTaskInfo"))[0].arguments[0].toMap();
    // QVariantMap returns its keys in sorted order, so the expected names must be written
    // alphabetically. A start identifies a task by its id and source, and the destination set
    // above is not sent.
    EXPECT_EQ(start.keys(), (QStringList{QStringLiteral("handleType"), QStringLiteral("isAssetStreamType"),
                                         QStringLiteral("isMediaStreamType"), QStringLiteral("sourceFileIsDir"),
                                         QStringLiteral("srcPath"), QStringLiteral("taskId"),
                                         QStringLiteral("taskType")}));
    EXPECT_EQ(start.value(QStringLiteral("isAssetStreamType")), QVariant(true));
    EXPECT_EQ(start.value(QStringLiteral("isMediaStreamType")), QVariant(false));
    EXPECT_EQ(start.value(QStringLiteral("taskId")), QVariant::fromValue<qint32>(42));

    // An add describes a new task, so it carries both ends of the transfer but no taskId, even
    // though the record has one. An unset device is still sent, as an empty text.
    adapter->addTasks(request(852, {{QStringLiteral("list"), QVariant::fromValue(QList<KVTransmitTaskModelPtr>{task})}}));
    const QVariantList added = sim->calls(QStringLiteral("ppcAddTasksWithTaskInfoArray"))[0].arguments[0].toList();
    ASSERT_EQ(added.size(), 1);
    const QVariantMap add = added[0].toMap();
    EXPECT_EQ(add.keys(), (QStringList{QStringLiteral("desBuckedId"), QStringLiteral("desPath"),
                                       QStringLiteral("deviceId"), QStringLiteral("handleType"),
                                       QStringLiteral("isAssetStreamType"), QStringLiteral("isMediaStreamType"),
                                       QStringLiteral("sourceFileIsDir"), QStringLiteral("srcBuckedId"),
                                       QStringLiteral("srcPath"), QStringLiteral("taskType"),
                                       QStringLiteral("userId")}));
    EXPECT_EQ(add.value(QStringLiteral("deviceId")), QVariant(QStringLiteral("")));

    task->userId = QStringLiteral("u");
    task->title = QStringLiteral("T");
    adapter->stopTask(request(458, {{QStringLiteral("taskModel"), model}}));
    const QVariantMap stop = sim->calls(QStringLiteral("ppcStopTaskWithTaskInfo"))[0].arguments[0].toMap();
    EXPECT_EQ(stop.size(), 9);
    EXPECT_EQ(stop.value(QStringLiteral("userId")), QVariant(QStringLiteral("u")));
    // The title is for display and has no place in what the engine receives, although the record
    // has one by now.
    EXPECT_FALSE(stop.contains(QStringLiteral("title")));

    adapter->waitTask(request(464, {{QStringLiteral("taskModel"), model}}));
    adapter->clearTask(request(460, {{QStringLiteral("taskModel"), model}}));
    // Waiting and clearing need only enough to find the task, so both send the same three keys.
    const QStringList waitKeys{QStringLiteral("taskId"), QStringLiteral("taskType"), QStringLiteral("userId")};
    EXPECT_EQ(sim->calls(QStringLiteral("ppcWaitTaskWithTaskInfoDic"))[0].arguments[0].toMap().keys(), waitKeys);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCleanTaskWithTaskInfo"))[0].arguments[0].toMap().keys(), waitKeys);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCleanTaskWithTaskInfo"))[0].arguments[2], QVariant(true));

    adapter->deleteTask(request(459, {{QStringLiteral("taskModel"), model}}));
    // The delete passes separate values instead of a dictionary: type, id, device and user. The
    // unset device keeps its position as an empty text, so the user does not slip into its place.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDeleteTaskWithTaskType"))[0].arguments,
              (QVariantList{1, 42, QString(), QStringLiteral("u")}));
}

TEST_F(TransferModuleTest, TaskOperationsAnswerWithTheirCodes)
{
    // The ids are deliberately out of order, 3, 1, 2, so the check on the engine's arguments also
    // shows that the order of the request is kept.
    auto a = std::make_shared<KVTransmitTaskModel>();
    a->taskId = 3;
    auto b = std::make_shared<KVTransmitTaskModel>();
    b->taskId = 1;
    auto c = std::make_shared<KVTransmitTaskModel>();
    c->taskId = 2;
    sim->scriptCode(QStringLiteral("ppcDeleteCopyMoveTaskWithTaskIds"), 7);
    auto response = adapter->deleteCopyMoveTask(
        request(860, {{QStringLiteral("taskList"), QVariant::fromValue(QList<KVTransmitTaskModelPtr>{a, b, c})}}));
    // (The simulated engine records a lone list argument as the arguments themselves.)
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDeleteCopyMoveTaskWithTaskIds"))[0].arguments, (QVariantList{3, 1, 2}));
    EXPECT_EQ(response->responseCode, 7);
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(7));

    sim->scriptCode(QStringLiteral("ppcStartTaskWithTaskInfo"), 7);
    response = adapter->startTask(request(457, {{QStringLiteral("taskModel"), QVariant::fromValue(a)}}));
    EXPECT_EQ(response->responseCode, 7);
    // Starting a task hands back just the code, while deleting copy-move tasks and stopping all
    // tasks add the message text for it.
    EXPECT_TRUE(response->responseMessage.isNull());

    sim->scriptCode(QStringLiteral("ppcStopAllTaskWithUserId"), 7);
    response = adapter->stopAllTask(request(862, {{QStringLiteral("userId"), QStringLiteral("u")},
                                                  {QStringLiteral("deviceId"), QStringLiteral("d")},
                                                  {QStringLiteral("taskType"), 2}}));
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(7));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcStopAllTaskWithUserId"))[0].arguments,
              (QVariantList{QStringLiteral("u"), QStringLiteral("d"), 2}));

    // A parameter of the wrong kind is refused before the engine is asked.
    sim->clearCalls();
    // Three kinds of wrong value are tried: nothing at all, a text and a map. The request must be
    // refused before the engine is called, which the empty call record at the end confirms.
    for (const QVariant &wrong : {QVariant(), QVariant(QStringLiteral("task")), QVariant(QVariantMap())}) {
        EXPECT_EQ(adapter->startTask(request(457, {{QStringLiteral("taskModel"), wrong}}))->responseCode, -10001);
        EXPECT_EQ(adapter->addTasks(request(852, {{QStringLiteral("list"), wrong}}))->responseCode, -10001);
    }
    // Being a list is not sufficient: a list whose element is not a task is refused as well.
    EXPECT_EQ(adapter->addTasks(request(852, {{QStringLiteral("list"), QVariantList{QStringLiteral("x")}}}))
                  ->responseCode,
              -10001);
    EXPECT_TRUE(sim->calls().isEmpty());
}

TEST_F(TransferModuleTest, DownloadPassesItsTaskFlag)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/box/a.txt");
    // The value is 4294967296 + 5, and the engine receives 5, the low 32 bits of it.
    file->bucketId = (Q_INT64_C(1) << 32) + 5;
    sim->scriptCode(QStringLiteral("ppcDownloadFileWithPath"), 0);
    const auto response = adapter->downloadFile(request(
        51, {{QStringLiteral("file"), QVariant::fromValue(file)}, {QStringLiteral("path"), QStringLiteral("/tmp/a")}},
        QStringLiteral("12")));
    // The task flag is text in the request and becomes the number 12 for the engine. The response
    // carries the original text back, so a caller can match it to its request.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDownloadFileWithPath"))[0].arguments,
              (QVariantList{QStringLiteral("/box/a.txt"), 5, QStringLiteral("/tmp/a"), 12, true}));
    EXPECT_EQ(response->taskFlagString, QStringLiteral("12"));
    EXPECT_EQ(response->responseCode, 0);

    kv::test::NotificationRecorder progress(QStringLiteral("KVFramework_DownloadFileProgressNotifi"));
    const QVariantMap event{{QStringLiteral("taskFlag"), 12}, {QStringLiteral("status"), 1}};
    // The progress event is posted as it arrives, with its "taskFlag" inside, which is how an
    // observer tells several downloads apart.
    ASSERT_TRUE(sim->sendEvent(QStringLiteral("ppcDownloadFileWithPath"), event));
    EXPECT_EQ(progress.objects(), QVariantList{event});

    sim->scriptCode(QStringLiteral("ppcCancelDownloadFileWithTaskFlag"), 4);
    // For a cancel the flag is taken from the parameters and not from the request's own flag text,
    // which is empty here.
    EXPECT_EQ(adapter->cancelDownloadFile(request(52, {{QStringLiteral("taskFlag"), 12}}))->responseCode, 4);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCancelDownloadFileWithTaskFlag"))[0].arguments, QVariantList{12});
}

// ---------------------------------------------------------------- backup

TEST_F(TransferModuleTest, VerifyBackupEnvironmentAnswers)
{
    // Pairs an engine code with the expected response. An invalid data value means that the
    // response must carry no data.
    struct Case
    {
        qint32 engine;
        qint64 code;
        QVariant data;
    };
    // The codes 0, 1 and 2 are answers and not errors, so the response is 0 with the same number
    // as its data. 41054 is reported like 1, and a code such as 5 is a real failure that is passed
    // on without data.
    for (const Case &c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{2, 0, 2}, Case{41054, 0, 1}, Case{5, 5, QVariant()}}) {
        sim->scriptCode(QStringLiteral("ppcVerifyBackupEnvironmentWithPhoneId"), c.engine);
        const auto response = adapter->verifyBackupEnvironment(
            request(848, {{QStringLiteral("phoneId"), QStringLiteral("p")},
                          {QStringLiteral("backupPath"), QStringLiteral("/b")}}));
        EXPECT_EQ(response->responseCode, c.code) << c.engine;
        EXPECT_EQ(response->responseData, c.data) << c.engine;
        EXPECT_TRUE(response->responseMessage.isNull());
    }
}

TEST_F(TransferModuleTest, BackupTaskAndAssetsLifecycle)
{
    sim->scriptResult(QStringLiteral("ppcAcquireSingleBackupTaskWithType"), 0,
                      QVariantMap{{QStringLiteral("taskType"), 1}, {QStringLiteral("taskId"), 4}});
    auto response = adapter->acquireSingleBackupTask(request(856, {{QStringLiteral("type"), 3}}));
    const auto single = response->responseData.value<KVTransmitTaskModelPtr>();
    ASSERT_TRUE(single);
    // The engine said type 1, yet the record comes back as 2: whatever this call returns is marked
    // as a backup task.
    EXPECT_EQ(single->taskType, 2u);
    EXPECT_EQ(single->taskId, 4);
    sim->scriptResult(QStringLiteral("ppcAcquireSingleBackupTaskWithType"), 9);
    response = adapter->acquireSingleBackupTask(request(856, {{QStringLiteral("type"), 3}}));
    EXPECT_EQ(response->responseCode, 9);
    EXPECT_FALSE(response->responseData.isValid());

    auto task = std::make_shared<KVTransmitTaskModel>();
    task->assets = {QStringLiteral("asset-1"), QStringLiteral("asset-2")};
    task->backupType = 1;
    task->desPath = QStringLiteral("/backup");
    const QVariantMap parameters{{QStringLiteral("taskModel"), QVariant::fromValue(task)}};
    // A leftover entry is planted in the backup handles, on their queue like any other access, to
    // show that a new backup start clears what an earlier one left behind.
    adapter->safeOperateDicQueue().sync(
        [&] { adapter->allBackupHandleDic().insert(QStringLiteral("old"), std::make_shared<QFile>()); });

    // The engine refuses the start with 6, and the old handles are gone all the same, so the
    // clearing does not depend on the engine's answer. The task's items are not stored by this
    // call.
    sim->scriptCode(QStringLiteral("ppcStartBackupWithBackupType"), 6);
    EXPECT_EQ(adapter->startBackupTask(request(855, parameters))->responseCode, 6);
    EXPECT_FALSE(adapter->allBackupAssets().has_value());
    int handles = -1;
    adapter->safeOperateDicQueue().sync([&] { handles = static_cast<int>(adapter->allBackupHandleDic().size()); });
    EXPECT_EQ(handles, 0);

    sim->scriptCode(QStringLiteral("ppcStartBackupTransferWithBackupType"), 6);
    EXPECT_EQ(adapter->startBackupTaskModel(request(855, parameters))->responseCode, 6);
    // Here the items are kept although the engine answered 6. They have to be available through
    // the callback below, from which the engine fetches them.
    EXPECT_EQ(adapter->allBackupAssets(), std::optional<QVariantList>(task->assets));
    // The engine asks for the items through the adapter's callback.
    EXPECT_EQ(sim->allBackupAssetsBlock()(), task->assets);

    sim->scriptCode(QStringLiteral("ppcClearBackupTaskWithBackupType"), 3);
    // The backup type is given as a 64-bit number here and as a plain int in the test that
    // follows; both are accepted.
    response = adapter->clearBackupTask(request(858, {{QStringLiteral("backupType"), Q_INT64_C(1)}}));
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(3));
    EXPECT_TRUE(adapter->allBackupAssets().has_value()); // stop and clear leave the items
}

TEST_F(TransferModuleTest, BackupThroughTheSimulatedEngine)
{
    const KVRequestInfo environment = request(847, {{QStringLiteral("phoneId"), QStringLiteral("phone")},
                                                    {QStringLiteral("backupPath"), QStringLiteral("/backup/phone")}});
    // Nothing is scripted in this test, so the simulated engine answers from its own state: 1
    // before the environment has been set and 0 afterwards.
    EXPECT_EQ(adapter->verifyBackupEnvironment(environment)->responseData, QVariant(1));
    EXPECT_EQ(adapter->setBackupEnvironment(environment)->responseCode, 0);
    EXPECT_EQ(adapter->verifyBackupEnvironment(environment)->responseData, QVariant(0));

    // Set up before the start, because notifications about the task can come as soon as it exists.
    kv::test::NotificationRecorder changed(QStringLiteral("KVFramework_TransmitTaskDidChangedNotifi"));
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->backupType = 2;
    task->desPath = QStringLiteral("/backup/phone");
    task->desBuckedId = 1; // the box's one space
    EXPECT_EQ(adapter->startBackupTask(request(855, {{QStringLiteral("taskModel"), QVariant::fromValue(task)}}))
                  ->responseCode,
              0);
    // The record made above has no engine id. Asking for the backup task supplies one, and the
    // wait and the stop below both depend on it.
    const auto single = adapter->acquireSingleBackupTask(request(856, {{QStringLiteral("type"), 2}}));
    ASSERT_EQ(single->responseCode, 0);
    const auto model = single->responseData.value<KVTransmitTaskModelPtr>();
    EXPECT_EQ(model->taskType, 2u);
    EXPECT_EQ(model->desPath, QStringLiteral("/backup/phone"));
    // The transfer goes on by itself after the start, so the test waits for the task before it
    // looks at the recorded notifications; checking earlier could find none.
    EXPECT_TRUE(sim->transfer().waitForTask(model->taskId).has_value());
    EXPECT_FALSE(changed.objects().isEmpty());
    EXPECT_EQ(adapter->stopBackupTask(request(857, {{QStringLiteral("taskModel"), QVariant::fromValue(model)}}))
                  ->responseCode,
              0);
    EXPECT_EQ(adapter->clearBackupTask(request(858, {{QStringLiteral("backupType"), 2}}))->responseCode, 0);
    // Once cleared, the task can no longer be fetched, which shows that the clear really removed
    // it and did not just report success.
    EXPECT_NE(adapter->acquireSingleBackupTask(request(856, {{QStringLiteral("type"), 2}}))->responseCode, 0);
}

TEST_F(TransferModuleTest, WithoutAnEngineEveryOperationFails)
{
    // With no engine installed, each operation must answer with the general failure -10001. The
    // destroy has no result to check; it only has to return normally.
    KVPPCEngine::install(nullptr);
    EXPECT_EQ(adapter->startTransmitModule(startRequest())->responseCode, -10001);
    EXPECT_EQ(adapter->getTaskList(request(445))->responseCode, -10001);
    EXPECT_EQ(adapter->verifyBackupEnvironment(request(848))->responseCode, -10001);
    EXPECT_EQ(adapter->startHttpServer()->responseCode, -10001);
    adapter->destoryTransmitModule(request(443));
    // The simulated engine is put back before the test ends, so that TearDown and whatever it
    // triggers find an engine again.
    KVPPCEngine::install(sim);
}

} // namespace
