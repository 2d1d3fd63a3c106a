#pragma once

#include "app/bridge/KVJSInterface.h"
#include "app/bridge/ScriptHost.h"

#include <QList>
#include <QPair>
#include <QString>

#include <memory>

// Receives the page's script messages for one web view and runs the operation each names.
// A message runs only while the view shows the box's own page, only an operation of the
// named object's table, and only with the arguments that operation takes; anything else
// is dropped with a log line and no answer. A value an operation returns goes to
// EasyJS.retValue of the same page, where the page's next bridge call reads it.
class KVJSListener
{
public:
    // Page object name and the native object that serves it, in the order the page objects
    // are made.
    using Interfaces = QList<QPair<QString, std::shared_ptr<KVJSInterface>>>;

    // The name of the page's message handler (window.webkit.messageHandlers.NativeListener).
    static const QString handlerName;

    explicit KVJSListener(std::shared_ptr<ScriptHost> host);
    ~KVJSListener();

    KVJSListener(const KVJSListener &) = delete;
    KVJSListener &operator=(const KVJSListener &) = delete;

    const Interfaces &javascriptInterfaces() const { return m_interfaces; }
    void setJavascriptInterfaces(Interfaces interfaces);

    // The view this listener answers into. Callbacks made from its messages hold it weakly.
    const std::shared_ptr<ScriptHost> &host() const { return m_host; }

    // One script message of the handler `name`, on the main thread.
    void userContentController(const QString &name, const QString &body);

    // The page's side of the bridge: defines window.EasyJS once per document.
    static QString bootstrapScript();
    // EasyJS.inject("<name>", ["<selector>", ...]); for each page object, in order.
    QString injectionScript() const;

private:
    std::shared_ptr<KVJSInterface> interfaceNamed(const QString &name) const;
    static void sendReturnValue(std::weak_ptr<ScriptHost> host, const QString &returned);

    std::shared_ptr<ScriptHost> m_host;
    Interfaces m_interfaces;
};
