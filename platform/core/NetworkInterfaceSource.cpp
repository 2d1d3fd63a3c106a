/*
 * Answers questions about network interfaces from the kernel, behind a replaceable current source.
 * A caller lists entries with interfaces(), then passes their names to the control from
 * openControl(), whose socket serves ioctl calls for one interface at a time. Failures there come
 * back as false or nullptr with an errno value in `error`, while defaultGateway() reports them as
 * a status. Callers share the installed source pointer.
 */
#include "platform/core/NetworkInterfaceSource.h"

#include "platform/core/RouteTable.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

// Owns the descriptor it is given and closes it on destruction, so nobody else may close it.
class SocketControl final : public NetworkInterfaceSource::Control
{
public:
    explicit SocketControl(int fd) : m_fd(fd) {}
    ~SocketControl() override { ::close(m_fd); }

    bool flags(const QByteArray &name, unsigned &flags, int &error) override
    {
        ifreq request{};
        if (!fillName(request, name, error))
            return false;
        if (::ioctl(m_fd, SIOCGIFFLAGS, &request) < 0) {
            error = errno;
            return false;
        }
        // ifr_flags is a signed short. Going through unsigned short keeps bit 15 from spreading:
        // 0x8000 stays 0x8000 and does not become 0xFFFF8000.
        flags = static_cast<unsigned short>(request.ifr_flags);
        return true;
    }

    bool broadcastAddress(const QByteArray &name, QHostAddress &address, int &error) override
    {
        // Linux answers 0.0.0.0 for an interface without broadcast (the loopback one) where
        // other systems refuse; an interface without IFF_BROADCAST has no broadcast address.
        unsigned interfaceFlags = 0;
        if (!flags(name, interfaceFlags, error))
            return false;
        if (!(interfaceFlags & IFF_BROADCAST)) {
            error = EADDRNOTAVAIL;
            return false;
        }
        ifreq request{};
        if (!fillName(request, name, error))
            return false;
        if (::ioctl(m_fd, SIOCGIFBRDADDR, &request) < 0) {
            error = errno;
            return false;
        }
        if (request.ifr_broadaddr.sa_family != AF_INET) {
            error = EADDRNOTAVAIL;
            return false;
        }
        sockaddr_in broadcast{};
        std::memcpy(&broadcast, &request.ifr_broadaddr, sizeof broadcast);
        if (broadcast.sin_addr.s_addr == 0) {
            error = EADDRNOTAVAIL;
            return false;
        }
        address = QHostAddress(ntohl(broadcast.sin_addr.s_addr));
        return true;
    }

private:
    static bool fillName(ifreq &request, const QByteArray &name, int &error)
    {
        // IFNAMSIZ is 16 including the terminator, so at most 15 bytes fit. An embedded zero byte
        // would cut the name short and could select another interface.
        if (name.isEmpty() || name.size() >= IFNAMSIZ || name.contains('\0')) {
            error = ENODEV;
            return false;
        }
        // The terminator is not copied; it comes from the caller having zeroed the request.
        std::memcpy(request.ifr_name, name.constData(), size_t(name.size()));
        return true;
    }

    int m_fd;
};

class LinuxInterfaceSource final : public NetworkInterfaceSource
{
public:
    std::unique_ptr<Control> openControl(int &error) override
    {
        // The socket carries no traffic and only gives ioctl a descriptor; SOCK_CLOEXEC keeps it
        // out of programs started with exec.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        return std::make_unique<SocketControl>(fd);
    }

    bool interfaces(std::vector<Entry> &entries, int &error) override
    {
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) < 0) {
            error = errno;
            return false;
        }
        // Cleared only after the read succeeded, so a failure leaves the caller's entries as they
        // were.
        entries.clear();
        for (const ifaddrs *item = list; item; item = item->ifa_next) {
            if (!item->ifa_name)
                continue;
            Entry entry;
            // Copies the name, because the list that holds it is freed before returning.
            entry.name = QByteArray(item->ifa_name);
            if (item->ifa_addr) {
                entry.family = item->ifa_addr->sa_family;
                if (entry.family == AF_INET || entry.family == AF_INET6)
                    entry.address = QHostAddress(item->ifa_addr);
            }
            entries.push_back(std::move(entry));
        }
        ::freeifaddrs(list);
        return true;
    }

    Gateway defaultGateway() override
    {
        const RouteTable table = RouteTable::read();
        Gateway answer;
        // Readability is tested first, so that a failed read is not reported as an empty table.
        if (!table.ipv4Readable) {
            answer.status = Gateway::Status::Unreadable;
        } else if (table.ipv4.empty()) {
            answer.status = Gateway::Status::Empty;
        } else if (const RouteTable::IPv4Route *route = table.ipv4DefaultGatewayRoute()) {
            answer.status = Gateway::Status::Found;
            answer.address = QHostAddress(route->gateway);
            answer.interfaceName = route->interfaceName;
        } else {
            answer.status = Gateway::Status::NoDefault;
        }
        return answer;
    }
};

// Not owned: whoever installs a source keeps it alive while it can be used. Null selects the Linux
// source.
std::atomic<NetworkInterfaceSource *> g_current{nullptr};

LinuxInterfaceSource &linuxSource()
{
    static LinuxInterfaceSource source;
    return source;
}

} // namespace

NetworkInterfaceSource &NetworkInterfaceSource::current()
{
    // Loaded once, so the null test and the dereference see the same pointer even if setCurrent()
    // runs in between.
    NetworkInterfaceSource *installed = g_current.load();
    return installed ? *installed : linuxSource();
}

void NetworkInterfaceSource::setCurrent(NetworkInterfaceSource *source)
{
    g_current.store(source);
}

} // namespace kv
