/*
 * Drives the listener with message bodies as the page would post them and checks which native
 * operation runs, with what arguments, and what goes back. The fixture's operations write their
 * calls into one list, refusals show up in the captured log, and scripts sent to the page collect
 * in the recording host. Several tests compare exact log lines, so the wording of those lines is
 * fixed here too. The last tests build a listener or a table of their own to cover closing the
 * view during a call, the injection script, and which operations a table accepts.
 */
#include "BridgeTestSupport.h"

#include "app/bridge/KVJSListener.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using kv::test::describe;
using kv::test::pageEncode;
using kv::test::pageMessage;

namespace {

const QString kBox = QStringLiteral("http://127.0.0.1:18080");

// A listener over a recording view at the box's page, with one test object under two page
// names that records every call.
class ListenerTest : public ::testing::Test
{
protected:
    ListenerTest()
        : site(kBox)
        , host(std::make_shared<kv::test::RecordingScriptHost>(QUrl(kBox + QStringLiteral("/pcweb/web/myspace?kid=1"))))
        , listener(host)
    {
        // Both objects carry the same interface name, so the log cannot tell them apart; the tag
        // written in front of each recorded call does.
        object = makeObject(QStringLiteral("Native"));
        other = makeObject(QStringLiteral("callbackObj"));
        listener.setJavascriptInterfaces({{QStringLiteral("Native"), object}, {QStringLiteral("callbackObj"), other}});
    }

    std::shared_ptr<KVJSInterface> makeObject(const QString &tag)
    {
        auto made = std::make_shared<KVJSInterface>(QStringLiteral("KVTestJSInterface"));
        auto record = [this, tag](const QString &selector) {
            // The tag and selector are captured by copy because the handler runs long after
            // makeObject has returned. The captured this ties the handlers to the fixture, whose
            // lists they fill.
            return [this, tag, selector](const KVJSArguments &arguments) {
                calls.append(tag + u'.' + selector + u'(' + describe(arguments) + u')');
                lastArguments = arguments;
            };
        };
        made->addOperation(QStringLiteral("none"), 0, KVJSOperation::Action(record(QStringLiteral("none"))));
        made->addOperation(QStringLiteral("one:"), 1, KVJSOperation::Action(record(QStringLiteral("one:"))));
        made->addOperation(QStringLiteral("pair::"), 2, KVJSOperation::Action(record(QStringLiteral("pair::"))));
        made->addOperation(QStringLiteral("three:::"), 3, KVJSOperation::Action(record(QStringLiteral("three:::"))));
        made->addOperation(QStringLiteral("give:"), 1, KVJSOperation::ValueAction([this](const KVJSArguments &arguments) {
                               calls.append(QStringLiteral("give:"));
                               // With returned unset the operation echoes the text of its first
                               // argument. Once set, its value is given back as it is, even a null
                               // string, which is why the field is an optional and not a plain
                               // string.
                               return returned ? *returned : arguments.value(0).textValue();
                           }));
        return made;
    }

    // The operation has run by the time this returns, so the tests look at calls and scripts
    // straight afterwards.
    void post(const QString &body) { listener.userContentController(KVJSListener::handlerName, body); }

    kv::test::LogCapture log;
    kv::test::BoxSite site;
    std::shared_ptr<kv::test::RecordingScriptHost> host;
    KVJSListener listener;
    std::shared_ptr<KVJSInterface> object;
    std::shared_ptr<KVJSInterface> other;
    QStringList calls;
    // Shared by the recording operations of both objects, so it holds the arguments of the latest
    // one to run; give: leaves it untouched.
    KVJSArguments lastArguments;
    std::optional<QString> returned;
};

// Each row fills either call or refusal, and an empty call is what sends the loop into the refusal
// checks.
struct DispatchCase
{
    const char *name;
    QString body;
    QString call;    // what the handler saw; empty when nothing may run
    QString refusal; // the log line of a refused message
};

TEST_F(ListenerTest, DispatchesOnlyWellFormedCallsOfTheTable)
{
    // The text holds a literal %20 and a bare percent sign, so one decoding too few or too many
    // shows. A plus sign must also come through as a plus, not as a space.
    const QString hard = QStringLiteral("100% a%20b +中文: \"q\" \\ 😀");
    const DispatchCase cases[] = {
        {"two callbacks and a text keep the page's order",
         pageMessage(QStringLiteral("Native"), QStringLiteral("three:::"),
                     {{QStringLiteral("f"), QStringLiteral("__cb1.25")},
                      {QStringLiteral("s"), QStringLiteral("hello")},
                      {QStringLiteral("f"), QStringLiteral("__cb2.5")}}),
         QStringLiteral("Native.three:::(f:__cb1.25|s:hello|f:__cb2.5)"), {}},
        {"a text is decoded twice, as the page encoded it",
         pageMessage(QStringLiteral("Native"), QStringLiteral("one:"), {{QStringLiteral("s"), hard}}),
         QStringLiteral("Native.one:(s:") + hard + u')', {}},
        {"no arguments run the operation with empty parameters",
         pageMessage(QStringLiteral("Native"), QStringLiteral("pair::")), QStringLiteral("Native.pair::(-|-)"), {}},
        {"an unknown argument type leaves its parameter empty",
         QStringLiteral("Native:one%3A:") + pageEncode(QStringLiteral("x:1")), QStringLiteral("Native.one:(-)"), {}},
        {"the second page object reaches its own native object",
         pageMessage(QStringLiteral("callbackObj"), QStringLiteral("none")), QStringLiteral("callbackObj.none()"), {}},
        {"one argument for two parameters",
         pageMessage(QStringLiteral("Native"), QStringLiteral("pair::"), {{QStringLiteral("s"), QStringLiteral("a")}}), {},
         QStringLiteral("*** -[KVTestJSInterface pair::]: oc的交互方法参数个数2，js调用方法时传参个数1")},
        {"arguments for an operation without parameters",
         pageMessage(QStringLiteral("Native"), QStringLiteral("none"), {{QStringLiteral("s"), QStringLiteral("a")}}), {},
         QStringLiteral("*** -[KVTestJSInterface none]: oc的交互方法不带参数，但是js调用的方法传了参数")},
        {"an unknown object", pageMessage(QStringLiteral("Other"), QStringLiteral("one:")), {},
         QStringLiteral("*** -[(null) one:]:method signature argument cannot be nil")},
        {"an unknown selector", pageMessage(QStringLiteral("Native"), QStringLiteral("deleteLater")), {},
         QStringLiteral("*** -[KVTestJSInterface deleteLater]:method signature argument cannot be nil")},
        {"a selector without its colons is another selector", pageMessage(QStringLiteral("Native"), QStringLiteral("one")), {},
         QStringLiteral("*** -[KVTestJSInterface one]:method signature argument cannot be nil")},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // The log is not cleared between cases, so an accepted message is measured by how many
        // lines it adds.
        const int before = log.lines().size();
        post(c.body);
        if (c.call.isEmpty()) {
            EXPECT_TRUE(calls.isEmpty()) << calls.join(u' ').toStdString();
            // This searches the whole log, earlier cases included. It still proves the refusal
            // because every refused row expects a different line; a new row needs a line of its
            // own too.
            EXPECT_TRUE(log.contains(c.refusal)) << log.lines().join(u'\n').toStdString();
        } else {
            EXPECT_EQ(calls, QStringList{c.call});
            EXPECT_EQ(log.lines().size(), before + 1) << "only the arrival line";
        }
        // Holds for the entire table: the callbacks passed in the first row are only recorded, and
        // nothing answers until one of them is executed.
        EXPECT_TRUE(host->scripts.isEmpty()) << "a refusal or a plain operation never answers";
    }
}

TEST_F(ListenerTest, CallbacksAnswerTheViewTheMessageCameFrom)
{
    post(pageMessage(QStringLiteral("Native"), QStringLiteral("one:"), {{QStringLiteral("f"), QStringLiteral("__cb7")}}));
    ASSERT_EQ(lastArguments.size(), 1);
    ASSERT_TRUE(lastArguments[0].isFunction());
    // The argument is a ready data function bound to the host that the listener was built with, so
    // running it is all an operation does to answer.
    lastArguments[0].functionValue()->executeWithParam(QStringLiteral("ok"));
    EXPECT_EQ(host->scripts, QStringList{QStringLiteral("EasyJS.invokeCallback(\"__cb7\", false, \"%6F%6B\");")});
}

TEST_F(ListenerTest, RefusesMalformedMessages)
{
    // Apart from its length this is a well-formed call of one: with a long text, so only the size
    // limit can refuse it.
    const QString big = QStringLiteral("Native:one%3A:") + pageEncode(QStringLiteral("s:")) + QString(10 * 1024 * 1024, u'a');
    const struct
    {
        const char *name;
        // The page encodes a text twice, so %25FF in a body becomes %FF after the list is decoded
        // and the byte 0xFF after the text is. Errors can therefore surface at either step: %ZZ
        // already fails in the list, %25G1 only in the text. A trailing colon announces an
        // argument list, which may then not be empty.
        QString body;
    } cases[] = {
        {"an empty body", QString()},
        {"a body without an operation", QStringLiteral("Native")},
        {"an odd number of argument parts", QStringLiteral("Native:pair%3A%3A:") + pageEncode(QStringLiteral("s:a:f"))},
        {"an empty argument list", QStringLiteral("Native:one%3A:")},
        {"an invalid escape in the operation", QStringLiteral("Native:one%3:")},
        {"an invalid escape in the list", QStringLiteral("Native:one%3A:s%3A%ZZ")},
        {"an invalid escape in a text", QStringLiteral("Native:one%3A:s%3A%25G1")},
        {"a truncated escape", QStringLiteral("Native:one%3A:s%3A%2")},
        {"bytes that are not UTF-8", QStringLiteral("Native:one%3A:s%3A%25FF")},
        {"an overlong form", QStringLiteral("Native:one%3A:s%3A%25C0%2580")},
        {"an encoded surrogate", QStringLiteral("Native:one%3A:s%3A%25ED%25A0%2580")},
        {"a lone surrogate in the body", QStringLiteral("Native:one%3A:s%3A") + QChar(0xD800)},
        {"more parts than the page writes", QStringLiteral("Native:one%3A:s%3Aa:b")},
        {"a 10 MB message", big},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        post(c.body);
        EXPECT_TRUE(calls.isEmpty());
        // The last line belongs to this message: one that got through would have left its arrival
        // line there instead.
        EXPECT_TRUE(log.lines().last().startsWith(QStringLiteral("KVJSListener: a malformed message is dropped")))
            << log.lines().last().left(200).toStdString();
    }
    EXPECT_TRUE(host->scripts.isEmpty());
}

TEST_F(ListenerTest, RunsNothingUnlessTheViewShowsTheBoxPage)
{
    const struct
    {
        QString url;
        bool runs;
    } cases[] = {
        {kBox + QStringLiteral("/pcweb/web/myspace?kid=1#/files"), true},
        {kBox, true},
        {QStringLiteral("http://127.0.0.1:18081/pcweb/web/myspace"), false},
        {QStringLiteral("https://127.0.0.1:18080/"), false},
        {QStringLiteral("http://localhost:18080/"), false},
        {QStringLiteral("http://127.0.0.1.evil.example:18080/"), false},
        {QStringLiteral("about:blank"), false},
        {QStringLiteral("data:text/html,x"), false},
        {QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        calls.clear();
        host->url = QUrl(c.url);
        // A value is set so that each message that runs leaves one script on the host, which the
        // count after the loop relies on.
        returned = QStringLiteral("v");
        post(pageMessage(QStringLiteral("Native"), QStringLiteral("give:"), {{QStringLiteral("f"), QStringLiteral("__cb1")}}));
        EXPECT_EQ(!calls.isEmpty(), c.runs);
        if (!c.runs) {
            EXPECT_TRUE(log.lines().last().contains(QStringLiteral("not the box's page")));
        }
    }
    // The scripts are not cleared inside the loop, so this total also shows that none of the
    // refused pages received a value.
    EXPECT_EQ(host->scripts.size(), 2) << "only the two box pages got a return value";
}

TEST_F(ListenerTest, OtherHandlersAreIgnored)
{
    // The body is a valid call of an existing operation, so the handler name alone is what stops
    // it. The arrival line is still logged, with that name in it.
    listener.userContentController(QStringLiteral("Other"), pageMessage(QStringLiteral("Native"), QStringLiteral("none")));
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("KVJSListener_____Other")});
}

TEST_F(ListenerTest, ReturnedValuesGoToRetValue)
{
    const struct
    {
        // A null string and an empty one are different answers: the first sets retValue to null,
        // the second to an empty text. The encoding is not the one used for replies: letters stay,
        // including é and Chinese, while digits, the slash and characters beyond the BMP are
        // escaped.
        std::optional<QString> value;
        QString script;
    } cases[] = {
        {QStringLiteral("a b"), QStringLiteral("EasyJS.retValue=\"a%20b\";")},
        {QStringLiteral("1"), QStringLiteral("EasyJS.retValue=\"%31\";")},
        {QString(), QStringLiteral("EasyJS.retValue=null;")},
        {QStringLiteral(""), QStringLiteral("EasyJS.retValue=\"\";")},
        {QStringLiteral("中文é\"\\\n</script>"), QStringLiteral("EasyJS.retValue=\"中文é%22%5C%0A%3C%2Fscript%3E\";")},
        {QStringLiteral("😀-x"), QStringLiteral("EasyJS.retValue=\"%F0%9F%98%80%2Dx\";")},
    };
    for (const auto &c : cases) {
        host->scripts.clear();
        returned = c.value;
        // Posted without arguments, which is allowed: the single parameter is then filled with an
        // empty one.
        post(pageMessage(QStringLiteral("Native"), QStringLiteral("give:")));
        EXPECT_EQ(host->scripts, QStringList{c.script});
    }
    // An operation without a value sets nothing.
    host->scripts.clear();
    post(pageMessage(QStringLiteral("Native"), QStringLiteral("none")));
    EXPECT_TRUE(host->scripts.isEmpty());
}

TEST_F(ListenerTest, ReturnedValueIsDroppedWhenThePageLeftMeanwhile)
{
    auto leaving = std::make_shared<KVJSInterface>(QStringLiteral("KVTestJSInterface"));
    leaving->addOperation(QStringLiteral("leave"), 0, KVJSOperation::ValueAction([this](const KVJSArguments &) {
                              // The page is still the box's when the message arrives and changes
                              // while the operation runs. A check made only before the call would
                              // hand the value to the new page, so the address has to be looked at
                              // again before the script is sent.
                              host->url = QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere"));
                              return QStringLiteral("secret");
                          }));
    // Setting the interfaces again replaces the fixture's table, so Native now reaches this
    // object.
    listener.setJavascriptInterfaces({{QStringLiteral("Native"), leaving}});
    post(pageMessage(QStringLiteral("Native"), QStringLiteral("leave")));
    EXPECT_TRUE(host->scripts.isEmpty());
}

TEST(ListenerLifetime, AnOperationMayCloseTheViewItRunsIn)
{
    kv::test::BoxSite site(kBox);
    auto host = std::make_shared<kv::test::RecordingScriptHost>(QUrl(kBox));
    auto listener = std::make_unique<KVJSListener>(host);
    auto object = std::make_shared<KVJSInterface>(QStringLiteral("KVTestJSInterface"));
    object->addOperation(QStringLiteral("close"), 0, KVJSOperation::ValueAction([&listener](const KVJSArguments &) {
                             // Destroys the listener while its own userContentController is still
                             // on the stack. Whatever that method needs after the operation
                             // returns must be held outside the listener, or it would read freed
                             // memory.
                             listener.reset();
                             return QStringLiteral("closed");
                         }));
    listener->setJavascriptInterfaces({{QStringLiteral("Native"), object}});
    // Dangles once the message has been handled, so the checks below use only the unique_ptr and
    // the host.
    KVJSListener *raw = listener.get();
    raw->userContentController(KVJSListener::handlerName, pageMessage(QStringLiteral("Native"), QStringLiteral("close")));
    EXPECT_EQ(listener, nullptr);
    EXPECT_EQ(host->scripts, QStringList{QStringLiteral("EasyJS.retValue=\"closed\";")})
        << "the host outlives the listener here, so the value still reaches it";
}

TEST(ListenerScripts, InjectionFollowsTheTablesInOrder)
{
    auto host = std::make_shared<kv::test::RecordingScriptHost>();
    KVJSListener listener(host);
    auto native = std::make_shared<KVJSInterface>(QStringLiteral("KVWebJSInterface"));
    native->addOperation(QStringLiteral("download::"), 2, KVJSOperation::Action([](const KVJSArguments &) {}));
    native->addOperation(QStringLiteral("del::"), 2, KVJSOperation::Action([](const KVJSArguments &) {}));
    native->addOperation(QStringLiteral("appVersion"), 0, KVJSOperation::ValueAction([](const KVJSArguments &) { return QString(); }));
    auto empty = std::make_shared<KVJSInterface>(QStringLiteral("KVWebJSInterface"));
    // Objects follow the order of this list and selectors the order they were added, not the
    // alphabet: download:: stays ahead of del::. An object without operations is still injected,
    // with an empty list.
    listener.setJavascriptInterfaces({{QStringLiteral("Native"), native}, {QStringLiteral("callbackObj"), empty}});
    EXPECT_EQ(listener.injectionScript(),
              QStringLiteral("EasyJS.inject(\"Native\", [\"download::\", \"del::\", \"appVersion\"]);"
                             "EasyJS.inject(\"callbackObj\", []);"));
}

TEST(ListenerScripts, TablesRefuseOperationsThatDoNotMatchTheirSelector)
{
    KVJSInterface object(QStringLiteral("KVTestJSInterface"));
    const auto nothing = KVJSOperation::Action([](const KVJSArguments &) {});
    EXPECT_TRUE(object.addOperation(QStringLiteral("pair::"), 2, nothing));
    EXPECT_FALSE(object.addOperation(QStringLiteral("pair::"), 2, nothing)) << "a selector twice";
    EXPECT_FALSE(object.addOperation(QStringLiteral("one:"), 2, nothing)) << "colons and count differ";
    // An empty selector has no colons and so agrees with the count 0; it is refused for being
    // empty.
    EXPECT_FALSE(object.addOperation(QString(), 0, nothing));
    // A refused addition leaves no trace, and the first pair:: stays in place.
    EXPECT_EQ(object.selectors(), QStringList{QStringLiteral("pair::")});
}

} // namespace
