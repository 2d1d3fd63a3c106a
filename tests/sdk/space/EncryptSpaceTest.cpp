// The encrypted space against the simulated box: its addresses on every road, password
// handling, routing through the route switch, the signed verification-code request, the
// listing with its first-page cache, and the file addresses media windows open.

#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/space/KVEncryptSpaceHandle.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/HttpFetch.h"
#include "tests/support/SimTunnelState.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using kv::test::runOnce;

const QString kPassword = QStringLiteral("secret-1");
const QString kUser = QStringLiteral("alice");

using kv::test::Fetched;
using kv::test::fetch;

// If the response data holds some other type, QVariant::value gives an empty list, so callers
// check the size before they index.
QList<KVFileInfoPtr> itemsOf(const KVResponseInfoPtr &response)
{
    return response->responseData.value<QList<KVFileInfoPtr>>();
}

class EncryptSpaceTest : public kv::test::FilesWorld
{
public:
    // The base class comes first because it builds the simulated world that the calls below use.
    // The space is opened here but not logged in; tests that need a session call login().
    void SetUp() override
    {
        FilesWorld::SetUp();
        handle = KVEncryptSpaceHandle::encryptSpaceHandle();
        space().openWithPassword(kPassword);
        space().setUser(kUser);
        // These three entries are what the listing test counts, and their contents matter: "movie
        // bytes" is 11 bytes long, and the 16 distinct characters of p.jpg let a partial read be
        // recognised.
        putSecret(QStringLiteral("/clip.mp4"), "movie bytes");
        putSecret(QStringLiteral("/Album/p.jpg"), QByteArray("0123456789abcdef"));
        putSecret(QStringLiteral("/note.txt"), "n");
    }
    // The scripted engine answer, the gateway switch and the tunnel state live outside this
    // fixture, so they are put back before the base class takes the world down.
    void TearDown() override
    {
        sim->clearScript(QStringLiteral("ppcEncryptEfsPassword"));
        manager()->setIsSupportNetworkApi(false);
        kv::test::setTunnelState({});
        FilesWorld::TearDown();
    }

    kv::sim::SimBoxEncryptSpace &space() { return world().box().encryptSpace(); }
    // The space's password digests are not what these tests are about.
    kv::sim::SimBoxState::FewerRoundsForTests fewerRounds{1000};
    // The space's files are kept under "/.efs" on the box, while callers name them without it:
    // "/clip.mp4" here is "/.efs/clip.mp4" in the box's storage.
    void putSecret(const QString &path, const QByteArray &bytes) { put(QStringLiteral("/.efs") + path, bytes); }
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // without a session.
    void login()
    {
        ASSERT_EQ(runOnce([&](KVResponseBlock done) { handle->loginEncryptSpaceWithPwd(kPassword, done); })
                      .response->responseCode,
                  0);
        ASSERT_TRUE(space().isLoggedIn());
    }
    int boxCalls(const QString &marker) { return static_cast<int>(sent(marker).size()); }

    KVEncryptSpaceHandle *handle = nullptr;
};

// ---- addresses

struct Getter
{
    const char *service;
    const char *operation;
    // A std::function, because the getters do not share one return type: most give a QUrl, and the
    // one for "send_verify" gives a QString.
    std::function<QString(const KVEncryptSpaceURL &)> address;
};

TEST_F(EncryptSpaceTest, AddressesFollowTheRoadAndConsumeNeverUsesTheGateway)
{
    // Wraps a getter that returns QUrl into one that returns text. The pointer to member is
    // captured by value, so the wrapper stays valid after text() has returned.
    const auto text = [](QUrl (KVEncryptSpaceURL::*getter)() const) {
        return [getter](const KVEncryptSpaceURL &urls) { return (urls.*getter)().toString(); };
    };
    const Getter getters[] = {
        {"/v1/efs/space", "get", text(&KVEncryptSpaceURL::getEncryptSpaceStatus)},
        {"/v1/efs/space", "open", text(&KVEncryptSpaceURL::openEncryptSpace)},
        {"/v1/users/user", "send_verify", [](const KVEncryptSpaceURL &u) { return u.closeEncryptSpaceSendVerify(); }},
        {"/v1/efs/space", "close_by_verifycode", text(&KVEncryptSpaceURL::closeEncryptSpaceVerifyCode)},
        {"/v1/efs/space", "modify", text(&KVEncryptSpaceURL::modifyEncryptSpacePwd)},
        {"/v1/efs/space", "login", text(&KVEncryptSpaceURL::loginEncryptSpace)},
        {"/v1/efs/space", "logout", text(&KVEncryptSpaceURL::logoutEncryptSpace)},
        {"/v1/efs/space", "reset", text(&KVEncryptSpaceURL::resetEncryptSpacePwd)},
        {"/v1/efs/space", "bind", text(&KVEncryptSpaceURL::syncEncryptSpaceBindInfo)},
        {"/v1/efs/file", "querydir", text(&KVEncryptSpaceURL::getEncryptSpaceFileList)},
        {"/v1/efs/file", "mkdir", text(&KVEncryptSpaceURL::createEncryptSpaceFolder)},
        {"/v1/efs/file", "rename", text(&KVEncryptSpaceURL::renameEncryptSpaceFile)},
        {"/v1/efs/file", "search", text(&KVEncryptSpaceURL::searchEncryptSpaceFile)},
    };
    // The same object serves every road below, so it has to work out its addresses at each call
    // and not keep those of an earlier road.
    const KVEncryptSpaceURL &urls = *handle->encryptSpaceURL();
    const QString lanBase = QStringLiteral("http://127.0.0.2:%1/cloud").arg(world().box().http().port());

    struct Road
    {
        const char *name;
        bool gateway;
        kv::test::TunnelState tunnels;
        QString restBase;    // empty: the gateway
        QString consumeBase;
    };
    // The two bases are equal for the LAN and for a single tunnel. They part when both tunnels are
    // open, where consume takes the normal tunnel's port 5000, and with the gateway on, where
    // consume stays on the LAN address.
    const Road roads[] = {
        {"LAN", false, {}, lanBase, lanBase},
        {"normal tunnel", false, {true, false, 5000, 5001, 0, 0, 0, 0}, QStringLiteral("http://127.0.0.1:5000/cloud"),
         QStringLiteral("http://127.0.0.1:5000/cloud")},
        {"fast tunnel", false, {false, true, 0, 0, 6000, 6001, 0, 0}, QStringLiteral("http://127.0.0.1:6000/cloud"),
         QStringLiteral("http://127.0.0.1:6000/cloud")},
        {"both tunnels", false, {true, true, 5000, 5001, 6000, 6001, 0, 0}, QString(),
         QStringLiteral("http://127.0.0.1:5000/cloud")},
        {"gateway", true, {}, QString(), lanBase},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        // Both settings are replaced for every row, so no tunnel or gateway choice carries over
        // from the previous one.
        kv::test::setTunnelState(road.tunnels);
        manager()->setIsSupportNetworkApi(road.gateway);
        for (const Getter &getter : getters) {
            const QString address = getter.address(urls);
            SCOPED_TRACE(address.toStdString());
            if (road.gateway) {
                // The gateway puts the operation into the path, as in
                // "/v1/efs/space/get?accessToken=", while the direct roads pass it in the query,
                // as in "/v1/efs/space?opt=get".
                EXPECT_TRUE(address.contains(QLatin1String(getter.service) + u'/' + QLatin1String(getter.operation)
                                             + QStringLiteral("?accessToken=")));
                EXPECT_TRUE(address.contains(QStringLiteral("&deviceId=") + world().box().deviceId()));
            } else {
                // With both tunnels open the expected base is asked from the object itself, so
                // that row checks how service and operation are appended, not which base is
                // chosen.
                const QString base = road.restBase.isEmpty() ? urls.restApiProtocalAndDomain() : road.restBase;
                EXPECT_EQ(address, base + QLatin1String(getter.service) + QStringLiteral("?opt=")
                                       + QLatin1String(getter.operation));
            }
        }
        // This one has no gateway branch: its form is the direct one on all five roads.
        EXPECT_EQ(urls.consumeEncryptSpaceFile(), road.consumeBase + QStringLiteral("/v1/efs/file?opt=consume"));
    }
    // The second SDK variant uses the tunnels' "_2" ports.
    KVSDKTools::setSdkVersion(1);
    kv::test::setTunnelState({true, false, 5000, 5001, 0, 0, 0, 0});
    // The tunnel is the same as in the second row, but the address now carries 5001 instead of
    // 5000.
    EXPECT_EQ(urls.specialDomain(), QStringLiteral("http://127.0.0.1:5001/cloud"));
    // TearDown does not reset the SDK version, so it is set back here for the tests that follow.
    KVSDKTools::setSdkVersion(0);
}

// ---- passwords and routing

TEST_F(EncryptSpaceTest, PasswordsGoEncryptedAndAnEmptyEncryptionSendsNothing)
{
    const auto logged = runOnce([&](KVResponseBlock done) { handle->loginEncryptSpaceWithPwd(kPassword, done); });
    EXPECT_EQ(logged.response->responseCode, 0);
    // The box must receive the encrypted form; the expected value comes from the simulator's own
    // encryption of the same password.
    EXPECT_EQ(bodyOf(sent(QStringLiteral("opt=login")).value(0)).value(QStringLiteral("pwd")).toString(),
              kv::sim::SimBoxEncryptSpace::encryptedPassword(kPassword));

    // The engine gives nothing for an empty password.
    sim->script<QString>(QStringLiteral("ppcEncryptEfsPassword"), [](const QVariantList &args) {
        const QString plain = args.value(0).toString();
        return plain.isEmpty() ? QString() : kv::sim::SimBoxEncryptSpace::encryptedPassword(plain);
    });
    // The login above has left a request behind; without this the check for "nothing sent" could
    // not hold.
    world().box().http().clearRequests();
    // Null and empty passwords are both tried, and for a change each of the two passwords in turn,
    // since one missing half is enough to refuse it.
    const std::function<void(KVResponseBlock)> refused[] = {
        [&](KVResponseBlock done) { handle->openEncryptSpaceWithPwd(QString(), done); },
        [&](KVResponseBlock done) { handle->loginEncryptSpaceWithPwd(QStringLiteral(""), done); },
        [&](KVResponseBlock done) { handle->resetEncryptSpaceWithPwd(QString(), done); },
        [&](KVResponseBlock done) { handle->modifyEncryptSpaceWithOldPwd(kPassword, QString(), done); },
        [&](KVResponseBlock done) { handle->modifyEncryptSpaceWithOldPwd(QString(), QStringLiteral("new"), done); },
    };
    for (const auto &call : refused) {
        const auto outcome = runOnce(call);
        // The refusal is made before any request, yet it still reaches the caller as a response
        // with a message, on the main thread.
        EXPECT_EQ(outcome.response->responseCode, -10001);
        EXPECT_FALSE(outcome.response->responseMessage.isEmpty());
        EXPECT_TRUE(outcome.onMainThread);
    }
    // Checked once after all five calls, so a request by any one of them would show.
    EXPECT_TRUE(world().box().http().requests().isEmpty());

    // A real change goes through: the box then takes the new password only.
    EXPECT_EQ(runOnce([&](KVResponseBlock done) {
                  handle->modifyEncryptSpaceWithOldPwd(kPassword, QStringLiteral("new-2"), done);
              }).response->responseCode,
              0);
    // Both directions are needed: a refused old password shows that the change took place, and the
    // accepted new one that the box stored the right value.
    EXPECT_NE(runOnce([&](KVResponseBlock done) { handle->loginEncryptSpaceWithPwd(kPassword, done); })
                  .response->responseCode,
              0);
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { handle->loginEncryptSpaceWithPwd(QStringLiteral("new-2"), done); })
                  .response->responseCode,
              0);
}

TEST_F(EncryptSpaceTest, AFailedRoutePreparationStillSendsTheCallOverTheRouteInForce)
{
    // The box has no address of its own for the switch, but a tunnel is open to it.
    enterTunnel();
    // The order matters: the tunnel is entered first, so a route is in force by the time the box
    // can no longer be reached for the switch.
    unreachableBox();
    const auto status = runOnce([&](KVResponseBlock done) { handle->getEncryptSpaceStatusWithResponseBlock(done); });
    EXPECT_EQ(status.response->responseCode, 0);
    // The answer carries the space's real status, 1 for the space SetUp opened, so it came from
    // the box and was not made up locally.
    EXPECT_EQ(status.response->responseData.toMap().value(QStringLiteral("status")).toInt(), 1);
    const auto request = sent(QStringLiteral("opt=get")).value(0);
    EXPECT_TRUE(request.header("Host").startsWith("127.0.0.1:")) << request.header("Host").toStdString();
}

TEST_F(EncryptSpaceTest, TheVerificationRequestCarriesOnlyItsSignatureWhichTheBoxChecksInForm)
{
    // The pattern is anchored at the end and its last class has no "&", so a parameter added
    // before or after the signature breaks the match.
    const QRegularExpression signedForm(QStringLiteral("\\?opt=send_verify&ssig=[A-Za-z0-9%]+$"));
    const auto asked = runOnce([&](KVResponseBlock done) {
        handle->closeEncryptSpaceWithArea(QStringLiteral("86"), QStringLiteral("13800000000"), done);
    });
    ASSERT_EQ(asked.response->responseCode, 0) << asked.response->responseMessage.toStdString();
    const auto request = sent(QStringLiteral("opt=send_verify")).value(0);
    // The signature travels in the query only; a copy in the body would make the box refuse the
    // call, as the cases below show.
    EXPECT_FALSE(bodyOf(request).contains(QStringLiteral("ssig")));
    // The application id and the nonce enter only the signature.
    EXPECT_TRUE(signedForm.match(request.target).hasMatch()) << request.target.toStdString();
    const QString base = QStringLiteral("http://127.0.0.2:%1").arg(world().box().http().port());
    const QByteArray body = request.body;
    const QString unsignedTarget = request.target.left(request.target.indexOf(QStringLiteral("&ssig=")));
    // "&ssig=" is 6 characters long, so skipping 6 past the unsigned part leaves the signature
    // alone, still percent-encoded as it was sent.
    const QString signature = request.target.mid(unsignedTarget.size() + 6);

    // The box takes one signature of the right form, in the query alone.
    struct Case
    {
        const char *name;
        QString target;
        QByteArray body;
        int code;
    };
    // A signed call's body holds no "ssig", not even the placeholder unsigned calls carry.
    QJsonObject signedBody = QJsonDocument::fromJson(body).object();
    signedBody.insert(QStringLiteral("ssig"), kv::sim::SimBox::kSignaturePlaceholder);
    // The first row sends the captured request again unchanged and is accepted, so the refusals of
    // the other rows come from the one thing that each of them alters.
    const std::vector<Case> cases{
        {"as sent", request.target, body, 0},
        {"no signature", unsignedTarget, body, kv::sim::SimBoxEncryptSpace::kErrorSignature},
        {"placeholder in the body too", request.target, QJsonDocument(signedBody).toJson(),
         kv::sim::SimBoxEncryptSpace::kErrorSignature},
        {"two signatures", request.target + QStringLiteral("&ssig=") + signature, body,
         kv::sim::SimBoxEncryptSpace::kErrorSignature},
        {"not a signature", unsignedTarget + QStringLiteral("&ssig=12345"), body,
         kv::sim::SimBoxEncryptSpace::kErrorSignature},
    };
    for (const Case &c : cases) {
        const Fetched answer = fetch(base + c.target, {}, c.body);
        // The default of -1 keeps an answer without a readable "error_code" from passing for 0,
        // the code for success.
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error_code")).toInt(-1), c.code)
            << c.name;
    }

    // Through the gateway the address ends with its query suffix and the signature.
    manager()->setIsSupportNetworkApi(true);
    const auto viaGateway = runOnce([&](KVResponseBlock done) {
        handle->closeEncryptSpaceWithArea(QStringLiteral("86"), QStringLiteral("13800000000"), done);
    });
    EXPECT_EQ(viaGateway.response->responseCode, 0) << viaGateway.response->responseMessage.toStdString();
    // The marker includes the gateway's path form, so the direct request made earlier in this test
    // is not picked up.
    const auto gatewayRequest = sent(QStringLiteral("/v1/users/user/send_verify?accessToken=")).value(0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\?accessToken=[^&]+&deviceId=[^&]+&ssig=[A-Za-z0-9%]+$"))
                    .match(gatewayRequest.target)
                    .hasMatch())
        << gatewayRequest.target.toStdString();
    // Back to the direct road, because the closing call below is looked for by its operation name
    // and is meant to go to the box.
    manager()->setIsSupportNetworkApi(false);

    // The code the box sent closes the space.
    const auto closed = runOnce([&](KVResponseBlock done) {
        // The verification code is read from the box when this runs, after both requests for one,
        // so it is the code then in force. The phone number may be null here.
        handle->closeEncryptSpaceWithArea(QStringLiteral("86"), QString(), space().verificationCode(), done);
    });
    EXPECT_EQ(closed.response->responseCode, 0);
    EXPECT_FALSE(space().isOpen());
    EXPECT_EQ(bodyOf(sent(QStringLiteral("close_by_verifycode")).value(0)).value(QStringLiteral("phone")).toString(),
              QStringLiteral(""));
}

// ---- listing

TEST_F(EncryptSpaceTest, FirstPageIsCachedAndItemsAreSecretFiles)
{
    login();
    // The lambda fixes path, sort type and page length and leaves only the offset open, so each
    // read differs from the others in the page it asks for.
    const auto readCache = [&](qint32 offset) {
        return runOnce([&](KVResponseBlock done) {
            handle->getEncryptSpaceFileListFromCacheWithPath(QStringLiteral("/"), 0, offset, 20, done);
        });
    };
    // A page never stored answers with -10001 and no message. The missing message tells a cache
    // miss from a refusal such as that of an empty password, which has one.
    const auto never = readCache(0);
    EXPECT_EQ(never.response->responseCode, -10001);
    EXPECT_TRUE(never.response->responseMessage.isEmpty());

    // Offset 20 with a length of 20 is the second page. It is fetched successfully, so the miss
    // below comes from not storing it and not from a failed request.
    const auto later = runOnce([&](KVResponseBlock done) {
        handle->getEncryptSpaceFileListWithPath(QStringLiteral("/"), 0, 20, 20, done);
    });
    EXPECT_EQ(later.response->responseCode, 0);
    // Storing goes on after the answer has arrived; without this wait a miss could just mean that
    // the write had not happened yet.
    waitForCache();
    EXPECT_EQ(readCache(20).response->responseCode, -10001);

    const auto first = runOnce([&](KVResponseBlock done) {
        handle->getEncryptSpaceFileListWithPath(QStringLiteral("/"), 0, 0, 20, done);
    });
    ASSERT_EQ(first.response->responseCode, 0);
    const QList<KVFileInfoPtr> items = itemsOf(first.response);
    // Album, clip.mp4 and note.txt: only the top level is listed, so the p.jpg inside Album is not
    // counted.
    ASSERT_EQ(items.size(), 3);
    for (const auto &item : items)
        EXPECT_TRUE(item->isDeviceSecretFile);
    EXPECT_EQ(items[0]->name, QStringLiteral("Album"));
    // Type 6 is what a folder gets, as the parser test shows with an "is_dir" row.
    EXPECT_EQ(items[0]->fileType, 6u);
    EXPECT_EQ(items[1]->name, QStringLiteral("clip.mp4"));
    EXPECT_EQ(items[1]->videoDuration, 12u);
    // The length of "movie bytes", as put by SetUp.
    EXPECT_EQ(items[1]->size, 11u);

    const auto cached = readCache(0);
    ASSERT_EQ(cached.response->responseCode, 0);
    ASSERT_EQ(itemsOf(cached.response).size(), 3);
    // The path comes back without the "/.efs" under which the box stores the file.
    EXPECT_EQ(itemsOf(cached.response)[1]->path, QStringLiteral("/clip.mp4"));
    // The key is built from the same four values as the request: path, sort type, offset and
    // length. If one of them differed, the test would look at another entry.
    const QString key = KVEncryptSpaceHandle::cacheEncryptSpaceListKeyWithParam(
        {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("sort_type"), 0u},
         {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 20}});
    // What is kept is the box's raw list, not the whole answer data.
    const QJsonDocument stored = QJsonDocument::fromJson(KVPPCEngine::acquireCachePageDataWithKey(key).value_or(QString()).toUtf8());
    // If nothing is stored, value_or gives an empty text, which does not parse to an array, so a
    // missing entry fails here as well.
    ASSERT_TRUE(stored.isArray());
    EXPECT_EQ(stored.array().size(), 3);

    // A failed answer does not overwrite the stored page; a damaged stored page is a miss.
    space().openWithPassword(kPassword);
    // Logging out makes the next listing fail on the box, which is the failed answer needed here.
    ASSERT_EQ(runOnce([&](KVResponseBlock done) { handle->logoutEncryptSpaceWithResponseBlock(done); }).response->responseCode, 0);
    EXPECT_NE(runOnce([&](KVResponseBlock done) {
                  handle->getEncryptSpaceFileListWithPath(QStringLiteral("/"), 0, 0, 20, done);
              }).response->responseCode,
              0);
    // The wait gives a wrong write time to land, so that the read after it would notice an
    // overwritten page.
    waitForCache();
    EXPECT_EQ(readCache(0).response->responseCode, 0);
    // The first text is not JSON at all. The second is valid JSON but an object around a list,
    // whereas the stored form is the bare array.
    for (const QString &damaged : {QStringLiteral("{"), QStringLiteral("{\"file_list\":[]}")}) {
        KVPPCEngine::cachePageDataWithKey(key, damaged);
        const auto read = readCache(0);
        EXPECT_EQ(read.response->responseCode, -10001) << damaged.toStdString();
        EXPECT_TRUE(read.response->responseMessage.isEmpty());
    }
}

TEST_F(EncryptSpaceTest, FoldersRenamesAndSearchWork)
{
    // File operations need a session; opening the space in SetUp is not enough.
    login();
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { handle->createEncryptSpaceFolderWithPath(QStringLiteral("/New"), done); })
                  .response->responseCode,
              0);
    EXPECT_EQ(runOnce([&](KVResponseBlock done) {
                  handle->renameEncryptSpaceFileWithSrcPath(QStringLiteral("/note.txt"), QStringLiteral("/memo.txt"), done);
              }).response->responseCode,
              0);
    const auto found = runOnce([&](KVResponseBlock done) {
        handle->searchEncryptSpaceWithPath(QStringLiteral("/"), QStringLiteral("mp4"), 0, done);
    });
    ASSERT_EQ(found.response->responseCode, 0);
    // Only clip.mp4 has "mp4" in its name, so a search that ignored its text would return more
    // than one row.
    ASSERT_EQ(itemsOf(found.response).size(), 1);
    EXPECT_EQ(itemsOf(found.response)[0]->videoDuration, 0u); // search rows carry no duration
    // Success codes alone could hide a call that did nothing, so the renamed file and the new
    // folder are looked up on disk.
    EXPECT_TRUE(QFileInfo::exists(space().localRoot() + QStringLiteral("/memo.txt")));
    EXPECT_TRUE(QFileInfo(space().localRoot() + QStringLiteral("/New")).isDir());
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { handle->syncEncryptSpaceBindInfoWithResponseBlock(done); })
                  .response->responseCode,
              0);
}

TEST(EncryptSpaceParser, RowsBecomeSecretFilesAndBadRowsAreLeftOut)
{
    // The first five rows are usable. The sixth climbs above the root with "..", and the last is a
    // list where a map is expected; both are left out, which gives 5 items from 7 rows.
    const QVariantList rows{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/live.jpg")}, {QStringLiteral("lp_value"), 2},
                    {QStringLiteral("mtime"), 9}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/still.jpg")}, {QStringLiteral("lp_value"), 0},
                    {QStringLiteral("duration"), 5}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/v.mp4")}, {QStringLiteral("duration"), 30},
                    {QStringLiteral("lp_value"), 3}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/D")}, {QStringLiteral("is_dir"), true}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/T.jpg")}, {QStringLiteral("is_dir"), QStringLiteral("yes")}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/../../x")}},
        QVariantList{},
    };
    const auto items = KVEncryptSpaceHandle::parserEncryptSpaceListDir(rows);
    ASSERT_EQ(items.size(), 5);
    EXPECT_TRUE(items[0]->isLivePhoto);
    // The row's "lp_value" of 2 is kept as the subtype; the zero in the next row means that it is
    // no live photo.
    EXPECT_EQ(items[0]->livePhotoSubType, 2);
    EXPECT_EQ(items[0]->date, 9u);
    EXPECT_FALSE(items[1]->isLivePhoto);
    // The still image's row has a duration of 5, which is dropped because it is not a video.
    EXPECT_EQ(items[1]->videoDuration, 0u);
    EXPECT_EQ(items[2]->videoDuration, 30u);
    // The video has an "lp_value" of 3, but a value above zero makes a live photo only of a
    // picture.
    EXPECT_FALSE(items[2]->isLivePhoto);
    EXPECT_EQ(items[3]->fileType, 6u);
    // "is_dir" holds the text "yes" here, which QVariant::toBool would take for true. The row
    // still counts as a picture, so only a real boolean makes a folder.
    EXPECT_EQ(items[4]->fileType, 3u);
    // With false as the second argument the same video row loses its 30 seconds; the search
    // results rely on durations being left out like this.
    EXPECT_EQ(KVEncryptSpaceHandle::parserEncryptSpaceListDir(rows, false)[2]->videoDuration, 0u);
    EXPECT_TRUE(KVEncryptSpaceHandle::parserEncryptSpaceListDir(QStringLiteral("x")).isEmpty());

    // Types 1, 4 and 6 give 1, type 2 stays 2, and 7 to 10 each drop by 3, so 7 becomes 4 and 10
    // becomes 7. The rest give 0, including values outside the range such as 11 and -1.
    const std::pair<qint64, qint64> types[] = {{0, 0}, {3, 0}, {5, 0}, {1, 1}, {4, 1}, {6, 1}, {2, 2},
                                               {7, 4}, {8, 5}, {9, 6}, {10, 7}, {11, 0}, {-1, 0}};
    for (const auto &[type, real] : types)
        EXPECT_EQ(KVEncryptSpaceHandle::realTypeWithType(type), real) << type;
}

// ---- file addresses

struct AddressCase
{
    const char *name;
    // Having no list and having an empty list are separate inputs, and both have to be refused.
    std::optional<QStringList> paths;
    QString user;
    qint64 type;
    bool publicConsumption;
    // False makes the row call unreachableBox() and turns the gateway on, so that preparing the
    // route fails while the box can still be asked.
    bool reachable;
    qint64 code;           // response code
    qint64 command;        // requestCommand
    const char *form;      // "consume", "normal" or "" for none
    const char *suffix;    // of each normal address
};

TEST_F(EncryptSpaceTest, TheAddressEntryAnswersEachCase)
{
    // The two are in the order of a QVariantMap's keys, where the capital "P" sorts before the
    // small "n"; the comparison with keys() below depends on it.
    const QStringList two{QStringLiteral("/Photos/a.jpg"), QStringLiteral("/notes.txt")};
    // A null user is refused but an empty one is accepted. Normal addresses need public
    // consumption together with a type other than 0; otherwise the answer is the consume form. A
    // failed route stops only the private case. Type 3 ends in "&type=0" because the type is
    // mapped as in the parser test, where 3 becomes 0.
    const AddressCase cases[] = {
        {"no paths", std::nullopt, kUser, 0, false, true, -10001, 121271, "", ""},
        {"empty paths", QStringList(), kUser, 0, true, true, -10001, 121271, "", ""},
        {"nil user", two, QString(), 0, false, true, -10001, 121271, "", ""},
        {"empty user", two, QStringLiteral(""), 1, false, true, 0, 121271, "consume", ""},
        {"public, type 1", two, kUser, 1, true, true, 0, 0, "normal", "&type=1"},
        {"public, type 3, failed route", two, kUser, 3, true, false, 0, 0, "normal", "&type=0"},
        {"public, type 0", two, kUser, 0, true, true, 0, 121271, "consume", ""},
        {"private, failed route", two, kUser, 1, false, false, -10001, 121271, "", ""},
    };
    const auto device = manager()->currentConnectDevice();
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row begins with the same device, whatever an earlier row's unreachableBox() did to
        // the connection.
        manager()->setCurrentConnectDevice(device);
        // A failed route with the box still reachable through the gateway.
        manager()->setIsSupportNetworkApi(!c.reachable);
        if (!c.reachable)
            unreachableBox();
        // The requests are emptied for each row so that the count of "downloadUrls" calls below
        // belongs to this row alone.
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        const auto outcome = runOnce([&](KVResponseBlock done) {
            handle->getEncryptSpaceHttpPathWithOriginPaths(c.paths, c.user, c.type, c.publicConsumption, done);
        });
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_EQ(outcome.response->responseCode, c.code);
        EXPECT_EQ(outcome.response->requestCommand, c.command);
        const QVariantMap addresses = outcome.response->responseData.toMap();
        const QString form = QLatin1String(c.form);
        // Normal addresses are asked from the box with one request for both paths. Consume
        // addresses are put together locally, so they cost none, and neither does a refusal.
        EXPECT_EQ(boxCalls(QStringLiteral("downloadUrls")), form == QLatin1String("normal") ? 1 : 0);
        if (form.isEmpty()) {
            EXPECT_TRUE(addresses.isEmpty());
            // A refused request has no addresses to examine, and the comparison of keys below
            // would fail on the empty map.
            continue;
        }
        ASSERT_EQ(addresses.keys(), two);
        for (const QVariant &value : addresses) {
            const QString address = value.toString();
            if (form == QLatin1String("consume")) {
                EXPECT_TRUE(address.contains(QStringLiteral("/v1/efs/file?opt=consume&user=")));
                EXPECT_FALSE(address.contains(QStringLiteral("THUMBNAIL")));
                EXPECT_TRUE(address.endsWith(QStringLiteral("&ssig=57064")));
            } else {
                EXPECT_TRUE(address.endsWith(QLatin1String(c.suffix))) << address.toStdString();
            }
        }
    }
}

TEST_F(EncryptSpaceTest, NormalAddressesAreEncodedOnceAndNeverTwice)
{
    // The box writes its addresses raw: a name holding "%20" keeps it, a lone "%" and a space
    // are encoded.
    put(QStringLiteral("/x%20y.jpg"), "x");
    // Each name tests another danger: one already looks encoded, one has a "%" that begins no
    // escape, and one has a "#" that would cut the address off if left as it is.
    const QStringList paths{QStringLiteral("/x%20y.jpg"), QStringLiteral("/50% off.jpg"), QStringLiteral("/a b#c.jpg")};
    const auto outcome = runOnce([&](KVResponseBlock done) {
        handle->getEncryptSpaceHttpPathWithOriginPaths(paths, kUser, 2, true, done);
    });
    ASSERT_EQ(outcome.response->responseCode, 0);
    const QVariantMap addresses = outcome.response->responseData.toMap();
    // The "%20" in this name passes through unchanged; encoding its percent sign again would give
    // "%2520".
    EXPECT_TRUE(addresses.value(paths[0]).toString().contains(QStringLiteral("path=/x%20y.jpg&kid=")));
    // In "/50% off.jpg" the "%" becomes "%25" and the space "%20", which together read
    // "/50%25%20off.jpg".
    EXPECT_TRUE(addresses.value(paths[1]).toString().contains(QStringLiteral("path=/50%25%20off.jpg&kid=")));
    EXPECT_TRUE(addresses.value(paths[2]).toString().contains(QStringLiteral("path=/a%20b%23c.jpg&kid=")));
    for (const QVariant &address : addresses) {
        EXPECT_TRUE(address.toString().endsWith(QStringLiteral("&type=2")));
        // "%2520" is what a second round of encoding makes of "%20", so its absence is checked on
        // every address.
        EXPECT_FALSE(address.toString().contains(QStringLiteral("%2520"))) << address.toString().toStdString();
    }
}

TEST_F(EncryptSpaceTest, ConsumeAddressesEncodeNamesFoldersAndUsers)
{
    const QString token = world().box().sourceToken();
    struct Case
    {
        QString path;
        QString user;
        QString expected; // the query after "opt=consume"
    };
    // Slashes in a path stay as they are, while "&", "=", "?", "#" and "+" are encoded so that
    // they cannot end the value or start another parameter. In the user "b&o=b+1" becomes
    // "b%26o%3Db%2B1". A path without a leading slash gets one, and an empty user still leaves
    // "user=" in the query.
    const Case cases[] = {
        {QStringLiteral("/My Photos/a&b c.jpg"), kUser, QStringLiteral("&user=alice&path=/My%20Photos/a%26b%20c.jpg")},
        {QStringLiteral("/a.jpg"), kUser, QStringLiteral("&user=alice&path=/a.jpg")},
        {QStringLiteral("a.jpg"), kUser, QStringLiteral("&user=alice&path=/a.jpg")},
        {QStringLiteral("/x=1&y/q?#+.mp4"), QStringLiteral("b&o=b+1"),
         QStringLiteral("&user=b%26o%3Db%2B1&path=/x%3D1%26y/q%3F%23%2B.mp4")},
        {QStringLiteral("/照片/猫.jpg"), QStringLiteral(""),
         QStringLiteral("&user=&path=/%E7%85%A7%E7%89%87/%E7%8C%AB.jpg")},
    };
    for (const Case &c : cases) {
        // The address is returned directly, with no callback and no request to wait for.
        const QString address = handle->consumeAddressWithPath(c.path, c.user);
        // The box's source token goes in as "kid", so the expected text is put together at run
        // time around the token of this simulated box.
        EXPECT_EQ(address, handle->encryptSpaceURL()->consumeEncryptSpaceFile() + c.expected + QStringLiteral("&kid=")
                               + token + QStringLiteral("&ssig=57064"));
    }
}

TEST_F(EncryptSpaceTest, AConsumeAddressFromTheBoxServesTheFileOnEveryDirectRoad)
{
    // The box is reached through its tunnel: one the address request's switch opens, or
    // one already standing.
    for (const bool standing : {false, true}) {
        SCOPED_TRACE(standing ? "tunnel standing" : "tunnel opened by the switch");
        // In the first round no tunnel is entered beforehand, so the address request has to open
        // it. The second round enters one first and covers a route that is already there.
        if (standing)
            enterTunnel();
        const QString path = QStringLiteral("/Album/p.jpg");
        const auto outcome = runOnce([&](KVResponseBlock done) {
            // Private consumption leads to the consume form, which is the one the box serves to a
            // plain HTTP fetch.
            handle->getEncryptSpaceHttpPathWithOriginPaths(QStringList{path}, kUser, 0, false, done);
        });
        ASSERT_EQ(outcome.response->responseCode, 0);
        const QString address = outcome.response->responseData.toMap().value(path).toString();
        // The address must point at the tunnel's local end; the LAN address would begin with
        // 127.0.0.2.
        EXPECT_TRUE(address.startsWith(QStringLiteral("http://127.0.0.1:"))) << address.toStdString();
        const Fetched whole = fetch(address);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, QByteArray("0123456789abcdef"));
        // Both ends of a byte range are included, so 4-7 is four bytes: the characters "4567" of
        // the sixteen, with status 206 for partial content.
        const Fetched part = fetch(address, "bytes=4-7");
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, QByteArray("4567"));
        // Another user, or a forged token, is turned away.
        QString other = address;
        // Only the user name changes while token and signature stay, so the different answer is
        // due to the user alone.
        other.replace(QStringLiteral("user=alice"), QStringLiteral("user=mallory"));
        EXPECT_NE(fetch(other).body, whole.body);
        QString forged = address;
        // This puts a 9 in front of the token and so changes its value, while the rest of the
        // address stays as the box accepted it.
        forged.replace(QStringLiteral("&kid="), QStringLiteral("&kid=9"));
        EXPECT_NE(fetch(forged).body, whole.body);
    }
}

} // namespace
