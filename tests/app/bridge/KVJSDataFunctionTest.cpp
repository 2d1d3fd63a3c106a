#include "BridgeTestSupport.h"

#include "app/bridge/KVJSDataFunction.h"

#include "tests/support/Wait.h"

#include <QThread>

#include <gtest/gtest.h>

namespace {

const QString kBox = QStringLiteral("https://box.test.example");

TEST(ReplyScript, MatchesThePageProtocolByteForByte)
{
    const QString allowed = QStringLiteral("!*'();:@&=+$,/?#[]");
    const struct
    {
        const char *name;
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
    std::shared_ptr<kv::test::RecordingScriptHost> host;
    KVJSDataFunction function;
};

TEST_F(DataFunctionTest, OneParameterOrNone)
{
    function.execute();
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
            completedOnMain = kv::MainQueue::isMainThread();
            completed = true;
        });
    }));
    worker->start();
    ASSERT_TRUE(kv::test::waitUntil([&] { return completed; }));
    worker->wait();
    EXPECT_EQ(host->onMainThread, QList<bool>{true});
    EXPECT_TRUE(completedOnMain);
}

TEST_F(DataFunctionTest, NothingIsSentWhenTheViewIsGoneOrLeftTheBoxPage)
{
    bool completed = false;
    const auto complete = [&](const QVariant &, const std::optional<kv::Error> &) { completed = true; };

    host->url = QUrl(QStringLiteral("https://other.example/pcweb/web/myspace"));
    function.execute(complete);
    EXPECT_TRUE(host->scripts.isEmpty());

    std::weak_ptr<kv::test::RecordingScriptHost> gone = host;
    KVJSDataFunction orphan(QStringLiteral("__cb2"), host);
    host.reset();
    ASSERT_TRUE(gone.expired());
    orphan.execute(complete);
    EXPECT_FALSE(completed);
}

} // namespace
