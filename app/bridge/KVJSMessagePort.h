#pragma once

#include <QObject>
#include <QString>

#include <functional>

// The one object the page's channel publishes. A web channel offers the page every slot,
// signal, property and invokable of what it publishes, so this object has nothing of its
// own but post(): the page's messages come in here and go straight to the receiver.
class KVJSMessagePort : public QObject
{
    Q_OBJECT

public:
    using Receiver = std::function<void(const QString &text)>;

    explicit KVJSMessagePort(Receiver receiver, QObject *parent = nullptr);

    Q_INVOKABLE void post(const QString &text);

private:
    Receiver m_receiver;
};
