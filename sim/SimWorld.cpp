#include "sim/SimWorld.h"

#include "sim/common/SimPorts.h"
#include "sim/common/SimTls.h"

#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxWebApp.h"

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
    // The box knows itself by its address on the local network, as its same-network check
    // answers and as its device details report it (where the transfer service reaches it).
    auto identity = m_box.state()->identity();
    identity.ip = kBoxAddress.toString();
    identity.wanWiredIp = kBoxAddress.toString();
    m_box.state()->setIdentity(identity);
    m_cloudDevice = std::make_unique<SimCloudDevice>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
    m_cloudFileTasks = std::make_unique<SimCloudFileTasks>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
    m_cloudShares = std::make_unique<SimCloudShares>(
        m_cloud, [this](const QString &deviceId) { return !deviceId.isEmpty() && deviceId == m_box.deviceId(); });
    m_cloudPlugins = std::make_unique<SimCloudPlugins>(
        m_cloud, [this] { return m_box.deviceId(); }, [this] { return m_box.sourceToken(); });
    m_wechat = std::make_unique<SimWeChat>();
    m_cloudTls = std::make_unique<SimHttpServer>();
    m_cloudTls->setTlsConfiguration(SimTls::localhostConfiguration());
    m_cloudTls->route({}, QStringLiteral("*"), [this](const HttpRequest &request) { return m_cloud.http().answer(request); });
    // The web domain's host is the cloud's: it hands the box's web application on to the box,
    // so the page's origin, and the gateway its box calls reach, are the cloud's.
    m_cloud.http().route({}, QStringLiteral("/pcweb/*"), [](const HttpRequest &request) {
        return SimBoxWebApp::serve(request);
    });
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
    // The applications of the shared-file download address, by environment.
    for (const char *environment : {"test", "production"}) {
        const QString prefix = QStringLiteral("shareDownload/") + QLatin1String(environment);
        const QString id = settings.value(prefix + QStringLiteral("AppId")).toString();
        const QString key = settings.value(prefix + QStringLiteral("Key")).toString();
        if (!id.isEmpty() && !key.isEmpty())
            credentials.downloadKeys.insert(id, key);
    }
    return credentials;
}

bool SimWorld::start(QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (!m_box.start(kBoxAddress))
        return fail(QStringLiteral("the box cannot listen on %1 (its REST port and private port, any free port)")
                        .arg(kBoxAddress.toString()));
    if (!m_cloud.start())
        return fail(QStringLiteral("the cloud cannot listen on 127.0.0.1: ") + localPortsExhaustedText());
    if (!m_wechat->start())
        return fail(QStringLiteral("the sign-in service cannot listen on 127.0.0.1: ") + localPortsExhaustedText());
    if (!m_cloudTls->start())
        return fail(QStringLiteral("the cloud's TLS side cannot listen on 127.0.0.1: ") + localPortsExhaustedText());
    // The gateway reaches the box by its device id.
    SimCloud::GatewayBox gateway;
    gateway.rest = [this](const QString &operation, const HttpRequest &request) {
        return m_box.handleRest(operation, request);
    };
    gateway.functionList = [this] { return m_box.functionList(); };
    m_cloud.attachBox(m_box.deviceId(), std::move(gateway));
    return true;
}

std::optional<SimWorld::TransferPorts> SimWorld::holdTransferPorts(QString *why)
{
    SimTransferModule &transfer = m_peer->transfer();
    TransferPorts ports;
    ports.server = transfer.holdServerPort(why);
    if (ports.server == 0)
        return std::nullopt;
    ports.socket = transfer.socket().hold(0, why);
    if (ports.socket == 0)
        return std::nullopt;
    transfer.setSocketPort(ports.socket);
    return ports;
}

void SimWorld::stop()
{
    m_cloud.detachBox(m_box.deviceId());
    m_cloud.stop();
    m_box.stop();
    m_wechat->stop();
    m_cloudTls->stop();
}

void SimWorld::setWechatApps(const QList<SimWeChat::App> &apps)
{
    m_wechat->setApps(apps);
}

QList<SimWeChat::App> SimWorld::readWechatApps(const QString &settingsFile)
{
    QList<SimWeChat::App> apps;
    if (!QFileInfo(settingsFile).isFile())
        return apps;
    const QSettings settings(settingsFile, QSettings::IniFormat);
    for (const char *environment : {"test", "production"}) {
        const SimWeChat::App app{
            settings.value(QStringLiteral("wechat/appId.") + QLatin1String(environment)).toString(),
            settings.value(QStringLiteral("wechat/secret.") + QLatin1String(environment)).toString()};
        if (!app.appId.isEmpty() && !app.secret.isEmpty())
            apps.append(app);
    }
    return apps;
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

namespace kv::sim {

SimCloudBoundBox &SimWorld::secondBox()
{
    if (!m_secondBox) {
        SimCloudAccount::Box record;
        record.deviceId = QStringLiteral("SIMBOX0002");
        record.deviceName = QStringLiteral("box2");
        record.bc = QStringLiteral("BC0002");
        record.uuid = QStringLiteral("UUID0002");
        record.mac = QStringLiteral("02:00:00:00:00:02");
        record.kid = 8800002;
        const QString storage = QFileInfo(m_box.storageRoot()).dir().filePath(QStringLiteral("box-storage-2"));
        m_secondBox = std::make_unique<SimCloudBoundBox>(m_cloud, storage, record);
        m_secondBox->start(kBoxAddress);
    }
    return *m_secondBox;
}

} // namespace kv::sim
