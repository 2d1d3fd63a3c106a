// The client's own service calls: policy, update and version checks, the notice, the
// error-code table and the log upload to the update server.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sim/cloud/SimCloudServices.h"
#include "sim/cloud/SimUpdateServer.h"
#include "sim/common/SimTls.h"
#include "tests/support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using kv::sim::HttpRequest;
using kv::sim::SimCloud;
using kv::sim::SimTls;
using kv::sim::SimUpdateServer;
using kv::test::runLogin;

namespace {

// Each test here calls the account client and then checks both sides of the exchange: the answer
// handed to the completion and the request that the simulated server recorded. runLogin turns a
// call that takes a completion into an outcome holding its response. Update checks and log uploads
// take their host from two configuration keys, so a test must start its servers and call
// useUpdateHosts before the client call, with environment 0 choosing the test key and 1 the
// production key. The remaining calls go to the simulated cloud. The boundary below is matched
// byte for byte in the upload tests.
const QByteArray kBoundary = "pvVxBBmqRTV2N03386xpW2634X";

class ClientServicesTest : public kv::test::LoginFixture
{
protected:
    // The base set-up has to run first, since the tests rely on the handle, cloud and
    // configuration it prepares. A fatal failure in SetUp makes GoogleTest skip the test body, so
    // no test runs without a usable folder.
    void SetUp() override
    {
        LoginFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
    }

    // Both keys are written on each call, so a host left by an earlier case cannot linger under
    // the other environment's key.
    void useUpdateHosts(const QString &test, const QString &production)
    {
        KVConfig::instance().setValue(QStringLiteral("servers/update.test"), test);
        KVConfig::instance().setValue(QStringLiteral("servers/update.production"), production);
    }

    // The QFile closes when the function returns, so the bytes are flushed before the caller uses
    // the path. WriteOnly truncates, so a repeated name replaces the old content. The open check
    // is an EXPECT because ASSERT cannot be used in a function that returns a value.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // The version and description are fixed, and LogUploadForm looks for exactly these texts in
    // the received form, so change both places together. The path is captured by value and does
    // not depend on the caller's string.
    static kv::test::LoginOutcome upload(const QString &path)
    {
        return runLogin([path](KVResponseBlock done) {
            handle()->sendAppLogWithPath(path, QStringLiteral("3.1.0"), QStringLiteral("crash at start"), std::move(done));
        });
    }

    // The directory and the files written into it are removed when the fixture is destroyed, after
    // the test body has ended.
    QTemporaryDir folder;
};

TEST_F(ClientServicesTest, UpdateCheckOverPlainHttpByEnvironment)
{
    SimUpdateServer testHost;
    SimUpdateServer productionHost;
    ASSERT_TRUE(testHost.start());
    ASSERT_TRUE(productionHost.start());
    // Production gets a version of its own, so the answer itself tells which host was asked: 2.0.0
    // from the test host, 9.9.9 from production.
    productionHost.setLatestVersion(QStringLiteral("9.9.9"));
    useUpdateHosts(testHost.host(), productionHost.host());

    for (quint32 environment : {0u, 1u}) {
        SCOPED_TRACE(environment);
        KVSDKTools::setEnvironment(environment);
        SimUpdateServer &expected = environment == 0 ? testHost : productionHost;
        // Query values are encoded: a blank and a "&" in the version stay inside it.
        auto outcome = runLogin([](KVResponseBlock done) {
            // Unencoded, this version would split at the "&" into version "3.1 beta" and a second
            // item x with value 1. The checks below want the whole text back under "version" and
            // no item "x".
            handle()->checkAppUpdateWithVersion(QStringLiteral("3.1 beta&x=1"), QStringLiteral("zh-Hans"), std::move(done));
        });
        ASSERT_EQ(outcome.response->responseCode, 0);
        EXPECT_EQ(outcome.response->responseData.toMap().value(QStringLiteral("version")),
                  QVariant(environment == 0 ? QStringLiteral("2.0.0") : QStringLiteral("9.9.9")));
        // In the second pass a count of 1 also shows that the first pass, made with environment 0,
        // did not reach the production host.
        ASSERT_EQ(expected.http().requests().size(), 1);
        const HttpRequest request = expected.http().requests().constLast();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.query().queryItemValue(QStringLiteral("version"), QUrl::FullyDecoded), QStringLiteral("3.1 beta&x=1"));
        EXPECT_FALSE(request.query().hasQueryItem(QStringLiteral("x")));
        EXPECT_EQ(request.query().queryItemValue(QStringLiteral("language"), QUrl::FullyDecoded), QStringLiteral("zh-Hans"));
    }
}

TEST_F(ClientServicesTest, PolicyVersionCheckAndNotice)
{
    auto policy = runLogin([](KVResponseBlock done) { handle()->getPolicyWithCompletion(std::move(done)); });
    EXPECT_EQ(policy.response->responseCode, 0);
    EXPECT_EQ(cloud.http().requests(QStringLiteral("/user/other/v1/policy")).size(), 1);

    // The version check has an address key of its own, pointed here at the cloud simulator. The
    // spelling of the path must match the one used to look up the request below.
    KVConfig::instance().setValue(QStringLiteral("servers/versionCheck"),
                                  cloud.http().baseUrl() + QStringLiteral("/user/v1/versionIsCheking"));
    // The simulator is given the same version that the client asks about, which is what makes
    // isChecking come back true.
    cloud.services().setCheckingVersion(QStringLiteral("3.1.0"));
    auto checking = runLogin([](KVResponseBlock done) { handle()->versionIsChecking(QStringLiteral("3.1.0"), std::move(done)); });
    EXPECT_EQ(checking.response->responseCode, 0);
    EXPECT_EQ(checking.response->responseData.toMap().value(QStringLiteral("isChecking")), QVariant(true));
    // A cloud service of its own: no box fields in the body.
    EXPECT_EQ(QJsonDocument::fromJson(cloud.http().requests(QStringLiteral("/user/v1/versionIsCheking")).constLast().body).object(),
              (QJsonObject{{QStringLiteral("version"), QStringLiteral("3.1.0")}, {QStringLiteral("platform"), 1}}));

    // The same call is made twice around signIn. Without a session it must fail with the access
    // token error, so the order matters: signing in earlier would leave the refusal untested.
    auto anonymous = runLogin([](KVResponseBlock done) { handle()->weimobOffNotifyResponseBlock(std::move(done)); });
    EXPECT_EQ(anonymous.response->responseCode, SimCloud::kErrorAccessToken);
    signIn();
    auto notice = runLogin([](KVResponseBlock done) { handle()->weimobOffNotifyResponseBlock(std::move(done)); });
    EXPECT_EQ(notice.response->responseCode, 0);
    // One notice after two calls: the refused anonymous call was not counted.
    EXPECT_EQ(cloud.services().notices(), 1);
}

TEST_F(ClientServicesTest, ErrorCodeTable)
{
    const QVariantList rows{QVariantMap{{QStringLiteral("code"), 28012}, {QStringLiteral("err_msg_en"), QStringLiteral("expired")}}};
    // The version is given as text and is expected back as text, the bare value "7" and not a map
    // around it.
    cloud.services().setErrorCodeTable(QStringLiteral("7"), rows);
    auto version = runLogin([](KVResponseBlock done) { handle()->getLatestErrCodeVersionResponseBlock(std::move(done)); });
    EXPECT_EQ(version.response->responseCode, 0);
    EXPECT_EQ(version.response->responseData, QVariant(QStringLiteral("7")));

    // An invalid QVariant stands for a table without a version. The call still succeeds with code
    // 0 but carries no data, so callers cannot take code 0 as proof of a version. The rows are
    // passed again because the detail call below still expects one.
    cloud.services().setErrorCodeTable(QVariant(), rows);
    auto none = runLogin([](KVResponseBlock done) { handle()->getLatestErrCodeVersionResponseBlock(std::move(done)); });
    EXPECT_EQ(none.response->responseCode, 0);
    EXPECT_FALSE(none.response->responseData.isValid());

    // The table's contents stay out of the request log.
    kv::test::LogCapture log;
    // The capture has to exist before this call, or the lines written during it would be missed.
    // Both the call's name and the row's text "expired" are searched for in each line.
    auto detail = runLogin([](KVResponseBlock done) { handle()->getLatestErrCodeDetailResponseBlock(std::move(done)); });
    EXPECT_EQ(detail.response->responseCode, 0);
    EXPECT_EQ(detail.response->responseData.toMap().value(QStringLiteral("list")).toList().size(), 1);
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("latestErrCodeDetail")) || line.contains(QStringLiteral("expired"))) << line.toStdString();

    // Both table calls are GETs that carry a signature header. That it is present is checked here;
    // that the cloud accepted it shows in the rejected count after the loop.
    for (const char *path : {"/user/other/v1/latestErrCodeVersion", "/user/other/v1/latestErrCodeDetail"}) {
        const HttpRequest request = cloud.http().requests(QString::fromLatin1(path)).constLast();
        EXPECT_EQ(request.method, "GET");
        EXPECT_FALSE(request.header("X-API-SIGN").isEmpty());
    }
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

TEST_F(ClientServicesTest, LogUploadForm)
{
    // The client has to trust the simulator's authority before it opens the connection, and the
    // server needs its TLS configuration before it starts. Otherwise the upload would end as a
    // certificate or connection failure instead of a form to inspect.
    SimTls::trustAuthority();
    SimUpdateServer testHost;
    testHost.setTlsConfiguration(SimTls::localhostConfiguration());
    ASSERT_TRUE(testHost.start());
    // The test sets no environment, so it relies on the starting one choosing the test host. The
    // production key holds an address where no simulator runs, so picking the wrong key would not
    // bring a form to testHost.
    useUpdateHosts(testHost.host(), QStringLiteral("127.0.0.1:9"));

    // The content imitates the form's own delimiter and holds a zero byte and 0xff, so a reader
    // that stops at either would lose data. The explicit length is needed because the constructor
    // otherwise ends at the first zero. It counts 1 + 6 + 1 + 1 + 4 characters and the literal's
    // terminator, 14 in all, so the file also ends in a zero byte.
    const QByteArray bytes = QByteArray("line 1\r\n--") + kBoundary + QByteArray("\nbinary\0\xff end", 14);
    struct Case
    {
        const char *name;
        const char *type; // null: the system's type, whatever it is
    };
    // The three files hold the same bytes, so only the name can account for the different types:
    // an unknown extension and no extension both give application/octet-stream, while ".txt" gives
    // text/plain.
    for (const Case &c : {Case{"client.zzqq", "application/octet-stream"}, Case{"noextension", "application/octet-stream"},
                          Case{"client.txt", "text/plain"}}) {
        SCOPED_TRACE(c.name);
        // After clearing, the last request examined below can only come from this pass.
        testHost.http().clearRequests();
        const auto outcome = upload(writeFile(QString::fromLatin1(c.name), bytes));
        EXPECT_EQ(outcome.response->responseCode, 0);
        // Success leaves the message null, which isNull tells apart from an empty text.
        EXPECT_TRUE(outcome.response->responseMessage.isNull());
        const SimUpdateServer::Upload received = testHost.uploads().constLast();
        EXPECT_EQ(received.fields.value(QStringLiteral("productId")), QStringLiteral("VUREZ-Ade(R.08)"));
        EXPECT_EQ(received.fields.value(QStringLiteral("version")), QStringLiteral("3.1.0"));
        // The field name is spelled this way on the wire, so correcting it here alone would break
        // the match.
        EXPECT_EQ(received.fields.value(QStringLiteral("descrypt")), QStringLiteral("crash at start"));
        EXPECT_EQ(received.fileName, QString::fromLatin1(c.name));
        EXPECT_EQ(received.contentType, QString::fromLatin1(c.type));
        EXPECT_EQ(received.data, bytes);

        const HttpRequest request = testHost.http().requests().constLast();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
        EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
        // This form's closing delimiter ends with a line break, unlike the picture upload of the
        // send core, which stops after the last two dashes.
        EXPECT_TRUE(request.body.endsWith(QByteArray("\r\n--" + kBoundary + "--\r\n")));
        // The part's type is glued to its disposition, with no line of its own.
        EXPECT_TRUE(request.body.contains(QByteArray("\"; filename=\"" + QByteArray(c.name) + "\";Content-Type=" + QByteArray(c.type) + "\r\n\r\n")));
    }

    // An empty file is a file: it goes with an empty part.
    EXPECT_EQ(upload(writeFile(QStringLiteral("empty.log"), QByteArray())).response->responseCode, 0);
    // The upload must still be recorded as an entry; only its data is empty.
    EXPECT_TRUE(testHost.uploads().constLast().data.isEmpty());
}

TEST_F(ClientServicesTest, LogUploadOutcomes)
{
    SimTls::trustAuthority();
    SimUpdateServer testHost;
    SimUpdateServer productionHost;
    SimUpdateServer selfSigned;
    testHost.setTlsConfiguration(SimTls::localhostConfiguration());
    productionHost.setTlsConfiguration(SimTls::localhostConfiguration());
    selfSigned.setTlsConfiguration(SimTls::selfSignedConfiguration());
    // The three servers start in order and the chain stops at the first failure. Their hosts are
    // read only afterwards, once each one is running.
    ASSERT_TRUE(testHost.start() && productionHost.start() && selfSigned.start());
    const QString path = writeFile(QStringLiteral("client.log"), "log text");

    struct Case
    {
        const char *name;
        // This picks both the client's environment and the configuration key that receives the
        // server's host.
        quint32 environment;
        SimUpdateServer *server;
        int status;
        qint64 code;
        // False only for the self-signed server: the handshake fails before the form is sent. With
        // 201 and 500 the form does arrive and only the answer counts as a failure.
        bool received;
    };
    const QList<Case> cases = {
        {"test host, 200", 0, &testHost, 200, 0, true},
        {"production host, 200", 1, &productionHost, 200, 0, true},
        {"201 is not success", 0, &testHost, 201, -10001, true},
        {"server error", 1, &productionHost, 500, -10001, true},
        {"self-signed certificate", 0, &selfSigned, 200, -10001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::setEnvironment(c.environment);
        useUpdateHosts(c.environment == 0 ? c.server->host() : QStringLiteral("127.0.0.1:9"),
                       c.environment == 1 ? c.server->host() : QStringLiteral("127.0.0.1:9"));
        c.server->setUploadStatus(c.status);
        // Servers are reused between rows, so the growth is compared and not the total. In the 201
        // row testHost already holds 1 upload from the first row and should end with 2.
        const qsizetype before = c.server->uploads().size();
        EXPECT_EQ(upload(path).response->responseCode, c.code);
        EXPECT_EQ(c.server->uploads().size() - before, c.received ? 1 : 0);
    }

    // A file that cannot be read answers at once and sends nothing.
    KVSDKTools::setEnvironment(0);
    useUpdateHosts(testHost.host(), QStringLiteral("127.0.0.1:9"));
    // This resets the count that is checked at the end of the test, where the unreadable paths
    // must have added no request.
    testHost.http().clearRequests();
    // Three ways to be unreadable: a null path, a file that does not exist and a directory.
    for (const QString &bad : {QString(), folder.filePath(QStringLiteral("missing.log")), folder.path()}) {
        SCOPED_TRACE(bad.toStdString());
        KVResponseInfoPtr answer;
        // No event loop runs between this call and the check of the answer, so the completion must
        // be called before sendAppLogWithPath returns. Capturing the local by reference depends on
        // that too.
        handle()->sendAppLogWithPath(bad, QStringLiteral("1"), QStringLiteral("d"),
                                     [&](const KVResponseInfoPtr &response) { answer = response; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->responseCode, -10001);
    }
    // Without a completion the upload still goes.
    testHost.setUploadStatus(200);
    // With no completion to wait for, the server's own count is the only sign that the upload
    // arrived, so it is noted beforehand and then polled.
    const qsizetype before = testHost.uploads().size();
    handle()->sendAppLogWithPath(path, QString(), QString(), {});
    EXPECT_TRUE(kv::test::waitUntil([&] { return testHost.uploads().size() == before + 1; }));
    kv::test::drainEvents();
    // Counted since the clearing above: nothing from the three unreadable paths and exactly one
    // request from this upload, without a repeat.
    EXPECT_EQ(testHost.http().requests().size(), 1);
    EXPECT_EQ(testHost.uploads().constLast().fields.value(QStringLiteral("version")), QStringLiteral(""));
}

} // namespace
