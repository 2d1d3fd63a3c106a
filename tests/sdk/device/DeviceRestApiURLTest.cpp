// The device administration address table over every route the box can be reached by.

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/device/KVDeviceRestApiURL.h"
#include "tests/support/SimTunnelState.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Getter = std::function<QString(const KVDeviceRestApiURL &)>;

// Adapts a const getter of the address builder to the common Getter type. R is deduced from the
// member pointer, so getters that return a QUrl and getters that return a string can stand in the
// same table. A QUrl is rendered fully encoded, which keeps its percent escapes visible in the
// comparison.
template <typename R>
Getter text(R (KVDeviceRestApiURL::*method)() const)
{
    return [method](const KVDeviceRestApiURL &url) {
        // The choice has to be made at compile time. With a plain if, both branches would be
        // compiled for each R, and the lambda would return QString in one and QUrl in the other.
        if constexpr (std::is_same_v<R, QUrl>)
            return (url.*method)().toString(QUrl::FullyEncoded);
        else
            return (url.*method)();
    };
}

struct DeviceRow
{
    // Appears only in the failure message, to tell which row broke.
    const char *name;
    Getter getter;
    const char *resource;
    const char *operation; // nullptr: a fixed path without separator
};

// An address on the cloud host. Its host and path stay the same on each route; only the query may
// change, as the row's Query value says.
struct CloudRow
{
    const char *name;
    Getter getter;
    const char *path;
    // None adds nothing. Suffix follows the route: empty on LAN and tunnels, token plus device id
    // through the gateway. Token and TokenAndDevice are added on each route, LAN included.
    enum Query { None, Suffix, Token, TokenAndDevice } query;
};

// One way to reach the box: the state that enter() puts in place, and the base that device
// addresses must then start with.
struct Mode
{
    const char *name;
    quint32 sdkVersion;
    bool gateway;
    kv::test::TunnelState tunnels;
    const char *base;
};

const char *kCloud = "https://cloud.example";
// The token and the device id carry characters that have a meaning in a URL. Unescaped, the &
// would start a new query item and the # would start the fragment, so the value would be cut after
// "tok". The encoded constants are written by hand rather than computed, so they check the
// builder's escaping independently.
const char *kToken = "tok&en#1";
const char *kTokenEncoded = "tok%26en%231";
const char *kDeviceId = "box id&#";
const char *kDeviceIdEncoded = "box%20id%26%23";

// Gives each of the four ports its own number, so the port in an address shows which tunnel and
// which SDK version were chosen. For example, 2002 can only come from the fast tunnel's second
// port. The ports are filled in even for a closed tunnel, so the open flags alone must decide.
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

// Fixture for state that lives outside the test: SDK version, environment, access token, current
// device, gateway flag and tunnels. SetUp saves the first three and puts known values in place,
// enter() switches the route, and TearDown clears or restores them so that later tests don't
// inherit a route.
class DeviceRestApiURLTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before anything below changes them; the loop at the end of SetUp already
        // overwrites the version.
        m_version = KVSDKTools::getSdkVersion();
        m_environment = KVSDKTools::getEnvironment();
        m_token = KVLoginHandle::loginHandle()->accessToken();
        // The host that the cloud rows and the gateway bases expect.
        KVConfig::instance().setValue(QStringLiteral("servers/operator.stream.test"), QString::fromLatin1(kCloud));
        KVSDKTools::setEnvironment(0);
        KVLoginHandle::loginHandle()->setAccessToken(QString::fromLatin1(kToken));
        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = QStringLiteral("192.168.1.20");
        device->device_id = QString::fromLatin1(kDeviceId);
        // The manager is fetched again after each version switch, so the box is set as current
        // under both versions. A mode can then pick either one and find the device. The loop
        // leaves version 1 selected, which is why a test must call enter() before it reads an
        // address.
        for (quint32 version : {0u, 1u}) {
            KVSDKTools::setSdkVersion(version);
            KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(device);
        }
    }
    void TearDown() override
    {
        // Undoes the device and the gateway flag under both versions, since enter() sets the flag
        // only under the version of its own mode. The saved version has to be restored after this
        // loop, because the loop changes it.
        for (quint32 version : {0u, 1u}) {
            KVSDKTools::setSdkVersion(version);
            KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
            KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi(false);
        }
        kv::test::setTunnelState({});
        KVSDKTools::setSdkVersion(m_version);
        KVSDKTools::setEnvironment(m_environment);
        KVLoginHandle::loginHandle()->setAccessToken(m_token);
    }
    // Puts one route in place. The version goes first, because the gateway flag is set on the
    // manager fetched after the switch.
    void enter(const Mode &mode)
    {
        KVSDKTools::setSdkVersion(mode.sdkVersion);
        KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi(mode.gateway);
        kv::test::setTunnelState(mode.tunnels);
    }

private:
    quint32 m_version = 0;
    quint32 m_environment = 0;
    QString m_token;
};

// Addresses on the box itself, split into resource and operation because the route decides how the
// two are joined. The latest firmware address has no row here: its operation name differs between
// the gateway and the other routes, so the test checks it apart.
const std::vector<DeviceRow> &deviceRows()
{
    using U = KVDeviceRestApiURL;
    static const std::vector<DeviceRow> rows = {
        {"getNasDeviceInfo", text(&U::getNasDeviceInfo), "/v1/device/dev", "get_info"},
        {"getDeviceNickname", text(&U::getDeviceNickname), "/v1/device/dev", "get_nick"},
        {"setDeviceNickname", text(&U::setDeviceNickname), "/v1/device/dev", "admin_set_nick"},
        {"getMonitorDangerList", text(&U::getMonitorDangerList), "/v1/device/dev", "get_monitor_danger_list"},
        {"getMonitorSysDiskCapacity", text(&U::getMonitorSysDiskCapacity), "/v1/device/dev",
         "get_monitor_sys_disk_capacity"},
        {"getMonitorDiskInfo", text(&U::getMonitorDiskInfo), "/v1/device/dev", "get_monitor_disk_info"},
        {"getPerformanceParameter", text(&U::getPerformanceParameter), "/v1/device/dev", "get_performance_parameter"},
        {"adminRestartDevice", text(&U::adminRestartDevice), "/v1/device/dev", "admin_reboot"},
        {"adminShutDownDevice", text(&U::adminShutDownDevice), "/v1/device/dev", "admin_shutdown"},
        {"getLedStatus", text(&U::getLedStatus), "/v1/device/dev", "get_led_control"},
        {"setLedStatus", text(&U::setLedStatus), "/v1/device/dev", "set_led_control"},
        {"getFanStartTemperature", text(&U::getFanStartTemperature), "/v1/device/dev", "get_fan_start_temperature"},
        {"setFanStartTemperature", text(&U::setFanStartTemperature), "/v1/device/dev", "set_fan_start_temperature"},
        {"getFWVersion", text(&U::getFWVersion), "/v1/device/dev", "get_version"},
        {"getDeviceNetworkStatus", text(&U::getDeviceNetworkStatus), "/v1/device/network", "get_status"},
        {"getDeviceStorage", text(&U::getDeviceStorage), "/v1/device/disk", "get_list"},
        {"renameDisk", text(&U::renameDisk), "/v1/device/disk", "rename"},
        {"setSysDisk", text(&U::setSysDisk), "/v1/device/disk/set_sys_disk", nullptr},
        {"getSmbInfo", text(&U::getSmbInfo), "/v1/users/user", "get_smb_info"},
        {"setSmb", text(&U::setSmb), "/v1/users/user", "set_smb"},
        {"adminGetGserLoginHistoryList", text(&U::adminGetGserLoginHistoryList), "/v1/users/user",
         "admin_get_login_history"},
        {"refreshToken", text(&U::refreshToken), "/v1/users/user", "refresh_token"},
        {"getLoginUserInfo", text(&U::getLoginUserInfo), "/v1/users/user", "get_info"},
        {"getUserImage", text(&U::getUserImage), "/v1/users/user", "get_image"},
        {"adminGetUnbindCloudAccountUserInfoList", text(&U::adminGetUnbindCloudAccountUserInfoList),
         "/v1/users/user", "admin_get_no_bind_user_list"},
        {"cloudGetUsedCapacity", text(&U::cloudGetUsedCapacity), "/v1/users/user", "cloud_get_user_capacity"},
        {"adminDeleteUser", text(&U::adminDeleteUser), "/v1/users/user", "admin_delete"},
        {"acquireSpaceList", text(&U::acquireSpaceList), "/v1/basic/file", "get_space_list"},
    };
    return rows;
}

// Addresses that go to the cloud host whatever the route. setLogReport belongs here although its
// path starts with /gateway/api: it keeps that path, the token and the device id on LAN too.
const std::vector<CloudRow> &cloudRows()
{
    using U = KVDeviceRestApiURL;
    static const std::vector<CloudRow> rows = {
        {"devOnlineStatus", text(&U::devOnlineStatus), "/app/api/korvi/v3/devOnlineStatus", CloudRow::None},
        {"acquireDeviceStatus", text(&U::acquireDeviceStatus), "/app/api/korvi/v3/devStatus", CloudRow::None},
        {"repairDisk", text(&U::repairDisk), "/ota/v1/device/repairDisk", CloudRow::Suffix},
        {"ejectDisk", text(&U::ejectDisk), "/ota/v1/device/ejectDisk", CloudRow::Suffix},
        {"formatDisk", text(&U::formatDisk), "/ota/v1/device/formatDisk", CloudRow::Suffix},
        {"queryTaskProgress", text(&U::queryTaskProgress), "/ota/v1/device/queryTaskProgress", CloudRow::Suffix},
        {"queryDiskSysProgress", text(&U::queryDiskSysProgress), "/ota/v1/device/queryDiskSysProgress",
         CloudRow::Suffix},
        {"updateFW2", text(&U::updateFW2), "/ota/v1/device/updateFW", CloudRow::None},
        {"updateFW2Progress", text(&U::updateFW2Progress), "/ota/v1/device/queryProgress", CloudRow::None},
        {"getAutoUpSetting", text(&U::getAutoUpSetting), "/user/v1/getAutoUpSetting", CloudRow::Suffix},
        {"updateAutoUp", text(&U::updateAutoUp), "/user/v1/updateAutoUp", CloudRow::Token},
        {"deviceAssistStatus", text(&U::deviceAssistStatus), "/user/v1/deviceAssistStatus", CloudRow::None},
        {"deviceAssit", text(&U::deviceAssit), "/user/v1/deviceAssit", CloudRow::Token},
        {"setLogReport", text(&U::setLogReport), "/gateway/api/fixer/v1/setLogReport", CloudRow::TokenAndDevice},
    };
    return rows;
}

// The routes and their precedence. With both tunnels open the normal one wins (1001 or 2001), and
// the gateway wins over open tunnels. WorkedFormsByteForByte picks entries 0, 2 and 7 by index, so
// a new mode belongs at the end, or those indexes must move with it.
const std::vector<Mode> &modes()
{
    static const std::vector<Mode> list = {
        {"LAN", 0, false, {}, "http://192.168.1.20:80/cloud"},
        {"normal tunnel, version 0", 0, false, tunnels(true, false), "http://127.0.0.1:1001/cloud"},
        {"normal tunnel, version 1", 1, false, tunnels(true, false), "http://127.0.0.1:2001/cloud"},
        {"fast tunnel, version 0", 0, false, tunnels(false, true), "http://127.0.0.1:1002/cloud"},
        {"fast tunnel, version 1", 1, false, tunnels(false, true), "http://127.0.0.1:2002/cloud"},
        {"both tunnels, version 0", 0, false, tunnels(true, true), "http://127.0.0.1:1001/cloud"},
        {"both tunnels, version 1", 1, false, tunnels(true, true), "http://127.0.0.1:2001/cloud"},
        {"gateway", 0, true, tunnels(true, true), "https://cloud.example/gateway/api"},
        {"gateway, version 1", 1, true, {}, "https://cloud.example/gateway/api"},
    };
    return list;
}

TEST_F(DeviceRestApiURLTest, EveryAddressOnEveryRoute)
{
    // Built once, before the first route is entered. The same object must give a new address after
    // each enter(), so it can't fix its base at construction.
    const KVDeviceRestApiURL url;
    EXPECT_EQ(url.domanType(), 1);
    const QString tokenQuery = QStringLiteral("?accessToken=") + QLatin1String(kTokenEncoded);
    const QString fullQuery = tokenQuery + QStringLiteral("&deviceId=") + QLatin1String(kDeviceIdEncoded);
    for (const Mode &mode : modes()) {
        enter(mode);
        // The gateway takes the operation as a further path segment, the other routes as the opt
        // query item. Renaming a disk is ".../v1/device/disk/rename" through the gateway and
        // ".../v1/device/disk?opt=rename" on LAN.
        const QString separator = mode.gateway ? QStringLiteral("/") : QStringLiteral("?opt=");
        // Starting with "?" is right only because the gateway form has no opt item before it.
        const QString suffix = mode.gateway ? fullQuery : QString();
        for (const DeviceRow &row : deviceRows()) {
            QString expected = QLatin1String(mode.base) + QLatin1String(row.resource);
            // A row without an operation gets no separator either, but still takes the suffix
            // below.
            if (row.operation)
                expected += separator + QLatin1String(row.operation);
            expected += suffix;
            EXPECT_EQ(row.getter(url), expected) << mode.name << " " << row.name;
        }
        // The one operation whose name depends on the route: get_latest_fw_version through the
        // gateway, get_latest_version elsewhere.
        const QString latest = QLatin1String(mode.base) + QStringLiteral("/v1/device/dev") + separator
            + (mode.gateway ? QStringLiteral("get_latest_fw_version") : QStringLiteral("get_latest_version")) + suffix;
        EXPECT_EQ(url.acquireDeviceLastFWVersion(), latest) << mode.name;

        for (const CloudRow &row : cloudRows()) {
            QString expected = QLatin1String(kCloud) + QLatin1String(row.path);
            // Suffix uses the route's own suffix, so a repairDisk address has no query on LAN and
            // the full one through the gateway. The two token cases don't look at the mode.
            switch (row.query) {
            case CloudRow::None: break;
            case CloudRow::Suffix: expected += suffix; break;
            case CloudRow::Token: expected += tokenQuery; break;
            case CloudRow::TokenAndDevice: expected += fullQuery; break;
            }
            EXPECT_EQ(row.getter(url), expected) << mode.name << " " << row.name;
        }
    }
}

// Worked forms, written out whole, so a slip shared by the table and the builder shows.
TEST_F(DeviceRestApiURLTest, WorkedFormsByteForByte)
{
    const KVDeviceRestApiURL url;
    // Entry 0 is LAN with SDK version 0.
    enter(modes()[0]);
    EXPECT_EQ(url.getNasDeviceInfo().toString(), QStringLiteral("http://192.168.1.20:80/cloud/v1/device/dev?opt=get_info"));
    EXPECT_EQ(url.setSysDisk().toString(), QStringLiteral("http://192.168.1.20:80/cloud/v1/device/disk/set_sys_disk"));
    EXPECT_EQ(url.repairDisk().toString(), QStringLiteral("https://cloud.example/ota/v1/device/repairDisk"));
    // Full encoding is needed here: the default toString() decodes %20 to a space, and the text
    // would no longer match. The addresses above have no escapes, so the default form does for
    // them.
    EXPECT_EQ(url.setLogReport().toString(QUrl::FullyEncoded),
              QStringLiteral("https://cloud.example/gateway/api/fixer/v1/setLogReport?accessToken=tok%26en%231"
                             "&deviceId=box%20id%26%23"));
    // Entry 2 is the normal tunnel with version 1, hence port 2001.
    enter(modes()[2]);
    EXPECT_EQ(url.getNasDeviceInfo().toString(), QStringLiteral("http://127.0.0.1:2001/cloud/v1/device/dev?opt=get_info"));
    // Entry 7 is the gateway with version 0. Both tunnels are open as well, and must not show in
    // the address.
    enter(modes()[7]);
    EXPECT_EQ(url.getNasDeviceInfo().toString(QUrl::FullyEncoded),
              QStringLiteral("https://cloud.example/gateway/api/v1/device/dev/get_info?accessToken=tok%26en%231"
                             "&deviceId=box%20id%26%23"));
    // A fixed path has no operation to append, yet the gateway still needs the token and device id
    // after it.
    EXPECT_EQ(url.setSysDisk().toString(QUrl::FullyEncoded),
              QStringLiteral("https://cloud.example/gateway/api/v1/device/disk/set_sys_disk?accessToken=tok%26en%231"
                             "&deviceId=box%20id%26%23"));
    // The query reads the device id of the moment: a box change shows at once.
    auto other = std::make_shared<KVDeviceInfo>();
    // The url object is the one used above and isn't told of the change. "B2" needs no escaping,
    // so the plain toString() is enough.
    other->device_id = QStringLiteral("B2");
    KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(other);
    EXPECT_TRUE(url.getFWVersion().toString().endsWith(QStringLiteral("&deviceId=B2")));
}

} // namespace
