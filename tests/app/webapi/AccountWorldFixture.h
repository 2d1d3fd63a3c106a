/*
 * Base for tests that run account operations through the whole path from facade to simulated box.
 * SetUp starts the world, signs `server` in and only then equips `tools`, whose logout and login
 * calls are counted and passed on to that same server. What the sign-in reports lands in `host`,
 * what the facade reports to its page lands in `failures`. TearDown goes the other way and ends
 * the connection before the world.
 */
#pragma once

// A box signed in through a device web connection of the test's own, on the real device
// center and transfer manager against the simulated world, and a facade whose account
// operations reach that connection. The page's host records the failure messages.

#include "ApiToolsTestSupport.h"
#include "tests/app/device/DeviceServerTestSupport.h"
#include "tests/support/WorldFixture.h"

#include "app/device/KVDeviceCenter.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/webapi/KVApiTools.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/device/KVDeviceManager.h"

namespace kv::test {

class AccountWorldFixture : public WorldFixture
{
protected:
    void SetUp() override
    {
        // Called for its effect alone, before the world is set up; the pointer is dropped here and
        // asked for again by manager().
        KVFunctionTools::singleDeviceManager();
        WorldFixture::SetUp();
        prepareSignInWorld(world());
        host.token = kSignInTarnToken;
        host.page = std::make_shared<RecordingScriptHost>();
        server.setDelegate(&host);
        serverServices->real = true;
        server.setServices(serverServices);
        signIn();
        // signIn() accepts a failure as an end too, and its own ASSERT leaves only signIn(). These
        // two checks are what stops SetUp when the sign-in failed or timed out.
        ASSERT_EQ(host.failures, QStringList());
        ASSERT_EQ(host.urls.size(), 1);

        // A copy, so that the two replacements below do not change the default services.
        account = std::make_shared<KVApiTools::AccountServices>(*KVApiTools::defaultAccountServices());
        account->logoutDevice = [this](std::function<void()> done) {
            ++logouts;
            server.logoutDeviceWithComplate(std::move(done));
        };
        account->loginDevice = [this](const QString &deviceId) {
            logins.append(deviceId);
            server.loginDeviceWithDeviceId(deviceId);
        };
        tools.setAccountServices(account);
        KVApiTools::PageServices page = KVApiTools::defaultPageServices();
        page.didFailedWithErrorMsg = [this](const QString &message) { failures.append(message); };
        page.openPanelAttachWindow = [] { return nullptr; };
        page.dialogs = dialogs;
        tools.setPageServices(page);
    }

    void TearDown() override
    {
        // The result is ignored: after 20 seconds the connection is closed even if a sign-in is
        // still under way.
        waitUntil([this] { return !server.loading(); }, 20000);
        server.deconnectWebsocket();
        signOutEverything();
        WorldFixture::TearDown();
    }

    // Signs in to the world's box and waits until the chain has ended either way.
    void signIn()
    {
        // Counting from the present sum lets a test sign in again: with one URL already recorded,
        // the wait ends when the sum reaches 2.
        const qsizetype before = host.urls.size() + host.failures.size();
        server.loginDeviceWithDeviceId(world().box().deviceId());
        ASSERT_TRUE(waitUntil([&] { return host.urls.size() + host.failures.size() > before; }, 20000));
    }

    KVDeviceManager *manager() const { return KVFunctionTools::singleDeviceManager(); }
    qsizetype cloudRequests(const QString &path) { return world().cloud().http().requests(path).size(); }
    KVCloudAccountModelPtr lastLoginAccount() const
    {
        return KVFunctionTools::lastLoginAccountInList(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
    }

    StoredAccountsScope accounts;
    // Declared before `server`, which holds its address as delegate, so the server is destroyed
    // first.
    RecordingDeviceHost host;
    std::shared_ptr<ScriptedDeviceServices> serverServices = std::make_shared<ScriptedDeviceServices>();
    KVDeviceServer server;
    KVApiTools tools{KVApiTools::ShellServices{}};
    std::shared_ptr<KVApiTools::AccountServices> account;
    std::shared_ptr<ScriptedDialogProvider> dialogs = std::make_shared<ScriptedDialogProvider>();
    QStringList failures;
    QStringList logins;
    int logouts = 0;
};

} // namespace kv::test
