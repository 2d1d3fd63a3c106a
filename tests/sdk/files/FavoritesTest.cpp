// Favourites against the simulated box: the list and its cache, path selection, batched
// add and cancel, addresses and routing.

#include "sdk/core/KVEnumFile.h"
#include "sdk/files/KVFavoritesHandle.h"
#include "sim/box/SimBoxUserFiles.h"
#include "tests/sdk/files/FilesWorld.h"

#include <gtest/gtest.h>

namespace {

using kv::test::runOnce;

KVFavoritesHandle *favorites()
{
    return KVFavoritesHandle::favoritesHandle();
}

// The tests use 0 for an unmarked file, 1 for a marked one and 2 for a state that neither adding
// nor cancelling picks up.
KVFileInfoPtr item(const QString &path, qint32 isFavorites)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = path;
    file->isFavorites = isFavorites;
    return file;
}

class FavoritesTest : public kv::test::FilesWorld
{
protected:
    // Takes back the gateway flag and the scripted batch codes before the base class tears the
    // world down, since both resets still need manager() and world().
    void TearDown() override
    {
        manager()->setIsSupportNetworkApi_Two(false);
        world().box().userFiles().scriptBatchCodes({});
        FilesWorld::TearDown();
    }
    kv::sim::SimBoxUserFiles &store() { return world().box().userFiles(); }
    // Reads file_list from the body of each request the box recorded, in recorded order. A request
    // without that key adds an empty list, so the log has to be cleared first when the number of
    // lists should equal the number of batches.
    QList<QVariantList> sentLists()
    {
        QList<QVariantList> lists;
        for (const auto &request : world().box().http().requests())
            lists.append(bodyOf(request).value(QStringLiteral("file_list")).toList());
        return lists;
    }
};

TEST(FavoritesPathTest, OnlyItemsWhoseStateChangesAreSent)
{
    // State 0 can be added, 1 can be cancelled, 2 fits neither and the null pointer is skipped.
    // Adding therefore keeps /a and /d in their order, and cancelling keeps just /b.
    const QList<KVFileInfoPtr> items{item(QStringLiteral("/a"), 0), item(QStringLiteral("/b"), 1),
                                     item(QStringLiteral("/c"), 2), nullptr, item(QStringLiteral("/d"), 0)};
    EXPECT_EQ(KVFavoritesHandle::getPathList(items, true),
              (QList<QStringList>{{QStringLiteral("/a"), QStringLiteral("/d")}}));
    EXPECT_EQ(KVFavoritesHandle::getPathList(items, false), (QList<QStringList>{{QStringLiteral("/b")}}));

    // Alternating states leave 150 of the 300 items to add, the even numbers up to 298. The limit
    // of 100 counts the paths kept, not the items scanned: cutting the input into hundreds first
    // would give three batches of 50 instead of 100 and 50.
    QList<KVFileInfoPtr> many;
    for (int i = 0; i < 300; ++i)
        many.append(item(QStringLiteral("/f%1").arg(i), i % 2));
    const auto batches = KVFavoritesHandle::getPathList(many, true);
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[0].size(), 100);
    EXPECT_EQ(batches[1].size(), 50);
    EXPECT_EQ(batches[0].first(), QStringLiteral("/f0"));
    EXPECT_EQ(batches[1].last(), QStringLiteral("/f298"));
}

TEST(FavoritesParserTest, DatesComeFromTheMarkAndEveryItemIsAFavourite)
{
    // The first entry says is_favorites 0 and still comes out as 1, because being in this list is
    // what counts. Its date is add_time (77), not mtime (5); the second entry has no add_time, so
    // its date is 0 and mtime does not stand in for it.
    const auto files = KVFavoritesHandle::parserFavoritesListDir(QVariantList{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/x.jpg")}, {QStringLiteral("mtime"), 5},
                    {QStringLiteral("add_time"), 77}, {QStringLiteral("is_favorites"), 0}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/y.txt")}, {QStringLiteral("mtime"), 5}},
    });
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0]->date, 77u);
    EXPECT_EQ(files[0]->mtime, 5u);
    EXPECT_EQ(files[1]->date, 0u);
    EXPECT_EQ(files[0]->isFavorites, 1);
    EXPECT_EQ(files[1]->isFavorites, 1);
    // Input that is not a list parses to no files.
    EXPECT_TRUE(KVFavoritesHandle::parserFavoritesListDir(QStringLiteral("oops")).isEmpty());
}

TEST_F(FavoritesTest, AddressesFollowTheTagRules)
{
    // Off the gateway the address is the box's own host and port, with the operation in the opt
    // query item.
    const QString local = QStringLiteral("http://%1:%2").arg(kv::sim::SimWorld::kBoxAddress.toString()).arg(world().box().http().port());
    EXPECT_EQ(favorites()->favoritesURL()->addFavorites().toString(),
              local + QStringLiteral("/device/v1/users/user/favorite_files?opt=add"));
    // On the gateway the operation moves into the path, and the token and device id go into the
    // query. The plus and ampersand in the token must become %2B and %26: a bare ampersand would
    // end the value early. FullyEncoded makes the comparison see these escapes.
    manager()->setIsSupportNetworkApi_Two(true);
    EXPECT_EQ(favorites()->favoritesURL()->cancelFavorites().toString(QUrl::FullyEncoded),
              KVHttpURL::shareInstance()->proServersDomen()
                  + QStringLiteral("/gateway/api/device/v1/users/user/favorite_files/delete?accessToken=tok%2Bfiles%261&deviceId=")
                  + world().box().deviceId());
}

TEST_F(FavoritesTest, MarkListAndUnmarkOnTheLocalNetworkAndTheGateway)
{
    // Both routes reach the same simulated store. Each pass ends with that store empty, so the
    // second starts from the same state as the first.
    for (bool gateway : {false, true}) {
        SCOPED_TRACE(gateway);
        manager()->setIsSupportNetworkApi_Two(gateway);
        // The folder has state 2 and is left out, so two paths reach the store.
        const QList<KVFileInfoPtr> items{item(QStringLiteral("/notes.txt"), 0), item(QStringLiteral("/Photos/a.jpg"), 0),
                                         item(QStringLiteral("/Photos"), 2)};
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { favorites()->addFavoritesWithFileList(items, d); }).response->responseCode, 0);
        EXPECT_EQ(store().favorites(), (QStringList{QStringLiteral("/notes.txt"), QStringLiteral("/Photos/a.jpg")}));
        EXPECT_EQ(items[0]->isFavorites, 0); // the caller's items stay as they were

        const auto list = runOnce([](KVResponseBlock d) { favorites()->getFavoritesListWithSortType(0, 0, 20, d); });
        ASSERT_EQ(list.response->responseCode, 0);
        // The files travel in responseData alone; the second data field stays unset.
        EXPECT_FALSE(list.response->responseOthetData.isValid());
        const auto files = list.response->responseData.value<QList<KVFileInfoPtr>>();
        ASSERT_EQ(files.size(), 2);
        EXPECT_GT(files[0]->date, 0u);
        EXPECT_EQ(files[0]->isFavorites, 1);

        // Cancelling goes by the state in the items passed in, not by what the box holds. The
        // first items still say 0 and would select nothing, so new ones with state 1 are needed.
        const QList<KVFileInfoPtr> marked{item(QStringLiteral("/notes.txt"), 1), item(QStringLiteral("/Photos/a.jpg"), 1)};
        EXPECT_EQ(runOnce([&](KVResponseBlock d) { favorites()->cancelFavoritesWithFileList(marked, d); }).response->responseCode,
                  0);
        EXPECT_TRUE(store().favorites().isEmpty());
    }
}

TEST_F(FavoritesTest, BatchesAndTheirFinalCode)
{
    for (int i = 0; i < 150; ++i)
        put(QStringLiteral("/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "x");
    // Every second entry repeats a file already marked. If those counted, the 300 entries would
    // not fit into two batches.
    QList<KVFileInfoPtr> items;
    for (int i = 0; i < 150; ++i) {
        items.append(item(QStringLiteral("/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), 0));
        items.append(item(QStringLiteral("/notes.txt"), 1));
    }
    // sentLists() reads the whole log, so it must be empty here for the two lists to be the two
    // batches.
    world().box().http().clearRequests();
    auto outcome = runOnce([&](KVResponseBlock d) { favorites()->addFavoritesWithFileList(items, d); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    const auto lists = sentLists();
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(lists[0].size(), 100);
    EXPECT_EQ(lists[1].size(), 50);
    EXPECT_EQ(lists[0].first().toString(), QStringLiteral("/many/f000.txt"));
    EXPECT_EQ(lists[1].last().toString(), QStringLiteral("/many/f149.txt"));

    // Cancel: the first batch fails with A and the second succeeds: A.
    QList<KVFileInfoPtr> marked;
    for (int i = 0; i < 150; ++i)
        marked.append(item(QStringLiteral("/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), 1));
    // One code per batch, in order: 601 for the first 100 paths, 0 for the other 50. The later
    // success must not hide the earlier failure, in the code or in its message.
    store().scriptBatchCodes({601, 0});
    outcome = runOnce([&](KVResponseBlock d) { favorites()->cancelFavoritesWithFileList(marked, d); });
    EXPECT_EQ(outcome.response->responseCode, 601);
    EXPECT_EQ(outcome.response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(601));
    // Of 150 marks the second batch removed 50; the refused batch removed none.
    EXPECT_EQ(store().favorites().size(), 100); // the second batch still went

    // Every item already a favourite: -10001 at once, nothing sent.
    manager()->setIsSupportNetworkApi_Two(true);
    // With the flag on, requests would go to the cloud, so its log is the one to empty and check.
    world().cloud().http().clearRequests();
    KVResponseInfoPtr answer;
    // A plain callback instead of runOnce: the answer has to be there when the call returns,
    // without the event loop running.
    favorites()->addFavoritesWithFileList(QList<KVFileInfoPtr>{item(QStringLiteral("/notes.txt"), 1)},
                                          [&answer](const KVResponseInfoPtr &r) { answer = r; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->responseCode, -10001);
    // Cleared so that the first answer cannot pass for the second. A missing list is then treated
    // like one with nothing to send.
    answer.reset();
    favorites()->cancelFavoritesWithFileList(std::nullopt, [&answer](const KVResponseInfoPtr &r) { answer = r; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->responseCode, -10001);
    // Gives a request that was merely queued the chance to show up in the log.
    kv::test::drainEvents();
    EXPECT_TRUE(world().cloud().http().requests().isEmpty());
}

TEST_F(FavoritesTest, OnlyTheFirstPageIsCached)
{
    store().setFavorite(QStringLiteral("/notes.txt"), 1234);
    // Nothing is stored yet, and the cache reports that as a failure, not as an empty list.
    auto cached = runOnce([](KVResponseBlock d) { favorites()->getFavoritesListFromCacheWithSortType(0, 0, 20, d); });
    EXPECT_EQ(cached.response->responseCode, -10001);
    // The page at offset 20 is fetched first and succeeds, yet it must leave nothing in the cache;
    // the page at offset 0 is the one stored.
    ASSERT_EQ(runOnce([](KVResponseBlock d) { favorites()->getFavoritesListWithSortType(0, 20, 20, d); }).response->responseCode, 0);
    ASSERT_EQ(runOnce([](KVResponseBlock d) { favorites()->getFavoritesListWithSortType(0, 0, 20, d); }).response->responseCode, 0);
    // The reply can arrive before the page is written, so the cache is read after this wait.
    waitForCache();
    EXPECT_EQ(runOnce([](KVResponseBlock d) { favorites()->getFavoritesListFromCacheWithSortType(0, 20, 20, d); })
                  .response->responseCode,
              -10001);
    cached = runOnce([](KVResponseBlock d) { favorites()->getFavoritesListFromCacheWithSortType(0, 0, 20, d); });
    ASSERT_EQ(cached.response->responseCode, 0);
    const auto files = cached.response->responseData.value<QList<KVFileInfoPtr>>();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0]->date, 1234u);

    // A reply without its list: an empty list, and the stored page stays.
    kv::sim::RouteScript script;
    script.response = kv::sim::HttpResponse::json(R"({"error_code":0,"data":{"file_list":"oops"}})");
    world().box().http().script(QStringLiteral("/device/v1/users/user/favorite_files"), script);
    const auto broken = runOnce([](KVResponseBlock d) { favorites()->getFavoritesListWithSortType(0, 0, 20, d); });
    EXPECT_EQ(broken.response->responseCode, 0);
    EXPECT_TRUE(broken.response->responseData.value<QList<KVFileInfoPtr>>().isEmpty());
    // Waits again so that a wrongly stored empty page would have landed before the check for the
    // one old entry.
    waitForCache();
    cached = runOnce([](KVResponseBlock d) { favorites()->getFavoritesListFromCacheWithSortType(0, 0, 20, d); });
    EXPECT_EQ(cached.response->responseData.value<QList<KVFileInfoPtr>>().size(), 1);
}

} // namespace
