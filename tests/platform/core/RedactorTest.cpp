#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

struct RedactCase
{
    QString line;
    QString expected;
};

} // namespace

TEST(Redactor, HidesSecretValuesAndKeepsTheLineShape)
{
    const RedactCase cases[] = {
        {QStringLiteral(R"({"kid" : "abc123", "path" : "/a"})"), QStringLiteral(R"({"kid" : "***", "path" : "/a"})")},
        {QStringLiteral(R"({"ssig":57064,"x":1})"), QStringLiteral(R"({"ssig":***,"x":1})")},
        {QStringLiteral(R"({"userPassword": "p\"w", "name": "n"})"),
         QStringLiteral(R"({"userPassword": "***", "name": "n"})")},
        {QStringLiteral("http://h/x?accessToken=T0K&deviceId=D1"), QStringLiteral("http://h/x?accessToken=***&deviceId=D1")},
        {QStringLiteral("/y?AppId=a&ssig=Zm9v%2B&nonceStr=1"), QStringLiteral("/y?AppId=a&ssig=***&nonceStr=1")},
        {QStringLiteral("url?ak=xyz"), QStringLiteral("url?ak=***")},
        {QStringLiteral("X-API-SIGN: abc=="), QStringLiteral("X-API-SIGN: ***")},
        {QStringLiteral("refreshToken = r1;"), QStringLiteral("refreshToken = ***;")},
        {QStringLiteral(R"({"access_token":"a","refresh_token":"b","verifyCode":"1234","pwd":"x","secret":"s"})"),
         QStringLiteral(R"({"access_token":"***","refresh_token":"***","verifyCode":"***","pwd":"***","secret":"***"})")},
        // A value that ends in a backslash, as JSON and as the "%@" text writes it.
        {QStringLiteral(R"({"token":"abc\\","x":"y"})"), QStringLiteral(R"({"token":"***","x":"y"})")},
        {QStringLiteral("{\n    token = \"abc\\\\\";\n    x = y;\n}"), QStringLiteral("{\n    token = \"***\";\n    x = y;\n}")},
        // JSON held inside a JSON string.
        {QStringLiteral(R"({"body":"{\"token\":\"abc\",\"n\":1}"})"),
         QStringLiteral(R"({"body":"{\"token\":\"***\",\"n\":1}"})")},
        {QStringLiteral(R"({"outer":"{\"inner\":\"{\\\"pwd\\\":\\\"q\\\\\\\"x\\\"}\"}"})"),
         QStringLiteral(R"({"outer":"{\"inner\":\"{\\\"pwd\\\":\\\"***\\\"}\"}"})")},
        // URL-encoded queries and JSON.
        {QStringLiteral("next=%2Fa%3Ftoken%3DT0K%26x%3D1"), QStringLiteral("next=%2Fa%3Ftoken%3D***%26x%3D1")},
        // An encoded "&" inside the secret itself is no end of it.
        {QStringLiteral("accessToken=share-token%2B1%26z&a=1"), QStringLiteral("accessToken=***&a=1")},
        {QStringLiteral("token=a%26b%3Dc&x=1"), QStringLiteral("token=***%26b%3Dc&x=1")},
        {QStringLiteral("q=%7B%22password%22%3A%22hunter2%22%7D"), QStringLiteral("q=%7B%22password%22%3A%22***%22%7D")},
        // Names as words of a key, in any case and with "-" or "_".
        {QStringLiteral("X-Auth-Token: t1"), QStringLiteral("X-Auth-Token: ***")},
        {QStringLiteral("access-token=t2&a=1"), QStringLiteral("access-token=***&a=1")},
        {QStringLiteral(R"({"userPwd":"p1","newPwd":"p2","sharePw":"p3"})"),
         QStringLiteral(R"({"userPwd":"***","newPwd":"***","sharePw":"***"})")},
        {QStringLiteral("Authorization: Bearer abc.def"), QStringLiteral("Authorization: ***")},
        {QStringLiteral(R"({"Cookie":"s=1","sign":"z","accessCode":"8","PIN":"0000","app_key":"k","akId":"i"})"),
         QStringLiteral(R"({"Cookie":"***","sign":"***","accessCode":"***","PIN":"***","app_key":"***","akId":"***"})")},
        // Single quotes, object and list values, a blank in an unquoted value, \u in a key.
        {QStringLiteral("{'token': 'it''s', 'a': 1}"), QStringLiteral("{'token': '***''s', 'a': 1}")},
        {QStringLiteral(R"({"secret":{"a":"}","b":"S1"},"x":1})"), QStringLiteral(R"({"secret":***,"x":1})")},
        {QStringLiteral(R"({"tokens":["a","b"],"x":1})"), QStringLiteral(R"({"tokens":***,"x":1})")},
        {QStringLiteral("password = two words; x = 1"), QStringLiteral("password = ***; x = 1")},
        {QStringLiteral(R"({"\u0074oken":"abc"})"), QStringLiteral(R"({"\u0074oken":"***"})")},
        // A value on the line after its name.
        {QStringLiteral("\"pwd\":\n  \"abc\""), QStringLiteral("\"pwd\":\n  \"***\"")},
        // Keys of any kind, credentials, pass phrases and login codes.
        {QStringLiteral(R"({"shareKey":"sk-1","apiKey":"a2","session_key":"s3","private_key":"p4","path":"/k"})"),
         QStringLiteral(R"({"shareKey":"***","apiKey":"***","session_key":"***","private_key":"***","path":"/k"})")},
        {QStringLiteral("key=k1&credentials=c2&Passphrase=p3&js_code=j4&n=1"),
         QStringLiteral("key=***&credentials=***&Passphrase=***&js_code=***&n=1")},
        {QStringLiteral(R"({"userCredential":"u1","jsCode":"j2"})"), QStringLiteral(R"({"userCredential":"***","jsCode":"***"})")},
        // The user information of an address, wherever the address stands.
        {QStringLiteral("GET http://alice:hunter2@127.0.0.2:80/cloud?x=1"), QStringLiteral("GET http://***@127.0.0.2:80/cloud?x=1")},
        {QStringLiteral(R"({"url":"https://bob@h/p","to":"ftp://u:p%40ss@h2/"})"),
         QStringLiteral(R"({"url":"https://***@h/p","to":"ftp://***@h2/"})")},
        // Words that merely contain a secret's name stay, as do addresses without user
        // information and mail addresses.
        {QStringLiteral("kidney=1 breakfast=2 akimbo=3 spin=4 design=5 keyboard=6 monkey=7 keys=8"),
         QStringLiteral("kidney=1 breakfast=2 akimbo=3 spin=4 design=5 keyboard=6 monkey=7 keys=8")},
        {QStringLiteral("http://h/a@b mail a@b.c"), QStringLiteral("http://h/a@b mail a@b.c")},
        {QStringLiteral("no secrets here; token expired"), QStringLiteral("no secrets here; token expired")},
        // Authorization-like names: "auth" as a word, authoriz/authoris anywhere.
        {QStringLiteral("/api?auth=a1b2&x=1"), QStringLiteral("/api?auth=***&x=1")},
        {QStringLiteral(R"({"authToken":"t1","X-Auth":"t2","authKey":"t3","auth_header":"t4","n":1})"),
         QStringLiteral(R"({"authToken":"***","X-Auth":"***","authKey":"***","auth_header":"***","n":1})")},
        {QStringLiteral("Proxy-Authorization: Basic dTpw; authorisation=z9"),
         QStringLiteral("Proxy-Authorization: ***; authorisation=***")},
        {QStringLiteral("author=Ann authority=CA oauth=1"), QStringLiteral("author=Ann authority=CA oauth=1")},
        // HTML-escaped JSON, as a page shows it.
        {QStringLiteral("<p>{&quot;token&quot;:&quot;abc&quot;,&quot;n&quot;:1}</p>"),
         QStringLiteral("<p>{&quot;token&quot;:&quot;***&quot;,&quot;n&quot;:1}</p>")},
        {QStringLiteral("{&#34;kid&#34;: &#34;x\\&#34;y&#34;, &#34;p&#34;:&#34;/&#34;}"),
         QStringLiteral("{&#34;kid&#34;: &#34;***&#34;, &#34;p&#34;:&#34;/&#34;}")},
        {QStringLiteral("{&#x22;pwd&#x22;:&#x22;q&amp;w&#x22;}"), QStringLiteral("{&#x22;pwd&#x22;:&#x22;***&#x22;}")},
        {QStringLiteral("{&quot;body&quot;:&quot;{\\&quot;token\\&quot;:\\&quot;abc\\&quot;}&quot;}"),
         QStringLiteral("{&quot;body&quot;:&quot;{\\&quot;token\\&quot;:\\&quot;***\\&quot;}&quot;}")},
        // JSON URL-encoded twice, as an address inside an address carries it.
        {QStringLiteral("u=%257B%2522token%2522%253A%2522abc%2522%252C%2522n%2522%253A1%257D"),
         QStringLiteral("u=%257B%2522token%2522%253A%2522***%2522%252C%2522n%2522%253A1%257D")},
        {QStringLiteral("u=%257B%2522kid%2522%253A%2522a%255C%2522b%2522%257D"),
         QStringLiteral("u=%257B%2522kid%2522%253A%2522***%2522%257D")},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(kv::Redactor::redact(line), expected) << line.toStdString();
}

// A quote, a separator or a blank may be written in any of the ways the layers around a line
// write a character: URL-encoded to any depth, as any HTML reference, as a JSON "\u" escape,
// "+" for a blank in a form. Each is read as the character it stands for.
TEST(Redactor, EveryWritingOfAQuoteSeparatorOrBlankIsReadAlike)
{
    const RedactCase cases[] = {
        // HTML references of a quote: decimal with leading zeros, hex in either case, named,
        // escaped twice; double and single quotes.
        {QStringLiteral("{&#034;token&#034;:&#034;abc&#034;}"), QStringLiteral("{&#034;token&#034;:&#034;***&#034;}")},
        {QStringLiteral("{&#0000034;kid&#0000034;:&#x00022;x&#0034;y&#x00022;}"),
         QStringLiteral("{&#0000034;kid&#0000034;:&#x00022;***&#x00022;}")},
        {QStringLiteral(R"({&apos;pwd&apos;: &apos;a\&apos;b&apos;, &apos;n&apos;: 1})"),
         QStringLiteral("{&apos;pwd&apos;: &apos;***&apos;, &apos;n&apos;: 1}")},
        {QStringLiteral("{&#39;kid&#39;:&#39;x&#39;}"), QStringLiteral("{&#39;kid&#39;:&#39;***&#39;}")},
        {QStringLiteral("{&#X0027;sign&#X0027;:&#X0027;x&#x27;y&#X0027;}"), QStringLiteral("{&#X0027;sign&#X0027;:&#X0027;***&#X0027;}")},
        {QStringLiteral(R"({&amp;quot;token&amp;quot;:&amp;quot;a\&amp;quot;b&amp;quot;})"),
         QStringLiteral("{&amp;quot;token&amp;quot;:&amp;quot;***&amp;quot;}")},
        // URL-encoded three times and more, upper and lower hex, depths mixed within a line.
        {QStringLiteral("u=%25257B%252522token%252522%25253A%252522abc%25255C%252522d%252522%25257D"),
         QStringLiteral("u=%25257B%252522token%252522%25253A%252522***%252522%25257D")},
        {QStringLiteral("u=%2525257b%25252522pwd%25252522%2525253a%25252522x%25252522%2525257d"),
         QStringLiteral("u=%2525257b%25252522pwd%25252522%2525253a%25252522***%25252522%2525257d")},
        {QStringLiteral("%7b%22token%22%3a%22abc%22%7d"), QStringLiteral("%7b%22token%22%3a%22***%22%7d")},
        {QStringLiteral("%2522token%2522%3A%2522abc%2522"), QStringLiteral("%2522token%2522%3A%2522***%2522")},
        {QStringLiteral("q=%7B%27kid%27%3A%27x%5C%27y%27%7D"), QStringLiteral("q=%7B%27kid%27%3A%27***%27%7D")},
        // A query encoded inside a query, once or more: "=" and "&" encoded as deep as the name.
        {QStringLiteral("next=%252Fq%253Ftoken%253DT0K%2526x%253D1"), QStringLiteral("next=%252Fq%253Ftoken%253D***%2526x%253D1")},
        {QStringLiteral("a=%252Fp%253Fnext%253D%25252Fq%25253Fauth%25253Dzz%252526y%25253D2"),
         QStringLiteral("a=%252Fp%253Fnext%253D%25252Fq%25253Fauth%25253D***%252526y%25253D2")},
        {QStringLiteral("token%25253Dabc%252526n%25253D1"), QStringLiteral("token%25253D***%252526n%25253D1")},
        // An "&" encoded deeper than the separator is the secret's own.
        {QStringLiteral("token%253Da%25252526b%2525253Dc%2526n%253D1"), QStringLiteral("token%253D***%2526n%253D1")},
        {QStringLiteral("token=abc%2526x%253D1&n=1"), QStringLiteral("token=***&n=1")},
        // JSON "\u" escapes of quotes, inside a JSON string and one level further.
        {QStringLiteral(R"({"body":"{\u0022token\u0022:\u0022a\\\u0022b\u0022,\u0022n\u0022:1}"})"),
         QStringLiteral(R"({"body":"{\u0022token\u0022:\u0022***\u0022,\u0022n\u0022:1}"})")},
        {QStringLiteral(R"({'body':'{\u0027token\u0027:\u0027abc\u0027}'})"),
         QStringLiteral(R"({'body':'{\u0027token\u0027:\u0027***\u0027}'})")},
        {QStringLiteral(R"({"o":"{\"i\":\"{\\u0022pwd\\u0022:\\u0022q\\\\\\u0022x\\u0022}\"}"})"),
         QStringLiteral(R"({"o":"{\"i\":\"{\\u0022pwd\\u0022:\\u0022***\\u0022}\"}"})")},
        // Separators and blanks written another way.
        {QStringLiteral("{&quot;pwd&quot;&#58;&quot;x&quot;}"), QStringLiteral("{&quot;pwd&quot;&#58;&quot;***&quot;}")},
        {QStringLiteral(R"({\u0022pwd\u0022\u003a\u0022x\u0022})"), QStringLiteral(R"({\u0022pwd\u0022\u003a\u0022***\u0022})")},
        {QStringLiteral("token&equals;abc&amp;n=1"), QStringLiteral("token&equals;***&amp;n=1")},
        {QStringLiteral("q=%7B%22token%22%3A+%22abc%22%7D"), QStringLiteral("q=%7B%22token%22%3A+%22***%22%7D")},
        {QStringLiteral("d=%7B%0A++++password+%3D+%22p+w%22%3B%0A%7D"), QStringLiteral("d=%7B%0A++++password+%3D+%22***%22%3B%0A%7D")},
        {QStringLiteral("token%2520%253D%2520abc%2526n%253D1"), QStringLiteral("token%2520%253D%2520***%2526n%253D1")},
        {QStringLiteral("{&quot;kid&quot;&#32;:&nbsp;&quot;x&quot;}"), QStringLiteral("{&quot;kid&quot;&#32;:&nbsp;&quot;***&quot;}")},
        // Lookalikes stay: an "&" that is no reference, a quote of another writing inside a
        // value, a "+" that is part of a plain value's text.
        {QStringLiteral("author&#58;Ann &#34;oauth&#34;:&#34;1&#34; R&D=1"),
         QStringLiteral("author&#58;Ann &#34;oauth&#34;:&#34;1&#34; R&D=1")},
        {QStringLiteral("%22pwd%22%3A%22a%2522b%22%2C%22n%22%3A1"), QStringLiteral("%22pwd%22%3A%22***%22%2C%22n%22%3A1")},
        {QStringLiteral("ssig=+abc&n=1"), QStringLiteral("ssig=***&n=1")},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(kv::Redactor::redact(line), expected) << line.toStdString();
}

TEST(Redactor, SecretMembersAreHiddenOnTheValueItself)
{
    const QVariantMap body{
        {QStringLiteral("name"), QStringLiteral("n")},
        {QStringLiteral("userPwd"), QStringLiteral("ends with a backslash \\")},
        {QStringLiteral("cookie"), QVariantMap{{QStringLiteral("a"), QStringLiteral("SECRET-1")}}},
        {QStringLiteral("list"), QVariantList{QVariantMap{{QStringLiteral("kid"), 123456789}}}},
        {QStringLiteral("payload"), QStringLiteral(R"({"token":"SECRET-2","n":1})")},
        {QStringLiteral("X-Auth-Token"), QVariantList{QStringLiteral("SECRET-3")}},
    };
    const QVariantMap hidden = kv::Redactor::redactValue(body).toMap();
    EXPECT_EQ(hidden.value(QStringLiteral("name")), QVariant(QStringLiteral("n")));
    EXPECT_EQ(hidden.value(QStringLiteral("userPwd")), QVariant(QStringLiteral("***")));
    EXPECT_EQ(hidden.value(QStringLiteral("cookie")), QVariant(QStringLiteral("***")));
    EXPECT_EQ(hidden.value(QStringLiteral("X-Auth-Token")), QVariant(QStringLiteral("***")));
    EXPECT_EQ(hidden.value(QStringLiteral("list")).toList().value(0).toMap().value(QStringLiteral("kid")),
              QVariant(QStringLiteral("***")));
    const QString described = kv::objc::description(hidden);
    for (const char *secret : {"backslash", "SECRET-1", "123456789", "SECRET-2", "SECRET-3"})
        EXPECT_FALSE(described.contains(QLatin1String(secret))) << secret;
}

TEST(Redactor, DescriptionsEscapeBackslashes)
{
    // A value that ends in a backslash must not swallow the closing quote.
    const QVariantMap map{{QStringLiteral("path"), QStringLiteral("C:\\dir\\")}, {QStringLiteral("pwd"), QStringLiteral("x y")}};
    const QString text = kv::objc::description(map);
    EXPECT_TRUE(text.contains(QStringLiteral("path = \"C:\\\\dir\\\\\";"))) << text.toStdString();
    EXPECT_FALSE(kv::Redactor::redact(text).contains(QStringLiteral("x y")));
}

// Random lines holding a known secret under a secret name, written in every form a line
// can carry it: none lets the secret through.
TEST(Redactor, NoFormLetsARandomSecretThrough)
{
    QRandomGenerator random(20261212);
    const QStringList names = {
        QStringLiteral("token"),      QStringLiteral("accessToken"), QStringLiteral("X-Auth-Token"),
        QStringLiteral("refresh_token"), QStringLiteral("PASSWORD"),  QStringLiteral("userPwd"),
        QStringLiteral("newPwd"),     QStringLiteral("sharePw"),     QStringLiteral("passwd"),
        QStringLiteral("app_secret"), QStringLiteral("sign"),        QStringLiteral("X-API-SIGN"),
        QStringLiteral("ssig"),       QStringLiteral("kid"),         QStringLiteral("ak"),
        QStringLiteral("Cookie"),     QStringLiteral("Authorization"), QStringLiteral("verifyCode"),
        QStringLiteral("access-code"), QStringLiteral("pin"),        QStringLiteral("appKey"),
        QStringLiteral("auth"),       QStringLiteral("authToken"),   QStringLiteral("Proxy-Authorization"),
    };
    const QString alphabet = QStringLiteral("abcdefghijkXYZ0123456789 .:/+=\\\"'{}[]-_");
    const auto randomText = [&](int minimum, int spread) -> QString {
        QString text;
        const int length = minimum + random.bounded(spread);
        for (int i = 0; i < length; ++i)
            text += alphabet[random.bounded(static_cast<int>(alphabet.size()))];
        return text;
    };
    const auto jsonString = [](const QString &text) {
        const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(json.mid(1, json.size() - 2));
    };
    const auto unicodeKey = [](const QString &name) -> QString {
        return QStringLiteral("\\u%1").arg(name[0].unicode(), 4, 16, QLatin1Char('0')) + name.mid(1);
    };

    int failures = 0;
    for (int round = 0; round < 3000 && failures < 10; ++round) {
        // A marker no redaction keeps: letters and digits around random characters.
        QString secret = QStringLiteral("Q%1Z").arg(random.generate64(), 0, 36);
        secret += randomText(0, 8);
        secret += QStringLiteral("K%1W").arg(random.generate(), 0, 36);
        const QString name = names[random.bounded(static_cast<int>(names.size()))];
        const QString before = randomText(0, 12).remove(u'\\');
        const QVariantMap member{{name, secret}, {QStringLiteral("other"), randomText(0, 6)}};
        const QString json = QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(member)).toJson(QJsonDocument::Compact));
        const QString percentSecret = QString::fromUtf8(QUrl::toPercentEncoding(secret));
        QString quoted = secret;
        quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        QStringList forms;
        forms << json;
        forms << jsonString(json);             // JSON inside a JSON string
        forms << jsonString(jsonString(json)); // and once more
        forms << kv::objc::description(member); // the "%@" text
        forms << QString(name + u'=' + percentSecret + QStringLiteral("&b=1"));
        forms << QString::fromUtf8(QUrl::toPercentEncoding(json)); // URL-encoded JSON
        forms << QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(QUrl::toPercentEncoding(json)))); // twice
        // HTML-escaped JSON, with each way of writing its quote, also inside a JSON string.
        const auto htmlEscaped = [](QString text, const QString &quote) {
            return text.replace(u'&', QStringLiteral("&amp;"))
                .replace(u'<', QStringLiteral("&lt;"))
                .replace(u'>', QStringLiteral("&gt;"))
                .replace(u'"', quote);
        };
        for (const QString &quote : {QStringLiteral("&quot;"), QStringLiteral("&#34;"), QStringLiteral("&#x22;")})
            forms << htmlEscaped(json, quote);
        forms << htmlEscaped(QString(QStringLiteral("{\"body\":") + jsonString(json) + u'}'), QStringLiteral("&quot;"));
        const QString inner = QString(QStringLiteral("/p?") + name + u'=' + percentSecret);
        forms << QString(QStringLiteral("u=") + QString::fromUtf8(QUrl::toPercentEncoding(inner)));
        // A header's value is unquoted: it runs to the line's end or the first delimiter,
        // and a token there is written without delimiters.
        QString headerSecret = secret;
        headerSecret.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9 ._~+/=:-]")));
        forms << QString(name + QStringLiteral(": ") + headerSecret);
        forms << QString(QStringLiteral("{'") + name + QStringLiteral("': '") + quoted + QStringLiteral("'}"));
        forms << QString(QStringLiteral("{\"") + name + QStringLiteral("\":{\"v\":") + jsonString(secret) + QStringLiteral("}}"));
        forms << QString(QStringLiteral("{\"") + name + QStringLiteral("\":[") + jsonString(secret) + QStringLiteral("]}"));
        forms << QString(QStringLiteral("{\"") + unicodeKey(name) + QStringLiteral("\":") + jsonString(secret) + u'}');
        forms << QString(QStringLiteral("\"") + name + QStringLiteral("\":\n") + jsonString(secret));
        for (const QString &form : forms) {
            const QString line = QString(before + u' ' + form);
            // The secret's distinctive head and tail must both be gone.
            const QString out = kv::Redactor::redact(line);
            const QString head = secret.left(secret.indexOf(u'Z') + 1);
            const QString tail = secret.mid(secret.lastIndexOf(u'K'));
            if (out.contains(head) || out.contains(tail)) {
                ADD_FAILURE() << "leaked: " << line.toStdString() << "\n    -> " << out.toStdString();
                ++failures;
            }
        }
    }
}

// Random secrets under random secret names, in JSON, single-quoted text, descriptions and
// queries, each put through random layers of encoding: URL-encoding to any depth (with "+"
// for blanks or not), HTML escaping with any writing of its quotes, once or twice, "\u" escapes
// of quotes inside a JSON string and one string deeper, a query inside a query inside a
// query. None lets the secret through.
TEST(Redactor, NoDepthOrWritingOfEncodingLetsARandomSecretThrough)
{
    QRandomGenerator random(20261214);
    const QStringList names = {
        QStringLiteral("token"),   QStringLiteral("accessToken"), QStringLiteral("X-Auth-Token"), QStringLiteral("PASSWORD"),
        QStringLiteral("userPwd"), QStringLiteral("sign"),        QStringLiteral("ssig"),         QStringLiteral("kid"),
        QStringLiteral("Cookie"),  QStringLiteral("auth"),        QStringLiteral("app_secret"),   QStringLiteral("verifyCode"),
    };
    const QString alphabet = QStringLiteral("abcdefXYZ0123456789 .:/+=&%;#\\\"'{}[]-_");
    const auto pick = [&](const QStringList &from) { return from[random.bounded(static_cast<int>(from.size()))]; };
    const auto randomText = [&](int minimum, int spread) {
        QString text;
        const int length = minimum + random.bounded(spread);
        for (int i = 0; i < length; ++i)
            text += alphabet[random.bounded(static_cast<int>(alphabet.size()))];
        return text;
    };
    const auto percent = [](QString text, int depth) {
        for (int i = 0; i < depth; ++i)
            text = QString::fromUtf8(QUrl::toPercentEncoding(text));
        return text;
    };
    // A form's encoding: "+" for each blank, the rest as URL-encoding writes it.
    const auto formEncoded = [](const QString &text) {
        return QString::fromUtf8(QUrl::toPercentEncoding(text, " ")).replace(u' ', u'+');
    };
    const auto html = [](QString text, const QString &quote, const QString &apostrophe, int twice) {
        text.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
        text.replace(u'"', quote).replace(u'\'', apostrophe);
        for (int i = 0; i < twice; ++i)
            text.replace(u'&', QStringLiteral("&amp;"));
        return text;
    };
    // A JSON string whose quotes are written as \u escapes, as some encoders write them.
    const auto unicodeQuoted = [](const QString &text) -> QString {
        QString out = QStringLiteral("\"");
        for (QChar c : text) {
            if (c == u'"')
                out += QStringLiteral("\\u0022");
            else if (c == u'\'')
                out += QStringLiteral("\\u0027");
            else if (c == u'\\')
                out += QStringLiteral("\\\\");
            else
                out += c;
        }
        return out + u'"';
    };
    const auto jsonString = [](const QString &text) {
        const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(json.mid(1, json.size() - 2));
    };
    const QStringList quotes = {QStringLiteral("&quot;"),  QStringLiteral("&#34;"),    QStringLiteral("&#034;"),
                                QStringLiteral("&#0034;"), QStringLiteral("&#x22;"),   QStringLiteral("&#X22;"),
                                QStringLiteral("&#x0022;"), QStringLiteral("&QUOT;")};
    const QStringList apostrophes = {QStringLiteral("&apos;"), QStringLiteral("&#39;"), QStringLiteral("&#039;"),
                                     QStringLiteral("&#x27;"), QStringLiteral("&#X0027;")};

    int failures = 0;
    for (int round = 0; round < 2000 && failures < 10; ++round) {
        QString secret = QStringLiteral("Q%1Z").arg(random.generate64(), 0, 36);
        secret += randomText(0, 8);
        secret += QStringLiteral("K%1W").arg(random.generate(), 0, 36);
        const QString name = pick(names);
        const QVariantMap member{{name, secret}, {QStringLiteral("other"), randomText(0, 6)}};
        const QJsonDocument document(QJsonObject::fromVariantMap(member));
        const QString json = QString::fromUtf8(document.toJson(random.bounded(2) ? QJsonDocument::Compact : QJsonDocument::Indented));
        QString escapedSecret = secret;
        escapedSecret.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        const QString singleQuoted = QStringLiteral("{'") + name + QStringLiteral("': '") + escapedSecret + QStringLiteral("', 'n': 1}");
        const QString described = kv::objc::description(member);
        const QString text = pick({json, singleQuoted, described});
        const int depth = 1 + random.bounded(5);

        QStringList forms;
        forms << percent(text, depth);
        forms << percent(formEncoded(text), depth - 1);
        forms << html(text, pick(quotes), pick(apostrophes), random.bounded(3));
        forms << QString(QStringLiteral("{\"body\":") + unicodeQuoted(json) + u'}');
        forms << QString(QStringLiteral("{\"body\":") + unicodeQuoted(singleQuoted) + u'}');
        forms << QString(QStringLiteral("{\"outer\":") + jsonString(QStringLiteral("{\"body\":") + unicodeQuoted(json) + u'}') + u'}');
        forms << html(QString(QStringLiteral("{\"body\":") + jsonString(json) + u'}'), pick(quotes), pick(apostrophes), random.bounded(2));
        QString query = QString(QStringLiteral("/q?") + name + u'=' + percent(secret, 1) + QStringLiteral("&b=1"));
        for (int level = 1 + random.bounded(3); level > 0; --level)
            query = QString(QStringLiteral("/p?next=") + percent(query, 1) + QStringLiteral("&c=2"));
        forms << query;
        forms << percent(query, random.bounded(3));
        for (const QString &form : forms) {
            const QString line = QString(randomText(0, 10).remove(u'\\') + u' ' + form);
            const QString out = kv::Redactor::redact(line);
            const QString head = secret.left(secret.indexOf(u'Z') + 1);
            const QString tail = secret.mid(secret.lastIndexOf(u'K'));
            if (out.contains(head) || out.contains(tail)) {
                ADD_FAILURE() << "leaked: " << line.toStdString() << "\n    -> " << out.toStdString();
                ++failures;
            }
        }
    }
}

// Values written in the newer forms on huge lines, and long runs of what starts an encoded
// character without finishing one: read once, each hidden whole.
TEST(Redactor, EncodedValuesOnHugeLinesAreHiddenWhole)
{
    const QString body(2 * 1024 * 1024, u'a');
    const RedactCase cases[] = {
        {QStringLiteral(R"({"b":"{\u0022token\u0022:\u0022)") + body + QStringLiteral(R"(\u0022}"})"),
         QStringLiteral(R"({"b":"{\u0022token\u0022:\u0022***\u0022}"})")},
        {QStringLiteral("{&#034;pwd&#034;:&#034;") + body + QStringLiteral("&#034;}"),
         QStringLiteral("{&#034;pwd&#034;:&#034;***&#034;}")},
        {QStringLiteral("%252522kid%252522%25253A%252522") + body + QStringLiteral("%252522"),
         QStringLiteral("%252522kid%252522%25253A%252522***%252522")},
        {QStringLiteral("token%253D") + body + QStringLiteral("%2526n%253D1"), QStringLiteral("token%253D***%2526n%253D1")},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(kv::Redactor::redact(line), expected) << line.left(60).toStdString();
    const QString runs[] = {QString(1024 * 1024, u'\\'), QStringLiteral("%25").repeated(400000),
                            QStringLiteral("&amp;").repeated(300000), QStringLiteral("&#0000000").repeated(200000),
                            QStringLiteral("\\u002").repeated(300000), QStringLiteral("%26a").repeated(400000)};
    for (const QString &run : runs) {
        const QString line =
            QString(run + QStringLiteral("{\"token\":\"") + run + QStringLiteral("\"} token=\\u0022") + run + QStringLiteral("&n=1"));
        EXPECT_EQ(kv::Redactor::redact(line), QString(run + QStringLiteral("{\"token\":\"***\"} token=\\u0022***")))
            << run.left(20).toStdString();
    }
}

TEST(Redactor, HugeLinesAreHandled)
{
    const QString big = QStringLiteral("{\"token\":\"") + QString(4 * 1024 * 1024, u'a') + QStringLiteral("\",\"x\":1}");
    EXPECT_EQ(kv::Redactor::redact(big), QStringLiteral("{\"token\":\"***\",\"x\":1}"));
    const QString open = QStringLiteral("token=\"") + QString(3 * 1024 * 1024, u'b');
    EXPECT_FALSE(kv::Redactor::redact(open).contains(QStringLiteral("bbb")));
}

TEST(SystemLog, EveryLineIsRedactedBeforeItLeaves)
{
    QStringList lines;
    kv::SystemLog::setSink([&](const QString &line) { lines << line; });
    kv::SystemLog::write(QStringLiteral(R"(body {"kid":"secret-token"})"));
    kv::SystemLog::setSink({});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first(), QStringLiteral(R"(body {"kid":"***"})"));
}

// A long line cut for a log shows no part of a secret the cut runs through, wherever the cut
// falls, in every form a line may write it; the count of what was left out follows the cut.
TEST(Redactor, ACutThroughASecretShowsNoPartOfIt)
{
    const QString secret = QStringLiteral("Zq9Xw7Vb");
    const QString forms[] = {
        QStringLiteral(R"({"token":"Zq9Xw7Vb","n":1})"),
        QStringLiteral("GET /x?accessToken=Zq9Xw7Vb&n=1"),
        QStringLiteral("Authorization: Bearer Zq9Xw7Vb"),
        QStringLiteral("GET http://alice:Zq9Xw7Vb@127.0.0.2/cloud"),
        QStringLiteral(R"({"body":"{\"pwd\":\"Zq9Xw7Vb\"}"})"),
        QStringLiteral("q=%7B%22password%22%3A%22Zq9Xw7Vb%22%7D"),
        QStringLiteral("{&quot;kid&quot;:&quot;Zq9Xw7Vb&quot;}"),
        QStringLiteral("next=%2Fa%3Ftoken%3DZq9Xw7Vb%26x%3D1"),
        QStringLiteral(R"({\u0022secret\u0022:\u0022Zq9Xw7Vb\u0022})"),
        QStringLiteral("refreshToken = Zq9Xw7Vb;"),
    };
    for (const QString &form : forms) {
        const QString line = QStringLiteral("a line: ") + form + u' ' + QString(50, u'y');
        for (qsizetype cut = 0; cut <= line.size() + 1; ++cut) {
            const QString out = kv::Redactor::redactCut(line, cut);
            for (qsizetype k = 0; k + 2 <= secret.size(); ++k)
                ASSERT_FALSE(out.contains(secret.mid(k, 2))) << "cut at " << cut << ": " << out.toStdString();
            if (cut < line.size())
                ASSERT_TRUE(out.endsWith(QStringLiteral("\u2026 [%1 more characters]").arg(line.size() - cut))) << out.toStdString();
            else
                ASSERT_EQ(out, kv::Redactor::redact(line));
        }
    }
    // A character written as two halves is kept or left out whole.
    const QString wide = QStringLiteral(u"ab😀cd");
    EXPECT_EQ(kv::Redactor::redactCut(wide, 3), QStringLiteral(u"ab\u2026 [4 more characters]"));
}

// What the system log hands on is cut and redacted once, and the handler that receives it on
// the same thread knows it as such; the same text from anywhere else is not.
TEST(SystemLog, ALineHandedOnIsCutRedactedAndKnownAsSuch)
{
    struct Seen
    {
        QString message;
        bool handedOn = false;
    };
    static QList<Seen> seen;
    seen.clear();
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
        seen.append({message, kv::SystemLog::isHandingOn(message)});
    });
    const QString line = QStringLiteral(R"({"token":"Zq9Xw7Vb"} )") + QString(100000, u'x');
    kv::SystemLog::write(line);
    if (!seen.isEmpty())
        qInfo().noquote() << seen.first().message;
    qInstallMessageHandler(before);

    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen[0].handedOn);
    EXPECT_FALSE(seen[1].handedOn);
    EXPECT_EQ(seen[0].message, QStringLiteral(R"({"token":"***"} )") + QString(kv::SystemLog::kMostChars - 21, u'x')
                                   + QStringLiteral("\u2026 [%1 more characters]").arg(line.size() - kv::SystemLog::kMostChars));
}


// A line that reports a failure leaves as a warning, a detail as information; both cut and
// redacted once and known as handed on.
TEST(SystemLog, AFailureLeavesAsAWarning)
{
    struct Seen
    {
        QtMsgType type;
        QString message;
        bool handedOn = false;
    };
    static QList<Seen> seen;
    const std::pair<void (*)(const QString &), QtMsgType> cases[] = {
        {kv::SystemLog::write, QtInfoMsg},
        {kv::SystemLog::writeFailure, QtWarningMsg},
    };
    for (const auto &[write, type] : cases) {
        SCOPED_TRACE(int(type));
        seen.clear();
        const QtMessageHandler before = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            seen.append({type, message, kv::SystemLog::isHandingOn(message)});
        });
        write(QStringLiteral(R"(download failed {"err_no":10322,"token":"Zq9Xw7Vb"})"));
        qInstallMessageHandler(before);
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].type, type);
        EXPECT_EQ(seen[0].message, QStringLiteral(R"(download failed {"err_no":10322,"token":"***"})"));
        EXPECT_TRUE(seen[0].handedOn);
    }
}
