#pragma once

#include "platform/core/SerialQueue.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/device/KVDeviceListenDelegate.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct KVDeviceInfo;
class KVConnectCommandSendEngine;

// The central object of the connected box: its capability flags, tunnel state, current box
// and account, error table and listener. The kit reaches it only through
// KVSDKTools::singleDeviceManager(). State is read from any thread (REST answers are mapped
// on the network thread), so every field is atomic or guarded.
class KVDeviceManager
{
public:
    static KVDeviceManager *shareDeviceManager();
    virtual ~KVDeviceManager();

    KVDeviceManager(const KVDeviceManager &) = delete;
    KVDeviceManager &operator=(const KVDeviceManager &) = delete;

    // 0 before the first network check, 1 internet unreachable, 3 reachable.
    qint64 networkStatus() const { return m_networkStatus.load(); }
    void setNetworkStatus(qint64 status) { m_networkStatus.store(status); }

    // Capability flags of the connected box, set from its function list.
    bool isResetApi() const { return m_isResetApi.load(); }
    void setIsResetApi(bool value) { m_isResetApi.store(value); }
    bool isSupportNetworkApi() const { return m_isSupportNetworkApi.load(); }
    void setIsSupportNetworkApi(bool value) { m_isSupportNetworkApi.store(value); }
    bool isSupportNetworkApi_Two() const { return m_isSupportNetworkApi_Two.load(); }
    void setIsSupportNetworkApi_Two(bool value) { m_isSupportNetworkApi_Two.store(value); }
    bool isSupportNetworkApi_Three() const { return m_isSupportNetworkApi_Three.load(); }
    void setIsSupportNetworkApi_Three(bool value) { m_isSupportNetworkApi_Three.store(value); }
    bool isSupportUploadDownload_networkApi() const { return m_isSupportUploadDownload_networkApi.load(); }
    void setIsSupportUploadDownload_networkApi(bool value) { m_isSupportUploadDownload_networkApi.store(value); }

    // Tunnel state: whether each tunnel is open and its local port on 127.0.0.1. The "_2"
    // ports are the ones read when the SDK variant is not 0; tcp ports are what the peer
    // engine asks for.
    bool isOpenNormalTutk() const { return m_isOpenNormalTutk.load(); }
    bool isOpenFastTutk() const { return m_isOpenFastTutk.load(); }
    quint16 deviceNormalPort() const { return m_deviceNormalPort.load(); }
    quint16 deviceNormalPort_2() const { return m_deviceNormalPort_2.load(); }
    quint16 deviceFastPort() const { return m_deviceFastPort.load(); }
    quint16 deviceFastPort_2() const { return m_deviceFastPort_2.load(); }
    quint16 tcpNormalPort() const { return m_tcpNormalPort.load(); }
    quint16 tcpFastPort() const { return m_tcpFastPort.load(); }

    struct TunnelState
    {
        bool isOpenNormalTutk = false;
        bool isOpenFastTutk = false;
        quint16 deviceNormalPort = 0;
        quint16 deviceNormalPort_2 = 0;
        quint16 deviceFastPort = 0;
        quint16 deviceFastPort_2 = 0;
        quint16 tcpNormalPort = 0;
        quint16 tcpFastPort = 0;
    };
    // Written by the tunnel layer whenever a tunnel opens or closes.
    void setTunnelState(const TunnelState &state);

    // The one command engine of the manager, made on first use and kept for the
    // manager's life; the manager and the feature managers it makes all use it.
    KVConnectCommandSendEngine *connectEngine() const;

    // The source token of the current box connection, as the command engine answers it
    // (the peer engine holds it); nil when there is none.
    QString getSrcToken() const;

    // "127.0.0.1" while a tunnel is open, else the address of the current box.
    QString getDeviceIp() const;

    std::shared_ptr<KVDeviceInfo> currentConnectDevice() const;
    void setCurrentConnectDevice(std::shared_ptr<KVDeviceInfo> device);

    QString cloudAccountUserId() const;
    void setCloudAccountUserId(const QString &userId);

    // Every page-cache write of the kit runs here, so a read posted after them sees them.
    kv::SerialQueue &safeSaveCacheFileQueue() { return m_safeSaveCacheFileQueue; }

    // Error table: dictionaries with "code", "err_msg_cn" and "err_msg_en".
    QVariantList errorCodeList() const;
    void setErrorCodeList(const QVariantList &list);

    // Answers the interface language code ("zh-Hans", "en", …); absent means English.
    using LanguageFlagBlock = std::function<QString()>;
    LanguageFlagBlock languageFlagBlock() const;
    void setLanguageFlagBlock(LanguageFlagBlock block);

    // The listener, held weakly.
    std::shared_ptr<KVDeviceListenDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<KVDeviceListenDelegate> &delegate);

    // Progress handlers of long device tasks, by task-flag text.
    void setTaskProgressHandler(const QString &taskFlag, KVProgressHandler handler);
    KVProgressHandler taskProgressHandler(const QString &taskFlag) const;
    void removeTaskProgressHandler(const QString &taskFlag);

protected:
    KVDeviceManager();

private:
    std::atomic<qint64> m_networkStatus{0};
    std::atomic<bool> m_isResetApi{false};
    std::atomic<bool> m_isSupportNetworkApi{false};
    std::atomic<bool> m_isSupportNetworkApi_Two{false};
    std::atomic<bool> m_isSupportNetworkApi_Three{false};
    std::atomic<bool> m_isSupportUploadDownload_networkApi{false};
    std::atomic<bool> m_isOpenNormalTutk{false};
    std::atomic<bool> m_isOpenFastTutk{false};
    std::atomic<quint16> m_deviceNormalPort{0};
    std::atomic<quint16> m_deviceNormalPort_2{0};
    std::atomic<quint16> m_deviceFastPort{0};
    std::atomic<quint16> m_deviceFastPort_2{0};
    std::atomic<quint16> m_tcpNormalPort{0};
    std::atomic<quint16> m_tcpFastPort{0};

    mutable std::once_flag m_connectEngineOnce;
    mutable std::unique_ptr<KVConnectCommandSendEngine> m_connectEngine;

    mutable QMutex m_mutex; // guards the fields below
    std::shared_ptr<KVDeviceInfo> m_currentConnectDevice;
    QString m_cloudAccountUserId;
    QVariantList m_errorCodeList;
    LanguageFlagBlock m_languageFlagBlock;
    std::weak_ptr<KVDeviceListenDelegate> m_delegate;
    QHash<QString, KVProgressHandler> m_taskProgressHandleDic;

    kv::SerialQueue m_safeSaveCacheFileQueue{QStringLiteral("safeSaveCacheFileQueueKey")};
};

// The variant of the device manager that the application uses.
class KVDeviceProManager : public KVDeviceManager
{
public:
    // Every call turns the upload-download capability back on: transfers of this variant
    // always go through the local transfer server.
    static KVDeviceProManager *shareDeviceManager();

private:
    KVDeviceProManager() = default;
};
