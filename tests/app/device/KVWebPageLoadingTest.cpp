// Rows the transfer service pushes while the box's page is still loading: its script held by
// the box, the page can take none of them yet. Once it is ready every task shows in its last
// state, none lost, and the page's console tells of no fault; a page loaded again holds its
// rows again. Normal build only (the reason is beside KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"

#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferSocket.h"
#include "tests/support/QtMessageCapture.h"

#include <QWebEngineView>

#include <mutex>
#include <vector>

namespace {
using kv::test::WebPageRoad;

// Holds the answers for one of the box page's files until let go, as a box slow to serve
// its page after sign-in does.
class HeldFile
{
public:
    HeldFile(kv::sim::SimHttpServer &http, const QString &path)
    {
        const kv::sim::SimHttpServer::Handler serve = http.handlerFor("GET", path);
        http.route("GET", path, [this, serve](const kv::sim::HttpRequest &request) {
            std::lock_guard lock(m_mutex);
            if (!m_holding)
                return serve(request);
            return kv::sim::HttpResponse::later([this, serve, request](kv::sim::HttpResponse::Reply reply) {
                std::lock_guard lock(m_mutex);
                m_held.push_back([serve, request, reply] { reply(serve(request)); });
            });
        });
    }

    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    bool asked()
    {
        std::lock_guard lock(m_mutex);
        return !m_held.empty();
    }
    void letGo()
    {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(m_mutex);
            m_holding = false;
            held.swap(m_held);
        }
        for (const auto &answer : held)
            answer();
    }

private:
    std::mutex m_mutex;
    bool m_holding = false;
    std::vector<std::function<void()>> m_held;
};

QString rowFrame(const QString &id, int status, qint64 completed)
{
    const QJsonObject row{{QStringLiteral("id"), id},
                          {QStringLiteral("task_name"), QString(id + QStringLiteral(".bin"))},
                          {QStringLiteral("src"), QString(u'/' + id + QStringLiteral(".bin"))},
                          {QStringLiteral("type"), 1},
                          {QStringLiteral("status"), status},
                          {QStringLiteral("total_size"), 4096},
                          {QStringLiteral("completed_size"), completed},
                          {QStringLiteral("speed"), 0}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("error_code"), 0}, {QStringLiteral("data"), row}})
                                 .toJson(QJsonDocument::Compact));
}

TEST_F(WebPageRoad, RowsPushedWhileThePageLoadsAllShowOnceItIsReady)
{
    kv::test::QtMessageCapture console;
    HeldFile script(world().cloud().http(), QStringLiteral("/pcweb/web/myspace.js"));
    kv::sim::SimTransferSocket &service = world().peer().transfer().socket();

    // First the page opened after sign-in, then the same page loaded again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "opened" : "loaded again");
        script.hold();
        if (round == 0)
            openNas(world().box().deviceId());
        else
            page()->triggerAction(QWebEnginePage::Reload);
        ASSERT_TRUE(kv::test::waitUntil([&] { return script.asked() && service.identifiedClients() >= 1; }, 30000))
            << "script asked: " << script.asked() << ", clients: " << service.identifiedClients() << "/"
            << service.connectedClients() << " page " << page()->url().toString().toStdString() << " box "
            << world().cloud().http().baseUrl().toStdString();

        // Each task pushed in an earlier state first, then in its last: waiting at a quarter,
        // then paused half-way. A burst of rows in one turn, and one row alone in a later turn.
        const QString prefix = QStringLiteral("early%1-").arg(round);
        constexpr int kBurst = 40;
        for (int i = 0; i < kBurst; ++i)
            service.sendTextToClients(rowFrame(prefix + QString::number(i), 1, 1024));
        for (int i = 0; i < kBurst; ++i)
            service.sendTextToClients(rowFrame(prefix + QString::number(i), 2, 2048));
        kv::test::drainEvents();
        const QString alone = prefix + QStringLiteral("alone");
        service.sendTextToClients(rowFrame(alone, 2, 2048));
        // The client has them before the page may take any (were they late, they would only
        // find the page ready).
        QTest::qWait(500);

        script.letGo();
        ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.tasksKnown"
                                               " && kvPage.itemsToDraw() === 0")))
            << run(QStringLiteral("window.kvPage ? kvPage.lastError : document.URL")).toString().toStdString();

        QStringList ids{alone};
        for (int i = 0; i < kBurst; ++i)
            ids.append(prefix + QString::number(i));
        const QString shown = QStringLiteral("JSON.stringify(%1.filter(function (id) {"
                                             " var li = document.querySelector('#tasks li[data-id=\"' + id + '\"]');"
                                             " return !(li && li.className === 'paused' && kvPage.tasks[id]"
                                             " && Number(kvPage.tasks[id].completed_size) === 2048); }))")
                                  .arg(QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact)));
        EXPECT_TRUE(waitForPage(shown + QStringLiteral(" === '[]'"), 10000))
            << "not shown paused half-way: " << run(shown).toString().toStdString();
    }
    // No call reached a page that could not take it.
    for (const QString &fault : {QStringLiteral("socketTaskHandle"), QStringLiteral("ReferenceError"),
                                 QStringLiteral("TypeError")}) {
        const QStringList lines = console.linesWith(fault);
        EXPECT_EQ(lines.size(), 0) << fault.toStdString() << ", the first: " << lines.value(0).toStdString();
    }
}

// A row the page takes before its list of tasks is there (its document not read that far) is
// kept, and shown once the list is: the task gets no item it could not put in the list.
TEST_F(WebPageRoad, ARowTakenBeforeTheTaskListIsThereIsShownOnceItIs)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown")));
    const QString row = QStringLiteral("JSON.stringify({ id: 'unlisted', task_name: 'unlisted.bin', src: '/unlisted.bin', type: 1,"
                                       " status: %1, total_size: 4096, completed_size: %2, speed: 0 })");
    // The list and the words above it as a document not read that far lacks them.
    const QVariant taken = run(QStringLiteral("(function () { var list = document.getElementById('tasks');"
                                              " var note = document.getElementById('transferNote');"
                                              " list.id = 'tasks-later'; note.id = 'note-later';"
                                              " try { socketTaskHandle(%1); return 'taken'; } catch (e) { return String(e); }"
                                              " finally { list.id = 'tasks'; note.id = 'transferNote'; } })()")
                                   .arg(row.arg(1).arg(1024)));
    EXPECT_EQ(taken.toString().toStdString(), "taken");
    run(QStringLiteral("socketTaskHandle(%1); 0").arg(row.arg(2).arg(2048)));
    const QString item = QStringLiteral("document.querySelector('#tasks li[data-id=\"unlisted\"]')");
    ASSERT_TRUE(waitForPage(QStringLiteral("!!") + item, 10000));
    EXPECT_EQ(run(item + QStringLiteral(".className")).toString(), QStringLiteral("paused"));
    EXPECT_EQ(run(QStringLiteral("document.querySelectorAll('li[data-id=\"unlisted\"]').length")).toInt(), 1);
}

} // namespace
