#include "tests/support/gui/StandInDesktop.h"

namespace kv::test {

StandInDesktop::StandInDesktop(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
    if (bus.isRunning())
        m_connection = std::make_unique<QDBusConnection>(bus.connect(m_connectionName));
}

StandInDesktop::~StandInDesktop()
{
    // Users of the connection go before it is closed; the bus, a member, outlives this body.
    m_inhibitors.clear();
    service.reset();
    m_connection.reset();
    QDBusConnection::disconnectFromBus(m_connectionName);
}

bool StandInDesktop::isReady() const
{
    return bus.isRunning() && m_connection && m_connection->isConnected();
}

QString StandInDesktop::error() const
{
    if (!bus.isRunning())
        return bus.error();
    return isReady() ? QString() : QStringLiteral("cannot connect to the private bus");
}

bool StandInDesktop::startService()
{
    service = std::make_unique<StandInScreenSaver>(bus.address());
    return service->isReady();
}

std::shared_ptr<kv::ScreenSaverInhibitor> StandInDesktop::makeInhibitor()
{
    // Needs a running bus at construction, otherwise m_connection is null.
    auto inhibitor = std::make_shared<kv::ScreenSaverInhibitor>(*m_connection, *m_connection);
    m_inhibitors.push_back(inhibitor);
    return inhibitor;
}

} // namespace kv::test
