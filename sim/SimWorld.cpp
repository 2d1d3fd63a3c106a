/*
 * Builds one simulated environment out of a box, a cloud, a peer engine and a sign-in service, and
 * wires them together. The constructor makes the parts and hands the cloud's services callbacks
 * into the box, start() opens the servers and then attaches the box to the cloud's gateway, and
 * stop() undoes both. The box's state object is shared by the box, the peer engine and several
 * cloud services, so a change made through one is seen by the others. The static readers need no
 * world: they pick credentials, WeChat applications and a port out of layered settings files.
 */
#include "sim/SimWorld.h"

#include "config/KVConfig.h"

#include "sim/common/SimPorts.h"
#include "sim/common/SimTls.h"

#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxWebApp.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

namespace kv::sim {

namespace {

// The value each of `keys` has in settings files laid over each other, read as the client reads
// them: a later file's replaces an earlier one's, and a file that cannot be read gives none; a
// key no file gives is left out.
QHash<QString, QString> layeredSettings(const QStringList &files, const QStringList &keys)
{
    const QHash<QString, QString> all = KVConfig::read(files);
    QHash<QString, QString> values;
    for (const QString &key : keys) {
        // Looking the key up, rather than taking a default, keeps a key set to an empty value
        // apart from one that is absent.
        if (const auto found = all.constFind(key); found != all.cend())
            values.insert(key, found.value());
    }
    return values;
}

// These names are spliced into the settings keys, so "test" leads to "shareDownload/testAppId" and
// "wechat/appId.test". Their order is also the order of the list readWechatApps() returns.
const QStringList kEnvironments{QStringLiteral("test"), QStringLiteral("production")};

} // namespace

// The peer engine is built from the box's state, so m_box has to stay declared before m_peer in
// the class.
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
    // The token is passed as a callback, not a value, so the service asks the box for it when it
    // needs it.
    m_cloudDevice = std::make_unique<SimCloudDevice>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
    m_cloudFileTasks = std::make_unique<SimCloudFileTasks>(m_cloud, m_box.state(), [this] { return m_box.sourceToken(); });
    // An empty id is refused before the comparison, so it cannot match even while the box's own id
    // is empty.
    m_cloudShares = std::make_unique<SimCloudShares>(
        m_cloud, [this](const QString &deviceId) { return !deviceId.isEmpty() && deviceId == m_box.deviceId(); });
    m_cloudPlugins = std::make_unique<SimCloudPlugins>(
        m_cloud, [this] { return m_box.deviceId(); }, [this] { return m_box.sourceToken(); });
    m_wechat = std::make_unique<SimWeChat>();
    m_cloudTls = std::make_unique<SimHttpServer>();
    m_cloudTls->setTlsConfiguration(SimTls::localhostConfiguration());
    // Each request goes to the cloud's own HTTP server for its answer, so there is no second set
    // of routes to keep in step.
    m_cloudTls->route({}, QStringLiteral("*"), [this](const HttpRequest &request) { return m_cloud.http().answer(request); });
    // The web domain's host is the cloud's: it hands the box's web application on to the box,
    // so the page's origin, and the gateway its box calls reach, are the cloud's.
    m_cloud.http().route({}, QStringLiteral("/pcweb/*"), [](const HttpRequest &request) {
        return SimBoxWebApp::serve(request);
    });
}

SimWorld::~SimWorld()
{
    // Runs while all members still exist, since the gateway's callbacks reach into m_box.
    stop();
}

std::optional<SimWorld::Credentials> SimWorld::readCredentials(const QStringList &settingsFiles)
{
    const QString id = QStringLiteral("app/id");
    const QString key = QStringLiteral("app/key");
    const QString prefix = QStringLiteral("app/signPrefix");
    QStringList keys{id, key, prefix};
    for (const QString &environment : kEnvironments)
        keys << QStringLiteral("shareDownload/%1AppId").arg(environment) << QStringLiteral("shareDownload/%1Key").arg(environment);
    const QHash<QString, QString> values = layeredSettings(settingsFiles, keys);
    Credentials credentials{values.value(id), values.value(key), values.value(prefix)};
    // Only the id and key are required; a missing sign prefix is left empty and does not make the
    // read fail.
    if (credentials.appId.isEmpty() || credentials.appKey.isEmpty())
        return std::nullopt;
    // The applications of the shared-file download address, by environment.
    for (const QString &environment : kEnvironments) {
        const QString shareId = values.value(QStringLiteral("shareDownload/%1AppId").arg(environment));
        const QString shareKey = values.value(QStringLiteral("shareDownload/%1Key").arg(environment));
        // A pair counts only when both halves are set, so an environment with just an id is
        // skipped and the other is still taken.
        if (!shareId.isEmpty() && !shareKey.isEmpty())
            credentials.downloadKeys.insert(shareId, shareKey);
    }
    return credentials;
}

// Stops at the first server that cannot listen; those already started keep running until stop() or
// the destructor. `why` is written only on failure.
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
    // Attached last, once every server listens. stop() asks for the device id again to detach, so
    // the id must stay the same in between.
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
    // Port 0 lets the system choose; a returned 0 means that none could be held.
    ports.socket = transfer.socket().hold(0, why);
    if (ports.socket == 0)
        return std::nullopt;
    transfer.setSocketPort(ports.socket);
    return ports;
}

// The gateway is detached first, so the cloud stops calling into a box that is about to close. The
// destructor calls this again after an explicit stop(), and also after a failed start(), so each
// step has to bear being repeated or having nothing to stop.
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

QList<SimWeChat::App> SimWorld::readWechatApps(const QStringList &settingsFiles)
{
    QStringList keys;
    for (const QString &environment : kEnvironments)
        keys << QStringLiteral("wechat/appId.") + environment << QStringLiteral("wechat/secret.") + environment;
    const QHash<QString, QString> values = layeredSettings(settingsFiles, keys);
    QList<SimWeChat::App> apps;
    for (const QString &environment : kEnvironments) {
        const SimWeChat::App app{values.value(QStringLiteral("wechat/appId.") + environment),
                                 values.value(QStringLiteral("wechat/secret.") + environment)};
        if (!app.appId.isEmpty() && !app.secret.isEmpty())
            apps.append(app);
    }
    return apps;
}

} // namespace kv::sim

namespace kv::sim {

quint16 SimWorld::readTransferSocketPort(const QStringList &settingsFiles)
{
    const QString key = QStringLiteral("transfer/socketUrl");
    const QUrl url(layeredSettings(settingsFiles, {key}).value(key));
    // A missing key gives an empty address, whose scheme is not "ws", so it ends here as 0 too.
    if (url.scheme() != QLatin1String("ws") || (url.host() != QLatin1String("127.0.0.1") && url.host() != QLatin1String("localhost")))
        return 0;
    const int port = url.port();
    return port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0;
}

} // namespace kv::sim

namespace kv::sim {

// Later calls return the same box, so the reference holds for as long as the world does.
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
        // Takes the parent of the first box's folder: "/tmp/w/box-storage" leads to
        // "/tmp/w/box-storage-2".
        const QString storage = QFileInfo(m_box.storageRoot()).dir().filePath(QStringLiteral("box-storage-2"));
        m_secondBox = std::make_unique<SimCloudBoundBox>(m_cloud, storage, record);
        m_secondBox->start(kBoxAddress);
    }
    return *m_secondBox;
}

} // namespace kv::sim
