/*
 * Passes each posted text to the receiver, or drops it without one.
 */
#include "app/bridge/KVJSMessagePort.h"

KVJSMessagePort::KVJSMessagePort(Receiver receiver, QObject *parent)
    : QObject(parent)
    , m_receiver(std::move(receiver))
{
}

void KVJSMessagePort::post(const QString &text)
{
    if (m_receiver)
        m_receiver(text);
}
