/*
 * Derives the addresses used to reach a box on the local network from the current
 * NetworkInterfaceSource. The broadcast lookup walks a snapshot of the interfaces through an open
 * control object, and turns to the default gateway when that walk yields nothing. The local
 * address lookup instead picks one interface by name, from the setting or the default route, and
 * reads its address from the same kind of snapshot. Each call asks the source afresh, so answers
 * may differ between calls when the network changes.
 */
#include "sdk/reachability/DMIPAddressManager.h"

#include "config/KVConfig.h"
#include "platform/core/NetworkInterfaceSource.h"
#include "platform/core/SystemLog.h"

#include <QStringList>

#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sys/socket.h>

namespace {

using kv::NetworkInterfaceSource;

// The system error printed the way perror prints it.
void printSystemError(const char *what, int error)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
}

// Aliases ("eth0:1") count as their base interface; names are compared over at most the
// length of an interface name.
QByteArray baseInterfaceName(const QByteArray &name)
{
    // The cut comes before the colon search, so a colon beyond IFNAMSIZ bytes is not seen.
    // "eth0:1" becomes "eth0"; a name without a colon stays whole.
    QByteArray base = name.left(IFNAMSIZ);
    const qsizetype colon = base.indexOf(':');
    if (colon >= 0)
        base.truncate(colon);
    return base;
}

// Returns a null text when no entry qualifies, which sends getGatewayIPAddress on to the gateway.
QString broadcastOfFirstUpInterface(NetworkInterfaceSource::Control &control, const std::vector<NetworkInterfaceSource::Entry> &entries)
{
    QByteArray previousName;
    for (const auto &entry : entries) {
        if (entry.family != AF_INET)
            continue;
        const QByteArray name = baseInterfaceName(entry.name);
        if (name == previousName)
            continue;
        // Remembered before the flags are read, so a run such as "eth0", "eth0:1" is judged by its
        // first IPv4 entry alone, even when that one is passed over. Only neighbouring entries are
        // compared.
        previousName = name;

        // The list is a snapshot: an interface may have gone since, and then its details
        // cannot be read any more; it is passed over like a down one.
        int error = 0;
        unsigned flags = 0;
        if (!control.flags(entry.name, flags, error) || !(flags & IFF_UP))
            continue;
        QHostAddress broadcastAddress;
        if (!control.broadcastAddress(entry.name, broadcastAddress, error)
            || broadcastAddress.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const QString text = broadcastAddress.toString();
        kv::SystemLog::write(QStringLiteral("网关地址 : %1").arg(text));
        return text;
    }
    return QString();
}

// The broadcast address of the default gateway's network, taken to be a /24.
QString broadcastOfGatewayNetwork()
{
    const QStringList parts = DMIPAddressManager::nextGetGatewayIPAddress().split(QLatin1Char('.'));
    if (parts.size() != 4)
        return QStringLiteral("");
    return parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[2] + QStringLiteral(".255");
}

} // namespace

QString DMIPAddressManager::getGatewayIPAddress()
{
    NetworkInterfaceSource &source = NetworkInterfaceSource::current();
    int error = 0;
    const std::unique_ptr<NetworkInterfaceSource::Control> control = source.openControl(error);
    if (!control) {
        printSystemError("socket failed", error);
        return QString();
    }
    std::vector<NetworkInterfaceSource::Entry> entries;
    if (source.interfaces(entries, error)) {
        const QString broadcastAddress = broadcastOfFirstUpInterface(*control, entries);
        if (!broadcastAddress.isEmpty())
            return broadcastAddress;
    } else {
        // A failed listing is only reported; the gateway is still tried below.
        printSystemError("ioctl error", error);
    }
    return broadcastOfGatewayNetwork();
}

QString DMIPAddressManager::nextGetGatewayIPAddress()
{
    const NetworkInterfaceSource::Gateway gateway = NetworkInterfaceSource::current().defaultGateway();
    switch (gateway.status) {
    case NetworkInterfaceSource::Gateway::Status::Unreadable:
        // Through broadcastOfGatewayNetwork this fallback becomes 192.168.0.255.
        return QStringLiteral("192.168.0.1");
    case NetworkInterfaceSource::Gateway::Status::Empty:
    case NetworkInterfaceSource::Gateway::Status::NoDefault:
        return QString();
    case NetworkInterfaceSource::Gateway::Status::Found:
        break;
    }
    if (gateway.address.protocol() != QAbstractSocket::IPv4Protocol)
        return QString();
    const QString text = gateway.address.toString();
    kv::SystemLog::write(QStringLiteral("\naddress%1").arg(text));
    return text;
}

QString DMIPAddressManager::localIP()
{
    NetworkInterfaceSource &source = NetworkInterfaceSource::current();
    QByteArray interfaceName = KVConfig::instance().string(QStringLiteral("network/localInterface")).trimmed().toUtf8();
    // Without a setting or a found default route the name stays empty, the listing is skipped and
    // the loopback address is returned.
    if (interfaceName.isEmpty()) {
        const NetworkInterfaceSource::Gateway gateway = source.defaultGateway();
        if (gateway.status == NetworkInterfaceSource::Gateway::Status::Found)
            interfaceName = gateway.interfaceName;
    }
    QString address;
    std::vector<NetworkInterfaceSource::Entry> entries;
    int error = 0;
    if (!interfaceName.isEmpty() && source.interfaces(entries, error)) {
        // The last IPv4 address of the interface wins.
        for (const auto &entry : entries) {
            // The whole name must match here, unlike in the broadcast lookup: an entry "eth0:1"
            // does not count for "eth0".
            if (entry.name == interfaceName && entry.family == AF_INET
                && entry.address.protocol() == QAbstractSocket::IPv4Protocol)
                address = entry.address.toString();
        }
    }
    return address.isEmpty() ? QStringLiteral("127.0.0.1") : address;
}
