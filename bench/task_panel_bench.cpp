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
// a list of 10, so what a pushed row costs does not grow with the list (the two timed in
// turns, each at its best round).
//
// The bulk buttons: Start all, Pause all and Delete all (its question answered yes) pressed on
// a panel of 10,000 unfinished tasks and on one of 1,000, and 500 tasks added to a panel of
// 9,500 and to an empty one, the stand-in doing what the service and the client do (each
// changed task's row pushed, the rows of a burst joined by the client into scripts of up to
// 500 calls each, the word that tasks came or went after a deletion or an addition). Measured from the press until the panel shows what is true and nothing is left
// to do: the page's script time, its longest task, and when its word (or Delete all's
// question) showed. Targets: at 10,000 tasks no task of the page longer than kMaxLongestMs;
// script time at most kMaxBulkRatio times that at 1,000 (linear in the tasks; a round presses
// once at 10,000 and ten times at 1,000, the two timed in turns, each at its best round);
// adding 500 to 9,500 costs at most kMaxAddRatio times adding them to none (timed in turns).
//
// Checked each run: the panel lists every task with counts that agree with its items, each
// pushed row's item says what the row says (the last one scrolled into sight: the page draws
// an item out of sight only as it comes into sight, and until then the row it stands for says
// what it will show), every click is answered, and each bulk button leaves every item in the
// state asked (or none, for Delete all), its word said.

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
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kMaxRatio = 2.0;
constexpr int kLargeList = 10000;
constexpr int kSmallList = 10;
constexpr int kPushIntervalMs = 20; // 50 rows a second
constexpr double kMaxLongestMs = 100;
constexpr double kMaxBulkRatio = 12;
constexpr double kMaxAddRatio = 2;
constexpr int kBulkLarge = 10000;
constexpr int kBulkSmall = 1000;
constexpr int kAdded = 500;

// The stand-in for the client's bridge, in the page before its own scripts: the task list
// of `benchTasks` rows (the page's address says how many), a hundred a request, answered
// on a later turn as a real reply comes; every other operation answers that it worked, and
// a stop of one row (the row's Pause) notes the moment it was asked.
//
// A panel for the bulk buttons (`benchKind=bulk`) lists unfinished tasks and stands in for
// the transfer service as well: Start all, Pause all, Delete all and a download change its
// list as the service does, the row of each task changed is pushed to the page as the client
// passes a burst of the service's socket on (one script of up to 500 calls, a call a row),
// and a deletion or an addition is followed by the client's word that tasks came or went. There,
// every turn of the page's script is timed (timers, promise reactions, animation frames,
// events, observers; the stand-in's own work left out): kvBench.script is their sum,
// kvBench.longestJs the longest, and kvBench.longTasks the engine's long tasks (layout
// included).
const char kBridge[] = R"JS(
(function () {
    var params = new URLSearchParams(window.location.search);
    var count = Number(params.get('benchTasks')) || 0;
    var bulk = params.get('benchKind') === 'bulk';
    var later = window.setTimeout.bind(window);
    var rows = [];
    var nextId = 1;
    var taskRow = function (id, status) {
        var name = 'file-' + String(id).padStart(5, '0') + '.bin';
        return { id: String(id), task_name: name, src: '/bench/' + name, des: '/home/user/Downloads', type: 0,
            status: status, total_size: 1048576 + id, completed_size: status === 3 ? 1048576 + id : 4096 * (id % 200),
            err_no: status === 4 ? 10320 : 0 };
    };
    var fill = function (n) {
        rows = [];
        for (var i = 1; i <= n; i++) {
            // Mostly finished, as a long list is; the first few still to do. For the bulk
            // buttons: all unfinished, the first three running.
            var status = bulk ? (i <= 3 ? 0 : 1) : (i === 1 ? 1 : (i % 50 === 0 ? 4 : (i % 20 === 0 ? 2 : (i <= 4 ? 0 : 3))));
            rows.push(taskRow(bulk ? nextId++ : i, status));
        }
        if (window.kvBench) {
            kvBench.tasks = rows.length;
        }
    };
    fill(count);
    var bench = window.kvBench = { times: [], clicks: [], tasks: count, script: 0, longestJs: 0, longTasks: [],
        outstanding: 0, pushesLeft: 0, wordsLeft: 0, pagesRead: 0 };

    // One turn of the page's script, timed once however deep the calls inside it go.
    var depth = 0;
    var timed = bench.timed = function (fn, self, args) {
        if (depth > 0 || !bulk) {
            return fn.apply(self, args || []);
        }
        var start = performance.now();
        depth = 1;
        try {
            return fn.apply(self, args || []);
        } finally {
            depth = 0;
            var spent = performance.now() - start;
            bench.script += spent;
            bench.longestJs = Math.max(bench.longestJs, spent);
        }
    };
    // What the stand-in does in the page's turn is the service's work, not the page's.
    var untimed = function (fn) {
        var start = performance.now();
        try {
            return fn();
        } finally {
            if (depth > 0) {
                bench.script -= performance.now() - start;
            }
        }
    };
    if (bulk) {
        var wrap = function (fn) {
            return typeof fn === 'function' ? function () { return timed(fn, this, arguments); } : fn;
        };
        window.setTimeout = function (fn, ms) {
            var rest = Array.prototype.slice.call(arguments, 2);
            return later(function () { timed(fn, window, rest); }, ms);
        };
        var raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = function (fn) { return raf(wrap(fn)); };
        var then = Promise.prototype.then;
        Promise.prototype.then = function (done, failed) { return then.call(this, wrap(done), wrap(failed)); };
        var listen = EventTarget.prototype.addEventListener;
        EventTarget.prototype.addEventListener = function (type, fn, options) {
            return listen.call(this, type, wrap(fn), options);
        };
        var Observer = window.MutationObserver;
        window.MutationObserver = function (fn) { return new Observer(wrap(fn)); };
        try {
            new PerformanceObserver(function (list) {
                list.getEntries().forEach(function (entry) { bench.longTasks.push(entry.duration); });
            }).observe({ entryTypes: ['longtask'] });
        } catch (error) {
        }
    }

    // The service takes its time over a change of many tasks (a fifth of a millisecond a
    // task): its answer comes after that. The rows it pushes come as it changes each task,
    // faster than the page takes them: the client passes them on in its largest bursts.
    var busyFor = 0;
    var answer = function (callback, data) {
        bench.outstanding += 1;
        var text = JSON.stringify(data);
        later(function () {
            bench.outstanding -= 1;
            timed(callback, null, [0, '', text]);
        }, busyFor);
    };
    // The rows of the tasks changed, passed on as the client passes them: the rows of the
    // service that came in one turn of the client go to the page as one script of its own, a
    // call of the page's handler a row (each in a try of its own), at most kRowsAScript rows a
    // script; the scripts one after another, a message a turn (timers that set timers are held
    // back). The page compiles and runs each script as one task.
    var kRowsAScript = 500;
    var queue = [];
    var next = 0;
    var turns = new MessageChannel();
    var runScript = function (script) { return (0, eval)(script); };
    turns.port1.onmessage = function () {
        var end = Math.min(queue.length, next + kRowsAScript);
        bench.pushesLeft -= end - next;
        var script = '';
        for (; next < end; next++) {
            script += 'try{socketTaskHandle(' + JSON.stringify(JSON.stringify(queue[next]))
                + ')}catch(e){console.error(e)}\n';
            queue[next] = null;
        }
        if (next < queue.length) {
            turns.port2.postMessage(0);
        } else {
            queue = [];
            next = 0;
        }
        timed(runScript, window, [script]);
    };
    var push = function (changed) {
        if (changed.length === 0) {
            return;
        }
        var idle = next >= queue.length;
        changed.forEach(function (row) { queue.push(row); });
        bench.pushesLeft += changed.length;
        if (idle) {
            turns.port2.postMessage(0);
        }
    };
    // The client's word that tasks came or went, a little after the change.
    var listChanged = function () {
        bench.wordsLeft += 1;
        later(function () {
            bench.wordsLeft -= 1;
            timed(window.socketTaskHandle, window, ['{"code":1}']);
        }, busyFor + 100);
    };
    // Each task in one of the states `from` takes `status`; its row is pushed as it is when
    // its turn comes (the service pushes a task's latest row).
    var restate = function (from, status) {
        var changed = [];
        rows.forEach(function (row) {
            if (from.indexOf(row.status) >= 0) {
                row.status = status;
                changed.push(row);
            }
        });
        return changed;
    };
    var service = {
        get_list: function (args) { return { task_list: rows.slice(args.offset, args.offset + args.len) }; },
        get_count_by_type: function () { return { count: rows.length }; },
        start: function (args) {
            if (bulk && !(args.task_list && args.task_list.length)) {
                push(restate([2, 4], 1));
            }
            return {};
        },
        stop: function (args) {
            if (args.task_list && args.task_list.length) {
                bench.clicks.push(Date.now());
            } else if (bulk) {
                push(restate([0, 1], 2));
            }
            return {};
        },
        del: function (args) {
            if (bulk) {
                var gone = {};
                (args.task_list || []).forEach(function (id) { gone[String(id)] = true; });
                rows = rows.filter(function (row) { return !gone[row.id]; });
                bench.tasks = rows.length;
                listChanged();
            }
            return {};
        },
        download: function (args) {
            if (bulk) {
                var added = (args.file_list || []).map(function () { return taskRow(nextId++, 1); });
                rows = rows.concat(added);
                bench.tasks = rows.length;
                push(added);
                listChanged();
            }
            return {};
        }
    };
    // The service's list made anew with n tasks, and the client's word that it changed.
    bench.reset = function (n) {
        fill(n);
        listChanged();
    };
    bench.quiet = function () {
        return bench.outstanding === 0 && bench.pushesLeft === 0 && bench.wordsLeft === 0
            && !(window.kvPage && kvPage.itemsToDraw && kvPage.itemsToDraw() > 0);
    };
    window.Native = new Proxy({}, {
        get: function (target, operation) {
            if (operation === 'loadFinsh' || operation === 'notify') {
                return undefined;
            }
            // As the client's bridge takes a call: the page's turn goes on at once, and the
            // call is carried out on a turn of its own.
            return function (json, callback) {
                if (operation === 'get_list') {
                    bench.pagesRead += 1;
                }
                bench.outstanding += 1;
                later(function () {
                    bench.outstanding -= 1;
                    var data = untimed(function () {
                        var args = JSON.parse(json);
                        var many = operation === 'download' ? (args.file_list || []).length
                            : (['start', 'stop', 'del'].indexOf(operation) >= 0 ? rows.length : 0);
                        busyFor = bulk ? Math.round(many * 0.2) : 0;
                        return service[operation] ? service[operation](args) : {};
                    });
                    if (typeof callback === 'function') {
                        answer(callback, data);
                    }
                }, 0);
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

// The state an item shows, or shows once it comes into sight: the page draws an item out of
// sight only as it comes into sight, and until then the row it stands for says what it will
// show.
#define KV_ITEM_STATE                                                                                                  \
    "function (li) { return kvPage.itemBehind(li.dataset.id) ? kvPage.stateOf(kvPage.itemRow(li.dataset.id))"        \
    " : li.className; }"

// Whether the panel's items and counts agree: one item per task, the counts line made of
// the states the items show (none while there are no items), the named row's item (in
// sight, drawn) showing the row's state and amount.
const char kCheck[] = "(function (id, status, amount) { var shows = " KV_ITEM_STATE ";" R"JS(
    var items = document.querySelectorAll('#tasks li');
    var counted = { running: 0, waiting: 0, paused: 0, done: 0, failed: 0 };
    Array.prototype.forEach.call(items, function (li) { counted[shows(li)] += 1; });
    var n = function (c) { return counted[c]; };
    var parts = [kvPage.t('summaryRunning', n('running')), kvPage.t('summaryWaiting', n('waiting'))];
    if (n('paused') > 0) { parts.push(kvPage.t('summaryPaused', n('paused'))); }
    parts.push(kvPage.t('summaryDone', n('done')), kvPage.t('summaryFailed', n('failed')));
    var problems = [];
    if (items.length !== kvBench.tasks) { problems.push(items.length + ' items for ' + kvBench.tasks + ' tasks'); }
    // (A page that has no words of its own between counts joins them with a dot.)
    var join = kvPage.texts.en.summaryJoin !== undefined ? kvPage.t('summaryJoin') : ' \u00b7 ';
    if (document.getElementById('taskSummary').textContent !== (items.length > 0 ? parts.join(join) : '')) {
        problems.push('counts "' + document.getElementById('taskSummary').textContent + '"');
    }
    if (id) {
        var item = document.querySelector('#tasks li[data-id="' + id + '"]');
        var state = ['running', 'waiting', 'paused', 'done', 'failed'][status];
        if (!item || kvPage.itemBehind(id) || item.className !== state
            || item.querySelector('.amount').textContent.indexOf(amount) !== 0) {
            problems.push('row ' + id + ' shows ' + (item ? item.className + ' ' + item.querySelector('.amount').textContent : 'nothing')
                + (item && kvPage.itemBehind(id) ? ' (not drawn)' : ''));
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
    std::unique_ptr<Panel> bulkSmall;
    std::unique_ptr<Panel> bulkLarge;
};

Scene *scene = nullptr;

std::unique_ptr<Panel> openPanel(const QString &base, int tasks, bool bulk = false)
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
    // The device window's own size: in a wider view the page's items cost a third as much.
    panel->view->resize(800, 550);
    panel->view->show();
    panel->view->load(QUrl(base + QStringLiteral("/pcweb/web/myspace?userName=bench&benchTasks=%1%2")
                                      .arg(tasks)
                                      .arg(bulk ? QStringLiteral("&benchKind=bulk") : QString())));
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
    // The last pushed row's item as the user sees it: scrolled to, drawn in the frame that
    // shows it.
    runJs(page, QStringLiteral("window.kvFramed = false; document.querySelector('#tasks li[data-id=\"%1\"]').scrollIntoView();"
                               " requestAnimationFrame(function () { requestAnimationFrame(function () { window.kvFramed = true; }); }); 0")
                    .arg(last.id));
    if (!waitFor(page, QStringLiteral("window.kvFramed"), 30000)) {
        measured.problem = QStringLiteral("the page drew no frame");
        return measured;
    }
    measured.problem = runJs(page, checkCall(&last)).toString();
    return measured;
}

// A pushed row in the list of 10,000 and in the list of 10, timed in turns: each round pushes
// a hundred rows to each panel, the order swapped every round, and each side keeps its best
// round's mean. Each side is a few tens of microseconds of script a row, so a busy second that
// met one side's rounds alone would decide the ratio.
constexpr int kRowRounds = 5;

void BM_RowInList10000Against10(benchmark::State &state)
{
    const int rows = kv::bench::shortest() ? 10 : 100;
    const int rounds = kv::bench::shortest() ? 1 : kRowRounds;
    for (auto _ : state) {
        Measured large;
        Measured small;
        large.scriptSeconds = small.scriptSeconds = std::numeric_limits<double>::infinity();
        for (int round = 0; round < rounds; ++round) {
            for (const bool largeNow : {round % 2 == 1, round % 2 == 0}) {
                const Measured measured = pushRows(largeNow ? *scene->large : *scene->small, rows);
                if (!measured.problem.isEmpty()) {
                    state.SkipWithError(qPrintable(measured.problem));
                    return;
                }
                Measured &best = largeNow ? large : small;
                if (measured.scriptSeconds < best.scriptSeconds)
                    best = measured;
            }
        }
        state.SetIterationTime(large.scriptSeconds);
        state.counters["ratio"] = large.scriptSeconds / small.scriptSeconds;
        state.counters["script_us"] = large.scriptSeconds * 1e6;
        state.counters["script_small_us"] = small.scriptSeconds * 1e6;
        state.counters["script_ms_p90"] = large.p90Ms;
        state.counters["push_answer_ms"] = large.roundTripMs;
        state.counters["click_ms"] = large.clickMs;
    }
}
BENCHMARK(BM_RowInList10000Against10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A bulk button's press, as the page met it.
struct Bulk
{
    double scriptMs = 0;
    // The script time at the share of the renderer's main thread's busy time in which it ran:
    // its time waiting on a run queue is taken out, spread over its busy time as it came.
    double scriptRunMs = 0;
    double longestMs = 0;
    double wordMs = -1;
    double settledMs = 0;
    // Pages of the task list the page asked for meanwhile.
    int pagesRead = 0;
    QString problem;
};

const QString kItems = QStringLiteral("document.querySelectorAll('#tasks li')");
const QString kCounted = QStringLiteral("(function (c) { return c.running + c.waiting + c.paused + c.done + c.failed; })"
                                        "(kvPage.taskCounts)");
const QString kQuiet = QStringLiteral("kvBench.quiet()");

// How many tasks the panel counts in a state; cheap enough to be asked while it is measured
// (the items themselves are looked at once it has settled).
QString countedIn(const char *state)
{
    return QStringLiteral("kvPage.taskCounts.%1").arg(QLatin1String(state));
}

// How many items show a state (or will once they come into sight).
QString itemsIn(const char *state)
{
    return QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#tasks li'), function (li) {"
                          " return (" KV_ITEM_STATE ")(li) === '%1'; }).length")
        .arg(QLatin1String(state));
}

QString statusIs(const char *word)
{
    return QStringLiteral("document.getElementById('taskStatus').textContent === kvPage.opsTexts[kvPage.language].%1")
        .arg(QLatin1String(word));
}

bool settle(Panel &panel, const QString &condition)
{
    return waitFor(panel.page(), QStringLiteral("(") + condition + QStringLiteral(") && ") + kQuiet, 180000);
}

// The panel holding `tasks` tasks of the service, whatever the last press left.
bool holding(Panel &panel, int tasks)
{
    if (runJs(panel.page(), kCounted + QStringLiteral(" === %1 && ").arg(tasks) + kQuiet).toBool())
        return true;
    runJs(panel.page(), QStringLiteral("kvBench.reset(%1); 0").arg(tasks));
    return settle(panel, kCounted + QStringLiteral(" === %1").arg(tasks))
        && runJs(panel.page(), kItems + QStringLiteral(".length === %1").arg(tasks)).toBool();
}

// The renderer's main thread (the one that runs the page's script) as the kernel counts it:
// its time on a processor and its time on a run queue, ready but waiting for one.
struct ThreadTimes
{
    qint64 runNs = 0;
    qint64 waitNs = 0;
};

ThreadTimes rendererTimes(QWebEnginePage *page)
{
    ThreadTimes times;
    const qint64 pid = page->renderProcessPid();
    if (pid <= 0)
        return times;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/schedstat", static_cast<long long>(pid));
    if (std::FILE *file = std::fopen(path, "r")) {
        long long run = 0;
        long long wait = 0;
        if (std::fscanf(file, "%lld %lld", &run, &wait) == 2)
            times = {.runNs = run, .waitNs = wait};
        std::fclose(file);
    }
    return times;
}

// Presses a button (a script run as one timed turn), then `answer` once `asked` holds (Delete
// all's question), and waits until `done` holds and nothing is left to do; then `shown` must
// hold of the items. `word` is what says the press was taken: its moment is noted as it shows.
// What the page noted of earlier presses (its log of replies and rows, kept for tests) is let
// go first, so that each press is measured on the same page however many came before it.
Bulk press(Panel &panel, const QString &action, const QString &word, const QString &done, const QString &shown,
           const QString &asked = {}, const QString &answer = {})
{
    Bulk bulk;
    QWebEnginePage *page = panel.page();
    const ThreadTimes before = rendererTimes(page);
    runJs(page, QStringLiteral(
                    "(function () { kvBench.script = 0; kvBench.longestJs = 0; kvBench.longTasks = []; kvBench.wordAt = -1;"
                    " kvBench.pagesRead = 0; kvBench.times = []; kvPage.log.splice(0); kvPage.socketEvents.splice(0);"
                    " kvBench.t0 = performance.now(); var said = function () { return %1; };"
                    " var watch = new MutationObserver(function () { if (kvBench.wordAt < 0 && said()) {"
                    "   kvBench.wordAt = performance.now() - kvBench.t0; watch.disconnect(); } });"
                    " watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true,"
                    "   attributeFilter: ['hidden'] });"
                    " kvBench.timed(function () { %2; });"
                    " if (kvBench.wordAt < 0 && said()) { kvBench.wordAt = performance.now() - kvBench.t0; watch.disconnect(); }"
                    " return true; })()")
                    .arg(word, action));
    if (!asked.isEmpty()) {
        if (!waitFor(page, asked, 180000)) {
            bulk.problem = QStringLiteral("the question never came");
            return bulk;
        }
        runJs(page, QStringLiteral("kvBench.timed(function () { %1; }); 0").arg(answer));
    }
    if (!settle(panel, done)) {
        bulk.problem = QStringLiteral("the panel never settled: %1 items, \"%2\"")
                           .arg(runJs(page, kItems + QStringLiteral(".length")).toInt())
                           .arg(runJs(page, QStringLiteral("document.getElementById('taskStatus').textContent")).toString());
        return bulk;
    }
    bulk.settledMs = runJs(page, QStringLiteral("performance.now() - kvBench.t0")).toDouble();
    const ThreadTimes after = rendererTimes(page);
    // The engine hands its long tasks over a little later.
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonArray figures = QJsonDocument::fromJson(
                                   runJs(page, QStringLiteral("JSON.stringify([kvBench.script, kvBench.longestJs,"
                                                              " Math.max.apply(null, [0].concat(kvBench.longTasks)), kvBench.wordAt,"
                                                              " kvBench.pagesRead])"))
                                       .toString()
                                       .toUtf8())
                                   .array();
    bulk.scriptMs = figures.at(0).toDouble();
    const qint64 ran = after.runNs - before.runNs;
    const qint64 busy = ran + after.waitNs - before.waitNs;
    bulk.scriptRunMs = busy > 0 && ran > 0 ? bulk.scriptMs * double(ran) / double(busy) : bulk.scriptMs;
    bulk.longestMs = std::max(figures.at(1).toDouble(), figures.at(2).toDouble());
    bulk.wordMs = figures.at(3).toDouble();
    bulk.pagesRead = figures.at(4).toInt();
    const QString problems = runJs(page, checkCall(nullptr)).toString();
    if (!problems.isEmpty())
        bulk.problem = problems;
    else if (!runJs(page, shown).toBool())
        bulk.problem = QStringLiteral("the items do not show what was asked: %1 items").arg(runJs(page, kItems + QStringLiteral(".length")).toInt());
    return bulk;
}

enum class Button { StartAll, PauseAll, DeleteAll };

Bulk pressOnce(Panel &panel, Button button)
{
    const int tasks = panel.tasks;
    if (!holding(panel, tasks))
        return {.problem = QStringLiteral("the panel did not come to hold %1 tasks").arg(tasks)};
    const QString all = QStringLiteral(" === %1").arg(tasks);
    switch (button) {
    case Button::PauseAll:
        if (runJs(panel.page(), countedIn("paused") + QStringLiteral(" > 0")).toBool()) {
            runJs(panel.page(), QStringLiteral("document.getElementById('taskStart').click(); 0"));
            if (!settle(panel, countedIn("paused") + QStringLiteral(" === 0")))
                return {.problem = QStringLiteral("the tasks were not started before Pause all")};
        }
        return press(panel, QStringLiteral("document.getElementById('taskStop').click()"), statusIs("tasksStopped"),
                     countedIn("paused") + all + QStringLiteral(" && ") + statusIs("tasksStopped"), itemsIn("paused") + all);
    case Button::StartAll:
        if (!runJs(panel.page(), countedIn("paused") + all).toBool()) {
            runJs(panel.page(), QStringLiteral("document.getElementById('taskStop').click(); 0"));
            if (!settle(panel, countedIn("paused") + all))
                return {.problem = QStringLiteral("the tasks were not paused before Start all")};
        }
        return press(panel, QStringLiteral("document.getElementById('taskStart').click()"), statusIs("tasksStarted"),
                     countedIn("waiting") + all + QStringLiteral(" && ") + statusIs("tasksStarted"), itemsIn("waiting") + all);
    case Button::DeleteAll:
        break;
    }
    const QString asking = QStringLiteral("!document.getElementById('ask').hidden");
    return press(panel, QStringLiteral("document.getElementById('taskDelete').click()"), asking,
                 kCounted + QStringLiteral(" === 0 && ") + statusIs("tasksDeleted"), kItems + QStringLiteral(".length === 0"),
                 asking, QStringLiteral("document.getElementById('askYes').click()"));
}

// 500 tasks added to a panel that holds `before`.
Bulk addOnce(Panel &panel, int before)
{
    if (!holding(panel, before))
        return {.problem = QStringLiteral("the panel did not come to hold %1 tasks").arg(before)};
    return press(panel,
                 QStringLiteral("var files = []; for (var i = 0; i < %1; i++) { files.push({ path: '/bench/new-' + i + '.bin',"
                                " is_dir: 0 }); } kvPage.call('download', { file_list: files })")
                     .arg(kAdded),
                 QStringLiteral("true"), kCounted + QStringLiteral(" === %1").arg(before + kAdded),
                 kItems + QStringLiteral(".length === %1").arg(before + kAdded));
}

// The least of each figure: the time judged is a best one, and a task the machine held up
// once decides nothing.
Bulk unmeasured()
{
    constexpr double kNone = std::numeric_limits<double>::infinity();
    return {.scriptMs = kNone, .longestMs = kNone, .wordMs = kNone, .settledMs = kNone,
            .pagesRead = std::numeric_limits<int>::max(), .problem = {}};
}

void keepBest(Bulk &best, const Bulk &bulk)
{
    best.scriptMs = std::min(best.scriptMs, bulk.scriptMs);
    best.longestMs = std::min(best.longestMs, bulk.longestMs);
    best.wordMs = std::min(best.wordMs, bulk.wordMs);
    best.settledMs = std::min(best.settledMs, bulk.settledMs);
    best.pagesRead = std::min(best.pagesRead, bulk.pagesRead);
}

// A bulk button pressed at 10,000 tasks and at 1,000 in turns: a round presses it once on the
// panel of 10,000 and kSmallPresses times on the one of 1,000 (as many tasks in all), the
// order swapped every round, and each side keeps its best round (the 1,000's as the mean of
// its presses). Timed three presses after three, one press of a few milliseconds a side,
// the side of 1,000 read 6.5 ms in one press where its others took 13 and 20 ms, and that
// one quiet press alone put the ratio at 12.09 where it read 4.9 and 6.5 in other runs.
constexpr int kBulkRounds = 5;
constexpr int kSmallPresses = kBulkLarge / kBulkSmall;

void measureBulk(benchmark::State &state, Button button)
{
    for (auto _ : state) {
        Bulk large = unmeasured();
        Bulk small = unmeasured();
        const int rounds = kv::bench::shortest() ? 1 : kBulkRounds;
        const int smallPresses = kv::bench::shortest() ? 1 : kSmallPresses;
        // One side's round; its problem, if any.
        const auto pressLarge = [&]() -> QString {
            const Bulk bulk = pressOnce(*scene->bulkLarge, button);
            if (bulk.problem.isEmpty())
                keepBest(large, bulk);
            return bulk.problem;
        };
        const auto pressSmall = [&]() -> QString {
            Bulk round = unmeasured();
            double scriptMs = 0;
            for (int press = 0; press < smallPresses; ++press) {
                const Bulk bulk = pressOnce(*scene->bulkSmall, button);
                if (!bulk.problem.isEmpty())
                    return bulk.problem;
                keepBest(round, bulk);
                scriptMs += bulk.scriptMs;
            }
            round.scriptMs = scriptMs / smallPresses;
            keepBest(small, round);
            return {};
        };
        for (int round = 0; round < rounds; ++round) {
            const bool largeFirst = round % 2 == 1;
            QString problem = largeFirst ? pressLarge() : pressSmall();
            if (problem.isEmpty())
                problem = largeFirst ? pressSmall() : pressLarge();
            if (!problem.isEmpty()) {
                state.SkipWithError(qPrintable(problem));
                return;
            }
        }
        state.SetIterationTime(large.scriptMs / 1000.0);
        state.counters["ratio"] = large.scriptMs / small.scriptMs;
        state.counters["script_ms"] = large.scriptMs;
        state.counters["script_small_ms"] = small.scriptMs;
        state.counters["longest_ms"] = large.longestMs;
        state.counters["longest_small_ms"] = small.longestMs;
        state.counters["word_ms"] = large.wordMs;
        state.counters["settled_ms"] = large.settledMs;
        state.counters["pages_read"] = large.pagesRead;
    }
}

#define KV_BULK_BENCHMARK(name, button)                                                                          \
    void name(benchmark::State &state)                                                                           \
    {                                                                                                            \
        measureBulk(state, button);                                                                              \
    }                                                                                                            \
    BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

KV_BULK_BENCHMARK(BM_PauseAll10000Against1000, Button::PauseAll);
KV_BULK_BENCHMARK(BM_StartAll10000Against1000, Button::StartAll);
KV_BULK_BENCHMARK(BM_DeleteAll10000Against1000, Button::DeleteAll);
// The two additions are timed in turns, one of each a round, the order swapped every round,
// each side at its best round: timed three after three, a busy stretch met one side's three
// alone (one side's script time went from 139 to 3,861 ms in one run at load 25, and the
// ratio read 2.27 where it read 0.7 to 1.0 in quieter runs). Each side's script time is
// judged at the share of the renderer's busy time in which it ran (the wall time printed
// too): in turns still, at load 23 one side's best read 5.81 times the other's, both sides
// the same work, as the machine let the renderer run or not.
constexpr int kAddRounds = 5;

void BM_Add500To9500AgainstTo0(benchmark::State &state)
{
    for (auto _ : state) {
        Bulk to0;
        Bulk to9500;
        to0.scriptMs = to9500.scriptMs = std::numeric_limits<double>::infinity();
        to0.scriptRunMs = to9500.scriptRunMs = std::numeric_limits<double>::infinity();
        to0.longestMs = to9500.longestMs = std::numeric_limits<double>::infinity();
        to9500.pagesRead = std::numeric_limits<int>::max();
        const auto add = [](Bulk &best, int before) {
            const Bulk bulk = addOnce(*scene->bulkLarge, before);
            if (bulk.problem.isEmpty()) {
                best.scriptMs = std::min(best.scriptMs, bulk.scriptMs);
                best.scriptRunMs = std::min(best.scriptRunMs, bulk.scriptRunMs);
                best.longestMs = std::min(best.longestMs, bulk.longestMs);
                best.pagesRead = std::min(best.pagesRead, bulk.pagesRead);
            }
            return bulk.problem;
        };
        const int rounds = kv::bench::shortest() ? 1 : kAddRounds;
        for (int round = 0; round < rounds; ++round) {
            const int first = round % 2 == 0 ? 0 : kBulkLarge - kAdded;
            const int second = round % 2 == 0 ? kBulkLarge - kAdded : 0;
            for (const int before : {first, second}) {
                const QString problem = add(before == 0 ? to0 : to9500, before);
                if (!problem.isEmpty()) {
                    state.SkipWithError(qPrintable(problem));
                    return;
                }
            }
        }
        state.SetIterationTime(to9500.scriptRunMs / 1000.0);
        state.counters["ratio"] = to9500.scriptRunMs / to0.scriptRunMs;
        state.counters["script_run_ms"] = to9500.scriptRunMs;
        state.counters["script_run_to0_ms"] = to0.scriptRunMs;
        state.counters["wall_ratio"] = to9500.scriptMs / to0.scriptMs;
        state.counters["script_ms"] = to9500.scriptMs;
        state.counters["script_to0_ms"] = to0.scriptMs;
        state.counters["longest_ms"] = to9500.longestMs;
        state.counters["longest_to0_ms"] = to0.longestMs;
        state.counters["pages_read"] = to9500.pagesRead;
    }
}
BENCHMARK(BM_Add500To9500AgainstTo0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    made->bulkSmall = openPanel(made->box.baseUrl(), kBulkSmall, true);
    if (!made->bulkSmall)
        return nullptr;
    made->bulkLarge = openPanel(made->box.baseUrl(), kBulkLarge, true);
    if (!made->bulkLarge)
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
    const auto button = [](const char *name, const char *words) {
        const std::string both = std::string("BM_") + name + "10000Against1000";
        return kv::bench::Target{
            .ratios = {{.numerator = both, .max = kMaxBulkRatio, .counter = "ratio"},
                       {.numerator = both, .max = kMaxLongestMs, .counter = "longest_ms"},
                       {.numerator = both, .counter = "longest_small_ms"},
                       {.numerator = both, .counter = "word_ms"},
                       {.numerator = both, .counter = "settled_ms"},
                       {.numerator = both, .counter = "pages_read"},
                       {.numerator = both, .counter = "script_ms"},
                       {.numerator = both, .counter = "script_small_ms"}},
            .print = [words](const auto &ratio) {
                std::printf("%s at %d tasks: the page's script %.2f x that at %d (target <= %.0f; best of each, timed in "
                            "turns: %.1f ms against %.2f ms); its longest task %.0f ms (target <= %.0f; %.0f ms at %d); %s "
                            "after %.0f ms, settled after %.0f ms, %.0f pages of the list read\n",
                            words, kBulkLarge, *ratio[0], kBulkSmall, kMaxBulkRatio, *ratio[6], *ratio[7], *ratio[1],
                            kMaxLongestMs, *ratio[2], kBulkSmall, words[0] == 'D' ? "asked" : "said", *ratio[3], *ratio[4],
                            *ratio[5]);
            }};
    };
    return {.widgets = true,
            .prepare = prepare,
            .targets = {{.ratios = {{.numerator = "BM_RowInList10000Against10", .max = kMaxRatio, .counter = "ratio"},
                                    {.numerator = "BM_RowInList10000Against10", .counter = "click_ms"},
                                    {.numerator = "BM_RowInList10000Against10", .counter = "script_us"},
                                    {.numerator = "BM_RowInList10000Against10", .counter = "script_small_us"}},
                         .print = [](const auto &ratio) {
                             std::printf("a pushed row costs the page's script %.2f x as much in a list of %d tasks as in a "
                                         "list of %d (target <= %.1f; best of each, timed in turns: %.0f us against %.0f us); "
                                         "a click on Pause meanwhile was answered after %.0f ms\n",
                                         *ratio[0], kLargeList, kSmallList, kMaxRatio, *ratio[2], *ratio[3], *ratio[1]);
                         }},
                        button("StartAll", "Start all"),
                        button("PauseAll", "Pause all"),
                        button("DeleteAll", "Delete all"),
                        {.ratios = {{.numerator = "BM_Add500To9500AgainstTo0", .max = kMaxAddRatio, .counter = "ratio"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .max = kMaxLongestMs, .counter = "longest_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "longest_to0_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "pages_read"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "script_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "script_to0_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "script_run_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "script_run_to0_ms"},
                                    {.numerator = "BM_Add500To9500AgainstTo0", .counter = "wall_ratio"}},
                         .print = [](const auto &ratio) {
                             std::printf("adding %d tasks to %d listed costs the page's script %.2f x adding them to none "
                                         "(target <= %.1f; best of each, timed in turns, at the share of the renderer's "
                                         "busy time it ran: %.0f ms against %.0f ms; by the wall clock %.2f x, %.0f ms "
                                         "against %.0f ms); its longest task %.0f ms (target <= %.0f; %.0f ms to none); "
                                         "%.0f pages of the list read\n",
                                         kAdded, kBulkLarge - kAdded, *ratio[0], kMaxAddRatio, *ratio[6], *ratio[7], *ratio[8],
                                         *ratio[4], *ratio[5], *ratio[1], kMaxLongestMs, *ratio[2], *ratio[3]);
                         }}}};
}
