// The cloud account client's send core: requests as they reach the wire, the answer mapping,
// token and cookie capture.

#include "tests/sdk/account/LoginTestSupport.h"

#include "platform/core/ObjCValue.h"
#include "sim/common/SimTls.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/gui/Pictures.h"

#include <QImage>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpServer>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimHttpServer;
using kv::test::runLogin;

namespace {

// Sends requests through the client's startRequestURL to local scripted servers and checks how
// answers become response codes and data, how requests look on the wire, and which cookies and
// tokens the client keeps. A test first scripts an answer for a path, then sends, then reads the
// outcome or the server's recorded requests. Paths without a script fall through to a catch-all
// route that answers code 0. Most tests use the fixture's own server; the token test scripts the
// cloud simulator, because the client's login addresses lead there.
QByteArray pngBytes()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    return kv::test::encodedPicture(image, "PNG");
}

class LoginSendTest : public kv::test::LoginFixture
{
protected:
    // The server must be running before a test builds an address, since the base URL contains the
    // port it listens on.
    void SetUp() override
    {
        LoginFixture::SetUp();
        ASSERT_TRUE(other.start());
        other.route({}, QStringLiteral("/*"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":0})"); });
    }
    // Reverse order of SetUp: the extra server stops before the base fixture takes down what it
    // set up.
    void TearDown() override
    {
        other.stop();
        LoginFixture::TearDown();
    }

    QString at(const QString &path) const { return other.baseUrl() + path; }

    // Method 0 is a POST and 1 a GET. The default params are an empty map, which makes a JSON
    // request without a body; an invalid QVariant would make a multipart upload instead. Date, MD5
    // and cookie are left null here, so tests that need them call startRequestURL themselves.
    kv::test::LoginOutcome send(const QString &address, qint64 method = 0, const QVariant &params = QVariantMap(),
                                const QString &sign = QString())
    {
        return runLogin([&](KVResponseBlock done) {
            handle()->startRequestURL(QUrl(address), method, params, QString(), QString(), QString(), sign,
                                      std::move(done));
        });
    }

    // The last script value is the number of requests it answers. With 1, the following request to
    // the same path gets the catch-all answer again; the "/closed" script uses -1 to cover each
    // retry.
    void answerOnce(const QString &path, const HttpResponse &response, RouteScript::Action action = RouteScript::Action::Respond)
    {
        other.script(path, {action, response, 0, 1});
    }

    SimHttpServer other;
};

// ---- answer mapping ----------------------------------------------------------------------

TEST_F(LoginSendTest, AnswerMapping)
{
    const QByteArray png = pngBytes();
    // The explicit length keeps the zero byte inside the data: 3 bytes, 10 characters of text and
    // 2 bytes make 15.
    const QByteArray garbage("\xff\xfe\x00 not json \xc3\x28", 15);
    struct Row
    {
        const char *name;
        HttpResponse answer;
        qint64 code;
        QVariant data; // invalid: not checked
        // Needed beside the data field because an invalid QVariant there already means "not
        // checked". This flag demands that the response carries no data at all.
        bool noData = false;
    };
    // The rows fix the order of the rules. An explicit null data gives -1 even beside error_code
    // 5; otherwise error_code beats code, so 0 and 7 give 0. Without a data key the whole object
    // becomes the data. Bodies that are no JSON object give 123400002 with the raw bytes, unless
    // they are a picture. A status of 500 fails with -10001 only when the object has no code:
    // {"code": 7} still gives 7.
    const QList<Row> rows = {
        {"data_null_is_minus_one", HttpResponse::json(R"({"data": null, "error_code": 5})"), -1, {}, true},
        {"error_code_wins_over_code", HttpResponse::json(R"({"error_code": 0, "code": 7, "data": {}})"), 0, QVariantMap()},
        {"code_without_data_keeps_object", HttpResponse::json(R"({"code": 28012})"), 28012,
         QVariantMap{{QStringLiteral("code"), 28012}}},
        {"data_value_is_data", HttpResponse::json(R"({"code": 0, "data": {"a": "b"}})"), 0,
         QVariantMap{{QStringLiteral("a"), QStringLiteral("b")}}},
        {"no_code_is_success", HttpResponse::json(R"({"x": 1})"), 0, QVariantMap{{QStringLiteral("x"), 1}}},
        {"code_as_text_reads_digits", HttpResponse::json(R"({"code": "28015"})"), 28015, {}},
        {"array_is_not_json_object", HttpResponse::json("[1,2]"), 123400002, QByteArray("[1,2]")},
        {"garbage_bytes", HttpResponse::text(garbage), 123400002, garbage},
        {"picture_is_success", HttpResponse::text(png), 0, png},
        {"status_500_keeps_code", HttpResponse::json(R"({"code": 7})", 500), 7, {}},
        {"status_500_without_code_fails", HttpResponse::json("{}", 500), -10001, QVariantMap()},
        {"status_404_picture_fails", HttpResponse::text(png, 404), -10001, {}, true},
        {"status_500_array", HttpResponse::json("[]", 500), 123400002, QByteArray("[]")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        answerOnce(QStringLiteral("/map"), row.answer);
        const auto outcome = send(at(QStringLiteral("/map")));
        EXPECT_EQ(outcome.response->responseCode, row.code);
        if (row.noData) {
            EXPECT_FALSE(outcome.response->responseData.isValid());
        }
        // QVariant compares numbers by value, so the int 28012 in a row matches whichever number
        // type the JSON parser produced.
        if (row.data.isValid()) {
            EXPECT_EQ(outcome.response->responseData, row.data);
        }
    }
}

TEST_F(LoginSendTest, HugeCodesAndNumbersDoNotBreakTheMapping)
{
    // Values such as 1e300 lie far outside qint64, whose limit is about 9.2e18, and converting
    // such a double directly is undefined in C++. No particular code is expected; the test asks
    // that each odd body still leads to an answer.
    for (const char *body : {R"({"code": 1e300})", R"({"code": -1e300})", R"({"error_code": 99999999999999999999999})",
                             R"({"code": {"nested": true}})", R"({"data": [], "code": null})"}) {
        SCOPED_TRACE(body);
        answerOnce(QStringLiteral("/huge"), HttpResponse::json(body));
        send(at(QStringLiteral("/huge")));
    }
}

TEST_F(LoginSendTest, FailuresWithoutAnAnswer)
{
    // The short timeout keeps the hanging request from holding up the test. It is read from the
    // configuration, so it must be set before the send.
    KVConfig::instance().setValue(QStringLiteral("rest/postTimeout"), QStringLiteral("0.3"));
    answerOnce(QStringLiteral("/hang"), {}, RouteScript::Action::Hang);
    EXPECT_EQ(send(at(QStringLiteral("/hang"))).response->responseCode, -10005);

    // Port 0 lets the system pick a free port. It is read before close, because a closed server
    // reports 0, and after closing nobody listens there, so a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    const QString refused = QStringLiteral("http://127.0.0.1:%1/x").arg(refusedPort);

    for (const qint64 status : {0, 1, 2, 3}) {
        SCOPED_TRACE(status);
        manager()->setNetworkStatus(status);
        // The same failure maps differently by network status: 0 and 1 give -10006, 2 and 3 give
        // -10001. The three failures in this loop, a refused connection, an empty body and a
        // closed connection, must agree on it.
        const qint64 expected = status <= 1 ? -10006 : -10001;
        EXPECT_EQ(send(refused).response->responseCode, expected);
        // The server does answer here, but an empty body is treated like no answer at all.
        answerOnce(QStringLiteral("/empty"), HttpResponse::json(""));
        EXPECT_EQ(send(at(QStringLiteral("/empty"))).response->responseCode, expected);
        // Every try is closed: the network layer tries a closed keep-alive connection again.
        other.script(QStringLiteral("/closed"), {RouteScript::Action::Close, {}, 0, -1});
        EXPECT_EQ(send(at(QStringLiteral("/closed"))).response->responseCode, expected);
        // The "/closed" script has no limit, so it is removed before the next status is tried.
        other.clearScripts();
    }

    // An answer over the size cap is refused, whatever the network.
    manager()->setNetworkStatus(0);
    // The answer scripted next is 220 bytes long: 18 before the filler, 200 of filler and 2 after
    // it, well over the cap of 64. With status 0 a missing answer would give -10006, so -10001
    // shows that the cap is reported as a failure of its own.
    KVConfig::instance().setValue(QStringLiteral("rest/maxAnswerBytes"), QStringLiteral("64"));
    answerOnce(QStringLiteral("/big"), HttpResponse::json(R"({"code":0,"data":")" + QByteArray(200, 'x') + R"("})"));
    EXPECT_EQ(send(at(QStringLiteral("/big"))).response->responseCode, -10001);
}

TEST_F(LoginSendTest, CertificatesAreVerified)
{
    // Trust is set up before the first connection. It covers the simulator's authority only, so
    // the self-signed server stays refused.
    kv::sim::SimTls::trustAuthority();
    SimHttpServer trusted;
    trusted.setTlsConfiguration(kv::sim::SimTls::localhostConfiguration());
    trusted.route({}, QStringLiteral("/*"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":0,"data":{}})"); });
    ASSERT_TRUE(trusted.start());
    SimHttpServer untrusted;
    untrusted.setTlsConfiguration(kv::sim::SimTls::selfSignedConfiguration());
    untrusted.route({}, QStringLiteral("/*"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":0,"data":{}})"); });
    ASSERT_TRUE(untrusted.start());
    ASSERT_TRUE(trusted.baseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));

    EXPECT_EQ(send(trusted.baseUrl() + QStringLiteral("/ok")).response->responseCode, 0);
    EXPECT_EQ(trusted.requests().size(), 1);
    // A refused certificate is a failure of its own, never "no network".
    manager()->setNetworkStatus(0);
    EXPECT_EQ(send(untrusted.baseUrl() + QStringLiteral("/ok")).response->responseCode, -10001);
    // The handshake fails before any HTTP is sent, so neither the address nor the headers reach
    // the server.
    EXPECT_TRUE(untrusted.requests().isEmpty());
}

// ---- requests on the wire ----------------------------------------------------------------

TEST_F(LoginSendTest, RequestShapes)
{
    // A JSON POST carries its headers, and an empty one no body.
    runLogin([&](KVResponseBlock done) {
        // The texts after the params are date, MD5, cookie and signature, in that order. They all
        // have the same type, so swapped arguments would compile and only show in the header
        // checks below.
        handle()->startRequestURL(QUrl(at(QStringLiteral("/post"))), 0, QVariantMap(), QStringLiteral("Sat, 1 Jan"),
                                  QStringLiteral("md5"), QStringLiteral("a=b"), QStringLiteral("sig"), std::move(done));
    });
    HttpRequest request = other.requests(QStringLiteral("/post")).constLast();
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(request.header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(request.header("Content-MD5"), "md5");
    EXPECT_EQ(request.header("X-API-SIGN"), "sig");
    EXPECT_EQ(request.header("Date"), "Sat, 1 Jan");
    EXPECT_EQ(request.header("Cookie"), "a=b");

    send(at(QStringLiteral("/json")), 0, QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}});
    request = other.requests(QStringLiteral("/json")).constLast();
    // The expected body comes from the client's own serialiser, so the test does not depend on the
    // spacing or layout of the JSON.
    EXPECT_EQ(request.body, *KVSDKTools::jsonDictionaryToData(QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}));
    // Texts passed as null must leave their headers out.
    EXPECT_TRUE(request.header("Cookie").isEmpty());
    EXPECT_TRUE(request.header("X-API-SIGN").isEmpty());

    // A GET never carries the params, a type or an MD5; its signature goes along.
    runLogin([&](KVResponseBlock done) {
        // Params and an MD5 are passed on purpose, to show that a GET drops both.
        handle()->startRequestURL(QUrl(at(QStringLiteral("/get"))), 1, QVariantMap{{QStringLiteral("k"), 1}}, QString(),
                                  QStringLiteral("md5"), QString(), QStringLiteral("sig"), std::move(done));
    });
    request = other.requests(QStringLiteral("/get")).constLast();
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_TRUE(request.header("Content-Type").isEmpty());
    EXPECT_TRUE(request.header("Content-MD5").isEmpty());
    EXPECT_EQ(request.header("X-API-SIGN"), "sig");
}

TEST_F(LoginSendTest, MultipartUploadByteForByte)
{
    // The data contains a line that reads like the form's own delimiter, and it must go out
    // unchanged.
    const QByteArray picture("\xff\xd8\xff\xe0 picture \r\n--AaB03x inside \xff\xd9", 31);
    // The type of the params chooses the body: bytes or an invalid QVariant make a multipart form,
    // a map makes JSON. The invalid one still produces a file part, with nothing in it.
    for (const QVariant &params : {QVariant(picture), QVariant()}) {
        other.clearRequests();
        // The file name is made from the clock during the call, so the test brackets it between
        // two readings. All three are 14 digits from year to second, and for texts of equal length
        // the text order is the time order.
        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        runLogin([&](KVResponseBlock done) {
            handle()->startRequestURL(QUrl(at(QStringLiteral("/up"))), 0, params, QString(), QStringLiteral("md5"),
                                      QString(), QStringLiteral("sig"), std::move(done));
        });
        const QString after = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        const HttpRequest request = other.requests(QStringLiteral("/up")).constLast();
        const QRegularExpression name(QStringLiteral("filename=\"(\\d{14})\\.jpg\""));
        // The name stands in the part's header, within the first 200 bytes. Latin-1 turns each
        // byte into one character, so picture bytes cannot upset the match.
        const auto match = name.match(QString::fromLatin1(request.body.left(200)));
        ASSERT_TRUE(match.hasMatch());
        EXPECT_GE(match.captured(1), before);
        EXPECT_LE(match.captured(1), after);
        // The captured name is put back in so that the rest can be compared byte for byte,
        // including the end: the final dashes follow without a closing line break.
        const QByteArray expected = "--AaB03x\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + match.captured(1).toLatin1() + ".jpg\"\r\nContent-Type: image/jpg\r\n\r\n"
            + (params.isValid() ? picture : QByteArray()) + "\r\n--AaB03x--";
        EXPECT_EQ(request.body, expected);
        EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=AaB03x");
        EXPECT_EQ(request.header("Content-Length"), QByteArray::number(expected.size()));
        // An MD5 and a signature were passed to the call, but an upload leaves both headers out.
        EXPECT_TRUE(request.header("Content-MD5").isEmpty());
        EXPECT_TRUE(request.header("X-API-SIGN").isEmpty());
    }
}

// ---- captures ----------------------------------------------------------------------------

TEST_F(LoginSendTest, CookiesLastOneWinsAndStays)
{
    answerOnce(QStringLiteral("/c"), [] {
        HttpResponse response = HttpResponse::json(R"({"code":0})");
        response.headers = {{"Set-Cookie", "first=1; Path=/"}, {"Set-Cookie", "second=2; Path=/"}};
        return response;
    }());
    // The later of the two headers wins, and its attributes are cut off: "second=2; Path=/" is
    // kept as "second=2".
    EXPECT_EQ(send(at(QStringLiteral("/c"))).response->cookie, QStringLiteral("second=2"));
    EXPECT_EQ(handle()->cookie(), QStringLiteral("second=2"));
    // This answer sets no cookie, so the response reports the one the client still holds.
    EXPECT_EQ(send(at(QStringLiteral("/plain"))).response->cookie, QStringLiteral("second=2"));
    // The cookie is not sent on by itself.
    EXPECT_TRUE(other.requests(QStringLiteral("/plain")).constLast().header("Cookie").isEmpty());
}

TEST_F(LoginSendTest, TokensAreReplacedOnlyBySuccessfulAnswersThatCarryOne)
{
    const std::shared_ptr<KVLoginURL> urls = handle()->loginURL();
    struct Row
    {
        const char *name;
        QByteArray answer;
        QString access;  // expected afterwards
        QString refresh; // expected afterwards
    };
    // Each row starts from held tokens "A" and "R".
    const QList<Row> refreshRows = {
        {"refresh_success", R"({"code":0,"data":{"accessToken":"A2"}})", QStringLiteral("A2"), QStringLiteral("R")},
        {"refresh_error", R"({"code":28015,"data":{"accessToken":"bad"}})", QStringLiteral("A"), QStringLiteral("R")},
        {"refresh_no_data", R"({"code":28015})", QStringLiteral("A"), QStringLiteral("R")},
        {"refresh_empty", R"({"code":0,"data":{"accessToken":""}})", QStringLiteral("A"), QStringLiteral("R")},
        {"refresh_null_data", R"({"code":0,"data":null})", QStringLiteral("A"), QStringLiteral("R")},
    };
    // Each login address updates one token only. The successful phone answer also carries
    // accessToken "x", yet the held "A" must stay while "R" becomes "R2".
    const QList<Row> phoneRows = {
        {"phone_success", R"({"code":0,"data":{"refreshToken":"R2","accessToken":"x"}})", QStringLiteral("A"),
         QStringLiteral("R2")},
        {"phone_error", R"({"code":5,"data":{"refreshToken":"bad"}})", QStringLiteral("A"), QStringLiteral("R")},
    };
    // The handle keeps its tokens between calls, so both are reset for each row; otherwise the
    // "A2" of the first row would spoil the second. The query "?x=1" shows that the address is
    // still recognised with something after its path.
    const auto check = [&](const QList<Row> &rows, const QString &address, const QString &path) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            handle()->setAccessToken(QStringLiteral("A"));
            handle()->setRefreshToken(QStringLiteral("R"));
            cloud.http().script(path, {RouteScript::Action::Respond, HttpResponse::json(row.answer), 0, 1});
            runLogin([&](KVResponseBlock done) {
                handle()->startRequestURL(QUrl(address + QStringLiteral("?x=1")), 0, QVariantMap(), QString(), QString(),
                                          QString(), std::move(done));
            });
            EXPECT_EQ(handle()->accessToken(), row.access);
            EXPECT_EQ(handle()->refreshToken(), row.refresh);
        }
    };
    check(refreshRows, urls->oauth2AccessToken(), QStringLiteral("/OAuth/api/korvi/v1/getAccessToken"));
    check(phoneRows, urls->loginByUserPhoneNumber(), QStringLiteral("/account/api/korvi/v2/loginByPhone"));

    // Another path changes no token, whatever it carries.
    handle()->setAccessToken(QStringLiteral("A"));
    // A successful answer with both tokens, sent from an address that is no login address: what
    // counts is where the answer came from, not what it carries.
    answerOnce(QStringLiteral("/other"), HttpResponse::json(R"({"code":0,"data":{"accessToken":"X","refreshToken":"Y"}})"));
    send(at(QStringLiteral("/other")));
    EXPECT_EQ(handle()->accessToken(), QStringLiteral("A"));
}

TEST_F(LoginSendTest, CompletionIsOptionalAndCallsComeFromAnyThread)
{
    handle()->startRequestURL(QUrl(at(QStringLiteral("/none"))), 0, QVariantMap(), QString(), QString(), QString(), {});
    // Without a completion there is no outcome to wait for, so the test watches for the request at
    // the server instead.
    ASSERT_TRUE(other.waitForRequests(1));

    // Each caller's completion gets its own answer: the code the server gave.
    other.route({}, QStringLiteral("/threads"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":28012})"); });
    std::atomic<int> offMain{0};
    // Guards the list of codes, since the test must hold up even if completions arrive on several
    // threads. Completions refer to these locals, so the test has to see all four before it
    // returns.
    QMutex codesMutex;
    QList<qint64> codes;
    QList<QThread *> threads;
    for (int i = 0; i < 4; ++i) {
        threads << QThread::create([&] {
            handle()->startRequestURL(QUrl(at(QStringLiteral("/threads"))), 0, QVariantMap(), QString(), QString(),
                                      QString(), [&](const KVResponseInfoPtr &response) {
                                          // Counted and not asserted on the spot: the total is
                                          // checked once at the end.
                                          offMain += kv::MainQueue::isMainThread() ? 0 : 1;
                                          QMutexLocker locker(&codesMutex);
                                          codes.append(response ? response->responseCode : -1);
                                      });
        });
        threads.last()->start();
    }
    // Joining blocks the main thread, so it works only because startRequestURL returns without
    // needing that thread. The completions come later, once the wait below lets events run.
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    const auto answered = [&] {
        QMutexLocker locker(&codesMutex);
        return codes.size();
    };
    EXPECT_TRUE(kv::test::waitUntil([&] { return answered() == 4; }));
    // Draining gives a surplus completion the chance to run, so a call answered twice would show
    // as a fifth code.
    kv::test::drainEvents();
    QMutexLocker locker(&codesMutex);
    // The code 28012 comes only from the "/threads" route. A null response would have been noted
    // as -1, and the catch-all route would have given 0.
    EXPECT_EQ(codes, QList<qint64>(4, 28012));
    EXPECT_EQ(offMain.load(), 0);
}

} // namespace
