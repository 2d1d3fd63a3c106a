#include "sim/SimWorld.h"

#include "sim/box/SimBoxEncryptSpace.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

namespace kv::sim {

SimWorld::SimWorld(const QString &dataRoot, const Credentials &application)
    : m_credentials(application)
    , m_box(QDir(dataRoot).filePath(QStringLiteral("box-storage")))
    , m_peer(std::make_shared<SimPeerEngine>(m_box.state()))
{
    m_cloud.setCredentials(application);
    m_box.encryptSpace().setCredentials(application.appId, application.appKey);
    m_cloudDevice = std::make_unique<SimCloudDevice>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
    m_cloudFileTasks = std::make_unique<SimCloudFileTasks>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
}

SimWorld::~SimWorld()
{
    stop();
}

std::optional<SimWorld::Credentials> SimWorld::readCredentials(const QString &settingsFile)
{
    if (!QFileInfo(settingsFile).isFile())
        return std::nullopt;
    const QSettings settings(settingsFile, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return std::nullopt;
    Credentials credentials{settings.value(QStringLiteral("app/id")).toString(),
                            settings.value(QStringLiteral("app/key")).toString(),
                            settings.value(QStringLiteral("app/signPrefix")).toString()};
    if (credentials.appId.isEmpty() || credentials.appKey.isEmpty())
        return std::nullopt;
    return credentials;
}

bool SimWorld::start()
{
    if (!m_box.start(kBoxAddress) || !m_cloud.start())
        return false;
    // The gateway reaches the box by its device id.
    SimCloud::GatewayBox gateway;
    gateway.rest = [this](const QString &operation, const HttpRequest &request) {
        return m_box.handleRest(operation, request);
    };
    gateway.functionList = [this] { return m_box.functionList(); };
    m_cloud.attachBox(m_box.deviceId(), std::move(gateway));
    return true;
}

void SimWorld::stop()
{
    m_cloud.detachBox(m_box.deviceId());
    m_cloud.stop();
    m_box.stop();
}

} // namespace kv::sim

namespace kv::sim {

quint16 SimWorld::readTransferSocketPort(const QString &settingsFile)
{
    if (!QFileInfo(settingsFile).isFile())
        return 0;
    const QSettings settings(settingsFile, QSettings::IniFormat);
    const QUrl url(settings.value(QStringLiteral("transfer/socketUrl")).toString());
    if (url.scheme() != QLatin1String("ws") || (url.host() != QLatin1String("127.0.0.1") && url.host() != QLatin1String("localhost")))
        return 0;
    const int port = url.port();
    return port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0;
}

} // namespace kv::sim
