// The simulated share, plug-in and HDMI services and the WeChat stand-in refuse what their
// peers refuse; spoken to directly over HTTP.

#include "sim/SimWorld.h"
#include "sim/box/SimBoxShares.h"
#include "sim/cloud/SimCloudRequests.h"
#include "sim/common/SimTls.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimCloud;

// Registered with the cloud in SetUp and sent as `accessToken` by gateway() and by the cloud
// addresses of the refusal table, so a refusal there is not caused by an unknown token unless a
// case passes another one.
const QString kToken = QStringLiteral("tok-1");

// Talks to the simulated services over real HTTP: a test builds an address, send() posts or gets
// it and blocks until the reply is finished, and the test compares the JSON or the raw body.
class SimSharesPluginsTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        // The base goes first: the lines below already use world().
        WorldFixture::SetUp();
        kv::sim::SimTls::trustAuthority();
        world().cloud().addAccessToken(kToken);
        // An empty file is enough, since the share requests only name `/a.jpg`. With it there, a
        // refused request that lists this path is refused for something other than a missing file.
        QFile file(world().box().storageRoot() + QStringLiteral("/a.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // One reply in three views. `json` is an empty object when the body is no JSON object, as with
    // a picture, so looking up a member then yields the caller's default.
    struct Answer
    {
        QByteArray contentType;
        QByteArray body;
        QJsonObject json;
    };
    // Runs the event loop through waitUntil until the reply is finished. A failed wait is recorded
    // with EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    Answer send(const QString &url, const QByteArray &body = {})
    {
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // A null body means GET, anything else POST. The test is isNull(), not isEmpty(), so an
        // empty but non-null body would still be posted.
        QNetworkReply *reply = body.isNull() ? manager.get(request) : manager.post(request, body);
        EXPECT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }));
        Answer answer;
        answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        answer.body = reply->readAll();
        answer.json = QJsonDocument::fromJson(answer.body).object();
        reply->deleteLater();
        return answer;
    }
    // Builds an address below the cloud's gateway. A null `device` stands for the world's own box;
    // a case passes another id to ask for a device that is not there. Values are joined in as they
    // are, without percent-encoding.
    QString gateway(const QString &path, const QString &device = {})
    {
        return world().cloud().http().baseUrl() + QStringLiteral("/gateway/api") + path + QStringLiteral("?accessToken=")
            + kToken + QStringLiteral("&deviceId=") + (device.isNull() ? world().box().deviceId() : device);
    }
    QString kid() { return world().box().sourceToken(); }

    QNetworkAccessManager manager;
};

// One row of the refusal table: the request, and the member of the JSON answer that must carry
// `code`. A null `body` makes send() use GET.
struct Refusal
{
    const char *name;
    QString url;
    QByteArray body;
    const char *member; // "error_code", "code" or "errcode"
    int code;
};

TEST_F(SimSharesPluginsTest, RefusesWhatThePeersRefuse)
{
    // A fragment without braces: for a token T it is `"kid":"T"`. Rows put "{" before it and go on
    // with a comma and further members, or close it at once with "}". The token is not escaped.
    const QByteArray kidBody = "\"kid\":\"" + kid().toUtf8() + '"';
    const QString boxBase = world().box().http().baseUrl() + QStringLiteral("/cloud/v1/basic/file?opt=");
    const QString cloudBase = world().cloud().http().baseUrl();
    const QString wechatBase = world().wechat().baseUrl();
    // The return type is spelled out here and in the lambdas below so that a finished QString
    // leaves the lambda; with Qt's string builder enabled, a deduced type could refer to
    // temporaries already gone.
    const auto box = [&](const char *operation) -> QString { return boxBase + QLatin1String(operation); };
    const auto cloud = [&](const char *path, const QString &token = kToken) -> QString {
        return cloudBase + QLatin1String(path) + QStringLiteral("?accessToken=") + token;
    };
    const auto viaGateway = [&](const char *path, const QString &device = {}) -> QString {
        return gateway(QLatin1String(path), device);
    };
    const auto wechat = [&](const char *pathAndQuery) -> QString { return wechatBase + QLatin1String(pathAndQuery); };
    const int parameter = kv::sim::cloudrequest::kErrorParameter;
    // The member checked matters as much as the number: the plug-in list without `kid` is refused
    // in "error_code", while the same path for device OTHER, with a valid `kid`, is refused in
    // "code".
    const Refusal cases[] = {
        {"box create with expire as text", box("create_share"),
         "{" + kidBody + R"(,"share_name":"n","file_list":["/a.jpg"],"have_pwd":0,"expire":"0","type":0})",
         "error_code", kv::sim::kShareErrorParameter},
        {"box create of a path outside the box", box("create_share"),
         "{" + kidBody + R"(,"share_name":"n","file_list":["/../x"],"have_pwd":0,"expire":0,"type":0})",
         "error_code", kv::sim::kShareErrorParameter},
        {"box create of a missing file", box("create_share"),
         "{" + kidBody + R"(,"share_name":"n","file_list":["/none"],"have_pwd":0,"expire":0,"type":0})",
         "error_code", kv::sim::kShareErrorNoSuchFile},
        {"box list without the box's token", box("get_share"), R"({"offset":0,"len":5})", "error_code",
         kv::sim::SimBox::kErrorSourceToken},
        {"box cancel of an unknown link", box("cancel_share"), "{" + kidBody + R"(,"url":"https://x"})", "error_code",
         kv::sim::kShareErrorNoSuchFile},
        {"cloud share without a token", cloud("/share/api/v2/createShare", QString()), "{}", "code",
         SimCloud::kErrorAccessToken},
        {"cloud share of an unknown device", cloud("/share/api/v2/createShare"),
         R"({"deviceId":"X","shareName":"n","hasPassword":0,"tag":0,"expire":1,"files":["/a.jpg"]})", "code",
         SimCloud::kErrorNoSuchDevice},
        {"cloud cancel of no key", cloud("/share/api/v2/deleteShare"), R"({"shareKeys":[]})", "code", parameter},
        {"older cloud cancel of an empty key", cloud("/Share/api/korvi/v1/deleteShare"), R"({"shareKey":""})", "code",
         parameter},
        {"adding an unknown user", cloud("/pshare/api/v1/addFriend"), R"({"userId":"nobody"})", "code",
         kv::sim::SimCloudShares::kErrorNoSuchUser},
        {"a share to friends with user ids as numbers", cloud("/pshare/api/v1/createParticularShare"),
         R"({"userIds":[1],"deviceId":"SIMBOX0001","shareName":"n","tag":0,"expire":0,"files":["/a.jpg"]})", "code",
         parameter},
        {"plug-in list without kid", viaGateway("/v1/basic/plugin/get_plugin_list"), R"({"offset":0,"len":100})",
         "error_code", kv::sim::SimCloudPlugins::kErrorSourceToken},
        {"plug-in list of another device", viaGateway("/v1/basic/plugin/get_plugin_list", QStringLiteral("OTHER")),
         "{" + kidBody + R"(,"offset":0,"len":100})", "code", SimCloud::kErrorNoSuchDevice},
        {"Xunlei binding without justOne", viaGateway("/v1/plugin/xunlei/bind"), "{" + kidBody + "}", "error_code",
         kv::sim::SimCloudPlugins::kErrorParameter},
        {"install of an unknown plug-in", viaGateway("/v1/basic/plugin/install"),
         "{" + kidBody + R"(,"plugin_id":""})", "error_code", kv::sim::SimCloudPlugins::kErrorNoSuchPlugin},
        {"sound switch as a number", viaGateway("/v1/basic/hdmi/switch"), "{" + kidBody + R"(,"status":0})",
         "error_code", kv::sim::SimCloudPlugins::kErrorParameter},
        {"video without seek", viaGateway("/v1/basic/hdmi/video"), "{" + kidBody + R"(,"path":"/a"})", "error_code",
         kv::sim::SimCloudPlugins::kErrorParameter},
        {"WeChat token of an unknown application", wechat("/cgi-bin/token?grant_type=client_credential&appid=wxnone&secret=s"),
         QByteArray(), "errcode", kv::sim::SimWeChat::kErrorAppId},
        {"WeChat token with a wrong secret",
         wechat("/cgi-bin/token?grant_type=client_credential&appid=wxkvtest-app-test&secret=kvtest-wx-secret-prod-92c3"),
         QByteArray(), "errcode", kv::sim::SimWeChat::kErrorSecret},
        {"WeChat code with a token it never gave", wechat("/wxa/getwxacodeunlimit?access_token=made-up"),
         R"({"scene":"s","page":"p","width":"280"})", "errcode", kv::sim::SimWeChat::kErrorToken},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = send(c.url, c.body);
        // A missing or non-numeric member reads as -1, so it is not mistaken for a code of 0.
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(answer.json.value(QLatin1String(c.member)).toInt(-1), c.code) << answer.body.toStdString();
    }
    // Refused creations must leave nothing behind, neither a link on the box nor a share in the
    // cloud.
    EXPECT_TRUE(world().boxState()->files().shareLinks().isEmpty());
    EXPECT_TRUE(world().cloudShares().shares().isEmpty());
}

// Follows one token from its issue to its use: asked for with an application's id and secret,
// found in the issued list, then spent on a picture and on a refused request.
TEST_F(SimSharesPluginsTest, WechatGivesTokensToItsApplicationsAndPicturesForThem)
{
    // The secret is taken by position: entry 1 of testWechatApps() has to be the application named
    // in this address, so reordering that list breaks the request.
    const Answer token = send(world().wechat().baseUrl()
                              + QStringLiteral("/cgi-bin/token?grant_type=client_credential&appid=wxkvtest-app-prod&secret=")
                              + kv::test::testWechatApps().value(1).secret);
    const QString accessToken = token.json.value(QStringLiteral("access_token")).toString();
    ASSERT_FALSE(accessToken.isEmpty()) << token.body.toStdString();
    // Compares the whole list, so a second token issued in this world would fail it too.
    EXPECT_EQ(world().wechat().issuedTokens(), QStringList{accessToken});
    const QString code = world().wechat().baseUrl() + QStringLiteral("/wxa/getwxacodeunlimit?access_token=") + accessToken;
    const Answer picture = send(code, R"({"scene":"d-1","page":"pages/share/share","width":280})");
    EXPECT_EQ(picture.contentType, QByteArray("image/png"));
    EXPECT_EQ(picture.body, kv::sim::SimWeChat::codePicture());
    // Same address and valid token, but an empty scene and the width as text: the answer is now
    // JSON with an error code instead of a picture.
    EXPECT_EQ(send(code, R"({"scene":"","page":"p","width":"280"})").json.value(QStringLiteral("errcode")).toInt(), 40169);
}

// The embedded world knows the WeChat applications of the shipped settings.
TEST(SimWorldSettingsTest, ReadsTheWechatApplicationsOfASettingsFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Holds two application ids, of which only the test pair, `wa` with `sa`, is expected back.
    file.write("[wechat]\nappId.test=wa\nsecret.test=sa\nappId.production=wb\nsecret.production=\n");
    // Closing flushes the buffered text, so the reader that opens the path next sees all of it.
    file.close();
    const auto apps = kv::sim::SimWorld::readWechatApps({path});
    // ASSERT, since the lines below index the first entry.
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].appId, QStringLiteral("wa"));
    EXPECT_EQ(apps[0].secret, QStringLiteral("sa"));
    // A settings file that does not exist yields an empty list.
    EXPECT_TRUE(kv::sim::SimWorld::readWechatApps({dir.filePath(QStringLiteral("none"))}).isEmpty());
}

} // namespace
