#pragma once

#include "app/bridge/KVJSDataFunction.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <variant>

// One argument of a page call: a text for each "s" the page sent, a callback for each "f",
// empty for a parameter the page left out or sent with a type the bridge does not know.
class KVJSArgument
{
public:
    KVJSArgument() = default;
    static KVJSArgument text(QString value);
    static KVJSArgument function(KVJSDataFunctionPtr value);

    bool isEmpty() const { return !m_isText && !m_function; }
    bool isText() const { return m_isText; }
    bool isFunction() const { return m_function != nullptr; }
    // The text (null unless isText()) and the callback (nullptr unless isFunction()).
    const QString &textValue() const { return m_text; }
    const KVJSDataFunctionPtr &functionValue() const { return m_function; }

private:
    bool m_isText = false;
    QString m_text;
    KVJSDataFunctionPtr m_function;
};

using KVJSArguments = QList<KVJSArgument>;

// One native operation the page may call: its selector as the page names it ("download::",
// one colon per parameter), its parameter count, and what it does. A handler gets exactly
// `parameterCount` arguments. An operation that returns a value returns a text; a null
// text is "no object".
struct KVJSOperation
{
    using Action = std::function<void(const KVJSArguments &)>;
    using ValueAction = std::function<QString(const KVJSArguments &)>;

    QString selector;
    int parameterCount = 0;
    std::variant<Action, ValueAction> handler;

    bool returnsValue() const { return std::holds_alternative<ValueAction>(handler); }
};

// A native object that serves one page object: an explicit table of operations. The page
// object gets a function for each of them, in table order, and a call reaches only an
// operation of the table.
class KVJSInterface
{
public:
    explicit KVJSInterface(QString className);
    virtual ~KVJSInterface();

    KVJSInterface(const KVJSInterface &) = delete;
    KVJSInterface &operator=(const KVJSInterface &) = delete;

    // The name the refusal texts give the object.
    const QString &className() const { return m_className; }

    // Adds an operation; false (and nothing added) for a selector already in the table, or
    // one whose colons do not match the parameter count.
    bool addOperation(const QString &selector, int parameterCount, KVJSOperation::Action action);
    bool addOperation(const QString &selector, int parameterCount, KVJSOperation::ValueAction action);

    const QList<KVJSOperation> &operations() const { return m_operations; }
    QStringList selectors() const;
    // The operation of that selector, or nullptr.
    const KVJSOperation *operation(const QString &selector) const;

private:
    bool add(KVJSOperation operation);

    QString m_className;
    QList<KVJSOperation> m_operations;
};
