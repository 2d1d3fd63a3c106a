#pragma once

#include "platform/core/Error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class ScriptHost;

// One callback the page passed to a native operation. Answering it evaluates
// EasyJS.invokeCallback(...) in the page that made the call, on the main thread. The
// operation that receives it may keep it and answer from any thread.
class KVJSDataFunction
{
public:
    // The script's result and, when the evaluation could not take place, an error.
    using CompletionHandler = std::function<void(const QVariant &result, const std::optional<kv::Error> &error)>;

    KVJSDataFunction(QString funcID, std::weak_ptr<ScriptHost> host);

    QString funcID;
    // Whether the page drops the callback after this answer. Nothing sets it, so the page
    // keeps every callback.
    bool removeAfterExecute = false;

    void execute(CompletionHandler completionHandler = {}) const;
    // One parameter; nil (an invalid QVariant) answers with no parameters at all.
    void executeWithParam(const QVariant &param, CompletionHandler completionHandler = {}) const;
    // The parameters in order; nullopt answers with none. The completion runs only when the
    // answer reached a page: not when the view is gone, nor when it has left the box's page.
    void executeWithParams(const std::optional<QVariantList> &params, CompletionHandler completionHandler = {}) const;

    // The reply script for these parameters, each turned into text as the page expects.
    static QString replyScript(const QString &funcID, bool removeAfterExecute, const std::optional<QVariantList> &params);

private:
    std::weak_ptr<ScriptHost> m_host;
};

using KVJSDataFunctionPtr = std::shared_ptr<KVJSDataFunction>;
