#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The computer's network interfaces as the identity operations need them: name, loopback
// flag, hardware address and IPv4 addresses, plus the interface the IPv4 default route
// leaves by. The process's source reads the system (QNetworkInterface and the routing
// table); tests install one built from a fixture.
class KVComputerInterfaces
{
public:
    struct Interface
    {
        QString name;
        bool isLoopback = false;
        QByteArray hardwareAddress; // raw bytes; empty when the interface has none
        QList<QString> ipv4Addresses; // dotted, in the system's order
    };

    virtual ~KVComputerInterfaces() = default;
    virtual QList<Interface> interfaces() = 0;
    // Empty when there is no IPv4 default route or the table cannot be read.
    virtual QString defaultRouteInterface() = 0;

    // The interface that stands for the computer: the one named by the setting
    // network/localInterface, else the one of the default route, else the first
    // non-loopback interface with a hardware address; nothing when none of them exists.
    static std::optional<Interface> identityInterface();

    static std::shared_ptr<KVComputerInterfaces> current();
    // nullptr restores the system's source.
    static void install(std::shared_ptr<KVComputerInterfaces> source);
};
