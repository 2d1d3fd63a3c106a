// The transfer panel draws a task's item again only when its row changes what the item shows:
// a row that changes one thing the item shows has the item show what a new item for that row
// shows, whether the row comes in a listing read again or pushed by the service in a burst; a
// row, listed or pushed, that changes nothing shown leaves the item and all in it untouched (the
// service pushes rows many times a second and the list may hold ten thousand tasks). Normal build only
// (the reason is beside KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"

#include <map>
#include <string>

namespace {
using kv::test::WebPageRoad;

// A row of a task, as the service gives it: `status` and `fields` (a script object's members)
// over a paused download of 1 KiB of 4 KiB.
QString rowScript(const QString &id, const char *fields)
{
    return QStringLiteral("Object.assign({ id: '%1', task_name: 'x.bin', src: '/x.bin', des: '/home/u/Downloads', type: 0,"
                          " status: 2, total_size: 4096, completed_size: 1024, speed: 0 }, %2)")
        .arg(id, QLatin1String(fields));
}

TEST_F(WebPageRoad, AnItemIsDrawnAgainExactlyWhenWhatItShowsChanges)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    // The service's list is the case's own, and the client's word that tasks came or went is
    // kept from the page: a reading it started would take the pushed rows, which the case's
    // list lacks, for tasks gone.
    run(QStringLiteral(
        "window.kvListed = []; window.kvRealCall = kvPage.call;"
        " var answered = function (operation, reply) { kvPage.log.push({ kind: 'reply', operation: operation, reply: reply });"
        "   return Promise.resolve(reply); };"
        " kvPage.call = function (operation, args) {"
        "   if (operation === 'get_list') { return answered(operation, [0, '', JSON.stringify({ task_list:"
        "     kvListed.slice(args.offset, args.offset + args.len) })]); }"
        "   if (operation === 'get_count_by_type') { return answered(operation, [0, '', JSON.stringify({ count: kvListed.length })]); }"
        "   return kvRealCall.call(kvPage, operation, args); };"
        " (function () { var handle = window.socketTaskHandle;"
        "   window.socketTaskHandle = function (text) { if (text !== '{\"code\":1}') { handle(text); } }; })();"
        // All an item shows: its state, and every element in it with its texts and attributes
        // (a bar's value and most, a title, the folder).
        " window.kvFace = function (id) { var li = document.querySelector('#tasks li[data-id=\"' + id + '\"]');"
        "   return li ? li.className + ' ' + li.innerHTML : 'no item'; };"
        // What was written in each item since it was last asked.
        " window.kvWritten = {}; var note = function (records) { records.forEach(function (r) {"
        "   var at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;"
        "   var li = at && at.closest('#tasks li'); if (li) {"
        "     (kvWritten[li.dataset.id] = kvWritten[li.dataset.id] || []).push(r.type + ' ' + (r.attributeName || at.className)); } }); };"
        " window.kvWatch = new MutationObserver(note);"
        " kvWatch.observe(document.getElementById('tasks'), { subtree: true, childList: true, attributes: true, characterData: true });"
        " window.kvWrittenIn = function (id) { note(kvWatch.takeRecords()); return (kvWritten[id] || []).join(', '); };"
        // Each item and every element in it, to tell later whether any was made anew.
        " window.kvMade = {}; window.kvRemember = function (id) { var li = document.querySelector('#tasks li[data-id=\"' + id + '\"]');"
        "   kvMade[id] = li ? [li].concat(Array.prototype.slice.call(li.querySelectorAll('*'))) : []; };"
        " window.kvSameElements = function (id) { var li = document.querySelector('#tasks li[data-id=\"' + id + '\"]');"
        "   var now = li ? [li].concat(Array.prototype.slice.call(li.querySelectorAll('*'))) : [];"
        "   return now.length === kvMade[id].length && now.every(function (e, i) { return e === kvMade[id][i]; }); }; 0"));

    struct Change
    {
        const char *field;
        const char *before; // the row's own members
        const char *after;  // the field changed
    };
    // Each field an item shows, changed alone, on a row that shows it.
    const Change shown[] = {
        {"status", "{ status: 0 }", "{ status: 2 }"},
        {"completed_size", "{}", "{ completed_size: 2048 }"},
        {"total_size", "{}", "{ total_size: 8192 }"},
        {"err_no", "{ status: 4, err_no: 10320 }", "{ err_no: 10322 }"},
        {"errorCode", "{ status: 4, errorCode: 10320 }", "{ errorCode: 10324 }"},
        {"task_name", "{}", "{ task_name: 'y.bin' }"},
        {"src", "{}", "{ src: '/in/x.bin' }"},
        {"des", "{ status: 3, completed_size: 4096 }", "{ des: '/home/u/Elsewhere' }"},
        {"type", "{}", "{ type: 1 }"},
        {"speed", "{ status: 0 }", "{ speed: 5000 }"},
        {"began_again", "{ status: 0 }", "{ began_again: 10327 }"},
        {"waiting_box", "{ status: 0 }", "{ waiting_box: 1 }"},
    };
    // Fields of the service's rows that no item shows, changed alone (a list given again is
    // another list of the same items), on finished downloads: an item drawn again that has
    // nothing new to show still writes where its file landed, so its drawing is seen.
    const Change unshown[] = {
        {"completed_date", "{ status: 3, completed_size: 4096, completed_date: 1700000000 }", "{ completed_date: 1700000009 }"},
        {"completed_files", "{ status: 3, completed_size: 4096, is_dir: 1, completed_files: 2, total_files: 3 }",
         "{ completed_files: 3 }"},
        {"err_list", "{ status: 3, completed_size: 4096, err_list: [] }", "{ err_list: [] }"},
        // Counted for the word over the list on tasks the quit stopped; no item says it.
        {"paused_at_quit", "{ status: 3, completed_size: 4096, paused_at_quit: 0 }", "{ paused_at_quit: 1 }"},
    };
    const auto before = [](const QString &id, const char *row) { return rowScript(id, row); };
    const auto after = [](const QString &id, const char *row, const char *change) {
        return QStringLiteral("Object.assign(%1, %2)").arg(rowScript(id, row), QLatin1String(change));
    };
    // The changed row under an id of its own, drawn from the first as a new item.
    const auto fresh = [](const char *field) { return QStringLiteral("new-%1").arg(QLatin1String(field)); };
    const auto listed = [](const char *field) { return QStringLiteral("listed-%1").arg(QLatin1String(field)); };
    const auto pushed = [](const char *field) { return QStringLiteral("pushed-%1").arg(QLatin1String(field)); };
    const auto face = [this](const QString &id) { return run(QStringLiteral("kvFace('%1')").arg(id)).toString().toStdString(); };

    // The first listing: each row as it was, and each changed row as a new task.
    QStringList first;
    QStringList second;
    for (const auto &c : shown) {
        first << before(listed(c.field), c.before) << after(fresh(c.field), c.before, c.after);
        second << after(listed(c.field), c.before, c.after) << after(fresh(c.field), c.before, c.after);
    }
    for (const auto &c : unshown) {
        first << before(listed(c.field), c.before);
        second << after(listed(c.field), c.before, c.after);
    }
    run(QStringLiteral("kvListed = [%1]; 0").arg(first.join(QStringLiteral(", "))));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    std::map<std::string, std::string> faceBefore;
    for (const auto &c : shown) {
        faceBefore[c.field] = face(listed(c.field));
        ASSERT_NE(faceBefore[c.field], face(fresh(c.field))) << c.field << ": the case changes nothing the item shows";
    }
    for (const auto &c : unshown) {
        faceBefore[c.field] = face(listed(c.field));
        ASSERT_NE(faceBefore[c.field], "no item") << c.field;
        run(QStringLiteral("kvRemember('%1'); kvWrittenIn('%1'); kvWritten['%1'] = []; 0").arg(listed(c.field)));
    }

    // The listing read again, each row changed.
    run(QStringLiteral("kvListed = [%1]; 0").arg(second.join(QStringLiteral(", "))));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    for (const auto &c : shown) {
        SCOPED_TRACE(std::string("listed again, ") + c.field + " changed");
        EXPECT_EQ(face(listed(c.field)), face(fresh(c.field)));
    }
    for (const auto &c : unshown) {
        SCOPED_TRACE(std::string("listed again, ") + c.field + " changed");
        EXPECT_EQ(face(listed(c.field)), faceBefore[c.field]);
        EXPECT_EQ(run(QStringLiteral("kvWrittenIn('%1')").arg(listed(c.field))).toString().toStdString(), "");
        EXPECT_TRUE(run(QStringLiteral("kvSameElements('%1')").arg(listed(c.field))).toBool());
    }

    // Pushed: each row as it was, then in one burst each again a few times and each changed,
    // as the service pushes rows many at a time.
    QStringList rows;
    for (const auto &c : shown)
        rows << before(pushed(c.field), c.before);
    run(QStringLiteral("[%1].forEach(function (row) { socketTaskHandle(JSON.stringify(row)); }); 0")
            .arg(rows.join(QStringLiteral(", "))));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0")));
    for (const auto &c : shown)
        ASSERT_EQ(face(pushed(c.field)), faceBefore[c.field]) << c.field;
    QStringList burst;
    for (int again = 0; again < 4; ++again)
        burst << rows;
    for (const auto &c : shown)
        burst << after(pushed(c.field), c.before, c.after);
    run(QStringLiteral("[%1].forEach(function (row) { socketTaskHandle(JSON.stringify(row)); }); 0")
            .arg(burst.join(QStringLiteral(", "))));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0")));
    for (const auto &c : shown) {
        SCOPED_TRACE(std::string("pushed, ") + c.field + " changed");
        EXPECT_EQ(face(pushed(c.field)), face(fresh(c.field)));
    }

    // Pushed again as they are, or changed in what no item shows: each alone (drawn in the
    // turn that pushed it, as the service's rows mostly come), then all in one burst (drawn on
    // later turns), and no item is drawn again.
    QStringList same;
    QStringList changedUnshown;
    QStringList unchangedIds;
    for (const auto &c : shown) {
        same << after(pushed(c.field), c.before, c.after);
        unchangedIds << pushed(c.field);
    }
    rows.clear();
    for (const auto &c : unshown) {
        rows << before(pushed(c.field), c.before);
        changedUnshown << after(pushed(c.field), c.before, c.after);
        unchangedIds << pushed(c.field);
    }
    const auto pushOneByOne = [this](const QStringList &texts) {
        for (const QString &row : texts)
            run(QStringLiteral("socketTaskHandle(JSON.stringify(%1)); 0").arg(row));
        return waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0"));
    };
    ASSERT_TRUE(pushOneByOne(rows));
    for (const auto &c : unshown)
        faceBefore[c.field] = face(pushed(c.field));
    for (const QString &id : unchangedIds)
        run(QStringLiteral("kvRemember('%1'); kvWrittenIn('%1'); kvWritten['%1'] = []; 0").arg(id));
    ASSERT_TRUE(pushOneByOne(same + changedUnshown));
    burst.clear();
    for (int again = 0; again < 4; ++again)
        burst << same << changedUnshown;
    run(QStringLiteral("[%1].forEach(function (row) { socketTaskHandle(JSON.stringify(row)); }); 0")
            .arg(burst.join(QStringLiteral(", "))));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.itemsToDraw() === 0")));
    for (const auto &c : shown) {
        SCOPED_TRACE(std::string("pushed again, ") + c.field + " as it was");
        EXPECT_EQ(face(pushed(c.field)), face(fresh(c.field)));
    }
    for (const auto &c : unshown) {
        SCOPED_TRACE(std::string("pushed, ") + c.field + " changed");
        EXPECT_EQ(face(pushed(c.field)), faceBefore[c.field]);
    }
    for (const QString &id : unchangedIds) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(run(QStringLiteral("kvWrittenIn('%1')").arg(id)).toString().toStdString(), "");
        EXPECT_TRUE(run(QStringLiteral("kvSameElements('%1')").arg(id)).toBool());
    }
}

} // namespace
