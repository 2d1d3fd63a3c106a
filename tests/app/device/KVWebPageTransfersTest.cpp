// The page's transfer panel and ticks during a long run, as a user meets them: every task the
// service holds is listed and "Delete all" deletes them all, the rows say what is true, the
// panel's words stay until the next action, many rows are ticked at once, a copy is followed
// by the destination's count, and on a real X display every single row's Pause, Resume and
// Delete takes a real click while the service pushes rows many times a second.

#include "tests/app/device/ThrottledPort.h"
#include "tests/app/device/WebPageRoadFixture.h"

#include "platform/gui/X11InputInjector.h"

#include <QWebEngineScriptCollection>

#include <iterator>

namespace {

using kv::test::pattern;
using kv::test::ThrottledPort;
using kv::test::WebPageRoad;
using kv::test::WebPageRoadOnScreen;

// The transfer service reaches the box through a port that passes `bytesPerSecond` a
// connection: downloads of a few tens of kilobytes stay unfinished for the whole case.
std::unique_ptr<ThrottledPort> slowTransfers(kv::sim::SimWorld &world, qint64 bytesPerSecond)
{
    auto port = std::make_unique<ThrottledPort>(kv::sim::SimWorld::kBoxAddress, world.box().privateProtocolPort(),
                                                bytesPerSecond);
    KVConfig::instance().setValue(QStringLiteral("box/privatePort"), QString::number(port->port()));
    return port;
}

const QString kRowCount = QStringLiteral("document.querySelectorAll('#tasks li').length");
// The state an item shows, or shows once it comes into sight: the panel draws an item out of
// sight only as it comes into sight, and until then the row it stands for says what it will
// show.
const QString kItemState = QStringLiteral(
    "(function (li) { return kvPage.itemBehind(li.dataset.id) ? kvPage.stateOf(kvPage.itemRow(li.dataset.id)) : li.className; })");
// How many items show a state (a script function of the state).
const QString kItemsIn = QStringLiteral("(function (c) { return Array.prototype.filter.call(document.querySelectorAll('#tasks li'),"
                                        " function (li) { return %1(li) === c; }).length; })")
                             .arg(kItemState);

// 150 unfinished downloads: the panel lists them all as they are added, after a sign-in
// again and after Refresh; its rows say what is true of each; Pause all's word stays through
// the listings that follow; Delete all asks first, since they are unfinished, and then
// deletes every task the service holds.
TEST_F(WebPageRoad, EveryTaskIsListedAndDeleteAllDeletesEveryOne)
{
    constexpr int kTasks = 150;
    auto slow = slowTransfers(world(), 1024);
    ASSERT_NE(slow->port(), 0);
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Many")));
    for (int i = 0; i < kTasks; ++i)
        write(QStringLiteral("Many/m%1.bin").arg(i, 3, 10, QLatin1Char('0')), pattern(64 * 1024 + i, 'm'));
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    act(QStringLiteral("kvPage.open('/Many').then(function () { return [0, '', {}]; })"));
    run(QStringLiteral("document.getElementById('pickAll').click(); 0"));
    ASSERT_EQ(tickedCount(), kTasks);
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const auto panel = [this] { return run(QStringLiteral("document.getElementById('transfers').innerText")).toString().toStdString(); };
    ASSERT_TRUE(waitForPage(kRowCount + QStringLiteral(" === %1 && !!document.querySelector('#tasks li.running')"
                                                       " && !!document.querySelector('#tasks li.waiting')")
                                            .arg(kTasks),
                            60000))
        << panel();

    // A waiting row shows the size it will fetch and offers Pause and Delete, never a Resume
    // the service would ignore.
    EXPECT_EQ(run(QStringLiteral("(function () { var li = document.querySelector('#tasks li.waiting');"
                                 " return li.querySelector('.amount').textContent + '|' + Array.prototype.map.call("
                                 "li.querySelectorAll('button'), function (b) { return b.textContent; }).join('|'); })()"))
                  .toString(),
              run(QStringLiteral("kvPage.formatSize(64 * 1024) + '|' + kvPage.t('pause') + '|' + kvPage.t('remove')")).toString());
    // A running row's state is whole beside its speed.
    ASSERT_TRUE(waitForPage(QStringLiteral("Array.prototype.some.call(document.querySelectorAll('#tasks li.running .amount'),"
                                           " function (a) { return a.textContent.indexOf('/s') > 0; })"),
                            30000))
        << panel();
    EXPECT_TRUE(run(QStringLiteral("Array.prototype.every.call(document.querySelectorAll('#tasks li.running .state'),"
                                   " function (s) { return s.textContent === kvPage.t('running') && s.scrollWidth <= s.clientWidth; })"))
                    .toBool())
        << panel();
    // The panel counts its tasks by state.
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskSummary').textContent")).toString(),
              run(QStringLiteral("(function () { var n = %1;"
                                 " return [kvPage.t('summaryRunning', n('running')), kvPage.t('summaryWaiting', n('waiting')),"
                                 " kvPage.t('summaryDone', n('done')), kvPage.t('summaryFailed', n('failed'))].join(kvPage.t('summaryJoin')); })()")
                      .arg(kItemsIn))
                  .toString());
    // The line is wider than the panel: it breaks between counts, never inside one ("0" and
    // "failed" on two lines, or 个 and 失败), in either language: each count's words, put in
    // its place, take one line of their own, even in a line narrower than any of them.
    const QString countsWhole = QStringLiteral(
        "(function (lang) { var line = document.getElementById('taskSummary');"
        " var pieces = Array.prototype.slice.call(line.querySelectorAll('.count'));"
        " var before = pieces.map(function (p) { return p.textContent; });"
        " pieces.forEach(function (p) { var figure = p.textContent.match(/^\\d+/)[0];"
        "   p.textContent = kvPage.texts[lang][p.dataset.key].split('{0}').join(figure); });"
        " var r = document.createRange(); r.selectNodeContents(line); var lines = {};"
        " Array.prototype.forEach.call(r.getClientRects(), function (b) { lines[Math.round(b.top)] = true; });"
        " line.style.width = '3em';"
        " var broken = pieces.filter(function (p) { return p.getClientRects().length !== 1; }).map(function (p) { return p.textContent; });"
        " line.style.width = ''; pieces.forEach(function (p, i) { p.textContent = before[i]; });"
        " return Object.keys(lines).length > 1 && broken.length === 0 && pieces.length >= 4 ? '' : JSON.stringify(broken) + ' on '"
        "   + Object.keys(lines).length + ' lines'; })");
    for (const char *lang : {"en", "zh"})
        EXPECT_EQ(run(countsWhole + QStringLiteral("('%1')").arg(QLatin1String(lang))).toString(), QString()) << lang;
    EXPECT_TRUE(run(QStringLiteral("['zh', 'en'].every(function (lang) { return ['summaryRunning', 'summaryWaiting', 'summaryPaused',"
                                   " 'summaryDone', 'summaryFailed'].every(function (key) { return !/\\s/.test(kvPage.texts[lang][key].replace(/\\u00a0/g, '')); }); })"))
                    .toBool());

    // Pause all's word is still there after the listings that follow it.
    const QString taskStatus = QStringLiteral("document.getElementById('taskStatus').textContent");
    const int listChanges = run(QStringLiteral("kvPage.listChanges")).toInt();
    run(QStringLiteral("document.getElementById('taskStop').click(); 0"));
    ASSERT_TRUE(waitForPage(taskStatus + QStringLiteral(" === kvPage.opsTexts[kvPage.language].tasksStopped")));
    ASSERT_TRUE(waitForPage(kItemsIn + QStringLiteral("('running') === 0 && ") + kItemsIn + QStringLiteral("('waiting') === 0"),
                            30000))
        << panel();
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    EXPECT_EQ(run(taskStatus).toString(), run(QStringLiteral("kvPage.opsTexts[kvPage.language].tasksStopped")).toString());
    EXPECT_GE(run(QStringLiteral("kvPage.listChanges")).toInt(), listChanges);

    // Signed out in the page and in again: the page opened anew lists all of them, and so
    // does Refresh.
    run(QStringLiteral("window.signedOutHere = true; kvPage.ops.switchAccount(); 0"));
    ASSERT_TRUE(kv::test::waitUntil(
        [] { return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }, 20000));
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && !window.signedOutHere && kvPage.ready && kvPage.tasksKnown")))
        << run(QStringLiteral("document.URL")).toString().toStdString();
    EXPECT_TRUE(waitForPage(kRowCount + QStringLiteral(" === %1 && kvPage.taskRows.length === %1").arg(kTasks), 30000)) << panel();
    run(QStringLiteral("document.getElementById('taskRefresh').click(); 0"));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    EXPECT_EQ(run(kRowCount).toInt(), kTasks);

    // Delete all asks first: they have not finished. No deletes nothing.
    const QString asking = QStringLiteral("!document.getElementById('ask').hidden");
    run(QStringLiteral("document.getElementById('taskDelete').click(); 0"));
    ASSERT_TRUE(waitForPage(asking));
    EXPECT_EQ(run(QStringLiteral("document.getElementById('askText').textContent")).toString(),
              run(QStringLiteral("kvPage.wordsOf(kvPage.opsTexts).t('deleteAllAsk', %1, %1)").arg(kTasks)).toString());
    run(QStringLiteral("document.getElementById('askNo').click(); 0"));
    ASSERT_TRUE(waitForPage(taskStatus + QStringLiteral(" === kvPage.opsTexts[kvPage.language].cancelled")));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    EXPECT_EQ(run(kRowCount).toInt(), kTasks);

    // Yes deletes every task the service holds, and none comes back.
    run(QStringLiteral("document.getElementById('taskDelete').click(); 0"));
    ASSERT_TRUE(waitForPage(asking));
    run(QStringLiteral("document.getElementById('askYes').click(); 0"));
    ASSERT_TRUE(waitForPage(taskStatus + QStringLiteral(" === kvPage.opsTexts[kvPage.language].tasksDeleted"))) << panel();
    const QJsonArray count = act(QStringLiteral("kvPage.call('get_count_by_type', { task_status: 0, task_type: 2 })"));
    const QJsonObject counted = count.at(2).isString() ? QJsonDocument::fromJson(count.at(2).toString().toUtf8()).object()
                                                       : count.at(2).toObject();
    EXPECT_EQ(counted.value(QStringLiteral("count")).toInt(-1), 0)
        << QJsonDocument(count).toJson().toStdString();
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    EXPECT_EQ(run(kRowCount).toInt(), 0) << panel();
    EXPECT_EQ(run(QStringLiteral("document.getElementById('transferNote').textContent")).toString(),
              run(QStringLiteral("kvPage.t('noTasks')")).toString());
}

// Rows as the service pushes them, each shown as it is: a running row's state whole beside
// a long amount and its speed, a waiting row whose size the page never listed with no made-up
// "0 B", a paused one with what it has and Resume.
TEST_F(WebPageRoad, EachRowSaysWhatIsTrueOfItsTask)
{
    // The rows are the case's own, which the service never lists. A reading of the list that
    // begins after they were pushed rightly takes a row it lacks for a task gone, and the
    // client starts readings of its own whenever the service says that tasks came or went (a
    // busy machine lets that word come at any moment). So once the page has read the list,
    // what the page asks of the service about its list is held, unanswered, for the rest of
    // the case.
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    run(QStringLiteral("(function () { var call = kvPage.call; window.kvHeldReadings = [];"
                       " kvPage.call = function (operation, args) {"
                       "   if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       "   return new Promise(function (resolve) { kvHeldReadings.push(resolve); }); }; })(); 0"));
    const struct
    {
        const char *id;
        int status;
        qint64 total;
        qint64 completed;
        qint64 speed;
        const char *state;
        const char *amount; // a script expression
        const char *buttons;
    } cases[] = {
        {"long-run", 0, 1610612736LL, 734003200LL, 12897485LL, "running",
         "kvPage.formatSize(734003200) + ' / ' + kvPage.formatSize(1610612736) + ' · ' + kvPage.formatSize(12897485) + '/s'",
         "pause|remove"},
        {"never-listed", 1, 0, 0, 0, "waiting", "''", "pause|remove"},
        {"half-way", 2, 4096, 1024, 0, "paused", "kvPage.formatSize(1024) + ' / ' + kvPage.formatSize(4096)", "resume|remove"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const QJsonObject row{{QStringLiteral("id"), QLatin1String(c.id)},
                              {QStringLiteral("task_name"), QStringLiteral("%1.bin").arg(QLatin1String(c.id))},
                              {QStringLiteral("src"), QStringLiteral("/%1.bin").arg(QLatin1String(c.id))},
                              {QStringLiteral("type"), 0},
                              {QStringLiteral("status"), c.status},
                              {QStringLiteral("total_size"), c.total},
                              {QStringLiteral("completed_size"), c.completed},
                              {QStringLiteral("speed"), c.speed}};
        run(QStringLiteral("socketTaskHandle(%1); 0")
                .arg(KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)))));
        const QString item = QStringLiteral("document.querySelector('#tasks li[data-id=\"%1\"]')").arg(QLatin1String(c.id));
        ASSERT_TRUE(run(QStringLiteral("!!") + item).toBool());
        EXPECT_EQ(run(item + QStringLiteral(".className")).toString(), QLatin1String(c.state));
        // The state's words are drawn whole: the box they take is no wider than the row gives them.
        EXPECT_TRUE(run(QStringLiteral("(function () { var s = ") + item
                        + QStringLiteral(".querySelector('.state'); var r = document.createRange(); r.selectNodeContents(s);"
                                         " return s.textContent === kvPage.t(%1) && r.getBoundingClientRect().width"
                                         " <= s.getBoundingClientRect().width + 0.5; })()")
                                .arg(KVJSWireFormat::scriptStringLiteral(QString::fromLatin1(c.state))))
                        .toBool())
            << run(item + QStringLiteral(".querySelector('.state').textContent")).toString().toStdString();
        EXPECT_EQ(run(item + QStringLiteral(".querySelector('.amount').textContent")).toString(),
                  run(QString::fromUtf8(c.amount)).toString());
        EXPECT_EQ(run(QStringLiteral("Array.prototype.map.call(") + item
                      + QStringLiteral(".querySelectorAll('button'), function (b) { return b.textContent; }).join('|')"))
                      .toString(),
                  run(QStringLiteral("%1.split('|').map(function (k) { return kvPage.t(k); }).join('|')")
                          .arg(KVJSWireFormat::scriptStringLiteral(QString::fromLatin1(c.buttons))))
                      .toString());
    }

    // One task through its states: its item offers the buttons of each state in their order,
    // a button it keeps stays the same button, and the button acts on the row as it is now
    // (Open opens where the file landed last). Opening is only noted here.
    run(QStringLiteral("(function () { var call = kvPage.call; window.kvOpened = [];"
                       " kvPage.call = function (operation, args) {"
                       "   if (operation === 'openLocalFile') { kvOpened.push(args.file_local_path); return Promise.resolve([0, '', '{}']); }"
                       "   return call.call(kvPage, operation, args); }; })(); 0"));
    const struct
    {
        int status;
        const char *name;
        const char *buttons;
    } steps[] = {
        {0, "one.bin", "pauseTask|removeTask"},
        {2, "one.bin", "resumeTask|removeTask"},
        {4, "one.bin", "retryTask|removeTask"},
        {3, "one.bin", "openFile|showInFolder|removeTask"},
        {0, "one.bin", "pauseTask|removeTask"},
        {3, "one(1).bin", "openFile|showInFolder|removeTask"},
    };
    const QString item = QStringLiteral("document.querySelector('#tasks li[data-id=\"one-task\"]')");
    run(QStringLiteral("window.kvRemoveButton = null; 0"));
    for (const auto &step : steps) {
        SCOPED_TRACE(step.status);
        const QJsonObject row{{QStringLiteral("id"), QStringLiteral("one-task")},
                              {QStringLiteral("task_name"), QLatin1String(step.name)},
                              {QStringLiteral("src"), QStringLiteral("/one.bin")},
                              {QStringLiteral("des"), QStringLiteral("/home/u/Downloads")},
                              {QStringLiteral("type"), 0},
                              {QStringLiteral("status"), step.status},
                              {QStringLiteral("total_size"), 4096},
                              {QStringLiteral("completed_size"), step.status == 3 ? 4096 : 1024},
                              {QStringLiteral("err_no"), step.status == 4 ? 10320 : 0}};
        run(QStringLiteral("socketTaskHandle(%1); 0")
                .arg(KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)))));
        EXPECT_EQ(run(QStringLiteral("Array.prototype.map.call(") + item
                      + QStringLiteral(".querySelectorAll('.actions button'), function (b) { return b.className; }).join('|')"))
                      .toString(),
                  QLatin1String(step.buttons));
        EXPECT_TRUE(run(QStringLiteral("(function () { var b = ") + item
                        + QStringLiteral(".querySelector('button.removeTask'); var same = !kvRemoveButton || b === kvRemoveButton;"
                                         " kvRemoveButton = b; return same; })()"))
                        .toBool());
    }
    run(item + QStringLiteral(".querySelector('button.openFile').click(); 0"));
    EXPECT_TRUE(waitForPage(QStringLiteral("kvOpened.length === 1")));
    EXPECT_EQ(run(QStringLiteral("kvOpened.join()")).toString(), QStringLiteral("/home/u/Downloads/one(1).bin"));
}

// A reading of the task list that is still out when the service pushes rows: the rows pushed
// after it began stay when it ends, whatever its listing lacks, also when its first try failed
// and it was made again after the pushes; a listed task's newer pushed state wins over the
// listing's. A reading that begins after the pushes still tells which tasks are gone. The
// page's readings are held here until the case answers them.
TEST_F(WebPageRoad, ARowPushedAfterAReadingBeganOutlivesThatReading)
{
    // Before the page opens, so that its first reading is held too: every get_list the page
    // asks waits in kvHeldReadings until answered.
    QWebEngineScript hold;
    hold.setName(QStringLiteral("held task readings"));
    hold.setInjectionPoint(QWebEngineScript::DocumentCreation);
    hold.setWorldId(QWebEngineScript::MainWorld);
    hold.setSourceCode(QStringLiteral(R"JS(
        (function () {
            var held = window.kvHeldReadings = [];
            var shared;
            Object.defineProperty(window, 'kvPage', { configurable: true, enumerable: true,
                get: function () { return shared; },
                set: function (page) {
                    shared = page;
                    var call = page.call;
                    page.call = function (operation, args) {
                        if (operation !== 'get_list') {
                            return call.call(page, operation, args);
                        }
                        return new Promise(function (resolve) { held.push(resolve); });
                    };
                } });
        })();
    )JS"));
    QWebEngineScriptCollection &scripts = KVDeviceWindow::shareInstance()->webView()->page()->scripts();
    scripts.insert(hold);
    struct Unhold
    {
        QWebEngineScriptCollection &scripts;
        QWebEngineScript script;
        ~Unhold() { scripts.remove(script); }
    } unhold{scripts, hold};

    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    // The client's own word that tasks came or went ({"code":1}, from the real service's frames)
    // starts a reading of its own whenever a busy machine lets it come; answered with the
    // listings below, which lack the pushed rows, such a reading would rightly drop them. Only
    // the readings this test makes are wanted here.
    run(QStringLiteral("(function () { var handle = window.socketTaskHandle;"
                       " window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })(); 0"));
    const QString held = QStringLiteral("kvHeldReadings.length");
    ASSERT_TRUE(waitForPage(held + QStringLiteral(" > 0"))) << "the page's first reading";
    const auto push = [](const char *id, int status) {
        return QStringLiteral("socketTaskHandle(JSON.stringify({ id: '%1', task_name: '%1.bin', src: '/%1.bin', type: 0,"
                              " status: %2, total_size: 4096, completed_size: 1024 }));")
            .arg(QLatin1String(id))
            .arg(status);
    };
    const auto answer = [](const QString &reply) {
        return QStringLiteral("kvHeldReadings.splice(0).forEach(function (resolve) { resolve(%1); });").arg(reply);
    };
    const auto listing = [](const char *rows) {
        return QStringLiteral("[0, '', JSON.stringify({ task_list: %1 })]").arg(QLatin1String(rows));
    };
    const auto shown = [this] {
        return run(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('#tasks li'),"
                                  " function (li) { return li.dataset.id + ':' + li.className; }).join(',')"))
            .toString()
            .toStdString();
    };

    // Pushed while the first reading is out; the reading fails (no service yet) and, in the
    // same turn, another row comes; the reading is made again a second later and held.
    run(push("while-out", 0) + QStringLiteral(" 0"));
    run(answer(QStringLiteral("[-10001, 'no service', '{}']")) + push("between-tries", 1) + QStringLiteral(" 0"));
    ASSERT_TRUE(waitForPage(held + QStringLiteral(" > 0"))) << "the first reading made again";
    EXPECT_FALSE(run(QStringLiteral("kvPage.tasksKnown")).toBool());
    // A task the listing will show as it was when asked, pushed newer meanwhile.
    run(push("listed", 0) + QStringLiteral(" 0"));
    run(answer(listing("[{ id: 'listed', task_name: 'listed.bin', type: 0, status: 2, total_size: 4096, completed_size: 0 }]"))
        + QStringLiteral(" 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    EXPECT_EQ(shown(), "listed:running,while-out:running,between-tries:waiting");

    // A reading asked after those pushes that lacks two of them: those tasks are gone, and the
    // listed one is as the listing says.
    run(QStringLiteral("window.readingEnded = false; kvPage.ops.tasks(0).then(function () { window.readingEnded = true; }); 0"));
    ASSERT_TRUE(waitForPage(held + QStringLiteral(" > 0")));
    run(answer(listing("[{ id: 'listed', task_name: 'listed.bin', type: 0, status: 2, total_size: 4096, completed_size: 2048 }]"))
        + QStringLiteral(" 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.readingEnded")));
    EXPECT_EQ(shown(), "listed:paused");
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskSummary').textContent")).toString(),
              run(QStringLiteral("[kvPage.t('summaryRunning', 0), kvPage.t('summaryWaiting', 0), kvPage.t('summaryPaused', 1),"
                                 " kvPage.t('summaryDone', 0), kvPage.t('summaryFailed', 0)].join(kvPage.t('summaryJoin'))"))
                  .toString());
}

// A page left open hears a row at every step of every transfer: what it keeps of the socket's
// texts, of its own log and of the client's notices is its latest entries, in order, however
// many came, and a count read before still finds the entries that came after it.
TEST_F(WebPageRoad, ThePageKeepsItsLatestEventsHoweverManyCame)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const struct
    {
        const char *log;
        const char *feed; // hands the page entry `i`
        const char *entry; // what the log holds of entry `i`
    } logs[] = {
        {"kvPage.socketEvents", "window.socketTaskHandle('{\"seen\":' + i + '}')", "'{\"seen\":' + i + '}'"},
        {"kvPage.log", "window.socketTaskHandle('{\"seen\":' + i + '}')", "JSON.stringify({ kind: 'socket', text: '{\"seen\":' + i + '}' })"},
        {"kvPage.notices", "window.dispatchEvent(new CustomEvent('kvclientnotice', { detail: 'notice ' + i }))", "'notice ' + i"},
    };
    for (const auto &l : logs) {
        SCOPED_TRACE(l.log);
        // Fed and read in one script, so that nothing else the page logs comes between. Over
        // three times what it keeps, so that it has let go of entries more than once.
        const QJsonObject seen =
            QJsonDocument::fromJson(
                run(QStringLiteral("(function (log) { var keep = log.keep, before = log.total, fed = 3 * keep + 7;"
                                   " for (var i = 0; i < fed; i++) { %1; }"
                                   " var wrong = [];"
                                   " for (var k = 0; k < log.length; k++) { i = fed - log.length + k;"
                                   "   var entry = typeof log[k] === 'string' ? log[k] : JSON.stringify(log[k]);"
                                   "   if (entry !== %2) { wrong.push(k + ': ' + entry); } }"
                                   " return JSON.stringify({ keep: keep, fed: fed, added: log.total - before, kept: log.length,"
                                   "   wrong: wrong.slice(0, 5).join('; '),"
                                   "   lastTwo: JSON.stringify(log.since(log.total - 2)) === JSON.stringify(log.slice(-2)),"
                                   "   sinceBefore: log.since(before).length, sinceNow: log.since(log.total).length }); })(%3)")
                    .arg(QLatin1String(l.feed), QLatin1String(l.entry), QLatin1String(l.log)))
                    .toString()
                    .toUtf8())
                .object();
        const int keep = seen.value(QStringLiteral("keep")).toInt();
        const int kept = seen.value(QStringLiteral("kept")).toInt();
        ASSERT_GT(keep, 0) << QJsonDocument(seen).toJson().toStdString();
        EXPECT_EQ(seen.value(QStringLiteral("added")).toInt(), seen.value(QStringLiteral("fed")).toInt());
        EXPECT_GE(kept, keep);
        EXPECT_LT(kept, 2 * keep);
        // The entries kept are the latest ones, in order, the last one last.
        EXPECT_EQ(seen.value(QStringLiteral("wrong")).toString(), QString());
        // What came after a count read earlier, as far as it is kept.
        EXPECT_TRUE(seen.value(QStringLiteral("lastTwo")).toBool());
        EXPECT_EQ(seen.value(QStringLiteral("sinceBefore")).toInt(), kept);
        EXPECT_EQ(seen.value(QStringLiteral("sinceNow")).toInt(), 0);
    }
}

// A running row's figures change many times a second: whatever they say, from nothing yet to a
// transfer of terabytes at a gigabyte a second, the row keeps its height, so the row under it
// and its button stay where the pointer found them.
TEST_F(WebPageRoad, ARunningRowKeepsItsHeightWhateverItsFiguresSay)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    // Only the pushed rows here: no reading of the list answers.
    run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       " return new Promise(function () {}); }; })(); 0"));
    const auto push = [this](const char *id, int status, double completed, double total, double speed) {
        const QJsonObject row{{QStringLiteral("id"), QLatin1String(id)},
                              {QStringLiteral("task_name"), QStringLiteral("%1.bin").arg(QLatin1String(id))},
                              {QStringLiteral("src"), QStringLiteral("/%1.bin").arg(QLatin1String(id))},
                              {QStringLiteral("des"), QStringLiteral("/tmp")},
                              {QStringLiteral("type"), 0},
                              {QStringLiteral("status"), status},
                              {QStringLiteral("total_size"), total},
                              {QStringLiteral("completed_size"), completed},
                              {QStringLiteral("speed"), speed}};
        run(QStringLiteral("window.socketTaskHandle(%1); 0")
                .arg(KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)))));
    };
    const QString place = QStringLiteral(
        "(function () { var above = document.querySelector('#tasks li[data-id=\"hRun\"]');"
        " var button = document.querySelector('#tasks li[data-id=\"hPaused\"] button');"
        " if (!above || !button || kvPage.itemsToDraw() > 0) { return ''; }"
        " return JSON.stringify([above.getBoundingClientRect().height, button.getBoundingClientRect().top,"
        "   above.querySelector('.amount').textContent]); })()");
    push("hRun", 0, 0, 0, 0);
    push("hPaused", 2, 2048, 4096, 0);
    ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== ''")));
    const QJsonArray first = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();

    const struct
    {
        double completed, total, speed;
    } figures[] = {
        {100, 4096, 0},
        {3000, 4096, 512},
        {512.0 * 1024 * 1024, 1024.0 * 1024 * 1024 * 1024, 999.0 * 1024 * 1024},
        {999.9 * 1024 * 1024 * 1024 * 1024, 999.9 * 1024 * 1024 * 1024 * 1024, 999.9 * 1024 * 1024 * 1024},
        {1, 2, 1},
    };
    for (const auto &f : figures) {
        SCOPED_TRACE(f.completed);
        push("hRun", 0, f.completed, f.total, f.speed);
        const QString shown = run(QStringLiteral("kvPage.formatSize(%1)").arg(f.completed, 0, 'f', 0)).toString();
        ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== '' && JSON.parse(") + place + QStringLiteral(")[2].indexOf(")
                                + KVJSWireFormat::scriptStringLiteral(QString(shown + QStringLiteral(" / "))) + QStringLiteral(") === 0")))
            << run(place).toString().toStdString();
        const QJsonArray now = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();
        EXPECT_EQ(now.at(0).toDouble(), first.at(0).toDouble()) << now.at(2).toString().toStdString();
        EXPECT_EQ(now.at(1).toDouble(), first.at(1).toDouble()) << now.at(2).toString().toStdString();
    }
}

// A row above the one under the pointer finishes: it gains where its file landed and other
// buttons, and keeps its height all the same, so the row under it and its button stay where the
// pointer found them between the press and the release of a click.
TEST_F(WebPageRoad, ARowThatFinishesKeepsItsHeight)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    // Only the pushed rows here: no reading of the list answers.
    run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       " return new Promise(function () {}); }; })(); 0"));
    const auto push = [this](const char *id, int type, int status, double completed, double total, const QString &des) {
        const QJsonObject row{{QStringLiteral("id"), QLatin1String(id)},
                              {QStringLiteral("task_name"), QStringLiteral("%1.bin").arg(QLatin1String(id))},
                              {QStringLiteral("src"), QStringLiteral("/%1.bin").arg(QLatin1String(id))},
                              {QStringLiteral("des"), des},
                              {QStringLiteral("type"), type},
                              {QStringLiteral("status"), status},
                              {QStringLiteral("total_size"), total},
                              {QStringLiteral("completed_size"), completed},
                              {QStringLiteral("speed"), status == 0 ? 4096 : 0}};
        run(QStringLiteral("window.socketTaskHandle(%1); 0")
                .arg(KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)))));
    };
    // The height of the row above, where the button of the row under it is, and what the row
    // above shows (its state, and where its file landed).
    const QString place = QStringLiteral(
        "(function () { var above = document.querySelector('#tasks li[data-id=\"hAbove\"]');"
        " var button = document.querySelector('#tasks li[data-id=\"hUnder\"] button');"
        " if (!above || !button || kvPage.itemsToDraw() > 0) { return ''; }"
        " var where = above.querySelector('.where');"
        " return JSON.stringify([above.getBoundingClientRect().height, button.getBoundingClientRect().top,"
        "   above.className + (where && where.isConnected ? ' ' + where.textContent : '')]); })()");
    const QString shortFolder = QStringLiteral("/tmp");
    const QString longFolder = QStringLiteral("/home/someone/") + QString(40, QLatin1Char('d')) + QStringLiteral("/Downloads");
    const struct
    {
        const char *what;
        int type;
        double total;
        QString des;
        bool landed;
    } finishes[] = {
        {"a download", 0, 4096, shortFolder, true},
        {"a download to a long folder", 0, 4096, longFolder, true},
        {"a download of terabytes", 0, 999.9 * 1024 * 1024 * 1024 * 1024, longFolder, true},
        {"an upload", 1, 4096, shortFolder, false},
    };
    // Listed in the order they came: the first one above.
    push("hAbove", 0, 0, 2048, 4096, shortFolder);
    push("hUnder", 0, 2, 2048, 4096, shortFolder);
    ASSERT_TRUE(waitForPage(QStringLiteral("(function () { var items = document.querySelectorAll('#tasks li');"
                                           " return items.length === 2 && items[0].dataset.id === 'hAbove'; })()")));
    for (const auto &f : finishes) {
        SCOPED_TRACE(f.what);
        push("hAbove", f.type, 0, f.total / 2, f.total, f.des);
        ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== '' && JSON.parse(") + place + QStringLiteral(")[2] === 'running'")))
            << run(place).toString().toStdString();
        const QJsonArray running = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();
        push("hAbove", f.type, 3, f.total, f.total, f.des);
        const QString done = f.landed ? QStringLiteral("done ") + run(QStringLiteral("kvPage.t('savedIn')")).toString() + f.des
                                      : QStringLiteral("done");
        ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== '' && JSON.parse(") + place + QStringLiteral(")[2] === ")
                                + KVJSWireFormat::scriptStringLiteral(done)))
            << run(place).toString().toStdString();
        const QJsonArray now = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();
        EXPECT_EQ(now.at(0).toDouble(), running.at(0).toDouble());
        EXPECT_EQ(now.at(1).toDouble(), running.at(1).toDouble());
    }
}

// A row above the one under the pointer fails, or begins again, in either language: whatever
// its words say (a box that cannot be reached, a link in the way, a long folder that takes no
// file), it keeps the height it had while it ran, its words on its one line and read whole in
// its tooltip, so the row under it and its button stay where the pointer found them.
TEST_F(WebPageRoad, ARowThatFailsKeepsItsHeightWhateverItsReasonSaysInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const QString longFolder = QStringLiteral("/home/someone/") + QString(60, QLatin1Char('d')) + QStringLiteral("/Downloads");
    const struct
    {
        const char *what;
        int status;
        int code;
        int beganAgain;
        QString des;
    } rows[] = {
        {"a box out of reach", 4, 10320, 0, QStringLiteral("/tmp")},
        {"a link on the way", 4, 10335, 0, QStringLiteral("/tmp")},
        {"a long folder that takes no file", 4, 10323, 0, longFolder},
        {"a busy service", 4, 10330, 0, QStringLiteral("/tmp")},
        {"an unknown code", 4, 99999, 0, QStringLiteral("/tmp")},
        {"a file changed on this computer", 0, 0, 10327, QStringLiteral("/tmp")},
    };
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'")
                                    .arg(QLatin1String(language).left(2))));
        // Only the pushed rows here: no reading of the list answers.
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })(); 0"));
        const auto push = [this](const char *id, int status, int code, int beganAgain, const QString &des) {
            const QJsonObject row{{QStringLiteral("id"), QLatin1String(id)},
                                  {QStringLiteral("task_name"), QStringLiteral("%1.bin").arg(QLatin1String(id))},
                                  {QStringLiteral("src"), QStringLiteral("/%1.bin").arg(QLatin1String(id))},
                                  {QStringLiteral("des"), des},
                                  {QStringLiteral("type"), 1},
                                  {QStringLiteral("status"), status},
                                  {QStringLiteral("total_size"), 4096},
                                  {QStringLiteral("completed_size"), 2048},
                                  {QStringLiteral("err_no"), code},
                                  {QStringLiteral("began_again"), beganAgain},
                                  {QStringLiteral("speed"), status == 0 ? 4096 : 0}};
            const QString text = QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
            run(QStringLiteral("window.socketTaskHandle(%1); 0").arg(KVJSWireFormat::scriptStringLiteral(text)));
            return text;
        };
        // The height of the row above, where the button of the row under it is, the words of
        // the row above and its tooltip.
        const QString place = QStringLiteral(
            "(function () { var above = document.querySelector('#tasks li[data-id=\"fAbove\"]');"
            " var button = document.querySelector('#tasks li[data-id=\"fUnder\"] button');"
            " if (!above || !button || kvPage.itemsToDraw() > 0) { return ''; }"
            " var state = above.querySelector('.state');"
            " return JSON.stringify([above.getBoundingClientRect().height, button.getBoundingClientRect().top,"
            "   state.textContent, state.title]); })()");
        push("fAbove", 0, 0, 0, QStringLiteral("/tmp"));
        push("fUnder", 2, 0, 0, QStringLiteral("/tmp"));
        ASSERT_TRUE(waitForPage(QStringLiteral("(function () { var items = document.querySelectorAll('#tasks li');"
                                               " return items.length === 2 && items[0].dataset.id === 'fAbove'; })()")));
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            push("fAbove", 0, 0, 0, QStringLiteral("/tmp"));
            const QString runningWords = run(QStringLiteral("kvPage.t('running')")).toString();
            ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== '' && JSON.parse(") + place + QStringLiteral(")[2] === ")
                                    + KVJSWireFormat::scriptStringLiteral(runningWords)))
                << run(place).toString().toStdString();
            const QJsonArray running = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();
            const QString text = push("fAbove", r.status, r.code, r.beganAgain, r.des);
            const QString words = run(QStringLiteral("kvPage.stateText(JSON.parse(%1))").arg(KVJSWireFormat::scriptStringLiteral(text)))
                                      .toString();
            ASSERT_TRUE(waitForPage(place + QStringLiteral(" !== '' && JSON.parse(") + place + QStringLiteral(")[2] === ")
                                    + KVJSWireFormat::scriptStringLiteral(words)))
                << run(place).toString().toStdString();
            const QJsonArray now = QJsonDocument::fromJson(run(place).toString().toUtf8()).array();
            EXPECT_EQ(now.at(0).toDouble(), running.at(0).toDouble()) << words.toStdString();
            EXPECT_EQ(now.at(1).toDouble(), running.at(1).toDouble()) << words.toStdString();
            // The whole of the words, however many of them the row has room for.
            EXPECT_EQ(now.at(3).toString(), words);
        }
        // The longest of them, cut short where the row ends, for a look.
        push("fAbove", 4, 10335, 0, QStringLiteral("/tmp"));
        run(QStringLiteral("window.framed = false; requestAnimationFrame(function () {"
                           " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
        kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(),
                           QStringLiteral("kv-page-failed-row-one-line-%1").arg(QLatin1String(language).left(2)));
        KVDeviceWindow::shareInstance()->close();
    }
}

// A folder's row that failed 10314 for files whose names are not text (not UTF-8) names those
// files, as far as they can be shown (a byte that is no text as "?"), and says that their names
// are the cause, in either language; a row of that code without such files keeps the general
// words.
TEST_F(WebPageRoad, ARowOfFilesWhoseNamesAreNotTextNamesThemAndTheCause)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const QJsonArray items{
        QJsonObject{{QStringLiteral("errCode"), 10314}, {QStringLiteral("isDir"), 0},
                    {QStringLiteral("path"), QString(QStringLiteral("/photos/caf") + QChar(0xFFFD) + QStringLiteral(".txt"))}},
        QJsonObject{{QStringLiteral("errCode"), 10323}, {QStringLiteral("isDir"), 0}, {QStringLiteral("path"), QStringLiteral("/photos/other.bin")}},
        QJsonObject{{QStringLiteral("errCode"), 10314}, {QStringLiteral("isDir"), 0},
                    {QStringLiteral("path"), QString(QStringLiteral("/photos/b") + QChar(0xFFFD) + QChar(0xFFFD) + QStringLiteral(".jpg"))}}};
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'")
                                    .arg(QLatin1String(language).left(2))));
        const auto wordsOf = [this](const QJsonArray &errList) {
            QJsonObject row{{QStringLiteral("id"), QStringLiteral("n")}, {QStringLiteral("task_name"), QStringLiteral("photos")},
                            {QStringLiteral("src"), QStringLiteral("/photos")}, {QStringLiteral("des"), QStringLiteral("/tmp")},
                            {QStringLiteral("type"), 0}, {QStringLiteral("is_dir"), 1}, {QStringLiteral("status"), 4},
                            {QStringLiteral("err_no"), 10314}};
            if (!errList.isEmpty())
                row.insert(QStringLiteral("err_list"), errList);
            const QString text = QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
            return run(QStringLiteral("kvPage.stateText(JSON.parse(%1))").arg(KVJSWireFormat::scriptStringLiteral(text))).toString();
        };
        const QString words = wordsOf(items);
        EXPECT_TRUE(words.contains(QStringLiteral("caf?.txt"))) << words.toStdString();
        EXPECT_TRUE(words.contains(QStringLiteral("b??.jpg"))) << words.toStdString();
        EXPECT_FALSE(words.contains(QStringLiteral("other.bin"))) << "a file failed for another cause: " << words.toStdString();
        EXPECT_TRUE(words.contains(QStringLiteral("UTF-8"))) << "the cause: " << words.toStdString();
        EXPECT_TRUE(words.contains(u'2')) << "how many: " << words.toStdString();
        const QString general = run(QStringLiteral("kvPage.t('noDetails')")).toString();
        EXPECT_TRUE(wordsOf({}).contains(general)) << wordsOf({}).toStdString();
        EXPECT_FALSE(words.contains(general));
        KVDeviceWindow::shareInstance()->close();
    }
}

// A folder upload's row that left links inside the folder where they are names each (under the
// folder uploaded, as far as it can be shown) with why it was left, in either language, done or
// failed; a row that left none says its state alone. Drawn, for a look.
TEST_F(WebPageRoad, ARowOfLinksLeftNamesThemAndWhy)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const QString src = QStringLiteral("/home/someone/photos");
    const auto link = [&src](const QString &path, const char *why) {
        return QJsonObject{{QStringLiteral("path"), QString(src + u'/' + path)}, {QStringLiteral("why"), QString::fromLatin1(why)}};
    };
    const QJsonArray four{link(QStringLiteral("old"), "nowhere"), link(QStringLiteral("sub/round"), "loop"),
                          link(QStringLiteral("films"), "outside"), link(QStringLiteral("again"), "inside")};
    const auto rowOf = [&src](const char *id, int status, int code, const QJsonArray &links) {
        QJsonObject row{{QStringLiteral("id"), QLatin1String(id)}, {QStringLiteral("task_name"), QStringLiteral("photos")},
                        {QStringLiteral("src"), src}, {QStringLiteral("des"), QStringLiteral("/")},
                        {QStringLiteral("type"), 1}, {QStringLiteral("is_dir"), 1}, {QStringLiteral("status"), status},
                        {QStringLiteral("err_no"), code}, {QStringLiteral("total_size"), 4096},
                        {QStringLiteral("completed_size"), status == 3 ? 4096 : 1024}};
        if (!links.isEmpty())
            row.insert(QStringLiteral("left_links"), links);
        return QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
    };
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        const QString pageLanguage = QLatin1String(language).left(2);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'").arg(pageLanguage)));
        const auto wordsOf = [this](const QString &row) {
            return run(QStringLiteral("kvPage.stateText(JSON.parse(%1))").arg(KVJSWireFormat::scriptStringLiteral(row))).toString();
        };
        const auto t = [this](const char *key) { return run(QStringLiteral("kvPage.t('%1')").arg(QLatin1String(key))).toString(); };
        const QString words = wordsOf(rowOf("links", 3, 0, four));
        EXPECT_TRUE(words.startsWith(t("done"))) << words.toStdString();
        // The first three, under the folder uploaded, each with why; the rest counted.
        for (const char *shown : {"old", "sub/round", "films"})
            EXPECT_TRUE(words.contains(QLatin1String(shown))) << shown << ": " << words.toStdString();
        for (const char *why : {"leftNowhere", "leftLoop", "leftOutside"})
            EXPECT_TRUE(words.contains(t(why))) << why << ": " << words.toStdString();
        EXPECT_FALSE(words.contains(src)) << "shown under the folder uploaded: " << words.toStdString();
        EXPECT_TRUE(words.contains(u'4')) << "how many: " << words.toStdString();
        EXPECT_TRUE(words.contains(run(QStringLiteral("kvPage.t('andMore', 1)")).toString())) << words.toStdString();
        // The fourth why, had it room.
        const QString inside = wordsOf(rowOf("inside", 3, 0, QJsonArray{four.at(3)}));
        EXPECT_TRUE(inside.contains(t("leftInside"))) << inside.toStdString();
        EXPECT_TRUE(inside.contains(QStringLiteral("again"))) << inside.toStdString();
        EXPECT_NE(inside.indexOf(t("leftLinkOne").section(QStringLiteral("{0}"), 0, 0)), -1) << inside.toStdString();
        // Failed as well: its cause first, the links after it.
        const QString failed = wordsOf(rowOf("failedLinks", 4, 10329, four));
        EXPECT_TRUE(failed.contains(t("boxFull"))) << failed.toStdString();
        EXPECT_TRUE(failed.contains(t("leftNowhere"))) << failed.toStdString();
        EXPECT_LT(failed.indexOf(t("boxFull")), failed.indexOf(t("leftNowhere"))) << failed.toStdString();
        // A row brought back after a restart names the first links it kept and counts the rest.
        const QString more = wordsOf(QString(rowOf("more", 3, 0, four)).replace(QStringLiteral("\"left_links\""),
                                                                               QStringLiteral("\"left_links_more\":10,\"left_links\"")));
        EXPECT_TRUE(more.contains(QStringLiteral("14"))) << more.toStdString();
        EXPECT_TRUE(more.contains(run(QStringLiteral("kvPage.t('andMore', 11)")).toString())) << more.toStdString();
        // None left: the state alone.
        EXPECT_EQ(wordsOf(rowOf("none", 3, 0, {})), t("done"));

        // As the row shows it.
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })(); 0"));
        run(QStringLiteral("window.socketTaskHandle(%1); 0").arg(KVJSWireFormat::scriptStringLiteral(rowOf("links", 3, 0, four))));
        ASSERT_TRUE(waitForPage(QStringLiteral("(function () { var state = document.querySelector('#tasks li[data-id=\"links\"] .state');"
                                               " return !!state && state.title === %1; })()")
                                    .arg(KVJSWireFormat::scriptStringLiteral(words))));
        run(QStringLiteral("window.framed = false; requestAnimationFrame(function () {"
                           " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
        kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(),
                           QStringLiteral("kv-page-links-left-row-%1").arg(pageLanguage));
        KVDeviceWindow::shareInstance()->close();
    }
}

// A finished download's "Saved in" and its folder stand on the line of its state, in either
// language: their letters sit on one baseline with "done", though they are drawn smaller. The
// geometry says so, and in English the picture too: the lowest row of each one's ink is the same.
TEST_F(WebPageRoad, SavedInSitsOnTheBaselineOfDoneInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        const QString pageLanguage = QLatin1String(language).left(2);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'").arg(pageLanguage)));
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })(); 0"));
        run(QStringLiteral("socketTaskHandle(JSON.stringify({ id: 'landed', task_name: 'landed.bin', src: '/landed.bin',"
                           " des: '/home/someone/Downloads', type: 0, status: 3, total_size: 4096, completed_size: 4096 }));"
                           " window.framed = false; requestAnimationFrame(function () {"
                           " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.framed && !!document.querySelector('#tasks li.done .where .label')")));
        const QString item = QStringLiteral("#tasks li[data-id=\"landed\"]");
        // Where each text's baseline is: a box of no size at the end of its words stands on it.
        const QJsonArray baselines = QJsonDocument::fromJson(
                                         run(QStringLiteral(
                                                 "JSON.stringify(['.state', '.where .label', '.where bdi'].map(function (part) {"
                                                 " var node = document.querySelector('%1 ' + part);"
                                                 " var probe = document.createElement('span');"
                                                 " probe.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';"
                                                 " node.appendChild(probe); var at = probe.getBoundingClientRect().top; probe.remove();"
                                                 " return at; }))")
                                                 .arg(item))
                                             .toString()
                                             .toUtf8())
                                         .array();
        ASSERT_EQ(baselines.size(), 3);
        EXPECT_NEAR(baselines.at(1).toDouble(), baselines.at(0).toDouble(), 0.1) << "Saved in";
        EXPECT_NEAR(baselines.at(2).toDouble(), baselines.at(0).toDouble(), 0.1) << "the folder";

        QImage shot = KVDeviceWindow::shareInstance()->grab().toImage();
        if (pageLanguage == QStringLiteral("en")) {
            // The lowest row of a text's ink in its box: "done" and "Saved in" have no letter
            // that goes below the line.
            const auto lowestInk = [&](const QString &part) {
                const QRect rect = areaOf(shot, item + QLatin1Char(' ') + part);
                int lowest = -1;
                for (int y = rect.top(); y <= rect.bottom(); ++y)
                    for (int x = rect.left(); x <= rect.right(); ++x)
                        if (qGray(shot.pixel(x, y)) < 128)
                            lowest = y;
                return lowest;
            };
            // The window's picture once the row is in it.
            int done = -1;
            int savedIn = -1;
            kv::test::waitUntil(
                [&] {
                    shot = KVDeviceWindow::shareInstance()->grab().toImage();
                    done = lowestInk(QStringLiteral(".state"));
                    savedIn = lowestInk(QStringLiteral(".where .label"));
                    return done >= 0 && savedIn >= 0;
                },
                10000);
            ASSERT_GE(done, 0);
            ASSERT_GE(savedIn, 0);
            EXPECT_EQ(savedIn, done);
        }
        kv::test::saveShot(shot, QStringLiteral("kv-page-saved-in-%1").arg(pageLanguage));
        KVDeviceWindow::shareInstance()->close();
    }
}

// A burst of the service's rows as the client hands it to the page (one script of hundreds of
// calls): the script's own turn draws only a few of the items, and once the page has caught up
// every task's item says what the last row pushed for it says, none missing, none stale, none
// for a deleted task, with counts that agree with the items.
TEST_F(WebPageRoad, ABurstOfPushedRowsEndsWithEveryItemAsItsLastRow)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    // Only the pushed rows here: no reading of the list answers, and the client's word that
    // tasks came or went (from the real service) is not heard.
    run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       " return new Promise(function () {}); };"
                       " var handle = window.socketTaskHandle;"
                       " window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })(); 0"));

    // Each task pushed running first; every third one then paused; then each its last row, in
    // the state of the table its number picks.
    constexpr int kTasks = 300;
    const struct
    {
        int status;
        qint64 completed;
        int error;
        const char *state;
    } lasts[] = {{0, 3000, 0, "running"}, {1, 0, 0, "waiting"}, {2, 2048, 0, "paused"}, {3, 4096, 0, "done"},
                 {4, 1024, 10320, "failed"}};
    const auto row = [](int task, int status, qint64 completed, int error = 0) {
        const QJsonObject object{{QStringLiteral("id"), QStringLiteral("t%1").arg(task, 3, 10, QLatin1Char('0'))},
                                 {QStringLiteral("task_name"), QStringLiteral("t%1.bin").arg(task)},
                                 {QStringLiteral("src"), QStringLiteral("/t%1.bin").arg(task)},
                                 {QStringLiteral("des"), QStringLiteral("/tmp")},
                                 {QStringLiteral("type"), 0},
                                 {QStringLiteral("status"), status},
                                 {QStringLiteral("total_size"), 4096},
                                 {QStringLiteral("completed_size"), completed},
                                 {QStringLiteral("err_no"), error}};
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    };
    QStringList texts;
    for (int task = 0; task < kTasks; ++task)
        texts.append(row(task, 0, 100 + task));
    for (int task = 0; task < kTasks; task += 3)
        texts.append(row(task, 2, 512));
    QJsonObject expected;
    for (int task = 0; task < kTasks; ++task) {
        const auto &last = lasts[task % std::size(lasts)];
        texts.append(row(task, last.status, last.completed, last.error));
        expected.insert(QStringLiteral("t%1").arg(task, 3, 10, QLatin1Char('0')),
                        QJsonArray{QLatin1String(last.state), double(last.completed)});
    }
    const QStringList scripts = KVDeviceServer::pageScripts(texts);
    ASSERT_EQ(scripts.size(), 2);

    // A task the service confirmed deleted before its rows came: they bring no item back.
    const QString deleted = QStringLiteral("t%1").arg(kTasks - 2);
    expected.remove(deleted);
    run(QStringLiteral("kvPage.forgetTasks(['%1']); 0").arg(deleted));
    // The first script's own turn: the page took its 500 rows, and drew few of them.
    const int drawnInTurn = run(scripts.at(0) + QStringLiteral("; document.querySelectorAll('#tasks li').length")).toInt();
    EXPECT_LT(drawnInTurn, 100);
    run(scripts.at(1) + QStringLiteral("; 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0")));

    // Each item as a user sees it: the panel scrolled to each block of items in turn, every
    // item of it drawn as its last row says; and the counts agree with what the items show.
    const QString want = QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Compact));
    EXPECT_EQ(run(QStringLiteral("document.querySelectorAll('#tasks li').length")).toInt(), expected.size());
    const int blocks = run(QStringLiteral("document.querySelectorAll('#tasks ul.block').length")).toInt();
    EXPECT_EQ(blocks, 3);
    for (int block = 0; block < blocks; ++block) {
        SCOPED_TRACE(block);
        run(QStringLiteral("document.querySelectorAll('#tasks ul.block')[%1].scrollIntoView(); window.framed = false;"
                           " requestAnimationFrame(function () { requestAnimationFrame(function () { window.framed = true; }); }); 0")
                .arg(block));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
        const QString problems =
            run(QStringLiteral("(function (want) { var problems = [];"
                               " Array.prototype.forEach.call(document.querySelectorAll('#tasks ul.block')[%2].children, function (li) {"
                               "   var w = want[li.dataset.id]; var amount = li.querySelector('.amount').textContent;"
                               "   if (!w || kvPage.itemBehind(li.dataset.id) || li.className !== w[0]"
                               "       || amount.indexOf(kvPage.formatSize(w[1]) + ' / ') !== 0) {"
                               "     problems.push(li.dataset.id + ' ' + li.className + ' ' + amount); } });"
                               " return problems.slice(0, 10).join('; '); })(%1)")
                    .arg(want)
                    .arg(block))
                .toString();
        EXPECT_TRUE(problems.isEmpty()) << problems.toStdString();
    }
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskSummary').textContent")).toString(),
              run(QStringLiteral("(function () { var n = %1; return [kvPage.t('summaryRunning', n('running')),"
                                 " kvPage.t('summaryWaiting', n('waiting')), kvPage.t('summaryPaused', n('paused')),"
                                 " kvPage.t('summaryDone', n('done')), kvPage.t('summaryFailed', n('failed'))].join(kvPage.t('summaryJoin')); })()")
                      .arg(kItemsIn))
                  .toString());
}

// Pause all over three hundred tasks, three blocks of items of which the panel shows the first:
// the items out of sight are not written at all (Start all and Pause all at ten thousand tasks
// change every item, and drawing those nobody sees was most of what the press cost the page),
// and the panel scrolled to them draws them before the frame that shows them, as their rows say.
TEST_F(WebPageRoad, AnItemOutOfSightIsDrawnOnlyAsItComesIntoSight)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    // The case's own rows: no reading of the list answers, the client's word that tasks came
    // or went is not heard, and the service takes Pause all.
    run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation === 'stop' || operation === 'start') { return Promise.resolve([0, '', '{}']); }"
                       " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       " return new Promise(function () {}); };"
                       " var handle = window.socketTaskHandle;"
                       " window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })();"
                       " for (var i = 0; i < 300; i++) { socketTaskHandle(JSON.stringify({ id: 'o' + i, task_name: 'o' + i + '.bin',"
                       "   src: '/o' + i + '.bin', des: '/tmp', type: 0, status: 0, total_size: 4096, completed_size: 1024 })); }"
                       " window.framed = false; requestAnimationFrame(function () {"
                       " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0 && window.framed"
                                           " && document.querySelectorAll('#tasks ul.block').length === 3")));
    // What is written in each block from here on.
    run(QStringLiteral("window.writtenIn = [0, 0, 0]; var blocks = Array.prototype.slice.call(document.querySelectorAll('#tasks ul.block'));"
                       " window.watch = new MutationObserver(function (records) { records.forEach(function (r) {"
                       "   var at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;"
                       "   var block = at.closest('ul.block'); if (block) { writtenIn[blocks.indexOf(block)] += 1; } }); });"
                       " watch.observe(document.getElementById('tasks'), { subtree: true, childList: true, attributes: true,"
                       "   characterData: true }); 0"));
    run(QStringLiteral("document.getElementById('taskStop').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0 && kvPage.taskCounts.paused === 300")));
    run(QStringLiteral("window.framed = false; requestAnimationFrame(function () {"
                       " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
    const QStringList perBlock = run(QStringLiteral("writtenIn.join()")).toString().split(u',');
    ASSERT_EQ(perBlock.size(), 3);
    EXPECT_GT(perBlock.at(0).toInt(), 0);
    EXPECT_EQ(perBlock.at(1).toInt(), 0);
    EXPECT_EQ(perBlock.at(2).toInt(), 0);
    EXPECT_EQ(run(QStringLiteral("kvPage.itemsBehind()")).toInt(), 200);
    EXPECT_EQ(run(QStringLiteral("Array.prototype.every.call(document.querySelectorAll('#tasks ul.block')[0].children,"
                                 " function (li) { return li.className === 'paused'; })"))
                  .toBool(),
              true);

    // Scrolled to the last item: in the first frame that shows it, it is paused and says so.
    const QString last = QStringLiteral("document.querySelector('#tasks li[data-id=\"o299\"]')");
    run(QStringLiteral("window.seen = ''; %1.scrollIntoView(); requestAnimationFrame(function () {"
                       " window.seen = %1.className + '|' + %1.querySelector('.state').textContent; }); 0")
            .arg(last));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.seen !== ''")));
    EXPECT_EQ(run(QStringLiteral("window.seen")).toString(), QStringLiteral("paused|") + run(QStringLiteral("kvPage.t('paused')")).toString());
    EXPECT_FALSE(run(QStringLiteral("kvPage.itemBehind('o299')")).toBool());
    // And in the window's picture: the last item's words are drawn.
    QImage shot;
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            shot = KVDeviceWindow::shareInstance()->grab().toImage();
            return shareOfPixels(shot, QStringLiteral("#tasks li[data-id=\"o299\"] .state"), [](QColor c) { return c.lightness() < 160; })
                > 0.02;
        },
        10000));
    kv::test::saveShot(shot, QStringLiteral("kv-page-item-drawn-in-sight"));
    run(QStringLiteral("watch.disconnect(); 0"));
}

// Three hundred items pushed into an empty panel, scrolled through, the window made smaller and
// larger while a running row is pushed again and again: the engine never says that a
// ResizeObserver's answers were put off (the blocks' heights out of sight once had the
// engine's own observer told of the first block and its size changed again in the same
// frame), and the panel still draws what is in sight, each block as tall as its items.
TEST_F(WebPageRoad, TheTransferPanelMakesNoResizeObserverLoopAsItFillsScrollsAndResizes)
{
    // Before the page opens: every notice of a loop the page's window hears, counted.
    QWebEngineScript count;
    count.setName(QStringLiteral("resize loop count"));
    count.setInjectionPoint(QWebEngineScript::DocumentCreation);
    count.setWorldId(QWebEngineScript::MainWorld);
    count.setSourceCode(QStringLiteral("window.kvResizeLoops = []; window.addEventListener('error', function (e) {"
                                       " if (/ResizeObserver loop/.test(String(e.message))) { kvResizeLoops.push(e.message); } });"));
    QWebEngineScriptCollection &scripts = KVDeviceWindow::shareInstance()->webView()->page()->scripts();
    scripts.insert(count);
    struct Uncount
    {
        QWebEngineScriptCollection &scripts;
        QWebEngineScript script;
        ~Uncount() { scripts.remove(script); }
    } uncount{scripts, count};

    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    const auto framed = [this] {
        run(QStringLiteral("window.framed = false; requestAnimationFrame(function () {"
                           " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
        EXPECT_TRUE(waitForPage(QStringLiteral("window.framed")));
    };
    const auto loops = [this] { return run(QStringLiteral("kvResizeLoops.join(' | ')")).toString().toStdString(); };
    // The case's own rows: no reading of the list answers, and the client's word that tasks
    // came or went is not heard.
    run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                       " return new Promise(function () {}); };"
                       " var handle = window.socketTaskHandle;"
                       " window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })();"
                       " window.pushRow = function (i, status, done) { socketTaskHandle(JSON.stringify({ id: 'r' + i,"
                       "   task_name: 'r' + i + '.bin', src: '/r' + i + '.bin', des: '/tmp', type: 0, status: status,"
                       "   total_size: 4096, completed_size: done })); };"
                       " for (var i = 0; i < 300; i++) { pushRow(i, i < 3 ? 0 : 1, 1024); } 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0 && document.querySelectorAll('#tasks ul.block').length === 3")));
    framed();
    EXPECT_EQ(loops(), "") << "filled";

    // Each block as tall as its hundred items, out of sight or in it; the first one's drawn.
    const QString heights = QStringLiteral("Array.prototype.map.call(document.querySelectorAll('#tasks ul.block'),"
                                           " function (b) { return Math.round(b.getBoundingClientRect().height); }).join()");
    const QString itemsTall = run(QStringLiteral("(function () { var li = document.querySelector('#tasks li');"
                                                 " var r = li.getBoundingClientRect().height + parseFloat(getComputedStyle(li).marginBottom);"
                                                 " return [r, r, r].map(function (h) { return Math.round(100 * h); }).join(); })()"))
                                  .toString();
    EXPECT_EQ(run(heights).toString(), itemsTall);
    EXPECT_FALSE(run(QStringLiteral("kvPage.itemBehind('r0')")).toBool());

    // Down to the last item and back up: each drawn in the frame that shows it, the blocks
    // keeping their heights.
    const QString item = QStringLiteral("document.querySelector('#tasks li[data-id=\"%1\"]')");
    for (const auto &[id, state] : {std::pair{"r150", "waiting"}, std::pair{"r299", "waiting"}, std::pair{"r0", "running"}}) {
        SCOPED_TRACE(id);
        const QString li = item.arg(QLatin1String(id));
        run(QStringLiteral("window.seen = ''; %1.scrollIntoView(); requestAnimationFrame(function () {"
                           " window.seen = %1.className + '|' + %1.querySelector('.state').textContent; }); 0")
                .arg(li));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.seen !== ''")));
        EXPECT_EQ(run(QStringLiteral("window.seen")).toString(),
                  QLatin1String(state) + u'|' + run(QStringLiteral("kvPage.t('%1')").arg(QLatin1String(state))).toString());
        framed();
        EXPECT_EQ(run(heights).toString(), itemsTall);
        EXPECT_EQ(loops(), "");
    }

    // The window made smaller and larger while the running rows are pushed again and again.
    run(QStringLiteral("window.pushes = 0; window.pushing = setInterval(function () { pushes += 1;"
                       " pushRow(pushes % 3, 0, (pushes * 97) % 4096); }, 20); 0"));
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    const QSize size = window->size();
    for (const QSize &to : {QSize(700, 420), QSize(1200, 900), size}) {
        window->resize(to);
        QTest::qWait(150);
        framed();
    }
    run(QStringLiteral("clearInterval(window.pushing); 0"));
    framed();
    EXPECT_GT(run(QStringLiteral("window.pushes")).toInt(), 0);
    EXPECT_EQ(loops(), "") << "resized";
    EXPECT_EQ(run(heights).toString(), itemsTall);
    EXPECT_EQ(run(QStringLiteral("document.querySelector('#tasks li[data-id=\"r0\"]').className")).toString(), QStringLiteral("running"));
}

// The bulk buttons over a list the case stands in for, with the service's answers held until
// the case gives them: Pause all and Start all show their word and every row and count they
// change at once, before the service answers; a service that refuses has its list read again,
// which shows what is true. The word that tasks came or went costs one question of the count
// while the panel's count is the service's, and a reading only when it is not. Delete all asks
// at once and takes the rows away at once.
TEST_F(WebPageRoad, BulkButtonsShowWhatTheyAskAtOnceAndTheListIsReadOnlyWhereItCanDiffer)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    run(QStringLiteral(
        "window.realCall = kvPage.call; window.asked = []; window.held = [];"
        " window.listed = [['r1', 0], ['r2', 0], ['w1', 1], ['w2', 1], ['d1', 3], ['f1', 4]].map(function (t) {"
        "   return { id: t[0], task_name: t[0] + '.bin', type: 0, status: t[1], total_size: 4096, completed_size: t[1] === 3 ? 4096 : 1024,"
        "     err_no: t[1] === 4 ? 10320 : 0 }; });"
        " var answered = function (operation, reply) { kvPage.log.push({ kind: 'reply', operation: operation, reply: reply }); return reply; };"
        " kvPage.call = function (operation, args) { asked.push(operation);"
        "   if (operation === 'get_list') { return Promise.resolve(answered(operation, [0, '', JSON.stringify({ task_list:"
        "     listed.slice(args.offset, args.offset + args.len) })])); }"
        "   if (operation === 'get_count_by_type') {"
        "     return Promise.resolve(answered(operation, [0, '', JSON.stringify({ count: listed.length })])); }"
        "   if (['start', 'stop', 'del'].indexOf(operation) >= 0) { return new Promise(function (resolve) {"
        "     held.push(function (reply) { resolve(answered(operation, reply)); }); }); }"
        "   return window.realCall(operation, args); }; 0"));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    // The states of the items, the counts line and the word, as one text.
    const QString shown = QStringLiteral(
        "(function () { var n = function (c) { return document.querySelectorAll('#tasks li.' + c).length; };"
        " var c = kvPage.taskCounts; return ['running', 'waiting', 'paused', 'done', 'failed'].map(function (s) {"
        "   return n(s) + (n(s) === c[s] ? '' : '(counted ' + c[s] + ')'); }).join(' ')"
        " + ' | ' + document.getElementById('taskStatus').textContent; })()");
    const auto expect = [this](const char *counts, const char *word) -> QString {
        return QString::fromLatin1(counts) + QStringLiteral(" | ")
            + (*word ? run(QStringLiteral("kvPage.opsTexts[kvPage.language].%1").arg(QLatin1String(word))).toString() : QString());
    };
    const auto answer = [this](const char *reply) {
        run(QStringLiteral("held.splice(0).forEach(function (resolve) { resolve(%1); }); 0").arg(QLatin1String(reply)));
    };
    ASSERT_EQ(run(shown).toString(), expect("2 2 0 1 1", ""));

    // Refused: the word says why, and the list read again shows the rows as they are.
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskStop').click();") + shown).toString(),
              expect("0 0 4 1 1", "tasksStopped"));
    run(QStringLiteral("asked = []; 0"));
    answer("[-1, 'refused', '{}']");
    ASSERT_TRUE(waitForPage(QStringLiteral("document.getElementById('taskStatus').textContent.indexOf('refused') >= 0"
                            " && document.querySelectorAll('#tasks li.running').length === 2")))
        << run(shown).toString().toStdString();
    EXPECT_TRUE(run(QStringLiteral("asked.indexOf('get_list') >= 0")).toBool());

    // Taken: what the service will push is shown as the button is pressed, and stays.
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskStop').click();") + shown).toString(),
              expect("0 0 4 1 1", "tasksStopped"));
    answer("[0, '', '{}']");
    EXPECT_TRUE(waitForPage(QStringLiteral("held.length === 0")));
    EXPECT_EQ(run(shown).toString(), expect("0 0 4 1 1", "tasksStopped"));
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskStart').click();") + shown).toString(),
              expect("0 5 0 1 0", "tasksStarted"));
    answer("[0, '', '{}']");
    EXPECT_EQ(run(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('#tasks li.waiting button'),"
                                 " function (b) { return b.className; }).join()"))
                  .toString(),
              QStringLiteral("pauseTask,removeTask,pauseTask,removeTask,pauseTask,removeTask,pauseTask,removeTask,pauseTask,removeTask"));

    // Tasks came or went, and the service counts as many as the panel shows: one question.
    // (The panel's items are the listing's once a reading that was made has ended.)
    const auto listChanged = [this] {
        run(QStringLiteral("asked = []; window.checks = kvPage.log.filter(function (e) { return e.kind === 'count check'; }).length;"
                           " socketTaskHandle('{\"code\":1}'); 0"));
        EXPECT_TRUE(waitForPage(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'count check'; }).length > checks"
                                               " && asked.indexOf('get_count_by_type') >= 0")));
        EXPECT_TRUE(kv::test::waitUntil(
            [&] { return run(QStringLiteral("document.querySelectorAll('#tasks li').length === listed.length")).toBool(); }, 10000));
        return run(QStringLiteral("asked.join()")).toString();
    };
    // What was asked begins as `expected`; a change the service itself told meanwhile (a
    // loaded machine's late push) may add a count check after it, never a reading of the list.
    const auto asksBeginAs = [](const QString &asked, const QString &expected) {
        return asked.startsWith(expected) && !asked.mid(expected.size()).contains(QStringLiteral("get_list"));
    };
    QString asked = listChanged();
    EXPECT_TRUE(asksBeginAs(asked, QStringLiteral("get_count_by_type"))) << asked.toStdString();
    // One went elsewhere: the count differs, asked again, and the list read again takes it away.
    run(QStringLiteral("listed = listed.filter(function (row) { return row.id !== 'w2'; }); 0"));
    asked = listChanged();
    EXPECT_TRUE(asksBeginAs(asked, QStringLiteral("get_count_by_type,get_count_by_type,get_list"))) << asked.toStdString();
    EXPECT_FALSE(run(QStringLiteral("!!document.querySelector('#tasks li[data-id=\"w2\"]')")).toBool());

    // Delete all asks at once (without reading the list first), and the rows go as the user
    // says yes, before the service answers.
    run(QStringLiteral("asked = []; document.getElementById('taskDelete').click(); 0"));
    EXPECT_EQ(run(QStringLiteral("document.getElementById('askText').textContent")).toString(),
              run(QStringLiteral("kvPage.wordsOf(kvPage.opsTexts).t('deleteAllAsk', 5, 4)")).toString());
    EXPECT_EQ(run(QStringLiteral("asked.join()")).toString(), QString());
    run(QStringLiteral("document.getElementById('askYes').click(); 0"));
    EXPECT_EQ(run(QStringLiteral("held.length + ':' + document.querySelectorAll('#tasks li').length")).toString(), QStringLiteral("1:0"));
    EXPECT_EQ(run(QStringLiteral("document.getElementById('taskSummary').hidden")).toBool(), true);
    run(QStringLiteral("listed = []; 0"));
    answer("[0, '', '{}']");
    EXPECT_TRUE(waitForPage(QStringLiteral("document.getElementById('taskStatus').textContent === kvPage.opsTexts[kvPage.language].tasksDeleted")));
    run(QStringLiteral("kvPage.call = window.realCall; 0"));
}

// A failed row, in either language: its bar stays where the transfer stopped (empty when its
// size was never known, never full), in the failure's colour, and its words are joined by the
// colon of the language's own script; an upload the box had no room for says the box is full.
// Delete all's question says "has" of one unfinished task.
// The rows are the case's own, so the page's readings are held, unanswered.
TEST_F(WebPageRoad, AFailedRowShowsWhereItStoppedInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const struct
    {
        const char *language;
        const char *page;
        const char *failed;
        const char *question;
        const char *boxFull;
    } cases[] = {
        {"zh-Hans-CN", "zh", "失败：无法连接到设备", "确定删除全部 2 个任务吗？其中 1 个尚未完成。",
         "失败：设备存储空间已满；请清理设备上的空间后点击“重试”"},
        {"en-US", "en", "failed: box unreachable", "Delete all 2 tasks? 1 of them has not finished.",
         "failed: the box is full; free some space on it, then Retry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'").arg(QLatin1String(c.page))));
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })(); 0"));
        const auto push = [this](const char *id, int status, qint64 total, qint64 completed, int type = 0,
                                 int code = 10320) {
            run(QStringLiteral("socketTaskHandle(JSON.stringify({ id: '%1', task_name: '%1.bin', src: '/%1.bin', des: '/tmp', type: %6,"
                               " status: %2, total_size: %3, completed_size: %4, err_no: %5 })); 0")
                    .arg(QLatin1String(id))
                    .arg(status)
                    .arg(total)
                    .arg(completed)
                    .arg(status == 4 ? code : 0)
                    .arg(type));
        };
        push("quarter", 4, 4096, 1024);
        push("finished", 3, 4096, 4096);
        const QString quarter = QStringLiteral("document.querySelector('#tasks li[data-id=\"quarter\"]')");
        EXPECT_EQ(run(quarter + QStringLiteral(".querySelector('.state').textContent")).toString(), QString::fromUtf8(c.failed));
        EXPECT_EQ(run(quarter + QStringLiteral(".querySelector('progress').value / ") + quarter
                      + QStringLiteral(".querySelector('progress').max"))
                      .toDouble(),
                  0.25);
        // The bar in the colour of the failure's words, not the finished row's.
        EXPECT_EQ(run(QStringLiteral("getComputedStyle(") + quarter + QStringLiteral(".querySelector('progress')).accentColor"))
                      .toString(),
                  run(QStringLiteral("getComputedStyle(") + quarter + QStringLiteral(".querySelector('.state')).color")).toString());
        EXPECT_NE(run(QStringLiteral("getComputedStyle(document.querySelector('#tasks li[data-id=\"finished\"] progress')).accentColor"))
                      .toString(),
                  run(QStringLiteral("getComputedStyle(") + quarter + QStringLiteral(".querySelector('progress')).accentColor")).toString());
        run(QStringLiteral("document.getElementById('taskDelete').click(); 0"));
        EXPECT_EQ(run(QStringLiteral("document.getElementById('askText').textContent")).toString(), QString::fromUtf8(c.question));
        run(QStringLiteral("document.getElementById('askNo').click(); 0"));
        // A failure before its size was known: an empty bar.
        push("unsized", 4, 0, 2048);
        EXPECT_EQ(run(QStringLiteral("document.querySelector('#tasks li[data-id=\"unsized\"] progress').value")).toDouble(), 0.0);
        // An upload the box had no room for: the box is full, and the bar stops at what it took.
        push("full", 4, 4096, 1536, 1, 10329);
        const QString full = QStringLiteral("document.querySelector('#tasks li[data-id=\"full\"]')");
        EXPECT_EQ(run(full + QStringLiteral(".querySelector('.state').textContent")).toString(), QString::fromUtf8(c.boxFull));
        EXPECT_EQ(run(full + QStringLiteral(".querySelector('progress').value / ") + full
                      + QStringLiteral(".querySelector('progress').max"))
                      .toDouble(),
                  0.375);
        // In view for the screenshot, drawn.
        run(full + QStringLiteral(".scrollIntoView(); window.framed = false; requestAnimationFrame(function () {"
                                  " requestAnimationFrame(function () { window.framed = true; }); }); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
        kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(),
                           QStringLiteral("kv-page-failed-row-%1").arg(QLatin1String(c.page)));
        KVDeviceWindow::shareInstance()->close();
    }
}

// A running row whose transfer went back to its file's first byte, or that waits for a late
// answer of the box, says why, in either language, and says it no more once a row of the task
// says nothing of it.
TEST_F(WebPageRoad, ARowThatBeganAgainSaysWhyInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const struct
    {
        const char *language;
        const char *page;
        const char *upload;
        const char *download;
        const char *running;
        const char *waiting; // a row whose request waits for a late answer of the box
    } cases[] = {
        {"zh-Hans-CN", "zh", "传输中：本机上的文件在读取时发生了变化，正从头重新上传", "传输中：设备上的文件发生了变化，正从头重新下载", "传输中",
         "传输中：正在等待设备应答"},
        {"en-US", "en", "running: the file changed on this computer as it was read, and goes again from its start",
         "running: the file changed on the box, and comes again from its start", "running",
         "running: waiting for the box to answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'").arg(QLatin1String(c.page))));
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })(); 0"));
        const auto push = [this](const char *id, int type, int beganAgain, bool waitingBox = false) {
            run(QStringLiteral("socketTaskHandle(JSON.stringify({ id: '%1', task_name: '%1.bin', src: '/%1.bin', des: '/tmp',"
                               " type: %2, status: 0, total_size: 4096, completed_size: 512%3%4 })); 0")
                    .arg(QLatin1String(id))
                    .arg(type)
                    .arg(beganAgain != 0 ? QStringLiteral(", began_again: %1").arg(beganAgain) : QString())
                    .arg(waitingBox ? QStringLiteral(", waiting_box: 1") : QString()));
        };
        const auto state = [this](const char *id) {
            return run(QStringLiteral("document.querySelector('#tasks li[data-id=\"%1\"] .state').textContent").arg(QLatin1String(id)))
                .toString();
        };
        push("sent", 1, 10327);
        push("fetched", 0, 10326);
        EXPECT_EQ(state("sent"), QString::fromUtf8(c.upload));
        EXPECT_EQ(state("fetched"), QString::fromUtf8(c.download));
        // Drawn: the words of both rows in the panel.
        QImage shot;
        EXPECT_TRUE(kv::test::waitUntil(
            [&] {
                shot = KVDeviceWindow::shareInstance()->grab().toImage();
                return shareOfPixels(shot, QStringLiteral("#tasks li[data-id=\"fetched\"] .state"),
                                     [](QColor c) { return c.lightness() < 160; })
                       > 0.02;
            },
            10000));
        kv::test::saveShot(shot, QStringLiteral("kv-page-began-again-%1").arg(QLatin1String(c.page)));
        push("sent", 1, 0);
        EXPECT_EQ(state("sent"), QString::fromUtf8(c.running));
        push("fetched", 0, 0, true);
        EXPECT_EQ(state("fetched"), QString::fromUtf8(c.waiting));
        push("fetched", 0, 0);
        EXPECT_EQ(state("fetched"), QString::fromUtf8(c.running));
        KVDeviceWindow::shareInstance()->close();
    }
}

// More rows picked than the client downloads at once: the page says so beside Download as
// they are picked, Download sends nothing, and the folder itself is offered and downloads.
TEST_F(WebPageRoad, PickingMoreThanTheDownloadLimitSaysSoAndOffersTheFolder)
{
    constexpr int kFiles = 501;
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Lots")));
    for (int i = 0; i < kFiles; ++i)
        write(QStringLiteral("Lots/l%1.txt").arg(i, 3, 10, QLatin1Char('0')), QByteArray::number(i));
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    act(QStringLiteral("kvPage.open('/Lots').then(function () { return [0, '', {}]; })"));
    const QString limit = QStringLiteral("document.getElementById('pickLimit')");
    ASSERT_TRUE(run(QStringLiteral("!!") + limit).toBool());
    EXPECT_TRUE(run(limit + QStringLiteral(".hidden")).toBool());
    run(QStringLiteral("document.getElementById('pickAll').click(); 0"));
    const QString said = run(QStringLiteral("kvPage.wordsOf(kvPage.opsTexts).t('tooManyToDownload', %1, 500)").arg(kFiles)).toString();
    EXPECT_FALSE(run(limit + QStringLiteral(".hidden")).toBool());
    EXPECT_EQ(run(limit + QStringLiteral(".textContent")).toString(), said + run(QStringLiteral("kvPage.wordsOf(kvPage.opsTexts).t('downloadWholeFolder')")).toString());
    EXPECT_FALSE(run(QStringLiteral("document.getElementById('opDownloadFolder').hidden")).toBool());
    // Download sends nothing and says why. The calls are counted as they are made: the page's
    // own refreshes reply at any time, and a reply to a download sent would come too late to see.
    run(QStringLiteral("window.downloadCalls = 0; window.callBeforeCount = kvPage.call;"
                       " kvPage.call = function (operation) { if (operation === 'download') ++window.downloadCalls;"
                       " return window.callBeforeCount.apply(this, arguments); }; 0"));
    run(QStringLiteral("document.getElementById('opDownload').click(); 0"));
    EXPECT_TRUE(waitForPage(QStringLiteral("document.getElementById('opsStatus').textContent === ")
                            + KVJSWireFormat::scriptStringLiteral(said)));
    EXPECT_EQ(run(QStringLiteral("window.downloadCalls")).toInt(), 0);
    run(QStringLiteral("kvPage.call = window.callBeforeCount; 0"));
    // The folder itself downloads as one task.
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.downloadFolder()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const QString row = QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#tasks li'),"
                                       " function (li) { return li.querySelector('.name').textContent === 'Lots'; })[0]");
    EXPECT_TRUE(waitForPage(QStringLiteral("!!") + row, 30000)) << run(QStringLiteral("document.getElementById('tasks').textContent")).toString().toStdString();
    EXPECT_TRUE(run(limit + QStringLiteral(".hidden")).toBool()) << "the picked rows were taken";
    act(QStringLiteral("kvPage.ops.deleteTasks(kvPage.knownRows().map(function (r) { return r.id; }))"));
    QDir(KVFunctionTools::downloadPath() + QStringLiteral("/Lots")).removeRecursively();
}

// Downloads the service brought back stopped, as the client left them when it quit: the panel
// says why they wait, once, in a note drawn above the rows; once they run the note goes, and
// it does not come back. The service's listing is stood in for here: a restart of the service
// is the journal's to show.
TEST_F(WebPageRoad, TasksStoppedWhenTheClientQuitSayWhyOnce)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    run(QStringLiteral("window.realCall = kvPage.call; kvPage.call = function (operation, args) {"
                       " if (operation === 'get_list') { var reply = [0, '', { task_list: window.listed }];"
                       " kvPage.log.push({ kind: 'reply', operation: operation, reply: reply }); return Promise.resolve(reply); }"
                       " return window.realCall(operation, args); }; 0"));
    const auto list = [this](const char *rows) {
        run(QStringLiteral("window.listed = %1; 0").arg(QLatin1String(rows)));
        act(QStringLiteral("kvPage.ops.tasks(0)"));
    };
    const QString note = QStringLiteral("document.getElementById('quitNote')");
    const auto said = [this] {
        return run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'quit note'; }).length")).toInt();
    };
    const char *stopped = "[{ id: 'q1', type: 0, status: 2, paused_at_quit: 1, task_name: 'q1.bin', total_size: 4096,"
                          " completed_size: 1024 }, { id: 'q2', type: 0, status: 2, task_name: 'q2.bin' }]";
    list("[{ id: 'q2', type: 0, status: 2, task_name: 'q2.bin' }]");
    EXPECT_TRUE(run(note + QStringLiteral(".hidden")).toBool()) << "paused by the user alone";
    list(stopped);
    EXPECT_FALSE(run(note + QStringLiteral(".hidden")).toBool());
    EXPECT_EQ(run(note + QStringLiteral(".textContent")).toString(), run(QStringLiteral("kvPage.t('pausedAtQuit')")).toString());
    // Drawn: its amber over the panel's grey.
    QImage shot;
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            shot = KVDeviceWindow::shareInstance()->grab().toImage();
            return shareOfPixels(shot, QStringLiteral("#quitNote"), [](QColor c) {
                       return c.red() > 240 && c.green() > 230 && c.blue() < 235 && c.blue() > 200;
                   }) > 0.5;
        },
        10000));
    kv::test::saveShot(shot, QStringLiteral("kv-page-paused-at-quit"));
    list(stopped);
    EXPECT_EQ(said(), 1);
    // Started: the note goes, and later listings do not say it again.
    list("[{ id: 'q1', type: 0, status: 0, task_name: 'q1.bin' }, { id: 'q2', type: 0, status: 2, task_name: 'q2.bin' }]");
    EXPECT_TRUE(run(note + QStringLiteral(".hidden")).toBool());
    list(stopped);
    EXPECT_TRUE(run(note + QStringLiteral(".hidden")).toBool());
    EXPECT_EQ(said(), 1);
    run(QStringLiteral("kvPage.call = window.realCall; 0"));
}

// The box over the listing ticks every row shown and, clicked again, none; Shift with a
// click ticks or unticks every row from the one clicked before.
TEST_F(WebPageRoad, TheBoxOverTheListingTicksEveryRowAndShiftClickARange)
{
    constexpr int kFiles = 12;
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Ticks")));
    for (int i = 0; i < kFiles; ++i)
        write(QStringLiteral("Ticks/t%1.txt").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i));
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    act(QStringLiteral("kvPage.open('/Ticks').then(function () { return [0, '', {}]; })"));
    const auto ticked = [this] {
        return run(QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#rows input.pick'),"
                                  " function (b) { return b.checked; }).map(function (b) { return b.dataset.path.slice(8, 10); }).join(',')"))
            .toString();
    };
    const auto click = [this](int row, bool shift) {
        run(QStringLiteral("document.querySelectorAll('#rows input.pick')[%1].dispatchEvent(new MouseEvent('click',"
                           " { bubbles: true, cancelable: true, shiftKey: %2 })); 0")
                .arg(row)
                .arg(shift ? QStringLiteral("true") : QStringLiteral("false")));
    };
    const QString all = QStringLiteral("document.getElementById('pickAll')");

    run(all + QStringLiteral(".click(); 0"));
    EXPECT_EQ(ticked(), QStringLiteral("00,01,02,03,04,05,06,07,08,09,10,11"));
    EXPECT_TRUE(run(all + QStringLiteral(".checked")).toBool());
    run(all + QStringLiteral(".click(); 0"));
    EXPECT_EQ(ticked(), QString());

    const struct
    {
        int row;
        bool shift;
        const char *then;
    } steps[] = {
        {3, false, "03"},
        {8, true, "03,04,05,06,07,08"},
        {5, true, "03,04"},           // unticking row 5 with Shift unticks 8 down to 5
        {10, false, "03,04,10"},
        {11, true, "03,04,10,11"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.row);
        click(step.row, step.shift);
        EXPECT_EQ(ticked(), QLatin1String(step.then));
    }
    EXPECT_TRUE(run(all + QStringLiteral(".indeterminate")).toBool());
    // What is ticked is what the actions take.
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/Ticks/t00.txt'])")).toInt(), 1);
    EXPECT_EQ(ticked(), QStringLiteral("00"));
}

// A copy into a folder that already holds the copied names: the destination, opened while
// the box still copies, says "Copied" only once its count has grown by the copies, and lists
// them then.
TEST_F(WebPageRoad, ACopyIntoAFolderHoldingItsNamesIsFollowedByTheCount)
{
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Dup/Into")));
    const QStringList names{QStringLiteral("d0.txt"), QStringLiteral("d1.txt"), QStringLiteral("d2.txt")};
    for (const QString &name : names) {
        write(QStringLiteral("Dup/") + name, name.toUtf8());
        write(QStringLiteral("Dup/Into/") + name, "older");
    }
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    world().box().tasks().setChunkDelayMs(700);
    act(QStringLiteral("kvPage.open('/Dup').then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/Dup/d0.txt', '/Dup/d1.txt', '/Dup/d2.txt'])")).toInt(), 3);
    const QString status = QStringLiteral("document.getElementById('opsStatus').textContent");
    run(QStringLiteral("document.getElementById('destination').value = '/Dup/Into'; document.getElementById('opCopy').click(); 0"));
    ASSERT_TRUE(waitForPage(status + QStringLiteral(" === kvPage.opsTexts[kvPage.language].copied")));
    run(QStringLiteral("document.querySelector('#rows tr[data-path=\"/Dup/Into\"] td.name').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === '/Dup/Into' && !kvPage.loading && ") + status
                                + QStringLiteral(" === kvPage.opsTexts[kvPage.language].copiedDone"),
                            60000))
        << run(status).toString().toStdString();
    // Said once the copies were there, and listed.
    EXPECT_EQ(run(QStringLiteral("kvPage.entries.length")).toInt(), 6) << shownNames().join(u',').toStdString();
    EXPECT_EQ(QDir(storage.filePath(QStringLiteral("Dup/Into"))).entryList(QDir::Files).size(), 6);
    world().box().tasks().setChunkDelayMs(0);
}

// Real presses of the pointer, of 100 ms and of 30 ms, on a single row's Pause, Resume and
// Delete while 100 downloads run and wait and the service pushes their rows: every one takes.
TEST_F(WebPageRoadOnScreen, ASingleRowsButtonsTakeRealClicksDuringARunOfAHundred)
{
    constexpr int kTasks = 100;
    kv::X11InputInjector pointer;
    ASSERT_TRUE(pointer.hasDisplay());
    auto slow = slowTransfers(world(), 8 * 1024);
    ASSERT_NE(slow->port(), 0);
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Run")));
    for (int i = 0; i < kTasks; ++i)
        write(QStringLiteral("Run/r%1.bin").arg(i, 3, 10, QLatin1Char('0')), pattern(512 * 1024 + i, 'r'));
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->raise();
    window->activateWindow();
    act(QStringLiteral("kvPage.open('/Run').then(function () { return [0, '', {}]; })"));
    ASSERT_EQ(run(QStringLiteral("kvPage.ops.select(kvPage.entries.map(function (e) { return e.path; }))")).toInt(), kTasks);
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const auto panel = [this] { return run(QStringLiteral("document.getElementById('transfers').innerText")).toString().toStdString(); };
    ASSERT_TRUE(waitForPage(kRowCount + QStringLiteral(" === %1 && document.querySelectorAll('#tasks li.running').length > 1"
                                                       " && !!document.querySelector('#tasks li.waiting')")
                                            .arg(kTasks),
                            60000))
        << panel();

    // The id of a row in a state, the rows' order counted from the end so that the row is
    // not the one pressed last.
    const auto rowIn = [this](const char *state, int skip) {
        return run(QStringLiteral("(function () { var rows = document.querySelectorAll('#tasks li.%1');"
                                  " var li = rows[Math.max(0, rows.length - 1 - %2)]; return li ? li.dataset.id : ''; })()")
                       .arg(QLatin1String(state))
                       .arg(skip))
            .toString();
    };
    const auto stateOf = [this](const QString &id) {
        return run(QStringLiteral("(function () { var li = document.querySelector('#tasks li[data-id=\"%1\"]');"
                                  " return li ? li.className : 'gone'; })()")
                       .arg(id))
            .toString();
    };
    // Presses the button of the row with the pointer, holding it `holdMs`; answers how many
    // rows the service pushed while the button was held.
    const auto press = [&](const QString &id, const char *button, int holdMs) {
        // The button by the words on it, as the user finds it.
        const QString target = QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#tasks li[data-id=\"%1\"] button'),"
                                              " function (b) { return b.textContent === kvPage.t('%2'); })[0]")
                                   .arg(id, QLatin1String(button));
        run(target + QStringLiteral(".scrollIntoView({ block: 'center' }); 0"));
        QTest::qWait(50);
        const QJsonArray box = QJsonDocument::fromJson(
                                   run(QStringLiteral("(function () { var r = ") + target
                                       + QStringLiteral(".getBoundingClientRect(); return JSON.stringify([r.left, r.top, r.width, r.height]); })()"))
                                       .toString()
                                       .toUtf8())
                                   .array();
        const QPoint at = window->webView()->mapToGlobal(
            QPoint(int(box.at(0).toDouble() + box.at(2).toDouble() / 2), int(box.at(1).toDouble() + box.at(3).toDouble() / 2)));
        pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, at);
        QTest::qWait(30);
        const int before = run(QStringLiteral("kvPage.socketEvents.total")).toInt();
        pointer.postMouseEvent(kv::InputInjector::LeftMouseDown, 0, at);
        QTest::qWait(holdMs);
        pointer.postMouseEvent(kv::InputInjector::LeftMouseUp, 0, at);
        return run(QStringLiteral("kvPage.socketEvents.total")).toInt() - before;
    };

    // The pointer brought to the window and a click on the panel's title first, as a user's
    // first click gives the window the focus.
    const QJsonArray title = QJsonDocument::fromJson(
                                 run(QStringLiteral("(function () { var r = document.querySelector('#transfers h2').getBoundingClientRect();"
                                                    " return JSON.stringify([r.left + 5, r.top + r.height / 2]); })()"))
                                     .toString()
                                     .toUtf8())
                                 .array();
    const QPoint onTitle = window->webView()->mapToGlobal(QPoint(title.at(0).toInt(), title.at(1).toInt()));
    pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, onTitle);
    pointer.postMouseEvent(kv::InputInjector::LeftMouseDown, 0, onTitle);
    pointer.postMouseEvent(kv::InputInjector::LeftMouseUp, 0, onTitle);
    QTest::qWait(300);

    int pushedWhilePressed = 0;
    int pressed = 0;
    // Short presses first; on a machine so loaded that no row arrived while one was held, the
    // presses go on, held longer, until one did: that is the case under test.
    const int holds[] = {100, 30, 300, 300, 600, 600, 1000, 1000};
    for (int round = 0; round < int(std::size(holds)) && (round < 2 || pushedWhilePressed == 0); ++round) {
        const int holdMs = holds[round];
        SCOPED_TRACE(holdMs);
        const QString running = rowIn("running", 0);
        ASSERT_FALSE(running.isEmpty()) << panel();
        pushedWhilePressed += press(running, "pause", holdMs);
        ++pressed;
        EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(running) == QLatin1String("paused"); }, 10000)) << "pause " << panel();

        pushedWhilePressed += press(running, "resume", holdMs);
        ++pressed;
        EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(running) != QLatin1String("paused"); }, 10000)) << "resume " << panel();

        const QString waiting = rowIn("waiting", 0);
        ASSERT_FALSE(waiting.isEmpty()) << panel();
        pushedWhilePressed += press(waiting, "pause", holdMs);
        ++pressed;
        EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(waiting) == QLatin1String("paused"); }, 10000)) << "pause waiting " << panel();

        pushedWhilePressed += press(waiting, "remove", holdMs);
        ++pressed;
        EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(waiting) == QLatin1String("gone"); }, 10000)) << "delete paused " << panel();

        const QString another = rowIn("waiting", 1);
        ASSERT_FALSE(another.isEmpty()) << panel();
        pushedWhilePressed += press(another, "remove", holdMs);
        ++pressed;
        EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(another) == QLatin1String("gone"); }, 10000)) << "delete waiting " << panel();
    }
    // The presses fell while rows arrived, and no row's item was made twice.
    EXPECT_GT(pushedWhilePressed, 0);
    std::cout << "rows pushed while " << pressed << " buttons were held: " << pushedWhilePressed << std::endl;
    EXPECT_LE(run(QStringLiteral("kvPage.taskItemsMade")).toInt(), kTasks);
    const QImage shot = kv::test::screenOver(window, QStringLiteral("kv-page-transfers-run"));
    // The panel drawn: its rows' progress bars and text over its light background.
    EXPECT_GT(shareOfPixels(shot, QStringLiteral("#tasks"), [](QColor c) { return c.lightness() < 140; }), 0.01);
    act(QStringLiteral("kvPage.ops.deleteTasks(kvPage.knownRows().map(function (r) { return r.id; }))"));
}

// Pause all pressed with the pointer over three hundred tasks, then the panel turned down to
// its last item with the wheel, in either language: in every frame on the way, each item the
// panel shows is drawn and says paused, though the items out of sight were drawn only as they
// came near; the picture at the end shows the last one's words.
TEST_F(WebPageRoadOnScreen, ThePanelTurnedWithTheWheelShowsEveryItemAsItsRowInEitherLanguage)
{
    kv::X11InputInjector pointer;
    ASSERT_TRUE(pointer.hasDisplay());
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        const QString pageLanguage = QLatin1String(language).left(2);
        ASSERT_NO_FATAL_FAILURE(openPageInFrontIn(language));
        KVDeviceWindow *window = KVDeviceWindow::shareInstance();
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation === 'stop' || operation === 'start') { return Promise.resolve([0, '', '{}']); }"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); };"
                           " var handle = window.socketTaskHandle;"
                           " window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })();"
                           " for (var i = 0; i < 300; i++) { socketTaskHandle(JSON.stringify({ id: 'w' + i, task_name: 'w' + i + '.bin',"
                           "   src: '/w' + i + '.bin', des: '/tmp', type: 0, status: 0, total_size: 4096, completed_size: 1024 })); } 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0 && document.querySelectorAll('#tasks li').length === 300")));
        // The point of an element of the page on the screen.
        const auto onScreen = [&](const QString &selector) {
            const QJsonArray box = QJsonDocument::fromJson(
                                       run(QStringLiteral("(function () { var r = document.querySelector(%1).getBoundingClientRect();"
                                                          " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()")
                                               .arg(KVJSWireFormat::scriptStringLiteral(selector)))
                                           .toString()
                                           .toUtf8())
                                       .array();
            return window->webView()->mapToGlobal(QPoint(int(box.at(0).toDouble()), int(box.at(1).toDouble())));
        };
        const QPoint pause = onScreen(QStringLiteral("#taskStop"));
        pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, pause);
        QTest::qWait(30);
        pointer.postMouseEvent(kv::InputInjector::LeftMouseDown, 0, pause);
        QTest::qWait(60);
        pointer.postMouseEvent(kv::InputInjector::LeftMouseUp, 0, pause);
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0 && kvPage.taskCounts.paused === 300")));
        ASSERT_GT(run(QStringLiteral("kvPage.itemsBehind()")).toInt(), 0);

        // Every frame from here: the items in the panel's sight, each drawn and paused.
        run(QStringLiteral(
            "window.wrongInSight = []; window.framesSeen = 0; window.stopWatching = false; (function watch() {"
            " var list = document.getElementById('tasks'); var box = list.getBoundingClientRect();"
            " Array.prototype.forEach.call(list.querySelectorAll('li'), function (li) { var r = li.getBoundingClientRect();"
            "   if (r.bottom > box.top && r.top < box.bottom && (kvPage.itemBehind(li.dataset.id) || li.className !== 'paused'"
            "       || li.querySelector('.state').textContent !== kvPage.t('paused'))) {"
            "     wrongInSight.push(framesSeen + ':' + li.dataset.id + ':' + li.className); } });"
            " framesSeen += 1; if (!stopWatching) { requestAnimationFrame(watch); } })(); 0"));
        pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, onScreen(QStringLiteral("#tasks li")));
        QTest::qWait(30);
        const QString atEnd = QStringLiteral("(function () { var l = document.getElementById('tasks');"
                                             " return l.scrollTop + l.clientHeight >= l.scrollHeight - 1; })()");
        for (int turn = 0; turn < 400 && !run(atEnd).toBool(); ++turn) {
            pointer.postScrollEvent(-240);
            QTest::qWait(40);
        }
        EXPECT_TRUE(run(atEnd).toBool()) << run(QStringLiteral("document.getElementById('tasks').scrollTop")).toDouble();
        QTest::qWait(300);
        run(QStringLiteral("window.stopWatching = true; 0"));
        EXPECT_GT(run(QStringLiteral("framesSeen")).toInt(), 10);
        EXPECT_EQ(run(QStringLiteral("wrongInSight.slice(0, 10).join(' ')")).toString(), QString());
        QImage shot;
        EXPECT_TRUE(kv::test::waitUntil(
            [&] {
                shot = kv::test::screenOver(window, QStringLiteral("kv-page-panel-turned-%1").arg(pageLanguage));
                return shareOfPixels(shot, QStringLiteral("#tasks li[data-id=\"w299\"] .state"),
                                     [](QColor c) { return c.lightness() < 160; })
                    > 0.02;
            },
            10000));
        kv::test::saveShot(shot, QStringLiteral("kv-page-panel-turned-%1").arg(pageLanguage));
        window->close();
    }
}

// A failed row whose cause is longer than its line, in either language: the pointer resting on
// its words gives the view the tooltip that reads the whole of them.
TEST_F(WebPageRoadOnScreen, AFailedRowsCauseCutShortReadsWholeInItsTooltipInEitherLanguage)
{
    kv::X11InputInjector pointer;
    ASSERT_TRUE(pointer.hasDisplay());
    for (const char *language : {"en-US", "zh-Hans-CN"}) {
        SCOPED_TRACE(language);
        const QString pageLanguage = QLatin1String(language).left(2);
        ASSERT_NO_FATAL_FAILURE(openPageInFrontIn(language));
        KVDeviceWindow *window = KVDeviceWindow::shareInstance();
        run(QStringLiteral("(function () { var call = kvPage.call; kvPage.call = function (operation, args) {"
                           " if (operation !== 'get_list' && operation !== 'get_count_by_type') { return call.call(kvPage, operation, args); }"
                           " return new Promise(function () {}); }; })();"
                           " socketTaskHandle(JSON.stringify({ id: 'linked', task_name: 'linked.bin', src: '/linked.bin', des: '/in',"
                           "   type: 1, status: 4, total_size: 4096, completed_size: 1024, err_no: 10335 })); 0"));
        const QString state = QStringLiteral("document.querySelector('#tasks li[data-id=\"linked\"] .state')");
        ASSERT_TRUE(waitForPage(QStringLiteral("!!") + state));
        // Cut short: its words are wider than its line.
        EXPECT_TRUE(run(state + QStringLiteral(".scrollWidth > ") + state + QStringLiteral(".clientWidth")).toBool());
        const QString words = run(state + QStringLiteral(".textContent")).toString();
        const QJsonArray box = QJsonDocument::fromJson(run(QStringLiteral("(function () { var r = %1.getBoundingClientRect();"
                                                                          " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()")
                                                               .arg(state))
                                                           .toString()
                                                           .toUtf8())
                                       .array();
        const QPoint at = window->webView()->mapToGlobal(QPoint(int(box.at(0).toDouble()), int(box.at(1).toDouble())));
        // The pointer comes from outside the window and rests on the words.
        pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, window->frameGeometry().bottomRight() + QPoint(20, 20));
        QTest::qWait(100);
        for (int step = 3; step >= 0; --step) {
            pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, at - QPoint(4 * step, 0));
            QTest::qWait(60);
        }
        // The tooltip the view shows for the page where the pointer rests (on a window that has
        // the focus, in its own small window, drawn over the page).
        QString tip;
        EXPECT_TRUE(kv::test::waitUntil(
            [&] {
                tip = window->webView()->toolTip();
                return tip == words;
            },
            10000));
        EXPECT_EQ(tip, words);
        kv::test::screenOver(window, QStringLiteral("kv-page-failed-row-tooltip-%1").arg(pageLanguage));
        pointer.postMouseEvent(kv::InputInjector::MouseMoved, 0, window->frameGeometry().bottomRight() + QPoint(20, 20));
        QTest::qWait(100);
        window->close();
    }
}

} // namespace
