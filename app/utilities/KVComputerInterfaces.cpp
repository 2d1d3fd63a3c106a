/*
 * Reads the computer's network interfaces through Qt and picks the one that identifies it.
 * identityInterface() takes one list from the current source and matches names against it, asking
 * for the default route only when no name is configured. The source can be replaced as a whole, so
 * the same choice runs on a fixture.
 */
#include "app/utilities/KVComputerInterfaces.h"

#include "config/KVConfig.h"
#include "platform/core/InstalledInstance.h"
#include "platform/core/NetworkInterfaceSource.h"

#include <QNetworkInterface>

namespace {

class SystemInterfaces final : public KVComputerInterfaces
{
public:
    QList<Interface> interfaces() override
    {
        QList<Interface> out;
        const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &system : all) {
            Interface entry;
            entry.name = system.name();
            entry.isLoopback = system.flags().testFlag(QNetworkInterface::IsLoopBack);
            // The text "0a:1b" loses its colon and becomes the two bytes 0x0a and 0x1b; an empty
            // text gives an empty array.
            entry.hardwareAddress = QByteArray::fromHex(system.hardwareAddress().remove(u':').toLatin1());
            const QList<QNetworkAddressEntry> addresses = system.addressEntries();
            for (const QNetworkAddressEntry &address : addresses) {
                if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                    entry.ipv4Addresses.append(address.ip().toString());
            }
            out.append(entry);
        }
        return out;
    }

    QString defaultRouteInterface() override
    {
        const kv::NetworkInterfaceSource::Gateway gateway = kv::NetworkInterfaceSource::current().defaultGateway();
        // The empty name matches no interface in identityInterface(), which then goes on to its
        // last search.
        if (gateway.status != kv::NetworkInterfaceSource::Gateway::Status::Found)
            return {};
        return QString::fromUtf8(gateway.interfaceName);
    }
};

} // namespace

std::optional<KVComputerInterfaces::Interface> KVComputerInterfaces::identityInterface()
{
    // Holding the pointer keeps this source alive until the call ends, even if install() puts
    // another in its place meanwhile.
    const std::shared_ptr<KVComputerInterfaces> source = current();
    const QList<Interface> all = source->interfaces();
    const auto named = [&all](const QString &name) -> std::optional<Interface> {
        if (name.isEmpty())
            return std::nullopt;
        for (const Interface &entry : all) {
            if (entry.name == name)
                return entry;
        }
        return std::nullopt;
    };
    const QString configured = KVConfig::instance().string(QStringLiteral("network/localInterface")).trimmed();
    // A configured name is final: when no interface bears it the result is nothing, without trying
    // the route or the list.
    if (!configured.isEmpty())
        return named(configured);
    // The route's interface is taken as it is, even with no hardware address; only the loop below
    // tests for one.
    if (auto byRoute = named(source->defaultRouteInterface()))
        return byRoute;
    for (const Interface &entry : all) {
        // An address made up only of zero bytes counts as none, whatever its length. The first
        // match in the source's order wins.
        if (!entry.isLoopback && !entry.hardwareAddress.isEmpty()
            && entry.hardwareAddress != QByteArray(entry.hardwareAddress.size(), '\0'))
            return entry;
    }
    return std::nullopt;
}

std::shared_ptr<KVComputerInterfaces> KVComputerInterfaces::current()
{
    return kv::InstalledInstance<KVComputerInterfaces>::getOrMake([] { return std::make_shared<SystemInterfaces>(); });
}

void KVComputerInterfaces::install(std::shared_ptr<KVComputerInterfaces> source)
{
    kv::InstalledInstance<KVComputerInterfaces>::install(std::move(source));
}
