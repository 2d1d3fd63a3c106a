// The simulated box's REST interface and the simulated cloud's gateway, function list and
// signature checks, spoken to directly over HTTP.

#include "sim/SimWorld.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxThirdParty.h"
#include "sim/cloud/SimCloudFileTasks.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPasswordDigestor>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::SimBox;
using kv::sim::SimCloud;

namespace {

// Sends real HTTP requests to a simulated box and a simulated cloud, then checks the JSON answers
// and, where a request changes something, the state behind them. The fixture registers an access
// token, a source token and two box routes; the tests build addresses on the box itself or through
// the cloud's gateway and pass them to send(), which waits for the reply. Most checks are tables
// of rows run by one loop. Two helpers compute signatures from this application's key, and the
// task tests start work with a POST and follow it by the id returned. The counters read at the end
// of a test add up over its rows, so adding a row can change the expected totals.
const SimCloud::Credentials kApp = kv::test::testApplication();

struct Answer
{
    // Stays 0 when the reply brought no HTTP status, because toInt() on an invalid QVariant gives
    // 0.
    int status = 0;
    // Empty when the reply was not a JSON object, which code() then reports as -1.
    QJsonObject json;
};

// Holds what the tests share: the tokens and routes made in SetUp() and one network manager. Each
// request goes through send(), so the waiting and the parsing are the same for box and cloud.
class SimBoxCloudTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        // Contains a plus so that escaping counts: the addresses below write it as tok%2B1.
        world().cloud().addAccessToken(QStringLiteral("tok+1"));
        // Kept as text, though a body may give the same digits as a JSON number: the row
        // "numeric_kid" expects that to pass.
        world().box().setSourceToken(QStringLiteral("7340021"));
        // The route echoes the operation, the query and "n" as they reached it, so a test can see
        // what the box made of the address and what the gateway passed on.
        world().box().restRoute(QStringLiteral("/v1/x/y"), [](const SimBox::RestRequest &request) {
            QJsonObject answer{{QStringLiteral("error_code"), 0},
                               {QStringLiteral("operation"), request.operation},
                               {QStringLiteral("query"), request.http.rawQuery},
                               {QStringLiteral("n"), request.body.value(QStringLiteral("n")).toInt()}};
            return HttpResponse::json(QJsonDocument(answer).toJson());
        });
        // Registered with open access, so it answers a request that has no "kid"; the route above
        // has no such argument and is checked for the token.
        world().box().restRoute(QStringLiteral("/v1/open"), [](const SimBox::RestRequest &) {
            return HttpResponse::json(R"({"error_code":0})");
        }, SimBox::Access::Open);
    }

    // The body's nullness picks the method: a null QByteArray, the default, sends a GET, while an
    // empty but non-null one sends a POST without content.
    Answer send(const QString &url, const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request{QUrl(url)};
        // The same content type stands inside the text that querySigned() signs, so changing it
        // here alone would make good query signatures fail.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json;charset=UTF-8"));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply *reply = body.isNull() ? manager.get(request) : manager.post(request, body);
        // The helper returns a value, which rules out ASSERT; a reply that never finishes is
        // reported here and the answer is then read from what there is.
        EXPECT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }));
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.json = QJsonDocument::fromJson(reply->readAll()).object();
        // Deleted later by the event loop, as Qt advises for replies, after the status and the
        // content have been copied out.
        reply->deleteLater();
        return answer;
    }
    QString box() { return world().box().http().baseUrl(); }
    QString cloud() { return world().cloud().http().baseUrl(); }
    // Box answers name their result "error_code", and so do the cloud's file tasks; the cloud's
    // other answers name it "code". The caller says which it expects, and -1 stands for a member
    // that is not there.
    static int code(const Answer &answer, const char *member = "error_code")
    {
        return answer.json.value(QLatin1String(member)).toInt(-1);
    }

    // The replies belong to this manager, so it is a member and outlives each call to send().
    QNetworkAccessManager manager;
};

// Sends each row to the box directly and checks HTTP status and box code separately, because a
// refused token still comes with status 200, while an unknown operation gives 404 and a malformed
// body 400.
TEST_F(SimBoxCloudTest, BoxRoutesByOperationAndChecksTheSourceToken)
{
    struct Row
    {
        const char *name;
        QString target;
        QByteArray body;
        int status;
        int errorCode;
    };
    // In the first row the path /cloud/v1/x and the option y together give the operation /v1/x/y,
    // the name the echoing route was registered under. The same name written as a path finds
    // nothing.
    const Row rows[] = {
        {"option_form", QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":"7340021","ssig":"57064","n":1})", 200, 0},
        // The operation comes from "?opt=" alone; a few operations have a fixed path instead.
        {"path_form", QStringLiteral("/cloud/v1/x/y"), R"({"kid":"7340021"})", 404, SimBox::kErrorNoSuchOperation},
        {"path_form_with_option", QStringLiteral("/cloud/v1/x/y?opt=y"), R"({"kid":"7340021"})", 404,
         SimBox::kErrorNoSuchOperation},
        {"fixed_path", QStringLiteral("/cloud/v1/device/disk/set_sys_disk"), R"({"kid":"7340021","disk_dev":"none"})", 200,
         kv::sim::SimBoxAdmin::kErrorNotFound},
        {"numeric_kid", QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":7340021})", 200, 0},
        {"missing_kid", QStringLiteral("/cloud/v1/x?opt=y"), R"({"n":1})", 200, SimBox::kErrorSourceToken},
        {"wrong_kid", QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":"7340022"})", 200, SimBox::kErrorSourceToken},
        {"empty_kid", QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":""})", 200, SimBox::kErrorSourceToken},
        {"wrong_placeholder", QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":"7340021","ssig":"12345"})", 200,
         SimBox::kErrorPlaceholder},
        {"not_an_object", QStringLiteral("/cloud/v1/x?opt=y"), "[1]", 400, SimBox::kErrorBadBody},
        {"open_without_kid", QStringLiteral("/cloud/v1?opt=open"), R"({"paths":[]})", 200, 0},
        {"unknown_operation", QStringLiteral("/cloud/v1/x?opt=z"), R"({"kid":"7340021"})", 404, SimBox::kErrorNoSuchOperation},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Answer answer = send(box() + row.target, row.body);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(code(answer), row.errorCode);
        // Only the echoing route returns "operation". The open route answers 0 too but without
        // that member, and its address holds no "/x", so it is left out here.
        if (row.errorCode == 0 && row.target.contains(QLatin1String("/x"))) {
            EXPECT_EQ(answer.json.value(QStringLiteral("operation")).toString(), QStringLiteral("/v1/x/y"));
        }
    }

    // A box that gave out no token accepts no token calls.
    world().box().setSourceToken(QString());
    EXPECT_EQ(code(send(box() + QStringLiteral("/cloud/v1/x?opt=y"), R"({"kid":""})")), SimBox::kErrorSourceToken);
}

TEST_F(SimBoxCloudTest, BoxServesItsFunctionList)
{
    // The nested value is an empty map and not a null, so the comparison also shows that an empty
    // object survives the way through JSON.
    QVariantMap list{{QStringLiteral("rest_api"), QVariantMap()}};
    world().box().setFunctionList(list);
    // No body is passed, so send() makes a GET; the list is served without a "kid".
    const Answer answer = send(box() + QStringLiteral("/list_interface.json"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json.toVariantMap(), list);
}

TEST_F(SimBoxCloudTest, GatewayForwardsToTheBox)
{
    // The device id stands last, so a test can append further parameters that begin with an
    // ampersand.
    const QString gateway = cloud() + QStringLiteral("/gateway/api/v1/x/y?accessToken=tok%2B1&deviceId=")
        + world().box().deviceId();
    const Answer forwarded = send(gateway + QStringLiteral("&ssig=S"), R"({"kid":"7340021","n":5})");
    EXPECT_EQ(code(forwarded), 0);
    EXPECT_EQ(forwarded.json.value(QStringLiteral("operation")).toString(), QStringLiteral("/v1/x/y"));
    // The access token and the device id are for the cloud and are gone from the query the box
    // sees; what is left is the parameter added behind them.
    EXPECT_EQ(forwarded.json.value(QStringLiteral("query")).toString(), QStringLiteral("ssig=S"));
    EXPECT_EQ(forwarded.json.value(QStringLiteral("n")).toInt(), 5);
    // The box's own HTTP server saw no request, so the gateway hands the call to the box without
    // going through that server.
    EXPECT_TRUE(world().box().http().requests().isEmpty());

    // The box's own checks hold through the gateway.
    EXPECT_EQ(code(send(gateway, R"({"kid":"1"})")), SimBox::kErrorSourceToken);
    // The cloud's: a token it did not give out, a box it does not know.
    EXPECT_EQ(code(send(cloud() + QStringLiteral("/gateway/api/v1/x/y?accessToken=tok-2&deviceId=")
                            + world().box().deviceId(),
                        R"({"kid":"7340021"})"),
                   "code"),
              SimCloud::kErrorAccessToken);
    // The token is good here, which leaves the unknown device as the reason. The result is read
    // from "code" because the cloud itself refuses, before the box has a say.
    EXPECT_EQ(code(send(cloud() + QStringLiteral("/gateway/api/v1/x/y?accessToken=tok%2B1&deviceId=nobody"),
                        R"({"kid":"7340021"})"),
                   "code"),
              SimCloud::kErrorNoSuchDevice);
}

TEST_F(SimBoxCloudTest, CloudFunctionList)
{
    const QString address = cloud() + QStringLiteral("/app/api/korvi/v3/devFunc?accessToken=tok%2B1");
    const QByteArray body = "{\"deviceId\":\"" + world().box().deviceId().toUtf8() + "\"}";
    const Answer answer = send(address, body);
    EXPECT_EQ(code(answer, "code"), 0);
    // The cloud has to give the same list that the box holds, found by the device id in the body.
    EXPECT_EQ(answer.json.value(QStringLiteral("data")).toObject().toVariantMap(), world().box().functionList());
    EXPECT_EQ(code(send(address, R"({"deviceId":""})"), "code"), SimCloud::kErrorNoSuchDevice);
    // The device in the body is right and the token is wrong, so the refusal can come from the
    // token alone.
    EXPECT_EQ(code(send(cloud() + QStringLiteral("/app/api/korvi/v3/devFunc?accessToken=x"), body), "code"),
              SimCloud::kErrorAccessToken);
}

// The wire form of the query signature, written out here from its description.
QString querySigned(const QString &path, const QString &nonce, const QString &appId = kApp.appId)
{
    // Signed are the method, an empty line, the content type, another empty line, and the path
    // with AppId and nonceStr in that order. For the nonce 12345678 the text therefore ends in
    // "&nonceStr=12345678". The signature itself is no part of it, although it stands between the
    // two parameters in the finished address.
    const QByteArray stringToSign = "POST\n\napplication/json;charset=UTF-8\n\n" + path.toUtf8() + "?AppId="
        + appId.toUtf8() + "&nonceStr=" + nonce.toUtf8();
    // HMAC-SHA256 gives 32 bytes, which Base64 turns into 44 characters, the last of them "=". The
    // key is the application's own even when another id is passed in.
    const QByteArray signature =
        QMessageAuthenticationCode::hash(stringToSign, kApp.appKey.toUtf8(), QCryptographicHash::Sha256).toBase64();
    // Base64 can contain "+", "/" and "=", which mean something else in an address, so the
    // signature is escaped before it goes in.
    return path + QStringLiteral("?AppId=") + appId + QStringLiteral("&ssig=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(signature))) + QStringLiteral("&nonceStr=")
        + nonce;
}

// Tries one good signature and five bad ones against a single route. A row's code comes from the
// signature check alone, as the route's handler answers 0 to whatever reaches it.
TEST_F(SimBoxCloudTest, QuerySignatureChecks)
{
    world().cloud().route("POST", QStringLiteral("/user/*"), SimCloud::Signing::Query,
                        [](const HttpRequest &) { return SimCloud::answer(0, QStringLiteral("ok")); });
    struct Row
    {
        const char *name;
        QString target;
        int code;
    };
    // Signed for one path and then sent to another: the signature stays well formed but belongs to
    // a different text. Both paths match the route's pattern, so the refusal cannot come from
    // routing.
    QString tampered = querySigned(QStringLiteral("/user/v1/a"), QStringLiteral("12345678"));
    tampered.replace(QStringLiteral("/user/v1/a"), QStringLiteral("/user/v1/b"));
    // The two odd nonces are signed correctly, so what is refused there is their form: seven
    // digits, or eight with a leading zero.
    const Row rows[] = {
        {"signed", querySigned(QStringLiteral("/user/v1/a"), QStringLiteral("12345678")), 0},
        {"other_path", tampered, SimCloud::kErrorSignature},
        {"unknown_application", querySigned(QStringLiteral("/user/v1/a"), QStringLiteral("12345678"), QStringLiteral("x")),
         SimCloud::kErrorSignature},
        {"seven_digit_nonce", querySigned(QStringLiteral("/user/v1/a"), QStringLiteral("1234567")), SimCloud::kErrorSignature},
        {"nonce_with_leading_zero", querySigned(QStringLiteral("/user/v1/a"), QStringLiteral("01234567")),
         SimCloud::kErrorSignature},
        {"unsigned", QStringLiteral("/user/v1/a?AppId=app-under-test&nonceStr=12345678"), SimCloud::kErrorSignature},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The body is not part of the signed text, so a fixed one does for each row.
        EXPECT_EQ(code(send(cloud() + row.target, "{}"), "code"), row.code);
    }
    // Five of the six rows are refused, and the cloud counts each of them.
    EXPECT_EQ(world().cloud().rejectedSignatures(), 5);
}

// The wire form of the header signature, written out here from its description.
QByteArray headerSignature(const QByteArray &body, qint64 timestamp)
{
    // The password joins the application's prefix, the body's bytes, its key and the timestamp in
    // decimal, with nothing between them, so a change to any one of them gives another signature.
    const QByteArray password = kApp.signPrefix.toUtf8() + body + kApp.appKey.toUtf8() + QByteArray::number(timestamp);
    // The key also serves as the salt, and the number of rounds comes from the timestamp, from 1
    // to 100 for one that is not negative. For 1700000123 the remainder by 99 is 41, so 42 rounds
    // are made. The 64 bytes that result become 88 Base64 characters.
    QByteArray text = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, kApp.appKey.toUtf8(),
                                                         static_cast<int>(timestamp % 99 + 1), 64)
                          .toBase64();
    // Puts the two characters of the URL-safe alphabet in place of "+" and "/"; the "=" padding at
    // the end stays.
    return text.replace('+', '-').replace('/', '_');
}

TEST_F(SimBoxCloudTest, HeaderSignatureChecks)
{
    world().cloud().route("POST", QStringLiteral("/app/v1/*"), SimCloud::Signing::Header,
                        [](const HttpRequest &) { return SimCloud::answer(0, QStringLiteral("ok")); });
    // Line break and spaces are part of what is signed. A check made on the parsed and rewritten
    // JSON, instead of on the bytes received, would fail here.
    const QByteArray body = "{\n    \"unionId\": \"u1\"\n}";
    const qint64 stamp = 1700000123;
    // The return type is spelled out so that the joined pieces become a QString. Where Qt's string
    // builder is switched on, a deduced type could refer to temporaries that are gone after the
    // return.
    auto address = [&](const QString &appId, const QString &timestamp) -> QString {
        return cloud() + QStringLiteral("/app/v1/login?appId=") + appId + QStringLiteral("&timestamp=") + timestamp;
    };
    const QString good = address(kApp.appId, QString::number(stamp));
    struct Row
    {
        const char *name;
        QString url;
        QByteArray body;
        QByteArray sign;
        int code;
    };
    // Each refused row breaks one thing and keeps the rest: a byte of the body, the timestamp by
    // one second, the application's id or the header. The row without a body passes a non-null
    // empty array, so it is still sent as a POST.
    const Row rows[] = {
        {"signed", good, body, headerSignature(body, stamp), 0},
        {"no_body", good, QByteArray(""), headerSignature({}, stamp), 0},
        {"body_byte", good, QByteArray(body).replace("u1", "u2"), headerSignature(body, stamp), SimCloud::kErrorSignature},
        {"timestamp", address(kApp.appId, QString::number(stamp + 1)), body, headerSignature(body, stamp),
         SimCloud::kErrorSignature},
        {"negative_timestamp", address(kApp.appId, QStringLiteral("-5")), body, headerSignature(body, 99),
         SimCloud::kErrorSignature},
        {"unknown_application", address(QStringLiteral("x"), QString::number(stamp)), body, headerSignature(body, stamp),
         SimCloud::kErrorSignature},
        {"missing_header", good, body, {}, SimCloud::kErrorSignature},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QPair<QByteArray, QByteArray>> headers;
        // An empty signature means that the header is left out altogether, not sent with no value.
        if (!row.sign.isEmpty())
            headers.append({"X-API-SIGN", row.sign});
        EXPECT_EQ(code(send(row.url, row.body, headers), "code"), row.code);
    }
    // Two of the seven rows pass, so five refusals are counted.
    EXPECT_EQ(world().cloud().rejectedSignatures(), 5);
}

TEST_F(SimBoxCloudTest, FileTasksStartWithTheBoxTokenAndAreAskedAboutByTheirIdAlone)
{
    // Names the access token and the device but not the box's own token, which goes into the body
    // as "kid".
    const QString query = QStringLiteral("?accessToken=tok%2B1&deviceId=") + world().box().deviceId();
    const auto post = [&](const char *path, const QByteArray &body) {
        return send(cloud() + QLatin1String(path) + query, body);
    };
    // An empty file is enough, as its presence is what the test looks at.
    QFile file(world().box().storageRoot() + QStringLiteral("/gone.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Starting a task needs the box's token; the service names its result "error_code".
    EXPECT_EQ(code(post("/ota/v1/device/deleteFileList", R"({"paths":["/gone.jpg"]})")),
              kv::sim::SimCloudFileTasks::kErrorSourceToken);
    const Answer started = post("/ota/v1/device/deleteFileList", R"({"paths":["/gone.jpg"],"kid":"7340021","ssig":"57064"})");
    // Asserted, because the questions that follow need the id of a task that really started.
    ASSERT_EQ(code(started), 0);
    EXPECT_FALSE(started.json.contains(QStringLiteral("code")));
    // A member that is absent gives an empty object or string at each step, so a malformed answer
    // ends as an empty id and is caught by the next line.
    const QString taskId = started.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toString();
    ASSERT_FALSE(taskId.isEmpty());
    // A question about it names the task and nothing else.
    const Answer polled = post("/ota/v1/device/queryRecycleProgress",
                               QJsonDocument(QJsonObject{{QStringLiteral("taskId"), taskId}}).toJson());
    EXPECT_EQ(code(polled), 0);
    // Status 2 is the finished state; a task with items still to do reports 1, as the slowed task
    // further down shows.
    EXPECT_EQ(polled.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("status")).toInt(), 2);
    EXPECT_FALSE(QFileInfo::exists(world().box().storageRoot() + QStringLiteral("/gone.jpg")));
    // The ids given out are text, so the number 7 cannot be one of them and is refused.
    EXPECT_EQ(code(post("/ota/v1/device/queryRecycleProgress", R"({"taskId":7})")), 28003);
    // The task id is a real one, which leaves the access token as the reason for the refusal.
    EXPECT_EQ(code(send(cloud() + QStringLiteral("/ota/v1/device/queryRecycleProgress?accessToken=nope"),
                        QJsonDocument(QJsonObject{{QStringLiteral("taskId"), taskId}}).toJson())),
              SimCloud::kErrorAccessToken);
}

// The box works through its file tasks on its own: a thousand files go to the bin, half of
// them come back, a quarter of the rest are deleted for good and the bin is emptied, each
// without a single question about its progress; asked afterwards, each task reports its end
// with every item counted.
TEST_F(SimBoxCloudTest, FileTasksRunAtTheBoxsPaceWithoutPolls)
{
    constexpr int kFiles = 1000;
    const QString root = world().box().storageRoot();
    // Counts the files in this one folder, so anything else in the box's storage does not disturb
    // the numbers.
    const auto onDisk = [&] {
        return QDir(root + QStringLiteral("/many")).entryList(QDir::Files).size();
    };
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("many")));
    QStringList files;
    // The file is created under the storage root by its relative name, while the list holds the
    // box path with a leading slash. Each file is closed at the end of its round.
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("many/f%1.txt").arg(i);
        QFile file(root + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        files.append(QString(u'/' + name));
    }
    // Reads the bin afresh at each call, because each step leaves different entries in it.
    const auto bin = [&] {
        QStringList paths;
        for (const auto &entry : world().box().state()->files().recycleEntries())
            paths.append(entry.path);
        return paths;
    };
    // Each step starts from what the last one left. Files on disk and entries in the bin go from
    // 1000 and 0 to 0 and 1000, then to 500 and 500, then to 500 and 250, and at last the bin is
    // empty. The steps therefore cannot be reordered or run alone.
    const struct
    {
        const char *route;
        // A function and not a ready list, since the bin is still empty when the table is built;
        // its paths are known once the earlier steps have run.
        std::function<QStringList()> paths; // null: no paths in the body
        std::function<bool()> ended;
    } steps[] = {
        {"/ota/v1/device/deleteFileList", [&] { return files; },
         [&] { return onDisk() == 0 && bin().size() == kFiles; }},
        {"/ota/v1/device/restoreRecycle", [&] { return bin().mid(0, kFiles / 2); },
         [&] { return onDisk() == kFiles / 2 && bin().size() == kFiles / 2; }},
        {"/ota/v1/device/deleteRecycleFileList", [&] { return bin().mid(0, kFiles / 4); },
         [&] { return onDisk() == kFiles / 2 && bin().size() == kFiles / 4; }},
        {"/ota/v1/device/clearRecycle", nullptr, [&] { return bin().isEmpty(); }},
    };
    int pollsBefore = world().cloudFileTasks().polls();
    for (const auto &step : steps) {
        SCOPED_TRACE(step.route);
        QJsonObject body{{QStringLiteral("kid"), QStringLiteral("7340021")}};
        // Read before the task starts, as the task changes the bin. It stands for the step without
        // paths, which empties the bin and so has 250 items to count; the others replace it with
        // the number of paths they send.
        qsizetype total = bin().size();
        if (step.paths) {
            const QStringList paths = step.paths();
            body.insert(QStringLiteral("paths"), QJsonArray::fromStringList(paths));
            total = paths.size();
        }
        const Answer started = send(cloud() + QLatin1String(step.route), QJsonDocument(body).toJson());
        ASSERT_EQ(code(started), 0);
        const QString taskId = started.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toString();
        ASSERT_FALSE(taskId.isEmpty());
        // The files change before the worker counts them done: both, before the one poll.
        ASSERT_TRUE(kv::test::waitUntil([&] { return step.ended() && world().cloudFileTasks().itemsUnderWay() == 0; },
                                        30000)); // a hang guard, not a speed check
        // Shows that the task came to its end without being asked; a worker that moved only when
        // polled would have hung in the wait above.
        EXPECT_EQ(world().cloudFileTasks().polls(), pollsBefore);
        // The first and only question about this task, so its answer has to report the finished
        // state straight away.
        const Answer polled = send(cloud() + QStringLiteral("/ota/v1/device/queryRecycleProgress"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("taskId"), taskId}}).toJson());
        const QJsonObject data = polled.json.value(QStringLiteral("data")).toObject();
        EXPECT_EQ(data.value(QStringLiteral("status")).toInt(), 2);
        EXPECT_EQ(data.value(QStringLiteral("cur_progress")).toInt(), total);
        EXPECT_EQ(data.value(QStringLiteral("total_progress")).toInt(), total);
        // Accounts for the question just asked, so the next step again compares with the number of
        // polls made before it.
        pollsBefore += 1;
    }
}

// Slowed for a test, a task does one item per question about its progress and nothing in
// between; back at the box's pace it finishes on its own.
TEST_F(SimBoxCloudTest, ASlowedFileTaskAdvancesOneItemPerPoll)
{
    const QString root = world().box().storageRoot();
    QJsonArray paths;
    for (const char *name : {"s1.txt", "s2.txt", "s3.txt", "s4.txt"}) {
        QFile file(root + u'/' + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        paths.append(QString(u'/' + QLatin1String(name)));
    }
    // Counts how many of the four files are still in place, going from 4 down to 0 as the task
    // proceeds.
    const auto left = [&] {
        int count = 0;
        for (const QJsonValue &path : paths)
            count += QFileInfo::exists(root + path.toString()) ? 1 : 0;
        return count;
    };
    // Set before the task starts; at the box's own pace the worker could finish the four files
    // before the first check.
    world().cloudFileTasks().setPace(kv::sim::SimCloudFileTasks::Pace::OnePerPoll);
    const Answer started = send(cloud() + QStringLiteral("/ota/v1/device/deleteFileList"),
                                QJsonDocument(QJsonObject{{QStringLiteral("kid"), QStringLiteral("7340021")},
                                                          {QStringLiteral("paths"), paths}})
                                    .toJson());
    const QString taskId = started.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toString();
    ASSERT_FALSE(taskId.isEmpty());
    // Not a plain read: at the slowed pace each call also makes the task do one more item, so its
    // place and number in the test matter.
    const auto poll = [&] {
        return send(cloud() + QStringLiteral("/ota/v1/device/queryRecycleProgress"),
                    QJsonDocument(QJsonObject{{QStringLiteral("taskId"), taskId}}).toJson())
            .json.value(QStringLiteral("data"))
            .toObject();
    };
    // The condition never holds, so the call lasts its full 200 ms and its result is of no
    // interest.
    kv::test::waitUntil([] { return false; }, 200); // the worker's chance to (wrongly) go on
    EXPECT_EQ(left(), 4);
    // The first question leaves three files and reports 1 done, the second leaves two and reports
    // 2; the status stays 1 because work remains.
    for (int step = 1; step <= 2; ++step) {
        const QJsonObject data = poll();
        EXPECT_EQ(data.value(QStringLiteral("status")).toInt(), 1);
        EXPECT_EQ(data.value(QStringLiteral("cur_progress")).toInt(), step);
        EXPECT_EQ(left(), 4 - step);
    }
    world().cloudFileTasks().setPace(kv::sim::SimCloudFileTasks::Pace::Box);
    // Both conditions are needed: a file can be gone before the worker has counted it, and a
    // question asked in between could still report the task as running.
    ASSERT_TRUE(kv::test::waitUntil([&] { return left() == 0 && world().cloudFileTasks().itemsUnderWay() == 0; }, 30000));
    const QJsonObject data = poll();
    EXPECT_EQ(data.value(QStringLiteral("status")).toInt(), 2);
    // The progress covers the whole task: two items done by questions and two on its own.
    EXPECT_EQ(data.value(QStringLiteral("cur_progress")).toInt(), 4);
}

// Every box-signed route takes exactly one signature, in the query, of the form the
// engine's signing gives (Base64 of 32 bytes with "+", "/" and "=" escaped), and none in
// the body; on the box's own interface and through the gateway alike.
TEST_F(SimBoxCloudTest, SignedBoxRoutesTakeOneWellFormedQuerySignature)
{
    // Thirty bytes of 0xfb give "+/v7" ten times and the last two bytes give "PgE=", so the 44
    // characters contain each of the three that need escaping.
    const QByteArray raw = QByteArray(30, '\xfb') + QByteArray("\x3e\x01");
    const QString signature = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(raw.toBase64())));
    // Guards the test's own data: without an escaped character in the signature, the case "not
    // escaped" would send the same text as the good one.
    ASSERT_TRUE(signature.contains(QLatin1String("%2B")) && signature.contains(QLatin1String("%3D")));
    // arg() fills the lowest marker, %1, and leaves the %2 inside tok%2B1 alone. It may be called
    // once on this text; a second call would write into the token.
    const QString gateway = cloud() + QStringLiteral("/gateway/api/v1/%1?accessToken=tok%2B1&deviceId=")
        + world().box().deviceId();
    // The folder and the operation are kept apart because the two interfaces join them
    // differently; the body holds members without braces, to be set in after "kid".
    struct Route
    {
        const char *folder;    // the box's own interface: /cloud/v1/<folder>?opt=<operation>
        const char *operation;
        const char *body;      // the call's own members besides "kid"
    };
    const Route routes[] = {
        {"users/user", "get_smb_info", ""},
        {"users/user", "set_smb", R"("username":"admin","pwd":"simadmin","status":1)"},
        {"users/user", "admin_get_no_bind_user_list", ""},
        {"users/user", "cloud_get_user_capacity", R"("cloud_user_id":"u1")"},
        {"basic/file", "get_type_list_pro", R"("path":"/","type":3,"sort_type":0,"offset":0,"len":10)"},
        {"basic/file", "get_album_list_pro", R"("sort_type":0,"child_count":1,"offset":0,"len":10,"album_flag":0)"},
        {"basic/file", "hide_album_list", R"("path_list":[],"is_hide":true)"},
        {"users/user", "send_verify", R"("area":"86","phone":"13800000000")"},
        {"users/user", "sync_client_info", R"("os":"x")"},
    };
    const int refused = kv::sim::SimBoxAdmin::kErrorNotSigned;
    struct Case
    {
        const char *name;
        QString query;     // appended to the address
        QString bodySsig;  // an "ssig" member of the body; null: none
        int errorCode;
    };
    // The code differs in one refused case: a signature moved into the body is turned down as a
    // wrong placeholder, since "ssig" in the body may hold nothing but the placeholder. Each query
    // begins with an ampersand, as both forms of address already have a question mark.
    const Case cases[] = {
        {"well formed", QStringLiteral("&ssig=") + signature, QString(), 0},
        {"missing", QString(), QString(), refused},
        {"missing, the placeholder in the body", QString(), SimBox::kSignaturePlaceholder, refused},
        {"empty", QStringLiteral("&ssig="), QString(), refused},
        {"doubled", QStringLiteral("&ssig=") + signature + QStringLiteral("&ssig=") + signature, QString(), refused},
        {"doubled, the second malformed", QStringLiteral("&ssig=") + signature + QStringLiteral("&ssig=x"), QString(),
         refused},
        {"in the body as well", QStringLiteral("&ssig=") + signature, SimBox::kSignaturePlaceholder, refused},
        {"in the body instead of the query", QString(), QString::fromLatin1(raw.toBase64()),
         SimBox::kErrorPlaceholder},
        {"not escaped", QStringLiteral("&ssig=") + QString::fromLatin1(raw.toBase64()), QString(), refused},
        {"too short", QStringLiteral("&ssig=") + QString::fromLatin1(QByteArray(16, 'a').toBase64()), QString(), refused},
        {"not Base64", QStringLiteral("&ssig=signature"), QString(), refused},
        {"the placeholder", QStringLiteral("&ssig=") + SimBox::kSignaturePlaceholder, QString(), refused},
    };
    // Nine routes, two ways in and twelve cases make 216 requests, so the trace names all three
    // for a failed check.
    for (const Route &route : routes) {
        for (const bool throughGateway : {false, true}) {
            // Through the gateway the operation is the last part of the path, while the box itself
            // takes it from "?opt=".
            const QString address = throughGateway
                ? gateway.arg(QLatin1String(route.folder) + QLatin1Char('/') + QLatin1String(route.operation))
                : box() + QStringLiteral("/cloud/v1/") + QLatin1String(route.folder) + QStringLiteral("?opt=")
                    + QLatin1String(route.operation);
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << route.operation << (throughGateway ? " through the gateway" : "")
                                                << ": " << c.name);
                // Put together as text, since a route's own members are stored as a piece of JSON;
                // each later part brings its own leading comma.
                QByteArray body = QByteArrayLiteral("{\"kid\":\"7340021\"");
                if (*route.body)
                    body += ',' + QByteArray(route.body);
                // Null means that no "ssig" member is written at all, which is a different request
                // from one that has the member.
                if (!c.bodySsig.isNull())
                    body += ",\"ssig\":\"" + c.bodySsig.toLatin1() + '"';
                body += '}';
                // Starts from the table's code and is changed for one route: the sync through the
                // gateway with nothing in the query, with or without the placeholder in its body.
                // A full signature in the body is still refused there, as its expected code is the
                // placeholder's and not this one.
                int expected = c.errorCode;
                // The sync alone comes through the gateway unsigned, the placeholder in its body.
                if (throughGateway && QByteArray(route.operation) == "sync_client_info" && c.query.isEmpty()
                    && expected == refused)
                    expected = 0;
                const Answer answer = send(address + c.query, body);
                EXPECT_EQ(code(answer), expected) << answer.json.value(QStringLiteral("msg")).toString().toStdString();
            }
        }
    }
}

TEST_F(SimBoxCloudTest, ClientInfoSyncAndPluginSwitchChecks)
{
    // A signature as the engine gives it: Base64 of 32 bytes, "+", "/" and "=" escaped.
    const QByteArray raw = QByteArray(31, '\xfb') + '\x01';
    const QString signature = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(raw.toBase64())));
    const QString sync = box() + QStringLiteral("/cloud/v1/users/user?opt=sync_client_info");
    const QString plugin = box() + QStringLiteral("/cloud/v1/plugin/xunlei?opt=switch");
    // Takes one arg() call, for %1; the %2 that follows belongs to the escaped plus in the token.
    const QString gateway = cloud() + QStringLiteral("/gateway/api/v1/%1?accessToken=tok%2B1&deviceId=")
        + world().box().deviceId();
    struct Row
    {
        const char *name;
        QString url;
        QByteArray body;
        int errorCode;
    };
    // The sync wants its signature in the query when sent to the box, and passes without one
    // through the gateway. The switch is the other way round: it needs the placeholder in the body
    // and refuses a signature in the query. The accepted rows' order shows in the checks after the
    // loop.
    const Row rows[] = {
        {"signed", sync + QStringLiteral("&ssig=") + signature, R"({"kid":"7340021","os":"x"})", 0},
        {"unsigned", sync, R"({"kid":"7340021","ssig":"57064"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"signature unescaped", sync + QStringLiteral("&ssig=") + QString::fromLatin1(raw.toBase64()),
         R"({"kid":"7340021"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"signature short", sync + QStringLiteral("&ssig=") + QString::fromLatin1(QByteArray(16, 'a').toBase64()),
         R"({"kid":"7340021"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"signature twice", sync + QStringLiteral("&ssig=") + signature + QStringLiteral("&ssig=") + signature,
         R"({"kid":"7340021"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"signature in the body too", sync + QStringLiteral("&ssig=") + signature,
         R"({"kid":"7340021","ssig":"57064"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"signed, wrong kid", sync + QStringLiteral("&ssig=") + signature, R"({"kid":"1"})", SimBox::kErrorSourceToken},
        {"gateway unsigned", gateway.arg(QStringLiteral("users/user/sync_client_info")),
         R"({"kid":"7340021","ssig":"57064","os":"y"})", 0},
        {"switch", plugin, R"({"kid":"7340021","ssig":"57064","url":"/a"})", 0},
        {"switch through the gateway", gateway.arg(QStringLiteral("plugin/xunlei/switch")),
         R"({"kid":"7340021","ssig":"57064","url":"/b"})", 0},
        {"switch signed in the query", plugin + QStringLiteral("&ssig=") + signature,
         R"({"kid":"7340021","url":"/a"})", kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"switch without placeholder", plugin, R"({"kid":"7340021","url":"/a"})",
         kv::sim::SimBoxThirdParty::kErrorNotSigned},
        {"switch without url", plugin, R"({"kid":"7340021","ssig":"57064","url":""})",
         kv::sim::SimBoxThirdParty::kErrorParameter},
        {"switch url not text", plugin, R"({"kid":"7340021","ssig":"57064","url":7})",
         kv::sim::SimBoxThirdParty::kErrorParameter},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(code(send(row.url, row.body)), row.errorCode);
    }
    // Two syncs passed, the signed one and the one through the gateway; a refused sync must not be
    // counted.
    EXPECT_EQ(world().box().thirdParty().syncs(), 2);
    // The later sync, with "y", has taken the place of the earlier "x", so the box keeps the last
    // client's details and does not collect them.
    EXPECT_EQ(world().box().thirdParty().clientInfo(), (QVariantMap{{QStringLiteral("os"), QStringLiteral("y")}}));
    // The two accepted switches in the order sent. The refused rows that also named "/a" have left
    // no further entry.
    EXPECT_EQ(world().box().thirdParty().switchedPaths(), (QStringList{QStringLiteral("/a"), QStringLiteral("/b")}));
}

} // namespace
