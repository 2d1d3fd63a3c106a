/*
 * Handles the device server's lifetime, its delegate bookkeeping, the page bridge setup, sign-out
 * and the box list. Constructors and destructors maintain a list of live servers, through which a
 * dying delegate is cleared from those still pointing to it. Sign-out and the box list run as
 * chains of callbacks, each step starting from the completion of the one before; a failure in the
 * list chain ends it with a code and a message. The bridge factory is shared by the process under
 * a mutex, while the other state relies on the main thread.
 */
#include "app/device/KVDeviceServer.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSBridge.h"
#include "app/bridge/KVJSInterface.h"
#include "app/bridge/KVWebEngineScriptHost.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVSDKTools.h"

#include <QMutex>
#include <QWebEngineView>
#include <QWebSocket>

namespace {

// The server whose delegate a host may still be; only ever touched on the main thread.
QList<KVDeviceServer *> &liveServers()
{
    static QList<KVDeviceServer *> servers;
    return servers;
}

// Guards the factory below, which setWebJSInterfaceFactory replaces and newWebJSInterface copies.
QMutex g_factoryMutex;
std::function<std::shared_ptr<KVJSInterface>()> &interfaceFactory()
{
    static std::function<std::shared_ptr<KVJSInterface>()> factory;
    return factory;
}

std::shared_ptr<KVJSInterface> newWebJSInterface()
{
    // The factory is copied under the lock and called after its release, so one that itself calls
    // setWebJSInterfaceFactory does not deadlock on this non-recursive mutex.
    std::function<std::shared_ptr<KVJSInterface>()> factory;
    {
        QMutexLocker locker(&g_factoryMutex);
        factory = interfaceFactory();
    }
    // An unset factory, or one that returns null, falls through to the plain object below.
    if (factory) {
        if (auto made = factory())
            return made;
    }
    return std::make_shared<KVJSInterface>(QStringLiteral("KVWebJSInterface"));
}

} // namespace

// ---- KVDeviceServerDelegate

KVDeviceServerDelegate::~KVDeviceServerDelegate()
{
    // Servers hold their delegate as a raw pointer, so it has to be cleared here or a later
    // callback would reach a destroyed object.
    KVDeviceServer::forgetDelegate(this);
}

std::shared_ptr<ScriptHost> KVDeviceServerDelegate::deviceServerMainScriptHost()
{
    // A delegate without a web view or page yields null, which callers have to expect; otherwise
    // every call wraps the page in a new host.
    QWebEngineView *view = deviceServerMainWebView();
    if (!view || !view->page())
        return nullptr;
    return std::make_shared<KVWebEngineScriptHost>(view->page());
}

void KVDeviceServerDelegate::deviceServerDidFailedWithErrorMsg(KVDeviceServer *, const QString &) {}

void KVDeviceServerDelegate::deviceServerDataStatistics(KVDeviceServer *, const QString &) {}

// ---- KVWebViewConfiguration

KVJSBridge *KVWebViewConfiguration::installInPage(QWebEnginePage *page) const
{
    return KVJSBridge::install(page, interfaces);
}

// ---- KVDeviceServer

KVDeviceServer *KVDeviceServer::shareDeviceServer()
{
    // Kept for the life of the process, as the page's bridge and the facade reach it to
    // the end.
    static KVDeviceServer *const server = new KVDeviceServer;
    return server;
}

KVDeviceServer::KVDeviceServer()
{
    liveServers().append(this);
}

KVDeviceServer::~KVDeviceServer()
{
    liveServers().removeAll(this);
    deconnectWebsocket();
}

void KVDeviceServer::forgetDelegate(KVDeviceServerDelegate *delegate)
{
    // The loop goes on after a match because one delegate may serve several servers; as_const
    // keeps the iteration from detaching the list.
    for (KVDeviceServer *server : std::as_const(liveServers())) {
        if (server->m_delegate == delegate)
            server->m_delegate = nullptr;
    }
}

void KVDeviceServer::setServices(std::shared_ptr<Services> services)
{
    m_services = std::move(services);
}

KVDeviceServer::Services &KVDeviceServer::services() const
{
    static Services defaults;
    return m_services ? *m_services : defaults;
}

void KVDeviceServer::updateSDKEnvironment(qint64 environment)
{
    KVFunctionTools::singleDeviceManager();
    // The value is tested before the cast, since a negative one would wrap to a large quint32.
    if (environment == 0 || environment == 1)
        KVSDKTools::setEnvironment(quint32(environment));
}

void KVDeviceServer::setWebJSInterfaceFactory(std::function<std::shared_ptr<KVJSInterface>()> factory)
{
    QMutexLocker locker(&g_factoryMutex);
    interfaceFactory() = std::move(factory);
}

KVWebViewConfiguration KVDeviceServer::createWebViewConfiguration()
{
    KVWebViewConfiguration configuration;
    // Two objects of their own, though they answer alike: the page keeps state per object.
    configuration.interfaces.append({QStringLiteral("Native"), newWebJSInterface()});
    configuration.interfaces.append({QStringLiteral("callbackObj"), newWebJSInterface()});
    return configuration;
}

void KVDeviceServer::closeMediaWindows()
{
    // Before the session goes: nothing the windows still play or fetch reaches the box after.
    if (kv::MainQueue::isMainThread())
        KVFunctionTools::shareFunctionTools()->closeMediaWindows();
    else
        kv::MainQueue::post([] { KVFunctionTools::shareFunctionTools()->closeMediaWindows(); });
}

void KVDeviceServer::logoutDeviceWithComplate(ComplateBlock completion)
{
    // What the account that leaves had open goes with it.
    closeMediaWindows();
    deconnectWebsocket();
    // The service goes, and the next one numbers its tasks from 1 again.
    m_failedTransfers.forgetTasks();
    // The module may finish after the server is destroyed. The QPointer then reads null and the
    // chain ends there, with neither the log-out nor the completion run.
    QPointer<KVDeviceServer> self(this);
    services().destoryTransmitModule([self, completion = std::move(completion)] {
        if (!self)
            return;
        KVFunctionTools::stopFileAccessWithFilePaths(KVFunctionTools::historyDownloadPaths(), true);
        // Captures the completion and not the server, so the caller is still told if the server
        // goes away during the log-out.
        self->services().logoutDevice([completion] {
            if (completion)
                completion();
        });
    });
}

void KVDeviceServer::acquireDeviceListWithTarnToken(const QString &tarnToken, DeviceListBlock andComplate)
{
    // An empty callback becomes one that does nothing, so the steps below can call it unchecked.
    if (!andComplate)
        andComplate = [](qint64, const QString &, const std::optional<QVariantList> &) {};
    // Two codes are made here: -1 for an empty service token and -2 for an answer lacking either
    // cloud token. Other failures pass on the code and message of the response.
    if (tarnToken.isEmpty()) {
        andComplate(-1, kNoTarnToken, std::nullopt);
        return;
    }
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    login->exchangeTokenByTARNToken(tarnToken, [login, andComplate](const KVResponseInfoPtr &exchanged) {
        if (exchanged->responseCode != 0) {
            andComplate(exchanged->responseCode, exchanged->responseMessage, std::nullopt);
            return;
        }
        const QVariantMap data = exchanged->responseData.toMap();
        const QString token = kv::objc::stringValue(data.value(QStringLiteral("token")));
        const QString refreshToken = kv::objc::stringValue(data.value(QStringLiteral("refreshToken")));
        if (token.isEmpty() || refreshToken.isEmpty()) {
            andComplate(-2, kBadAnswer, std::nullopt);
            return;
        }
        // The list request takes no token argument; both tokens are set on the login handle before
        // it is made.
        login->setAccessToken(token);
        login->setRefreshToken(refreshToken);
        login->proGetCloudAccountBindDeviceListComplation([andComplate](const KVResponseInfoPtr &bound) {
            if (bound->responseCode != 0) {
                andComplate(bound->responseCode, bound->responseMessage, std::nullopt);
                return;
            }
            // A successful answer without a device array gives code 0 and an empty list, which
            // callers can tell from the nullopt of a failed call.
            const QVariant devices = bound->responseData.toMap().value(QStringLiteral("devices"));
            andComplate(0, bound->responseMessage,
                        kv::objc::isArray(devices) ? devices.toList() : QVariantList());
        });
    });
}
