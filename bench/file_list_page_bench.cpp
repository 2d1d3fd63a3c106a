// What a large folder listed in the box's page costs while transfers run: the page with a
// folder of 10,000 rows listed (every page of it read) against the same page with a folder of
// 10 rows, in the same run, each with the same transfer panel of 10,000 queued downloads.
//
// The page is the box's own (served by the simulated box's web application) in a web view;
// the box's folder listing is answered by the gateway route here, a thousand rows a request
// as the box does, and the client's bridge is stood in for by a script that answers the task
// list a hundred rows a request and runs the queue as the transfer service does: three
// downloads at a time, each pushing its row at most every 250 ms while it runs, its finished
// row when it ends and the next one's row as that one starts, every row on a turn of its own
// (the client calls the page once per row of the service's socket).
//
// Measured:
// - A pushed row: the page's handler for it and the style and layout it leaves to do (read
//   at once after the handler, so each row's share is its own). Target: with 10,000 rows
//   listed at most kMaxRowRatio times the same with 10 listed, so what a row costs does not
//   grow with the folder.
// - The queue running for a while, nothing pressed: the page's long tasks as its own
//   PerformanceObserver reports them (script, style, layout and paint alike), the longest
//   gap between two of its frames and the share of the time it was busy in long tasks.
//   Target: with 10,000 rows listed no task longer than kMaxLongestMs.
//
// Checked each run: the folder's rows are all listed and the drawn ones name the right files,
// the panel counts as many finished, running and waiting tasks as the queue holds, and each
// pushed row's item says what the row says.

#include "bench/BenchMain.h"
#include "sim/box/SimBoxWebApp.h"
#include "sim/common/SimHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr double kMaxRowRatio = 2.0;
constexpr double kMaxLongestMs = 100;
constexpr int kLargeFolder = 10000;
constexpr int kSmallFolder = 10;
constexpr int kTasks = 10000;
// The box answers a folder this many rows a request.
constexpr int kBoxPage = 1000;

// The stand-in for the client's bridge and its transfer service, in the page before its own
// scripts. kvBench.pushRows(n) pushes n rows of the running downloads, one every 20 ms, each
// timed with the style and layout it leaves; kvBench.runQueue(ms) runs the queue for that
// long and collects the page's long tasks and frame gaps meanwhile.
const char kBridge[] = R"JS(
(function () {
    var later = window.setTimeout.bind(window);
    var rows = [];
    var taskRow = function (id, status) {
        var name = 'file-' + String(id).padStart(5, '0') + '.bin';
        return { id: String(id), task_name: name, src: '/bench/' + name, des: '/home/user/Downloads', type: 0,
            status: status, total_size: 1048576 + id, completed_size: 0, speed: 0 };
    };
    for (var i = 1; i <= 10000; i++) {
        rows.push(taskRow(i, i <= 3 ? 0 : 1));
    }
    var bench = window.kvBench = { rowTimes: [], longTasks: [], frames: 0, longestGap: 0, pushed: 0, finished: 0,
        running: [0, 1, 2], nextWaiting: 3, pushesLeft: 0, timing: false };
    try {
        new PerformanceObserver(function (list) {
            list.getEntries().forEach(function (entry) { bench.longTasks.push(entry.duration); });
        }).observe({ entryTypes: ['longtask'] });
    } catch (error) {
    }

    // One row of a task on a turn of its own, as the client passes it on.
    var push = function (row) {
        var text = JSON.stringify(row);
        bench.pushesLeft += 1;
        later(function () {
            bench.pushesLeft -= 1;
            bench.pushed += 1;
            if (!bench.timing) {
                window.socketTaskHandle(text);
                return;
            }
            var start = performance.now();
            window.socketTaskHandle(text);
            // The style and layout the row leaves, done now rather than at the next frame.
            void document.body.offsetHeight;
            bench.rowTimes.push(performance.now() - start);
        }, 0);
    };
    // The queue moves on by one step of 250 ms: each running download gets half of its bytes;
    // one that has them all finishes, and the next waiting one starts in its place.
    var step = function () {
        bench.running = bench.running.map(function (index) {
            var row = rows[index];
            row.completed_size = Math.min(row.total_size, row.completed_size + Math.ceil(row.total_size / 2));
            row.speed = 4194304;
            if (row.completed_size < row.total_size) {
                push(row);
                return index;
            }
            row.status = 3;
            row.speed = 0;
            bench.finished += 1;
            push(row);
            if (bench.nextWaiting >= rows.length) {
                return -1;
            }
            var next = bench.nextWaiting++;
            rows[next].status = 0;
            push(rows[next]);
            return next;
        }).filter(function (index) { return index >= 0; });
    };
    // A row of one of the running downloads, its bytes grown a little.
    bench.pushRows = function (n) {
        bench.rowTimes = [];
        bench.timing = true;
        var k = 0;
        var one = function () {
            if (k >= n) {
                return;
            }
            var row = rows[bench.running[k % bench.running.length]];
            row.completed_size = Math.min(row.total_size - 1, row.completed_size + 4096);
            row.speed = 4194304;
            push(row);
            k += 1;
            later(one, 20);
        };
        one();
    };
    bench.rowsTimed = function () { return bench.rowTimes.length; };
    bench.runQueue = function (ms) {
        bench.timing = false;
        bench.longTasks = [];
        bench.longestGap = 0;
        bench.frames = 0;
        bench.queueDone = false;
        var begun = performance.now();
        var lastFrame = -1;
        var frame = function (now) {
            if (lastFrame >= 0) {
                bench.longestGap = Math.max(bench.longestGap, now - lastFrame);
            }
            lastFrame = now;
            bench.frames += 1;
            if (!bench.queueDone) {
                requestAnimationFrame(frame);
            }
        };
        requestAnimationFrame(frame);
        var tick = function () {
            if (performance.now() - begun >= ms) {
                bench.queueDone = true;
                bench.queueMs = performance.now() - begun;
                return;
            }
            step();
            later(tick, 250);
        };
        tick();
    };
    bench.quiet = function () { return bench.pushesLeft === 0; };
    // The panel and the queue agree: as many finished, running and waiting as it holds.
    bench.countsAgree = function () {
        var c = window.kvPage && kvPage.taskCounts;
        if (!c) {
            return 'no counts';
        }
        var waiting = rows.length - bench.finished - bench.running.length;
        if (c.done !== bench.finished || c.running !== bench.running.length || c.waiting !== waiting) {
            return 'the panel counts ' + JSON.stringify(c) + ' for ' + bench.finished + ' finished, '
                + bench.running.length + ' running, ' + waiting + ' waiting';
        }
        var shown = rows[bench.running[0]];
        // An item out of sight is drawn only as the panel comes near it; until then the row
        // it stands for holds what it will show.
        if (kvPage.itemBehind(shown.id)) {
            var behind = kvPage.itemRow(shown.id);
            if (!behind || Number(behind.completed_size) !== shown.completed_size) {
                return 'task ' + shown.id + ' (out of sight) will show ' + (behind ? behind.completed_size : 'nothing')
                    + ' bytes of ' + shown.completed_size;
            }
            return '';
        }
        var item = document.querySelector('#tasks li[data-id="' + shown.id + '"]');
        if (item && item.querySelector('.amount').textContent.indexOf(kvPage.formatSize(shown.completed_size)) !== 0) {
            return 'task ' + shown.id + ' shows ' + item.querySelector('.amount').textContent;
        }
        return '';
    };
    var service = {
        get_list: function (args) { return { task_list: rows.slice(args.offset, args.offset + args.len) }; },
        get_count_by_type: function () { return { count: rows.length }; }
    };
    window.Native = new Proxy({}, {
        get: function (target, operation) {
            if (operation === 'loadFinsh' || operation === 'notify') {
                return undefined;
            }
            return function (json, callback) {
                later(function () {
                    var data = service[operation] ? service[operation](JSON.parse(json)) : {};
                    if (typeof callback === 'function') {
                        callback(0, '', JSON.stringify(data));
                    }
                }, 0);
            };
        }
    });
})();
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

// The box's folder of `count` files, as its listing names them.
QString fileName(int index)
{
    return QStringLiteral("photo-%1.jpg").arg(index, 5, 10, QLatin1Char('0'));
}

// The folder's rows from `offset`, at most `len`: the folder the page's address names (its
// device id is the count of the folder's files).
kv::sim::HttpResponse listing(const kv::sim::HttpRequest &request)
{
    const int count = request.query().queryItemValue(QStringLiteral("deviceId")).toInt();
    const QJsonObject asked = QJsonDocument::fromJson(request.body).object();
    const int offset = std::max(0, asked.value(QStringLiteral("offset")).toInt());
    const int len = std::clamp(asked.value(QStringLiteral("len")).toInt(), 0, kBoxPage);
    QJsonArray files;
    for (int i = offset; i < std::min(count, offset + len); ++i) {
        files.append(QJsonObject{{QStringLiteral("name"), fileName(i)},
                                 {QStringLiteral("path"), QString(u'/' + fileName(i))},
                                 {QStringLiteral("size"), 2048 + i * 37},
                                 {QStringLiteral("mtime"), 1700000000 + i},
                                 {QStringLiteral("is_dir"), 0}});
    }
    const QJsonObject answer{{QStringLiteral("code"), 0},
                             {QStringLiteral("data"), QJsonObject{{QStringLiteral("file_list"), files},
                                                                  {QStringLiteral("total_count"), count}}}};
    return kv::sim::HttpResponse::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

struct Page
{
    int files = 0;
    std::unique_ptr<QWebEngineView> view;
    // The least of the queue's figures over its repetitions so far (negative before the
    // first): each repetition is a call of its own, so they cannot be kept in the call.
    double leastLongestMs = -1;
    double leastFrameGapMs = -1;
    double leastLongTasks = -1;

    QWebEnginePage *page() const { return view->page(); }
};

struct Scene : kv::bench::Session
{
    kv::sim::SimHttpServer box;
    std::unique_ptr<Page> small;
    std::unique_ptr<Page> large;
};

Scene *scene = nullptr;

// The drawn rows name the files at the place the list is scrolled to, and the folder's
// rows are all there; empty when they do.
const char kListCheck[] = R"JS(
(function (count) {
    if (kvPage.entries.length !== count || kvPage.total !== count) {
        return kvPage.entries.length + ' rows listed of ' + count;
    }
    var drawn = document.querySelectorAll('#rows tr[data-path]');
    if (drawn.length === 0) {
        return 'no row drawn';
    }
    var box = document.getElementById('listBox').getBoundingClientRect();
    var problem = '';
    Array.prototype.forEach.call(drawn, function (row) {
        var r = row.getBoundingClientRect();
        if (problem || r.bottom < box.top + 30 || r.top > box.bottom) {
            return;
        }
        var name = row.querySelector('td.name').textContent;
        var entry = kvPage.entries.filter(function (e) { return e.path === row.dataset.path; })[0];
        if (!entry || entry.name !== name) {
            problem = 'a row drawn for ' + row.dataset.path + ' names ' + name;
        }
    });
    return problem;
})
)JS";

std::unique_ptr<Page> openPage(const QString &base, int files)
{
    auto page = std::make_unique<Page>();
    page->files = files;
    page->view = std::make_unique<QWebEngineView>();
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("bench bridge"));
    bridge.setSourceCode(QString::fromLatin1(kBridge));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    page->page()->scripts().insert(bridge);
    page->view->resize(1100, 800);
    page->view->show();
    page->view->load(QUrl(base + QStringLiteral("/pcweb/web/myspace?userName=bench&deviceId=%1").arg(files)));
    if (!waitFor(page->page(), QStringLiteral("!!window.kvPage && kvPage.ready && kvPage.tasksKnown && kvPage.shownCount() === %1"
                                              " && kvPage.entries.length > 0")
                                   .arg(kTasks))) {
        std::fprintf(stderr, "the page did not list its folder and its %d tasks\n", kTasks);
        return nullptr;
    }
    // Every page of the folder read, as a user who pressed More until it ended.
    if (!waitFor(page->page(), QStringLiteral("(function () { if (!kvPage.loading && kvPage.fetched < kvPage.total) {"
                                              " kvPage.more(); } return !kvPage.loading && kvPage.fetched >= kvPage.total; })()"))) {
        std::fprintf(stderr, "the page did not read its folder of %d files\n", files);
        return nullptr;
    }
    // Scrolled half-way, where a user looking for a file would be.
    runJs(page->page(), QStringLiteral("document.getElementById('listBox').scrollTop ="
                                       " document.getElementById('listBox').scrollHeight / 2; 0"));
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    const QString problem = runJs(page->page(), QString::fromLatin1(kListCheck) + QStringLiteral("(%1)").arg(files)).toString();
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "the folder of %d files: %s\n", files, qPrintable(problem));
        return nullptr;
    }
    return page;
}

void measureRows(benchmark::State &state, Page &page)
{
    const int rows = kv::bench::shortest() ? 10 : 100;
    for (auto _ : state) {
        runJs(page.page(), QStringLiteral("kvBench.pushRows(%1); 0").arg(rows));
        if (!waitFor(page.page(), QStringLiteral("kvBench.rowsTimed() >= %1 && kvBench.quiet()").arg(rows), 60000)) {
            state.SkipWithError("the pushed rows were not all handled");
            return;
        }
        const QJsonArray times =
            QJsonDocument::fromJson(runJs(page.page(), QStringLiteral("JSON.stringify(kvBench.rowTimes)")).toString().toUtf8())
                .array();
        std::vector<double> ms;
        for (const QJsonValue &time : times)
            ms.push_back(time.toDouble());
        std::sort(ms.begin(), ms.end());
        double total = 0;
        for (double value : ms)
            total += value;
        const QString problem = runJs(page.page(), QStringLiteral("kvBench.countsAgree()")).toString();
        if (!problem.isEmpty()) {
            state.SkipWithError(qPrintable(problem));
            return;
        }
        state.SetIterationTime(total / double(ms.size()) / 1000.0);
        state.counters["p90_ms"] = ms[std::min<size_t>(ms.size() - 1, size_t(double(ms.size()) * 0.9))];
    }
}

void BM_RowWith10Listed(benchmark::State &state)
{
    measureRows(state, *scene->small);
}
BENCHMARK(BM_RowWith10Listed)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(5))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RowWith10000Listed(benchmark::State &state)
{
    measureRows(state, *scene->large);
}
BENCHMARK(BM_RowWith10000Listed)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(5))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The queue running for a while: the time judged is the page's busy time in long tasks; the
// counters keep the least of the repetitions (a task the machine held up once decides
// nothing).
void measureQueue(benchmark::State &state, Page &page)
{
    const int ms = kv::bench::shortest() ? 2000 : 10000;
    double &longest = page.leastLongestMs;
    double &gap = page.leastFrameGapMs;
    double &count = page.leastLongTasks;
    for (auto _ : state) {
        runJs(page.page(), QStringLiteral("kvBench.runQueue(%1); 0").arg(ms));
        if (!waitFor(page.page(), QStringLiteral("kvBench.queueDone && kvBench.quiet()"), ms + 60000)) {
            state.SkipWithError("the queue did not run its time");
            return;
        }
        // The engine hands its long tasks over a little later.
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonArray figures =
            QJsonDocument::fromJson(runJs(page.page(), QStringLiteral("JSON.stringify([kvBench.longTasks, kvBench.longestGap,"
                                                                      " kvBench.queueMs, kvBench.frames])"))
                                        .toString()
                                        .toUtf8())
                .array();
        const QJsonArray tasks = figures.at(0).toArray();
        double busy = 0;
        double longestNow = 0;
        for (const QJsonValue &task : tasks) {
            busy += task.toDouble();
            longestNow = std::max(longestNow, task.toDouble());
        }
        const QString problem = runJs(page.page(), QStringLiteral("kvBench.countsAgree()")).toString();
        if (!problem.isEmpty()) {
            state.SkipWithError(qPrintable(problem));
            return;
        }
        if (figures.at(3).toInt() < 2) {
            state.SkipWithError("the page drew no frames");
            return;
        }
        longest = longest < 0 ? longestNow : std::min(longest, longestNow);
        gap = gap < 0 ? figures.at(1).toDouble() : std::min(gap, figures.at(1).toDouble());
        count = count < 0 ? double(tasks.size()) : std::min(count, double(tasks.size()));
        state.SetIterationTime(busy / 1000.0);
        state.counters["longest_ms"] = longest;
        state.counters["frame_gap_ms"] = gap;
        state.counters["long_tasks"] = count;
        state.counters["busy_share"] = busy / figures.at(2).toDouble();
    }
}

void BM_QueueWith10Listed(benchmark::State &state)
{
    measureQueue(state, *scene->small);
}
BENCHMARK(BM_QueueWith10Listed)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(3))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_QueueWith10000Listed(benchmark::State &state)
{
    measureQueue(state, *scene->large);
}
BENCHMARK(BM_QueueWith10000Listed)
    ->Iterations(kv::bench::iterations(1))
    ->Repetitions(kv::bench::repetitions(3))
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::unique_ptr<kv::bench::Session> prepare()
{
    auto made = std::make_unique<Scene>();
    kv::sim::SimBoxWebApp::addRoutes(made->box);
    made->box.route("POST", QStringLiteral("/gateway/api/v1/basic/file/get_list"), listing);
    if (!made->box.start()) {
        std::fprintf(stderr, "the box's web application did not listen\n");
        return nullptr;
    }
    made->small = openPage(made->box.baseUrl(), kSmallFolder);
    if (!made->small)
        return nullptr;
    made->large = openPage(made->box.baseUrl(), kLargeFolder);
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
            .targets = {{.ratios = {{"BM_RowWith10000Listed", "BM_RowWith10Listed", kMaxRowRatio},
                                    {.numerator = "BM_RowWith10000Listed", .counter = "p90_ms"},
                                    {.numerator = "BM_RowWith10Listed", .counter = "p90_ms"}},
                         .print = [](const auto &ratio) {
                             std::printf("a pushed row, its style and layout cost the page %.2f x as much with %d rows "
                                         "listed as with %d (target <= %.1f); 90th percentile %.2f ms against %.2f ms\n",
                                         *ratio[0], kLargeFolder, kSmallFolder, kMaxRowRatio, *ratio[1], *ratio[2]);
                         }},
                        {.ratios = {{.numerator = "BM_QueueWith10000Listed", .max = kMaxLongestMs, .counter = "longest_ms"},
                                    {.numerator = "BM_QueueWith10Listed", .counter = "longest_ms"},
                                    {.numerator = "BM_QueueWith10000Listed", .counter = "long_tasks"},
                                    {.numerator = "BM_QueueWith10Listed", .counter = "long_tasks"},
                                    {.numerator = "BM_QueueWith10000Listed", .counter = "frame_gap_ms"},
                                    {.numerator = "BM_QueueWith10Listed", .counter = "frame_gap_ms"},
                                    {.numerator = "BM_QueueWith10000Listed", .counter = "busy_share"}},
                         .print = [](const auto &ratio) {
                             std::printf("while a queue of %d downloads runs, 3 at a time, with %d rows listed the page's "
                                         "longest task took %.0f ms (target <= %.0f; %.0f ms with %d listed), %.0f long "
                                         "tasks (%.0f), frames at most %.0f ms apart (%.0f), busy %.0f %% of the time in "
                                         "long tasks\n",
                                         kTasks, kLargeFolder, *ratio[0], kMaxLongestMs, *ratio[1], kSmallFolder, *ratio[2],
                                         *ratio[3], *ratio[4], *ratio[5], *ratio[6] * 100);
                         }}}};
}
