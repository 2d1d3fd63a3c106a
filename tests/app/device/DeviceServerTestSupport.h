#pragma once

#include "tests/app/bridge/BridgeTestSupport.h"

#include "app/device/KVDeviceCenter.h"
#include "app/device/KVDeviceServer.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/utilities/KVFunctionTools.h"
#include "platform/core/SecretStore.h"
#include "platform/core/UserDefaults.h"
#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/SimWorld.h"
#include "sim/cloud/SimCloudAccount.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace kv::test {

// A host of the box's page that records what the server tells it; its page is a recording
// script host showing the box's page.
class RecordingDeviceHost : public KVDeviceServerDelegate
{
public:
    QString tarnTokenForDeviceServer(KVDeviceServer *) override
    {
        ++tokenAsked;
        return token;
    }
    void deviceServerOpenPlugin(KVDeviceServer *, qint64, const QString &) override {}
    void deviceServerUrlUpdate(KVDeviceServer *, const QString &url) override { urls.append(url); }
    QWidget *openPanelAttachWindow() override { return nullptr; }
    QWebEngineView *deviceServerMainWebView() override { return nullptr; }
    std::shared_ptr<ScriptHost> deviceServerMainScriptHost() override { return page; }
    void deviceServerDidFailedWithErrorMsg(KVDeviceServer *, const QString &errorMsg) override { failures.append(errorMsg); }

    QString token;
    int tokenAsked = 0;
    QStringList urls;
    QStringList failures;
    std::shared_ptr<RecordingScriptHost> page;
};

// The device center and transfer manager as the server sees them: each call is recorded in
// order and answered as set, or handed to the real ones (all, or those named).
class ScriptedDeviceServices : public KVDeviceServer::Services
{
public:
    void startPrivateService(KVDeviceServer::BoolBlock completion) override
    {
        calls.append(QStringLiteral("startPrivateService"));
        if (isReal(QStringLiteral("startPrivateService")))
            return Services::startPrivateService(std::move(completion));
        completion(privateServiceStarts);
    }
    void connectDevice(const KVDeviceInfoPtr &device, KVDeviceServer::BoolBlock completion) override
    {
        calls.append(QStringLiteral("connectDevice ") + (device ? device->device_id : QString()));
        if (isReal(QStringLiteral("connectDevice")))
            return Services::connectDevice(device, std::move(completion));
        if (onConnect)
            onConnect(device);
        completion(connects);
    }
    void logoutDevice(KVDeviceServer::ComplateBlock completion) override
    {
        calls.append(QStringLiteral("logoutDevice"));
        if (isReal(QStringLiteral("logoutDevice")))
            return Services::logoutDevice(std::move(completion));
        completion();
    }
    void startTransmitModule(KVDeviceServer::PortBlock completion) override
    {
        calls.append(QStringLiteral("startTransmitModule"));
        if (isReal(QStringLiteral("startTransmitModule")))
            return Services::startTransmitModule(std::move(completion));
        moduleRuns = !port.isNull();
        completion(port);
    }
    void destoryTransmitModule(KVDeviceServer::ComplateBlock completion) override
    {
        calls.append(QStringLiteral("destoryTransmitModule"));
        if (isReal(QStringLiteral("destoryTransmitModule")))
            return Services::destoryTransmitModule(std::move(completion));
        moduleRuns = false;
        completion();
    }
    bool transmitModuleIsStart() override
    {
        return isReal(QStringLiteral("startTransmitModule")) ? Services::transmitModuleIsStart() : moduleRuns;
    }
    bool isReal(const QString &operation) const { return real || realOperations.contains(operation); }

    // Everything, or only the named operations, go to the real device center and manager.
    bool real = false;
    QSet<QString> realOperations;
    QStringList calls;
    bool privateServiceStarts = true;
    bool connects = true;
    std::function<void(const KVDeviceInfoPtr &)> onConnect;
    QString port = QStringLiteral("22355");
    bool moduleRuns = false;
};

// Forgets the stored accounts, in turn with the client's own account writes: a write that
// read the list before a removal beside it would store the list, account and all, again.
inline void forgetStoredAccounts()
{
    KVSafeStorageQueue &queue = KVFunctionTools::shareFunctionTools()->safeStorageQueue();
    queue.barrierAsync([] { kv::UserDefaults::standard().remove(KVFunctionTools::kCloudAccountListKey); });
    queue.waitForWrites();
}

// A scratch account store and secret store for one test.
class StoredAccountsScope
{
public:
    StoredAccountsScope()
    {
        kv::SecretStore::setCurrent(&secrets);
        forgetStoredAccounts();
    }
    ~StoredAccountsScope()
    {
        forgetStoredAccounts();
        kv::SecretStore::setCurrent(nullptr);
    }
    StoredAccountsScope(const StoredAccountsScope &) = delete;
    StoredAccountsScope &operator=(const StoredAccountsScope &) = delete;

    kv::InMemorySecretStore secrets;
};

// The service token the sign-in suites sign in with; it holds characters that need encoding.
inline const QString kSignInTarnToken = QStringLiteral("tarn+token/1=");

// Readies a world for signing in to its box: free ports for the transfer service and its
// WebSocket, the box bound to the account with its source token, the service token known.
inline void prepareSignInWorld(kv::sim::SimWorld &world)
{
    const quint16 base = freePortRun(13);
    ASSERT_NE(base, 0);
    KVConfig &config = KVConfig::instance();
    config.setValue(QStringLiteral("transfer/firstPort"), QString::number(base));
    config.setValue(QStringLiteral("transfer/lastPort"), QString::number(base + 11));
    const quint16 socketPort = quint16(base + 12);
    config.setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(socketPort));
    world.peer().transfer().setSocketPort(socketPort);

    kv::sim::SimCloudAccount::Box box;
    box.deviceId = world.box().deviceId();
    box.kid = world.box().sourceToken().toLongLong();
    box.deviceNickName = QStringLiteral("");
    world.cloud().account().setBox(box);
    world.cloud().account().addServiceToken(kSignInTarnToken);
}

// Signs the process out of everything a sign-in started: the transfer module with its
// service (as when the application quits: the next world's engine must start its own), the
// private service, the current box and the cloud tokens.
inline void signOutEverything()
{
    bool stopped = false;
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->destoryTransmitModuleIsQuitApp(true, [&] {
        KVDeviceCenter::shareDeviceCenter()->stopPrivateService([&] { stopped = true; });
    });
    EXPECT_TRUE(waitUntil([&] { return stopped; }, 10000));
    KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
    KVFunctionTools::singleDeviceManager()->setCloudAccountUserId(QString());
    KVLoginHandle::loginHandle()->setAccessToken(QString());
    KVLoginHandle::loginHandle()->setRefreshToken(QString());
}

} // namespace kv::test
