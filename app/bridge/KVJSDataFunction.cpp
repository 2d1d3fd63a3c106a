/*
 * Turns an answer into a script and evaluates it in the view. The execute variants narrow down to
 * executeWithParams(), which builds the script at once and then runs or posts the sending step.
 * That step looks the view up again when it runs, because view and page may have changed
 * meanwhile.
 */
#include "app/bridge/KVJSDataFunction.h"

#include "app/bridge/KVJSWireFormat.h"
#include "app/bridge/ScriptHost.h"

#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/JsonText.h"

KVJSDataFunction::KVJSDataFunction(QString funcID, std::weak_ptr<ScriptHost> host)
    : funcID(std::move(funcID))
    , m_host(std::move(host))
{
}

void KVJSDataFunction::execute(CompletionHandler completionHandler) const
{
    executeWithParam(QVariant(), std::move(completionHandler));
}

// A valid list is wrapped as well, so it reaches the callback as one JSON text and not as several
// arguments.
void KVJSDataFunction::executeWithParam(const QVariant &param, CompletionHandler completionHandler) const
{
    if (!param.isValid())
        executeWithParams(std::nullopt, std::move(completionHandler));
    else
        executeWithParams(QVariantList{param}, std::move(completionHandler));
}

QString KVJSDataFunction::replyScript(const QString &funcID, bool removeAfterExecute,
                                      const std::optional<QVariantList> &params)
{
    // The encoding reads UTF-8, which is what the JSON writer gives.
    QList<QByteArray> utf8;
    // No list and an empty list give the same script, for example EasyJS.invokeCallback("cb1",
    // false); for the id cb1.
    if (params) {
        utf8.reserve(params->size());
        for (const QVariant &param : *params)
            utf8.append(kv::jsonUtf8(param));
    }
    return KVJSWireFormat::replyScriptFromUtf8(funcID, removeAfterExecute, utf8);
}

void KVJSDataFunction::executeWithParams(const std::optional<QVariantList> &params,
                                         CompletionHandler completionHandler) const
{
    // The script is built on the answering thread; only the evaluation needs the main one.
    QString script = replyScript(funcID, removeAfterExecute, params);
    // The step owns copies of all it uses, so this object may be gone by the time a posted step
    // runs. It is mutable so that the completion handler can be moved out.
    auto send = [host = m_host, script = std::move(script), completionHandler = std::move(completionHandler)]() mutable {
        const std::shared_ptr<ScriptHost> view = host.lock();
        if (!view)
            return;
        if (!view->showsBoxPage()) {
            kv::SystemLog::write(QStringLiteral("KVJSDataFunction: the page left the box's site; the answer is dropped"));
            return;
        }
        view->evaluate(script, std::move(completionHandler));
    };
    // An answer given on the main thread is evaluated at once and can overtake one that is posted
    // and still waiting.
    if (kv::MainQueue::isMainThread())
        send();
    else
        kv::MainQueue::post(std::move(send));
}
