#include "sdk/device/KVDeviceManager.h"

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"

KVDeviceManager::KVDeviceManager() = default;
KVDeviceManager::~KVDeviceManager() = default;

KVDeviceManager *KVDeviceManager::shareDeviceManager()
{
    static KVDeviceManager *manager = new KVDeviceManager; // lives for the whole process
    return manager;
}

KVDeviceProManager *KVDeviceProManager::shareDeviceManager()
{
    static KVDeviceProManager *manager = new KVDeviceProManager;
    manager->setIsSupportUploadDownload_networkApi(true);
    return manager;
}

void KVDeviceManager::setTunnelState(const TunnelState &state)
{
    m_deviceNormalPort.store(state.deviceNormalPort);
    m_deviceNormalPort_2.store(state.deviceNormalPort_2);
    m_deviceFastPort.store(state.deviceFastPort);
    m_deviceFastPort_2.store(state.deviceFastPort_2);
    m_tcpNormalPort.store(state.tcpNormalPort);
    m_tcpFastPort.store(state.tcpFastPort);
    m_isOpenNormalTutk.store(state.isOpenNormalTutk);
    m_isOpenFastTutk.store(state.isOpenFastTutk);
}

KVConnectCommandSendEngine *KVDeviceManager::connectEngine() const
{
    std::call_once(m_connectEngineOnce, [this] { m_connectEngine = std::make_unique<KVConnectCommandSendEngine>(); });
    return m_connectEngine.get();
}

QString KVDeviceManager::getSrcToken() const
{
    return connectEngine()->getSrcToken();
}

QString KVDeviceManager::getDeviceIp() const
{
    if (isOpenFastTutk() || isOpenNormalTutk())
        return QStringLiteral("127.0.0.1");
    const auto device = currentConnectDevice();
    return device ? device->ip : QString();
}

std::shared_ptr<KVDeviceInfo> KVDeviceManager::currentConnectDevice() const
{
    QMutexLocker locker(&m_mutex);
    return m_currentConnectDevice;
}

void KVDeviceManager::setCurrentConnectDevice(std::shared_ptr<KVDeviceInfo> device)
{
    QMutexLocker locker(&m_mutex);
    m_currentConnectDevice = std::move(device);
}

QString KVDeviceManager::cloudAccountUserId() const
{
    QMutexLocker locker(&m_mutex);
    return m_cloudAccountUserId;
}

void KVDeviceManager::setCloudAccountUserId(const QString &userId)
{
    QMutexLocker locker(&m_mutex);
    m_cloudAccountUserId = userId;
}

QVariantList KVDeviceManager::errorCodeList() const
{
    QMutexLocker locker(&m_mutex);
    return m_errorCodeList;
}

void KVDeviceManager::setErrorCodeList(const QVariantList &list)
{
    QMutexLocker locker(&m_mutex);
    m_errorCodeList = list;
}

KVDeviceManager::LanguageFlagBlock KVDeviceManager::languageFlagBlock() const
{
    QMutexLocker locker(&m_mutex);
    return m_languageFlagBlock;
}

void KVDeviceManager::setLanguageFlagBlock(LanguageFlagBlock block)
{
    QMutexLocker locker(&m_mutex);
    m_languageFlagBlock = std::move(block);
}

std::shared_ptr<KVDeviceListenDelegate> KVDeviceManager::delegate() const
{
    QMutexLocker locker(&m_mutex);
    return m_delegate.lock();
}

void KVDeviceManager::setDelegate(const std::shared_ptr<KVDeviceListenDelegate> &delegate)
{
    QMutexLocker locker(&m_mutex);
    m_delegate = delegate;
}

void KVDeviceManager::setTaskProgressHandler(const QString &taskFlag, KVProgressHandler handler)
{
    QMutexLocker locker(&m_mutex);
    m_taskProgressHandleDic.insert(taskFlag, std::move(handler));
}

KVProgressHandler KVDeviceManager::taskProgressHandler(const QString &taskFlag) const
{
    QMutexLocker locker(&m_mutex);
    return m_taskProgressHandleDic.value(taskFlag);
}

void KVDeviceManager::removeTaskProgressHandler(const QString &taskFlag)
{
    QMutexLocker locker(&m_mutex);
    m_taskProgressHandleDic.remove(taskFlag);
}
