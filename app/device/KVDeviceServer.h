#pragma once

#include "app/device/KVDeviceServerDelegate.h"
#include "app/device/KVFailedTransfers.h"
#include "app/bridge/KVJSListener.h"
#include "platform/core/Scheduler.h"
#include "sdk/account/KVCloudAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVResponseInfo.h"

#include <QObject>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class KVJSBridge;
class KVJSInterface;
class QWebEnginePage;
#include <QWebSocket>

// The bridge a new web view gets: the page objects "Native" and "callbackObj", each a
// native object of its own, installed with the bootstrap and injection scripts and the
// listener "NativeListener".
struct KVWebViewConfiguration
{
    KVJSListener::Interfaces interfaces;

    // Installs the bridge in the page, which owns it from then on.
    KVJSBridge *installInPage(QWebEnginePage *page) const;
};

// The device web connection: signs in to a box and opens its web application. Given a box
// id it restarts the private service, exchanges the service token of the Flutter side for
// cloud tokens, refreshes the stored account, finds the box, checks it is online (renewing
// the access token when the cloud says it expired), connects it through the device center,
// starts the transfer module, opens the transfer WebSocket and hands the page address to
// its delegate. It also answers the box list of the Flutter side, switches the kit's
// environment, builds the bridge of each web view and signs the box out again.
//
// The transfer WebSocket keeps the page's transfer lists fed: it names the signed-in user
// and box to the local transfer service, answers its "1202" check, passes each task event to
// the page's socketTaskHandle and reconnects after errors while the transfer module runs.
//
// Used on the main thread only.
class KVDeviceServer : public QObject
{
    Q_OBJECT

public:
    using ComplateBlock = std::function<void()>;
    using BoolBlock = std::function<void(bool success)>;
    // A null port text when the module did not start.
    using PortBlock = std::function<void(const QString &port)>;
    // Response code, message and the device records (none when the call failed).
    using DeviceListBlock = std::function<void(qint64 code, const QString &msg, const std::optional<QVariantList> &devices)>;

    // What the server asks of the device center and the transfer manager. The default
    // reaches their shared instances; tests derive from it.
    class Services
    {
    public:
        virtual ~Services() = default;
        virtual void startPrivateService(BoolBlock completion);
        virtual void connectDevice(const KVDeviceInfoPtr &device, BoolBlock completion);
        virtual void logoutDevice(ComplateBlock completion);
        virtual void startTransmitModule(PortBlock completion);
        virtual void destoryTransmitModule(ComplateBlock completion);
        virtual bool transmitModuleIsStart();
        // The transfer manager hears the service's pushes from here (see KVNetWorkTransmitManager).
        virtual void taskPushesHeard(bool heard);
        virtual void taskPushed();
    };

    // Failure texts of the sign-in.
    static inline const QString kServiceStartFailed = QStringLiteral("服务启动失败");
    static inline const QString kNoTokenDelegate = QStringLiteral("请设置kvWebDelegate并实现tarnTokenForDeviceServer:");
    static inline const QString kEmptyTarnToken = QStringLiteral("tarnTokenForDeviceServer:返回的tarnToken为空");
    static inline const QString kBadAnswer = QStringLiteral("数据响应错误");
    static inline const QString kNoSuchDevice = QStringLiteral("未匹配到设备");
    static inline const QString kTransmitStartFailed = QStringLiteral("传输模块启动失败");
    static inline const QString kNoTarnToken = QStringLiteral("未获取到tarnToken");
    // The cloud's codes for an access token it no longer accepts.
    static constexpr qint64 kAccessTokenRefused = 28012;
    static constexpr qint64 kAccessTokenExpired = 28015;

    static KVDeviceServer *shareDeviceServer();
    // A box of the cloud's bound list ("bc", "deviceId", "deviceName", "deviceType", "mac",
    // "uuid", "deviceNickName") as a device record; what counts as online is the caller's.
    static KVDeviceInfoPtr deviceOfBoundEntry(const QVariantMap &entry);
    // The application uses the shared instance; a test makes its own.
    KVDeviceServer();
    ~KVDeviceServer() override;

    // Nullptr puts the default back.
    void setServices(std::shared_ptr<Services> services);

    // 0 selects the test servers, 1 the production servers; any other value changes nothing.
    // The device manager exists afterwards either way.
    static void updateSDKEnvironment(qint64 environment);

    // ---- Signing in (ignored while a sign-in runs).
    void loginDeviceWithDeviceId(const QString &deviceId);
    void startConnectWithDeviceId(const QString &deviceId);
    void connectDeviceWithAccessToken(const QString &accessToken, const QString &andRefreshToken,
                                      const QString &andDeviceId);
    void realConnectDeviceWithDeviceModel(const KVDeviceInfoPtr &device, const KVCloudAccountModelPtr &andAccountModel);
    // Closes the WebSocket, destroys the transfer module, releases the download history's
    // file access and logs the box out, in that order; then the completion, if any.
    void logoutDeviceWithComplate(ComplateBlock completion = {});
    // The boxes bound to the account of a service token, for the Flutter side. Touches
    // neither the sign-in state nor the stored accounts.
    void acquireDeviceListWithTarnToken(const QString &tarnToken, DeviceListBlock andComplate);

    // A new bridge for one web view; every call makes new page objects.
    static KVWebViewConfiguration createWebViewConfiguration();
    // What makes the native object of each page object; the page operations install theirs.
    // Nullptr puts back the default, an object with no operations.
    static void setWebJSInterfaceFactory(std::function<std::shared_ptr<KVJSInterface>()> factory);

    // The page address of the connected box for an account: the web domain's
    // "/pcweb/web/myspace" with the box's source token, port 0, the access token, the box,
    // the user and the box type, each value percent-encoded.
    static QString pageAddress(const QString &webDomain, const QString &kid, const QString &ak, const QString &deviceId,
                               const QString &userId, const QString &userName, const QString &deviceType);

    // ---- The transfer WebSocket.
    void sendMsg(const QString &text);
    void checkSocketState();
    void reConnect();
    void realConnectWebsocket();
    void initWebsocket();
    void deconnectWebsocket();
    // The identity frame: {"src": 4, "user_id": …, "device_id": …}, indented.
    static QString identityMessage();
    // The scripts that hand the box's page task events (each the compact JSON text of one
    // event's data), in their order: socketTaskHandle called once an event, the calls of many
    // events joined into one script of at most 500, each call on its own.
    static QStringList pageScripts(const QStringList &texts);
    // Words for the user in the box's page (only the box's own page hears them), as the
    // window event "kvclientnotice" with the words as its detail.
    void noticeToPage(const QString &words);

    // ---- Properties.
    bool loading() const { return m_loading; }
    void setLoading(bool loading) { m_loading = loading; }
    KVDeviceServerDelegate *delegate() const { return m_delegate; }
    void setDelegate(KVDeviceServerDelegate *delegate) { m_delegate = delegate; }
    QWebSocket *socket() const { return m_socket; }
    qint64 checkTimes() const { return m_checkTimes; }
    void setCheckTimes(qint64 times) { m_checkTimes = times; }

    // A delegate that goes away forgets itself here.
    static void forgetDelegate(KVDeviceServerDelegate *delegate);

    // Installs the server as what the Flutter channel uses for "nas_list", "access_token" and
    // "open_nas" (the last opens the shared device window).
    static void installFlutterDevices();

private:
    Services &services() const;
    // The music, video and photo windows close (KVFunctionTools::closeMediaWindows), on the
    // GUI thread.
    static void closeMediaWindows();
    void fail(const QString &message);
    void storeAccount(const KVCloudAccountModelPtr &account, const QVariantMap &info);
    void chooseDevice(const QString &deviceId, const KVCloudAccountModelPtr &account);
    void refreshAccessToken(const KVDeviceInfoPtr &device, const KVCloudAccountModelPtr &account,
                            const QString &message);
    void connectedDevice(const KVDeviceInfoPtr &device, const KVCloudAccountModelPtr &account);
    void finishSignIn(const KVCloudAccountModelPtr &account);

    void webSocketDidOpen(QWebSocket *webSocket);
    void webSocketDidReceiveMessage(QWebSocket *webSocket, const QString &message);
    void webSocketDidFailWithError(QWebSocket *webSocket, const QString &error);
    void webSocketDidClose(QWebSocket *webSocket);
    std::shared_ptr<ScriptHost> pageScriptHost() const;
    // Task rows that arrive in one turn of the event loop reach the page as one script, in
    // the order they came: a bulk change of ten thousand tasks is then a few evaluations of
    // the page rather than ten thousand, each crossing to the renderer and compiled alone.
    //
    // A page still loading (its script not yet run, its document not yet whole) takes no row:
    // each script hands its rows on only once the page is ready and answers false otherwise,
    // and the rows it did not hand on are held and offered again a little later. Only the
    // newest row of a task is held (a row is the task's whole state), and one script or one
    // burst of them is out at a time, so a held row never comes after a newer one of its task.
    // A page loaded again or led elsewhere and back is held for the same way.
    void queueForPage(const QString &text, const QString &task = {});
    void flushPageQueue();
    void pageScriptDone(quint64 flight, const QStringList &texts, const QStringList &tasks);

    std::shared_ptr<Services> m_services;
    bool m_loading = false;
    // Failed tasks as the log and the console are told of them.
    KVFailedTransfers m_failedTransfers;
    // Whether a message of the transfer WebSocket reports a failure: an error other than the
    // check, or a task row in the failed state.
    static bool reportsFailure(const QVariantMap &message);
    KVDeviceServerDelegate *m_delegate = nullptr;
    QPointer<QWebSocket> m_socket;
    qint64 m_checkTimes = 0;
    int m_refreshRounds = 0;
    kv::TimerHandle m_reconnectTimer;
    kv::TimerHandle m_checkTimer;
    kv::TimerHandle m_openLimit;
    // Rows for the page not yet handed on, each task's newest once, in their order; the task's
    // place in the list by its id.
    QStringList m_pageQueue;
    QStringList m_pageQueueTasks;
    QHash<QString, qsizetype> m_pageQueued;
    bool m_pageFlushPosted = false;
    bool m_pageRetryPosted = false;
    // The scripts of the latest burst still out, and that burst's number.
    int m_pageScriptsOut = 0;
    quint64 m_pageFlight = 0;
};
