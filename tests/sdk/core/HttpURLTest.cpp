// REST addressing and both signing schemes.

#include "tests/support/SimTunnelState.h"
#include "tests/sdk/core/HttpTestState.h"
#include "tests/support/TestApplication.h"

#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/files/KVNormaDataURL.h"
#include "sim/common/SimSigning.h"
#include "sim/peer/SimPeerEngine.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QPasswordDigestor>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// SetUp stores this as the test server of the operator.stream family. A new KVHttpURL has family
// 1, and the reset leaves environment 0, so the gateway addresses and the devFunc address in these
// tests begin with it.
const QString kCloud = QStringLiteral("https://cloud.test.example");

// The code under test reads process-wide singletons, so the state is reset both before and after a
// test. A test then depends neither on the one that ran before it nor leaves its device, token or
// engine to the next.
class HttpURLTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset has to come first: it also resets KVConfig, which would drop the server
        // address stored on the next line.
        kv::test::resetRestState();
        KVConfig::instance().setValue(QStringLiteral("servers/operator.stream.test"), kCloud);
    }
    void TearDown() override { kv::test::resetRestState(); }
};

// ---- routes ----------------------------------------------------------------------------

struct RouteCase
{
    // Becomes the last part of the test's name, so it must be unique among the rows and hold just
    // letters, digits and underscores, as GoogleTest demands.
    const char *name;
    quint32 variant;
    // The four inputs are tried in a fixed order: the gateway beats both tunnels, the normal
    // tunnel beats the fast one, and the device's own address is used when none of the three
    // applies.
    bool gateway;
    bool normalOpen;
    bool fastOpen;
    const char *ip; // nullptr: no current device
    const char *expectedBase;
    // The text between service and operation. With "?opt=" the file service gives
    // "/v1/file?opt=downloadUrls"; with "/" it gives "/v1/file/downloadUrls", which leaves the
    // question mark free for the gateway's own query.
    const char *expectedOption;
    const char *expectedQuery;
};

// Ports: normal 5001 (variant 1: 5002), fast 6001 (variant 1: 6002).
const RouteCase kRoutes[] = {
    {"gateway_wins_over_open_tunnels", 0, true, true, true, "10.0.0.9", "https://cloud.test.example/gateway/api", "/",
     "?accessToken=tok-1&deviceId=DEV1"},
    {"normal_tunnel", 0, false, true, false, "10.0.0.9", "http://127.0.0.1:5001/cloud", "?opt=", ""},
    {"fast_tunnel", 0, false, false, true, "10.0.0.9", "http://127.0.0.1:6001/cloud", "?opt=", ""},
    {"both_tunnels_take_normal", 0, false, true, true, "10.0.0.9", "http://127.0.0.1:5001/cloud", "?opt=", ""},
    {"lan", 0, false, false, false, "192.168.1.20", "http://192.168.1.20:80/cloud", "?opt=", ""},
    {"lan_without_device", 0, false, false, false, nullptr, "http://:80/cloud", "?opt=", ""},
    {"variant_normal_tunnel_port_2", 1, false, true, true, "10.0.0.9", "http://127.0.0.1:5002/cloud", "?opt=", ""},
    {"variant_fast_tunnel_port_2", 1, false, false, true, "10.0.0.9", "http://127.0.0.1:6002/cloud", "?opt=", ""},
    {"variant_gateway", 1, true, false, false, "10.0.0.9", "https://cloud.test.example/gateway/api", "/",
     "?accessToken=tok-1&deviceId=DEV1"},
};

// Adds the row to the fixture by a second base class. SetUp and TearDown are inherited, so the
// singletons are reset around each row and a tunnel opened by one row is closed for the next.
class HttpURLRouteTest : public HttpURLTest, public ::testing::WithParamInterface<RouteCase>
{
};

TEST_P(HttpURLRouteTest, BaseOptionAndQueryFollowTheDeviceManager)
{
    const RouteCase &row = GetParam();
    // The variant goes first, so that the manager fetched on the next line is the one KVSDKTools
    // hands out for that variant. Settings made on the other manager would not describe this row.
    KVSDKTools::setSdkVersion(row.variant);
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    ASSERT_NE(manager, nullptr);
    manager->setIsSupportNetworkApi(row.gateway);
    kv::test::TunnelState tunnels;
    tunnels.isOpenNormalTutk = row.normalOpen;
    tunnels.isOpenFastTutk = row.fastOpen;
    // The four ports all differ, so the port in the expected address shows which tunnel and which
    // variant's field was read: 5002, for example, can come from the normal tunnel of variant 1
    // alone.
    tunnels.deviceNormalPort = 5001;
    tunnels.deviceNormalPort_2 = 5002;
    tunnels.deviceFastPort = 6001;
    tunnels.deviceFastPort_2 = 6002;
    kv::test::setTunnelState(tunnels);
    if (row.ip) {
        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = QString::fromLatin1(row.ip);
        device->device_id = QStringLiteral("DEV1");
        manager->setCurrentConnectDevice(device);
    }
    KVLoginHandle::loginHandle()->setAccessToken(QStringLiteral("tok-1"));

    KVHttpURL urls;
    EXPECT_EQ(urls.restApiProtocalAndDomain(), QString::fromLatin1(row.expectedBase));
    EXPECT_EQ(urls.optionString(), QString::fromLatin1(row.expectedOption));
    EXPECT_EQ(urls.pathQueryString(), QString::fromLatin1(row.expectedQuery));
    // The address pattern of the tables: base, service, option, operation, query.
    EXPECT_EQ(KVNormaDataURL().acquireFileHttpPaths(),
              QString::fromLatin1(row.expectedBase) + QStringLiteral("/v1/file") + QString::fromLatin1(row.expectedOption)
                  + QStringLiteral("downloadUrls") + QString::fromLatin1(row.expectedQuery));
}

// The row's own name replaces the index GoogleTest would append, so a failure reads as
// "lan_without_device" and not as a number.
INSTANTIATE_TEST_SUITE_P(Routes, HttpURLRouteTest, ::testing::ValuesIn(kRoutes),
                         [](const auto &info) { return std::string(info.param.name); });

// Both values are made of characters that would change the meaning of a query if sent bare. An
// unescaped "&x=y" in the device id would be read as one more parameter, and a bare "+" is often
// read as a space.
TEST_F(HttpURLTest, GatewayQueryValuesArePercentEncoded)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    manager->setIsSupportNetworkApi(true);
    auto device = std::make_shared<KVDeviceInfo>();
    device->device_id = QStringLiteral("id 1&x=y");
    manager->setCurrentConnectDevice(device);
    // Covers both sides of the rule: "+", "/" and "=" become %2B, %2F and %3D, while ".", "_", "-"
    // and "~" stay as they are. The space in the device id must become %20 and not "+".
    KVLoginHandle::loginHandle()->setAccessToken(QStringLiteral("a+b/c=d.e_f-g~h"));
    EXPECT_EQ(KVHttpURL().pathQueryString(),
              QStringLiteral("?accessToken=a%2Bb%2Fc%3Dd.e_f-g~h&deviceId=id%201%26x%3Dy"));

    // Before any login and without a device the members are there, empty.
    KVLoginHandle::loginHandle()->setAccessToken({});
    manager->setCurrentConnectDevice(nullptr);
    EXPECT_EQ(KVHttpURL().pathQueryString(), QStringLiteral("?accessToken=&deviceId="));
}

// With the gateway off and both tunnels closed by the reset, the address takes the device route.
// The port there is 80 unless the setting names another, and the setting is given as text.
TEST_F(HttpURLTest, LanPortIsASetting)
{
    auto device = std::make_shared<KVDeviceInfo>();
    device->ip = QStringLiteral("127.0.0.1");
    KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(device);
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("18080"));
    EXPECT_EQ(KVHttpURL().restApiProtocalAndDomain(), QStringLiteral("http://127.0.0.1:18080/cloud"));
}

TEST_F(HttpURLTest, ServerTableByFamilyAndEnvironment)
{
    KVConfig &config = KVConfig::instance();
    // Drops the address SetUp stored, so that the rows compare against the configured servers. It
    // must run before the rows are built, because they read the settings at that moment.
    config.reset();
    auto setting = [&](const char *key) { return config.string(QStringLiteral("servers/") + QLatin1String(key)); };
    struct Row
    {
        qint64 family;
        quint32 environment;
        QString pro;
        QString web;
    };
    // Family 0 has separate app and web servers, while family 1 uses one server for both.
    // Environment 0 selects the test server; for family 1 both 1 and 2 select production. Families
    // outside the table, here 2 and -1, give an empty text.
    const Row rows[] = {
        {0, 1, setting("maker.app.production"), setting("maker.web.production")},
        {0, 0, setting("maker.app.test"), setting("maker.web.test")},
        {1, 1, setting("operator.stream.production"), setting("operator.stream.production")},
        {1, 0, setting("operator.stream.test"), setting("operator.stream.test")},
        {1, 2, setting("operator.stream.production"), setting("operator.stream.production")},
        {2, 1, QStringLiteral(""), QStringLiteral("")},
        {-1, 0, QStringLiteral(""), QStringLiteral("")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "family " << row.family << " environment " << row.environment);
        KVSDKTools::setEnvironment(row.environment);
        KVHttpURL urls;
        urls.setDomanType(row.family);
        // Checked on its own because Qt treats a null QString as equal to an empty one, so the
        // comparisons below could not tell a null expected value from an empty one.
        EXPECT_FALSE(row.pro.isNull());
        EXPECT_EQ(urls.proServersDomen(), row.pro);
        EXPECT_EQ(urls.webDomain(), row.web);
    }
    // The family belongs to the object and is not shared: the last row set -1 on its own instance,
    // and a new one still starts with 1.
    EXPECT_EQ(KVHttpURL().domanType(), 1);
}

TEST_F(HttpURLTest, FixedValuesAndCredentials)
{
    KVHttpURL urls;
    EXPECT_EQ(urls.ssig(), QStringLiteral("57064"));
    EXPECT_EQ(urls.acquireJsonFile(), kCloud + QStringLiteral("/app/api/korvi/v3/devFunc"));

    // No source token reads as the empty text, never as nil.
    EXPECT_FALSE(urls.srcToken().isNull());
    // Both checks are needed. A null QString would also compare equal to the empty text, so this
    // line alone would pass for a null result.
    EXPECT_EQ(urls.srcToken(), QStringLiteral(""));
    // The reset left no engine installed, so the helper installs a simulated one and passes the
    // token on as a number. The same urls object then returns it as decimal text, which shows that
    // the token is looked up at each call.
    kv::test::setSourceToken(QStringLiteral("7340021"));
    EXPECT_EQ(urls.srcToken(), QStringLiteral("7340021"));

    // The credentials come from the settings file (here the tests' own), and are settings.
    KVConfig::instance().reset();
    // The object was created before the reset and before the setting changes below, yet returns
    // the current values. The credentials are therefore read when asked for and not kept from
    // construction.
    EXPECT_EQ(urls.appID(), kv::test::testApplication().appId);
    EXPECT_EQ(urls.appKey(), kv::test::testApplication().appKey);
    KVConfig::instance().setValue(QStringLiteral("app/id"), QStringLiteral("test-app"));
    EXPECT_EQ(urls.appID(), QStringLiteral("test-app"));
}

// ---- query signing ---------------------------------------------------------------------

TEST_F(HttpURLTest, CanonicalResourceTable)
{
    struct Row
    {
        const char *name;
        // QVariantMap orders its keys by character code, which gives A, C, b. The expected
        // "A=1&b=2&C=3" is reached only if the keys are sorted again without regard to case.
        QVariantMap parameters;
        QString address;
        QString expected;
    };
    // The result is the address without scheme and host, then "?", then the sorted parameters
    // without ssig. The "?" is added even when the address already has a query or there are no
    // parameters. A skipped ssig in last place leaves the "&" written before it, as in
    // "nonceStr=1&", and the signature covers that text exactly. An address with no path counts as
    // "/".
    const Row rows[] = {
        {"second_question_mark",
         {{QStringLiteral("AppId"), QStringLiteral("a")}, {QStringLiteral("nonceStr"), QStringLiteral("1")}},
         QStringLiteral("http://192.168.1.20:80/cloud/v1/x?opt=y"), QStringLiteral("/cloud/v1/x?opt=y?AppId=a&nonceStr=1")},
        {"ssig_last_leaves_ampersand",
         {{QStringLiteral("AppId"), QStringLiteral("a")},
          {QStringLiteral("nonceStr"), QStringLiteral("1")},
          {QStringLiteral("ssig"), QStringLiteral("s")}},
         QStringLiteral("https://h.example/user/login"), QStringLiteral("/user/login?AppId=a&nonceStr=1&")},
        {"ssig_inside_is_skipped",
         {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("ssig"), QStringLiteral("s")}, {QStringLiteral("z"), QStringLiteral("2")}},
         QStringLiteral("https://h.example/p"), QStringLiteral("/p?a=1&z=2")},
        {"case_insensitive_order",
         {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("A"), QStringLiteral("1")}, {QStringLiteral("C"), QStringLiteral("3")}},
         QStringLiteral("https://h.example/p"), QStringLiteral("/p?A=1&b=2&C=3")},
        {"gateway_query_kept",
         {{QStringLiteral("AppId"), QStringLiteral("a")}, {QStringLiteral("nonceStr"), QStringLiteral("12345678")}},
         QStringLiteral("https://h.example/gateway/api/v1/x/y?accessToken=t&deviceId=d"),
         QStringLiteral("/gateway/api/v1/x/y?accessToken=t&deviceId=d?AppId=a&nonceStr=12345678")},
        {"host_only", {{QStringLiteral("k"), 7}}, QStringLiteral("https://h.example"), QStringLiteral("/?k=7")},
        {"no_scheme", {{QStringLiteral("k"), QStringLiteral("v")}}, QStringLiteral("h:80/a/b"), QStringLiteral("/a/b?k=v")},
        {"no_parameters", {}, QStringLiteral("https://h.example/a"), QStringLiteral("/a?")},
    };
    KVHttpURL urls;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(urls.canonicalizedResourceWithURLParameter(row.parameters, row.address), row.expected);
    }
}

// An engine that records what it is asked to sign and answers a fixed text.
class RecordingEngine : public kv::sim::SimPeerEngine
{
public:
    // The answer is what the signing call returns whatever the input, so a test can choose the raw
    // signature and look at what is done with it afterwards.
    explicit RecordingEngine(QString answer) : m_answer(std::move(answer)) {}

    QString lastHeader() const
    {
        QMutexLocker locker(&m_mutex);
        return m_header;
    }
    QString lastKey() const
    {
        QMutexLocker locker(&m_mutex);
        return m_key;
    }

protected:
    // Replaces the simulated engine's signing step. Request text and key are stored under one
    // lock, so a reader on another thread sees no half-written text.
    QString serviceSsig(const QString &requestHeader, const QString &appKey) override
    {
        QMutexLocker locker(&m_mutex);
        m_header = requestHeader;
        m_key = appKey;
        return m_answer;
    }

private:
    QString m_answer;
    // Mutable so that the const getters can lock it. They return copies, which stay valid after
    // the lock is released.
    mutable QMutex m_mutex;
    QString m_header;
    QString m_key;
};

// Method, MD5, type and date are each followed by an empty line, but an absent MD5 or date takes
// its empty line with it. The headers have no separator of their own: "H" runs straight into the
// resource, giving "H/cloud/v1/x...". A caller that passes headers must therefore end them itself.
TEST_F(HttpURLTest, StringToSignTable)
{
    // The test keeps its own pointer to the installed engine in order to read what was recorded.
    // The answer "sig" holds no character that gets escaped, so it comes back unchanged.
    auto engine = std::make_shared<RecordingEngine>(QStringLiteral("sig"));
    KVPPCEngine::install(engine);
    const QString type = QStringLiteral("application/json;charset=UTF-8");
    const QString resource = QStringLiteral("/cloud/v1/x?opt=y?AppId=a&nonceStr=1");
    struct Row
    {
        const char *name;
        QString md5, date, headers;
        QString expected;
    };
    const Row rows[] = {
        {"plain", {}, {}, {}, QStringLiteral("POST\n\n") + type + QStringLiteral("\n\n") + resource},
        {"md5", QStringLiteral("M"), {}, {}, QStringLiteral("POST\n\nM\n\n") + type + QStringLiteral("\n\n") + resource},
        {"date", {}, QStringLiteral("D"), {}, QStringLiteral("POST\n\n") + type + QStringLiteral("\n\nD\n\n") + resource},
        {"headers", {}, {}, QStringLiteral("H"), QStringLiteral("POST\n\n") + type + QStringLiteral("\n\nH") + resource},
        {"all", QStringLiteral("M"), QStringLiteral("D"), QStringLiteral("H"),
         QStringLiteral("POST\n\nM\n\n") + type + QStringLiteral("\n\nD\n\nH") + resource},
    };
    KVHttpURL urls;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(urls.acquireSignFromRequestType(QStringLiteral("POST"), row.md5, type, row.date, row.headers, resource),
                  QStringLiteral("sig"));
        EXPECT_EQ(engine->lastHeader(), row.expected);
        EXPECT_EQ(engine->lastKey(), urls.appKey());
    }
}

// The engine returns the whole test text as its signature, so what comes back is that text after
// escaping. Comparing it in full catches a character missed as well as one escaped needlessly.
TEST_F(HttpURLTest, SignatureEscapesExactlyItsCharacterSet)
{
    // Every printable ASCII character and one beyond ASCII.
    QString everything;
    for (char16_t c = 0x20; c < 0x7f; ++c)
        everything += QChar(c);
    everything += QChar(0xe9);
    KVPPCEngine::install(std::make_shared<RecordingEngine>(everything));

    const QString set = QStringLiteral("?!@#$^&%*+,:;='\"`<>()[]{}/\\| ");
    // Guards the hand-written list, where a wrongly escaped quote or backslash would silently
    // change what is tested.
    ASSERT_EQ(set.size(), 29);
    QString expected;
    int escaped = 0;
    for (const QChar c : everything) {
        if (set.contains(c)) {
            // arg() replaces the "%1" and leaves the first percent sign standing: "+" is 0x2B,
            // which gives "%2b" and then "%2B". The percent sign itself becomes "%25" and must be
            // escaped once only, since a second pass would turn "%2B" into "%252B".
            expected += QStringLiteral("%%1").arg(static_cast<int>(c.unicode()), 2, 16, QChar(u'0')).toUpper();
            ++escaped;
        } else {
            expected += c;
        }
    }
    // Each character occurs once in the text, so 29 hits also prove that the list has no
    // duplicates and nothing outside the tested range.
    EXPECT_EQ(escaped, 29);
    const QString signature = KVHttpURL().acquireSignFromRequestType(QStringLiteral("POST"), {}, QStringLiteral("t"), {},
                                                                     {}, QStringLiteral("/r"));
    EXPECT_EQ(signature, expected);
    // Written out by hand at the borders of the set, so that a mistake shared by the loop above
    // and the code under test would still show: "-" and "." stay between the escaped "," and "/",
    // and "~" and the non-ASCII character stay at the end.
    EXPECT_TRUE(signature.contains(QStringLiteral("%2B%2C")));
    EXPECT_TRUE(signature.contains(QStringLiteral("-.%2F0")));
    EXPECT_TRUE(signature.endsWith(QStringLiteral("%7B%7C%7D~") + QChar(0xe9)));
}

TEST_F(HttpURLTest, SignatureOfTheSimulatedEngine)
{
    KVPPCEngine::install(std::make_shared<kv::sim::SimPeerEngine>());
    KVHttpURL urls;
    const QString text = QStringLiteral("POST\n\napplication/json;charset=UTF-8\n\n/p?AppId=a&nonceStr=1");
    // This call returns the signature as the engine made it. The escaping belongs to
    // acquireSignFromRequestType, which builds the same text from its parts and is compared with
    // the encoded form below.
    const QString raw = urls.getServiceSsig(text);
    EXPECT_EQ(raw, kv::sim::SimSigning::querySignature(text, urls.appKey()));
    // Base64 of 32 bytes: its "+", "/" and "=" are escaped, nothing else changes.
    QString encoded = raw;
    // The order of the three replacements does not matter: Base64 has no percent sign, and none of
    // the inserted texts contains a character replaced later.
    encoded.replace(QStringLiteral("+"), QStringLiteral("%2B")).replace(QStringLiteral("/"), QStringLiteral("%2F"))
        .replace(QStringLiteral("="), QStringLiteral("%3D"));
    EXPECT_EQ(urls.acquireSignFromRequestType(QStringLiteral("POST"), {}, QStringLiteral("application/json;charset=UTF-8"),
                                              {}, {}, QStringLiteral("/p?AppId=a&nonceStr=1")),
              encoded);
    // Without an engine there is no signature, and nothing breaks.
    KVPPCEngine::install(nullptr);
    EXPECT_EQ(urls.getServiceSsig(text), QString());
}

// The pattern checks each nonce, and the two sets check the spread. With evenly drawn digits, 3000
// nonces practically cannot miss one of the nine first digits or the ten others, so a missing
// digit means that the range is cut short.
TEST_F(HttpURLTest, NonceHasEightDigitsAndNeverStartsWithZero)
{
    KVHttpURL urls;
    QSet<QChar> firsts;
    QSet<QChar> others;
    for (int i = 0; i < 3000; ++i) {
        const QString nonce = urls.sixNumberRandomStr();
        ASSERT_EQ(nonce.size(), 8) << nonce.toStdString();
        ASSERT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{7}$")).match(nonce).hasMatch()) << nonce.toStdString();
        firsts.insert(nonce.front());
        for (qsizetype k = 1; k < nonce.size(); ++k)
            others.insert(nonce[k]);
    }
    EXPECT_EQ(firsts.size(), 9);
    EXPECT_EQ(others.size(), 10);

    // Both bounds are included, so equal bounds leave a single possible value.
    EXPECT_EQ(urls.getRandomNumber(5, 5), 5u);
    for (int i = 0; i < 200; ++i) {
        const quint32 n = urls.getRandomNumber(10, 12);
        EXPECT_GE(n, 10u);
        EXPECT_LE(n, 12u);
    }
    // The count of possible values, maximum minus minimum plus one, is 2^32 here. It wraps to 0 in
    // 32 bits, so a remainder taken by it must be computed in a wider type or avoided.
    urls.getRandomNumber(0, 0xffffffffu); // the full range does not divide by zero
}

// ---- header signing --------------------------------------------------------------------

QString expectedDerivation(const QByteArray &password, const QString &key, int rounds)
{
    // The signed text is the PBKDF2 password and the app key is the salt. The 64 derived bytes
    // make 88 Base64 characters, the last two of them "=".
    QString text = QString::fromLatin1(
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, key.toUtf8(), rounds, 64).toBase64());
    // Uses the URL-safe alphabet but keeps the padding, so a check that strips "=" would not
    // match.
    return text.replace(u'+', u'-').replace(u'/', u'_');
}

TEST_F(HttpURLTest, HeaderSignatureCoversTheBodyThatIsSent)
{
    KVHttpURL urls;
    const QString key = urls.appKey();
    const QByteArray prefix = KVConfig::instance().signPrefix().toUtf8();
    QVariantMap params{{QStringLiteral("unionId"), QStringLiteral("u-1")}, {QStringLiteral("type"), 2}};
    // The signature covers the serialized bytes, so it must come from the same function that makes
    // the request body. Another spacing or key order would give another signature for equal data.
    const QByteArray body = *KVSDKTools::jsonDictionaryToData(params);

    struct Row
    {
        qint64 timestamp;
        int rounds;
    };
    // The round count is the timestamp modulo 99, plus 1, so it runs from 1 to 99: 99 gives 1, 98
    // gives 99, and 1700000000 leaves 17 and gives 18. The first two rows are the ends of that
    // range.
    for (const Row row : {Row{99, 1}, Row{98, 99}, Row{1700000000, 1700000000 % 99 + 1}}) {
        SCOPED_TRACE(row.timestamp);
        const QByteArray stamp = QByteArray::number(row.timestamp);
        const QString signature = urls.signWithParams(params, row.timestamp);
        EXPECT_EQ(signature, expectedDerivation(prefix + body + key.toUtf8() + stamp, key, row.rounds));
        EXPECT_EQ(signature.size(), 88);
        EXPECT_TRUE(signature.endsWith(QStringLiteral("==")));
        EXPECT_FALSE(signature.contains(u'+') || signature.contains(u'/'));
        // Nothing sent: the empty text is signed.
        EXPECT_EQ(urls.signWithParams(QVariant(), row.timestamp),
                  expectedDerivation(prefix + key.toUtf8() + stamp, key, row.rounds));
        // The rarely used device form.
        EXPECT_EQ(urls.signWithDeviceId(QStringLiteral("DEV1"), QStringLiteral("n0nce"), row.timestamp),
                  expectedDerivation("DEV1" + stamp + "n0nce", key, row.rounds));
    }
    // An empty dictionary is sent as "{\n}", so that is what is signed.
    EXPECT_EQ(urls.signWithParams(QVariantMap(), 99),
              expectedDerivation(prefix + *KVSDKTools::jsonDictionaryToData(QVariantMap()) + key.toUtf8() + "99", key, 1));
    // A negative timestamp has no rounds: the signature is empty.
    EXPECT_EQ(urls.signWithParams(params, -5), QStringLiteral(""));
    // In C++ the remainder keeps the sign of the dividend: -5 % 99 is -5, and adding 1 gives -4
    // rounds, for which no key can be derived.
    EXPECT_EQ(urls.signWithDeviceId(QStringLiteral("d"), QStringLiteral("n"), -5), QStringLiteral(""));
}

TEST_F(HttpURLTest, CurrentDateIsEnglishGmt)
{
    const QString date = KVHttpURL().currentDateStr();
    // Day and month names must be English whatever the system's locale, and the zone is the
    // literal "GMT". The day may have one digit or two.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{1,2} "
                                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                                  "\\d{2}:\\d{2}:\\d{2} GMT$"))
                    .match(date)
                    .hasMatch())
        << date.toStdString();
}

} // namespace
