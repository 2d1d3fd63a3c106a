// What the share REST calls send and how their answers become records, against the
// simulated box, cloud and WeChat stand-in, and the answer mappings on their own.

#include "config/KVConfig.h"
#include "sdk/core/KVFriendInfoModel.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/space/KVMyShareHandle.h"
#include "sdk/space/KVMyShareManager.h"
#include "sim/cloud/SimCloudShares.h"
#include "sim/common/SimTls.h"
#include "tests/sdk/space/SpaceTestSupport.h"
#include "tests/support/LogCapture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using kv::test::json;
using kv::test::ownMembers;
using kv::test::Road;
using kv::test::runOnce;

// Calls are made on the shared handle or through the share manager, and the simulated servers
// answer them. run() gives back the response, and recorded() finds the request by a part of its
// address, so a test can check both ends of one call. Addresses of device calls depend on the road
// chosen with enter(), which therefore comes before the call. The parsers are also fed hand-made
// responses directly, to reach shapes that the simulated servers do not send.
KVMyShareHandle *handle()
{
    return KVMyShareHandle::myShareHandle();
}

// Extends the common space fixture by one step, trust in the simulation's certificate authority,
// and has no state of its own.
class ShareRestTest : public kv::test::SpaceFixture
{
protected:
    void SetUp() override
    {
        SpaceFixture::SetUp();
        // Done before a test can send anything, so that the authority is already trusted when the
        // first connection is opened.
        kv::sim::SimTls::trustAuthority();
    }

};

// ---- bodies ------------------------------------------------------------------------------

struct BodyCase
{
    const char *name;
    // Takes the device id when the case runs, so a case that needs it uses the simulated box's own
    // id and the others ignore it.
    std::function<void(const QString &device, KVResponseBlock)> call;
    // The test looks the request up by this text, so it must fit the call's own address and no
    // other one sent in the same round.
    const char *marker;   // part of the address
    const char *body;     // the call's own members, exactly; nullptr for a GET without a body
};

// One table drives all calls: each case is sent, its request is found by the marker, and the body
// is compared as JSON, so the order of members does not matter but an extra or missing one does.
TEST_F(ShareRestTest, BodiesOfEveryCall)
{
    // The device markers below have the call's name in the path, as in
    // /v1/basic/file/create_share. Only the gateway road builds them so; straight to the box the
    // name would stand in opt and the markers would not match.
    enter(Road::Gateway);
    const auto a = file(QStringLiteral("/a.jpg"));
    const auto b = file(QStringLiteral("/b.txt"));
    auto keyed = std::make_shared<KVLinkShareFile>();
    // Only the key is set, as the cancel cases need nothing else. The two flags of a cancel pick
    // the address: false and true the newer cloud, true and false the older one, both false the
    // device.
    keyed->shareKey = QStringLiteral("k-1");
    const auto keyless = std::make_shared<KVLinkShareFile>();
    const BodyCase cases[] = {
        {"device share for seven days",
         [&](const QString &, KVResponseBlock done) {
             // The expiry choice 0 becomes 604800 seconds on the device, 7 days of 86400. The tag
             // 5 and the user id 77 are passed in too but must not show up in a device body.
             handle()->dmCreateShareLinkWithFiles({a, b}, 1, 0, QStringLiteral("n"), 77, false, {}, 5, done);
         },
         "/v1/basic/file/create_share",
         R"({"share_name":"n","file_list":["/a.jpg","/b.txt"],"have_pwd":1,"expire":604800,"type":0})"},
        {"device share that never expires, without a name",
         [&](const QString &, KVResponseBlock done) {
             // Choice 1 gives an expiry of 0, which stands for no end. The null name still has to
             // be sent, as empty text.
             handle()->dmCreateShareLinkWithFiles({a}, 0, 1, QString(), 77, false, {}, 5, done);
         },
         "/v1/basic/file/create_share", R"({"share_name":"","file_list":["/a.jpg"],"have_pwd":0,"expire":0,"type":0})"},
        {"cloud share for a limited time",
         [&](const QString &device, KVResponseBlock done) {
             // The same choice 0 as in the device share becomes 1 here: the cloud gets a flag for
             // a limited time and not a number of seconds. The tag 9 is sent on this road.
             handle()->dmCreateShareLinkWithFiles({a}, 1, 0, QStringLiteral("n"), 77, true, device, 9, done);
         },
         "/share/api/v2/createShare",
         R"({"deviceId":"SIMBOX0001","shareName":"n","hasPassword":1,"tag":9,"expire":1,"files":["/a.jpg"]})"},
        {"cloud share without device, name or files",
         [&](const QString &, KVResponseBlock done) {
             // Choice 2 gives 0, so of the choices tried here only 0 limits the time. Missing
             // values stay in the body as empty text or an empty list and are not left out.
             handle()->dmCreateShareLinkWithFiles({}, 0, 2, QString(), {}, true, QString(), 0, done);
         },
         "/share/api/v2/createShare",
         R"({"deviceId":"","shareName":"","hasPassword":0,"tag":0,"expire":0,"files":[]})"},
        {"plain list", [&](const QString &, KVResponseBlock done) {
             // The question mark at the end of this marker matters: without it, get_share would
             // also match the address of get_share_pro.
             handle()->dmNasGetShareLinkListWithStartIndex(40, 20, false, done);
         },
         "/v1/basic/file/get_share?", R"({"offset":40,"len":20})"},
        {"pro list", [&](const QString &, KVResponseBlock done) {
             handle()->dmNasGetShareLinkListWithStartIndex(0, 50, true, done);
         },
         "/v1/basic/file/get_share_pro", R"({"offset":0,"len":50})"},
        {"newer cloud cancel with a key",
         [&](const QString &, KVResponseBlock done) { handle()->dmCancelShareLinkFile(keyed, false, true, done); },
         "/share/api/v2/deleteShare", R"({"shareKeys":["k-1"]})"},
        {"newer cloud cancel without a key",
         [&](const QString &, KVResponseBlock done) { handle()->dmCancelShareLinkFile(keyless, false, true, done); },
         "/share/api/v2/deleteShare", R"({"shareKeys":[]})"},
        {"older cloud cancel without a key",
         [&](const QString &, KVResponseBlock done) { handle()->dmCancelShareLinkFile(keyless, true, false, done); },
         "/Share/api/korvi/v1/deleteShare", R"({"shareKey":""})"},
        {"device cancel without an address",
         [&](const QString &, KVResponseBlock done) { handle()->dmCancelShareLinkFile(keyless, false, false, done); },
         "/v1/basic/file/cancel_share", R"({"url":""})"},
        {"friends", [&](const QString &, KVResponseBlock done) { handle()->getFriendsWithCompletion(done); },
         "/pshare/api/v1/getFriends", nullptr},
        {"add friend",
         [&](const QString &, KVResponseBlock done) { handle()->addFriendWithUserId(QStringLiteral("u-2"), done); },
         "/pshare/api/v1/addFriend", R"({"userId":"u-2"})"},
        {"remove friend",
         [&](const QString &, KVResponseBlock done) { handle()->delFriendWithUserId(QStringLiteral("u-2"), done); },
         "/pshare/api/v1/delFriend", R"({"userId":"u-2"})"},
        {"user search",
         [&](const QString &, KVResponseBlock done) { handle()->searchUserByPhone(QStringLiteral("13800"), done); },
         "/user/v1/searchUserByPhone", R"({"phone":"13800"})"},
        {"share to friends",
         [&](const QString &device, KVResponseBlock done) {
             // The expiry is passed on unchanged here, 7 in and 7 out, unlike the choice of the
             // other create call, which is translated first.
             handle()->createParticularShareWithFiles({a}, 7, QStringLiteral("f"), device,
                                                      {QStringLiteral("u-2"), QStringLiteral("u-3")}, 4, done);
         },
         "/pshare/api/v1/createParticularShare",
         R"({"userIds":["u-2","u-3"],"deviceId":"SIMBOX0001","shareName":"f","tag":4,"expire":7,"files":["/a.jpg"]})"},
        {"share to nobody without device, name or files",
         [&](const QString &, KVResponseBlock done) {
             // An empty list of users is still sent as a list, so the cloud gets the full set of
             // members and decides for itself.
             handle()->createParticularShareWithFiles({}, 0, QString(), QString(), {}, 0, done);
         },
         "/pshare/api/v1/createParticularShare",
         R"({"userIds":[],"deviceId":"","shareName":"","tag":0,"expire":0,"files":[]})"},
        {"a share's users without a key",
         [&](const QString &, KVResponseBlock done) { handle()->getParticularShareUsersWithShareKey({}, done); },
         "/pshare/api/v1/getParticularShareUsers", R"({"shareKey":""})"},
        {"mini-program code",
         [&](const QString &, KVResponseBlock done) {
             // The token is an argument, but it must not appear in the body. The width is text and
             // not a number, so the comparison would fail on a plain 280.
             handle()->getWXCodeWithAccessToken(QStringLiteral("t"), QStringLiteral("d-9"), done);
         },
         "/wxa/getwxacodeunlimit", R"({"scene":"d-9","page":"pages/share/share","width":"280"})"},
    };
    // The expected bodies have this id written into them. If the simulated box had another one,
    // several cases would fail for a reason that is hard to see, so the test stops here first.
    ASSERT_EQ(world().box().deviceId(), QStringLiteral("SIMBOX0001"));
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share an address, for example the two device shares. Without clearing,
        // recorded() could find the request of the earlier case.
        clearRequests();
        run([&](KVResponseBlock done) { c.call(world().box().deviceId(), std::move(done)); });
        const auto request = recorded(QString::fromLatin1(c.marker));
        // Stops the test when no request fits the marker, as the lines below dereference the
        // result.
        ASSERT_TRUE(request);
        if (!c.body) {
            EXPECT_EQ(request->method, QByteArray("GET"));
            EXPECT_TRUE(request->body.isEmpty());
            continue;
        }
        // ownMembers() leaves out what is added to requests in common, so the table lists only
        // what the call itself contributes.
        EXPECT_EQ(ownMembers(*request), json(c.body)) << request->body.toStdString();
        // No REST body carries the command protocol's user id.
        EXPECT_FALSE(request->body.contains("77")) << request->body.toStdString();
    }
    // WeChat gets nothing of the box's.
    const auto code = recorded(QStringLiteral("/wxa/getwxacodeunlimit"));
    ASSERT_TRUE(code);
    // The whole body equals the call's own members, so nothing was added to it. That matters
    // because this request goes to an outside service.
    EXPECT_EQ(QJsonDocument::fromJson(code->body).object(), ownMembers(*code));
}

// The cloud's addresses carry the account's token, encoded; the device ones the gateway's.
TEST_F(ShareRestTest, AddressesOfTheTables)
{
    // The same object is used before and after the change of road below, which shows that
    // addresses are worked out at each call and not kept.
    KVMyShareURL *urls = handle()->myShareURL();
    const QString cloud = world().cloud().http().baseUrl();
    // The token contains a plus and an ampersand, sent as %2B and %26. Left plain, the plus could
    // be read as a space and the ampersand would cut the token short.
    EXPECT_EQ(urls->createShareV2().toString(),
              cloud + QStringLiteral("/share/api/v2/createShare?accessToken=share-token%2B1%26z"));
    EXPECT_EQ(urls->deleteShare().toString(),
              cloud + QStringLiteral("/Share/api/korvi/v1/deleteShare?accessToken=share-token%2B1%26z"));
    EXPECT_EQ(urls->getParticularShareUsers().toString(),
              cloud + QStringLiteral("/pshare/api/v1/getParticularShareUsers?accessToken=share-token%2B1%26z"));
    // No road has been entered yet, so the address is the box's own in the local network, with the
    // call's name in opt and no account token.
    EXPECT_EQ(urls->getShare().toString(), lanBase() + QStringLiteral("/v1/basic/file?opt=get_share"));
    enter(Road::Gateway);
    // Through the gateway the address starts at the cloud, and the device id is added after the
    // token, because the cloud's address alone does not say which box is meant.
    EXPECT_EQ(urls->cancelShare().toString(),
              cloud + QStringLiteral("/gateway/api/v1/basic/file/cancel_share?accessToken=share-token%2B1%26z&deviceId=")
                  + world().box().deviceId());
}

// ---- records ------------------------------------------------------------------------------

TEST_F(ShareRestTest, ListsAndCreatesBecomeLinks)
{
    // The device calls in this test go straight to the box, so the created link and both lists
    // come from the same simulated share store.
    enter(Road::BoxRest);
    const auto created = run([&](KVResponseBlock done) {
        handle()->dmCreateShareLinkWithFiles({file(QStringLiteral("/a.jpg"))}, 1, 0, QStringLiteral("trip"), {},
                                             false, {}, 0, done);
    });
    ASSERT_EQ(created->responseCode, 0);
    const auto link = created->responseData.value<KVLinkShareFilePtr>();
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->shareUrl.isEmpty());
    EXPECT_TRUE(link->shareHasPw);
    EXPECT_FALSE(link->sharePw.isEmpty());
    // The same 604800 that choice 0 puts into the request, now read back through the record.
    EXPECT_EQ(link->shareExpect, 604800u);
    EXPECT_EQ(link->shareName, QStringLiteral("trip"));
    EXPECT_EQ(link->shareFileCount, 1);
    EXPECT_GT(link->shareCreateTime, 0u);

    for (const bool pro : {false, true}) {
        const auto listed = run([&](KVResponseBlock done) {
            handle()->dmNasGetShareLinkListWithStartIndex(0, 10, pro, done);
        });
        const auto links = listed->responseData.value<QList<KVLinkShareFilePtr>>();
        // Only the device share exists at this point. The cloud share is created after this loop;
        // made earlier, it could disturb the count.
        ASSERT_EQ(links.size(), 1) << pro;
        EXPECT_EQ(links[0]->shareUrl, link->shareUrl);
        EXPECT_GT(links[0]->shareId, 0u);
        EXPECT_EQ(links[0]->shareStatus, 1);
        // Reads as: the key is empty exactly when the list is the plain one. Only the pro list
        // fills it in.
        EXPECT_EQ(links[0]->shareKey.isEmpty(), !pro);
    }

    // A cloud share without a password: the record takes the request's name and count.
    const auto cloud = run([&](KVResponseBlock done) {
        // The cloud road is asked for with the flag, independent of the road entered above. Two
        // files are given so that a count of 2 cannot come from a default of 0 or 1.
        handle()->dmCreateShareLinkWithFiles({file(QStringLiteral("/a.jpg")), file(QStringLiteral("/b"))}, 0, 0,
                                             QStringLiteral("asked"), {}, true, world().box().deviceId(), 0, done);
    });
    ASSERT_EQ(cloud->responseCode, 0);
    const auto cloudLink = cloud->responseData.value<KVLinkShareFilePtr>();
    ASSERT_TRUE(cloudLink);
    EXPECT_EQ(cloudLink->sharePw, QStringLiteral(""));
    EXPECT_FALSE(cloudLink->shareHasPw);
    EXPECT_EQ(cloudLink->shareName, QStringLiteral("asked"));
    EXPECT_EQ(cloudLink->shareFileCount, 2);
    // The record keeps the cloud's own form of the expiry: 1 for a limited time, where the device
    // share above holds seconds. Code that reads this field has to know which kind of share it
    // has.
    EXPECT_EQ(cloudLink->shareExpect, 1u);
}

TEST_F(ShareRestTest, ListRowsMapTheirFields)
{
    // One row with all fields set, each to a value that differs from its default, so a field that
    // is not read shows up in the checks.
    const QVariantMap row{{QStringLiteral("shareId"), 12},           {QStringLiteral("url"), QStringLiteral("u")},
                          {QStringLiteral("password"), QStringLiteral("p")}, {QStringLiteral("expire"), QStringLiteral("604800")},
                          {QStringLiteral("create_time"), 1700000000}, {QStringLiteral("have_pwd"), true},
                          {QStringLiteral("status"), 2},             {QStringLiteral("name"), QStringLiteral("n")},
                          {QStringLiteral("file_count"), 3},         {QStringLiteral("type"), 4},
                          {QStringLiteral("share_key"), QStringLiteral("k")}};
    for (const bool pro : {false, true}) {
        auto response = std::make_shared<KVResponseInfo>();
        // Three entries of which only the first is an object. The text and the number are skipped
        // without failing the whole list, which leaves one link.
        response->responseData = QVariantMap{{QStringLiteral("share_list"),
                                              QVariantList{row, QStringLiteral("not a row"), 5}}};
        const auto links = KVMyShareHandle::parseShareList(response, pro)->responseData.value<QList<KVLinkShareFilePtr>>();
        ASSERT_EQ(links.size(), 1);
        const KVLinkShareFile &link = *links[0];
        EXPECT_EQ(link.shareId, 12u);
        EXPECT_EQ(link.shareUrl, QStringLiteral("u"));
        EXPECT_EQ(link.sharePw, QStringLiteral("p"));
        EXPECT_EQ(link.shareExpect, 604800u); // sent as text
        EXPECT_EQ(link.shareCreateTime, 1700000000u);
        EXPECT_TRUE(link.shareHasPw);
        EXPECT_EQ(link.shareStatus, 2);
        EXPECT_EQ(link.shareName, QStringLiteral("n"));
        EXPECT_EQ(link.shareFileCount, 3);
        // Type and key are read for the pro list only. In the plain list they keep their defaults
        // although the row contains both.
        EXPECT_EQ(link.type, pro ? 4 : 0);
        EXPECT_EQ(link.shareKey, pro ? QStringLiteral("k") : QString());
    }
}

// Answers that are not what a mapping reads: unchanged, or a failure that keeps the data.
TEST_F(ShareRestTest, MalformedAnswersLoseNothing)
{
    struct Case
    {
        const char *name;
        // Holds either a lambda or the address of a static parser, so parsers with different
        // parameters fit into one table.
        std::function<KVResponseInfoPtr(const KVResponseInfoPtr &)> parse;
        qint64 code;
        QVariant data;
        // Equal to code when the parser must leave the answer alone, and -10001 when it has to
        // turn a success into a failure.
        qint64 expectedCode;
    };
    using H = KVMyShareHandle;
    // Fixes the plain form of the list; the second argument only decides which extra fields are
    // read, which does not matter for these shapes.
    const auto list = [](const KVResponseInfoPtr &r) { return H::parseShareList(r, false); };
    const auto create = [](const KVResponseInfoPtr &r) { return H::parseCloudShare(r, 0, QStringLiteral("n"), 1); };
    // The data is an object and the member is there, but with the wrong type. This is the shape
    // that must become a failure, unlike data that is no object at all, which passes unchanged.
    const QVariantMap textList{{QStringLiteral("share_list"), QStringLiteral("rows")}};
    const QVariantMap textUsers{{QStringLiteral("users"), QVariantMap{{QStringLiteral("a"), 1}}}};
    const Case cases[] = {
        {"list not a list", list, 0, textList, -10001},
        {"list data not an object", list, 0, QVariantList{1, 2}, 0},
        {"list failure", list, 28012, textList, 28012},
        {"device create data text", &H::parseDeviceShare, 0, QStringLiteral("ok"), 0},
        {"cloud create data list", create, 0, QVariantList{}, 0},
        {"users not a list", &H::parseUsers, 0, textUsers, -10001},
        {"users data text", &H::parseUsers, 0, QStringLiteral("x"), 0},
        {"search data an object", &H::parseFoundUsers, 0, textUsers, -10001},
        {"search failure", &H::parseFoundUsers, 28003, QStringLiteral("bad"), 28003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto response = std::make_shared<KVResponseInfo>();
        // A code other than 0 has to survive, as 28012 does with the same data that turns a
        // success into -10001. Otherwise the server's own reason would be lost.
        response->responseCode = c.code;
        response->responseData = c.data;
        const auto parsed = c.parse(response);
        EXPECT_EQ(parsed->responseCode, c.expectedCode);
        // Holds for all cases, the failing ones too: the data that could not be read stays
        // available to the caller.
        EXPECT_EQ(parsed->responseData, c.data);
    }
    // A list member that is missing reads as an empty list.
    auto empty = std::make_shared<KVResponseInfo>();
    // An object without the users member is a valid answer with nobody in it, while a member of
    // the wrong type, as in the table above, is a failure.
    empty->responseData = QVariantMap();
    EXPECT_TRUE(H::parseUsers(empty)->responseData.value<QList<KVFriendInfoModelPtr>>().isEmpty());
    EXPECT_EQ(empty->responseCode, 0);
}

TEST_F(ShareRestTest, FriendsAndSharesToThem)
{
    kv::sim::SimCloudShares &cloud = world().cloudShares();
    // The values are in the order id, phone, area code, nickname, avatar. The two users differ in
    // each of them, so a mix-up of users or fields shows in the checks below.
    cloud.addUser({QStringLiteral("u-2"), QStringLiteral("13800000002"), QStringLiteral("86"), QStringLiteral("Ann"),
                   QStringLiteral("/a/ann.png")});
    cloud.addUser({QStringLiteral("u-3"), QStringLiteral("13800000003"), QStringLiteral("852"), QStringLiteral("Bo"),
                   QStringLiteral("/a/bo.png")});
    KVMyShareManager *shares = manager()->myShareManager();

    // The full number belongs to one user only, so a single hit proves that the search compared it
    // and did not return both.
    const auto found = run([&](KVResponseBlock done) { shares->searchUserByPhone(QStringLiteral("13800000003"), done); });
    const auto users = found->responseData.value<QList<KVFriendInfoModelPtr>>();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0]->userId, QStringLiteral("u-3"));
    EXPECT_EQ(users[0]->phone, QStringLiteral("13800000003"));
    EXPECT_EQ(users[0]->phoneAreaCode, QStringLiteral("852"));
    EXPECT_EQ(users[0]->nickName, QStringLiteral("Bo"));
    EXPECT_EQ(users[0]->avatar, QStringLiteral("/a/bo.png"));

    for (const char *id : {"u-2", "u-3"})
        EXPECT_EQ(run([&](KVResponseBlock done) { shares->addFriendWithUserId(QLatin1String(id), done); })->responseCode, 0);
    // Both were added just before, so the one friend that remains shows that the removal hit the
    // right user.
    EXPECT_EQ(run([&](KVResponseBlock done) { shares->delFriendWithUserId(QStringLiteral("u-2"), done); })->responseCode, 0);
    const auto friends = run([&](KVResponseBlock done) { shares->getFriendsWithCompletion(done); })
                             ->responseData.value<QList<KVFriendInfoModelPtr>>();
    // Has to stop the test on a wrong count, as the next lines index the list.
    ASSERT_EQ(friends.size(), 1);
    EXPECT_EQ(friends[0]->userId, QStringLiteral("u-3"));
    EXPECT_EQ(friends[0]->nickName, QStringLiteral("Bo"));
    EXPECT_TRUE(friends[0]->phone.isNull()); // the friend list carries no phone

    const auto shared = run([&](KVResponseBlock done) {
        shares->createParticularShareWithFiles({file(QStringLiteral("/a.jpg"))}, 0, QStringLiteral("for Bo"),
                                               world().box().deviceId(), {QStringLiteral("u-3")}, 0, done);
    });
    ASSERT_EQ(shared->responseCode, 0);
    // This call's data stays the cloud's plain object and is not made into a link record, so the
    // key is taken from the map.
    const QString key = shared->responseData.toMap().value(QStringLiteral("shareKey")).toString();
    // Asks with the key just received, so the user who comes back is the one the share was created
    // for.
    const auto shareUsers = run([&](KVResponseBlock done) { shares->getParticularShareUsersWithShareKey(key, done); })
                                ->responseData.value<QList<KVFriendInfoModelPtr>>();
    ASSERT_EQ(shareUsers.size(), 1);
    EXPECT_EQ(shareUsers[0]->avatar, QStringLiteral("/a/bo.png"));

    // Without the account's token the cloud refuses, and the refusal comes through as it is.
    KVLoginHandle::loginHandle()->setAccessToken({});
    // The code is the cloud's own and not the general -10001, so a caller can tell a missing login
    // from other failures.
    const auto refused = run([&](KVResponseBlock done) { shares->getFriendsWithCompletion(done); });
    EXPECT_EQ(refused->responseCode, kv::sim::SimCloud::kErrorAccessToken);
}

// ---- WeChat -------------------------------------------------------------------------------

TEST_F(ShareRestTest, MiniProgramCodeByTokenThenCode)
{
    KVMyShareManager *shares = manager()->myShareManager();
    // Created before the first request, so that the lines of all calls in this test are captured
    // for the check at the end.
    kv::test::LogCapture log;
    KVSDKTools::deleteFileToDownloadDir();
    // Collects the application secrets and tokens to search the logs for. The token is appended
    // after the secret in each round, so last() is the newest token, and the calls after the loop
    // rely on that.
    QStringList secrets;
    for (const quint32 environment : {0u, 1u}) {
        SCOPED_TRACE(environment);
        // Has to come before the token request, because the environment decides which
        // application's id and secret are sent.
        KVSDKTools::setEnvironment(environment);
        const auto app = KVMyShareHandle::wechatAppForEnvironment(environment);
        secrets.append(app.secret);
        const auto token = run([&](KVResponseBlock done) { shares->getWXAuthAccessTokenWithCompletion(done); });
        ASSERT_EQ(token->responseCode, 0);
        const QString accessToken = token->responseData.toMap().value(QStringLiteral("access_token")).toString();
        ASSERT_FALSE(accessToken.isEmpty());
        secrets.append(accessToken);
        const auto tokenRequest = recorded(QStringLiteral("/cgi-bin/token"));
        ASSERT_TRUE(tokenRequest);
        // Ties the request to the environment of this round: the id in the address must be the one
        // the lookup gave for it.
        EXPECT_EQ(tokenRequest->query().queryItemValue(QStringLiteral("appid")), app.appId);
        EXPECT_EQ(tokenRequest->query().queryItemValue(QStringLiteral("grant_type")), QStringLiteral("client_credential"));

        const auto code = run([&](KVResponseBlock done) {
            shares->getWXCodeWithAccessToken(accessToken, QStringLiteral("scene-1"), done);
        });
        EXPECT_EQ(code->responseCode, 0);
        // On success the data is the picture's raw bytes, so it is compared byte for byte and not
        // read as JSON.
        EXPECT_EQ(code->responseData.toByteArray(), kv::sim::SimWeChat::codePicture());
    }
    EXPECT_EQ(KVMyShareHandle::wechatAppForEnvironment(0).appId, QStringLiteral("wxkvtest-app-test"));
    // 7 is neither of the two values used in the loop and still gets the production application,
    // so an unexpected value does not end up with the test one.
    EXPECT_EQ(KVMyShareHandle::wechatAppForEnvironment(7).appId, QStringLiteral("wxkvtest-app-prod"));

    // A refusal of WeChat's comes as -10001 with its JSON.
    world().wechat().failNextCode(41030, QStringLiteral("invalid page"));
    // The token is a good one, so the refusal can only come from the scripted error.
    const auto refused = run([&](KVResponseBlock done) {
        shares->getWXCodeWithAccessToken(secrets.last(), QStringLiteral("scene-1"), done);
    });
    EXPECT_EQ(refused->responseCode, -10001);
    EXPECT_EQ(refused->responseData.toMap().value(QStringLiteral("errcode")).toInt(), 41030);

    // Neither a picture nor JSON: a failure without data.
    kv::sim::RouteScript garbage;
    garbage.response = kv::sim::HttpResponse::text("<html>busy</html>");
    garbage.times = 1;
    world().wechat().http().script(QStringLiteral("/wxa/getwxacodeunlimit"), garbage);
    const auto unreadable = run([&](KVResponseBlock done) {
        shares->getWXCodeWithAccessToken(secrets.last(), QStringLiteral("scene-1"), done);
    });
    EXPECT_EQ(unreadable->responseCode, -10001);
    // The unreadable text is dropped, unlike WeChat's JSON refusal, which is passed to the caller
    // as data.
    EXPECT_FALSE(unreadable->responseData.isValid());

    // No access token: WeChat's refusal.
    const auto noToken = run([&](KVResponseBlock done) { shares->getWXCodeWithAccessToken({}, QStringLiteral("s"), done); });
    EXPECT_EQ(noToken->responseCode, -10001);
    EXPECT_EQ(noToken->responseData.toMap().value(QStringLiteral("errcode")).toInt(),
              kv::sim::SimWeChat::kErrorToken);

    // The secrets and the tokens WeChat gave reach no log.
    QStringList lines = log.lines();
    QFile userLog(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    // The file may not exist, and then the captured lines alone are searched. If it does, its
    // whole text is added as one entry, which is enough for a search by content.
    if (userLog.open(QIODevice::ReadOnly))
        lines.append(QString::fromUtf8(userLog.readAll()));
    // Shows that the token request was logged at all. Without this the search below could succeed
    // simply because nothing had been written.
    EXPECT_TRUE(lines.join(u'\n').contains(QStringLiteral("/cgi-bin/token?grant_type=client_credential")));
    for (const QString &line : lines) {
        // Each line is checked against the secrets and tokens of both rounds, so a token of the
        // first environment that appears later is found as well.
        for (const QString &secret : std::as_const(secrets))
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

// An application the stand-in does not know gets WeChat's refusal, passed on unchanged.
TEST_F(ShareRestTest, UnknownWechatApplicationIsRefused)
{
    // Only the secret is replaced and the application id stays, so the refusal below must be the
    // one for a wrong secret.
    KVConfig::instance().setValue(QStringLiteral("wechat/secret.test"), QStringLiteral("not-the-secret"));
    const auto token = run([&](KVResponseBlock done) { handle()->getWXAuthAccessTokenWithCompletion(done); });
    EXPECT_EQ(token->responseData.toMap().value(QStringLiteral("errcode")).toInt(), kv::sim::SimWeChat::kErrorSecret);
    EXPECT_TRUE(world().wechat().issuedTokens().isEmpty());
}

} // namespace
