// The transfer address table over the box's local network, both tunnels in both SDK
// variants, and the cloud gateway of the box's third REST level.

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/transfer/KVTransmitDataURL.h"
#include "tests/sdk/core/HttpTestState.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using U = KVTransmitDataURL;

// One route and the base that box addresses must start with under it. The third level wins over
// both tunnels; without it an open normal tunnel wins over a fast one, and with neither open the
// box's own address on port 80 is used.
struct Mode
{
    const char *name;
    quint32 sdkVersion;
    bool thirdLevel;
    bool gatewayFlag; // the base class's gateway flag, which these addresses ignore
    kv::test::TunnelState tunnels;
    const char *base;
};

// The four ports differ, so the port in an address tells which tunnel and which SDK variant were
// read: 1001 and 1002 for variant 0, 2001 and 2002 for variant 1. They are filled in for closed
// tunnels too, so an address that picked a closed one would show its port.
kv::test::TunnelState tunnels(bool normal, bool fast)
{
    kv::test::TunnelState state;
    state.isOpenNormalTutk = normal;
    state.isOpenFastTutk = fast;
    state.deviceNormalPort = 1001;
    state.deviceNormalPort_2 = 2001;
    state.deviceFastPort = 1002;
    state.deviceFastPort_2 = 2002;
    return state;
}

class TransmitDataURLTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kv::test::resetRestState();
        KVConfig::instance().setValue(QStringLiteral("servers/operator.stream.test"),
                                      QStringLiteral("https://cloud.example"));
        // The token and the device id below hold characters that mean something in a query.
        // Unescaped, the & would start a new field and the # would cut the rest off as a fragment.
        KVLoginHandle::loginHandle()->setAccessToken(QStringLiteral("tok&en#1"));
        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = QStringLiteral("192.168.1.20");
        device->device_id = QStringLiteral("box id&#");
        // The manager is asked for again after each switch, so the box is current under both
        // variants. The loop ends on 1, so a test that picks no variant itself starts under
        // variant 1.
        for (quint32 version : {0u, 1u}) {
            KVSDKTools::setSdkVersion(version);
            KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(device);
        }
    }
    void TearDown() override
    {
        // The third-level flag is cleared under both variants, since a test may have set it under
        // either. Left on, it would send the next test's addresses to the gateway.
        for (quint32 version : {0u, 1u}) {
            KVSDKTools::setSdkVersion(version);
            KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(false);
        }
        kv::test::resetRestState();
    }
};

TEST_F(TransmitDataURLTest, EveryAddressOverEveryRoute)
{
    const Mode modes[] = {
        {"LAN", 0, false, false, tunnels(false, false), "http://192.168.1.20:80"},
        {"LAN, gateway flag alone", 0, false, true, tunnels(false, false), "http://192.168.1.20:80"},
        {"normal tunnel", 0, false, false, tunnels(true, true), "http://127.0.0.1:1001"},
        {"fast tunnel", 0, false, false, tunnels(false, true), "http://127.0.0.1:1002"},
        {"normal tunnel, variant 1", 1, false, false, tunnels(true, false), "http://127.0.0.1:2001"},
        {"fast tunnel, variant 1", 1, false, false, tunnels(false, true), "http://127.0.0.1:2002"},
        {"gateway", 0, true, false, tunnels(true, true), "https://cloud.example/gateway/api"},
        {"gateway, variant 1", 1, true, true, tunnels(false, false), "https://cloud.example/gateway/api"},
    };
    struct Row
    {
        // A common shape for getters that return a QUrl and getters that return a QString, so one
        // table and one loop cover both.
        std::function<QString(const U &)> address;
        QString path;      // after the base
        QString operation; // share-task operation; empty for a fixed path
    };
    // FullyEncoded keeps the escapes in the text. The default form of toString() may show %20 as a
    // space, and the comparison would then miss a wrongly escaped address.
    const auto url = [](QUrl (U::*getter)() const) {
        return [getter](const U &u) { return (u.*getter)().toString(QUrl::FullyEncoded); };
    };
    const auto text = [](QString (U::*getter)() const) { return [getter](const U &u) { return (u.*getter)(); }; };
    const QString share = QStringLiteral("/device/v1/share/task_list");
    const std::vector<Row> rows = {
        {url(&U::getUncompletedTasks), share, QStringLiteral("get_uncompleted_tasks")},
        {url(&U::getCompletedTasks), share, QStringLiteral("get_completed_tasks")},
        {url(&U::stopTasks), share, QStringLiteral("stop_tasks")},
        {url(&U::stopAllTasks), share, QStringLiteral("stop_all_tasks")},
        {url(&U::startTasks), share, QStringLiteral("start_tasks")},
        {url(&U::startAllTasks), share, QStringLiteral("start_all_tasks")},
        {url(&U::delAllUncompletedTasks), share, QStringLiteral("del_all_uncompleted_tasks")},
        {url(&U::retryAllErrorTasks), share, QStringLiteral("retry_all_error_tasks")},
        {url(&U::delAllErrorTasks), share, QStringLiteral("del_all_error_tasks")},
        {url(&U::delAllCompletedTasks), share, QStringLiteral("del_all_completed_tasks")},
        {url(&U::delTasks), share, QStringLiteral("del_tasks")},
        {text(&U::acquireAllCopyMoveTasks), QStringLiteral("/v1/basic/task/get_task"), {}},
        {text(&U::addCopyMoveTasks), QStringLiteral("/v1/basic/task/add_task"), {}},
        {text(&U::deleteCopyMoveTasks), QStringLiteral("/v1/basic/task/delete_task"), {}},
        {text(&U::stopCopyMoveTask), QStringLiteral("/v1/basic/task/stop_task"), {}},
        {text(&U::waitCopyMoveTask), QStringLiteral("/v1/basic/task/wait_task"), {}},
        {text(&U::verifyBackupPath), QStringLiteral("/v1/basic/file/verify_backup_path"), {}},
        {text(&U::setBackupPath), QStringLiteral("/v1/basic/file/set_backup_path"), {}},
    };
    const U &urls = *U::shareTransmitDataInstance();
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        KVSDKTools::setSdkVersion(mode.sdkVersion);
        KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(mode.thirdLevel);
        KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi(mode.gatewayFlag);
        kv::test::setTunnelState(mode.tunnels);
        // The gateway query carries the token and the device id escaped: tok&en#1 becomes
        // tok%26en%231 and "box id&#" becomes box%20id%26%23. The other form starts with & because
        // ?opt= has already opened the query.
        const QString query = mode.thirdLevel ? QStringLiteral("?accessToken=tok%26en%231&deviceId=box%20id%26%23")
                                              : QStringLiteral("&ssig=57064");
        for (const Row &row : rows) {
            // For stop_tasks over the LAN this builds base + /device/v1/share/task_list +
            // ?opt=stop_tasks + &ssig=57064. Over the gateway the operation is a path segment
            // instead, /task_list/stop_tasks, and the query with the token follows it.
            QString expected = QString::fromLatin1(mode.base) + row.path;
            if (!row.operation.isEmpty())
                expected += (mode.thirdLevel ? QStringLiteral("/") : QStringLiteral("?opt=")) + row.operation + query;
            else // the fixed paths open their own query
                expected += mode.thirdLevel ? query : QStringLiteral("?ssig=57064");
            EXPECT_EQ(row.address(urls), expected);
        }
        // The cloud's addresses stay on the cloud whatever the route.
        EXPECT_EQ(urls.downloadURL().toString(), QStringLiteral("https://cloud.example/albumh5/api/v1/downloadUrl"));
        EXPECT_EQ(urls.acquireTUTKForPCNas(),
                  QStringLiteral("https://cloud.example/product/device/auth/v1/authDeviceUUIDForPCNAS"));
        EXPECT_EQ(urls.destoryPCNasTUTK(),
                  QStringLiteral("https://cloud.example/product/device/auth/v1/recycleDeviceUUIDForPCNAS"));
        // TearDown clears only the third-level flag, so this one is cleared here, while the mode's
        // variant is still selected.
        KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi(false);
    }
}

TEST_F(TransmitDataURLTest, TheExamplesByteForByte)
{
    const U &urls = *U::shareTransmitDataInstance();
    EXPECT_EQ(urls.getUncompletedTasks().toString(QUrl::FullyEncoded),
              QStringLiteral("http://192.168.1.20:80/device/v1/share/task_list?opt=get_uncompleted_tasks&ssig=57064"));
    // From here the same getters lead to the gateway, although the box still has its LAN address.
    KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(true);
    EXPECT_EQ(urls.addCopyMoveTasks(),
              QStringLiteral("https://cloud.example/gateway/api/v1/basic/task/add_task"
                             "?accessToken=tok%26en%231&deviceId=box%20id%26%23"));
}

TEST_F(TransmitDataURLTest, NoCurrentBoxLeavesTheHostEmpty)
{
    // With no box the getter still builds an address: port, path and query stay and only the host
    // is missing. A caller therefore cannot detect the missing box by testing for an empty string.
    KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
    EXPECT_EQ(KVTransmitDataURL::shareTransmitDataInstance()->addCopyMoveTasks(),
              QStringLiteral("http://:80/v1/basic/task/add_task?ssig=57064"));
}

} // namespace
