/*
 * Serves the page's account requests: switching account, the delete-account window calls and the
 * lookup of the upload and download port. The singletons behind logout, sign-in, the transfer
 * module and the device center are reached through one replaceable set of functions, guarded by a
 * mutex and built on first use. An account switch runs on the main queue and reports to the page
 * once logout calls back, while the port lookup answers its caller directly.
 */
#include "app/webapi/KVApiTools.h"

#include "app/device/KVDeviceCenter.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceServerDelegate.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/device/KVDeviceManager.h"

// Each function looks up its singleton when called, so building the set touches no device or
// transfer state.
std::shared_ptr<KVApiTools::AccountServices> KVApiTools::defaultAccountServices()
{
    auto services = std::make_shared<AccountServices>();
    services->logoutDevice = [](std::function<void()> done) {
        KVDeviceServer::shareDeviceServer()->logoutDeviceWithComplate(std::move(done));
    };
    services->loginDevice = [](const QString &deviceId) {
        KVDeviceServer::shareDeviceServer()->loginDeviceWithDeviceId(deviceId);
    };
    services->transmitModuleIsStart = [] {
        return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart();
    };
    services->currentPort = [] { return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort(); };
    services->deviceCenter = [] { return KVDeviceCenter::shareDeviceCenter(); };
    services->maxRefreshRounds = [] {
        return int(KVConfig::instance().number(QStringLiteral("signin/maxRefreshRounds"), 3));
    };
    return services;
}

void KVApiTools::setAccountServices(std::shared_ptr<AccountServices> services)
{
    // Passing null drops the current set, and the next accountServices() call builds the defaults
    // again.
    std::lock_guard lock(m_accountMutex);
    m_account = std::move(services);
}

std::shared_ptr<KVApiTools::AccountServices> KVApiTools::accountServices() const
{
    std::lock_guard lock(m_accountMutex);
    // Checked and filled under the same lock, so two threads asking at once get the same set.
    if (!m_account)
        m_account = defaultAccountServices();
    return m_account;
}

void KVApiTools::switchAccount()
{
    kv::MainQueue::post([this] {
        const std::shared_ptr<AccountServices> account = accountServices();
        if (!account->logoutDevice)
            return;
        // The page is told from the logout callback, not before it, and its services are read at
        // that moment rather than when the switch was requested.
        account->logoutDevice([this] {
            const PageServices page = pageServices();
            if (page.didFailedWithErrorMsg)
                page.didFailedWithErrorMsg(kSwitchAccountReason);
        });
    });
}

void KVApiTools::showDeleteAccountWindow()
{
    // The application has no delete-account window of its own; the page shows its own.
    kv::MainQueue::post([] {});
}

void KVApiTools::closeDeleteAccountWindow()
{
    kv::MainQueue::post([] {});
}

void KVApiTools::acquireUploadDownloadServerPortWithComplate(ComplateBlock complate)
{
    const std::shared_ptr<AccountServices> account = accountServices();
    // An absent function counts as a module that isn't running, so the caller gets the failure
    // text instead of a port.
    if (!account->transmitModuleIsStart || !account->transmitModuleIsStart()) {
        KVApiReply::replyFailure(complate, KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
                                               QStringLiteral("DL_Upload_Download_Server_Not_Open")));
        return;
    }
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    const KVDeviceInfoPtr device = manager ? manager->currentConnectDevice() : nullptr;
    const std::shared_ptr<KVDeviceAccountModel> user = manager ? manager->currentDeviceAccountInfo() : nullptr;
    // The page reads three texts; a missing one is an empty text, never a null.
    const auto nonNull = [](const QString &text) { return text.isNull() ? QStringLiteral("") : text; };
    // With port "8080", no connected device and no account, the reply is port "8080", device_id ""
    // and user_id "". The user_id entry carries the account's userName.
    const QVariantMap data{
        {QStringLiteral("port"), nonNull(account->currentPort ? account->currentPort() : QString())},
        {QStringLiteral("device_id"), nonNull(device ? device->device_id : QString())},
        {QStringLiteral("user_id"), nonNull(user ? user->userName : QString())},
    };
    KVApiReply::replySuccess(complate, data);
}
