// The file REST calls against the simulated box and cloud: the three reachings, the page
// cache and its twins, the signed calls, the address service and missing arguments.

#include "sdk/files/KVNormalDataRestApiHandle.h"
#include "sdk/files/KVNormaDataURL.h"
#include "sdk/files/KVPageCache.h"
#include "sim/box/SimBoxFileRest.h"
#include "tests/sdk/files/FilesWorld.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

using H = KVNormalDataRestApiHandle;
using kv::test::runOnce;

H *handle()
{
    return H::normalDataHandle();
}

// QVariant::value() gives a default-constructed pointer when the response holds nothing or another
// type, so a caller that reads the page's fields has to test the pointer first.
KVFileListResponsePtr pageOf(const KVResponseInfoPtr &response)
{
    return response->responseData.value<KVFileListResponsePtr>();
}

// A null page and a page without a file list both come out as an empty list. Two broken answers
// would therefore compare equal, which is why the test that compares live and cached names first
// checks that the live list is not empty.
QStringList namesOf(const KVFileListResponsePtr &page)
{
    QStringList names;
    if (page && page->fileList) {
        for (const auto &file : *page->fileList)
            names.append(file->name);
    }
    return names;
}

// The two helpers pass identical fixed arguments, so that a live listing and its cached twin
// arrive at the same cache key. Despite their names they take a directory of the caller's choice.
class FileRestCallsTest : public kv::test::FilesWorld
{
protected:
    // A start index of 0 asks for the first page, the one that gets cached. The fixed length of 30
    // and the default sort order reappear in the parameter map that the corrupt-cache test builds
    // by hand, so a change here has to be made there too.
    kv::test::Outcome listRoot(const QString &path, qint32 startIndex = 0, quint32 sortType = 0)
    {
        return runOnce([&](KVResponseBlock done) {
            handle()->dmNasGetFileListWithPath(path, 0, startIndex, 30, sortType, false, std::move(done));
        });
    }
    kv::test::Outcome cachedRoot(const QString &path, qint32 startIndex = 0, quint32 sortType = 0)
    {
        return runOnce([&](KVResponseBlock done) {
            handle()->dmNasGetCacheFileListWithPath(path, 0, startIndex, 30, sortType, false, std::move(done));
        });
    }
};

TEST_F(FileRestCallsTest, DirectoryPageInAllThreeReachings)
{
    enum class Road { Lan, Tunnel, Gateway };
    // The null QString stands for no path given and is sent as the root. The empty but non-null
    // text is a different case and has its own check after the loop.
    const struct { QString path; QString sent; } paths[] = {
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("Photos/"), QStringLiteral("/Photos")},
        {QString(), QStringLiteral("/")},
    };
    for (Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        // The flag is set anew in each round and leaveTunnel() ends the round, so no road inherits
        // the state of the one before it.
        manager()->setIsSupportNetworkApi(road == Road::Gateway);
        if (road == Road::Tunnel)
            enterTunnel();
        for (const auto &c : paths) {
            // Both logs are emptied so that last() below can only be a request of this one call.
            world().box().http().clearRequests();
            world().cloud().http().clearRequests();
            const auto outcome = listRoot(c.path);
            ASSERT_EQ(outcome.response->responseCode, 0) << int(road) << c.path.toStdString();
            // Through the gateway the cloud hands the call to the box.
            const auto requests = road == Road::Gateway ? world().cloud().http().requests() : world().box().http().requests();
            // last() must not be called on an empty list, so the test stops here if the call went
            // to the other server.
            ASSERT_FALSE(requests.isEmpty());
            const auto &request = requests.last();
            EXPECT_EQ(bodyOf(request).value(QStringLiteral("path")).toString(), c.sent);
            EXPECT_EQ(bodyOf(request).value(QStringLiteral("kid")).toString(), world().box().sourceToken());
            // On the gateway the operation is the last part of the path, and request.path is
            // compared because the query there carries the access token and the device id. On the
            // other two roads the operation is the opt value, so the whole target with its query
            // is compared.
            if (road == Road::Gateway)
                EXPECT_EQ(request.path, QStringLiteral("/gateway/api/v1/basic/file/get_list"));
            else
                EXPECT_EQ(request.target, QStringLiteral("/cloud/v1/basic/file?opt=get_list"));
            const QStringList names = namesOf(pageOf(outcome.response));
            if (c.sent == QLatin1String("/Photos"))
                EXPECT_EQ(names, QStringList{QStringLiteral("a.jpg")}); // the "." row is left out
            else
                EXPECT_TRUE(names.contains(QStringLiteral("Photos")));
        }
        leaveTunnel();
    }
    // An empty path is sent as it is.
    world().box().http().clearRequests();
    // The loop ends with the flag still set. Without this reset the call below would take the
    // gateway instead of going straight to the box.
    manager()->setIsSupportNetworkApi(false);
    listRoot(QStringLiteral(""));
    // Compared as a QVariant, because toString() would turn a missing path field into a text equal
    // to the empty one and hide the difference.
    EXPECT_EQ(bodyOf(world().box().http().requests().last()).value(QStringLiteral("path")), QVariant(QStringLiteral("")));
}

TEST_F(FileRestCallsTest, FirstPagesAreCachedAndTheirTwinsAnswerOnTheMainQueue)
{
    // Nothing yet: a miss.
    auto cached = cachedRoot(QStringLiteral("/Photos"));
    EXPECT_EQ(cached.response->responseCode, -10001);
    EXPECT_FALSE(cached.response->responseData.isValid());

    // Stored as "Photos/" and looked up as "/Photos/": both are normalised to /Photos before the
    // key is made, so they share one entry.
    ASSERT_EQ(listRoot(QStringLiteral("Photos/")).response->responseCode, 0);
    // Lets the page be written first; a lookup made straight after the answer could come too early
    // and miss.
    waitForCache();
    const int requests = static_cast<int>(world().box().http().requests().size());
    cached = cachedRoot(QStringLiteral("/Photos/"));
    ASSERT_EQ(cached.response->responseCode, 0);
    EXPECT_EQ(namesOf(pageOf(cached.response)), QStringList{QStringLiteral("a.jpg")});
    EXPECT_EQ(world().box().http().requests().size(), requests); // the twin never asks the box

    // Another sort order or another user misses; the second page is never stored.
    EXPECT_EQ(cachedRoot(QStringLiteral("/Photos"), 0, 2).response->responseCode, -10001);
    // Offset 30 with length 30 is the second page. The box answers it normally, and the wait gives
    // a store time to happen before the miss is checked.
    ASSERT_EQ(listRoot(QStringLiteral("/Photos"), 30).response->responseCode, 0);
    waitForCache();
    EXPECT_EQ(cachedRoot(QStringLiteral("/Photos"), 30).response->responseCode, -10001);
    // The first page of /Photos is still stored under the former user, so the miss below comes
    // from the user id in the key.
    manager()->setCloudAccountUserId(QStringLiteral("user-2"));
    EXPECT_EQ(cachedRoot(QStringLiteral("/Photos")).response->responseCode, -10001);
    // Without a user nothing is stored or found.
    manager()->setCloudAccountUserId(QString());
    ASSERT_EQ(listRoot(QStringLiteral("/")).response->responseCode, 0);
    waitForCache();
    EXPECT_EQ(cachedRoot(QStringLiteral("/")).response->responseCode, -10001);
    // Without a user the key is null, not a hash over a text with an empty user part.
    EXPECT_TRUE(H::cachePathFileListKeyWithParam({}).isNull());
}

TEST_F(FileRestCallsTest, AFailedFirstPageLeavesTheCacheAndHandsNoData)
{
    ASSERT_EQ(listRoot(QStringLiteral("/")).response->responseCode, 0);
    waitForCache();
    // The refusal carries a well-formed but empty file list beside its error code. Code that
    // looked at the data and not at error_code would hand over an empty page and overwrite the
    // stored one.
    kv::sim::RouteScript refusal;
    refusal.response = kv::sim::HttpResponse::json(R"({"error_code": 10409, "data": {"file_list": []}})");
    world().box().http().script(QStringLiteral("/cloud/v1/basic/file"), refusal);
    const auto failed = listRoot(QStringLiteral("/"));
    EXPECT_EQ(failed.response->responseCode, 10409);
    EXPECT_FALSE(failed.response->responseData.isValid());
    world().box().http().clearScripts();
    // Gives a wrong store time to land. The name notes.txt can come only from the listing made
    // first, since the refusal's list is empty.
    waitForCache();
    const auto cached = cachedRoot(QStringLiteral("/"));
    ASSERT_EQ(cached.response->responseCode, 0);
    EXPECT_TRUE(namesOf(pageOf(cached.response)).contains(QStringLiteral("notes.txt")));
}

TEST_F(FileRestCallsTest, CorruptOrEmptyCacheTextsAreMisses)
{
    // Rebuilds the parameters of cachedRoot("/"), with the same names and values. Any other field
    // or number would give another key, and the lookups below would miss for the wrong reason.
    const QVariantMap param{{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("offset"), 0},
                            {QStringLiteral("len"), 30}, {QStringLiteral("sort_type"), 0u}};
    const QString key = H::cachePathFileListKeyWithParam(param);
    // An MD5 digest of 16 bytes written in hex has 32 characters; the null key given without a
    // user would have 0.
    ASSERT_EQ(key.size(), 32);
    // One text does not parse, one is empty, and two are valid JSON but not an object. A stored
    // page has to be an object, so all four must read as a miss and not as an empty page.
    for (const QString &text : {QStringLiteral("{not json"), QStringLiteral(""), QStringLiteral("[1,2]"),
                                QStringLiteral("\"text\"")}) {
        KVPPCEngine::cachePageDataWithKey(key, text);
        EXPECT_EQ(cachedRoot(QStringLiteral("/")).response->responseCode, -10001) << text.toStdString();
    }
    // An empty data dictionary is stored as an empty text: a miss too.
    KVPageCache::savePage(key, {});
    EXPECT_EQ(cachedRoot(QStringLiteral("/")).response->responseCode, -10001);
}

TEST_F(FileRestCallsTest, KeysAreFixedRenderingsOfUserBoxAndParameters)
{
    // The two maps differ in insertion order alone. QVariantMap sorts by key, so both render as
    // {"a":"x","b":1} and lead to the same hash; with an unsorted rendering, equal calls could
    // miss each other's pages.
    QVariantMap a{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x")}};
    QVariantMap b;
    b.insert(QStringLiteral("a"), QStringLiteral("x"));
    b.insert(QStringLiteral("b"), 1);
    EXPECT_EQ(KVPageCache::renderedParam(a), QStringLiteral(R"({"a":"x","b":1})"));
    EXPECT_EQ(H::cacheAlbumListKeyWithParam(a), H::cacheAlbumListKeyWithParam(b));
    // Equal parameters must still give different keys for different lists; otherwise one twin
    // would answer with the other's page.
    EXPECT_NE(H::cacheAlbumListKeyWithParam(a), H::cacheAlbumListProKeyWithParam(a));
    // A placeholder inside an inserted value stays as it is. Filling by repeated search from the
    // start would put the box id into the user's own %@ and give
    // ud_{}_cacheGpsListKeyWithParams_%@.
    EXPECT_EQ(KVPageCache::filledFormat(QStringLiteral("%@_%@_cacheGpsListKeyWithParams_%@"),
                                        {QStringLiteral("u%@"), QStringLiteral("d"), QStringLiteral("{}")}),
              QStringLiteral("u%@_d_cacheGpsListKeyWithParams_{}"));
    // Spells out the hashed text: user, box id, list name and rendered parameters, joined by
    // underscores. A change to this form makes pages already stored unreachable.
    EXPECT_EQ(H::cacheGpsListKeyWithParams(a),
              KVSDKTools::md5ForString(kv::test::kFilesUser + u'_' + world().box().deviceId()
                                       + QStringLiteral(R"(_cacheGpsListKeyWithParams_{"a":"x","b":1})")));
}

TEST_F(FileRestCallsTest, EveryCachedListStoresItsFirstPageForItsTwin)
{
    using Call = std::function<void(bool fromCache, KVResponseBlock)>;
    // Each row makes the live call or its twin from one set of arguments, so both reach the same
    // key. Arguments edited on one side alone would turn the second lookup into a miss.
    const struct { const char *name; Call call; } cases[] = {
        {"condition", [](bool c, KVResponseBlock d) {
             const QVariant date = QVariantList(), suffixes = QVariantList{QStringLiteral("jpg")};
             c ? handle()->getCacheConditionListWithTypes(3, date, 0, suffixes, 0, 0, 30, d)
               : handle()->getConditionListWithTypes(3, date, 0, suffixes, 0, 0, 30, d);
         }},
        {"type", [](bool c, KVResponseBlock d) {
             c ? handle()->getTypeListFromCacheWithPath(QStringLiteral("/"), 0, 30, 3, 0, d)
               : handle()->getTypeListWithPath(QStringLiteral("/"), 0, 30, 3, 0, d);
         }},
        {"type pro", [](bool c, KVResponseBlock d) {
             c ? handle()->getTypeListProFromCacheWithPath(QStringLiteral("/"), 0, 30, 3, 0, d)
               : handle()->getTypeListProWithPath(QStringLiteral("/"), 0, 30, 3, 0, d);
         }},
        {"album", [](bool c, KVResponseBlock d) {
             c ? handle()->getAlbumListFromCacheWithChildCount(2, 0, 30, 0, d)
               : handle()->getAlbumListWithChildCount(2, 0, 30, 0, d);
         }},
        {"album pro", [](bool c, KVResponseBlock d) {
             c ? handle()->getAlbumListProFromCacheWithChildCount(2, 0, 30, 0, 1, d)
               : handle()->getAlbumListProWithChildCount(2, 0, 30, 0, 1, d);
         }},
        {"gps", [](bool c, KVResponseBlock d) {
             c ? handle()->getGpsListFromCacheWithStartLatitude(30, 120, 40, 130, 0, 30, d)
               : handle()->getGpsListWithStartLatitude(30, 120, 40, 130, 0, 30, d);
         }},
    };
    for (const auto &c : cases) {
        // The miss before the live call shows that the later hit comes from this row's own store.
        // It also catches two lists sharing a key: "type" and "type pro" take the same arguments,
        // so a shared key would make the second of them hit here.
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { c.call(true, d); }).response->responseCode, -10001) << c.name;
        const auto live = runOnce([&](KVResponseBlock d) { c.call(false, d); });
        ASSERT_EQ(live.response->responseCode, 0) << c.name;
        const auto page = pageOf(live.response);
        ASSERT_TRUE(page) << c.name;
        EXPECT_FALSE(namesOf(page).isEmpty()) << c.name;
        waitForCache();
        const auto cached = runOnce([&](KVResponseBlock d) { c.call(true, d); });
        ASSERT_EQ(cached.response->responseCode, 0) << c.name;
        EXPECT_EQ(namesOf(pageOf(cached.response)), namesOf(page)) << c.name;
    }
    // The album-pro call is signed in its address; its body carries the token only.
    const auto signedCall = sent(QStringLiteral("get_album_list_pro")).last();
    // The signature belongs in the query and must stay out of the body, while kid is in the body.
    // A signature placed in both would pass this check and fail the last one.
    EXPECT_FALSE(QUrlQuery(signedCall.rawQuery).queryItemValue(QStringLiteral("ssig")).isEmpty());
    EXPECT_TRUE(bodyOf(signedCall).contains(QStringLiteral("kid")));
    EXPECT_FALSE(bodyOf(signedCall).contains(QStringLiteral("ssig")));
}

TEST_F(FileRestCallsTest, SearchAttributesDatesExistenceAndChanges)
{
    const auto search = runOnce([](KVResponseBlock d) {
        handle()->searchFilesWithPath(QStringLiteral("/"), QStringLiteral("jpg"), 0, 0, 30, d);
    });
    ASSERT_EQ(search.response->responseCode, 0);
    // A search answers with a plain list of files and not with a page object, so pageOf() cannot
    // read it.
    QStringList found;
    for (const auto &file : search.response->responseData.value<QList<KVFileInfoPtr>>())
        found.append(file->name);
    EXPECT_TRUE(found.contains(QStringLiteral(".hidden.jpg"))); // a search keeps hidden names
    EXPECT_TRUE(found.contains(QStringLiteral("a.jpg")));

    const auto folder = runOnce([](KVResponseBlock d) { handle()->getFileAttributeWithPath(QStringLiteral("/Photos"), 1, d); });
    ASSERT_EQ(folder.response->responseCode, 0);
    const auto attribute = folder.response->responseData.value<KVFileAttributePtr>();
    ASSERT_TRUE(attribute);
    EXPECT_TRUE(attribute->isFolder);
    // A listing of /Photos shows a.jpg alone. This total comes from the box and does not go
    // through the listing's name filter.
    EXPECT_EQ(attribute->totalFileCount, 2);
    const auto missing = runOnce([](KVResponseBlock d) { handle()->getFileDetailWithPath(QStringLiteral("/none"), 0, d); });
    EXPECT_NE(missing.response->responseCode, 0);
    EXPECT_FALSE(missing.response->responseData.isValid());

    const auto dates = runOnce([](KVResponseBlock d) { handle()->getDateListWithYear(2024, 1, 0, 10, d); });
    ASSERT_EQ(dates.response->responseCode, 0);
    EXPECT_GE(dates.response->responseData.toMap().value(QStringLiteral("count")).toInt(), 1);
    EXPECT_FALSE(bodyOf(sent(QStringLiteral("get_date_list")).last()).contains(QStringLiteral("year")));

    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/notes.txt");
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { handle()->dmFileExistWithFileModle(file, d); }).response->responseData,
              QVariant(true));
    // The call takes a bare name. The target is built from the folder of the old path, so
    // /notes.txt and n2.txt give /n2.txt.
    const auto renamed = runOnce([&](KVResponseBlock d) { handle()->dmRenameFileWithFileInfo(file, QStringLiteral("n2.txt"), d); });
    EXPECT_EQ(renamed.response->responseCode, 0);
    EXPECT_EQ(bodyOf(sent(QStringLiteral("rename")).last()).value(QStringLiteral("des_path")), QVariant(QStringLiteral("/n2.txt")));
    // The object still holds the old path /notes.txt, which the rename has moved away. The same
    // call answered true before the rename, so the order of these steps matters.
    const auto gone = runOnce([&](KVResponseBlock d) { handle()->dmFileExistWithFileModle(file, d); });
    EXPECT_EQ(gone.response->responseData, QVariant(false));
    // A failing existence test answers false and keeps its code.
    kv::sim::RouteScript refusal;
    // The data says true next to an error code, so an answer read from the data alone would be
    // wrong. Unlike a failed listing, which hands over no data, this call still delivers a value.
    refusal.response = kv::sim::HttpResponse::json(R"({"error_code": 10405, "data": {"is_exist": true}})");
    world().box().http().script(QStringLiteral("/cloud/v1/basic/file"), refusal);
    const auto refused = runOnce([&](KVResponseBlock d) { handle()->dmFileExistWithFileModle(file, d); });
    EXPECT_EQ(refused.response->responseCode, 10405);
    EXPECT_EQ(refused.response->responseData, QVariant(false));
    // Creating a folder and hiding an album use the same route, so a script left in place would
    // refuse them as well.
    world().box().http().clearScripts();

    auto folderInfo = std::make_shared<KVFileInfo>();
    folderInfo->path = QStringLiteral("/New");
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { handle()->dmCreateFileWithFileInfo(folderInfo, d); }).response->responseCode, 0);
    // Looks at the box's storage itself, so a success code without a created folder does not pass.
    EXPECT_TRUE(QFileInfo(world().box().storageRoot() + QStringLiteral("/New")).isDir());

    const auto hidden = runOnce([](KVResponseBlock d) {
        handle()->hideAlbumList(QStringList{QStringLiteral("/Photos")}, true, d);
    });
    EXPECT_EQ(hidden.response->responseCode, 0);
    EXPECT_EQ(world().box().fileRest().hiddenAlbums(), QStringList{QStringLiteral("/Photos")});
}

TEST_F(FileRestCallsTest, TheAddressServiceGetsNoBoxFields)
{
    const auto answer = runOnce([](KVResponseBlock d) {
        handle()->acquireFileHttpPathsWithOriginPaths(QStringList{QStringLiteral("/notes.txt")}, d);
    });
    ASSERT_EQ(answer.response->responseCode, 0);
    const QVariantMap pathMap = answer.response->responseData.toMap().value(QStringLiteral("pathMap")).toMap();
    EXPECT_TRUE(pathMap.contains(QStringLiteral("/notes.txt")));
    const QVariantMap body = bodyOf(sent(QStringLiteral("downloadUrls")).last());
    // Comparing the full key list makes an added kid or other box field fail the test, which a
    // check for paths alone would not.
    EXPECT_EQ(body.keys(), QStringList{QStringLiteral("paths")});
    EXPECT_TRUE(KVNormaDataURL().acquireFileHttpPaths().startsWith(world().box().http().baseUrl()));
}

TEST_F(FileRestCallsTest, MissingObjectArgumentsAreRefusedBeforeSending)
{
    // Both servers are counted, because some of these calls go to the box and others, such as
    // deleteFileList, to the cloud.
    const int before = static_cast<int>(world().box().http().requests().size() + world().cloud().http().requests().size());
    const KVFileInfoPtr noPath = std::make_shared<KVFileInfo>();
    // Missing takes several forms here: an invalid QVariant, a null QString, a null pointer, an
    // object without a path and an empty optional. An empty but present value is another matter;
    // an empty directory path, for example, is sent.
    const std::function<void(KVResponseBlock)> calls[] = {
        [](KVResponseBlock d) { handle()->getConditionListWithTypes(3, QVariant(), 0, QVariantList(), 0, 0, 30, d); },
        [](KVResponseBlock d) { handle()->getCacheConditionListWithTypes(3, QVariantList(), 0, QVariant(), 0, 0, 30, d); },
        [](KVResponseBlock d) { handle()->getTypeListWithPath(QString(), 0, 30, 3, 0, d); },
        [](KVResponseBlock d) { handle()->getTypeListProWithPath(QString(), 0, 30, 3, 0, d); },
        [](KVResponseBlock d) { handle()->searchFilesWithPath(QStringLiteral("/"), QString(), 0, 0, 30, d); },
        [](KVResponseBlock d) { handle()->searchFilesWithPath(QString(), QStringLiteral("a"), 0, 0, 30, d); },
        [&](KVResponseBlock d) { handle()->dmCreateFileWithFileInfo(noPath, d); },
        [&](KVResponseBlock d) { handle()->dmFileExistWithFileModle(nullptr, d); },
        [&](KVResponseBlock d) { handle()->dmRenameFileWithFileInfo(noPath, QStringLiteral("x"), d); },
        [&](KVResponseBlock d) { handle()->deleteFileList(QList<KVFileInfoPtr>{noPath}, d); },
        [](KVResponseBlock d) { handle()->hideAlbumList(std::nullopt, true, d); },
        [](KVResponseBlock d) { handle()->acquireFileHttpPathsWithOriginPaths(std::nullopt, d); },
    };
    for (const auto &call : calls) {
        const auto outcome = runOnce(call);
        EXPECT_EQ(outcome.response->responseCode, -10001);
    }
    // The code -10001 is also that of a cache miss, so it does not prove by itself that nothing
    // was sent; the unchanged total does.
    EXPECT_EQ(world().box().http().requests().size() + world().cloud().http().requests().size(), before);
}

TEST_F(FileRestCallsTest, CloudTasksGoToTheCloudWhateverTheRoute)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/notes.txt");
    const auto accepted = runOnce([&](KVResponseBlock d) { handle()->deleteFileList(QList<KVFileInfoPtr>{file}, d); });
    ASSERT_EQ(accepted.response->responseCode, 0);
    // Code 0 means that the task was accepted. Its progress is asked for separately with this id,
    // so the id must not be empty.
    const QString taskId = accepted.response->responseData.toMap().value(QStringLiteral("taskId")).toString();
    EXPECT_FALSE(taskId.isEmpty());
    const auto request = sent(QStringLiteral("deleteFileList")).last();
    EXPECT_EQ(request.target, QStringLiteral("/ota/v1/device/deleteFileList")); // no query off the gateway
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { handle()->queryTaskProgressWithTaskId(taskId, d); })
                  .response->responseData.toMap().value(QStringLiteral("status")).toInt(),
              2);
    const auto details = runOnce([](KVResponseBlock d) {
        handle()->getFileListDetailWithPaths(QStringList{QStringLiteral("/Photos")}, d);
    });
    ASSERT_EQ(details.response->responseCode, 0);
    const QString detailId = details.response->responseData.toMap().value(QStringLiteral("taskId")).toString();
    // Cancelled before its progress is asked, so that the status below is 3; the delete task,
    // which was not cancelled, reported 2.
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { handle()->cancelFileListDetailTaskWithTaskId(detailId, d); })
                  .response->responseCode, 0);
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { handle()->queryFileListDetailProgressWithTaskId(detailId, d); })
                  .response->responseData.toMap().value(QStringLiteral("status")).toInt(),
              3);
    EXPECT_EQ(world().cloudFileTasks().cancelledTasks(), QStringList{detailId});
}

TEST_F(FileRestCallsTest, AddressesFollowTheRouteOfTheMoment)
{
    KVNormaDataURL urls;
    const QString lan = lanBase();
    const QString cloud = world().cloud().http().baseUrl();
    // The token is percent-encoded, since a character such as & in it would otherwise end the
    // value early. The addresses are compared whole, so the order of token and device id counts.
    const QString suffix = QStringLiteral("?accessToken=") + QString::fromLatin1(QUrl::toPercentEncoding(kv::test::kFilesAccessToken))
        + QStringLiteral("&deviceId=") + world().box().deviceId();
    // The getters are stored as functions because each address has to be built after the flag is
    // set; a string taken here would freeze the route. toString() brings the QUrl getters to the
    // same type as the QString ones.
    const struct { const char *name; std::function<QString()> get; const char *operation; } device[] = {
        {"list", [&] { return urls.getFileList().toString(); }, "get_list"},
        {"condition", [&] { return urls.getConditionList().toString(); }, "get_condition_list"},
        {"dates", [&] { return urls.getDateList().toString(); }, "get_date_list"},
        {"search", [&] { return urls.searchFileURL().toString(); }, "search"},
        {"attr", [&] { return urls.getFileAttr().toString(); }, "get_file_attr"},
        {"detail", [&] { return urls.getFileDetail().toString(); }, "get_attr"},
        {"exist", [&] { return urls.fileIsExistUrl().toString(); }, "is_exist"},
        {"mkdir", [&] { return urls.mkdirUrl().toString(); }, "mkdir"},
        {"gps", [&] { return urls.getGpsList().toString(); }, "get_gps_list"},
        {"album", [&] { return urls.getAlbumList().toString(); }, "get_album_list"},
        {"type", [&] { return urls.getTypeList().toString(); }, "get_type_list"},
        {"album pro", [&] { return urls.getAlbumListPro(); }, "get_album_list_pro"},
        {"type pro", [&] { return urls.getTypeListPro(); }, "get_type_list_pro"},
        {"hide", [&] { return urls.hidAlbumList(); }, "hide_album_list"},
        {"rename", [&] { return urls.renameFile(); }, "rename"},
    };
    for (const auto &c : device) {
        // For get_list the ending is /v1/basic/file?opt=get_list on the LAN and
        // /gateway/api/v1/basic/file/get_list plus the suffix at the cloud: the operation moves
        // from the query into the path.
        manager()->setIsSupportNetworkApi(false);
        EXPECT_EQ(c.get(), lan + QStringLiteral("/v1/basic/file?opt=") + QLatin1String(c.operation)) << c.name;
        manager()->setIsSupportNetworkApi(true);
        EXPECT_EQ(c.get(), cloud + QStringLiteral("/gateway/api/v1/basic/file/") + QLatin1String(c.operation) + suffix)
            << c.name;
    }
    const struct { const char *name; std::function<QUrl()> get; const char *path; } tasks[] = {
        {"detail", [&] { return urls.getFileListDetail(); }, "/ota/v1/device/getListDetail"},
        {"detail progress", [&] { return urls.queryFileListDetail(); }, "/ota/v1/device/queryListDetailProgress"},
        {"detail cancel", [&] { return urls.canelFileListDetail(); }, "/ota/v1/device/cancelListDetailTask"},
        {"delete", [&] { return urls.deleteFileList(); }, "/ota/v1/device/deleteFileList"},
        {"delete progress", [&] { return urls.queryTaskProgress(); }, "/ota/v1/device/queryRecycleProgress"},
        {"cancel", [&] { return urls.cancelTask(); }, "/ota/v1/device/cancelTask"},
    };
    for (const auto &c : tasks) {
        // Host and path of a task address are the cloud's in both states; the flag decides just
        // whether token and device id are appended.
        manager()->setIsSupportNetworkApi(false);
        EXPECT_EQ(c.get().toString(), cloud + QLatin1String(c.path)) << c.name;
        manager()->setIsSupportNetworkApi(true);
        EXPECT_EQ(c.get().toString(), cloud + QLatin1String(c.path) + suffix) << c.name;
    }
    // The bit-rate address has no operation separator; the gateway wins over an open tunnel.
    manager()->setIsSupportNetworkApi(false);
    EXPECT_EQ(urls.bitrateSupportList(), lan + QStringLiteral("/v1/device/users/user/files/file/get_bit_rate"));
    EXPECT_EQ(urls.acquireFileHttpPaths(), lan + QStringLiteral("/v1/file?opt=downloadUrls"));
    // The flag is still off here, which is what lets the tunnel take effect. Its sign is a
    // loopback address, compared without the port number.
    enterTunnel();
    EXPECT_TRUE(urls.searchFileURL().toString().startsWith(QStringLiteral("http://127.0.0.1:")));
    // The tunnel is still open at this point; closing it first would leave the order of precedence
    // untested.
    manager()->setIsSupportNetworkApi(true);
    EXPECT_EQ(urls.searchFileURL().toString(), cloud + QStringLiteral("/gateway/api/v1/basic/file/search") + suffix);
    EXPECT_EQ(urls.bitrateSupportList(), cloud + QStringLiteral("/gateway/api/v1/device/users/user/files/file/get_bit_rate") + suffix);
}

} // namespace

