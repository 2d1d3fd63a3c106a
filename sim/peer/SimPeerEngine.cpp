#include "sim/peer/SimPeerEngine.h"

#include "sim/common/SimSigning.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <type_traits>

namespace kv::sim {

namespace {

QString op(const char *function)
{
    return QString::fromLatin1(function);
}

QVariantMap spaceDictionary(const SimBoxState::Space &space)
{
    return {
        {QStringLiteral("path"), space.path},
        {QStringLiteral("name"), space.name},
        {QStringLiteral("size"), space.size},
        {QStringLiteral("availableSize"), space.availableSize},
        {QStringLiteral("isDir"), space.isDir},
        {QStringLiteral("buckedId"), space.bucketId},
        {QStringLiteral("total_size"), space.totalSize},
        {QStringLiteral("free_size"), space.freeSize},
        {QStringLiteral("rw"), space.rw},
        {QStringLiteral("diskType"), space.diskType},
        {QStringLiteral("isExtDisk"), space.isExtDisk},
        {QStringLiteral("isSysDisk"), space.isSysDisk},
        {QStringLiteral("auth"), space.auth},
        {QStringLiteral("disk_name"), space.diskName},
        {QStringLiteral("disk_path"), space.diskPath},
        {QStringLiteral("fsType"), space.fsType},
        {QStringLiteral("dev"), space.dev},
        {QStringLiteral("nickname"), space.nickname},
        {QStringLiteral("diskId"), space.diskId},
    };
}

QVariantMap diskDictionary(const SimBoxState::Disk &disk)
{
    return {
        {QStringLiteral("total_size"), disk.totalSize},
        {QStringLiteral("free_size"), disk.freeSize},
        {QStringLiteral("rw"), disk.rw},
        {QStringLiteral("diskType"), disk.diskType},
        {QStringLiteral("isExtDisk"), disk.isExtDisk},
        {QStringLiteral("isSysDisk"), disk.isSysDisk},
        {QStringLiteral("is_format"), disk.isFormat},
        {QStringLiteral("is_mounted"), disk.isMounted},
        {QStringLiteral("auth"), disk.auth},
        {QStringLiteral("disk_name"), disk.diskName},
        {QStringLiteral("disk_path"), disk.diskPath},
        {QStringLiteral("fsType"), disk.fsType},
        {QStringLiteral("dev"), disk.dev},
        {QStringLiteral("nickname"), disk.nickname},
        {QStringLiteral("diskId"), disk.diskId},
    };
}

QVariantMap diskErrorSummary(const QList<SimBoxState::Disk> &disks)
{
    QVariantList faulty;
    for (qsizetype i = 0; i < disks.size(); ++i) {
        if (disks[i].faulty)
            faulty.append(static_cast<qint32>(i + 1));
    }
    return {
        {QStringLiteral("diskNum"), static_cast<qint32>(disks.size())},
        {QStringLiteral("illCout"), static_cast<qint32>(faulty.size())},
        {QStringLiteral("errorDiskNumbers"), faulty},
    };
}

QVariantMap withFlag(QVariantMap event, qint32 taskFlag)
{
    event.insert(QStringLiteral("taskFlag"), taskFlag);
    return event;
}

qint64 newToken()
{
    // A positive 63-bit number, never 0 (0 means "no token").
    return static_cast<qint64>(QRandomGenerator::global()->generate64() >> 1) | 1;
}

QString transformedPassword(const char *salt, const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(QByteArray(salt) + password.toUtf8()), QCryptographicHash::Sha256).toBase64());
}

} // namespace

SimPeerEngine::SimPeerEngine(std::shared_ptr<SimBoxState> box)
    : SimTestControl(QStringLiteral("sim.peer.events"))
    , m_box(box ? std::move(box) : std::make_shared<SimBoxState>())
{
    // The backup asks the client for its items through the callback properties, as the
    // box's engine does; what the client installs later is what it finds.
    m_transfer->setBackupSources({
        [this] {
            const auto block = allBackupAssetsBlock();
            return block ? block() : QVariantList();
        },
        [this](const QString &identifier, const QString &name) {
            const auto block = acquireBackupIdentifyBlock();
            return block ? block(identifier, name) : QString();
        },
        [this] {
            if (const auto block = emptyBackupAssetsBlock())
                block();
        },
    });
}

SimPeerEngine::~SimPeerEngine() = default;

QString SimPeerEngine::serviceSsig(const QString &requestHeader, const QString &appKey)
{
    return SimSigning::querySignature(requestHeader, appKey);
}

// ---------------------------------------------------------------- scripts and events

void SimPeerEngine::scriptResult(const QString &operation, qint32 result, const QVariant &value)
{
    script<KVPPCResult>(operation, [result, value](const QVariantList &) { return KVPPCResult{result, value}; });
}

void SimPeerEngine::scriptCode(const QString &operation, qint32 code)
{
    script<qint32>(operation, [code](const QVariantList &) { return code; });
}

void SimPeerEngine::scriptBool(const QString &operation, bool answer)
{
    script<bool>(operation, [answer](const QVariantList &) { return answer; });
}

void SimPeerEngine::scriptText(const QString &operation, const QString &answer)
{
    script<QString>(operation, [answer](const QVariantList &) { return answer; });
}

bool SimPeerEngine::sendEvent(const QString &operation, const QVariantMap &event)
{
    KVPPCEventBlock block;
    {
        QMutexLocker locker(&m_mutex);
        block = m_lastEventBlock.value(operation);
    }
    if (!block)
        return false;
    onEventThread([&] { block(event); });
    return true;
}

void SimPeerEngine::rememberEventBlock(const QString &operation, const KVPPCEventBlock &block)
{
    if (!block)
        return;
    QMutexLocker locker(&m_mutex);
    m_lastEventBlock.insert(operation, block);
}

void SimPeerEngine::plan(const KVPPCEventBlock &block, qint32 taskFlag, QList<QVariantMap> events,
                         std::function<void()> beforeLast)
{
    if (!block || events.isEmpty())
        return;
    {
        QMutexLocker locker(&m_mutex);
        m_taskEventBlock.insert(taskFlag, block);
    }
    for (qsizetype i = 0; i < events.size(); ++i) {
        std::function<void()> before = i == events.size() - 1 ? beforeLast : std::function<void()>();
        planEvent(taskFlag, [block, event = withFlag(events[i], taskFlag), before = std::move(before)] {
            if (before)
                before();
            block(event);
        });
    }
}

KVPPCEventBlock SimPeerEngine::dropPlannedEvents(qint32 taskFlag)
{
    if (SimTestControl::dropPlannedEvents(taskFlag) == 0)
        return {};
    QMutexLocker locker(&m_mutex);
    return m_taskEventBlock.value(taskFlag);
}

// ---------------------------------------------------------------- session

bool SimPeerEngine::serviceStarted() const
{
    QMutexLocker locker(&m_mutex);
    return m_serviceStarted;
}

QString SimPeerEngine::gatewayIp() const
{
    QMutexLocker locker(&m_mutex);
    return m_gatewayIp;
}

QString SimPeerEngine::deviceIp() const
{
    QMutexLocker locker(&m_mutex);
    return m_deviceIp;
}

quint16 SimPeerEngine::tcpMappingPort() const
{
    QMutexLocker locker(&m_mutex);
    return m_tcpMappingPort;
}

bool SimPeerEngine::supportLongConnect() const
{
    QMutexLocker locker(&m_mutex);
    return m_supportLongConnect;
}

std::optional<qint64> SimPeerEngine::loggedInUserId() const
{
    QMutexLocker locker(&m_mutex);
    return m_loggedInUserId;
}

QString SimPeerEngine::qrModuleUniqueString() const
{
    QMutexLocker locker(&m_mutex);
    return m_qrUniqueString;
}

void SimPeerEngine::setTunnelAnswers(bool answers)
{
    QMutexLocker locker(&m_mutex);
    m_tunnelAnswers = answers;
}

qint64 SimPeerEngine::srcToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_srcToken;
}

void SimPeerEngine::setSrcToken(qint64 token)
{
    QMutexLocker locker(&m_mutex);
    m_srcToken = token;
}

// ---------------------------------------------------------------- service and network

qint32 SimPeerEngine::ppcStartServiceWithLogPath(const QString &logPath, qint32 domainType)
{
    return answer<qint32>(op(__func__), {logPath, domainType}, [&] {
        QMutexLocker locker(&m_mutex);
        m_serviceStarted = true;
        return 0;
    });
}

qint32 SimPeerEngine::ppcStopService()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        m_serviceStarted = false;
        return 0;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLocalAreaDeviceList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        for (const SimBoxState::LanBox &lan : m_box->lanBoxes()) {
            list.append(QVariantMap{
                {QStringLiteral("ip"), lan.ip},
                {QStringLiteral("mac"), lan.mac},
                {QStringLiteral("devName"), lan.devName},
                {QStringLiteral("devUUID"), lan.devUUID},
                {QStringLiteral("deviceType"), lan.deviceType},
                {QStringLiteral("tutkUUID"), lan.tutkUUID},
                {QStringLiteral("devNickname"), lan.devNickname},
                {QStringLiteral("bcCode"), lan.bcCode},
            });
        }
        return KVPPCResult{0, list};
    });
}

qint32 SimPeerEngine::ppcSetGatewayWithWayIp(const QString &gatewayIp)
{
    return answer<qint32>(op(__func__), {gatewayIp}, [&] {
        if (gatewayIp.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_gatewayIp = gatewayIp;
        return 0;
    });
}

qint32 SimPeerEngine::ppcUpdateDeviceIp(const QString &deviceIp)
{
    return answer<qint32>(op(__func__), {deviceIp}, [&] {
        if (deviceIp.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_deviceIp = deviceIp;
        return 0;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceNetworkStatusWithDeviceIp(const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&] {
        return KVPPCResult{0, m_box->identity().reachesInternet ? 1 : 0};
    });
}

qint32 SimPeerEngine::ppcDetachTutkConnectState()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        return m_tunnelAnswers ? kTunnelUp : kTunnelDown;
    });
}

qint32 SimPeerEngine::ppcDetachTutkConnectStateWithTime(double time)
{
    return answer<qint32>(op(__func__), {time}, [&] {
        QMutexLocker locker(&m_mutex);
        return m_tunnelAnswers ? kTunnelUp : kTunnelDown;
    });
}

bool SimPeerEngine::ppcDeviceInSameWifiWithDeviceIp(const QString &deviceIp)
{
    return answer<bool>(op(__func__), {deviceIp}, [&] {
        return !deviceIp.isEmpty() && deviceIp == m_box->identity().ip;
    });
}

void SimPeerEngine::ppcSetTcpMappingPort(quint16 port)
{
    answer<void>(op(__func__), {port}, [&] {
        QMutexLocker locker(&m_mutex);
        m_tcpMappingPort = port;
    });
}

void SimPeerEngine::ppcSetSupportLongConnect(bool support)
{
    answer<void>(op(__func__), {support}, [&] {
        QMutexLocker locker(&m_mutex);
        m_supportLongConnect = support;
    });
}

// ---------------------------------------------------------------- accounts

KVPPCResult SimPeerEngine::ppcAcquireAdminPasswordStatusWithDeviceIp(const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&] {
        return KVPPCResult{0, QVariantMap{{QStringLiteral("isSet"), m_box->adminPasswordIsSet()}}};
    });
}

qint32 SimPeerEngine::ppcSetDeviceAccountPasswrodWithDeviceIp(const QString &deviceIp, const QString &password)
{
    return answer<qint32>(op(__func__), {deviceIp, password}, [&] {
        if (password.isEmpty())
            return kBadArgument;
        m_box->setAdminPassword(password);
        return 0;
    });
}

qint32 SimPeerEngine::ppcLoginDeviceAccountWithDeviceIp(const QString &deviceIp, const QString &userName,
                                                        const QString &password, const QString &clientIp,
                                                        const QString &clientModel, const QString &clientOS,
                                                        const QString &clientUUID)
{
    return answer<qint32>(
        op(__func__), {deviceIp, userName, password, clientIp, clientModel, clientOS, clientUUID}, [&] {
            const auto account = m_box->authenticate(userName, password);
            if (!account)
                return kUnauthorized;
            SimBoxState::LoginRecord record;
            record.userId = account->userId;
            record.userName = account->userName;
            record.userNickname = account->nickname;
            record.clientModel = clientModel;
            record.clientIp = clientIp;
            record.loginTime = static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
            record.headerPath = account->image;
            m_box->addLoginRecord(record);
            QMutexLocker locker(&m_mutex);
            m_loggedInUserId = account->userId;
            m_srcToken = newToken();
            return 0;
        });
}

qint32 SimPeerEngine::ppcLogoutDevice()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        m_loggedInUserId.reset();
        m_srcToken = 0;
        return 0;
    });
}

qint32 SimPeerEngine::ppcDeleteDeviceAccountWithUserName(const QString &userName)
{
    return answer<qint32>(op(__func__), {userName}, [&] {
        return m_box->removeAccount(userName) ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcResetDeviceUserAccountPasswordWithUserName(const QString &userName, const QString &password)
{
    return answer<qint32>(op(__func__), {userName, password}, [&] {
        return m_box->setPassword(userName, password) ? 0 : kBadArgument;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count}, [&] {
        const QList<SimBoxState::LoginRecord> history = m_box->loginHistory();
        QVariantList page;
        for (qsizetype i = qMax(0, startIndex); i < history.size() && page.size() < qMax(0, count); ++i) {
            const SimBoxState::LoginRecord &record = history[i];
            page.append(QVariantMap{
                {QStringLiteral("userName"), record.userName},
                {QStringLiteral("userNickname"), record.userNickname},
                {QStringLiteral("clientModel"), record.clientModel},
                {QStringLiteral("clientIp"), record.clientIp},
                {QStringLiteral("loginType"), record.loginType},
                {QStringLiteral("userId"), record.userId},
                {QStringLiteral("loginTime"), record.loginTime},
                {QStringLiteral("headerPath"), record.headerPath},
            });
        }
        return KVPPCResult{0, page};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireCurrentLoginDeviceAccountInfo()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        return {0, QVariantMap{
                       {QStringLiteral("userName"), account->userName},
                       {QStringLiteral("userNickname"), account->nickname},
                       {QStringLiteral("userImage"), account->image},
                       {QStringLiteral("userId"), account->userId},
                   }};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireMySpacePath()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        return {0, account->homePath};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireUserHeaerIconPath()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        return {0, account->image};
    });
}

qint32 SimPeerEngine::ppcSetUserHeadPortraitWithCache(const QString &path, qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {path, taskFlag, bool(eventBlock)}, [&] {
        const auto userId = loggedInUserId();
        if (!userId)
            return kUnauthorized;
        const QFileInfo file(path);
        if (!file.isFile())
            return kNoSuchFile;
        const qint64 size = file.size();
        const QString image = QStringLiteral("/.portraits/%1.png").arg(*userId);
        plan(eventBlock, taskFlag,
             {{{QStringLiteral("status"), 1}, {QStringLiteral("total_progress"), size},
               {QStringLiteral("cur_progress"), size / 2}},
              {{QStringLiteral("status"), 2}, {QStringLiteral("total_progress"), size},
               {QStringLiteral("cur_progress"), size}}},
             [box = m_box, id = *userId, image] { box->setAccountImage(id, image); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcRefreshDeviceToken()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        if (!m_loggedInUserId)
            return kUnauthorized;
        m_srcToken = newToken();
        return 0;
    });
}

QString SimPeerEngine::ppcEncryptPassword(const QString &password)
{
    return answer<QString>(op(__func__), {password}, [&] { return transformedPassword("sim-pwd:", password); });
}

QString SimPeerEngine::ppcEncryptEfsPassword(const QString &password)
{
    return answer<QString>(op(__func__), {password}, [&] { return transformedPassword("sim-efs:", password); });
}

// ---------------------------------------------------------------- device, disks, firmware, logs

KVPPCResult SimPeerEngine::ppcAcquireCurrentConnectDeviceInfo()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        const SimBoxState::Identity identity = m_box->identity();
        qint64 total = 0;
        qint64 available = 0;
        for (const SimBoxState::Disk &disk : m_box->disks()) {
            total += static_cast<qint64>(disk.totalSize);
            available += static_cast<qint64>(disk.freeSize);
        }
        return KVPPCResult{0, QVariantMap{
                                  {QStringLiteral("deviceName"), identity.deviceName},
                                  {QStringLiteral("modelName"), identity.modelName},
                                  {QStringLiteral("deviceModel"), identity.deviceModel},
                                  {QStringLiteral("deviceId"), identity.deviceId},
                                  {QStringLiteral("customCode"), identity.customCode},
                                  {QStringLiteral("versionCode"), identity.versionCode},
                                  {QStringLiteral("mac"), identity.mac},
                                  {QStringLiteral("wanWiredIp"), identity.wanWiredIp},
                                  {QStringLiteral("wanWiredMask"), identity.wanWiredMask},
                                  {QStringLiteral("versionFlag"), identity.versionFlag},
                                  {QStringLiteral("stmVer"), identity.stmVer},
                                  {QStringLiteral("fwVersion"), m_box->firmware().version},
                                  {QStringLiteral("dms1"), identity.dns1},
                                  {QStringLiteral("dms2"), identity.dns2},
                                  {QStringLiteral("gateway"), identity.gateway},
                                  {QStringLiteral("totalCapacity"), total},
                                  {QStringLiteral("availableCapacity"), available},
                                  {QStringLiteral("deviceNickname"), identity.nickname},
                              }};
    });
}

qint32 SimPeerEngine::ppcModifyDeviceNickname(const QString &nickname)
{
    return answer<qint32>(op(__func__), {nickname}, [&] {
        if (nickname.isEmpty())
            return kBadArgument;
        m_box->setNickname(nickname);
        return 0;
    });
}

qint32 SimPeerEngine::ppcRestartDevice()
{
    return answer<qint32>(op(__func__), {}, [] { return 0; });
}

qint32 SimPeerEngine::ppcShutdownDevice()
{
    return answer<qint32>(op(__func__), {}, [] { return 0; });
}

KVPPCResult SimPeerEngine::ppcAcquireFwVersion()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->firmware().version}; });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceNickname()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->identity().nickname}; });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceStatusWithDeviceIp(const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&]() -> KVPPCResult {
        if (deviceIp.isEmpty())
            return {kBadArgument, {}};
        const SimBoxState::Firmware firmware = m_box->firmware();
        return {0, QVariantMap{
                       {QStringLiteral("status"), m_box->status()},
                       {QStringLiteral("diskMode"), m_box->diskMode()},
                       {QStringLiteral("version"), firmware.latestVersion},
                       {QStringLiteral("fileSize"), firmware.latestSize},
                       {QStringLiteral("otaDescription"), firmware.description},
                   }};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLastFwVersion(const QString &language, const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {language, deviceIp}, [&] {
        const SimBoxState::Firmware firmware = m_box->firmware();
        return KVPPCResult{0, QVariantMap{
                                  {QStringLiteral("isHaveNewVersion"), firmware.latestVersion != firmware.version},
                                  {QStringLiteral("isNeedForceUpdate"), firmware.forceUpdate},
                                  {QStringLiteral("product"), firmware.product},
                                  {QStringLiteral("otaDescription"), firmware.description},
                                  {QStringLiteral("version"), firmware.latestVersion},
                                  {QStringLiteral("fileSize"), firmware.latestSize},
                              }};
    });
}

KVPPCResult SimPeerEngine::ppcUpdateDeviceFWWithDeviceIp(const QString &deviceIp, qint32 taskFlag,
                                                         KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(op(__func__), {deviceIp, taskFlag, bool(eventBlock)}, [&]() -> KVPPCResult {
        const SimBoxState::Firmware firmware = m_box->firmware();
        if (firmware.latestVersion == firmware.version)
            return {kBadArgument, {}};
        QList<QVariantMap> events;
        for (int done : {0, 50, 100}) {
            events.append({{QStringLiteral("alreadNumber"), done},
                           {QStringLiteral("totalNumber"), 100},
                           {QStringLiteral("taskStatus"), done == 100 ? 2 : 1}});
        }
        plan(eventBlock, taskFlag, events, [box = m_box] { box->installLatestFirmware(); });
        return {0, QVariantMap{{QStringLiteral("version"), firmware.latestVersion}}};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceSpaceList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        for (const SimBoxState::Space &space : m_box->spaces())
            list.append(spaceDictionary(space));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceStorageList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        for (const SimBoxState::Disk &disk : m_box->disks())
            list.append(diskDictionary(disk));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcListenAndStartDeviceTaskWithDeviceStatus(qint32 deviceStatus, const QString &deviceIp,
                                                                       const QString &diskDev, const QString &diskId,
                                                                       qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(
        op(__func__), {deviceStatus, deviceIp, diskDev, diskId, taskFlag, bool(eventBlock)}, [&] {
            plan(eventBlock, taskFlag,
                 {{{QStringLiteral("taskStatus"), 1}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 50}},
                  {{QStringLiteral("taskStatus"), 2}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 100}}},
                 [box = m_box, deviceStatus] {
                     // A finished initialisation leaves the box in its normal state.
                     if (deviceStatus == 3001 && box->status() == 3001)
                         box->setStatus(0);
                 });
            return KVPPCResult{0, diskErrorSummary(m_box->disks())};
        });
}

KVPPCResult SimPeerEngine::ppcRenameDeviceDiskNicknameWithDeviceIp(const QString &deviceIp, qint32 deviceStatus,
                                                                   const QString &diskDev, const QString &diskId,
                                                                   const QString &diskNewName, qint32 taskFlag,
                                                                   KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(
        op(__func__), {deviceIp, deviceStatus, diskDev, diskId, diskNewName, taskFlag, bool(eventBlock)},
        [&]() -> KVPPCResult {
            const QList<SimBoxState::Disk> disks = m_box->disks();
            const bool known = std::any_of(disks.cbegin(), disks.cend(),
                                           [&](const SimBoxState::Disk &disk) { return disk.diskId == diskId; });
            if (!known || diskNewName.isEmpty())
                return {kBadArgument, {}};
            plan(eventBlock, taskFlag,
                 {{{QStringLiteral("taskStatus"), 2}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 100}}},
                 [box = m_box, diskId, diskNewName] { box->renameDisk(diskId, diskNewName); });
            return {0, diskErrorSummary(disks)};
        });
}

qint32 SimPeerEngine::ppcSendDeviceLogWithDescri(const QString &descri, const QString &contact,
                                                 const QString &deviceIp, qint32 taskFlag,
                                                 KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {descri, contact, deviceIp, taskFlag, bool(eventBlock)}, [&] {
        plan(eventBlock, taskFlag,
             {{{QStringLiteral("taskStatus"), 1}, {QStringLiteral("reportStatus"), 1},
               {QStringLiteral("progress"), 50}},
              {{QStringLiteral("taskStatus"), 2}, {QStringLiteral("reportStatus"), 2},
               {QStringLiteral("progress"), 100}}},
             [box = m_box, report = SimBoxState::LogReport{descri, contact, deviceIp}] { box->addLogReport(report); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcCancelSendDeviceLogWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] {
        // Only a report whose events have not all gone out yet can still be cancelled.
        const KVPPCEventBlock block = dropPlannedEvents(taskFlag);
        if (!block)
            return kBadArgument;
        plan(block, taskFlag,
             {{{QStringLiteral("taskStatus"), 3}, {QStringLiteral("reportStatus"), 3},
               {QStringLiteral("progress"), 0}}});
        return 0;
    });
}

// ---------------------------------------------------------------- scan-code login and small questions

qint32 SimPeerEngine::ppcStartMacScanQRCodeModuleWith(const QString &cachePath, const QString &uniqueString,
                                                      bool networkEnable)
{
    return answer<qint32>(op(__func__), {cachePath, uniqueString, networkEnable}, [&] {
        if (uniqueString.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_qrUniqueString = uniqueString;
        return 0;
    });
}

qint32 SimPeerEngine::ppcScanCodeInitWithClientID(const QString &clientID, const QString &deviceType,
                                                  const QString &appId, const QString &appKey)
{
    return answer<qint32>(op(__func__), {clientID, deviceType, appId, appKey}, [&] {
        if (clientID.isEmpty() || appId.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_scanClientId = clientID;
        return 0;
    });
}

qint32 SimPeerEngine::ppcListenListenMacScanQRcodeStatusWithUniqueString(const QString &uniqueString,
                                                                         KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {uniqueString, bool(eventBlock)}, [&] {
        QMutexLocker locker(&m_mutex);
        return uniqueString == m_qrUniqueString && !uniqueString.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcListenMacScanQRcodeLoginStateWithUniqueString(const QString &uniqueString,
                                                                      KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {uniqueString, bool(eventBlock)}, [&] {
        QMutexLocker locker(&m_mutex);
        return uniqueString == m_qrUniqueString && !uniqueString.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcScanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID,
                                                        qint32 status)
{
    return answer<qint32>(op(__func__), {clientIP, clientID, status}, [&] {
        QMutexLocker locker(&m_mutex);
        return clientID == m_scanClientId && !clientID.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcScanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType,
                                                      const QString &clientIP, const QString &clientID,
                                                      const QString &deviceIP, const QString &mac, const QString &os)
{
    return answer<qint32>(op(__func__), {clientModel, clientType, clientIP, clientID, deviceIP, mac, os}, [&] {
        QMutexLocker locker(&m_mutex);
        return clientID == m_scanClientId && !clientID.isEmpty() ? 0 : kBadArgument;
    });
}

void SimPeerEngine::ppcDistoryMacScanQRcodeModule()
{
    answer<void>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        m_qrUniqueString.clear();
    });
}

bool SimPeerEngine::ppcDeviceIsSupportModuleWithType(qint64 type)
{
    // The simulated box has every module.
    return answer<bool>(op(__func__), {type}, [] { return true; });
}

QString SimPeerEngine::ppcGetFileUriByPath(const QString &path)
{
    return answer<QString>(op(__func__), {path}, [&]() -> QString {
        return QStringLiteral("/file") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    });
}

QString SimPeerEngine::ppcAcquireTransferIdentifyWithRemotepath(const QString &remotePath)
{
    return answer<QString>(op(__func__), {remotePath}, [&] {
        return QString::fromLatin1(QCryptographicHash::hash(remotePath.toUtf8(), QCryptographicHash::Md5).toHex());
    });
}

// ---------------------------------------------------------------- transfers and backup
// Served by the engine's transfer machinery (SimTransferModule) over the box's files.

qint32 SimPeerEngine::ppcInitHttpServerWithPort(qint32 port, const QString &dbPath)
{
    return answer<qint32>(op(__func__), {port, dbPath}, [&] { return m_transfer->initHttpServer(port, dbPath); });
}

void SimPeerEngine::ppcOpenTransmitLogWithPath(const QString &dbPath)
{
    answer<void>(op(__func__), {dbPath}, [&] { m_transfer->openTransmitLog(dbPath); });
}

void SimPeerEngine::ppcDestoryHttpServer()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->destroyHttpServer(); });
}

qint32 SimPeerEngine::ppcStartHttpHerver()
{
    return answer<qint32>(op(__func__), {}, [&] { return m_transfer->startHttpServer(); });
}

void SimPeerEngine::ppcStopHttpServer()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->stopHttpServer(); });
}

qint32 SimPeerEngine::ppcCloudTaskInitWithDbPath(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {dbPath, type, bool(eventBlock)}, [&] { return m_transfer->cloudTaskInit(dbPath, type, eventBlock); });
}

void SimPeerEngine::ppcCloudTaskDestroy()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->cloudTaskDestroy(); });
}

qint32 SimPeerEngine::ppcCopyMoveTaskInitWithUserName(const QString &userName, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {userName, bool(eventBlock)}, [&] { return m_transfer->copyMoveInit(userName, eventBlock); });
}

void SimPeerEngine::ppcCopyMoveTaskDestroy()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->copyMoveDestroy(); });
}

KVPPCResult SimPeerEngine::ppcAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                                            const QString &deviceId)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count, userId, deviceId},
                               [&] { return m_transfer->taskList(startIndex, count, userId, deviceId); });
}

KVPPCResult SimPeerEngine::ppcCopyMoveAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count}, [&] { return m_transfer->copyMoveTaskList(startIndex, count); });
}

qint32 SimPeerEngine::ppcAddTasksWithTaskInfoArray(const QVariantList &taskInfos, bool isSupportNetworkApi_Three)
{
    return answer<qint32>(op(__func__), {taskInfos, isSupportNetworkApi_Three}, [&] { return m_transfer->addTasks(taskInfos); });
}

qint32 SimPeerEngine::ppcStartTaskWithTaskInfo(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskInfo, bool(eventBlock)}, [&] { return m_transfer->startTask(taskInfo, eventBlock); });
}

qint32 SimPeerEngine::ppcStopTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three)
{
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three}, [&] { return m_transfer->stopTask(taskInfo); });
}

qint32 SimPeerEngine::ppcStopAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType)
{
    return answer<qint32>(op(__func__), {userId, deviceId, taskType}, [&] { return m_transfer->stopAllTasks(userId, deviceId, taskType); });
}

qint32 SimPeerEngine::ppcDeleteTaskWithTaskType(qint32 taskType, qint32 taskId, const QString &deviceId,
                                                const QString &userId)
{
    return answer<qint32>(op(__func__), {taskType, taskId, deviceId, userId}, [&] { return m_transfer->deleteTask(taskType, taskId); });
}

qint32 SimPeerEngine::ppcDeleteCopyMoveTaskWithTaskIds(const QVariantList &taskIds)
{
    return answer<qint32>(op(__func__), {taskIds}, [&] { return m_transfer->deleteCopyMoveTasks(taskIds); });
}

qint32 SimPeerEngine::ppcWaitTaskWithTaskInfoDic(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three)
{
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three}, [&] { return m_transfer->waitTask(taskInfo); });
}

qint32 SimPeerEngine::ppcWaitAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType)
{
    return answer<qint32>(op(__func__), {userId, deviceId, taskType}, [&] { return m_transfer->waitAllTasks(userId, deviceId, taskType); });
}

qint32 SimPeerEngine::ppcCleanTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three,
                                               KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three, bool(eventBlock)},
                          [&] { return m_transfer->cleanTask(taskInfo, eventBlock); });
}

qint32 SimPeerEngine::ppcDownloadFileWithPath(const QString &path, qint32 bucketId, const QString &desPath,
                                              qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {path, bucketId, desPath, taskFlag, bool(eventBlock)},
                          [&] {
                              if (!m_box->isBucket(bucketId))
                                  return kNoSuchBucket;
                              return m_transfer->downloadFile(path, bucketId, desPath, taskFlag, eventBlock);
                          });
}

qint32 SimPeerEngine::ppcCancelDownloadFileWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return m_transfer->cancelDownload(taskFlag); });
}

qint32 SimPeerEngine::ppcVerifyBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath)
{
    return answer<qint32>(op(__func__), {phoneId, backupPath}, [&] { return m_transfer->verifyBackupEnvironment(phoneId, backupPath); });
}

qint32 SimPeerEngine::ppcSetBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath)
{
    return answer<qint32>(op(__func__), {phoneId, backupPath}, [&] { return m_transfer->setBackupEnvironment(phoneId, backupPath); });
}

KVPPCResult SimPeerEngine::ppcAcquireSingleBackupTaskWithType(qint32 type)
{
    return answer<KVPPCResult>(op(__func__), {type}, [&] { return m_transfer->singleBackupTask(type); });
}

qint32 SimPeerEngine::ppcStartBackupWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                                   const QString &userId, const QString &desPath, qint32 desBuckedId,
                                                   KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__),
                          {backupType, handleType, deviceId, userId, desPath, desBuckedId, bool(eventBlock)},
                          [&] {
                              return m_transfer->startBackup(backupType, handleType, deviceId, userId, desPath,
                                                             desBuckedId, eventBlock);
                          });
}

qint32 SimPeerEngine::ppcStartBackupTransferWithBackupType(qint32 backupType, qint32 handleType,
                                                           const QString &deviceId, const QString &userId,
                                                           const QString &desPath)
{
    return answer<qint32>(op(__func__), {backupType, handleType, deviceId, userId, desPath},
                          [&] {
                              return m_transfer->startBackup(backupType, handleType, deviceId, userId, desPath, bucketOfBox(), {});
                          });
}

qint32 SimPeerEngine::ppcStopBackupTaskWithTaskId(qint32 taskId)
{
    return answer<qint32>(op(__func__), {taskId}, [&] { return m_transfer->stopBackupTask(taskId); });
}

qint32 SimPeerEngine::ppcClearBackupTaskWithBackupType(qint32 backupType)
{
    return answer<qint32>(op(__func__), {backupType}, [&] { return m_transfer->clearBackupTasks(backupType); });
}

// ---------------------------------------------------------------- recycle bin, files, share links, recent files

namespace {

using Files = SimBoxFiles;

// The engine's answer code for an outcome of the box's file store.
qint32 codeOf(Files::Result result)
{
    switch (result) {
    case Files::Result::Ok: return 0;
    case Files::Result::BadPath: return SimPeerEngine::kBadArgument;
    case Files::Result::NotFound: return SimPeerEngine::kNoSuchFile;
    case Files::Result::Exists: return SimPeerEngine::kFileExists;
    case Files::Result::Failed: break;
    }
    return SimPeerEngine::kFileFailed;
}

QVariantMap itemDictionary(const Files::Entry &entry, qint32 bucketId)
{
    return {
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("date"), entry.mtime},
        {QStringLiteral("name"), entry.name},
        {QStringLiteral("path"), entry.path},
        {QStringLiteral("subFileCount"), entry.subFileCount},
        {QStringLiteral("isFolder"), entry.isDir},
        {QStringLiteral("bucketId"), bucketId},
        {QStringLiteral("GPS_latitude"), 0.0},
        {QStringLiteral("GPS_longtitude"), 0.0},
        {QStringLiteral("location"), QString()},
        {QStringLiteral("videoDuration"), 0},
        {QStringLiteral("isFavorites"), 0},
    };
}

// One page of entries: the slice from startIndex of at most count entries (all that follow
// when count is not positive).
QVariantMap pageDictionary(const QList<Files::Entry> &entries, qint32 startIndex, qint32 count, qint32 bucketId,
                           bool full)
{
    const qsizetype start = std::clamp<qsizetype>(startIndex, 0, entries.size());
    const qsizetype end = count > 0 ? std::min<qsizetype>(entries.size(), start + count) : entries.size();
    QVariantList items;
    qint32 dirCount = 0;
    for (qsizetype i = start; i < end; ++i)
        items.append(itemDictionary(entries[i], bucketId));
    for (const Files::Entry &entry : entries)
        dirCount += entry.isDir ? 1 : 0;
    QVariantMap page{
        {QStringLiteral("count"), static_cast<qint32>(items.size())},
        {QStringLiteral("totalCount"), static_cast<qint32>(entries.size())},
        {QStringLiteral("timeStamp"), static_cast<qint32>(QDateTime::currentSecsSinceEpoch() & 0x7fffffff)},
        {QStringLiteral("fileList"), items},
    };
    if (full) {
        page.insert(QStringLiteral("dirCount"), dirCount);
        page.insert(QStringLiteral("childCount"), static_cast<qint32>(entries.size()));
        page.insert(QStringLiteral("needSort"), 0);
    }
    return page;
}

QStringList textsOf(const QVariant &value)
{
    QStringList texts;
    if (value.typeId() == QMetaType::QString)
        texts.append(value.toString());
    else if (value.canConvert<QVariantList>() && value.typeId() != QMetaType::QString)
        for (const QVariant &item : value.toList())
            if (item.typeId() == QMetaType::QString && !item.toString().isEmpty())
                texts.append(item.toString());
    texts.removeAll(QString());
    return texts;
}

QList<qint32> typesOf(const QVariant &value)
{
    QList<qint32> types;
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        for (const QVariant &item : value.toList())
            types.append(item.toInt());
    } else if (value.isValid()) {
        types.append(value.toInt());
    }
    types.removeAll(0);
    return types;
}

bool ofType(const Files::Entry &entry, const QList<qint32> &types)
{
    return types.isEmpty() || (!entry.isDir && types.contains(Files::typeOfName(entry.name)));
}

QVariantMap attributeDictionary(const Files &files, const Files::Entry &entry)
{
    QVariantMap attr{
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("ctime"), entry.mtime},
        {QStringLiteral("isFolder"), entry.isDir},
    };
    if (entry.isDir) {
        qint32 folders = 0;
        qint32 fileCount = 0;
        quint64 total = 0;
        for (const Files::Entry &inner : files.walk(entry.path)) {
            folders += inner.isDir ? 1 : 0;
            fileCount += inner.isDir ? 0 : 1;
            total += inner.size;
        }
        attr.insert(QStringLiteral("fileType"), 3);
        attr.insert(QStringLiteral("totalFolderCount"), folders);
        attr.insert(QStringLiteral("totalFileCount"), fileCount);
        attr.insert(QStringLiteral("totalSize"), total);
        return attr;
    }
    switch (Files::typeOfName(entry.name)) {
    case 3:
        attr.insert(QStringLiteral("fileType"), 0);
        attr.insert(QStringLiteral("width"), 0);
        attr.insert(QStringLiteral("height"), 0);
        attr.insert(QStringLiteral("photo_time"), static_cast<qint64>(entry.mtime));
        break;
    case 2:
        attr.insert(QStringLiteral("fileType"), 1);
        attr.insert(QStringLiteral("duration_time"), 0);
        attr.insert(QStringLiteral("song_name"), entry.name);
        break;
    case 1:
        attr.insert(QStringLiteral("fileType"), 2);
        attr.insert(QStringLiteral("duration_time"), 0);
        break;
    default:
        attr.insert(QStringLiteral("fileType"), 4);
    }
    return attr;
}

QVariantMap recycleDictionary(const Files::RecycleEntry &entry)
{
    return {
        {QStringLiteral("name"), entry.name},
        {QStringLiteral("path"), entry.path},
        {QStringLiteral("original_path"), entry.originalPath},
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("mtime"), entry.mtime},
        {QStringLiteral("dtime"), entry.dtime},
        {QStringLiteral("is_dir"), entry.isDir},
    };
}

QVariantMap shareDictionary(const Files::ShareLink &link)
{
    return {
        {QStringLiteral("shareId"), link.shareId},
        {QStringLiteral("shareUserId"), link.shareUserId},
        {QStringLiteral("shareUrl"), link.shareUrl},
        {QStringLiteral("sharePw"), link.sharePw},
        {QStringLiteral("shareExpect"), link.shareExpect},
        {QStringLiteral("shareCreateTime"), link.shareCreateTime},
        {QStringLiteral("shareHasPw"), link.shareHasPw},
        {QStringLiteral("shareStatus"), link.shareStatus},
        {QStringLiteral("shareName"), link.shareName},
        {QStringLiteral("shareFileCount"), static_cast<qint64>(link.paths.size())},
    };
}

// Paths of a list of path-and-bucket entries; nothing when one is not such an entry.
std::optional<QStringList> entryPaths(const QVariantList &files)
{
    QStringList paths;
    for (const QVariant &file : files) {
        const QVariant path = file.toMap().value(QStringLiteral("path"));
        if (file.typeId() != QMetaType::QVariantMap || path.typeId() != QMetaType::QString)
            return std::nullopt;
        paths.append(path.toString());
    }
    return paths;
}

} // namespace

qint32 SimPeerEngine::bucketOfBox() const
{
    const QList<SimBoxState::Space> spaces = m_box->spaces();
    return spaces.isEmpty() ? 0 : spaces.first().bucketId;
}

qint32 SimPeerEngine::currentUserId() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<qint32>(m_loggedInUserId.value_or(0));
}

KVPPCResult SimPeerEngine::ppcAcquireRecycleFileListWithOffset(qint32 offset, qint32 len, qint32 sort)
{
    return answer<KVPPCResult>(op(__func__), {offset, len, sort}, [&] {
        QList<Files::RecycleEntry> entries = m_box->files().recycleEntries();
        if (sort == 1)
            std::reverse(entries.begin(), entries.end()); // oldest first
        const qsizetype start = std::clamp<qsizetype>(offset, 0, entries.size());
        const qsizetype end = len > 0 ? std::min<qsizetype>(entries.size(), start + len) : entries.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i)
            list.append(recycleDictionary(entries[i]));
        return KVPPCResult{0, list};
    });
}

qint32 SimPeerEngine::recycleTask(const QVariantList &paths, qint32 taskFlag, const KVPPCEventBlock &eventBlock,
                                  bool restore)
{
    QStringList targets;
    const QList<Files::RecycleEntry> entries = m_box->files().recycleEntries();
    for (const QVariant &path : paths) {
        const QString text = path.toString();
        if (path.typeId() != QMetaType::QString
            || std::none_of(entries.begin(), entries.end(),
                            [&](const Files::RecycleEntry &entry) { return entry.path == text; }))
            return kNoSuchFile;
        targets.append(text);
    }
    QList<QVariantMap> events;
    for (qsizetype i = 0; i + 1 < targets.size(); ++i)
        events.append({{QStringLiteral("status"), 1}, {QStringLiteral("complateNumber"), static_cast<qint32>(i + 1)},
                       {QStringLiteral("totalNumber"), static_cast<qint32>(targets.size())}});
    events.append({{QStringLiteral("status"), 2},
                   {QStringLiteral("complateNumber"), static_cast<qint32>(targets.size())},
                   {QStringLiteral("totalNumber"), static_cast<qint32>(targets.size())}});
    plan(eventBlock, taskFlag, events, [box = m_box, targets, restore, user = currentUserId()] {
        for (const QString &target : targets) {
            if (restore)
                box->files().restore(target, user);
            else
                box->files().deleteRecycled(target);
        }
    });
    return 0;
}

qint32 SimPeerEngine::ppcDeleteRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                        KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {paths, taskFlag, bool(eventBlock)},
                          [&] { return recycleTask(paths, taskFlag, eventBlock, false); });
}

qint32 SimPeerEngine::ppcClearRecycleFileListWithTaskFlag(qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskFlag, bool(eventBlock)}, [&] {
        plan(eventBlock, taskFlag, {{{QStringLiteral("status"), 2}}}, [box = m_box] { box->files().clearRecycle(); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcRestoreRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                         KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {paths, taskFlag, bool(eventBlock)},
                          [&] { return recycleTask(paths, taskFlag, eventBlock, true); });
}

KVPPCResult SimPeerEngine::ppcAcquireRecycleFileSurviveTime()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->files().surviveTime()}; });
}

qint32 SimPeerEngine::ppcSetRecycleFileSurviveTimeWithTime(qint64 time)
{
    return answer<qint32>(op(__func__), {time}, [&] {
        if (time <= 0)
            return kBadArgument;
        m_box->files().setSurviveTime(time);
        return 0;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireFileListWithPathPullRefresh(const QString &path, qint32 buckedId,
                                                                 qint32 startIndex, qint32 count, qint32 sortType,
                                                                 bool pullRefresh)
{
    return answer<KVPPCResult>(op(__func__), {path, buckedId, startIndex, count, sortType, pullRefresh}, [&] {
        if (!m_box->isBucket(buckedId))
            return KVPPCResult{kNoSuchBucket, {}};
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        const auto entries = m_box->files().list(path, sortType);
        if (!entries)
            return KVPPCResult{kNoSuchFile, {}};
        return KVPPCResult{0, pageDictionary(*entries, startIndex, count, bucketOfBox(), true)};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireFileListWithPathFileType(const QString &path, qint32 buckedId, qint32 startIndex,
                                                              qint32 count, qint32 sortType, qint32 fileType)
{
    return answer<KVPPCResult>(op(__func__), {path, buckedId, startIndex, count, sortType, fileType}, [&] {
        if (!m_box->isBucket(buckedId))
            return KVPPCResult{kNoSuchBucket, {}};
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        auto entries = m_box->files().list(path, sortType);
        if (!entries)
            return KVPPCResult{kNoSuchFile, {}};
        const QList<qint32> types = typesOf(fileType);
        entries->removeIf([&](const Files::Entry &entry) { return !entry.isDir && !ofType(entry, types); });
        return KVPPCResult{0, pageDictionary(*entries, startIndex, count, bucketOfBox(), false)};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireFileListByCondtion(const QVariantMap &condition, qint32 searchTypes,
                                                        qint32 sortType, qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {condition, searchTypes, sortType, startIndex, count}, [&] {
        QList<Files::Entry> entries = m_box->files().walk(QStringLiteral("/"));
        const QList<qint32> types = typesOf(searchTypes);
        QStringList suffixes = textsOf(condition.value(QStringLiteral("suffixList")));
        for (QString &suffix : suffixes)
            suffix = suffix.toLower();
        entries.removeIf([&](const Files::Entry &entry) {
            if (entry.isDir || !ofType(entry, types))
                return true;
            return !suffixes.isEmpty() && !suffixes.contains(QFileInfo(entry.name).suffix().toLower());
        });
        std::stable_sort(entries.begin(), entries.end(), [sortType](const Files::Entry &a, const Files::Entry &b) {
            return sortType == 3 ? a.mtime > b.mtime : a.name < b.name;
        });
        return KVPPCResult{0, pageDictionary(entries, startIndex, count, bucketOfBox(), false)};
    });
}

qint32 SimPeerEngine::ppcSearchFileWithPath(const QString &path, qint32 bucketId, qint32 sortType,
                                            const QVariant &searchList, const QVariant &searchTypes, qint32 taskFlag,
                                            KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(
        op(__func__), {path, bucketId, sortType, searchList, searchTypes, taskFlag, bool(eventBlock)}, [&] {
            if (!m_box->isBucket(bucketId))
                return kNoSuchBucket;
            if (!m_box->files().localPath(path))
                return kBadArgument;
            const QStringList words = textsOf(searchList);
            const QList<qint32> types = typesOf(searchTypes);
            QVariantList found;
            for (const Files::Entry &entry : m_box->files().walk(path)) {
                const bool named = words.isEmpty()
                    || std::any_of(words.begin(), words.end(), [&](const QString &word) {
                           return entry.name.contains(word, Qt::CaseInsensitive);
                       });
                if (named && ofType(entry, types))
                    found.append(itemDictionary(entry, bucketOfBox()));
            }
            // Results go out in batches as they are found, then the end.
            constexpr qsizetype kBatch = 50;
            QList<QVariantMap> events;
            for (qsizetype i = 0; i < found.size(); i += kBatch)
                events.append({{QStringLiteral("taskStatus"), 1}, {QStringLiteral("fileList"), found.mid(i, kBatch)}});
            events.append({{QStringLiteral("taskStatus"), 2}, {QStringLiteral("fileList"), QVariantList()},
                           {QStringLiteral("totalNumber"), static_cast<qint32>(found.size())}});
            plan(eventBlock, taskFlag, events);
            return 0;
        });
}

qint32 SimPeerEngine::cancelTask(qint32 taskFlag, const QString &statusKey)
{
    // Only a task whose events have not all gone out yet can still be cancelled.
    const KVPPCEventBlock block = dropPlannedEvents(taskFlag);
    if (!block)
        return kBadArgument;
    plan(block, taskFlag, {{{statusKey, 3}}});
    return 0;
}

qint32 SimPeerEngine::ppcCancelSearchFileWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("taskStatus")); });
}

KVPPCResult SimPeerEngine::ppcAcquireFileAttributeWithPath(const QString &path, qint32 flag)
{
    return answer<KVPPCResult>(op(__func__), {path, flag}, [&] {
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        const auto entry = m_box->files().entry(path);
        if (!entry)
            return KVPPCResult{kNoSuchFile, {}};
        return KVPPCResult{0, attributeDictionary(m_box->files(), *entry)};
    });
}

qint32 SimPeerEngine::ppcAcquireFileListAttributeWithTaskFlag(qint32 taskFlag, const QVariantList &paths, qint32 flag,
                                                              KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskFlag, paths, flag, bool(eventBlock)}, [&] {
        QList<QVariantMap> events;
        for (const QVariant &path : paths) {
            const auto entry = m_box->files().entry(path.toString());
            if (path.typeId() != QMetaType::QString || !entry)
                return kNoSuchFile;
            events.append({{QStringLiteral("status"), 1},
                           {QStringLiteral("path"), entry->path},
                           {QStringLiteral("attr"), attributeDictionary(m_box->files(), *entry)}});
        }
        if (events.isEmpty())
            return kBadArgument;
        events.last().insert(QStringLiteral("status"), 2);
        plan(eventBlock, taskFlag, events);
        return 0;
    });
}

qint32 SimPeerEngine::ppcCancelAcquireFileListAttributeWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("status")); });
}

KVPPCResult SimPeerEngine::ppcDeleteDiskFileWithFileInfoArray(const QVariantList &files, qint32 taskFlag,
                                                              KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(op(__func__), {files, taskFlag, bool(eventBlock)}, [&] {
        const auto paths = entryPaths(files);
        if (!paths)
            return KVPPCResult{kBadArgument, {}};
        for (const QString &path : *paths) {
            if (!m_box->files().localPath(path) || path.split(u'/', Qt::SkipEmptyParts).isEmpty())
                return KVPPCResult{kBadArgument, {}};
            if (!m_box->files().entry(path))
                return KVPPCResult{kNoSuchFile, {}};
        }
        const auto total = static_cast<qint32>(paths->size());
        QList<QVariantMap> events;
        for (qint32 i = 1; i < total; ++i)
            events.append({{QStringLiteral("taskStatus"), 1}, {QStringLiteral("complateNumber"), i},
                           {QStringLiteral("totalNumber"), total}});
        events.append({{QStringLiteral("taskStatus"), 2}, {QStringLiteral("complateNumber"), total},
                       {QStringLiteral("totalNumber"), total}});
        plan(eventBlock, taskFlag, events, [box = m_box, paths = *paths, user = currentUserId()] {
            for (const QString &path : paths)
                box->files().remove(path, user);
        });
        return KVPPCResult{0, QString::number(taskFlag)};
    });
}

qint32 SimPeerEngine::ppcCancelDeleteDiskFilesTaskWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("taskStatus")); });
}

qint32 SimPeerEngine::ppcRenameFileWithPath(const QString &path, qint64 buckId, const QString &newName)
{
    return answer<qint32>(op(__func__), {path, buckId, newName}, [&] {
        if (!m_box->isBucket(buckId))
            return kNoSuchBucket;
        return codeOf(m_box->files().rename(path, newName, currentUserId()));
    });
}

qint32 SimPeerEngine::ppcCreateFileWithPath(const QString &path, qint64 bucketId)
{
    return answer<qint32>(op(__func__), {path, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        return codeOf(m_box->files().createFolder(path, currentUserId()));
    });
}

qint32 SimPeerEngine::ppcJudgeFileExistWithPath(const QString &path, qint64 bucketId)
{
    return answer<qint32>(op(__func__), {path, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        if (!m_box->files().localPath(path))
            return kBadArgument;
        return m_box->files().entry(path) ? 0 : kNoSuchFile;
    });
}

KVPPCResult SimPeerEngine::ppcAcquirePicDateWithYear(qint32 year, qint32 month, qint32 offset, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {year, month, offset, count}, [&] {
        QMap<QString, qint32> days;
        for (const Files::Entry &entry : m_box->files().walk(QStringLiteral("/"))) {
            if (entry.isDir || Files::typeOfName(entry.name) != 3)
                continue;
            const QDate date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(entry.mtime), Qt::UTC).date();
            if (date.year() == year && (month == 0 || date.month() == month))
                ++days[date.toString(QStringLiteral("yyyy-MM-dd"))];
        }
        QVariantList list;
        qint32 index = 0;
        for (auto it = days.constEnd(); it != days.constBegin();) {
            --it; // newest first
            if (index++ < offset)
                continue;
            if (count > 0 && list.size() >= count)
                break;
            list.append(QVariantMap{{QStringLiteral("date"), it.key()}, {QStringLiteral("count"), it.value()}});
        }
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireFolderListWithFileType(qint32 fileType, qint32 startIndex, qint32 count,
                                                            qint32 sortType)
{
    return answer<KVPPCResult>(op(__func__), {fileType, startIndex, count, sortType}, [&] {
        // Albums: the folders that hold files of the type, each with up to three of them.
        const QList<qint32> types = typesOf(fileType);
        QList<Files::Entry> folders;
        QHash<QString, QVariantList> covers;
        const QList<Files::Entry> all = m_box->files().walk(QStringLiteral("/"));
        for (const Files::Entry &entry : all) {
            if (entry.isDir || !ofType(entry, types))
                continue;
            const QString folder = QFileInfo(entry.path).path();
            QVariantList &list = covers[folder];
            if (list.size() < 3)
                list.append(entry.path);
        }
        for (const Files::Entry &entry : all) {
            if (entry.isDir && covers.contains(entry.path))
                folders.append(entry);
        }
        QVariantMap page = pageDictionary(folders, startIndex, count, bucketOfBox(), false);
        QVariantList items = page.value(QStringLiteral("fileList")).toList();
        for (QVariant &item : items) {
            QVariantMap map = item.toMap();
            map.insert(QStringLiteral("albumCovers"), covers.value(map.value(QStringLiteral("path")).toString()));
            item = map;
        }
        page.insert(QStringLiteral("fileList"), items);
        return KVPPCResult{0, page};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireShareLinkListWithUserId(const QVariant &userId, qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {userId, startIndex, count}, [&] {
        const quint64 user = userId.toULongLong();
        QList<Files::ShareLink> links = m_box->files().shareLinks();
        if (user != 0)
            links.removeIf([user](const Files::ShareLink &link) { return link.shareUserId != user; });
        const qsizetype start = std::clamp<qsizetype>(startIndex, 0, links.size());
        const qsizetype end = count > 0 ? std::min<qsizetype>(links.size(), start + count) : links.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i)
            list.append(shareDictionary(links[i]));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcCreateShareLinkWithFiles(const QVariantList &files, const QString &shareName,
                                                       const QVariant &userId, bool hasPw, qint64 expect, qint32 type)
{
    return answer<KVPPCResult>(op(__func__), {files, shareName, userId, hasPw, expect, type}, [&] {
        const auto paths = entryPaths(files);
        if (!paths || paths->isEmpty())
            return KVPPCResult{kBadArgument, {}};
        for (const QString &path : *paths) {
            if (!m_box->files().localPath(path))
                return KVPPCResult{kBadArgument, {}};
            if (!m_box->files().entry(path))
                return KVPPCResult{kNoSuchFile, {}};
        }
        const auto link = m_box->files().addShareLink(*paths, shareName, userId.toULongLong(), hasPw,
                                                      expect > 0 ? static_cast<quint64>(expect) : 0);
        return KVPPCResult{0, shareDictionary(link)};
    });
}

qint32 SimPeerEngine::ppcCancelShareLinkFileWithShareId(qint32 shareId, const QString &shareUrl)
{
    return answer<qint32>(op(__func__), {shareId, shareUrl},
                          [&] { return m_box->files().removeShareLink(shareId, shareUrl) ? 0 : kNoSuchFile; });
}

KVPPCResult SimPeerEngine::ppcAcquireRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                     qint32 childCount)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count, childCount}, [&] {
        QList<Files::RecentRecord> records = m_box->files().recentRecords();
        records.removeIf([](const Files::RecentRecord &record) { return record.hidden; });
        const qsizetype start = std::clamp<qsizetype>(startIndex, 0, records.size());
        const qsizetype end = count > 0 ? std::min<qsizetype>(records.size(), start + count) : records.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i) {
            const Files::RecentRecord &record = records[i];
            const qsizetype shown = childCount > 0 ? std::min<qsizetype>(childCount, record.files.size())
                                                   : record.files.size();
            QVariantList fileList;
            qint32 pictures = 0;
            qint32 videos = 0;
            for (qsizetype f = 0; f < record.files.size(); ++f) {
                const Files::Entry &entry = record.files[f];
                const qint32 type = entry.isDir ? 0 : Files::typeOfName(entry.name);
                pictures += type == 3 ? 1 : 0;
                videos += type == 1 ? 1 : 0;
                if (f < shown)
                    fileList.append(QVariantMap{{QStringLiteral("bucketId"), record.bucketId},
                                                {QStringLiteral("date"), entry.mtime},
                                                {QStringLiteral("size"), entry.size},
                                                {QStringLiteral("name"), entry.name},
                                                {QStringLiteral("path"), entry.path},
                                                {QStringLiteral("isDir"), entry.isDir}});
            }
            const QDateTime time = QDateTime::fromSecsSinceEpoch(record.time, Qt::UTC);
            const std::optional<SimBoxState::Account> account = m_box->accountById(record.userId);
            list.append(QVariantMap{
                {QStringLiteral("isAffrefation"), record.files.size() > 1},
                {QStringLiteral("userNickName"), account ? account->nickname : QString()},
                {QStringLiteral("userId"), record.userId},
                {QStringLiteral("bucketId"), record.bucketId},
                {QStringLiteral("recordType"), record.recordType},
                {QStringLiteral("time"), record.time},
                {QStringLiteral("logId"), record.logId},
                {QStringLiteral("hideAccess"), false},
                {QStringLiteral("ymdTime"), time.toString(QStringLiteral("yyyy-MM-dd"))},
                {QStringLiteral("hmTime"), time.toString(QStringLiteral("HH:mm"))},
                {QStringLiteral("offset"), 0},
                {QStringLiteral("len"), static_cast<qint32>(shown)},
                {QStringLiteral("count"), static_cast<qint32>(shown)},
                {QStringLiteral("totalCount"), static_cast<qint32>(record.files.size())},
                {QStringLiteral("aggregationId"), static_cast<qint32>(record.logId)},
                {QStringLiteral("pictureCount"), pictures},
                {QStringLiteral("videoCount"), videos},
                {QStringLiteral("fileList"), fileList},
            });
        }
        const QVariantMap page{
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count},
            {QStringLiteral("count"), static_cast<qint32>(list.size())},
            {QStringLiteral("childCount"), childCount},
            {QStringLiteral("totalCount"), static_cast<qint32>(records.size())},
            {QStringLiteral("timeStamp"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("recordList"), list},
        };
        return KVPPCResult{0, page};
    });
}

qint32 SimPeerEngine::ppcSetRecentRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId)
{
    return answer<qint32>(op(__func__), {logId, userId, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        return m_box->files().hideRecentRecord(logId, userId, bucketId) ? 0 : kNoSuchFile;
    });
}

// ---------------------------------------------------------------- page cache

void SimPeerEngine::openCacheModule(const QString &path)
{
    QDir().mkpath(path);
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder = path;
}

void SimPeerEngine::closeCacheModule()
{
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder.clear();
}

QString SimPeerEngine::pageFile(const QString &key) const
{
    // Keys are arbitrary texts: the file is named by their hash so no key can reach
    // outside the cache folder.
    return m_cacheFolder + u'/'
        + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex())
        + QStringLiteral(".json");
}

void SimPeerEngine::storeCachePage(const QString &key, const QString &value)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return;
    QSaveFile file(pageFile(key));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(value.toUtf8());
        file.commit();
    }
}

std::optional<QString> SimPeerEngine::loadCachePage(const QString &key)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return std::nullopt;
    QFile file(pageFile(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

} // namespace kv::sim
