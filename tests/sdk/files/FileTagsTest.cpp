// The tag service against the simulated box: addresses on the three routes, routed and
// direct calls, the batch add, the three list caches and the parser.

#include "sdk/core/KVEnumFile.h"
#include "sdk/files/KVTagsHandle.h"
#include "sim/box/SimBoxUserFiles.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/DeviceQueues.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using kv::test::runOnce;

KVTagsHandle *tags()
{
    return KVTagsHandle::tagsHandle();
}

// Puts each text in a QVariant of its own, so the batch add gets a QVariantList as it does
// elsewhere here, not one QVariant around a QStringList. Order and duplicates are kept, and the
// batch test relies on both.
QVariantList texts(const QStringList &list)
{
    QVariantList values;
    for (const QString &text : list)
        values.append(text);
    return values;
}

// Adds to the files world what the tag tests change themselves: the two gateway flags and the
// scripted answers of the box's file store. Tests start on the local network and pick another
// route by setting a flag or opening the tunnel.
class FileTagsTest : public kv::test::FilesWorld
{
protected:
    void SetUp() override
    {
        // The base comes first because it builds the world and sets the current device on the
        // manager.
        FilesWorld::SetUp();
        manager()->setIsSupportNetworkApi_Two(false);
    }
    void TearDown() override
    {
        // The base TearDown resets other flags of the shared manager but neither of these two, so
        // a test that ends on the gateway route would leave that route to the next one.
        manager()->setIsSupportNetworkApi_Two(false);
        manager()->setIsSupportNetworkApi(false);
        // The store is reached through world(), so this has to come before the base TearDown,
        // which takes the world down.
        world().box().userFiles().scriptBatchCodes({});
        world().box().userFiles().setAnswerDelayMs(0);
        FilesWorld::TearDown();
    }
    kv::sim::SimBoxUserFiles &store() { return world().box().userFiles(); }
    // The port is read from the running server on each call, so the expected address follows
    // whatever port the box listens on.
    QString localBase()
    {
        return QStringLiteral("http://%1:%2").arg(kv::sim::SimWorld::kBoxAddress.toString()).arg(world().box().http().port());
    }
    // Empties both logs, the box's and the cloud's, so that a count taken afterwards covers only
    // the calls made since, whichever route they took.
    void clearRequests()
    {
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
    }
    // Works on a copy of the parsed body and drops two keys that the tests do not predict, so the
    // rest can be compared as a whole map. An unexpected extra key then fails the comparison. A
    // body that is not a JSON object gives an empty map.
    static QVariantMap sentBody(const kv::sim::HttpRequest &request)
    {
        QVariantMap body = bodyOf(request);
        body.remove(QStringLiteral("kid"));
        body.remove(QStringLiteral("ssig"));
        return body;
    }
};

// Only builds addresses and sends nothing, so each route can be checked by switching flags on the
// same URL object.
TEST_F(FileTagsTest, AddressesOnTheThreeRoutes)
{
    KVTagsURL *urls = tags()->tagsURL();
    // The general gateway flag alone does not choose the gateway here.
    manager()->setIsSupportNetworkApi(true);
    // The order of the path's first two parts depends on the call: the calls with a 2 in their
    // name expect /v1/device, the others /device/v1. Making them uniform would break these checks.
    EXPECT_EQ(urls->editTags2().toString(), localBase() + QStringLiteral("/v1/device/users/user/tags?opt=edit"));
    EXPECT_EQ(urls->getTagsList().toString(), localBase() + QStringLiteral("/device/v1/users/user/tags?opt=get"));
    EXPECT_EQ(urls->addFilesTagsList().toString(), localBase() + QStringLiteral("/device/v1/users/user/files?opt=add_tags"));
    EXPECT_EQ(urls->getFileUnTags2List().toString(),
              localBase() + QStringLiteral("/v1/device/users/user/files/file?opt=get_untags"));

    manager()->setIsSupportNetworkApi(false);
    manager()->setIsSupportNetworkApi_Two(true);
    // On the gateway the action is the last part of the path instead of an opt parameter: get_tags
    // ends the path, and the query carries only the token and the device id.
    const QString gateway = KVHttpURL::shareInstance()->proServersDomen() + QStringLiteral("/gateway/api");
    // The signed-in token is tok+files&1. Its + must travel as %2B and its & as %26, which gives
    // tok%2Bfiles%261, where the last 1 is the token's own. A bare & would end the parameter
    // early.
    const QString query = QStringLiteral("?accessToken=tok%2Bfiles%261&deviceId=") + world().box().deviceId();
    EXPECT_EQ(urls->getTagsFileList().toString(QUrl::FullyEncoded),
              gateway + QStringLiteral("/device/v1/users/user/tags/tag/get") + query);
    EXPECT_EQ(urls->getFileTags2List().toString(QUrl::FullyEncoded),
              gateway + QStringLiteral("/v1/device/users/user/files/file/get_tags") + query);

    // The gateway flag goes off before the tunnel opens, so that the tunnel is the only special
    // route in force for the address built next.
    manager()->setIsSupportNetworkApi_Two(false);
    enterTunnel();
    const QString tunnel = urls->delTag().toString();
    // The tunnel's local port is not known beforehand, so only the start and the end of the
    // address are compared.
    EXPECT_TRUE(tunnel.startsWith(QStringLiteral("http://127.0.0.1:"))) << tunnel.toStdString();
    EXPECT_TRUE(tunnel.endsWith(QStringLiteral("/device/v1/users/user/tags?opt=delete"))) << tunnel.toStdString();
    EXPECT_FALSE(tunnel.contains(QStringLiteral("/cloud")));
}

// Takes one tag through its whole life on each route: create, attach to a file, list its files,
// rename, read back from the file, detach, delete. Each step needs the state left by the one
// before it.
TEST_F(FileTagsTest, TagsRoundTripOnEveryRoute)
{
    enum class Road { Lan, Tunnel, Gateway };
    int round = 0;
    for (Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        SCOPED_TRACE(int(road));
        manager()->setIsSupportNetworkApi_Two(road == Road::Gateway);
        if (road == Road::Tunnel)
            enterTunnel();
        // Each round gets its own name, trip0, trip1 and trip2, so a tag left by an earlier round
        // cannot make a later one pass.
        const QString tag = QStringLiteral("trip") + QString::number(round++);
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->addTagName(tag, d); }).response->responseCode, 0);
        EXPECT_EQ(runOnce([&](KVResponseBlock d) {
                      tags()->addFileTagsWithPath(QStringLiteral("/notes.txt"), QVariantList{tag}, d);
                  }).response->responseCode,
                  0);
        // Looks into the box's own store rather than at an answer, so the gateway round also shows
        // that a call sent to the cloud reached this box.
        EXPECT_TRUE(store().tagsOf(QStringLiteral("/notes.txt")).contains(tag));

        const auto files = runOnce([&](KVResponseBlock d) { tags()->getTagsFileListWithTagName(tag, 0, 0, 20, d); });
        ASSERT_EQ(files.response->responseCode, 0);
        // value() gives an empty list when the data holds another type, so the size check also
        // catches an answer that was not turned into file objects. It has to stop the test, since
        // the next line reads the first entry.
        const auto list = files.response->responseData.value<QList<KVFileInfoPtr>>();
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0]->name, QStringLiteral("notes.txt"));
        // Totals only on the gateway route.
        if (road == Road::Gateway)
            EXPECT_EQ(files.response->responseOthetData.toMap().value(QStringLiteral("total")).toInt(), 1);
        else
            EXPECT_FALSE(files.response->responseOthetData.isValid());

        const QString renamed = tag + QStringLiteral("-new");
        // The new name is the first argument and the old one the second. Both are strings, so
        // swapping them would still compile.
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->editTagName(renamed, tag, d); }).response->responseCode, 0);
        // Reads the tags through the file, not through the tag list: the rename has to show on
        // files that already carried the tag.
        const auto fileTags = runOnce([&](KVResponseBlock d) { tags()->getFileTags2ListWithPath(QStringLiteral("/notes.txt"), 0, 20, d); });
        EXPECT_TRUE(fileTags.response->responseData.toMap().value(QStringLiteral("tag_list")).toList().contains(
            QVariantMap{{QStringLiteral("tag_name"), renamed}}));
        EXPECT_EQ(runOnce([&](KVResponseBlock d) {
                      tags()->deleteFileTagsWithPath(QStringLiteral("/notes.txt"), QVariantList{renamed}, d);
                  }).response->responseCode,
                  0);
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->delTagName(renamed, d); }).response->responseCode, 0);
        EXPECT_FALSE(store().tags().contains(renamed));
        // Runs after every round, as enterTunnel also sets the box's REST port to 1 and this puts
        // the real one back. If an assertion leaves the loop early, the base TearDown does the
        // same.
        leaveTunnel();
    }
}

TEST_F(FileTagsTest, EditOnTheLocalNetworkSendsTheNewNameAsTagName)
{
    store();
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->addTagName(QStringLiteral("old"), d); }).response->responseCode, 0);
    // Drops the request that created the tag, so the edit is the only one left to count.
    clearRequests();
    runOnce([](KVResponseBlock d) { tags()->editTagName(QStringLiteral("new"), QStringLiteral("old"), d); });
    const auto requests = world().box().http().requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].target, QStringLiteral("/v1/device/users/user/tags?opt=edit"));
    // Compares the whole map, so the body may hold these two keys and nothing else besides the
    // ones sentBody removes.
    EXPECT_EQ(sentBody(requests[0]), (QVariantMap{{QStringLiteral("tag_name"), QStringLiteral("new")},
                                                  {QStringLiteral("old_tag_name"), QStringLiteral("old")}}));
    // Comparing the full list shows that the old name is gone, not merely that the new one was
    // added beside it.
    EXPECT_EQ(store().tags(), QStringList{QStringLiteral("new")});
}

// Tells two kinds of call apart by counting tunnel probes: routed ones run a route switch before
// their request, direct ones send at once. Both kinds must send exactly one request to the box.
TEST_F(FileTagsTest, RoutedCallsSwitchFirstAndSendWhateverItSaid)
{
    using Call = std::function<void(KVResponseBlock)>;
    // The routed column is the expected number of probes as a yes or no. A call that changes kind
    // needs its row changed too.
    const struct { const char *name; bool routed; Call call; } calls[] = {
        {"tags", true, [](KVResponseBlock d) { tags()->getTagsListWithSortType(0, 0, 20, d); }},
        {"file tags", true, [](KVResponseBlock d) { tags()->getFileTagsListWithPath(QStringLiteral("/notes.txt"), 0, 20, d); }},
        {"untags", true, [](KVResponseBlock d) { tags()->getFileUnTagsListWithPath(QStringLiteral("/notes.txt"), 0, 20, d); }},
        {"tags 2", false, [](KVResponseBlock d) { tags()->getTags2ListWithSortType(0, 0, 20, d); }},
        {"untags 2", false, [](KVResponseBlock d) { tags()->getFileUnTags2ListWithPath(QStringLiteral("/notes.txt"), 0, 20, d); }},
        {"add name", false, [](KVResponseBlock d) { tags()->addTagName(QStringLiteral("n"), d); }},
    };
    // The first switch of a process that finds a tunnel arms the token renewal, which renews at
    // once through a switch of its own: let that pass before the probes are counted.
    runOnce(calls[0].call);
    // Work still running on the device queues could add a probe in the middle of a row and spoil
    // its count.
    ASSERT_TRUE(kv::test::settleDeviceQueues(*manager()));
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        // Every switch probes the box's tunnel once: a direct call never does.
        const int probes = sim->callCount(QStringLiteral("ppcDetachTutkConnectState"));
        clearRequests();
        const auto outcome = runOnce(c.call);
        EXPECT_EQ(outcome.response->responseCode, 0);
        // The counter runs on through the test, so only the difference from the value taken before
        // the call counts: exactly 1 for a routed call and 0 for a direct one.
        EXPECT_EQ(sim->callCount(QStringLiteral("ppcDetachTutkConnectState")) - probes, c.routed ? 1 : 0);
        EXPECT_EQ(world().box().http().requests().size(), 1);
    }

    // A switch that fails: the call still goes out, here through the tunnel that stands.
    enterTunnel();
    // Replaces the current device with a copy that has neither address nor tunnel id, so the
    // switch has nothing to reach. The tunnel opened just before is left standing and carries the
    // request.
    unreachableBox();
    clearRequests();
    const auto outcome = runOnce([](KVResponseBlock d) { tags()->getTagsListWithSortType(0, 0, 20, d); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(world().box().http().requests().size(), 1);
}

// Checks how a long path list is cut up: at most 100 paths per request, sent one after another,
// with a single answer to the caller at the end.
TEST_F(FileTagsTest, BatchAddSendsHundredsInOrderOneAtATime)
{
    QStringList paths;
    // Two real files take turns, so the list is full of duplicates. They must all be sent:
    // dropping repeats would leave 2 paths instead of 250.
    for (int i = 0; i < 250; ++i)
        paths.append(i % 2 ? QStringLiteral("/notes.txt") : QStringLiteral("/Photos/a.jpg"));
    // Holding each answer for a while makes an overlap visible: requests sent side by side would
    // need a second connection during the wait. With instant answers they might pass unnoticed.
    store().setAnswerDelayMs(60);
    // The maximum is a high-water mark, so it is reset to keep earlier traffic out of the check.
    world().box().http().resetMaxOpenConnections();
    clearRequests();
    const auto outcome =
        runOnce([&](KVResponseBlock d) { tags()->addFilesTagsWithPaths(texts(paths), QVariantList{QStringLiteral("t")}, d); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(outcome.response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(0));
    EXPECT_FALSE(outcome.response->responseData.isValid());
    const auto requests = world().box().http().requests();
    // 250 paths in groups of 100 make three requests of 100, 100 and 50. The count must hold
    // before the requests are read by index.
    ASSERT_EQ(requests.size(), 3);
    QStringList sentPaths;
    for (const auto &request : requests) {
        EXPECT_EQ(request.target, QStringLiteral("/device/v1/users/user/files?opt=add_tags"));
        for (const QVariant &path : bodyOf(request).value(QStringLiteral("path_list")).toList())
            sentPaths.append(path.toString());
    }
    EXPECT_EQ(bodyOf(requests[0]).value(QStringLiteral("path_list")).toList().size(), 100);
    EXPECT_EQ(bodyOf(requests[1]).value(QStringLiteral("path_list")).toList().size(), 100);
    EXPECT_EQ(bodyOf(requests[2]).value(QStringLiteral("path_list")).toList().size(), 50);
    // The paths of all requests joined in sending order must equal the input, which rules out
    // lost, repeated and reordered paths across the cuts.
    EXPECT_EQ(sentPaths, paths);
    // Each held answer came before the next request: never two connections at once.
    EXPECT_EQ(world().box().http().maxOpenConnections(), 1);

    // One code for each of the three requests, and the result the caller gets. The last failure
    // wins: 501, 0, 502 gives 502. A later success does not wipe out a failure: 0, 501, 0 still
    // gives 501. Only three zeros give 0.
    const struct { QList<int> codes; qint64 expected; } plans[] = {
        {{501, 0, 502}, 502},
        {{0, 501, 0}, 501},
        {{0, 0, 0}, 0},
    };
    store().setAnswerDelayMs(0);
    for (const auto &plan : plans) {
        store().scriptBatchCodes(plan.codes);
        clearRequests();
        const auto result =
            runOnce([&](KVResponseBlock d) { tags()->addFilesTagsWithPaths(texts(paths), QVariantList{QStringLiteral("t")}, d); });
        EXPECT_EQ(result.response->responseCode, plan.expected);
        EXPECT_EQ(result.response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(plan.expected));
        EXPECT_EQ(world().box().http().requests().size(), 3); // a failure stops nothing
    }
}

TEST_F(FileTagsTest, BatchAddRefusesWhatItCannotSend)
{
    // No path on the gateway route: -10001 before the call returns.
    manager()->setIsSupportNetworkApi_Two(true);
    // An empty list and a QVariant holding nothing are different values to the code under test,
    // and both must be refused.
    for (const QVariant &paths : {QVariant(QVariantList()), QVariant()}) {
        KVResponseInfoPtr answer;
        // Called without runOnce, so nothing waits for the answer. It can only be set at the check
        // below if the callback ran inside the call, and that also keeps the captured local
        // variable valid.
        tags()->addFilesTagsWithPaths(paths, QVariantList{QStringLiteral("t")},
                                      [&answer](const KVResponseInfoPtr &r) { answer = r; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->responseCode, -10001);
        EXPECT_EQ(answer->responseMessage, KVEnumFile::kv_errMsgFromErrCode(-10001));
    }
    manager()->setIsSupportNetworkApi_Two(false);
    clearRequests();
    // Paths that are not texts, a nil tag list: refused, nothing sent.
    const QVariant notTexts = QVariantList{QStringLiteral("/notes.txt"), 5};
    // One entry that is not a text refuses the whole list: the good path before the 5 is not sent
    // on its own.
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->addFilesTagsWithPaths(notTexts, QVariantList{}, d); }).response->responseCode,
              -10001);
    EXPECT_EQ(runOnce([&](KVResponseBlock d) {
                  tags()->addFilesTagsWithPaths(QVariantList{QStringLiteral("/notes.txt")}, QVariant(), d);
              }).response->responseCode,
              -10001);
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->addFileTagsWithPath(QStringLiteral("/notes.txt"), QVariant(), d); })
                  .response->responseCode,
              -10001);
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { tags()->deleteFileTagsWithPath(QString(), QVariantList{}, d); })
                  .response->responseCode,
              -10001);
    // Lets queued events run first, because a request sent late would otherwise be missed by the
    // check for an empty log.
    kv::test::drainEvents();
    EXPECT_TRUE(world().box().http().requests().isEmpty());
}

// Covers what gets into the list caches and what comes out: only pages at offset 0 are stored, and
// a read hits only when its request body is the same as the one that stored the page.
TEST_F(FileTagsTest, FirstPagesAreCachedByTheirWholeBody)
{
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->addTagName(QStringLiteral("red"), d); }).response->responseCode, 0);
    using Read = std::function<void(qint32 offset, qint32 len, KVResponseBlock)>;
    // Pairs each network read with the cache read that should find its page. Both take the same
    // offset and length, so a row can ask for matching or differing bodies.
    const struct { const char *name; Read list; Read cached; } lists[] = {
        {"tags", [](qint32 o, qint32 l, KVResponseBlock d) { tags()->getTagsListWithSortType(0, o, l, d); },
         [](qint32 o, qint32 l, KVResponseBlock d) { tags()->getTagsListFromCacheWithSortType(0, o, l, d); }},
        {"tags 2", [](qint32 o, qint32 l, KVResponseBlock d) { tags()->getTags2ListWithSortType(0, o, l, d); },
         [](qint32 o, qint32 l, KVResponseBlock d) { tags()->getTags2ListFromCacheWithSortType(0, o, l, d); }},
    };
    for (const auto &c : lists) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { c.list(20, 10, d); }).response->responseCode, 0);
        // Writes happen on a queue. Without this wait, the miss below could just mean that the
        // page had not been written yet.
        waitForCache();
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { c.cached(20, 10, d); }).response->responseCode, -10001);
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { c.list(0, 10, d); }).response->responseCode, 0);
        waitForCache();
        const auto hit = runOnce([&](KVResponseBlock d) { c.cached(0, 10, d); });
        ASSERT_EQ(hit.response->responseCode, 0);
        EXPECT_EQ(hit.response->responseData.toMap().value(QStringLiteral("tag_list")).toList(),
                  (QVariantList{QVariantMap{{QStringLiteral("tag_name"), QStringLiteral("red")}}}));
        // Only the length differs, 11 instead of 10, and that is enough for another key. The cache
        // does not cut or extend a stored page to fit.
        const auto otherLen = runOnce([&](KVResponseBlock d) { c.cached(0, 11, d); });
        EXPECT_EQ(otherLen.response->responseCode, -10001);
        // A cache miss shares the code -10001 with a refused batch add but carries an empty
        // message, whereas the refusal has the message for its code.
        EXPECT_TRUE(otherLen.response->responseMessage.isEmpty());
        EXPECT_FALSE(otherLen.response->responseData.isValid());
    }

    // An empty first page is stored as an empty text and reads back as a miss.
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsListWithSortType(0, 5, 10, d); }).response->responseCode, 0);
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->delTagName(QStringLiteral("red"), d); }).response->responseCode, 0);
    // This has the same body as the first page stored in the loop above, which held red. The miss
    // that follows shows that the old page is no longer served once the list is empty.
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsListWithSortType(0, 0, 10, d); }).response->responseCode, 0);
    waitForCache();
    EXPECT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsListFromCacheWithSortType(0, 0, 10, d); }).response->responseCode,
              -10001);

    // Files of a tag: the raw list is stored and parsed again on the way out.
    ASSERT_EQ(runOnce([](KVResponseBlock d) {
                  tags()->addFileTagsWithPath(QStringLiteral("/Photos/a.jpg"), QVariantList{QStringLiteral("blue")}, d);
              }).response->responseCode,
              0);
    ASSERT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsFileListWithTagName(QStringLiteral("blue"), 0, 0, 10, d); })
                  .response->responseCode,
              0);
    waitForCache();
    const auto files = runOnce(
        [](KVResponseBlock d) { tags()->getTagsFileListFromCacheWithTagName(QStringLiteral("blue"), 0, 0, 10, d); });
    ASSERT_EQ(files.response->responseCode, 0);
    // The cache read hands out the same type as the network read, a list of file objects, so a
    // caller can treat both alike.
    const auto list = files.response->responseData.value<QList<KVFileInfoPtr>>();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->fileType, 3u);

    // A cached text of the wrong JSON kind is a miss.
    const QVariantMap body{{QStringLiteral("sort_type"), 0}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 10}};
    KVPPCEngine::cachePageDataWithKey(KVTagsHandle::cacheSortTagsListKeyWithParam(body), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsListFromCacheWithSortType(0, 0, 10, d); }).response->responseCode,
              -10001);
}

// The box answers with code 0 but with a text and an object where the lists should be. The calls
// still succeed, and nothing may be stored for a later cache read.
TEST_F(FileTagsTest, RepliesWithoutTheirListCacheNothing)
{
    kv::sim::RouteScript script;
    script.response = kv::sim::HttpResponse::json(R"({"error_code":0,"data":{"tag_list":"oops","file_list":{}}})");
    // Routes are scripted by path without the query. The tag list and the files of a tag have
    // different paths, so the one reply is set on both.
    world().box().http().script(QStringLiteral("/device/v1/users/user/tags"), script);
    world().box().http().script(QStringLiteral("/device/v1/users/user/tags/tag"), script);
    const auto list = runOnce([](KVResponseBlock d) { tags()->getTagsListWithSortType(0, 0, 10, d); });
    EXPECT_EQ(list.response->responseCode, 0);
    // The tag list is passed on as it came, text and all, while the files call goes through the
    // parser and gives an empty list.
    EXPECT_EQ(list.response->responseData.toMap().value(QStringLiteral("tag_list")), QVariant(QStringLiteral("oops")));
    const auto files = runOnce([](KVResponseBlock d) { tags()->getTagsFileListWithTagName(QStringLiteral("x"), 0, 0, 10, d); });
    EXPECT_EQ(files.response->responseCode, 0);
    EXPECT_TRUE(files.response->responseData.value<QList<KVFileInfoPtr>>().isEmpty());
    // Gives a wrongly queued write time to land, so the misses below show that nothing was stored.
    waitForCache();
    EXPECT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsListFromCacheWithSortType(0, 0, 10, d); }).response->responseCode,
              -10001);
    EXPECT_EQ(runOnce([](KVResponseBlock d) { tags()->getTagsFileListFromCacheWithTagName(QStringLiteral("x"), 0, 0, 10, d); })
                  .response->responseCode,
              -10001);
}

TEST_F(FileTagsTest, GatewayTotalsDefaultToZeroText)
{
    manager()->setIsSupportNetworkApi_Two(true);
    kv::sim::RouteScript script;
    script.response = kv::sim::HttpResponse::json(R"({"error_code":0,"data":{"file_list":[]}})");
    // On this route the request goes to the cloud's server, so the script belongs there and not on
    // the box.
    world().cloud().http().script(QStringLiteral("/gateway/api/device/v1/users/user/tags/tag/get"), script);
    const auto outcome = runOnce([](KVResponseBlock d) { tags()->getTagsFileListWithTagName(QStringLiteral("x"), 0, 0, 10, d); });
    ASSERT_EQ(outcome.response->responseCode, 0);
    // With no totals in the reply, both keys are still present, each as the text "0". The round
    // trip test reads total with toInt, which takes a number or a text.
    EXPECT_EQ(outcome.response->responseOthetData,
              QVariant(QVariantMap{{QStringLiteral("total"), QStringLiteral("0")}, {QStringLiteral("dir"), QStringLiteral("0")}}));
}

// The parser is static and works on plain values, so this test needs no simulated world.
TEST(FileTagsParserTest, RowsBecomeFiles)
{
    const QVariantList rows{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/A/b.jpg")}, {QStringLiteral("mtime"), 1234},
                    {QStringLiteral("size"), 9}, {QStringLiteral("lp_value"), 1}, {QStringLiteral("is_favorites"), 1}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/A/Dir")}, {QStringLiteral("is_dir"), 1},
                    {QStringLiteral("lp_value"), 1}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/c.mp4")}, {QStringLiteral("duration"), 61}},
        QStringLiteral("not a row"),
    };
    const auto files = KVTagsHandle::parserTagsListDir(rows);
    // The row that is not a map still counts: four rows give four files, so an entry's index in
    // the result matches its row.
    ASSERT_EQ(files.size(), 4);
    EXPECT_EQ(files[0]->name, QStringLiteral("b.jpg"));
    // The single mtime value of the row fills both fields, date and mtime.
    EXPECT_EQ(files[0]->date, 1234u);
    EXPECT_EQ(files[0]->mtime, 1234u);
    EXPECT_TRUE(files[0]->isLivePhoto);
    EXPECT_EQ(files[0]->isFavorites, 1);
    EXPECT_EQ(files[1]->fileType, 6u);
    // The folder row carries the same lp_value of 1 as the picture, yet only the picture becomes a
    // live photo.
    EXPECT_FALSE(files[1]->isLivePhoto);
    EXPECT_EQ(files[2]->videoDuration, 61u);
    // Anything that is not a list, whether no value or a plain text, gives an empty result.
    EXPECT_TRUE(KVTagsHandle::parserTagsListDir(QVariant()).isEmpty());
    EXPECT_TRUE(KVTagsHandle::parserTagsListDir(QStringLiteral("x")).isEmpty());
}

} // namespace
