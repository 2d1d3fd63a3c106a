// One task-list poll of the transfer manager against a local transfer service that holds
// 10,000 tasks and answers the first 1,000 (as the poll asks), stated as a ratio to parsing
// that same JSON answer in the same run. A poll sends the request, waits for the answer,
// maps its 1,000 rows into task records and posts them; its timers are held so that only
// the measured polls run.
//
// Target: one poll costs at most kMaxPollRatio times parsing its answer's JSON.

#include "bench/BenchMain.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "platform/core/Folders.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Scheduler.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/common/SimHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kHeldTasks = 10000;
constexpr int kAnsweredRows = 1000;
// The answer (about 300 KB) crosses loopback to the kit's network thread, which parses it
// into values before the main thread maps the rows and posts them. The main thread's own
// share is about twice the bare parse; the wait for the bytes and the other thread make
// up the rest, and on a loaded machine they vary from about 6 to 20 times the parse.
// Each is taken at its best of five repetitions.
constexpr double kMaxPollRatio = 30.0;

// Delayed calls that never fire: the manager's own re-polls and pipe checks stay out of
// the measurement.
class HeldScheduler final : public kv::Scheduler
{
public:
    Id schedule(std::chrono::milliseconds, std::chrono::milliseconds, std::function<void()>) override
    {
        return ++m_next;
    }
    void cancel(Id) override {}
    bool isScheduled(Id) const override { return false; }

private:
    std::atomic<Id> m_next{0};
};

// The box connection of the benchmark: a module whose port is the stand-in service's, and a
// route switch that never answers.
class BenchSide : public KVNetWorkTransmitManager::DeviceSide
{
public:
    KVDataTranmitManager *dataTransmitManager() override { return &facade; }
    KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &, const QString &) override
    {
        auto response = std::make_shared<KVResponseInfo>();
        response->responseData = port;
        return response;
    }
    void destoryTransmitModuleIsQuitApp(bool) override {}
    void setFilePermissionWithOpen(KVNetWorkTransmitManager::FilePermissionBlock,
                                   KVNetWorkTransmitManager::FilePermissionBlock,
                                   KVNetWorkTransmitManager::FilePermissionBlock) override
    {
    }
    void changeTutkModelWithRequstCommand(qint64, std::function<void()>, std::function<void(bool)>) override {}
    QString userName() override { return QStringLiteral("bench"); }
    QString deviceId() override { return QStringLiteral("BENCHBOX"); }
    void dmKalayStopNormalTunnel() override {}
    void dmKalayStopFastTunnel() override {}

    KVDataTranmitManager facade;
    QString port;
};

struct Bench : kv::bench::Session
{
    ~Bench() override
    {
        kv::NotificationCenter::defaultCenter().removeObserver(observer);
        manager.reset();
        kv::Scheduler::setCurrent(nullptr);
    }
    QTemporaryDir home;
    HeldScheduler scheduler;
    kv::sim::SimHttpServer service;
    QByteArray answer; // the service's get_list answer
    std::shared_ptr<BenchSide> side = std::make_shared<BenchSide>();
    std::unique_ptr<KVNetWorkTransmitManager> manager;
    kv::NotificationCenter::Id observer = 0;
    QEventLoop *waiting = nullptr;
    qsizetype lastTasks = 0;
};

Bench *g_bench = nullptr;

QJsonObject taskRow(int i)
{
    return {{QStringLiteral("id"), i + 1},
            {QStringLiteral("task_name"), QStringLiteral("IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("src"), QStringLiteral("/home/bench/Pictures/IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("des"), QStringLiteral("/photos/2026")},
            {QStringLiteral("is_dir"), 0},
            {QStringLiteral("status"), 1 + i % 3}, // waiting, paused, finished: the computer may sleep
            {QStringLiteral("err_no"), 0},
            {QStringLiteral("type"), 1},
            {QStringLiteral("completed_size"), qint64(i) * 4096},
            {QStringLiteral("total_size"), qint64(i) * 8192 + 1},
            {QStringLiteral("completed_files"), 0},
            {QStringLiteral("total_files"), 1},
            {QStringLiteral("completed_date"), 1760000000 + i},
            {QStringLiteral("speed"), i % 1000}};
}

// One poll, waited for until its tasks are posted; how many tasks it posted.
qsizetype poll()
{
    QEventLoop loop;
    g_bench->waiting = &loop;
    g_bench->lastTasks = -1;
    g_bench->manager->refreshUploadDownloadTaskSpeed();
    if (g_bench->lastTasks < 0)
        loop.exec();
    g_bench->waiting = nullptr;
    return g_bench->lastTasks;
}

void BM_TaskListPoll(benchmark::State &state)
{
    for (auto _ : state) {
        if (poll() != kAnsweredRows)
            state.SkipWithError("the poll did not post the service's rows");
    }
}
BENCHMARK(BM_TaskListPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kv::bench::repetitions(5));

void BM_ParseTaskListAnswer(benchmark::State &state)
{
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(g_bench->answer);
        benchmark::DoNotOptimize(document.object().size());
    }
}
BENCHMARK(BM_ParseTaskListAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kv::bench::repetitions(5));

std::unique_ptr<kv::bench::Session> prepare()
{
    auto bench = std::make_unique<Bench>();
    g_bench = bench.get();
    kv::Folders::setRoot(bench->home.path());
    KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
    kv::SystemLog::setSink([](const QString &) {});
    kv::Scheduler::setCurrent(&bench->scheduler);

    // The service holds its tasks and answers the window the request asks for. It keeps
    // each window's answer once made, as a service answers from its index, so the time
    // measured is the client's and the loopback's, not the stand-in's.
    QJsonArray held;
    for (int i = 0; i < kHeldTasks; ++i)
        held.append(taskRow(i));
    auto windows = std::make_shared<QHash<QPair<int, int>, QByteArray>>();
    bench->service.route("POST", QStringLiteral("/middleware/transfer/v1/task"),
                         [held, windows](const kv::sim::HttpRequest &request) {
        if (request.query().queryItemValue(QStringLiteral("opt")) != QLatin1String("get_list"))
            return kv::sim::HttpResponse::json(R"({"error_code":0})");
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const int offset = qBound(0, body.value(QStringLiteral("offset")).toInt(), kHeldTasks);
        const int len = qBound(0, body.value(QStringLiteral("len")).toInt(), kHeldTasks);
        QByteArray &answer = (*windows)[{offset, len}];
        if (answer.isEmpty()) {
            QJsonArray window;
            for (int i = offset; i < qMin(offset + len, kHeldTasks); ++i)
                window.append(held.at(i));
            answer = QJsonDocument(QJsonObject{{QStringLiteral("error_code"), 0},
                                               {QStringLiteral("data"),
                                                QJsonObject{{QStringLiteral("task_list"), window}}}})
                         .toJson(QJsonDocument::Compact);
        }
        return kv::sim::HttpResponse::json(answer);
    });
    if (!bench->service.start())
        return nullptr;

    bench->side->port = QString::number(bench->service.port());
    bench->manager = std::make_unique<KVNetWorkTransmitManager>();
    bench->manager->setDeviceSide(bench->side);
    bench->observer = kv::NotificationCenter::defaultCenter().addObserver(
        KVNetWorkTransmitManager::kUploadDownloadTaskSpeedChangedNotification, [](const kv::Notification &n) {
            g_bench->lastTasks =
                n.object.toMap().value(QStringLiteral("tasks")).value<QList<KVTransmitTaskModelPtr>>().size();
            if (g_bench->waiting)
                g_bench->waiting->quit();
        });

    // Started as the application starts it; the start's own poll shows the rows arrive whole.
    bool started = false;
    bench->manager->startTransmitModuleWithComplateBlock([&](const QString &port) { started = !port.isNull(); });
    const QDeadlineTimer deadline(10000);
    while ((!started || g_bench->lastTasks != kAnsweredRows) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    bench->answer = windows->value({0, kAnsweredRows}); // the very bytes the poll receives
    if (g_bench->lastTasks != kAnsweredRows || bench->answer.isEmpty() || poll() != kAnsweredRows) {
        std::fprintf(stderr, "the poll did not post the service's 1,000 rows\n");
        return nullptr;
    }
    return bench;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.widgets = true,
            .key = RatioReporter::Key::Function,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_TaskListPoll", "BM_ParseTaskListAnswer", kMaxPollRatio}},
                         .print = [](const auto &ratio) {
                             std::printf("\none poll of %d rows from a service holding %d tasks: %.2f x parsing its "
                                         "answer (target <= %.1f)\n",
                                         kAnsweredRows, kHeldTasks, *ratio[0], kMaxPollRatio);
                         }}}};
}
