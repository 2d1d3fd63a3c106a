#pragma once

#include "app/bridge/KVJSInterface.h"
#include "app/bridge/ScriptHost.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>

#include <unistd.h>
#include <ostream>
#include <utility>

// Failures show texts as texts.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace kv::test {

// A view that records the scripts the bridge evaluates in it and answers each with a set
// result or error.
class RecordingScriptHost : public ScriptHost
{
public:
    explicit RecordingScriptHost(QUrl url = {})
        : url(std::move(url))
    {
    }

    void evaluate(const QString &script, Completion completion) override
    {
        scripts.append(script);
        onMainThread.append(kv::MainQueue::isMainThread());
        if (completion)
            completion(result, error);
    }
    QUrl currentUrl() const override { return url; }

    QUrl url;
    QStringList scripts;
    QList<bool> onMainThread;
    QVariant result;
    std::optional<kv::Error> error;
};

// Points the box's web domain at `origin` for as long as it lives.
class BoxSite
{
public:
    explicit BoxSite(const QString &origin)
    {
        for (const char *key : {"servers/operator.stream.test", "servers/operator.stream.production",
                                "servers/maker.web.test", "servers/maker.web.production"})
            KVConfig::instance().setValue(QString::fromLatin1(key), origin);
    }
    ~BoxSite() { KVConfig::instance().reset(); }
    BoxSite(const BoxSite &) = delete;
    BoxSite &operator=(const BoxSite &) = delete;
};

// What the page's encodeURIComponent makes of a text.
inline QString pageEncode(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}

// The message body the page's EasyJS.call posts: pairs of "s" and a text or "f" and a
// callback identifier.
inline QString pageMessage(const QString &object, const QString &selector,
                           const QList<std::pair<QString, QString>> &pairs = {})
{
    QString text = object + u':' + pageEncode(selector);
    if (!pairs.isEmpty()) {
        QStringList list;
        for (const auto &[type, value] : pairs) {
            list.append(type);
            list.append(type == u"s" ? pageEncode(value) : value);
        }
        text += u':' + pageEncode(list.join(u':'));
    }
    return text;
}

// One operation call as a handler saw it: "f:<id>", "s:<text>" or "-" per argument.
inline QString describe(const KVJSArguments &arguments)
{
    QStringList parts;
    for (const KVJSArgument &argument : arguments) {
        if (argument.isFunction())
            parts.append(QStringLiteral("f:") + argument.functionValue()->funcID);
        else if (argument.isText())
            parts.append(QStringLiteral("s:") + argument.textValue());
        else
            parts.append(QStringLiteral("-"));
    }
    return parts.join(u'|');
}

} // namespace kv::test

// Opens a suite that runs QtWebEngine. Normal build only: QtWebEngine's Chromium deletes some of
// its own objects through a mismatched type and keeps allocations past exit, which
// AddressSanitizer stops the process for; the code around the engine runs under the
// sanitizers in the suites that use a recording view instead. As root the renderer cannot
// sandbox itself, so the test's environment must say so (ctest's does).
#if defined(KV_ADDRESS_SANITIZER)
#define KV_REQUIRE_WEBENGINE() GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer"
#else
#define KV_REQUIRE_WEBENGINE()                                                                                         \
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))                                \
    GTEST_FAIL() << "as root, QtWebEngine needs QTWEBENGINE_DISABLE_SANDBOX=1 (ctest sets it)"
#endif

namespace kv::test {

// Loads the address into the page; whether it loaded within the time.
inline bool loadPage(QWebEnginePage *page, const QUrl &url, int timeoutMs = 20000)
{
    bool finished = false;
    bool ok = false;
    const auto connection = QObject::connect(page, &QWebEnginePage::loadFinished, page, [&](bool success) {
        finished = true;
        ok = success;
    });
    page->load(url);
    const bool done = waitUntil([&] { return finished; }, timeoutMs);
    QObject::disconnect(connection);
    return done && ok;
}

// Runs a script in the page's main world; its result, none when none came in time. A page
// busy past the limit still answers later: the answer lands in what the callback holds, not in
// this call's frame, long gone by then.
inline std::optional<QVariant> answerInPage(QWebEnginePage *page, const QString &script, int timeoutMs)
{
    struct Answer
    {
        bool done = false;
        QVariant result;
    };
    const auto answer = std::make_shared<Answer>();
    page->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant &value) {
        answer->result = value;
        answer->done = true;
    });
    if (!waitUntil([&] { return answer->done; }, timeoutMs))
        return std::nullopt;
    return answer->result;
}

// Runs a script in the page's main world; its result (invalid, and a failure, when none came
// in time).
inline QVariant runInPage(QWebEnginePage *page, const QString &script, int timeoutMs = 10000)
{
    const std::optional<QVariant> answer = answerInPage(page, script, timeoutMs);
    EXPECT_TRUE(answer.has_value()) << script.left(200).toStdString();
    return answer.value_or(QVariant());
}

// Waits until `condition`, a script, holds in the page. The page may take its time over an
// answer (a busy page, or a busy machine): each is awaited for as long as the wait has left,
// and only the wait as a whole can run out.
inline bool waitForPageCondition(QWebEnginePage *page, const QString &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    return waitUntil([&] {
        const std::optional<QVariant> answer = answerInPage(page, condition, int(std::max<qint64>(1, deadline.remainingTime())));
        return answer && answer->toBool();
    }, timeoutMs);
}

} // namespace kv::test
