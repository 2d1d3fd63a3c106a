#pragma once

#include "platform/core/NetworkInterfaceSource.h"
#include "platform/core/ReachabilitySource.h"

// The embedded world's own network, as the client's network checks see it while the world
// runs inside the process. The world lives on 127.0.0.0/8 and needs nothing of the
// computer's network, so a computer with only its loopback interface (no default route: a
// laptop with its Wi-Fi off, an offline container) must still open the world's box. The
// checks (the gateway the private service starts from, the client address of the box's
// login, the internet watcher of the device manager) therefore ask the world:
// - the route table: the computer's default route when it has one, so the computer's
//   identity and addresses stay its own; else the world's own, through 127.0.0.1 on "lo",
//   which then stands for the computer where its identity is asked for (the box's access
//   token names the computer by it);
// - reachability: the internet (the any-address) is always reachable, since the world's
//   cloud answers on 127.0.0.1; every other address and host name as the computer sees it.
// The interface list and its details stay the computer's. Installed for the life of the
// object over the sources current at its making, which come back when it goes; a real box
// never meets it. The two sources themselves are never freed: a thread that took one while
// the world ran (the device manager's queue weighing a network change) may still ask it as
// the world ends, and the process may end then without waiting for that thread (its X display
// gone).
class KVEmbeddedNetwork
{
public:
    KVEmbeddedNetwork();
    ~KVEmbeddedNetwork();
    KVEmbeddedNetwork(const KVEmbeddedNetwork &) = delete;
    KVEmbeddedNetwork &operator=(const KVEmbeddedNetwork &) = delete;

    // The world's default gateway, where its cloud listens.
    static constexpr const char *kWorldGateway = "127.0.0.1";
    static constexpr const char *kWorldInterface = "lo";

    class Interfaces final : public kv::NetworkInterfaceSource
    {
    public:
        explicit Interfaces(kv::NetworkInterfaceSource &computer) : m_computer(computer) {}
        std::unique_ptr<Control> openControl(int &error) override { return m_computer.openControl(error); }
        bool interfaces(std::vector<Entry> &entries, int &error) override { return m_computer.interfaces(entries, error); }
        Gateway defaultGateway() override;

    private:
        kv::NetworkInterfaceSource &m_computer;
    };

    class Reachability final : public kv::ReachabilitySource
    {
    public:
        explicit Reachability(kv::ReachabilitySource &computer) : m_computer(computer) {}
        kv::ReachabilityTargetPtr createWithAddress(const sockaddr *address) override;
        kv::ReachabilityTargetPtr createWithName(const QByteArray &utf8HostName) override
        {
            return m_computer.createWithName(utf8HostName);
        }

    private:
        kv::ReachabilitySource &m_computer;
    };

private:
    kv::NetworkInterfaceSource &m_previousInterfaces;
    kv::ReachabilitySource &m_previousReachability;
    Interfaces &m_interfaces;
    Reachability &m_reachability;
};
