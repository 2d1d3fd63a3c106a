// What a row the transfer service pushes costs the box's page, with the page's transfer panel
// holding 10,000 tasks against holding 10, in the same run.
//
// The page is the box's own (served by the simulated box's web application) in a web view;
// its bridge to the client is stood in for by a script that answers the task list a hundred
// rows a request, as the service does, and notes what the panel's buttons ask. Rows are
// pushed the way the client pushes them, a script call each, at 50 a second: running rows
// whose amounts grow, and now and then one that finishes (its state, buttons and the counts
// change). Measured per row: the page's script time in its handler for pushed rows, and the
// time from the push to its answer (shown, not judged). Meanwhile a real mouse click on a
// row's Pause must still reach the page; the time it took is shown.
//
// Target: a row in a list of 10,000 costs the page's script at most kMaxRatio times a row in
// a list of 10, so what a pushed row costs does not grow with the list.
//
// Checked each run: the panel lists every task with counts that agree with its items, each
// pushed row's item says what the row says, and every click is answered.

#include "bench/BenchMain.h"
#include "sim/box/SimBoxWebApp.h"
#include "sim/common/SimHttpServer.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr double kMaxRatio = 2.0;
constexpr int kLargeList = 10000;
constexpr int kSmallList = 10;
constexpr int kPushIntervalMs = 20; // 50 rows a second

// The stand-in for the client's bridge, in the page before its own scripts: the task list
// of `benchTasks` rows (the page's address says how many), a hundred a request, answered
// on a later turn as a real reply comes; every other operation answers that it worked, and
// a stop (the row's Pause) notes the moment it was asked.
const char kBridge[] = R"JS(
(function () {
    var count = Number(new URLSearchParams(window.location.search).get('benchTasks')) || 0;
    var rows = [];
    for (var i = 1; i <= count; i++) {
        var name = 'file-' + String(i).padStart(5, '0') + '.bin';
        // Mostly finished, as a long list is; the first few still to do.
        var status = i === 1 ? 1 : (i % 50 === 0 ? 4 : (i % 20 === 0 ? 2 : (i <= 4 ? 0 : 3)));
        rows.push({ id: String(i), task_name: name, src: '/bench/' + name, des: '/home/user/Downloads', type: 0,
            status: status, total_size: 1048576 + i, completed_size: status === 3 ? 1048576 + i : 4096 * i,
            err_no: status === 4 ? 10320 : 0 });
    }
    window.kvBench = { times: [], clicks: [], tasks: count };
    var answer = function (callback, data) {
        setTimeout(function () { callback(0, '', JSON.stringify(data)); }, 0);
    };
    window.Native = new Proxy({}, {
        get: function (target, operation) {
            if (operation === 'get_list') {
                return function (json, callback) {
                    var args = JSON.parse(json);
                    answer(callback, { task_list: rows.slice(args.offset, args.offset + args.len) });
                };
            }
            if (operation === 'loadFinsh' || operation === 'notify') {
                return undefined;
            }
            return function (json, callback) {
                if (operation === 'stop') {
                    window.kvBench.clicks.push(Date.now());
                }
                if (typeof callback === 'function') {
                    answer(callback, {});
                }
            };
        }
    });
})();
)JS";

// Installed once the page is there: the script time of each pushed row, in its handler.
const char kTiming[] = R"JS(
(function () {
    var inner = window.socketTaskHandle;
    window.socketTaskHandle = function (text) {
        var start = performance.now();
        inner(text);
        window.kvBench.times.push(performance.now() - start);
    };
    return true;
})()
)JS";

// Whether the panel's items and counts agree: one item per task, the counts line made of
// the items' states, the named row's item showing the row's state and amount.
const char kCheck[] = R"JS(
(function (id, status, amount) {
    var items = document.querySelectorAll('#tasks li');
    var n = function (c) { return document.querySelectorAll('#tasks li.' + c).length; };
    var parts = [kvPage.t('summaryRunning', n('running')), kvPage.t('summaryWaiting', n('waiting'))];
    if (n('paused') > 0) { parts.push(kvPage.t('summaryPaused', n('paused'))); }
    parts.push(kvPage.t('summaryDone', n('done')), kvPage.t('summaryFailed', n('failed')));
    var problems = [];
    if (items.length !== kvBench.tasks) { problems.push(items.length + ' items for ' + kvBench.tasks + ' tasks'); }
    // (A page that has no words of its own between counts joins them with a dot.)
    var join = kvPage.texts.en.summaryJoin !== undefined ? kvPage.t('summaryJoin') : ' \u00b7 ';
    if (document.getElementById('taskSummary').textContent !== parts.join(join)) {
        problems.push('counts "' + document.getElementById('taskSummary').textContent + '"');
    }
    if (id) {
        var item = document.querySelector('#tasks li[data-id="' + id + '"]');
        var state = ['running', 'waiting', 'paused', 'done', 'failed'][status];
        if (!item || item.className !== state || item.querySelector('.amount').textContent.indexOf(amount) !== 0) {
            problems.push('row ' + id + ' shows ' + (item ? item.className + ' ' + item.querySelector('.amount').textContent : 'nothing'));
        }
    }
    return problems.join('; ');
})
)JS";

QVariant runJs(QWebEnginePage *page, const QString &script, int timeoutMs = 60000)
{
    QEventLoop loop;
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    return done ? result : QVariant();
}

bool waitFor(QWebEnginePage *page, const QString &condition, int timeoutMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (runJs(page, condition).toBool())
            return true;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}

// The k-th pushed row of a list of `tasks`: never the first task (its Pause is what the
// click presses), spread over the list; every fifth one finishes.
struct Pushed
{
    QString id;
    int status = 0;
    qint64 completed = 0;
    QString script;
};

Pushed pushed(int tasks, int k)
{
    Pushed row;
    const int index = 2 + int((qint64(k) * 7919) % (tasks - 1));
    row.id = QString::number(index);
    row.status = k % 5 == 4 ? 3 : 0;
    const qint64 total = 1048576 + index;
    row.completed = row.status == 3 ? total : std::min<qint64>(total - 1, 1000 * (k + 1));
    const QString name = QStringLiteral("file-%1.bin").arg(index, 5, 10, QLatin1Char('0'));
    const QJsonObject object{{QStringLiteral("id"), row.id},
                             {QStringLiteral("task_name"), name},
                             {QStringLiteral("src"), QString(QStringLiteral("/bench/") + name)},
                             {QStringLiteral("des"), QStringLiteral("/home/user/Downloads")},
                             {QStringLiteral("type"), 0},
                             {QStringLiteral("status"), row.status},
                             {QStringLiteral("total_size"), total},
                             {QStringLiteral("completed_size"), row.completed},
                             {QStringLiteral("speed"), 2097152}};
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // As the client calls it: the row's text as one string literal.
    row.script = QStringLiteral("socketTaskHandle(")
        + QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)
        + QStringLiteral(")");
    return row;
}

QString checkCall(const Pushed *row)
{
    if (!row)
        return QString::fromLatin1(kCheck) + QStringLiteral("('', 0, '')");
    // The start of the amount: what the row has, in the page's own words.
    return QStringLiteral("(function () { var f = ") + QString::fromLatin1(kCheck)
        + QStringLiteral("; return f('%1', %2, kvPage.formatSize(%3)); })()")
              .arg(row->id)
              .arg(row->status)
              .arg(row->completed);
}

struct Panel
{
    int tasks = 0;
    std::unique_ptr<QWebEngineView> view;
    int pushes = 0;

    QWebEnginePage *page() const { return view->page(); }
};

struct Scene : kv::bench::Session
{
    kv::sim::SimHttpServer box;
    std::unique_ptr<Panel> small;
    std::unique_ptr<Panel> large;
};

Scene *scene = nullptr;

std::unique_ptr<Panel> openPanel(const QString &base, int tasks)
{
    auto panel = std::make_unique<Panel>();
    panel->tasks = tasks;
    panel->view = std::make_unique<QWebEngineView>();
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("bench bridge"));
    bridge.setSourceCode(QString::fromLatin1(kBridge));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    panel->page()->scripts().insert(bridge);
    panel->view->resize(1100, 800);
    panel->view->show();
    panel->view->load(QUrl(base + QStringLiteral("/pcweb/web/myspace?userName=bench&benchTasks=%1").arg(tasks)));
    if (!waitFor(panel->page(), QStringLiteral("!!window.kvPage && kvPage.ready && kvPage.tasksKnown && "
                                               "document.querySelectorAll('#tasks li').length === %1")
                                    .arg(tasks))) {
        std::fprintf(stderr, "the page did not list its %d tasks\n", tasks);
        return nullptr;
    }
    if (!runJs(panel->page(), QString::fromLatin1(kTiming)).toBool()) {
        std::fprintf(stderr, "the page has no handler for pushed rows\n");
        return nullptr;
    }
    const QString problems = runJs(panel->page(), checkCall(nullptr)).toString();
    if (!problems.isEmpty()) {
        std::fprintf(stderr, "the panel of %d tasks: %s\n", tasks, qPrintable(problems));
        return nullptr;
    }
    // The focus proxy that takes the mouse is there once the page has drawn.
    QElapsedTimer drawn;
    drawn.start();
    while (!panel->view->focusProxy() && drawn.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!panel->view->focusProxy()) {
        std::fprintf(stderr, "the page never drew\n");
        return nullptr;
    }
    return panel;
}

// Pushes `rows` rows at 50 a second and clicks the first task's Pause half-way; answers the
// page's mean script time per row in seconds, or a problem.
struct Measured
{
    double scriptSeconds = 0;
    double p90Ms = 0;
    double roundTripMs = 0;
    double clickMs = -1;
    QString problem;
};

Measured pushRows(Panel &panel, int rows)
{
    Measured measured;
    QWebEnginePage *page = panel.page();
    runJs(page, QStringLiteral("kvBench.times = []; kvBench.clicks = []; 0"));
    const QString button = QStringLiteral("document.querySelector('#tasks li[data-id=\"1\"] button.pauseTask')");
    const QJsonArray box = QJsonDocument::fromJson(
                               runJs(page, QStringLiteral("(function () { var b = ") + button
                                               + QStringLiteral("; if (!b) { return '[]'; } b.scrollIntoView({ block: 'center' });"
                                                                " var r = b.getBoundingClientRect();"
                                                                " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()"))
                                   .toString()
                                   .toUtf8())
                               .array();
    if (box.size() != 2) {
        measured.problem = QStringLiteral("the first task offers no Pause");
        return measured;
    }
    const QPoint where(int(box.at(0).toDouble()), int(box.at(1).toDouble()));
    std::vector<qint64> roundTrips;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    int sent = 0;
    int answered = 0;
    qint64 clickedAt = 0;
    Pushed last;
    QTimer timer;
    timer.setInterval(kPushIntervalMs);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (sent == rows) {
            timer.stop();
            return;
        }
        last = pushed(panel.tasks, panel.pushes++);
        const qint64 at = clock.nsecsElapsed();
        ++sent;
        page->runJavaScript(last.script, [&, at](const QVariant &) {
            roundTrips.push_back(clock.nsecsElapsed() - at);
            if (++answered == rows)
                loop.quit();
        });
        if (sent == rows / 2) {
            clickedAt = QDateTime::currentMSecsSinceEpoch();
            QTest::mouseClick(panel.view->focusProxy(), Qt::LeftButton, {}, where);
        }
    });
    timer.start();
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    timer.stop();
    if (answered != rows) {
        measured.problem = QStringLiteral("%1 of %2 pushed rows were handled").arg(answered).arg(rows);
        return measured;
    }
    if (!waitFor(page, QStringLiteral("kvBench.clicks.length > 0"), 30000)) {
        measured.problem = QStringLiteral("the click on Pause was never answered");
        return measured;
    }
    measured.clickMs = double(runJs(page, QStringLiteral("kvBench.clicks[0]")).toLongLong() - clickedAt);
    QJsonArray times = QJsonDocument::fromJson(runJs(page, QStringLiteral("JSON.stringify(kvBench.times)")).toString().toUtf8()).array();
    if (times.size() != rows) {
        measured.problem = QStringLiteral("%1 script times for %2 rows").arg(times.size()).arg(rows);
        return measured;
    }
    std::vector<double> ms;
    for (const QJsonValue &time : times)
        ms.push_back(time.toDouble());
    double total = 0;
    for (double value : ms)
        total += value;
    std::sort(ms.begin(), ms.end());
    measured.scriptSeconds = total / rows / 1000.0;
    measured.p90Ms = ms[std::min<size_t>(ms.size() - 1, size_t(ms.size() * 0.9))];
    std::sort(roundTrips.begin(), roundTrips.end());
    measured.roundTripMs = double(roundTrips[roundTrips.size() / 2]) / 1e6;
    measured.problem = runJs(page, checkCall(&last)).toString();
    return measured;
}

void measurePanel(benchmark::State &state, Panel &panel)
{
    const int rows = kv::bench::shortest() ? 10 : 100;
    for (auto _ : state) {
        const Measured measured = pushRows(panel, rows);
        if (!measured.problem.isEmpty()) {
            state.SkipWithError(qPrintable(measured.problem));
            return;
        }
        state.SetIterationTime(measured.scriptSeconds);
        state.counters["script_ms_p90"] = measured.p90Ms;
        state.counters["push_answer_ms"] = measured.roundTripMs;
        state.counters["click_ms"] = measured.clickMs;
    }
}

void BM_RowInListOf10(benchmark::State &state)
{
    measurePanel(state, *scene->small);
}
BENCHMARK(BM_RowInListOf10)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(5))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RowInListOf10000(benchmark::State &state)
{
    measurePanel(state, *scene->large);
}
BENCHMARK(BM_RowInListOf10000)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(5))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::unique_ptr<kv::bench::Session> prepare()
{
    auto made = std::make_unique<Scene>();
    kv::sim::SimBoxWebApp::addRoutes(made->box);
    // The page opens on the box's root folder, which the gateway answers empty here.
    made->box.route("POST", QStringLiteral("/gateway/api/v1/basic/file/get_list"), [](const kv::sim::HttpRequest &) {
        return kv::sim::HttpResponse::json(R"({"code":0,"data":{"file_list":[],"total_count":0}})");
    });
    if (!made->box.start()) {
        std::fprintf(stderr, "the box's web application did not listen\n");
        return nullptr;
    }
    made->small = openPanel(made->box.baseUrl(), kSmallList);
    if (!made->small)
        return nullptr;
    made->large = openPanel(made->box.baseUrl(), kLargeList);
    if (!made->large)
        return nullptr;
    scene = made.get();
    return made;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    // The web engine's renderer cannot sandbox itself in a process run as root (how CI runs).
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return {.widgets = true,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_RowInListOf10000", "BM_RowInListOf10", kMaxRatio},
                                    {.numerator = "BM_RowInListOf10000", .counter = "click_ms"}},
                         .print = [](const auto &ratio) {
                             std::printf("a pushed row costs the page's script %.2f x as much in a list of %d tasks as in a "
                                         "list of %d (target <= %.1f); a click on Pause meanwhile was answered after %.0f ms\n",
                                         *ratio[0], kLargeList, kSmallList, kMaxRatio, *ratio[1]);
                         }}}};
}
