#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <memory>
#include <vector>

namespace kv {

// The computer's network interfaces and its default IPv4 gateway. The Linux source lists
// the interfaces with getifaddrs, reads each one's live flags and broadcast address through
// a control socket and takes the gateway from the kernel's routing table; tests install a
// source built from fixture lists.
class NetworkInterfaceSource
{
public:
    // One address of one interface, in the system's order. Aliases keep their label
    // ("eth0:1"); entries of other families (link layer, ...) have a null address.
    struct Entry
    {
        QByteArray name;
        int family = 0; // AF_INET, AF_INET6, AF_PACKET, ...
        QHostAddress address;
    };

    struct Gateway
    {
        enum class Status {
            Unreadable, // the routing table could not be read
            Empty,      // the table holds no IPv4 route at all
            NoDefault,  // no IPv4 default route with a gateway
            Found,
        };
        Status status = Status::Unreadable;
        QHostAddress address;     // when Found
        QByteArray interfaceName; // when Found: the interface the default route leaves by
    };

    // Reads details of one interface at a time, live: an interface listed a moment ago may
    // be gone by the time its details are asked for, and then the answer is false.
    class Control
    {
    public:
        virtual ~Control() = default;
        // IFF_* flags of the interface; false (with errno in `error`) when they cannot be read.
        virtual bool flags(const QByteArray &name, unsigned &flags, int &error) = 0;
        // The IPv4 broadcast address; false when the interface has none or cannot be read.
        virtual bool broadcastAddress(const QByteArray &name, QHostAddress &address, int &error) = 0;
    };

    virtual ~NetworkInterfaceSource() = default;

    // nullptr (errno in `error`) when no control channel can be opened.
    virtual std::unique_ptr<Control> openControl(int &error) = 0;
    // False (errno in `error`) when the list cannot be read.
    virtual bool interfaces(std::vector<Entry> &entries, int &error) = 0;
    virtual Gateway defaultGateway() = 0;

    static NetworkInterfaceSource &current();
    // nullptr restores the Linux source.
    static void setCurrent(NetworkInterfaceSource *source);
};

} // namespace kv
