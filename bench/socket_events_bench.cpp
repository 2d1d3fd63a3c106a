// Cost of the transfer WebSocket's events on their way into the box's real page: 5,000 task
// events (progress of 20 tasks) pushed by the simulated transfer service at 1,000 a second,
// received, checked, escaped and evaluated as socketTaskHandle(...) in a QtWebEngine page
// showing the simulated box's web application; stated as a ratio to evaluating the same 5,000 calls in the same
// page directly, at the same rate, in the same run. Cost is the client thread's CPU time
// (the simulated service runs on a thread of its own and is not counted).
//
// Target: at most kMaxRatio times the direct evaluation, and no event lost: the page holds
// each task's texts in the order sent, every one but those a later row of the same task
// replaced while the client waited for the page to take an earlier burst (it hands on only
// the newest row of each task then, in the place of the row it replaced, and the page shows
// only that), and the last of every task. Receiving a frame, parsing its JSON and writing the data
// back as a compact string literal comes on top of an evaluation whose cost is mostly the
// engine's message to its renderer: about 1.6 times that is what it costs here.

#include "app/device/KVDeviceServer.h"
#include "app/bridge/KVJSWireFormat.h"
#include "app/bridge/KVWebEngineScriptHost.h"
#include "config/KVConfig.h"
#include "sim/box/SimBoxWebApp.h"
#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimTransferSocket.h"

#include "bench/BenchMain.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <unistd.h>

namespace {

constexpr double kMaxRatio = 2.5;
constexpr int kEvents = 5000;
// Progress of a few tasks at a time, as a transfer list gets it.
constexpr int kTasks = 20;
constexpr int kPerTick = 10;   // events per 10 ms: 1,000 a second
constexpr int kTickMs = 10;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the event loop until the condition holds, sleeping between events rather than
// spinning, so the thread's CPU time is the work done.
template<typename Condition>
bool spinUntil(Condition condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString eventData(int i)
{
    const QJsonObject row{{QStringLiteral("id"), i % kTasks},
                          {QStringLiteral("task_name"), QStringLiteral("假期照片_%1 \"它的\" 'x'.jpg").arg(i % kTasks)},
                          {QStringLiteral("type"), i % 2},
                          {QStringLiteral("status"), 0},
                          {QStringLiteral("completed_size"), qint64(i) * 4096},
                          {QStringLiteral("total_size"), 20480000}};
    return QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
}

// The page that both runs feed, and the service and connection of the WebSocket run.
struct EventsSession final : kv::bench::Session, KVDeviceServerDelegate
{
    kv::sim::SimHttpServer site;
    kv::sim::SimTransferSocket service;
    QWebEngineView view;
    std::shared_ptr<KVWebEngineScriptHost> host;
    KVDeviceServer server;
    QStringList data;

    QString tarnTokenForDeviceServer(KVDeviceServer *) override { return {}; }
    void deviceServerOpenPlugin(KVDeviceServer *, qint64, const QString &) override {}
    void deviceServerUrlUpdate(KVDeviceServer *, const QString &) override {}
    QWidget *openPanelAttachWindow() override { return &view; }
    QWebEngineView *deviceServerMainWebView() override { return &view; }
    std::shared_ptr<ScriptHost> deviceServerMainScriptHost() override { return host; }

    QVariant run(const QString &script)
    {
        bool done = false;
        QVariant result;
        view.page()->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        spinUntil([&] { return done; }, 20000);
        return result;
    }

    int received() { return run(QStringLiteral("kvPage.socketEvents.length")).toInt(); }

    // Whether the page holds the last text sent of every task.
    bool holdsEveryTasksLast()
    {
        QJsonArray last;
        for (qsizetype k = std::max<qsizetype>(0, data.size() - kTasks); k < data.size(); ++k)
            last.append(data.at(k));
        return run(QStringLiteral("(function (last) { return last.every(function (text) {"
                                  " return kvPage.socketEvents.lastIndexOf(text) >= 0; }); })(%1)")
                       .arg(QString::fromUtf8(QJsonDocument(last).toJson(QJsonDocument::Compact))))
            .toBool();
    }

    // The sent texts the page lacks, but for those a later text of the same task replaced
    // (how many were replaced goes to `replaced`); -1 when the page holds a text never sent,
    // or one of a task after a later one of that task. A newer row takes the place of the
    // one it replaced, so the tasks' rows may interleave otherwise than they were sent.
    int lost(int &replaced)
    {
        QHash<QString, int> sentAt;
        for (int k = 0; k < data.size(); ++k)
            sentAt.insert(data.at(k), k);
        const QJsonArray held = QJsonDocument::fromJson(run(QStringLiteral("JSON.stringify(kvPage.socketEvents)")).toString().toUtf8()).array();
        int newestHeld[kTasks];
        std::fill(std::begin(newestHeld), std::end(newestHeld), -1);
        QList<bool> isHeld(data.size(), false);
        for (const QJsonValue &text : held) {
            const int k = sentAt.value(text.toString(), -1);
            if (k < 0 || k <= newestHeld[k % kTasks])
                return -1;
            newestHeld[k % kTasks] = k;
            isHeld[k] = true;
        }
        int missing = 0;
        replaced = 0;
        for (int k = 0; k < data.size(); ++k) {
            if (!isHeld[k])
                (newestHeld[k % kTasks] > k ? replaced : missing) += 1;
        }
        return missing;
    }
};

EventsSession *g_session = nullptr;
int g_lost[2] = {-1, -1};
int g_replaced[2] = {0, 0};

// Feeds the page at the rate through `send`, then waits until all arrived; the client
// thread's CPU time from the first event to the last one's arrival.
double feed(const std::function<void(int)> &send)
{
    EventsSession &s = *g_session;
    s.run(QStringLiteral("kvPage.socketEvents = []; kvPage.log = [];"));
    const double start = threadCpuSeconds();
    QDeadlineTimer tick(kTickMs);
    for (int i = 0; i < kEvents; i += kPerTick) {
        for (int k = i; k < i + kPerTick && k < kEvents; ++k)
            send(k);
        spinUntil([&] { return tick.hasExpired(); }, kTickMs * 4);
        tick.setRemainingTime(kTickMs);
    }
    spinUntil([&] { return s.holdsEveryTasksLast(); }, 60000);
    return threadCpuSeconds() - start;
}

void BM_SocketEventsIntoThePage(benchmark::State &state)
{
    EventsSession &s = *g_session;
    for (auto _ : state) {
        const double seconds = feed([&](int k) {
            s.service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":") + s.data[k] + u'}');
        });
        state.SetIterationTime(seconds);
    }
    g_lost[0] = s.lost(g_replaced[0]);
    state.counters["lost"] = g_lost[0];
}

void BM_DirectEvaluation(benchmark::State &state)
{
    EventsSession &s = *g_session;
    QStringList scripts;
    for (const QString &text : std::as_const(s.data))
        scripts.append(QStringLiteral("socketTaskHandle(") + KVJSWireFormat::scriptStringLiteral(text) + u')');
    for (auto _ : state) {
        const double seconds = feed([&](int k) { s.host->evaluate(scripts[k], {}); });
        state.SetIterationTime(seconds);
    }
    g_lost[1] = s.lost(g_replaced[1]);
    state.counters["lost"] = g_lost[1];
}

BENCHMARK(BM_SocketEventsIntoThePage)->UseManualTime()->Iterations(kv::bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectEvaluation)->UseManualTime()->Iterations(kv::bench::iterations(1))->Unit(benchmark::kMillisecond);

std::unique_ptr<kv::bench::Session> prepare()
{
    auto session = std::make_unique<EventsSession>();
    EventsSession &s = *session;
    kv::sim::SimBoxWebApp::addRoutes(s.site);
    if (!s.site.start() || !s.service.start(0)) {
        std::fprintf(stderr, "socket_events: the page's site or the service did not start\n");
        return nullptr;
    }
    s.service.setHeartbeatInterval(3600 * 1000);
    KVConfig &config = KVConfig::instance();
    for (const char *key : {"servers/maker.web.test", "servers/maker.web.production", "servers/operator.stream.test",
                            "servers/operator.stream.production"})
        config.setValue(QString::fromLatin1(key), s.site.baseUrl());
    config.setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(s.service.port()));
    for (int i = 0; i < kEvents; ++i)
        s.data.append(eventData(i));

    bool loaded = false;
    QObject::connect(s.view.page(), &QWebEnginePage::loadFinished, &s.view, [&](bool ok) { loaded = ok; });
    s.view.resize(800, 550);
    s.view.show();
    s.view.load(QUrl(s.site.baseUrl() + kv::sim::SimBoxWebApp::kPagePath + QStringLiteral("?kid=1&port=0&isDeskApp=3")));
    if (!spinUntil([&] { return loaded; }, 30000) || !spinUntil([&] { return s.run(QStringLiteral("window.kvPage !== undefined")).toBool(); }, 10000)) {
        std::fprintf(stderr, "socket_events: the simulated page did not load\n");
        return nullptr;
    }
    s.host = std::make_shared<KVWebEngineScriptHost>(s.view.page());

    // The module "runs": the server connects and names itself.
    struct Running final : KVDeviceServer::Services
    {
        bool transmitModuleIsStart() override { return true; }
    };
    s.server.setServices(std::make_shared<Running>());
    s.server.setDelegate(&s);
    s.server.realConnectWebsocket();
    if (!spinUntil([&] { return s.service.identifiedClients() == 1; }, 10000)) {
        std::fprintf(stderr, "socket_events: the WebSocket did not connect\n");
        return nullptr;
    }
    // One event each way, checked, before measuring.
    s.service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":") + s.data[0] + u'}');
    const bool first = spinUntil([&] { return s.received() == 1; }, 10000);
    s.host->evaluate(QStringLiteral("socketTaskHandle(") + KVJSWireFormat::scriptStringLiteral(s.data[1]) + u')', {});
    if (!first || !spinUntil([&] { return s.received() == 2; }, 10000)
        || s.run(QStringLiteral("kvPage.socketEvents.join('\\n')")).toString() != s.data[0] + u'\n' + s.data[1]) {
        std::fprintf(stderr, "socket_events: the page did not get the events exactly\n");
        return nullptr;
    }
    g_session = session.get();
    return session;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    // The page's renderer cannot sandbox itself as root.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    Suite suite{.widgets = true};
    suite.prepare = prepare;
    suite.targets.push_back({.ratios = {{"BM_SocketEventsIntoThePage", "BM_DirectEvaluation", kMaxRatio}},
                             .print =
                                 [](const auto &ratio) {
                                     std::printf("5,000 WebSocket events into the page at 1,000/s: %.2f x evaluating them "
                                                 "directly (target <= %.1f); lost %d and %d (replaced by a newer row "
                                                 "of their task %d and %d)\n",
                                                 *ratio[0], kMaxRatio, g_lost[0], g_lost[1], g_replaced[0], g_replaced[1]);
                                 },
                             .alsoHolds = [] { return g_lost[0] == 0 && g_lost[1] == 0; }});
    return suite;
}
