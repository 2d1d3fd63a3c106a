#include "app/client/KVEmbeddedNetwork.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The world's internet: its cloud is always there, so the flags never change and nothing is
// ever delivered after the first reading.
class WorldInternet final : public kv::ReachabilityTarget
{
public:
    bool setCallback(Callback) override { return true; }
    bool schedule(Executor executor) override { return static_cast<bool>(executor); }
    void unschedule() override {}
    bool getFlags(quint32 &flags) override
    {
        flags = kv::ReachabilityFlag::Reachable;
        return true;
    }
    QString lastErrorText() const override { return {}; }
};

bool isAnyAddress(const sockaddr *address)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return v4.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return std::memcmp(&v6.sin6_addr, &in6addr_any, sizeof v6.sin6_addr) == 0;
    }
    return false;
}

// Kept for the whole process and never destroyed, each source a world installed: a thread may
// ask one at any time, up to the process's end.
template <typename Source, typename Computer>
Source &keptForTheProcess(Computer &computer)
{
    static std::mutex mutex;
    static auto *kept = new std::vector<std::unique_ptr<Source>>;
    const std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::make_unique<Source>(computer));
    return *kept->back();
}

} // namespace

kv::NetworkInterfaceSource::Gateway KVEmbeddedNetwork::Interfaces::defaultGateway()
{
    Gateway gateway = m_computer.defaultGateway();
    if (gateway.status == Gateway::Status::Found && gateway.address.protocol() == QAbstractSocket::IPv4Protocol)
        return gateway;
    gateway.status = Gateway::Status::Found;
    gateway.address = QHostAddress(QString::fromLatin1(kWorldGateway));
    gateway.interfaceName = QByteArray(kWorldInterface);
    return gateway;
}

kv::ReachabilityTargetPtr KVEmbeddedNetwork::Reachability::createWithAddress(const sockaddr *address)
{
    if (isAnyAddress(address))
        return std::make_shared<WorldInternet>();
    return m_computer.createWithAddress(address);
}

KVEmbeddedNetwork::KVEmbeddedNetwork()
    : m_previousInterfaces(kv::NetworkInterfaceSource::current()),
      m_previousReachability(kv::ReachabilitySource::current()),
      m_interfaces(keptForTheProcess<Interfaces>(m_previousInterfaces)),
      m_reachability(keptForTheProcess<Reachability>(m_previousReachability))
{
    kv::NetworkInterfaceSource::setCurrent(&m_interfaces);
    kv::ReachabilitySource::setCurrent(&m_reachability);
}

KVEmbeddedNetwork::~KVEmbeddedNetwork()
{
    // The sources were the process's own (setCurrent(nullptr)) or a test's; either comes back.
    kv::NetworkInterfaceSource::setCurrent(&m_previousInterfaces);
    kv::ReachabilitySource::setCurrent(&m_previousReachability);
}
