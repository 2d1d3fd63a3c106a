/*
 * Keeps the table of operations a native object offers and builds the arguments they receive. Both
 * addOperation() overloads go through add(), which checks an entry before it joins the table;
 * selectors() and operation() then read the table in the order of adding.
 */
#include "app/bridge/KVJSInterface.h"

#include "platform/core/SystemLog.h"

// The flag, not the string, marks a text, so an empty or null value still counts as one.
KVJSArgument KVJSArgument::text(QString value)
{
    KVJSArgument argument;
    argument.m_isText = true;
    argument.m_text = std::move(value);
    return argument;
}

KVJSArgument KVJSArgument::function(KVJSDataFunctionPtr value)
{
    KVJSArgument argument;
    argument.m_function = std::move(value);
    return argument;
}

KVJSInterface::KVJSInterface(QString className)
    : m_className(std::move(className))
{
}

KVJSInterface::~KVJSInterface() = default;

bool KVJSInterface::addOperation(const QString &selector, int parameterCount, KVJSOperation::Action action)
{
    return add(KVJSOperation{selector, parameterCount, std::move(action)});
}

// A lambda that returns a QString also converts to Action, which makes a bare one ambiguous; pass
// a ValueAction object.
bool KVJSInterface::addOperation(const QString &selector, int parameterCount, KVJSOperation::ValueAction action)
{
    return add(KVJSOperation{selector, parameterCount, std::move(action)});
}

bool KVJSInterface::add(KVJSOperation operation)
{
    // "download::" has two colons and so needs a count of 2. The method is called through this
    // because the parameter hides its name.
    if (operation.selector.isEmpty() || operation.selector.count(u':') != operation.parameterCount
        || this->operation(operation.selector)) {
        kv::SystemLog::write(QStringLiteral("KVJSInterface: %1 cannot offer the operation %2 with %3 parameters")
                                 .arg(m_className, operation.selector)
                                 .arg(operation.parameterCount));
        return false;
    }
    m_operations.append(std::move(operation));
    return true;
}

QStringList KVJSInterface::selectors() const
{
    QStringList names;
    names.reserve(m_operations.size());
    for (const KVJSOperation &operation : m_operations)
        names.append(operation.selector);
    return names;
}

// The pointer leads into the table, so a later addOperation() may invalidate it.
const KVJSOperation *KVJSInterface::operation(const QString &selector) const
{
    for (const KVJSOperation &operation : m_operations) {
        if (operation.selector == selector)
            return &operation;
    }
    return nullptr;
}
