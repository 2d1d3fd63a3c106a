// Token exchange, account information and the bound boxes against the simulated cloud.

#include "tests/sdk/account/LoginTestSupport.h"

#include "platform/core/ObjCValue.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/gui/Pictures.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <optional>

using kv::sim::HttpRequest;
using kv::sim::SimCloud;
using kv::sim::SimCloudAccount;
using kv::test::bodyOf;
using kv::test::runLogin;

namespace {

// A picture of noise, which JPEG cannot make small.
QByteArray noisePicture(int width, int height, const char *format)
{
    // RGB32 stores each pixel in four bytes, which lets a scan line be filled as an array of
    // 32-bit values.
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same picture on every run, so the sizes checked in the tests do not
    // vary.
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return kv::test::encodedPicture(image, format, 100);
}

// Adds one bound box to the simulated account of the login fixture. The tests below look for these
// same values in the answers.
class AccountCallsTest : public kv::test::LoginFixture
{
protected:
    void SetUp() override
    {
        LoginFixture::SetUp();
        SimCloudAccount::Box box;
        box.deviceId = QStringLiteral("dev-1");
        box.bc = QStringLiteral("BC-42");
        box.uuid = QStringLiteral("TUTK-UUID-1");
        // This is 2^53 + 1, the smallest positive integer a double cannot hold. If the value
        // passed through a double anywhere on its way, it would come back as 9007199254740992.
        box.kid = 9007199254740993LL;
        account().setBox(box);
    }

};

// Walks the calls in the order an app needs them to reach a box: sign in, read the account, list
// the boxes, check the binding, then fetch the box's token and details. The refresh comes last
// because it replaces the access token the earlier steps use.
TEST_F(AccountCallsTest, OpeningABoxRoad)
{
    signIn();
    EXPECT_EQ(handle()->accessToken(), account().lastAccessToken());

    auto info = runLogin([](KVResponseBlock done) { handle()->acquireDeviceAccountInfoWithUserId({}, std::move(done)); });
    ASSERT_EQ(info.response->responseCode, 0);
    EXPECT_EQ(info.response->responseData.toMap().value(QStringLiteral("userId")), QStringLiteral("10001"));
    // The user id was passed empty, and the body must then carry the access token alone, without
    // an empty entry for it.
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/account/app/korvi/v1/getUserInfo"))).keys(),
              QStringList{QStringLiteral("ak")});

    auto list = runLogin([](KVResponseBlock done) { handle()->proGetCloudAccountBindDeviceListComplation(std::move(done)); });
    ASSERT_EQ(list.response->responseCode, 0);
    const QVariantList devices = list.response->responseData.toMap().value(QStringLiteral("devices")).toList();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].toMap().value(QStringLiteral("deviceId")), QStringLiteral("dev-1"));

    auto bind = runLogin([](KVResponseBlock done) {
        handle()->deviceBindCloudAccountStatuWithUserId(QStringLiteral("10001"), QStringLiteral("dev-1"),
                                                        QStringLiteral("Q7"), 1, std::move(done));
    });
    EXPECT_EQ(bind.response->responseCode, 28011);

    auto token = runLogin([](KVResponseBlock done) {
        handle()->acquireDeviceAccessToken(QStringLiteral("dev-1"), QStringLiteral("Q7"), QStringLiteral("client-9"),
                                           std::move(done));
    });
    ASSERT_EQ(token.response->responseCode, 0);
    const QVariant kid = token.response->responseData.toMap().value(QStringLiteral("kid"));
    // Compared as a 64-bit integer, so that a loss of the last digit in JSON parsing would show.
    EXPECT_EQ(kv::objc::longLongValue(kid), 9007199254740993LL);

    auto bc = runLogin([](KVResponseBlock done) { handle()->acquireDeviceInfoWithBcCode(QStringLiteral("BC-42"), std::move(done)); });
    ASSERT_EQ(bc.response->responseCode, 0);
    EXPECT_EQ(bc.response->responseData.toMap().value(QStringLiteral("uuid")), QStringLiteral("TUTK-UUID-1"));

    auto online = runLogin([](KVResponseBlock done) {
        handle()->getDeviceOnlineWithDeviceList(QVariantList{QStringLiteral("dev-1")}, std::move(done));
    });
    EXPECT_EQ(online.response->responseCode, 0);
    auto members = runLogin([](KVResponseBlock done) {
        handle()->currentDeviceBindCloudAccountList(QStringLiteral("dev-1"), QStringLiteral("Q7"), std::move(done));
    });
    EXPECT_EQ(members.response->responseCode, 0);

    // A refresh with the held refresh token replaces the access token.
    const QString before = handle()->accessToken();
    auto refreshed = runLogin([](KVResponseBlock done) {
        // The refresh token is read when the call is made, so it is the one held at that moment.
        handle()->acquireAccessTokenByRefreshToken(handle()->refreshToken(), std::move(done));
    });
    ASSERT_EQ(refreshed.response->responseCode, 0);
    // The token has to differ from the old one and also equal the last one the cloud issued. The
    // first check alone would accept any changed text.
    EXPECT_NE(handle()->accessToken(), before);
    EXPECT_EQ(handle()->accessToken(), account().lastAccessToken());
    // An unknown refresh token fails and keeps it.
    const QString held = handle()->accessToken();
    auto refused = runLogin([](KVResponseBlock done) {
        handle()->acquireAccessTokenByRefreshToken(QStringLiteral("unknown"), std::move(done));
    });
    EXPECT_EQ(refused.response->responseCode, SimCloudAccount::kErrorRefreshToken);
    // A failed refresh must not clear or overwrite the token, or the user would lose a session
    // that still works.
    EXPECT_EQ(handle()->accessToken(), held);
    // Checked once at the end, this covers the signature of every call made above.
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

TEST_F(AccountCallsTest, BodiesAsSent)
{
    // An absent service token is sent as the empty text, and still signed.
    auto exchange = runLogin([](KVResponseBlock done) { handle()->exchangeTokenByTARNToken({}, std::move(done)); });
    EXPECT_EQ(exchange.response->responseCode, SimCloudAccount::kErrorServiceToken);
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/user/v1/tarn/getToken"))),
              (QVariantMap{{QStringLiteral("token"), QStringLiteral("")}}));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);

    signIn();
    const QString ak = handle()->accessToken();
    runLogin([](KVResponseBlock done) {
        handle()->deviceBindCloudAccountStatuWithUserId(QStringLiteral("10001"), QStringLiteral("dev-1"), QStringLiteral("Q7"),
                                                        -1, std::move(done));
    });
    // A bind type of -1 selects the v2 address, whose body has a fixed userName and no bindType.
    // The whole map is compared, so an extra or missing key fails too.
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/app/api/korvi/v2/accountIsBind"))),
              (QVariantMap{{QStringLiteral("ak"), ak}, {QStringLiteral("userId"), QStringLiteral("10001")},
                           {QStringLiteral("deviceId"), QStringLiteral("dev-1")}, {QStringLiteral("deviceType"), QStringLiteral("Q7")},
                           {QStringLiteral("userName"), QStringLiteral("admin")}}));
    auto v3 = runLogin([](KVResponseBlock done) {
        handle()->deviceBindCloudAccountStatuWithUserId({}, {}, {}, 0, std::move(done));
    });
    EXPECT_EQ(v3.response->responseCode, SimCloudAccount::kUnbound);
    // A bind type of 0 selects the v3 address instead. There bindType is sent even when it is
    // zero, absent texts go as empty texts, and userName is left out.
    const QVariantMap v3Body = bodyOf(lastRequest(QStringLiteral("/app/api/korvi/v3/accountIsBind")));
    EXPECT_EQ(v3Body.value(QStringLiteral("bindType")), 0);
    EXPECT_EQ(v3Body.value(QStringLiteral("userId")), QStringLiteral(""));
    EXPECT_FALSE(v3Body.contains(QStringLiteral("userName")));

    runLogin([](KVResponseBlock done) { handle()->upDateDeviceAccountInfoWithNickName({}, {}, std::move(done)); });
    // Unlike the binding call, the profile update leaves absent values out, so a nickname or
    // picture that was not given is not overwritten with an empty text.
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/account/app/korvi/v1/updateUserInfo"))).keys(), QStringList{QStringLiteral("ak")});
    auto named = runLogin([](KVResponseBlock done) {
        handle()->upDateDeviceAccountInfoWithNickName(QStringLiteral("Nick"), QStringLiteral("http://a/b.jpg"), std::move(done));
    });
    EXPECT_EQ(named.response->responseCode, 0);
    EXPECT_EQ(account().account().userImage, QStringLiteral("http://a/b.jpg"));

    // The phone change goes with the session's cookie and the area without "+".
    account().setAnswerCookies({"sid=one", "session=two"});
    // This call is made for its answer, which carries the two cookies. Only the session cookie is
    // kept, and it has to be held before the phone change can send it.
    runLogin([](KVResponseBlock done) { handle()->acquireDeviceAccountInfoWithUserId({}, std::move(done)); });
    ASSERT_EQ(handle()->cookie(), QStringLiteral("session=two"));
    auto phone = runLogin([](KVResponseBlock done) {
        handle()->upDateDeviceAccountBidPhoneNumber(QStringLiteral("13900000000"), QStringLiteral("+86"),
                                                    QStringLiteral("246810"), std::move(done));
    });
    EXPECT_EQ(phone.response->responseCode, 0);
    // The request is looked up by path and checked for both parts: the area in the body has lost
    // its plus sign, and the cookie travels as a header.
    const HttpRequest phoneRequest = lastRequest(QStringLiteral("/account/app/korvi/v1/updateUserPhone"));
    EXPECT_EQ(bodyOf(phoneRequest).value(QStringLiteral("area")), QStringLiteral("86"));
    EXPECT_EQ(phoneRequest.header("Cookie"), "session=two");
}

// These failures are decided on the device. The callback has to run inside the call itself, with
// the same code for each reason, and nothing may be sent.
TEST_F(AccountCallsTest, LocalChecksAnswerBeforeReturning)
{
    struct Row
    {
        const char *name;
        std::function<void(KVResponseBlock)> call;
    };
    // The rows run before any token is set, which is the reason the first four fail. The other
    // four fail on their arguments.
    const QList<Row> rows = {
        {"info_without_token", [](KVResponseBlock b) { handle()->acquireDeviceAccountInfoWithUserId(QStringLiteral("1"), b); }},
        {"profile_without_token", [](KVResponseBlock b) { handle()->upDateDeviceAccountInfoWithNickName(QStringLiteral("n"), {}, b); }},
        {"avatar_without_token", [](KVResponseBlock b) { handle()->upDateDeviceAccountIconWithIcon(QByteArray("\xff\xd8\xff"), b); }},
        {"phone_without_token", [](KVResponseBlock b) { handle()->upDateDeviceAccountBidPhoneNumber({}, {}, {}, b); }},
        {"empty_binding_code", [](KVResponseBlock b) { handle()->acquireDeviceInfoWithBcCode(QStringLiteral(""), b); }},
        {"absent_binding_code", [](KVResponseBlock b) { handle()->acquireDeviceInfoWithBcCode({}, b); }},
        {"absent_box_list", [](KVResponseBlock b) { handle()->getDeviceOnlineWithDeviceList({}, b); }},
        {"box_list_not_a_list", [](KVResponseBlock b) { handle()->getDeviceOnlineWithDeviceList(QStringLiteral("x"), b); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The counter is read straight after the call, with no event loop in between. A callback
        // that was queued would leave it at 0, and one that ran twice would give 2.
        int calls = 0;
        qint64 code = 0;
        row.call([&](const KVResponseInfoPtr &response) {
            ++calls;
            code = response->responseCode;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(code, -10001);
    }
    // Lets queued work run first, so a request that was merely waiting to be sent would be seen by
    // the check below.
    kv::test::drainEvents();
    EXPECT_TRUE(cloud.http().requests().isEmpty());

    // With a token held, the avatar still fails at once when the picture does not decode.
    handle()->setAccessToken(QStringLiteral("held"));
    // The pictures are no bytes at all, plain text, and the eight-byte PNG signature with nothing
    // behind it. The last one shows that recognising the format is not enough: the picture has to
    // decode.
    for (const QByteArray &picture : {QByteArray(), QByteArray("not a picture"), QByteArray("\x89PNG\r\n\x1a\n", 8)}) {
        int calls = 0;
        handle()->upDateDeviceAccountIconWithIcon(picture, [&](const KVResponseInfoPtr &response) {
            ++calls;
            EXPECT_EQ(response->responseCode, -10001);
        });
        EXPECT_EQ(calls, 1);
    }
    // An empty list is a list: it is sent.
    auto empty = runLogin([](KVResponseBlock done) { handle()->getDeviceOnlineWithDeviceList(QVariantList(), std::move(done)); });
    EXPECT_EQ(empty.response->responseCode, 0);
}

TEST_F(AccountCallsTest, AvatarIsReducedToJpegOfAtMostOneMebibyte)
{
    signIn();
    const QByteArray big = noisePicture(1100, 1000, "BMP"); // about 3 MiB
    // At three bytes a pixel, 1100 by 1000 pixels make 3,300,000 bytes. The check makes sure the
    // input really is above the limit, as otherwise the reduction would not be tested.
    ASSERT_GT(big.size(), 3 * 1000 * 1000);
    const QByteArray reduced = KVLoginHandle::avatarUploadBytes(big);
    ASSERT_FALSE(reduced.isEmpty());
    EXPECT_LE(reduced.size(), 1024 * 1024);
    // FF D8 FF are the bytes a JPEG file starts with, so the BMP was re-encoded and not just cut
    // short.
    EXPECT_TRUE(reduced.startsWith("\xff\xd8\xff"));
    const auto size = codec->pictureSize(reduced);
    ASSERT_TRUE(size);
    // Noise hardly compresses, so the limit is reached by making the picture smaller in pixels as
    // well.
    EXPECT_LT(size->width(), 1100);
    // The original ratio is 1100 / 1000 = 1.1. The tolerance leaves room for rounding both sides
    // to whole pixels.
    EXPECT_NEAR(double(size->width()) / size->height(), 1.1, 0.02);

    // Sends the same picture through the real call, so that the limit is also checked on the bytes
    // the cloud received and not only on the helper's result.
    auto upload = runLogin([&](KVResponseBlock done) { handle()->upDateDeviceAccountIconWithIcon(big, std::move(done)); });
    ASSERT_EQ(upload.response->responseCode, 0);
    EXPECT_TRUE(upload.response->responseData.toMap().value(QStringLiteral("avatar")).toString().endsWith(QStringLiteral(".jpg")));
    EXPECT_LE(account().lastAvatar().size(), 1024 * 1024);

    // A small picture of another kind still goes as JPEG, its size kept.
    const QByteArray small = noisePicture(40, 30, "PNG");
    const QByteArray sent = KVLoginHandle::avatarUploadBytes(small);
    EXPECT_TRUE(sent.startsWith("\xff\xd8\xff"));
    // A picture already within the limit must not be scaled, only converted.
    EXPECT_EQ(codec->pictureSize(sent), QSize(40, 30));
    // A limit the picture cannot reach stops once it stops shrinking.
    EXPECT_FALSE(KVLoginHandle::avatarUploadBytes(small, 10).isEmpty());
    // Without an installed codec nothing decodes.
    kv::PictureCodec::install(nullptr);
    // This has to stay the last step of the test, because taking the codec away affects every
    // later use of it.
    EXPECT_TRUE(KVLoginHandle::avatarUploadBytes(small).isEmpty());
}

TEST_F(AccountCallsTest, TokensWithQueryCharactersArePercentEncoded)
{
    // The token holds characters with a meaning of their own in a query. Sent as it is, the "&"
    // would end the value after "a".
    const QString token = QStringLiteral("a&b=c+d/e?");
    // The cloud has to know this token, otherwise the upload would be refused whatever its
    // encoding.
    cloud.addAccessToken(token);
    handle()->setAccessToken(token);
    auto upload = runLogin([&](KVResponseBlock done) {
        handle()->upDateDeviceAccountIconWithIcon(noisePicture(20, 20, "PNG"), std::move(done));
    });
    EXPECT_EQ(upload.response->responseCode, 0);
    const HttpRequest request = lastRequest(QStringLiteral("/account/app/korvi/v1/uploadImage"));
    // The raw query is compared, before any decoding: & becomes %26, = becomes %3D, + becomes %2B,
    // / becomes %2F and ? becomes %3F.
    EXPECT_EQ(request.rawQuery, QStringLiteral("ak=a%26b%3Dc%2Bd%2Fe%3F"));
}

// Every signed call is accepted as sent and refused with one byte altered.
TEST_F(AccountCallsTest, SignaturesCoverWhatIsSent)
{
    signIn();
    // The binding call appears twice, with -1 and with 0, because the two values lead to different
    // addresses.
    const QList<std::function<void(KVResponseBlock)>> calls = {
        [](KVResponseBlock b) { handle()->exchangeTokenByTARNToken(QStringLiteral("service-1"), b); },
        [](KVResponseBlock b) { handle()->acquireAccessTokenByRefreshToken(handle()->refreshToken(), b); },
        [](KVResponseBlock b) { handle()->acquireDeviceInfoWithBcCode(QStringLiteral("BC-42"), b); },
        [](KVResponseBlock b) { handle()->getDeviceOnlineWithDeviceList(QVariantList{}, b); },
        [](KVResponseBlock b) { handle()->proGetCloudAccountBindDeviceListComplation(b); },
        [](KVResponseBlock b) { handle()->deviceBindCloudAccountStatuWithUserId(QStringLiteral("10001"), QStringLiteral("dev-1"), QStringLiteral("Q7"), -1, b); },
        [](KVResponseBlock b) { handle()->deviceBindCloudAccountStatuWithUserId(QStringLiteral("10001"), QStringLiteral("dev-1"), QStringLiteral("Q7"), 0, b); },
        [](KVResponseBlock b) { handle()->currentDeviceBindCloudAccountList(QStringLiteral("dev-1"), QStringLiteral("Q7"), b); },
        [](KVResponseBlock b) { handle()->acquireDeviceAccessToken(QStringLiteral("dev-1"), QStringLiteral("Q7"), QStringLiteral("k"), b); },
    };
    for (qsizetype i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Emptied for each call, so that the single request found below is the one just sent.
        cloud.http().clearRequests();
        const int before = cloud.rejectedSignatures();
        runLogin(calls[i]);
        EXPECT_EQ(cloud.rejectedSignatures(), before);
        ASSERT_EQ(cloud.http().requests().size(), 1);
        const HttpRequest sent = cloud.http().requests().constFirst();
        // Tells the two ways of signing apart by what was actually sent: a request without the
        // header carries its signature in the query.
        const bool header = !sent.header("X-API-SIGN").isEmpty();
        // Header signatures cover the body; query signatures the path and the query.
        QByteArray body = sent.body;
        QByteArray target = sent.target.toLatin1();
        // Swaps the middle byte for another and keeps the length, so Content-Length stays right
        // and only the signature can be the reason for a refusal. The choice between x and y
        // guarantees a change even when that byte is already an x. In the other branch, a 9 is
        // inserted after "nonceStr=" and the last character dropped, which also keeps the length.
        if (header && !body.isEmpty())
            body[body.size() / 2] = body[body.size() / 2] == 'x' ? 'y' : 'x';
        else
            target.replace("nonceStr=", "nonceStr=9").chop(1);
        // Writes the request by hand on a plain socket. Going through the login handle would sign
        // the altered content afresh, and it would be accepted.
        const auto replay = [&](const QByteArray &path, const QByteArray &payload) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, cloud.http().port());
            EXPECT_TRUE(socket.waitForConnected(3000));
            QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
            // The original signature is repeated unchanged, in the same place the first request
            // had it.
            if (header)
                request += "X-API-SIGN: " + sent.header("X-API-SIGN") + "\r\n";
            request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
            socket.write(request);
            QByteArray answer;
            // Reads until the server closes, which the "Connection: close" header asks for, or
            // until three seconds pass without data.
            while (socket.waitForReadyRead(3000))
                answer += socket.readAll();
            return answer;
        };
        const int rejected = cloud.rejectedSignatures();
        // The unaltered copy goes first and must be accepted. This proves that the hand-written
        // request is valid in itself, so the refusal of the next one comes from the alteration.
        replay(sent.target.toLatin1(), sent.body);
        EXPECT_EQ(cloud.rejectedSignatures(), rejected);
        EXPECT_TRUE(replay(target, body).contains("28001"));
        // The count rises by exactly one: the altered request was refused because of its signature
        // and not for some other error.
        EXPECT_EQ(cloud.rejectedSignatures(), rejected + 1);
    }
}

} // namespace

namespace {

// Returns a null string when the file cannot be opened. The test then fails on its check for the
// request line, so a missing log cannot pass for one that holds no secrets.
QString userLog()
{
    QFile file(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST_F(AccountCallsTest, NoTokenCookieOrKeyReachesTheLogs)
{
    // Held in an optional so that capturing can be ended before the test does. It starts before
    // the sign-in, to include the lines written there.
    std::optional<kv::test::LogCapture> capture(std::in_place);
    KVSDKTools::deleteFileToDownloadDir();
    // Set before the sign-in, so that the cookie can be part of every answer that follows.
    account().setAnswerCookies({"session=cookie-value-7"});
    signIn();
    const QString access = handle()->accessToken();
    // Both tokens are copied before the refresh below can replace them, because the old values
    // must stay out of the logs as well.
    const QString refresh = handle()->refreshToken();
    runLogin([](KVResponseBlock done) { handle()->acquireDeviceAccountInfoWithUserId({}, std::move(done)); });
    runLogin([](KVResponseBlock done) {
        handle()->upDateDeviceAccountBidPhoneNumber(QStringLiteral("1"), QStringLiteral("86"), QStringLiteral("246810"),
                                                    std::move(done));
    });
    runLogin([](KVResponseBlock done) { handle()->acquireAccessTokenByRefreshToken(handle()->refreshToken(), std::move(done)); });
    runLogin([](KVResponseBlock done) {
        // The answer to this call contains the large kid value, which is searched for in the logs
        // below.
        handle()->acquireDeviceAccessToken(QStringLiteral("dev-1"), QStringLiteral("Q7"), QStringLiteral("k"), std::move(done));
    });
    runLogin([](KVResponseBlock done) {
        handle()->upDateDeviceAccountIconWithIcon(noisePicture(20, 20, "PNG"), std::move(done));
    });
    // The lines have to be fetched while the capture still exists. It is then ended, so the
    // messages of the checks themselves are not captured.
    const QString system = capture->lines().join(u'\n');
    capture.reset();

    const QString log = userLog();
    // Shows that both logs did record the requests. Without these two checks, an empty log would
    // satisfy every search below.
    EXPECT_TRUE(log.contains(QStringLiteral("KVLoginHandle requestURL = ")));
    EXPECT_TRUE(system.contains(QStringLiteral("requestURL = ")));
    // Covers the access token from before and after the refresh, the refresh token, the cookie's
    // value, the code sent with the phone change, the box's kid, the service token and the
    // application key.
    for (const QString &secret : {access, refresh, handle()->accessToken(), QStringLiteral("cookie-value-7"),
                                  QStringLiteral("246810"), QStringLiteral("9007199254740993"), QStringLiteral("service-1"),
                                  KVConfig::instance().appKey()}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(system.contains(secret)) << secret.toStdString();
    }
}

} // namespace
