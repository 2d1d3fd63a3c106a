#pragma once

#include <QString>

// Answers questions about the computer's own IPv4 network, without state; safe from any
// thread at once.
class DMIPAddressManager
{
public:
    // Despite its name this answers a broadcast address, which is what the login sends to
    // the box as the client address: the broadcast address of the first up IPv4 interface;
    // else the default gateway with its last part replaced by 255; the empty text when
    // neither is found; a null text only when no control socket can be opened.
    static QString getGatewayIPAddress();
    // The IPv4 default gateway; "192.168.0.1" when the routing table cannot be read; a null
    // text when there is no IPv4 default route.
    static QString nextGetGatewayIPAddress();
    // The last IPv4 address of the configured interface (setting network/localInterface;
    // empty means the interface of the default route), else "127.0.0.1".
    static QString localIP();
};
