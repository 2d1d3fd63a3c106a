/*
 * Runs the native operation that a page message names and sends back what it returns.
 * userContentController() checks the handler name and the current page, decodes the body, finds
 * the object and its operation, matches the arguments and calls the handler. Callback arguments
 * carry a weak reference to the host, so they can answer later; a returned text goes out through
 * sendReturnValue(). The same interface list feeds injectionScript(), which tells the page what it
 * can call, and the lookup of each message.
 */
#include "app/bridge/KVJSListener.h"

#include "app/bridge/KVJSWireFormat.h"

#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"

// Both page scripts spell this name out as NativeListener, and the channel publishes the port
// under it, so a change here must be made there too.
const QString KVJSListener::handlerName = QStringLiteral("NativeListener");

namespace {

void refuse(const QString &text)
{
    kv::SystemLog::write(text);
}

// The page's side, written to run in any page: it defines EasyJS only where there is none,
// so a second run in one document leaves the first one's callbacks in place.
const char16_t kBootstrapScript[] = uR"JS(;(function () {
    if (window.EasyJS) {
        return;
    }
    window.EasyJS = {
        __callbacks: {},
        __events: {},

        mount: function (funcName, handler) {
            EasyJS.__events[funcName] = handler;
        },

        invokeJS: function (funcID, paramsJson) {
            var handler = EasyJS.__events[funcID];
            if (typeof handler === 'function') {
                var value = paramsJson;
                try {
                    var parsed = JSON.parse(paramsJson);
                    if (typeof parsed === 'object') {
                        value = parsed;
                    }
                } catch (error) {
                    console.log(error);
                }
                return handler(value);
            }
            console.log(funcID + '函数未定义');
        },

        invokeCallback: function (cbID, removeAfterExecute) {
            var args = Array.prototype.slice.call(arguments, 2);
            for (var i = 0; i < args.length; i++) {
                args[i] = decodeURIComponent(args[i]);
            }
            var callback = EasyJS.__callbacks[cbID];
            if (removeAfterExecute) {
                EasyJS.__callbacks[cbID] = undefined;
            }
            if (typeof callback === 'function') {
                return callback.apply(null, args);
            }
        },

        call: function (obj, functionName, args) {
            var pairs = [];
            for (var i = 0; i < args.length; i++) {
                if (typeof args[i] === 'function') {
                    var cbID = '__cb' + new Date().getTime() + Math.random();
                    EasyJS.__callbacks[cbID] = args[i];
                    pairs.push('f');
                    pairs.push(cbID);
                } else {
                    pairs.push('s');
                    pairs.push(encodeURIComponent(args[i]));
                }
            }
            var text = obj + ':' + encodeURIComponent(functionName);
            if (pairs.length > 0) {
                text += ':' + encodeURIComponent(pairs.join(':'));
            }
            window.webkit.messageHandlers.NativeListener.postMessage(text);
            var returned = EasyJS.retValue;
            EasyJS.retValue = undefined;
            if (returned) {
                return decodeURIComponent(returned);
            }
        },

        inject: function (obj, methods) {
            window[obj] = {};
            var target = window[obj];
            methods.forEach(function (method) {
                target[method.replace(/:/g, '')] = function () {
                    return EasyJS.call(obj, method, Array.prototype.slice.call(arguments));
                };
            });
        }
    };
})();
)JS";

} // namespace

KVJSListener::KVJSListener(std::shared_ptr<ScriptHost> host)
    : m_host(std::move(host))
{
}

KVJSListener::~KVJSListener() = default;

// Lookups use the new list from the next message on, but an injection script built earlier still
// describes the old one.
void KVJSListener::setJavascriptInterfaces(Interfaces interfaces)
{
    m_interfaces = std::move(interfaces);
}

// With a repeated name the first entry wins. An entry without an object gives nullptr, just like
// an unknown name.
std::shared_ptr<KVJSInterface> KVJSListener::interfaceNamed(const QString &name) const
{
    for (const auto &[objectName, object] : m_interfaces) {
        if (objectName == name)
            return object;
    }
    return nullptr;
}

QString KVJSListener::bootstrapScript()
{
    return QString::fromUtf16(kBootstrapScript);
}

// An object "kv" with the selectors "download::" and "list" gives EasyJS.inject("kv",
// ["download::", "list"]);. The page then has kv.download and kv.list, whose calls still send the
// full selector with its colons. A null object gives an empty list, so its page object exists but
// has no functions.
QString KVJSListener::injectionScript() const
{
    QString script;
    for (const auto &[objectName, object] : m_interfaces) {
        QStringList quoted;
        if (object) {
            for (const QString &selector : object->selectors())
                quoted.append(KVJSWireFormat::scriptStringLiteral(selector));
        }
        script += QStringLiteral("EasyJS.inject(") + KVJSWireFormat::scriptStringLiteral(objectName)
            + QStringLiteral(", [") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]);");
    }
    return script;
}

// Each check ends the call on failure, so the handler runs only after all of them have passed. The
// page gets no sign of a refusal; the reason is in the log.
void KVJSListener::userContentController(const QString &name, const QString &body)
{
    kv::SystemLog::write(QStringLiteral("KVJSListener_____%1").arg(name));
    if (name != handlerName)
        return;
    if (!m_host || !m_host->showsBoxPage()) {
        // Scripts are in every page the view reaches; only the box's own may use them.
        refuse(QStringLiteral("KVJSListener: a message from %1, which is not the box's page, is dropped")
                   .arg(m_host ? m_host->currentUrl().adjusted(QUrl::RemovePath | QUrl::RemoveQuery
                                                               | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                                     .toString()
                               : QStringLiteral("no view")));
        return;
    }

    // Filled in by decodeMessage() when it returns nothing; it serves the log line alone.
    QString error;
    const std::optional<KVJSMessage> message = KVJSWireFormat::decodeMessage(body, &error);
    if (!message) {
        refuse(QStringLiteral("KVJSListener: a malformed message is dropped: %1").arg(error));
        return;
    }

    // The local shared pointer keeps the object, and with it the table that operation points into,
    // alive while the handler runs, even if the handler destroys this listener.
    const std::shared_ptr<KVJSInterface> object = interfaceNamed(message->objectName);
    const KVJSOperation *operation = object ? object->operation(message->selector) : nullptr;
    const QString className = object ? object->className() : QStringLiteral("(null)");
    // Zero parameters with an argument list gets its own text here; the count comparison further
    // down covers operations that do take parameters.
    if (operation && operation->parameterCount == 0 && message->hasArguments) {
        refuse(QStringLiteral("*** -[%1 %2]: %3")
                   .arg(className, message->selector, QStringLiteral("oc的交互方法不带参数，但是js调用的方法传了参数")));
        return;
    }
    if (!operation) {
        refuse(QStringLiteral("*** -[%1 %2]:%3")
                   .arg(className, message->selector, QStringLiteral("method signature argument cannot be nil")));
        return;
    }

    // Starts with one empty argument per parameter. A message without an argument list skips the
    // filling below, so an operation with two parameters still runs and receives two empty
    // arguments.
    KVJSArguments arguments(operation->parameterCount);
    if (message->hasArguments) {
        // A list that is sent must match exactly: two arguments for "download:" are refused, and
        // so is one for "download::".
        if (message->arguments.size() != operation->parameterCount) {
            refuse(QStringLiteral("*** -[%1 %2]: oc的交互方法参数个数%3，js调用方法时传参个数%4")
                       .arg(className, message->selector)
                       .arg(operation->parameterCount)
                       .arg(message->arguments.size()));
            return;
        }
        for (qsizetype i = 0; i < message->arguments.size(); ++i) {
            const KVJSMessage::Argument &argument = message->arguments[i];
            switch (argument.kind) {
            case KVJSMessage::Argument::Kind::Function:
                // The callback id goes on as the page made it. The host is handed over as a weak
                // pointer, so a callback that an operation keeps does not keep the view.
                arguments[i] = KVJSArgument::function(std::make_shared<KVJSDataFunction>(argument.value, m_host));
                break;
            case KVJSMessage::Argument::Kind::Text:
                arguments[i] = KVJSArgument::text(argument.value);
                break;
            // The slot keeps its empty argument, so the ones after it stay in position.
            case KVJSMessage::Argument::Kind::Empty:
                break;
            }
        }
    }

    // An operation without a value ends here and leaves EasyJS.retValue untouched.
    if (const auto *action = std::get_if<KVJSOperation::Action>(&operation->handler)) {
        (*action)(arguments);
        return;
    }
    // The operation may close the view and with it this listener; the answer then has nowhere to go.
    std::weak_ptr<ScriptHost> host = m_host;
    // From this call on only locals are used, since this listener may no longer exist.
    const QString returned = std::get<KVJSOperation::ValueAction>(operation->handler)(arguments);
    sendReturnValue(std::move(host), returned);
}

// Static, so that it needs nothing from a listener the operation may have destroyed. The script is
// built before any posting, so the lambda does not depend on the returned reference.
void KVJSListener::sendReturnValue(std::weak_ptr<ScriptHost> host, const QString &returned)
{
    auto send = [host = std::move(host), script = KVJSWireFormat::returnValueScript(returned)] {
        const std::shared_ptr<ScriptHost> view = host.lock();
        // Checked anew, because the operation itself may have closed the view or led it to another
        // site.
        if (!view || !view->showsBoxPage())
            return;
        view->evaluate(script, {});
    };
    // On the main thread the evaluation is requested before this returns; otherwise the lambda
    // waits in the main queue with its own copy of the script.
    if (kv::MainQueue::isMainThread())
        send();
    else
        kv::MainQueue::post(std::move(send));
}
