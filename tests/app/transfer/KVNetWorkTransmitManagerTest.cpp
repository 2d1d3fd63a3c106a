// The transfer manager against a stand-in local transfer service and a fake box connection
// on a fake clock: module start, the pipe watch and its delays, the task-list poll with
// keep-awake, inserting tasks, start and stop all, the file-permission blocks and shutdown.

#include "tests/app/transfer/TransmitManagerSupport.h"

#include "platform/core/Folders.h"
#include "platform/gui/ScreenSaverInhibitor.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/gui/StandInDesktop.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QDir>
#include <QJsonArray>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QThreadPool>

using namespace std::chrono_literals;

namespace {

using kv::test::NotificationRecorder;
using kv::test::transmitLogLines;
using kv::test::waitUntil;
using Manager = KVNetWorkTransmitManager;

class TransmitManager : public kv::test::TransmitManagerFixture
{
};

bool logHas(const QString &text)
{
    const QStringList lines = transmitLogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(text); });
}

TEST_F(TransmitManager, StartsOnceAndAFailedStartAnswersNoPortAndCanRetry)
{
    // A refused start: logged, no port, nothing sent, still stopped.
    side->startCode = 5;
    EXPECT_TRUE(start().isNull());
    EXPECT_FALSE(manager->transmitModuleIsStart());
    EXPECT_FALSE(side->startedOnMain);
    EXPECT_EQ(side->startArguments, (QStringList{manager->dbPath(), QStringLiteral("anna")}));
    EXPECT_EQ(manager->dbPath(), KVFunctionTools::ourAppDataArea());
    EXPECT_TRUE(logHas(QStringLiteral("传输模块启动失败_code=5，params:dbPath=%1--username=anna").arg(manager->dbPath())));
    EXPECT_EQ(log.events(), QStringList{QStringLiteral("module start")});

    // A port that is no number cannot be spoken to: the module goes again.
    side->startCode = 0;
    side->startPort = QStringLiteral("80a");
    EXPECT_TRUE(start().isNull());
    EXPECT_TRUE(waitUntil([&] { return log.count(QStringLiteral("destroy quit")) == 1; }));
    EXPECT_FALSE(manager->transmitModuleIsStart());
    log.clear();

    // The next start goes through: module, set_device_info, then check, poll and the port.
    side->startPort = service.port();
    EXPECT_EQ(start(), service.port());
    EXPECT_TRUE(manager->transmitModuleIsStart());
    EXPECT_EQ(manager->currentPort(), service.port());
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 1));
    EXPECT_EQ(log.events(), (QStringList{QStringLiteral("module start"), QStringLiteral("set_device_info"),
                                         QStringLiteral("route"), QStringLiteral("get_list")}));
    EXPECT_EQ(service.bodies(QStringLiteral("set_device_info")).value(0),
              (QVariantMap{{QStringLiteral("user_id"), QStringLiteral("anna")},
                           {QStringLiteral("device_id"), QStringLiteral("box-1")}}));
    EXPECT_EQ(side->commands, QList<qint64>{-1111});
    EXPECT_TRUE(side->open && side->pause && side->close);

    // Two starts while the module is down: one module start answers both.
    {
        Manager other;
        auto otherSide = std::make_shared<kv::test::FakeDeviceSide>(log);
        otherSide->startPort = service.port();
        other.setDeviceSide(otherSide);
        log.clear();
        QStringList ports;
        other.startTransmitModuleWithComplateBlock([&](const QString &p) { ports << p; });
        other.startTransmitModuleWithComplateBlock([&](const QString &p) { ports << p; });
        ASSERT_TRUE(waitUntil([&] { return ports.size() == 2; }, 10000));
        EXPECT_EQ(ports, (QStringList{service.port(), service.port()}));
        EXPECT_EQ(log.count(QStringLiteral("module start")), 1);
        ASSERT_TRUE(heard(QStringLiteral("get_list"), 2));
        QThreadPool::globalInstance()->waitForDone();
    }

    // A second start asks the module nothing: a check, a poll, the kept port.
    log.clear();
    EXPECT_EQ(start(), service.port());
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 3));
    EXPECT_EQ(log.events(), (QStringList{QStringLiteral("route"), QStringLiteral("get_list")}));
}

TEST_F(TransmitManager, AFailedDeviceInfoIsLoggedAndTheStartGoesOn)
{
    service.set(QStringLiteral("set_device_info"), 9);
    side->user = QString(); // no box account yet: the service hears ""
    side->device = QString();
    EXPECT_EQ(start(), service.port());
    EXPECT_TRUE(logHas(QStringLiteral("设置设备信息失败_code=9，params:{\"device_id\":\"\",\"user_id\":\"\"}")));
    EXPECT_EQ(side->commands.size(), 1);
}

TEST_F(TransmitManager, PipeWatchConnectsKeepsAndMovesWithTheRoute)
{
    NotificationRecorder pipe(Manager::kPipStateDidChangedNotification);
    startConnected();
    const QVariantMap first = service.bodies(QStringLiteral("init")).value(0);
    EXPECT_EQ(first, (QVariantMap{{QStringLiteral("user_id"), QStringLiteral("anna")},
                                  {QStringLiteral("device_id"), QStringLiteral("box-1")},
                                  {QStringLiteral("platform"), 2},
                                  {QStringLiteral("ip"), QStringLiteral("127.0.0.2")},
                                  {QStringLiteral("port"), 13111},
                                  {QStringLiteral("kid"), QStringLiteral("4711")},
                                  {QStringLiteral("strategy"), 2}}));
    EXPECT_EQ(pipe.objects(), QVariantList{true});
    EXPECT_EQ(manager->transmitPipeIpAddress(), QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(logHas(QStringLiteral("任务调度启动成___1{")));
    EXPECT_FALSE(logHas(QStringLiteral("4711"))) << "the source token stays out of the log";

    // The same address: the next check in 6.0 s, nothing said, nothing sent.
    clock.advance(5999ms);
    EXPECT_TRUE(side->pending.empty());
    clock.advance(1ms);
    ASSERT_EQ(side->pending.size(), 1u);
    log.clear();
    side->answerRoute(true);
    kv::test::drainEvents();
    EXPECT_TRUE(log.events().isEmpty());
    EXPECT_EQ(pipe.objects().size(), 1);
    EXPECT_TRUE(manager->pipeCheckIsPending());

    // A tunnel now carries the traffic: NO, deinit, then init with the tunnel's port. A
    // changed tunnel port under the same address is no change.
    const struct
    {
        bool normalOpen;
        quint16 expectedPort;
    } tunnels[] = {{true, 40001}, {false, 40002}};
    for (const auto &tunnel : tunnels) {
        SCOPED_TRACE(tunnel.expectedPort);
        side->ip = tunnel.normalOpen ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.3");
        side->normalOpen = tunnel.normalOpen;
        const int inits = service.bodies(QStringLiteral("init")).size();
        clock.advance(6000ms);
        side->answerRoute(true);
        ASSERT_TRUE(heard(QStringLiteral("init"), inits + 1));
        EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }));
        const QVariantMap again = service.bodies(QStringLiteral("init")).constLast();
        EXPECT_EQ(again.value(QStringLiteral("ip")).toString(), side->ip);
        EXPECT_EQ(again.value(QStringLiteral("port")).toInt(), tunnel.normalOpen ? 40001 : 13111);
        EXPECT_TRUE(logHas(QStringLiteral("任务调度被中断___3__port_%1").arg(service.port())));
        EXPECT_TRUE(logHas(QStringLiteral("任务调度启动成___2{")));
    }
    EXPECT_EQ(pipe.objects(), (QVariantList{true, false, true, false, true}));
    EXPECT_EQ(service.bodies(QStringLiteral("deinit")).size(), 2);
    EXPECT_EQ(service.bodies(QStringLiteral("deinit")).value(0), QVariantMap());

    // The fast tunnel's port when the normal tunnel is closed.
    side->ip = QStringLiteral("127.0.0.1");
    side->normalOpen = false;
    clock.advance(6000ms);
    side->answerRoute(true);
    ASSERT_TRUE(heard(QStringLiteral("init"), 4));
    EXPECT_EQ(service.bodies(QStringLiteral("init")).constLast().value(QStringLiteral("port")).toInt(), 40002);
}

TEST_F(TransmitManager, FailedInitLostRouteAndWillStop)
{
    NotificationRecorder pipe(Manager::kPipStateDidChangedNotification);
    // No route and nothing connected: only a re-check in 3.0 s.
    start();
    side->answerRoute(false);
    kv::test::drainEvents();
    clock.advance(2999ms);
    EXPECT_TRUE(side->pending.empty());
    clock.advance(1ms);
    ASSERT_EQ(side->pending.size(), 1u);
    EXPECT_TRUE(service.bodies(QStringLiteral("deinit")).isEmpty());

    // A refused init: logged with its body (the token hidden), re-checked in 2.0 s.
    service.set(QStringLiteral("init"), 7);
    side->answerRoute(true);
    ASSERT_TRUE(heard(QStringLiteral("init"), 1));
    EXPECT_TRUE(waitUntil([&] { return manager->pipeCheckIsPending(); }));
    EXPECT_FALSE(manager->hasStartUploadDownloadTasks());
    EXPECT_TRUE(logHas(QStringLiteral("任务调度启动失败___1__port_%1__parmas_{").arg(service.port())));
    EXPECT_FALSE(logHas(QStringLiteral("4711")));
    clock.advance(1999ms);
    EXPECT_TRUE(side->pending.empty());
    clock.advance(1ms);
    ASSERT_EQ(side->pending.size(), 1u);
    service.set(QStringLiteral("init"), 0);
    side->answerRoute(true);
    EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }));

    // The route is lost while connected: NO, deinit, then a re-check in 3.0 s.
    clock.advance(6000ms);
    side->answerRoute(false);
    ASSERT_TRUE(heard(QStringLiteral("deinit"), 1));
    EXPECT_TRUE(waitUntil([&] { return !manager->hasStartUploadDownloadTasks() && manager->pipeCheckIsPending(); }));
    EXPECT_TRUE(manager->transmitPipeIpAddress().isNull());
    EXPECT_TRUE(logHas(QStringLiteral("任务调度被中断___2__port_%1").arg(service.port())));
    EXPECT_EQ(pipe.objects(), (QVariantList{true, false}));
    clock.advance(3000ms);
    side->answerRoute(true);
    EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }));

    // The switch is about to stop the tunnel in use: deinit first.
    clock.advance(6000ms);
    side->willStop();
    ASSERT_TRUE(heard(QStringLiteral("deinit"), 2));
    EXPECT_TRUE(waitUntil([&] { return !manager->hasStartUploadDownloadTasks(); }));
    EXPECT_TRUE(logHas(QStringLiteral("任务调度被中断___1__port_%1").arg(service.port())));
    side->answerRoute(true); // the switch finishes on the new route: connected again
    ASSERT_TRUE(heard(QStringLiteral("init"), 4));
    EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }));

    // A reconnection after an address change that the service refuses: its own line, 2.0 s.
    service.set(QStringLiteral("init"), 7);
    side->ip = QStringLiteral("127.0.0.1");
    clock.advance(6000ms);
    side->answerRoute(true);
    ASSERT_TRUE(heard(QStringLiteral("init"), 5));
    EXPECT_TRUE(waitUntil([&] { return manager->pipeCheckIsPending(); }));
    EXPECT_FALSE(manager->hasStartUploadDownloadTasks());
    EXPECT_TRUE(logHas(QStringLiteral("任务调度启动失败___2__port_%1__parmas_{").arg(service.port())));
    clock.advance(2000ms);
    EXPECT_EQ(side->pending.size(), 1u);
}

TEST_F(TransmitManager, PausingTheWatchDisconnectsAndResumingChecksAtOnce)
{
    startConnected();
    manager->stopUploadDownloadTaskDispatchQueue();
    EXPECT_FALSE(manager->pipeCheckIsPending());
    ASSERT_TRUE(heard(QStringLiteral("deinit"), 1));
    EXPECT_TRUE(waitUntil([&] { return !manager->hasStartUploadDownloadTasks(); }));
    clock.advance(60s);
    manager->checkTransmitPipe(); // paused: a check does nothing
    EXPECT_TRUE(side->pending.empty());

    manager->startUploadDownloadTaskDispatchQueue();
    ASSERT_EQ(side->pending.size(), 1u);
    side->answerRoute(true);
    ASSERT_TRUE(heard(QStringLiteral("init"), 2));

    // Paused while not connected: nothing is sent.
    EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }));
    manager->stopUploadDownloadTaskDispatchQueue();
    ASSERT_TRUE(heard(QStringLiteral("deinit"), 2));
    EXPECT_TRUE(waitUntil([&] { return !manager->hasStartUploadDownloadTasks(); }));
    manager->stopUploadDownloadTaskDispatchQueue();
    kv::test::drainEvents();
    EXPECT_EQ(service.bodies(QStringLiteral("deinit")).size(), 2);
}

TEST_F(TransmitManager, AStopLeftOverFromTheLastShutdownIsSentAfterTheFirstInit)
{
    storeAccount(true);
    startConnected();
    ASSERT_TRUE(heard(QStringLiteral("stop"), 1));
    EXPECT_EQ(service.bodies(QStringLiteral("stop")).value(0),
              (QVariantMap{{QStringLiteral("task_list"), QVariantList()}}));
    EXPECT_LT(log.events().indexOf(QStringLiteral("init")), log.events().indexOf(QStringLiteral("stop")));
    EXPECT_TRUE(waitUntil([&] { return !storedNeedReStopTask(); }));

    // Cleared: the next connection sends no stop.
    side->ip = QStringLiteral("127.0.0.1");
    clock.advance(6000ms);
    side->answerRoute(true);
    ASSERT_TRUE(heard(QStringLiteral("init"), 2));
    kv::test::drainEvents();
    EXPECT_EQ(service.bodies(QStringLiteral("stop")).size(), 1);
}

QJsonObject row(int id, int status)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("task_name"), QStringLiteral("f%1").arg(id)},
            {QStringLiteral("status"), status}, {QStringLiteral("type"), 1}};
}

TEST_F(TransmitManager, PollAnnouncesTasksAndHoldsTheComputerAwakeWhileOneRuns)
{
    kv::test::StandInDesktop desktop(QStringLiteral("kv-transmit-keepwake"));
    ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
    ASSERT_TRUE(desktop.startService());
    kv::ScreenSaverInhibitor::install(desktop.makeInhibitor());
    NotificationRecorder speed(Manager::kUploadDownloadTaskSpeedChangedNotification);

    service.setRows(QJsonArray{row(1, 0), row(2, 1)});
    start();
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 1));
    EXPECT_EQ(service.bodies(QStringLiteral("get_list")).value(0),
              (QVariantMap{{QStringLiteral("task_status"), 1}, {QStringLiteral("task_type"), 2},
                           {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 1000},
                           {QStringLiteral("user_id"), QStringLiteral("anna")},
                           {QStringLiteral("device_id"), QStringLiteral("box-1")}}));
    ASSERT_TRUE(waitUntil([&] { return speed.objects().size() == 1; }));
    const QVariantMap announced = speed.objects().value(0).toMap();
    EXPECT_TRUE(announced.value(QStringLiteral("hasRunningTask")).toBool());
    const auto tasks = announced.value(QStringLiteral("tasks")).value<QList<KVTransmitTaskModelPtr>>();
    const auto running = announced.value(QStringLiteral("runningTasks")).value<QList<KVTransmitTaskModelPtr>>();
    ASSERT_EQ(tasks.size(), 2);
    ASSERT_EQ(running.size(), 1);
    EXPECT_EQ(running[0]->taskId, 1);
    EXPECT_TRUE(manager->hasRunningUploadDownloadTask());
    EXPECT_NE(KVFunctionTools::keepWakeAssertionID(), 0u);

    // Next poll in 1.0 s; then nothing runs: released, and 6.0 s.
    service.setRows(QJsonArray{row(2, 1)});
    clock.advance(999ms);
    kv::test::drainEvents();
    EXPECT_EQ(service.bodies(QStringLiteral("get_list")).size(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 2));
    ASSERT_TRUE(waitUntil([&] { return speed.objects().size() == 2; }));
    EXPECT_FALSE(speed.objects().value(1).toMap().value(QStringLiteral("hasRunningTask")).toBool());
    EXPECT_FALSE(manager->hasRunningUploadDownloadTask());
    EXPECT_EQ(KVFunctionTools::keepWakeAssertionID(), 0u);
    clock.advance(5999ms);
    kv::test::drainEvents();
    EXPECT_EQ(service.bodies(QStringLiteral("get_list")).size(), 2);

    // A video window keeps the assertion once a task has taken it.
    service.setRows(QJsonArray{row(3, 0)});
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return speed.objects().size() == 3; }));
    EXPECT_NE(KVFunctionTools::keepWakeAssertionID(), 0u);
    kv::test::MediaCallLog mediaLog;
    auto movie = std::make_shared<kv::test::FakeMovieWindow>(mediaLog);
    KVFunctionTools::shareFunctionTools()->setMovieWindowController(movie);
    service.setRows(QJsonArray{});
    clock.advance(1000ms);
    ASSERT_TRUE(waitUntil([&] { return speed.objects().size() == 4; }));
    EXPECT_TRUE(speed.objects().value(3).toMap().value(QStringLiteral("tasks")).value<QList<KVTransmitTaskModelPtr>>().isEmpty());
    EXPECT_NE(KVFunctionTools::keepWakeAssertionID(), 0u);
    KVFunctionTools::shareFunctionTools()->setMovieWindowController(nullptr);

    // A failed poll announces nothing and asks again in 1.0 s.
    service.set(QStringLiteral("get_list"), 3);
    clock.advance(6000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 5));
    EXPECT_TRUE(waitUntil([&] { return manager->pollIsPending(); }));
    clock.advance(1000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 6));
    EXPECT_EQ(speed.objects().size(), 4);

    KVFunctionTools::destoryComputerKeepWakeAssertionID();
    kv::ScreenSaverInhibitor::install(nullptr);
}

TEST_F(TransmitManager, AnHourOnTheClockNeverHoldsMoreThanOneCheckAndOnePoll)
{
    service.setRows(QJsonArray{row(1, 0)});
    startConnected();
    side->autoRoute = true;
    int routeChanges = 0;
    for (int second = 0; second < 3600; ++second) {
        if (second % 97 == 0) { // now and then the route moves or goes away
            side->routeReady = (routeChanges % 3) != 2;
            side->ip = (routeChanges++ % 2) ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2");
        }
        if (second % 600 == 300)
            manager->checkTransmitPipe(); // an extra check from outside, as a second start makes
        clock.advance(1000ms);
        // Let the answers in; both timers are armed again once they are.
        waitUntil([&] { return clock.pendingCount() == 2; }, 500);
        ASSERT_LE(clock.pendingCount(), 2) << "at second " << second;
    }
    EXPECT_TRUE(waitUntil([&] { return manager->pipeCheckIsPending() && manager->pollIsPending(); }, 10000));
    EXPECT_EQ(clock.pendingCount(), 2);
    EXPECT_GT(service.bodies(QStringLiteral("get_list")).size(), 3000);
    EXPECT_GT(service.bodies(QStringLiteral("init")).size(), 10);
}

// While the service's WebSocket tells the client of every change of its tasks, an idle client
// asks the service for its list only when told something changed: an hour with nothing running
// costs no poll at all (the idle poll asked every 6 s), a push brings one poll at once, a task
// seen running is polled every second until it ends, and pushes no longer heard bring the idle
// poll back.
TEST_F(TransmitManager, AnIdleHourWhileThePushesAreHeardAsksTheListOnlyWhenTold)
{
    service.setRows(QJsonArray{row(1, 1)});
    startConnected();
    manager->setTaskPushesHeard(true);
    // The idle poll armed before the pushes were heard asks once more, and then no more.
    clock.advance(6000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 2));
    kv::test::drainEvents();
    const auto polls = [&] { return service.bodies(QStringLiteral("get_list")).size(); };
    const auto hour = [&] {
        for (int second = 0; second < 3600; ++second) {
            clock.advance(1000ms);
            if (second % 6 == 0) // the pipe watch's answers, which re-arm it
                kv::test::drainEvents();
        }
        kv::test::drainEvents();
    };
    const qsizetype before = polls();
    hour();
    EXPECT_EQ(polls(), before) << "an idle hour polled while the service's pushes were heard";
    EXPECT_FALSE(manager->pollIsPending());

    // A push: one poll at once; it finds a task running, so one a second until none runs.
    service.setRows(QJsonArray{row(1, 0)});
    manager->taskPushed();
    EXPECT_TRUE(manager->pollIsPending());
    clock.advance(0ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), int(before) + 1));
    ASSERT_TRUE(waitUntil([&] { return manager->hasRunningUploadDownloadTask(); }));
    manager->taskPushed(); // rows of a running task ask nothing more
    kv::test::drainEvents();
    EXPECT_EQ(polls(), before + 1);
    clock.advance(1000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), int(before) + 2));
    service.setRows(QJsonArray{row(1, 2)});
    ASSERT_TRUE(waitUntil([&] { return manager->pollIsPending(); }));
    clock.advance(1000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), int(before) + 3));
    ASSERT_TRUE(waitUntil([&] { return !manager->hasRunningUploadDownloadTask(); }));
    kv::test::drainEvents();
    hour();
    EXPECT_EQ(polls(), before + 3);

    // The pushes no longer heard: the idle poll every 6 s again.
    manager->setTaskPushesHeard(false);
    kv::test::drainEvents();
    clock.advance(6000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), int(before) + 4));
    ASSERT_TRUE(waitUntil([&] { return manager->pollIsPending(); }));
    clock.advance(6000ms);
    ASSERT_TRUE(heard(QStringLiteral("get_list"), int(before) + 5));
}

TEST_F(TransmitManager, InsertingUploadsAndDownloads)
{
    // Before the module runs: NO at once, nothing sent.
    std::optional<bool> early;
    manager->insertTaskWithDiskFileModel(QStringList{QStringLiteral("/tmp")}, Manager::kTaskTypeUpload,
                                         QStringLiteral("/up"), 0, [&](bool added) { early = added; });
    EXPECT_EQ(early, std::optional<bool>(false));

    start();
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    QDir(local.path()).mkdir(QStringLiteral("folder"));
    QFile file(local.filePath(QStringLiteral("a.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    auto insert = [&](const QList<Manager::TransmitSource> &sources, quint64 type) {
        auto result = std::make_shared<std::optional<bool>>();
        manager->insertTaskWithDiskFileModel(sources, type, QStringLiteral("/up"), 7,
                                             [result](bool added) { *result = added; });
        EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, 10000));
        return result->value_or(true);
    };
    // An unreadable path is skipped; the others are added in order.
    EXPECT_TRUE(insert({local.filePath(QStringLiteral("a.txt")), local.filePath(QStringLiteral("gone")),
                        local.filePath(QStringLiteral("folder"))},
                       Manager::kTaskTypeUpload));
    ASSERT_EQ(service.bodies(QStringLiteral("add")).size(), 1);
    EXPECT_EQ(service.bodies(QStringLiteral("add")).value(0),
              (QVariantMap{{QStringLiteral("task_type"), 1},
                           {QStringLiteral("des_path"), QStringLiteral("/up")},
                           {QStringLiteral("task_list"),
                            QVariantList{QVariantMap{{QStringLiteral("path"), local.filePath(QStringLiteral("a.txt"))},
                                                     {QStringLiteral("is_dir"), 0}},
                                         QVariantMap{{QStringLiteral("path"), local.filePath(QStringLiteral("folder"))},
                                                     {QStringLiteral("is_dir"), 1}}}}}));

    // A download of box files goes as task_type 0.
    auto boxFile = std::make_shared<KVFileInfo>();
    boxFile->path = QStringLiteral("/docs/b.txt");
    boxFile->name = QStringLiteral("b.txt");
    EXPECT_TRUE(insert({boxFile, KVFileInfoPtr()}, Manager::kTaskTypeDownload));
    EXPECT_EQ(service.bodies(QStringLiteral("add")).value(1).value(QStringLiteral("task_type")).toInt(), 0);
    EXPECT_EQ(service.bodies(QStringLiteral("add")).value(1).value(QStringLiteral("task_list")).toList().size(), 1);

    // Nothing left after skipping: NO at once, logged, no empty add.
    EXPECT_FALSE(insert({QStringLiteral(""), local.filePath(QStringLiteral("gone"))}, Manager::kTaskTypeUpload));
    EXPECT_EQ(service.bodies(QStringLiteral("add")).size(), 2);
    EXPECT_TRUE(logHas(QStringLiteral("上传下载任务添加失败")));

    // A copy with nothing left to copy is refused by the facade without a request.
    EXPECT_FALSE(insert({KVFileInfoPtr()}, Manager::kTaskTypeCopy));
    EXPECT_TRUE(logHas(QStringLiteral("移动复制任务添加失败")));

    // The service refuses: NO, logged.
    KVSDKTools::deleteTransmitFileToDownloadDir();
    service.set(QStringLiteral("add"), 4);
    EXPECT_FALSE(insert({local.filePath(QStringLiteral("a.txt"))}, Manager::kTaskTypeUpload));
    EXPECT_TRUE(logHas(QStringLiteral("上传下载任务添加失败")));
}

TEST(TransmitManagerRecords, CopyAndMoveTitlesAndWhatIsSkipped)
{
    auto file = [](const QString &name, quint64 type) {
        auto info = std::make_shared<KVFileInfo>();
        info->name = name;
        info->path = QStringLiteral("/box/") + name;
        info->bucketId = 3;
        info->fileType = type;
        return info;
    };
    const QList<Manager::TransmitSource> three{file(QStringLiteral("a"), 6), file(QStringLiteral("b"), 1),
                                               file(QStringLiteral("c"), 1)};
    for (quint64 type : {Manager::kTaskTypeCopy, Manager::kTaskTypeMove}) {
        const auto records =
            Manager::taskRecords(three, type, QStringLiteral("/to"), 9, QStringLiteral("anna"), QStringLiteral("box-1"));
        ASSERT_EQ(records.size(), 3);
        EXPECT_EQ(records[0]->title, QStringLiteral("a...(3)"));
        EXPECT_EQ(records[2]->title, QStringLiteral("c...(3)"));
        EXPECT_TRUE(records[0]->sourceFileIsDir);
        EXPECT_FALSE(records[1]->sourceFileIsDir);
        EXPECT_EQ(records[1]->srcPath, QStringLiteral("/box/b"));
        EXPECT_EQ(records[1]->srcBuckedId, 3);
        EXPECT_EQ(records[1]->desBuckedId, 9);
        EXPECT_EQ(records[1]->desPath, QStringLiteral("/to"));
        EXPECT_EQ(records[1]->taskType, type);
        EXPECT_EQ(records[1]->handleType, 2u);
        EXPECT_EQ(records[1]->userId, QStringLiteral("anna"));
        EXPECT_EQ(records[1]->deviceId, QStringLiteral("box-1"));
        EXPECT_EQ(records[1]->fileName, QStringLiteral("b"));
    }
    const auto one = Manager::taskRecords({file(QStringLiteral("solo"), 1)}, Manager::kTaskTypeCopy, {}, 0, {}, {});
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0]->title, QStringLiteral("solo"));
    // Uploads and downloads carry no title; a null file is no source.
    const auto download = Manager::taskRecords({file(QStringLiteral("d"), 1), KVFileInfoPtr()},
                                               Manager::kTaskTypeDownload, {}, 0, {}, {});
    ASSERT_EQ(download.size(), 1);
    EXPECT_TRUE(download[0]->title.isNull());
}

TEST(TransmitManagerRecords, LocalSourcesAreJudgedByTheirOwnAttributes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("folder"));
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(QFile::link(folder, dir.filePath(QStringLiteral("to-folder"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("dangling"))));
    struct Case
    {
        const char *name;
        bool kept;
        bool isDir;
    };
    // A link is an item of its own: kept though it leads nowhere, and never a folder.
    const Case cases[] = {
        {"folder", true, true},     {"file.txt", true, false}, {"to-folder", true, false},
        {"dangling", true, false},  {"missing", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        const auto records = Manager::taskRecords({path}, Manager::kTaskTypeUpload, QStringLiteral("/to"), 0, {}, {});
        ASSERT_EQ(records.size(), c.kept ? 1 : 0);
        if (!c.kept)
            continue;
        EXPECT_EQ(records[0]->sourceFileIsDir, c.isDir);
        EXPECT_EQ(records[0]->srcPath, path);
        EXPECT_EQ(records[0]->fileName, QLatin1String(c.name));
    }
    EXPECT_TRUE(Manager::taskRecords({QString()}, Manager::kTaskTypeUpload, {}, 0, {}, {}).isEmpty());
}

TEST_F(TransmitManager, StartAllAndStopAllOneAtATime)
{
    start();
    service.set(QStringLiteral("start"), 0, 300);
    int first = 0, second = 0;
    manager->startAllTaskWithComplate([&] { ++first; });
    EXPECT_TRUE(manager->inControlTask());
    manager->stopAllTaskWithComplate([&] { ++second; }); // in flight: answered at once
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(waitUntil([&] { return first == 1; }, 10000));
    EXPECT_FALSE(manager->inControlTask());
    EXPECT_EQ(service.bodies(QStringLiteral("start")),
              QList<QVariantMap>{(QVariantMap{{QStringLiteral("task_list"), QVariantList()}})});
    EXPECT_TRUE(service.bodies(QStringLiteral("stop")).isEmpty());

    const struct
    {
        bool start;
        const char *text;
    } failures[] = {{true, "启动上传下载任务失败"}, {false, "暂停上传下载任务失败"}};
    for (const auto &failure : failures) {
        const QString opt = failure.start ? QStringLiteral("start") : QStringLiteral("stop");
        service.set(opt, 12);
        bool done = false;
        if (failure.start)
            manager->startAllTaskWithComplate([&] { done = true; });
        else
            manager->stopAllTaskWithComplate([&] { done = true; });
        EXPECT_TRUE(waitUntil([&] { return done; }, 10000));
        EXPECT_TRUE(logHas(QString::fromUtf8(failure.text)));
    }
}

TEST_F(TransmitManager, FilePermissionBlocks)
{
    start();
    ASSERT_TRUE(side->open);
    EXPECT_FALSE(side->open(QString()));
    EXPECT_TRUE(logHas(QStringLiteral("传入空路径获取权限！！！")));

    // The service gets what the user chose, never what merely opens for reading.
    QTemporaryDir local;
    const QString readable = local.filePath(QStringLiteral("r.txt"));
    const QString chosen = local.filePath(QStringLiteral("chosen.txt"));
    for (const QString &path : {readable, chosen}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(chosen), false));
    EXPECT_FALSE(side->open(readable));
    EXPECT_FALSE(logHas(QStringLiteral("文件权限授权成功___%1").arg(readable)));
    EXPECT_TRUE(side->open(chosen));
    EXPECT_TRUE(logHas(QStringLiteral("文件权限授权成功___%1").arg(chosen)));
    EXPECT_TRUE(side->pause(chosen));
    EXPECT_TRUE(side->close(chosen));
    // Closing ends the choice: its bookmark goes.
    EXPECT_FALSE(side->open(chosen));

    // A refused open counts the stored bookmark files of this box user and of the
    // download folders.
    KVDeviceManager *device = KVFunctionTools::singleDeviceManager();
    auto account = std::make_shared<KVDeviceAccountModel>();
    account->userName = QStringLiteral("anna");
    auto box = std::make_shared<KVDeviceInfo>();
    box->device_id = QStringLiteral("box-1");
    device->setCurrentDeviceAccountInfo(account);
    device->setCurrentConnectDevice(box);
    const QString area = KVFunctionTools::ourAppDocumentArea();
    QDir(area + QStringLiteral("/korviCloud.bookMark")).removeRecursively(); // what earlier suites stored
    const QString userFolder = area + QStringLiteral("/korviCloud.bookMark/anna/box-1");
    const QString downloadFolder = area + QStringLiteral("/korviCloud.bookMark/downloadFolder.bookMark");
    ASSERT_TRUE(QDir().mkpath(userFolder) && QDir().mkpath(downloadFolder));
    for (const QString &path : QStringList{userFolder + QStringLiteral("/m1"), userFolder + QStringLiteral("/m2"),
                                downloadFolder + QStringLiteral("/m3")}) {
        QFile mark(path);
        ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    }
    // A socket cannot be opened as a file, even by the superuser, and has no bookmark.
    QLocalServer socket;
    ASSERT_TRUE(socket.listen(local.filePath(QStringLiteral("s.sock"))));
    EXPECT_FALSE(side->open(local.filePath(QStringLiteral("s.sock"))));
    EXPECT_TRUE(logHas(QStringLiteral("已授权文件权限数:3")));
    QDir(area + QStringLiteral("/korviCloud.bookMark")).removeRecursively();
    device->setCurrentDeviceAccountInfo(nullptr);
    device->setCurrentConnectDevice(nullptr);
}

TEST_F(TransmitManager, ShutdownStopsDisconnectsAndDestroysInOrder)
{
    storeAccount(false);
    startConnected();
    service.set(QStringLiteral("stop"), 0, 300);
    log.clear();
    int calls = 0;
    bool onMain = false;
    manager->destoryTransmitModuleIsQuitApp(true, [&] {
        ++calls;
        onMain = kv::MainQueue::isMainThread();
    });
    EXPECT_FALSE(manager->pipeCheckIsPending());
    EXPECT_FALSE(manager->pollIsPending());
    ASSERT_TRUE(heard(QStringLiteral("stop"), 1));
    EXPECT_TRUE(storedNeedReStopTask()) << "marked while the stop is out";
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }, 10000));
    kv::test::drainEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(storedNeedReStopTask());
    EXPECT_EQ(log.events(), (QStringList{QStringLiteral("stop"), QStringLiteral("deinit"), QStringLiteral("destroy quit"),
                                         QStringLiteral("stop normal tunnel"), QStringLiteral("stop fast tunnel")}));
    EXPECT_FALSE(manager->transmitModuleIsStart());
    EXPECT_TRUE(manager->currentPort().isNull());
    EXPECT_FALSE(manager->hasStartUploadDownloadTasks());
    clock.advance(60s);
    kv::test::drainEvents();
    EXPECT_EQ(clock.pendingCount(), 0);

    // Without a connected service only the module and the tunnels go.
    start();
    ASSERT_TRUE(heard(QStringLiteral("get_list"), 2));
    log.clear();
    calls = 0;
    manager->destoryTransmitModuleIsQuitApp(false, [&] { ++calls; });
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }, 10000));
    EXPECT_EQ(log.events(), (QStringList{QStringLiteral("destroy"), QStringLiteral("stop normal tunnel"),
                                         QStringLiteral("stop fast tunnel")}));
    // A route answer that comes back after the shutdown connects nothing.
    side->answerRoute(true);
    kv::test::drainEvents();
    EXPECT_TRUE(service.bodies(QStringLiteral("init")).size() == 1);
}

} // namespace
