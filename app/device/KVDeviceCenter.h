#pragma once

#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/device/KVDeviceListenDelegate.h"

#include <QMutex>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

struct KVDeviceAccountModel;

// The application's holder of the connection to the current box, on top of the kit's
// device manager and the cloud account client. It runs the connect flow every sign-in, box
// switch and automatic re-login goes through (capability list and flags, bind check, device
// token and its source token, address, device account, status and the "my space" path),
// starts and stops the private service, logs out of the box, and is the device manager's
// listener. It has no timers or threads of its own; what it learns from the box it writes
// into the device manager.
class KVDeviceCenter : public KVDeviceListenDelegate
{
public:
    using BoolBlock = std::function<void(bool success)>;
    using ComplateBlock = std::function<void()>;
    // An error text (null when none) and the device's status.
    using StatusBlock = std::function<void(const QString &errorMessage, qint64 status)>;
    using DetailBlock = std::function<void(const std::shared_ptr<KVDeviceDetailInfo> &detail, const QString &errorMessage)>;
    using AccountBlock =
        std::function<void(const std::shared_ptr<KVDeviceAccountModel> &account, const QString &errorMessage)>;

    // The calls the center makes of the kit and the cloud. The default reaches the kit's
    // device manager, the cloud login client and the stored accounts; tests derive from it.
    class Services
    {
    public:
        virtual ~Services() = default;
        // The capability list from the cloud, and the older way from the box itself.
        virtual void getDeviceJsonFileWithCloudAccountAccessToken(const QString &accessToken, const QString &deviceId,
                                                                  KVResponseBlock completion);
        virtual void oldGetDeviceJsonFileCompletion(KVResponseBlock completion);
        virtual QString cloudAccessToken();
        virtual void deviceBindCloudAccountStatuWithUserId(const QString &userId, const QString &deviceId,
                                                           const QString &deviceType, qint32 bindType,
                                                           KVResponseBlock responseBlock);
        virtual void acquireDeviceAccessToken(const QString &deviceId, const QString &deviceType,
                                              const QString &uniqueKey, KVResponseBlock responseBlock);
        // This computer's hardware address, the unique key of the device token.
        virtual QString macAddress();
        // The stored cloud account marked last login: its user id and access token; null
        // texts when there is none.
        virtual QString lastLoginUserId();
        virtual QString lastLoginAccessToken();
        // The device manager's requests; its state (current box, flags) is the manager's own.
        virtual void startPrivateService(KVResponseBlock complation);
        virtual void stopPrivateService(KVResponseBlock complation);
        virtual void logoutDeviceComplation(KVResponseBlock complation);
        virtual void sysSrcToken(qint64 token);
        virtual void adminGetDeviceInfoComplation(KVResponseBlock complation);
        virtual void getCurrentLoginAccountInfoComplation(KVResponseBlock complation);
        virtual void getDeviceStatusWithCloudAccessToken(const QString &token, const QString &deviceId,
                                                         KVResponseBlock complation);
        virtual void getMySpacePathComplation(KVResponseBlock complation);
        virtual void changeTutkModelWithRequstCommand(qint64 command, std::function<void()> willStopTutkB,
                                                      std::function<void(bool)> ComplateB);
        // The localised text of a key and the text of a result code.
        virtual QString localizedString(const QString &key);
        virtual QString errorMessage(qint64 code);
    };

    static KVDeviceCenter *shareDeviceCenter();
    // The machine's hardware name from uname; "unknow" when it cannot be read.
    static QString modelName();
    // The kernel's name followed directly by its release.
    static QString systemText();

    // The application uses the shared instance; a test makes its own (and makes it the
    // device manager's listener itself when it needs that).
    KVDeviceCenter();
    ~KVDeviceCenter() override;

    // Nullptr puts the default back.
    void setServices(std::shared_ptr<Services> services);

    // ---- Private service.
    void startPrivateService(BoolBlock completion);
    void stopPrivateService(ComplateBlock completion);
    // Hands the source token to the device manager, only while the private service runs.
    void sysSrcToken(qint64 token);

    // ---- Connecting.
    void connectDevice(const KVDeviceInfoPtr &device, BoolBlock complate);
    void scanLoginDeviceComplateBlock(BoolBlock complateBlock);
    void logoutComplateBlock(ComplateBlock complateBlock);
    // `deviceIp` is accepted and not used.
    void deviceStatuWithDeviceIp(const QString &deviceIp, StatusBlock complateBlock);
    void acquireCurrentLoginDeviceIpComplateBlock(DetailBlock complateBlock);
    void acquireCurrentLoginAccountInfoComplateBlock(AccountBlock complateBlock);
    void acquireDeviceJsonDicWithDeviceInfo(const KVDeviceInfoPtr &device, KVResponseBlock complateBlock);

    // ---- The device manager's listener.
    void deviceManagerResponseCode(qint64 code) override;

    // ---- Properties.
    QString system() const;
    QString mySpacePath() const;
    void setMySpacePath(const QString &path);
    bool startPrivateService() const;
    void setStartPrivateService(bool value);
    qint32 userId() const { return 0; }
    qint32 publicBuckedId() const { return 0; }
    qint32 userHidespaceBuckedId() const { return 0; }
    qint32 userPrivateBuckedId() const { return 0; }
    std::shared_ptr<KVDeviceDetailInfo> detailDeviceInfo() const;
    void setDetailDeviceInfo(std::shared_ptr<KVDeviceDetailInfo> detail);
    quint64 currentUsedCapacity() const;
    void setCurrentUsedCapacity(quint64 value);
    QVariantMap deviceJsonDic() const;
    void setDeviceJsonDic(const QVariantMap &json);
    qint64 deviceStatu() const;
    void setDeviceStatu(qint64 status);

    // The five capability flags of a capability list, written on the device manager; with
    // `restOnly` only "rest_api" is written.
    static void writeCapabilityFlags(const QVariantMap &json, bool restOnly);
    // Whether the list offers the fourth phase of the network API.
    static bool hasPhaseFour(const QVariantMap &json);

private:
    std::shared_ptr<Services> services() const;
    // A field read or written under the center's lock.
    template<typename T>
    T locked(const T &field) const
    {
        QMutexLocker locker(&m_mutex);
        return field;
    }
    template<typename T>
    void store(T &field, T value)
    {
        QMutexLocker locker(&m_mutex);
        field = std::move(value);
    }
    // A good capability answer becomes the kept list and its flags; answers whether it was good.
    bool keepCapabilities(const KVResponseInfoPtr &response, bool restOnly);
    void connectAfterPhaseCheck(const KVDeviceInfoPtr &device, BoolBlock complate);
    void connectAfterToken(const KVDeviceInfoPtr &device, const KVResponseInfoPtr &token, BoolBlock complate);

    mutable QMutex m_mutex; // the fields below are written from the kit's completions
    std::shared_ptr<Services> m_services;
    QString m_system;
    QString m_mySpacePath;
    bool m_startPrivateService = false;
    std::shared_ptr<KVDeviceDetailInfo> m_detailDeviceInfo;
    quint64 m_currentUsedCapacity = 0;
    QVariantMap m_deviceJsonDic;
    qint64 m_deviceStatu = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
