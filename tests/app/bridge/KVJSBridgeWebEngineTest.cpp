// The bridge in a real QtWebEngine page, served by two local sites: the box's (the web
// domain) and a foreign one. Offscreen; the renderer's sandbox is off when run as root
// (the test's environment in tests/CMakeLists.txt).

#include "BridgeTestSupport.h"

#include "app/bridge/KVJSBridge.h"
#include "app/bridge/KVJSMessagePort.h"
#include "app/bridge/KVJSWireFormat.h"

#include "sim/common/SimHttpServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <QMetaMethod>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;

HttpResponse html(const QString &body)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    // The body goes in unescaped, so its scripts run. Only one arg() is applied, so percent signs
    // in the body stay as they are.
    response.body = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>%1</body></html>")
                        .arg(body)
                        .toUtf8();
    return response;
}

// Keeps the page's console, which tells what went wrong inside the page when a test fails.
class ConsolePage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;
    QStringList console;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int line,
                                  const QString &source) override
    {
        console.append(source + u':' + QString::number(line) + u' ' + message);
    }
};

// Runs a real page with the bridge installed against two local servers, one standing for the box
// and one for a foreign site. The native handlers write what reaches them into echoed and
// sequence, so a test can compare what the page sent with what arrived, and an empty list means
// that no handler ran.
class BridgeInWebEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip or fatal failure here returns from SetUp() and keeps the test body from running,
        // so the bodies can rely on page and bridge being set.
        KV_REQUIRE_WEBENGINE();
        ASSERT_TRUE(box.start());
        ASSERT_TRUE(foreign.start());
        // Makes the box server's origin the configured web domain; pages from the foreign server
        // then count as another origin.
        site = std::make_unique<kv::test::BoxSite>(box.baseUrl());

        box.route("GET", QStringLiteral("/page1"), [](const HttpRequest &) {
            // Called while the document is parsed, long before the page's channel is up.
            return html(QStringLiteral("<script>window.early = [];"
                                       "for (var i = 1; i <= 5; i++) { window.early.push(Native.seq(String(i))); }</script>"));
        });
        box.route("GET", QStringLiteral("/page2"), [](const HttpRequest &) { return html(QStringLiteral("second")); });
        // The message listener stands before the iframe in the document, so the frame cannot
        // report before anyone listens.
        box.route("GET", QStringLiteral("/framed"), [this](const HttpRequest &) {
            return html(QStringLiteral("<script>window.addEventListener('message', function (e) { window.frameReport = e.data; });"
                                       "</script><iframe src=\"%1/frame\"></iframe>")
                            .arg(foreign.baseUrl()));
        });
        foreign.route("GET", QStringLiteral("/frame"), [](const HttpRequest &) {
            // The report is one comma-separated text: the types of three globals, whether the
            // parent could be called, and whether a transport was visible. Touching the parent's
            // EasyJS throws across origins, which the catch turns into "parent blocked".
            // postMessage is allowed across origins, so the result still gets out.
            return html(QStringLiteral(R"(<script>
                var report = [typeof window.webkit, typeof window.EasyJS, typeof window.Native];
                try { parent.EasyJS.call('Native', 'seq:', ['from a frame']); report.push('parent reached'); }
                catch (e) { report.push('parent blocked'); }
                if (typeof qt !== 'undefined' && qt.webChannelTransport) {
                    report.push('transport visible');
                    qt.webChannelTransport.send(JSON.stringify({type: 6, id: 0}));
                } else {
                    report.push('no transport');
                }
                parent.postMessage(report.join(','), '*');
                </script>)"));
        });
        foreign.route("GET", QStringLiteral("/foreign"), [](const HttpRequest &) {
            // Makes exactly two native calls, one without and one with a callback; the test of
            // this page counts on two dropped messages.
            return html(QStringLiteral("<script>window.foreignCall = typeof Native;"
                                       "Native.seq('from elsewhere'); Native.echo('x', function () { window.answered = true; });"
                                       "</script>"));
        });

        auto native = std::make_shared<KVJSInterface>(QStringLiteral("KVTestJSInterface"));
        // An operation's name carries one colon per argument: "echo::" takes two, "seq:" one and
        // "give" none.
        native->addOperation(QStringLiteral("echo::"), 2, KVJSOperation::Action([this](const KVJSArguments &arguments) {
                                 echoed.append(arguments[0].textValue());
                                 // A call without a callback is still recorded but gets no reply.
                                 if (arguments[1].isFunction())
                                     arguments[1].functionValue()->executeWithParam(arguments[0].textValue());
                             }));
        native->addOperation(QStringLiteral("seq:"), 1, KVJSOperation::Action([this](const KVJSArguments &arguments) {
                                 sequence.append(arguments[0].textValue());
                             }));
        native->addOperation(QStringLiteral("give"), 0, KVJSOperation::ValueAction([](const KVJSArguments &) {
                                 // The space makes the encoding visible: the page holds this value
                                 // as a%20b until it is read.
                                 return QStringLiteral("a b");
                             }));
        // The view is the page's parent and deletes it, so the pointer held here is not an owning
        // one.
        page = new ConsolePage(&view);
        view.setPage(page);
        // Installed before any load, so the first document already has the bridge's scripts. The
        // page knows the interface by the key given here, Native, not by the interface's own name.
        bridge = KVJSBridge::install(page, {{QStringLiteral("Native"), native}});
        view.resize(640, 480);
        view.show();
    }

    // The configuration is shared by the whole process, so it is reset before the next test. After
    // a skipped SetUp() the pointer is null and this does nothing.
    void TearDown() override { site.reset(); }

    bool load(const QString &url) { return kv::test::loadPage(page, QUrl(url)); }

    // Records a failure when no answer comes within ten seconds. Scripts run only for their effect
    // end in 0, which gives the page a plain value to answer with.
    QVariant run(const QString &script) { return kv::test::runInPage(page, script); }

    bool waitForPage(const QString &condition, int timeoutMs = 10000)
    {
        return kv::test::waitForPageCondition(page, condition, timeoutMs);
    }

    std::string console() const { return page->console.join(u'\n').toStdString(); }

    // Declared first, so it is built before the servers and the view and destroyed after them.
    kv::test::LogCapture log;
    kv::sim::SimHttpServer box;
    kv::sim::SimHttpServer foreign;
    std::unique_ptr<kv::test::BoxSite> site;
    QWebEngineView view;
    ConsolePage *page = nullptr;
    KVJSBridge *bridge = nullptr;
    QStringList echoed;
    QStringList sequence;
};

TEST_F(BridgeInWebEngine, CallbacksReceiveExactlyWhatWasSent)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // Each part can break a layer on the way: %25 would change if decoded twice, %zz is no valid
    // escape, the colon separates message fields, the emoji is a surrogate pair, and U+2028 is a
    // line separator that older JavaScript did not allow inside a string literal.
    const QString special = QStringLiteral("%25 %zz \"q\" 'a' \\ 中文 😀 :+&=?#[]{}~-._!*() \n\t") + QChar(0x2028);
    QString large;
    // Grows to at least 100 KiB of UTF-8. The length added after each repeat differs every time,
    // so a lost or swapped piece would show.
    while (large.toUtf8().size() < 100 * 1024)
        large += special + QString::number(large.size());
    for (const QString &text : {special, large, QString()}) {
        SCOPED_TRACE(text.left(40).toStdString());
        echoed.clear();
        // The page is not reloaded between rounds, so got must be cleared first; the last round's
        // value would otherwise end the wait at once.
        run(QStringLiteral("window.got = undefined; window.sent = ") + KVJSWireFormat::scriptStringLiteral(text)
            + QStringLiteral("; Native.echo(window.sent, function (value) { window.got = value; }); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("window.got !== undefined"))) << console();
        // Compared inside the page, so the text does not depend on the conversion of script
        // results to QVariant.
        EXPECT_TRUE(run(QStringLiteral("window.got === window.sent")).toBool());
        // This checks the native side: one call, with the text decoded exactly.
        EXPECT_EQ(echoed, QStringList{text});
    }
}

TEST_F(BridgeInWebEngine, CallsMadeBeforeTheChannelIsReadyArriveInOrder)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page1")));
    // A finished load does not mean that the queued calls have arrived, so the count is awaited
    // before the order is compared.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sequence.size() == 5; })) << console();
    EXPECT_EQ(sequence, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                                     QStringLiteral("5")}));
}

TEST_F(BridgeInWebEngine, EveryDocumentGetsItsOwnEasyJSOnce)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page1")));
    // The marker tells whether the callback table is still the same object; a second EasyJS with a
    // fresh table would lose it.
    run(QStringLiteral("EasyJS.__callbacks.marker = 1; 0"));
    // A second run of the bootstrap within the document leaves the first one in place.
    run(KVJSListener::bootstrapScript() + QStringLiteral("; 0"));
    EXPECT_EQ(run(QStringLiteral("EasyJS.__callbacks.marker")).toInt(), 1);

    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // The missing marker shows a new EasyJS for the new document, while the two function types
    // show that both objects were set up again.
    EXPECT_EQ(run(QStringLiteral("typeof EasyJS.call + ',' + typeof Native.echo + ',' + typeof EasyJS.__callbacks.marker"))
                  .toString(),
              QStringLiteral("function,function,undefined"));
    run(QStringLiteral("Native.echo('again', function (value) { window.got = value; }); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.got === 'again'"))) << console();
}

TEST_F(BridgeInWebEngine, AReturnedValueIsReadByThePagesNextCall)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // String() turns undefined into a text, which can be compared here without relying on how
    // undefined is converted.
    EXPECT_EQ(run(QStringLiteral("String(Native.give())")).toString(), QStringLiteral("undefined"))
        << "the message is handled after the call returned";
    ASSERT_TRUE(waitForPage(QStringLiteral("EasyJS.retValue === 'a%20b'"))) << console();
    // Nothing is returned by seq itself: the call hands out the value left by give, decoded from
    // a%20b to "a b", and clears it, as the next line checks.
    EXPECT_EQ(run(QStringLiteral("Native.seq('next')")).toString(), QStringLiteral("a b"));
    EXPECT_EQ(run(QStringLiteral("String(EasyJS.retValue)")).toString(), QStringLiteral("undefined"));
}

// A script the page answers only after the wait for it gave up: its late answer goes nowhere,
// and the next script's answer is that script's own. Both are asked from one place, so each
// wait stands where the other stood.
[[gnu::noinline, gnu::noclone]] QVariant askPage(QWebEnginePage *page, const QString &script, int timeoutMs)
{
    return kv::test::runInPage(page, script, timeoutMs);
}

TEST_F(BridgeInWebEngine, AnAnswerThatCameTooLateIsNotTakenForTheNext)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // Keeps the page busy for 500 ms against a wait of 50 ms, so its answer comes about 450 ms too
    // late, while the second script is being awaited.
    const QString busy = QStringLiteral("(function () { var t = Date.now(); while (Date.now() - t < 500) {} return 'late'; })()");
    const QString scripts[] = {busy, QStringLiteral("'next'")};
    const int limits[] = {50, 10000};
    QVariant answers[2];
    for (int i = 0; i < 2; ++i) {
        // The first wait is meant to fail, and this keeps that failure from failing the test. The
        // expected text "late" is found because the failure message quotes the script.
        if (i == 0)
            EXPECT_NONFATAL_FAILURE(answers[i] = askPage(page, scripts[i], limits[i]), "late");
        else
            answers[i] = askPage(page, scripts[i], limits[i]);
    }
    EXPECT_FALSE(answers[0].isValid());
    EXPECT_EQ(answers[1].toString(), QStringLiteral("next"));
}

// A wait for the page outlasts one answer the page takes long over: the page held past what
// a single script is given (ten seconds), by a request it makes and waits on, is waited for
// to the wait's own end, and no failure is recorded on the way.
TEST_F(BridgeInWebEngine, AWaitForThePageOutlastsAnAnswerThePageTakesLongOver)
{
    kv::sim::RouteScript slow;
    slow.response = kv::sim::HttpResponse::text("ready");
    // One second more than the ten that run() allows a single script.
    slow.delayMs = 11000;
    box.script(QStringLiteral("/slow"), slow);
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // The 50 ms timer lets this script answer before the page blocks. The false makes the request
    // synchronous, so the page answers no other script until the reply is there.
    run(QStringLiteral("setTimeout(function () { var r = new XMLHttpRequest(); r.open('GET', '/slow', false); r.send();"
                       " window.slow = r.responseText; }, 50); 0"));
    // Each question is given all the time the wait has left, so one asked during the 11 second
    // block is still answered within the 60 seconds.
    EXPECT_TRUE(waitForPage(QStringLiteral("window.slow === 'ready'"), 60000)) << console();
}

TEST_F(BridgeInWebEngine, AHostileCallbackIdentifierCannotBreakOutOfTheReply)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // Pasted unescaped into a quoted argument, this identifier would close the string and run the
    // assignment to pwned; its final backslash would then escape the closing quote. The message is
    // built by hand so that the page picks the identifier, which has no colon because that would
    // split the argument list.
    run(QStringLiteral(R"(window.pwned = false;
        var id = 'x"); window.pwned = true; ("\\';
        EasyJS.__callbacks[id] = function (value) { window.got = value; };
        window.webkit.messageHandlers.NativeListener.postMessage('Native:' + encodeURIComponent('echo::') + ':'
            + encodeURIComponent('s:' + encodeURIComponent('v') + ':f:' + id));
        0)"));
    // The callback is found only if the identifier comes back unchanged, so this proves correct
    // escaping and not merely a reply that was dropped.
    ASSERT_TRUE(waitForPage(QStringLiteral("window.got === 'v'"))) << console();
    EXPECT_FALSE(run(QStringLiteral("window.pwned")).toBool());
}

TEST_F(BridgeInWebEngine, APageOfAnotherOriginReachesNoHandler)
{
    ASSERT_TRUE(load(foreign.baseUrl() + QStringLiteral("/foreign")));
    // The scripts are in every main-frame document, so the page could post: the listener drops it.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        int dropped = 0;
        for (const QString &line : log.lines())
            dropped += line.contains(QStringLiteral("not the box's page")) ? 1 : 0;
        return dropped == 2;
    })) << console();
    // Native does exist in the foreign page, so the calls were really made and it was the listener
    // that stopped them.
    EXPECT_EQ(run(QStringLiteral("window.foreignCall")).toString(), QStringLiteral("object"));
    EXPECT_TRUE(echoed.isEmpty());
    EXPECT_TRUE(sequence.isEmpty());
    // Gives a reply that should not exist the chance to arrive before its absence is checked.
    kv::test::drainEvents();
    EXPECT_FALSE(run(QStringLiteral("window.answered === true")).toBool());
}

TEST_F(BridgeInWebEngine, AFrameOfAnotherOriginReachesNothing)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/framed")));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.frameReport !== undefined"))) << console();
    const QString report = run(QStringLiteral("window.frameReport")).toString();
    // Only the first four entries are fixed. Whether the frame sees a transport is left open; what
    // counts is that nothing it sends gets through, as checked below.
    EXPECT_TRUE(report.startsWith(QStringLiteral("undefined,undefined,undefined,parent blocked"))) << report.toStdString();
    kv::test::drainEvents();
    EXPECT_TRUE(sequence.isEmpty());
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("KVJSListener_____"))) << "no message reached the listener";
}

TEST_F(BridgeInWebEngine, MessagesWithoutThePagesKeyAreDropped)
{
    ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page2")));
    // Posting straight to the port bypasses the page's own script, so the messages arrive without
    // the key.
    auto *port = bridge->findChild<KVJSMessagePort *>();
    ASSERT_NE(port, nullptr);
    const QString body = kv::test::pageMessage(QStringLiteral("Native"), QStringLiteral("seq:"),
                                               {{QStringLiteral("s"), QStringLiteral("forged")}});
    // Three cases: a well-formed body with no key, the same body behind 32 filler characters, and
    // an empty message.
    for (const QString &text : {body, QString(QString(32, u'0') + body), QString()}) {
        port->post(text);
        // Read right after post() returns, so the message must be dropped within the call itself.
        EXPECT_EQ(log.lines().last(), QStringLiteral("KVJSBridge: a message without the page's key is dropped"));
    }
    EXPECT_TRUE(sequence.isEmpty());
}

// The web channel offers the page everything the published object has, so it has nothing
// but post() beyond what every QObject carries.
TEST(BridgeMessagePort, PublishesOnlyPost)
{
    const QMetaObject &meta = KVJSMessagePort::staticMetaObject;
    // methodCount() includes inherited methods, and subtracting the offset leaves those declared
    // by the class itself. A new signal, slot or invokable method would raise the number and fail
    // here.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 1);
    EXPECT_EQ(meta.method(meta.methodOffset()).methodSignature(), QByteArray("post(QString)"));
    // These compare totals with QObject's, so a property or enumerator added by a class in between
    // would be noticed too.
    EXPECT_EQ(meta.propertyCount(), QObject::staticMetaObject.propertyCount());
    EXPECT_EQ(meta.enumeratorCount(), QObject::staticMetaObject.enumeratorCount());
}

} // namespace
