// The simulated account service refuses what the real one refuses, and the simulated HTTP
// server speaks TLS with the test authority's and the self-signed certificate.

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/common/SimTls.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::SimCloud;
using kv::sim::SimCloudAccount;
using kv::sim::SimHttpServer;

namespace {

// Sends hand-built HTTP requests to a running account service and compares the numeric code in
// each JSON answer, then makes real HTTPS requests to two servers that differ in their
// certificate. The account test feeds a table of rows through a raw socket helper, so malformed
// bodies, content types and cookies go out exactly as written, and reads the code as plain text,
// giving -1 when the body has none. The TLS test uses Qt's network stack instead, because
// certificate checking is what it measures.
int codeOf(const kv::test::RawHttpAnswer &answer)
{
    const qsizetype at = answer.body.indexOf("\"code\":");
    return at < 0 ? -1 : answer.body.mid(at + 7).split(',').first().split('}').first().toInt();
}

// Wraps the bytes as one multipart part. The delimiter B is fixed here and has to match the
// boundary=B in the test's form content type, or the body could not be split. The defaults are the
// combination the service accepts, so a row overrides just the piece it wants refused.
QByteArray upload(const QByteArray &part, const QByteArray &type = "image/jpg", const QByteArray &name = "1.jpg")
{
    return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type
        + "\r\n\r\n" + part + "\r\n--B--";
}

// One exchange with a chosen Content-Type and Cookie.
kv::test::RawHttpAnswer post(quint16 port, const QByteArray &target, const QByteArray &body, const QByteArray &type,
                             const QByteArray &cookie = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    // Connection: close lets the read loop below end as soon as the server hangs up, instead of
    // sitting out the 3000 ms wait after the last byte.
    QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!cookie.isEmpty())
        request += "Cookie: " + cookie + "\r\n";
    // The header block already ends in one line break, so the extra one here forms the blank line
    // that separates it from the body.
    socket.write(request + "\r\n" + body);
    QByteArray answer;
    // These blocking waits run no event loop, so the server has to answer from another thread than
    // the caller's.
    while (socket.waitForReadyRead(3000))
        answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 200 OK" yields 200 from positions 9 to 11. An
    // empty answer yields status 0, and one without a finished header block yields an empty body.
    return {answer.mid(9, 3).toInt(), end < 0 ? QByteArray() : answer.mid(end + 4)};
}

TEST(SimCloudAccount, RefusesWhatTheServiceRefuses)
{
    SimCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccessToken(QStringLiteral("ak1"));
    // Two cookies are set so that the phone rows can tell them apart: a=1 alone is refused and b=2
    // alone is accepted.
    cloud.account().setAnswerCookies({"a=1", "b=2"});
    const quint16 port = cloud.http().port();
    const QByteArray json = "application/json;charset=UTF-8";
    const QByteArray form = "multipart/form-data; boundary=B";
    const QByteArray jpeg("\xff\xd8\xff\xe0 picture \xff\xd9", 15);
    struct Row
    {
        const char *name;
        QByteArray target;
        QByteArray body;
        QByteArray type;
        QByteArray cookie;
        // The code expected in the JSON body, where 0 means the request was accepted.
        int code;
    };
    // The rows run in order against one cloud, so state carries over. The refused phone rows
    // differ from phone_ok in one value each, such as area "+86" against "86", and b=2 still works
    // after two refusals. An ak that is a number counts as a bad token, while a body that is not
    // JSON counts as a bad parameter.
    const QList<Row> rows = {
        {"info_unknown_ak", "/account/app/korvi/v1/getUserInfo", R"({"ak":"nope"})", json, {}, SimCloud::kErrorAccessToken},
        {"info_not_json", "/account/app/korvi/v1/getUserInfo", "ak=ak1", json, {}, SimCloudAccount::kErrorParameter},
        {"info_ak_not_text", "/account/app/korvi/v1/getUserInfo", R"({"ak":1})", json, {}, SimCloud::kErrorAccessToken},
        {"info_ok", "/account/app/korvi/v1/getUserInfo", R"({"ak":"ak1"})", json, {}, 0},
        {"profile_unknown_key", "/account/app/korvi/v1/updateUserInfo", R"({"ak":"ak1","userImage":"x"})", json, {},
         SimCloudAccount::kErrorParameter},
        {"upload_unknown_ak", "/account/app/korvi/v1/uploadImage?ak=nope", upload(jpeg), form, {}, SimCloud::kErrorAccessToken},
        {"upload_no_form", "/account/app/korvi/v1/uploadImage?ak=ak1", jpeg, json, {}, SimCloudAccount::kErrorParameter},
        {"upload_not_jpeg", "/account/app/korvi/v1/uploadImage?ak=ak1", upload("\x89PNG\r\n\x1a\n"), form, {},
         SimCloudAccount::kErrorParameter},
        {"upload_wrong_type", "/account/app/korvi/v1/uploadImage?ak=ak1", upload(jpeg, "image/png"), form, {},
         SimCloudAccount::kErrorParameter},
        {"upload_wrong_name", "/account/app/korvi/v1/uploadImage?ak=ak1", upload(jpeg, "image/jpg", "1.png"), form, {},
         SimCloudAccount::kErrorParameter},
        {"upload_ok", "/account/app/korvi/v1/uploadImage?ak=ak1", upload(jpeg), form, {}, 0},
        {"phone_without_cookie", "/account/app/korvi/v1/updateUserPhone",
         R"({"ak":"ak1","area":"86","phone":"1","verifyCode":"246810"})", json, {}, SimCloudAccount::kErrorCookie},
        {"phone_first_cookie", "/account/app/korvi/v1/updateUserPhone",
         R"({"ak":"ak1","area":"86","phone":"1","verifyCode":"246810"})", json, "a=1", SimCloudAccount::kErrorCookie},
        {"phone_plus_area", "/account/app/korvi/v1/updateUserPhone",
         R"({"ak":"ak1","area":"+86","phone":"1","verifyCode":"246810"})", json, "b=2", SimCloudAccount::kErrorParameter},
        {"phone_wrong_code", "/account/app/korvi/v1/updateUserPhone",
         R"({"ak":"ak1","area":"86","phone":"1","verifyCode":"1"})", json, "b=2", SimCloudAccount::kErrorVerifyCode},
        {"phone_ok", "/account/app/korvi/v1/updateUserPhone",
         R"({"ak":"ak1","area":"86","phone":"1","verifyCode":"246810"})", json, "b=2", 0},
        {"exchange_unsigned", "/user/v1/tarn/getToken", R"({"token":"t"})", json, {}, SimCloud::kErrorSignature},
        {"bind_list_unsigned", "/app/api/korvi/v2/accountBindList", R"({"ak":"ak1"})", json, {}, SimCloud::kErrorSignature},
        {"box_token_unsigned", "/app/api/korvi/v3/devAccessToken", R"({"ak":"ak1"})", json, {}, SimCloud::kErrorSignature},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = post(port, row.target, row.body, row.type, row.cookie);
        // Refusals also arrive with HTTP status 200, so a status of 0 here points to a failed
        // exchange and not to a refusal.
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(codeOf(answer), row.code) << answer.body.constData();
    }
    // The stored picture has to equal the part's bytes alone, without the multipart headers and
    // delimiters around them.
    EXPECT_EQ(cloud.account().lastAvatar(), jpeg);
}

struct TlsReply
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

TlsReply get(const QString &address)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(address)));
    // An unfinished reply still reports NoError, so this check is what exposes a timeout. It is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }, 10000));
    TlsReply result{reply->error(), reply->readAll()};
    delete reply;
    return result;
}

TEST(SimHttpServerTls, AuthorityCertificateIsTrustedOnlyWhenAddedAndSelfSignedNever)
{
    SimHttpServer authority;
    authority.setTlsConfiguration(kv::sim::SimTls::localhostConfiguration());
    SimHttpServer selfSigned;
    selfSigned.setTlsConfiguration(kv::sim::SimTls::selfSignedConfiguration());
    for (SimHttpServer *server : {&authority, &selfSigned}) {
        server->route({}, QStringLiteral("/hello"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":0})"); });
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->baseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));
    }
    // This has to come before the requests, since get() passes no TLS configuration of its own and
    // relies on the default one.
    kv::sim::SimTls::trustAuthority();
    const TlsReply trusted = get(authority.baseUrl() + QStringLiteral("/hello"));
    EXPECT_EQ(trusted.error, QNetworkReply::NoError);
    EXPECT_EQ(trusted.body, R"({"code":0})");
    EXPECT_EQ(get(selfSigned.baseUrl() + QStringLiteral("/hello")).error, QNetworkReply::SslHandshakeFailedError);
    // The handshake fails before any HTTP is sent, so the server has no request to record.
    EXPECT_TRUE(selfSigned.requests().isEmpty());
    // Plain HTTP to the TLS port gets no answer.
    EXPECT_EQ(kv::test::rawHttp(authority.port(), "GET", "/hello", "127.0.0.1").status, 0);
}

} // namespace
