#include "tests/sim/SimTransferTrialPage.h"

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QJSValue>
#include <QJsonDocument>
#include <QThread>

namespace kv::test::trial {

namespace trial_page {

const char *const kScript = KV_SOURCE_DIR "/sim/box/web/myspace.js";

// What the script touches as it loads: the window it registers itself on (the engine's global
// object), the browser's languages (English), the address's query (empty) and the document,
// which it only asks to tell it when it is loaded. Its drawing is all behind that, never told.
const char *const kBrowser = R"(
var navigator = { languages: ['en-US'] };
var location = { search: '' };
var document = { addEventListener: function () {} };
function addEventListener() {}
)";

struct Page
{
    QJSEngine engine;
    QJSValue kvPage;
    QString problem; // why the page is not there to ask
    QThread *thread = QThread::currentThread();

    Page()
    {
        engine.globalObject().setProperty(QStringLiteral("window"), engine.globalObject());
        if (!ran(engine.evaluate(QString::fromLatin1(kBrowser), QStringLiteral("browser stand-ins")), QStringLiteral("the stand-ins")))
            return;
        QFile file(QString::fromUtf8(kScript));
        if (!file.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("the page's script %1 could not be read: %2").arg(file.fileName(), file.errorString());
            return;
        }
        const QString script = QString::fromUtf8(file.readAll());
        if (!ran(engine.evaluate(script, file.fileName()), QStringLiteral("the page's script")))
            return;
        kvPage = engine.globalObject().property(QStringLiteral("kvPage"));
        if (!kvPage.isObject())
            problem = QStringLiteral("the page's script registered no kvPage");
    }

    // Whether `value`, what running something gave, is no exception; else the problem says it.
    bool ran(const QJSValue &value, const QString &what)
    {
        if (!value.isError() && !engine.hasError())
            return true;
        const QJSValue error = value.isError() ? value : engine.catchError();
        problem = QStringLiteral("%1 threw at line %2: %3")
                      .arg(what)
                      .arg(error.property(QStringLiteral("lineNumber")).toInt())
                      .arg(error.toString());
        return false;
    }

    QString call(const QString &name, const QJSValueList &args, QString *outProblem)
    {
        if (QThread::currentThread() != thread)
            problem = QStringLiteral("the page was asked from a thread other than the one it was made in");
        if (!problem.isEmpty()) {
            *outProblem = problem;
            return {};
        }
        const QJSValue result = kvPage.property(name).call(args);
        if (!ran(result, QStringLiteral("kvPage.") + name)) {
            *outProblem = problem;
            problem.clear(); // that question's, not the page's
            return {};
        }
        if (!result.isString()) {
            *outProblem = QStringLiteral("kvPage.%1 gave no words: %2").arg(name, result.toString());
            return {};
        }
        return result.toString();
    }
};

// Made at the first question, kept for the process: loading the script is the costly part.
// Deleted as the application object ends, on the thread that made it: the engine keeps its
// objects in memory of its own, where the leak checker, never looking, would find every object
// they hold lost if the engine outlived the process's end.
Page *g_page = nullptr;

Page &page()
{
    if (!g_page) {
        g_page = new Page;
        qAddPostRoutine([] {
            delete g_page;
            g_page = nullptr;
        });
    }
    return *g_page;
}

} // namespace trial_page

QString TrialPage::stateText(const QJsonObject &row, QString *problem)
{
    trial_page::Page &page = trial_page::page();
    // The row as the page hears it: JSON text, parsed by the page's engine.
    const QJSValue parsed = page.engine.globalObject()
                                .property(QStringLiteral("JSON"))
                                .property(QStringLiteral("parse"))
                                .call({QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact))});
    return page.call(QStringLiteral("stateText"), {parsed}, problem);
}

QString TrialPage::text(const QString &key, const QStringList &args, QString *problem)
{
    QJSValueList values{key};
    for (const QString &arg : args)
        values.append(arg);
    return trial_page::page().call(QStringLiteral("t"), values, problem);
}

} // namespace kv::test::trial
