// The embedded world's network sources stay usable after the world ends: a thread that took one
// while the world ran (the device manager's queue weighs a network change on its own thread)
// may ask it as the world ends, and a client that lost its X display ends the world and the
// process without waiting for that thread.

#include "app/client/KVEmbeddedNetwork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include <netinet/in.h>

namespace {

// A computer with interfaces and no default route (a laptop with its Wi-Fi off).
class NoRoute final : public kv::NetworkInterfaceSource
{
public:
    std::unique_ptr<Control> openControl(int &error) override
    {
        error = 0;
        return nullptr;
    }
    bool interfaces(std::vector<Entry> &entries, int &) override
    {
        entries = {{QByteArrayLiteral("lo"), AF_INET, QHostAddress(QStringLiteral("127.0.0.1"))}};
        return true;
    }
    Gateway defaultGateway() override { return {Gateway::Status::NoDefault, {}, {}}; }
};

// The computer's source comes back however the case ends.
struct ComputerSource
{
    explicit ComputerSource(kv::NetworkInterfaceSource &source) { kv::NetworkInterfaceSource::setCurrent(&source); }
    ~ComputerSource() { kv::NetworkInterfaceSource::setCurrent(nullptr); }
};

TEST(EmbeddedNetwork, SourcesTakenWhileTheWorldRanStillAnswerAsItsOnceItEnded)
{
    NoRoute computer;
    const ComputerSource installed(computer);
    kv::NetworkInterfaceSource *interfaces = nullptr;
    kv::ReachabilitySource *reachability = nullptr;
    {
        // The network's own memory, which the allocator may reuse at once once it is freed.
        alignas(KVEmbeddedNetwork) unsigned char memory[sizeof(KVEmbeddedNetwork)];
        auto *network = new (memory) KVEmbeddedNetwork;
        interfaces = &kv::NetworkInterfaceSource::current();
        reachability = &kv::ReachabilitySource::current();
        network->~KVEmbeddedNetwork();
        std::memset(memory, 0, sizeof memory);
    }
    // The computer's own sources are current again, and what a thread still holds answers.
    EXPECT_EQ(&kv::NetworkInterfaceSource::current(), &computer);
    const kv::NetworkInterfaceSource::Gateway gateway = interfaces->defaultGateway();
    EXPECT_EQ(gateway.status, kv::NetworkInterfaceSource::Gateway::Status::Found);
    EXPECT_EQ(gateway.address, QHostAddress(QString::fromLatin1(KVEmbeddedNetwork::kWorldGateway)));
    EXPECT_EQ(gateway.interfaceName, QByteArray(KVEmbeddedNetwork::kWorldInterface));
    std::vector<kv::NetworkInterfaceSource::Entry> entries;
    int error = 0;
    EXPECT_TRUE(interfaces->interfaces(entries, error));
    EXPECT_EQ(entries.size(), 1u);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const kv::ReachabilityTargetPtr internet = reachability->createWithAddress(reinterpret_cast<const sockaddr *>(&any));
    ASSERT_TRUE(internet);
    quint32 flags = 0;
    EXPECT_TRUE(internet->getFlags(flags));
    EXPECT_TRUE(flags & kv::ReachabilityFlag::Reachable);
}

} // namespace
