/*
 * Checks the script a native reply turns into and when such a reply is evaluated at all. The
 * ReplyScript tests call the static script builder directly, first on fixed texts and then on
 * drawn parameters whose expected script is assembled from the wire format's own pieces. The
 * DataFunctionTest fixture goes through the execute methods instead: a recording host keeps the
 * scripts it is handed, supplies a preset result or error, and carries the page address that
 * decides whether a reply is sent.
 */
#include "BridgeTestSupport.h"

#include "app/bridge/KVJSDataFunction.h"
#include "app/bridge/KVJSWireFormat.h"

#include "sdk/core/JsonText.h"
#include "tests/support/SeededProperty.h"
#include "tests/support/Wait.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

const QString kBox = QStringLiteral("https://box.test.example");

TEST(ReplyScript, MatchesThePageProtocolByteForByte)
{
    // The punctuation that stays as it is. Other ASCII is escaped, even letters, digits and -._~,
    // so 0 becomes %30 and ok becomes %6F%6B. A dictionary is encoded from its indented JSON text,
    // which puts %0A and four %20 before the key, and an empty list reads [%0A].
    const QString allowed = QStringLiteral("!*'();:@&=+$,/?#[]");
    const struct
    {
        const char *name;
        // No value and an empty list both give a call without parameters, whereas a null inside a
        // list keeps its place as an empty string.
        std::optional<QVariantList> params;
        bool remove;
        QString script;
    } cases[] = {
        {"no parameters", std::nullopt, false, QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", false);")},
        {"an empty list", QVariantList{}, false, QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", false);")},
        {"percent, quotes, a backslash and Chinese", QVariantList{QStringLiteral("%\"'\\中文")}, false,
         QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", false, \"%25%22'%5C%E4%B8%AD%E6%96%87\");")},
        {"the kept punctuation and everything else", QVariantList{QString(allowed + QStringLiteral("-._~ aZ09{}"))}, false,
         QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", false, \"") + allowed
             + QStringLiteral("%2D%2E%5F%7E%20%61%5A%30%39%7B%7D\");")},
        {"code, message and data", QVariantList{0, QStringLiteral("ok"), QVariantMap{{QStringLiteral("a"), 1}}}, true,
         QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", true, \"%30\", \"%6F%6B\", "
                        "\"%7B%0A%20%20%20%20%22%61%22:%20%31%0A%7D\");")},
        {"data, a list, nil and null", QVariantList{QByteArray("x"), QVariantList{}, QVariant(), QVariant::fromValue(nullptr), -1.5}, false,
         QStringLiteral("EasyJS.invokeCallback(\"__cb1700000000000.5\", false, \"%78\", \"[%0A]\", \"\", \"\", \"%2D%31%2E%35\");")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KVJSDataFunction::replyScript(QStringLiteral("__cb1700000000000.5"), c.remove, c.params), c.script);
    }
}

TEST(ReplyScript, AHostileCallbackIdentifierStaysInsideItsString)
{
    const QString id = QStringLiteral("x\"); alert(1); (\"\\\n\u2028");
    EXPECT_EQ(KVJSDataFunction::replyScript(id, false, std::nullopt),
              QStringLiteral("EasyJS.invokeCallback(\"x\\\"); alert(1); (\\\"\\\\\\u000a\\u2028\", false);"));
}

// A text of the drawn characters: ASCII with the punctuation the encoding keeps and what it
// escapes, a letter with an accent, Chinese, an astral character, NUL, a line separator and
// both halves of a surrogate pair on their own.
QString drawnText(const std::vector<int> &drawn)
{
    // The pool has 17 entries, indices 0 to 16. Half a surrogate pair is no valid code point, so
    // 17 and 18 are appended below as bare UTF-16 units; drawn next to each other in that order
    // they join into U+10000.
    static const char32_t pool[] = {u'a', u'Z', u'0', u' ', u'%', u'"', u'\\', u'/', u':', u'{', u'\n',
                                    0,    0xE9, 0x301, 0x4E2D, 0x2028, 0x1F600};
    QString text;
    for (const int index : drawn) {
        if (index == 17)
            text += QChar(0xD800);
        else if (index == 18)
            text += QChar(0xDC00);
        else
            text += QString::fromUcs4(&pool[index], 1);
    }
    return text;
}

// A reply parameter of the drawn kind, made of the drawn characters.
QVariant drawnParameter(int kind, const std::vector<int> &drawn)
{
    const QString text = drawnText(drawn);
    // The length doubles as the number to encode, which brings in negatives and fractions: an
    // empty draw makes -3 for kind 1, and three characters make 0.75 for kind 2.
    const int count = int(drawn.size());
    switch (kind) {
    case 0: return text;
    case 1: return count - 3;
    case 2: return count / 4.0;
    case 3:
        return QVariantMap{{text, count}, {QStringLiteral("name"), text}, {QStringLiteral("rows"), QVariantList{text, true}}};
    case 4: return QVariantList{text, QVariantMap{{QStringLiteral("n"), count}}};
    case 5: {
        // Bytes that need not be UTF-8: 0xC3 and 0xE4 begin sequences, 0xFF never does.
        static const char bytes[] = {'a', '%', '\xC3', '\xA9', '\xE4', '\xB8', '\xFF', '\0'};
        // The modulo folds the 19 drawable values onto these 8 bytes. Indices 2 and 3 in a row
        // make a whole é, while 4 and 5 leave a three-byte sequence unfinished.
        QByteArray out;
        for (const int index : drawn)
            out += bytes[index % 8];
        return out;
    }
    case 6: return QVariant();
    case 7: return QVariant::fromValue(nullptr);
    default: return QVariantMap{{text, std::nan("")}}; // no JSON form
    }
}

TEST(ReplyScript, ReadsAsEachParameterEncodedFromItsText)
{
    // Whatever the parameters, the script is the one their JSON texts, each encoded on its own,
    // make: the bytes a dictionary or array is encoded from are the text the page reads back.
    const rc::detail::TestParams params = kv::test::propertyParams(300);
    const auto property = [] {
        std::vector<int> characters;
        // The bound must match drawnText: 17 pool entries and the two surrogate halves. A larger
        // one would index past the pool.
        for (int i = 0; i < 19; ++i)
            characters.push_back(i);
        const auto drawnChars = rc::gen::resize(12, rc::gen::container<std::vector<int>>(rc::gen::elementOf(characters)));
        const auto drawn = *rc::gen::resize(
            5, rc::gen::container<std::vector<std::pair<int, std::vector<int>>>>(
                   rc::gen::pair(rc::gen::element(0, 1, 2, 3, 4, 5, 6, 7, 8), drawnChars)));
        const auto id = *drawnChars;
        const bool remove = *rc::gen::element(false, true);

        QVariantList parameters;
        // Built from scriptStringLiteral and encodeReplyText, so the property covers how the
        // pieces are joined; the wire format tests cover the pieces themselves.
        QString expected = QStringLiteral("EasyJS.invokeCallback(") + KVJSWireFormat::scriptStringLiteral(drawnText(id))
            + (remove ? QStringLiteral(", true") : QStringLiteral(", false"));
        for (const auto &[kind, chars] : drawn) {
            parameters.append(drawnParameter(kind, chars));
            expected += QStringLiteral(", \"") + KVJSWireFormat::encodeReplyText(kv::jsonText(parameters.last()))
                + QLatin1Char('"');
        }
        expected += QStringLiteral(");");
        const QString script = KVJSDataFunction::replyScript(drawnText(id), remove, parameters);
        if (script != expected)
            RC_FAIL("the script is\n" + script.toStdString() + "\nwhere the texts' encodings make\n" + expected.toStdString());
    };
    kv::test::checkProperty("ReplyScriptProperty/ReadsAsEachParameterEncodedFromItsText", property, params);
}

class DataFunctionTest : public ::testing::Test
{
protected:
    DataFunctionTest()
        : site(kBox)
        , host(std::make_shared<kv::test::RecordingScriptHost>(QUrl(kBox + QStringLiteral("/pcweb/web/myspace"))))
        , function(QStringLiteral("__cb1"), host)
    {
    }

    kv::test::BoxSite site;
    // Declared before the function, because members are built in this order and the function is
    // given the host.
    std::shared_ptr<kv::test::RecordingScriptHost> host;
    KVJSDataFunction function;
};

TEST_F(DataFunctionTest, OneParameterOrNone)
{
    function.execute();
    // A null value on its own counts as no parameter, unlike a null within a list.
    function.executeWithParam(QVariant());
    function.executeWithParams(std::nullopt);
    function.executeWithParam(QStringLiteral("a"));
    function.executeWithParams(QVariantList{QStringLiteral("a")});
    const QString none = QStringLiteral("EasyJS.invokeCallback(\"__cb1\", false);");
    const QString one = QStringLiteral("EasyJS.invokeCallback(\"__cb1\", false, \"%61\");");
    EXPECT_EQ(host->scripts, (QStringList{none, none, none, one, one}));
}

TEST_F(DataFunctionTest, CompletionGetsTheResultOrTheError)
{
    host->result = 42;
    QVariant result;
    std::optional<kv::Error> error;
    function.execute([&](const QVariant &r, const std::optional<kv::Error> &e) {
        result = r;
        error = e;
    });
    // Checked without a wait: on the main thread the completion has run before execute returns.
    EXPECT_EQ(result.toInt(), 42);
    EXPECT_FALSE(error);

    host->error = kv::Error{ScriptHost::errorDomain, 4, {}};
    function.execute([&](const QVariant &, const std::optional<kv::Error> &e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, ScriptHost::errorDomain);
}

TEST_F(DataFunctionTest, AnswersFromAnyThreadAreEvaluatedOnTheMainThread)
{
    bool completed = false;
    bool completedOnMain = false;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        function.executeWithParams(QVariantList{0, QStringLiteral("done")}, [&](const QVariant &, const std::optional<kv::Error> &) {
            // Set before completed, which ends the wait below and lets the test go on to read this
            // flag.
            completedOnMain = kv::MainQueue::isMainThread();
            completed = true;
        });
    }));
    worker->start();
    ASSERT_TRUE(kv::test::waitUntil([&] { return completed; }));
    // The thread must have finished before its unique_ptr deletes it, since destroying a running
    // QThread aborts the process.
    worker->wait();
    EXPECT_EQ(host->onMainThread, QList<bool>{true});
    EXPECT_TRUE(completedOnMain);
}

TEST_F(DataFunctionTest, NothingIsSentWhenTheViewIsGoneOrLeftTheBoxPage)
{
    bool completed = false;
    const auto complete = [&](const QVariant &, const std::optional<kv::Error> &) { completed = true; };

    // Only the host differs from the box's page, so a matching path is not enough to let a reply
    // through.
    host->url = QUrl(QStringLiteral("https://other.example/pcweb/web/myspace"));
    function.execute(complete);
    EXPECT_TRUE(host->scripts.isEmpty());

    std::weak_ptr<kv::test::RecordingScriptHost> gone = host;
    KVJSDataFunction orphan(QStringLiteral("__cb2"), host);
    // Both function and orphan were given this host, yet dropping the fixture's pointer expires
    // it: a data function does not keep its view alive.
    host.reset();
    ASSERT_TRUE(gone.expired());
    orphan.execute(complete);
    // One flag serves both halves of the test. A reply that is not sent leaves its completion
    // uncalled, so a caller must not count on hearing back.
    EXPECT_FALSE(completed);
}

} // namespace
