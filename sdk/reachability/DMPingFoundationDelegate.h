#pragma once

#include "platform/core/Error.h"

#include <QByteArray>

#include <memory>

class DMPingFoundation;

// Receiver of the echo engine's events. Every operation is optional: the defaults do
// nothing.
class DMPingFoundationDelegate
{
public:
    virtual ~DMPingFoundationDelegate() = default;

    // The socket is open and ready to send.
    virtual void pingFoundationDidStartWithAddress(const std::shared_ptr<DMPingFoundation> &, const QByteArray &) {}
    // The engine has stopped for good.
    virtual void pingFoundationDidFailWithError(const std::shared_ptr<DMPingFoundation> &, const kv::Error &) {}
    virtual void pingFoundationDidSendPacket(const std::shared_ptr<DMPingFoundation> &, const QByteArray &, quint16) {}
    virtual void pingFoundationDidFailToSendPacket(const std::shared_ptr<DMPingFoundation> &, const QByteArray &, quint16,
                                                   const kv::Error &)
    {
    }
    virtual void pingFoundationDidReceivePingResponsePacket(const std::shared_ptr<DMPingFoundation> &, const QByteArray &,
                                                            quint16)
    {
    }
    virtual void pingFoundationDidReceiveUnexpectedPacket(const std::shared_ptr<DMPingFoundation> &, const QByteArray &) {}
};
