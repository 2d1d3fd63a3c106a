// Every device administration call against the simulated box and cloud, over the local
// network, a real tunnel and the cloud gateway.

#include "config/KVConfig.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/device/KVDeviceRestApiHandle.h"
#include "platform/core/ObjCValue.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/sdk/core/HttpTestState.h"
#include "tests/support/Completions.h"
#include "tests/support/BoxRoadsFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

using kv::sim::HttpRequest;
using kv::sim::SimBox;
using kv::sim::SimCloud;
using kv::test::Outcome;
using kv::test::Road;
using kv::test::roadName;

// Calls KVDeviceRestApiHandle against a simulated box and cloud, and judges both the answer the
// client gets and the request the servers recorded. The table built by cases() pairs a call with a
// marker, the expected form of its body and a check of the answer, and the first test runs the
// whole table once per road. The other tests follow sequences in which one step changes what the
// next may do: polled tasks, expired tokens, missing arguments, the way from a cloud sign-in to a
// box. The simulated world holds state across calls, so the order of steps matters throughout.
const QString kAccessToken = QStringLiteral("tok+1&x");

// What the body of a request must hold besides the call's own keys.
enum class Body {
    KidAndPlaceholder, // "kid" and the "ssig" placeholder
    Signed,            // "&ssig=" in the address, "kid" and no "ssig" in the body
    // The test compares the whole body with a map of this one key, so an extra key fails it, and
    // it also wants a signature in the address.
    KidOnly,           // "kid" alone
    Nothing,           // the cloud's own services: nothing added
    None,              // a GET: no body at all
};

// One row of the table. The row's call is made with a completion, its request is looked up by the
// marker, and the request is then measured against the body kind and the keys before the answer
// goes to the check.
struct Case
{
    const char *name;
    std::function<void(KVDeviceRestApiHandle *, KVResponseBlock)> call;
    // It has to be unique only among the requests of its own row, because the recorded requests
    // are cleared before each one. That is why the device details and the signed-in user can both
    // use "get_info".
    const char *marker; // a part of the request's path or query that names it
    Body body;
    // Only the presence of these keys in the body is tested, not their values. A row without
    // arguments in its body leaves the list empty.
    QStringList ownKeys;
    // The default is an empty function, which the test skips, so a row may end after its keys. The
    // road is passed for checks that would differ by road; the present ones ignore it.
    std::function<void(const KVResponseInfoPtr &, Road)> check = {};
};

// The simulated world and the switching between roads come from the fixture; the class adds only a
// short way to the kit's device manager.
class DeviceRestRoadsTest : public kv::test::BoxRoadsFixture
{
protected:
    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }
};

// An empty body, or one that is not a JSON object, reads as an empty map. Checks that a key is
// present then fail, while checks that a key is absent pass, which is why a request meant to have
// no body is tested on its raw bytes instead.
QVariantMap bodyOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object().toVariantMap();
}

// The table is built anew for each road, and its rows run in the order written, against the same
// world. Rows that change something, such as the nickname, the reboot and the problem report,
// leave their mark for the totals checked after the last road, so a second reboot row would change
// the expected count from 3 to 6.
std::vector<Case> cases(kv::sim::SimWorld &world)
{
    using H = KVDeviceRestApiHandle;
    // The rows capture this id by copy, because their functions are called after cases() has
    // returned and its locals are gone.
    const QString box = world.box().deviceId();
    // For rows where an answer code of 0 and the right request are proof enough.
    const auto ok = [](const KVResponseInfoPtr &, Road) {};
    return {
        {"details", [](H *h, KVResponseBlock b) { h->adminGetDeviceInfoComplation(b); }, "get_info", Body::KidAndPlaceholder, {},
         [box](const KVResponseInfoPtr &r, Road) {
             // A variant holding another type converts to a null pointer, which the assertion
             // catches before the fields are read. The assertion leaves only this check, so the
             // remaining rows still run. The capacity below survives the trip through KiB
             // unchanged: 2000000000000 / 1024 is exactly 1953125000, and times 1024 it is
             // 2000000000000 again.
             const auto detail = r->responseData.value<KVDeviceDetailInfoPtr>();
             ASSERT_TRUE(detail);
             EXPECT_EQ(detail->device_id, box);
             // 2 TB of disk, reported in KiB and read back in bytes.
             EXPECT_EQ(detail->totalCapacity, 2000LL * 1000 * 1000 * 1000 / 1024 * 1024);
         }},
        {"online status", [box](H *h, KVResponseBlock b) { h->getDeviceOnlineStatusWithDeviceId(box, b); },
         "devOnlineStatus", Body::Nothing, {QStringLiteral("deviceId")},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.toMap().value(QStringLiteral("online")), 1); }},
        {"nickname", [](H *h, KVResponseBlock b) { h->getDeviceNicknameComplation(b); }, "get_nick", Body::KidAndPlaceholder, {}, ok},
        {"set nickname", [](H *h, KVResponseBlock b) { h->setDeviceNickname(QStringLiteral("Den & #1"), b); },
         "admin_set_nick", Body::KidAndPlaceholder, {QStringLiteral("nickName")}, ok},
        {"SMB info", [](H *h, KVResponseBlock b) { h->getSmbInfo(b); }, "get_smb_info", Body::KidOnly, {}, ok},
        {"set SMB", [](H *h, KVResponseBlock b) { h->setSmbStatus(1, QStringLiteral("admin"), QStringLiteral("simadmin"), b); },
         "set_smb", Body::Signed, {QStringLiteral("username"), QStringLiteral("pwd"), QStringLiteral("status")}, ok},
        {"danger list", [](H *h, KVResponseBlock b) { h->getMonitorDangerList(b); }, "get_monitor_danger_list",
         Body::KidAndPlaceholder, {}, [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.typeId(), QMetaType::QVariantList); }},
        {"system disk capacity", [](H *h, KVResponseBlock b) { h->getMonitorSysDiskCapacity(b); },
         "get_monitor_sys_disk_capacity", Body::KidAndPlaceholder, {}, ok},
        {"disk health", [](H *h, KVResponseBlock b) { h->getMonitorDiskInfo(b); }, "get_monitor_disk_info",
         Body::KidAndPlaceholder, {}, ok},
        {"performance", [](H *h, KVResponseBlock b) { h->getPerformanceParameter(b); }, "get_performance_parameter",
         Body::KidAndPlaceholder, {}, ok},
        {"reboot", [](H *h, KVResponseBlock b) { h->adminRestartDeviceComplation(b); }, "admin_reboot", Body::KidAndPlaceholder, {}, ok},
        {"shutdown", [](H *h, KVResponseBlock b) { h->adminShutDownDevice(b); }, "admin_shutdown", Body::KidAndPlaceholder, {}, ok},
        {"LED", [](H *h, KVResponseBlock b) { h->getLedStatus(b); }, "get_led_control", Body::KidAndPlaceholder, {}, ok},
        {"set LED", [](H *h, KVResponseBlock b) { h->setLedStatus(0, b); }, "set_led_control", Body::KidAndPlaceholder,
         {QStringLiteral("led_control_status")}, ok},
        {"fan", [](H *h, KVResponseBlock b) { h->getFanStartTemperature(b); }, "get_fan_start_temperature", Body::KidAndPlaceholder, {}, ok},
        {"set fan", [](H *h, KVResponseBlock b) { h->setFanStartTemperature(50, b); }, "set_fan_start_temperature",
         Body::KidAndPlaceholder, {QStringLiteral("fan_start_temperature")}, ok},
        {"disks", [](H *h, KVResponseBlock b) { h->getDeviceSpaceListComplation(b); }, "get_list", Body::KidAndPlaceholder, {},
         [](const KVResponseInfoPtr &r, Road) {
             // A failed conversion gives an empty list, so the size must be asserted before the
             // first disk is read.
             const auto disks = r->responseData.value<QList<KVDiskInfoPtr>>();
             ASSERT_EQ(disks.size(), 1);
             EXPECT_EQ(disks[0]->path, QStringLiteral("/SIMDISK1"));
         }},
        {"rename disk", [](H *h, KVResponseBlock b) { h->renameDiskNickName(QStringLiteral("Main"), QStringLiteral("/dev/sda1"), b); },
         "rename", Body::KidAndPlaceholder, {QStringLiteral("disk_nickname"), QStringLiteral("disk_dev")}, ok},
        {"system disk", [](H *h, KVResponseBlock b) { h->setSystemDiskWithDev(QStringLiteral("/dev/sda1"), b); },
         "set_sys_disk", Body::KidAndPlaceholder, {QStringLiteral("disk_dev")}, ok},
        {"repair disk", [](H *h, KVResponseBlock b) { h->repairDiskWithDev(QStringLiteral("/dev/sda1"), 1, b); }, "repairDisk",
         Body::KidAndPlaceholder, {QStringLiteral("dev"), QStringLiteral("isSystem")}, ok},
        {"eject disk", [](H *h, KVResponseBlock b) { h->ejectDiskWithDev(QStringLiteral("/dev/sda1"), b); }, "ejectDisk",
         Body::KidAndPlaceholder, {QStringLiteral("dev")}, ok},
        {"format", [](H *h, KVResponseBlock b) { h->formatDiskWithComplation(b); }, "formatDisk", Body::KidAndPlaceholder, {}, ok},
        {"system disk progress", [](H *h, KVResponseBlock b) { h->queryDiskSysProgressWithDiskType(2, b); },
         "queryDiskSysProgress", Body::KidAndPlaceholder, {QStringLiteral("diskTaskType")}, ok},
        {"network", [](H *h, KVResponseBlock b) { h->getDeviceNetworkStatusComplation(b); }, "get_status", Body::KidAndPlaceholder, {},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData, QVariant(true)); }},
        {"firmware version", [](H *h, KVResponseBlock b) { h->getFwVersionComplation(b); }, "get_version", Body::KidAndPlaceholder, {},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.toString(), QStringLiteral("1.0.0")); }},
        {"latest firmware", [](H *h, KVResponseBlock b) { h->getDeviceLastFWVersionWithDeviceIp({}, QStringLiteral("en"), b); },
         "get_latest", Body::KidAndPlaceholder, {QStringLiteral("language")},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_TRUE(r->responseData.value<KVDeviceStatusInfoPtr>()); }},
        {"automatic update", [box](H *h, KVResponseBlock b) { h->updateAutoUpWithStatus(true, box, b); }, "updateAutoUp",
         Body::Nothing, {QStringLiteral("status"), QStringLiteral("deviceId")}, ok},
        {"history", [](H *h, KVResponseBlock b) { h->adminGetDeviceAllLoginAccountHistoryWithStartIndex(0, 20, b); },
         "admin_get_login_history", Body::KidAndPlaceholder, {QStringLiteral("offset"), QStringLiteral("count")}, ok},
        {"problem report", [](H *h, KVResponseBlock b) { h->sendDeviceLog(QStringLiteral("it hums"), QStringLiteral("me@example"), b); },
         "setLogReport", Body::KidAndPlaceholder, {QStringLiteral("description"), QStringLiteral("contact")}, ok},
        {"assistance", [box](H *h, KVResponseBlock b) { h->getDeviceAssistStatusWithDeviceId(box, b); }, "deviceAssistStatus",
         Body::None, {}, ok},
        {"switch assistance", [box](H *h, KVResponseBlock b) { h->updateDeviceAssitWithStatus(true, box, b); }, "deviceAssit?",
         Body::Nothing, {QStringLiteral("open"), QStringLiteral("deviceId")}, ok},
        {"token refresh", [](H *h, KVResponseBlock b) { h->refreshTokenComplation(b); }, "refresh_token", Body::KidAndPlaceholder, {}, ok},
        {"signed-in user", [](H *h, KVResponseBlock b) { h->getCurrentLoginAccountInfoComplation(b); }, "get_info",
         Body::KidAndPlaceholder, {},
         [](const KVResponseInfoPtr &r, Road) {
             // The marker is the same as for the device details, but the answer has to arrive as
             // an account model, so a mix-up of the two calls shows up here as a null pointer.
             const auto user = r->responseData.value<KVDeviceAccountModelPtr>();
             ASSERT_TRUE(user);
             EXPECT_EQ(user->userName, QStringLiteral("admin"));
         }},
        {"head portrait", [](H *h, KVResponseBlock b) { h->getUserHeaderIconPathComplation(b); }, "get_image", Body::KidAndPlaceholder, {}, ok},
        {"users without cloud account", [](H *h, KVResponseBlock b) { h->adminGetUnbindCloudAccountUserListComplation(b); },
         "admin_get_no_bind_user_list", Body::Signed, {},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.value<QList<KVDeviceAccountModelPtr>>().size(), 1); }},
        {"used capacity", [](H *h, KVResponseBlock b) { h->getUsedCapacityWithUserId(QStringLiteral("42"), b); },
         "cloud_get_user_capacity", Body::Signed, {QStringLiteral("cloud_user_id")}, ok},
        {"device status", [box](H *h, KVResponseBlock b) { h->getDeviceStatusWithCloudAccountAccessToken(kAccessToken, box, b); },
         "devStatus", Body::Nothing, {QStringLiteral("deviceId")},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.toMap().value(QStringLiteral("disk_status")).toMap().value(QStringLiteral("status")), 0); }},
        {"private space", [](H *h, KVResponseBlock b) { h->getMySpaceListWithCompletion(b); }, "get_space_list", Body::KidAndPlaceholder, {},
         [](const KVResponseInfoPtr &r, Road) { EXPECT_EQ(r->responseData.toString(), QStringLiteral("/SIMDISK1/.HOMES/admin")); }},
    };
}

// Runs the table three times in one world and adds up the lasting effects at the end. The traces
// name the road and the row, without which a failure inside the loops could not be placed.
TEST_F(DeviceRestRoadsTest, EveryCallOnEveryRoad)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    // Read once, before the first road: the same value must appear as "kid" in the requests of all
    // three roads.
    const QString kid = world().box().sourceToken();
    for (Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        SCOPED_TRACE(roadName(road));
        // The road stays in force for the whole table and is given up by leave() before the next
        // one is entered.
        enter(road);
        for (const Case &c : cases(world())) {
            SCOPED_TRACE(c.name);
            // Both servers are cleared, since a row may be answered by either. Without this a
            // marker could match the request of an earlier row and hide that the present call sent
            // nothing.
            world().box().http().clearRequests();
            world().cloud().http().clearRequests();
            // The completion is moved into the call, and the outcome it yields carries the
            // response that the checks below read.
            const Outcome outcome = kv::test::runOnce([&](KVResponseBlock done) { c.call(handle, std::move(done)); });
            // Each row is expected to succeed on each road; the response's own description is
            // printed when one does not.
            EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->description().toStdString();
            // The marker is searched for in what the servers received, so this judges what went
            // over the wire and not what the client meant to send. The assertion guards the
            // dereferences that follow.
            const auto request = recorded(QString::fromLatin1(c.marker));
            ASSERT_TRUE(request.has_value());
            // Box calls go to the box itself except through the gateway.
            const QVariantMap body = bodyOf(*request);
            // For a GET row the list is empty and nothing is tested here.
            for (const QString &key : c.ownKeys)
                EXPECT_TRUE(body.contains(key)) << key.toStdString();
            // A missing item and an empty one both read as an empty string, so an address with a
            // bare "ssig=" counts as unsigned.
            const bool signedInQuery = !QUrlQuery(request->rawQuery).queryItemValue(QStringLiteral("ssig")).isEmpty();
            // A request to the box shows its signature in one place at most: as a placeholder in
            // the body with none in the address, or in the address with none in the body.
            switch (c.body) {
            case Body::KidAndPlaceholder:
                EXPECT_EQ(body.value(QStringLiteral("kid")).toString(), kid);
                // Compared as text, so the placeholder may be written in the JSON as a number or
                // as a string.
                EXPECT_EQ(body.value(QStringLiteral("ssig")).toString(), QStringLiteral("57064"));
                EXPECT_FALSE(signedInQuery);
                break;
            case Body::Signed:
                EXPECT_EQ(body.value(QStringLiteral("kid")).toString(), kid);
                // With the signature in the address, a leftover placeholder in the body would be a
                // second, conflicting one.
                EXPECT_FALSE(body.contains(QStringLiteral("ssig")));
                EXPECT_TRUE(signedInQuery);
                break;
            case Body::KidOnly:
                // Comparing whole maps also rules out "ssig" and other strays, which a test of
                // single keys would let through.
                EXPECT_EQ(body, (QVariantMap{{QStringLiteral("kid"), kid}}));
                EXPECT_TRUE(signedInQuery);
                break;
            // The keys that belong to box calls must stay out of a request to the cloud's own
            // services. The address is not examined for a signature here.
            case Body::Nothing:
                EXPECT_FALSE(body.contains(QStringLiteral("kid")));
                EXPECT_FALSE(body.contains(QStringLiteral("ssig")));
                break;
            case Body::None:
                // The raw bytes are tested because bodyOf() would also give an empty map for a
                // body that is not valid JSON.
                EXPECT_TRUE(request->body.isEmpty());
                EXPECT_EQ(request->method, QByteArray("GET"));
                break;
            }
            // Calling an empty std::function throws, so a row without a check has to be passed
            // over.
            if (c.check)
                c.check(outcome.response, road);
        }
        leave();
    }
    // One reboot for each of the three roads. A road that answered 0 without carrying the call to
    // the box would leave the count short.
    EXPECT_EQ(world().box().admin().settings().reboots, 3);
    // The ampersand and the hash sign have a meaning in addresses, so the name shows that the text
    // reaches the box whole. Each road writes the same name, and this is what remains after the
    // last.
    EXPECT_EQ(world().boxState()->identity().nickname, QStringLiteral("Den & #1"));
    EXPECT_EQ(world().boxState()->logReports().size(), 3);
    // The assistance switch is read from the cloud's record of the box, where the call with true
    // has to have left it open.
    EXPECT_TRUE(world().cloudDevice().record().assistOpen);
}

// Tasks that run in the cloud: a disk task's progress and the firmware update advance to
// 100, and the box carries the new firmware at the end.
TEST_F(DeviceRestRoadsTest, CloudTasksAdvanceToTheEnd)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    const QString box = world().box().deviceId();
    // The whole sequence stays on the gateway, for the disk task and for the firmware update
    // alike.
    enter(Road::Gateway);
    const Outcome repair = kv::test::runOnce([&](KVResponseBlock done) { handle->repairDiskWithDev(QStringLiteral("/dev/sda1"), 0, done); });
    ASSERT_EQ(repair.response->responseCode, 0);
    // An answer without a task id gives an empty string here, and a query with an empty id is
    // expected to fail further down, so the loop would stop at its first assertion.
    const QString task = repair.response->responseData.toMap().value(QStringLiteral("taskId")).toString();
    int progress = 0;
    // Each query should find the task further on. The limit keeps a stalled task from looping for
    // ever: one that moved by 20 a query would stand at 80 after the fourth and fail the check for
    // 100.
    for (int i = 0; i < 4 && progress < 100; ++i) {
        const Outcome step = kv::test::runOnce([&](KVResponseBlock done) { handle->queryTaskProgressWithTaskId(task, done); });
        ASSERT_EQ(step.response->responseCode, 0);
        progress = step.response->responseData.toMap().value(QStringLiteral("progress")).toInt();
    }
    EXPECT_EQ(progress, 100);
    // An empty task id must not pass for a finished task. Only a code other than 0 is asked for,
    // so the exact refusal is left open.
    EXPECT_NE(kv::test::runOnce([&](KVResponseBlock done) { handle->queryTaskProgressWithTaskId({}, done); }).response->responseCode, 0);

    {
        // The record is changed in a local copy and handed back, so its other fields keep their
        // values. It has to happen before the update is started, as this is the version the box
        // should carry at the end.
        auto firmware = world().boxState()->firmware();
        firmware.latestVersion = QStringLiteral("2.0.0");
        world().boxState()->setFirmware(firmware);
    }
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) {
                  handle->updateDeviceFW2WithToken(kAccessToken, box, QStringLiteral("S1"), done);
              }).response->responseCode, 0);
    const auto fw = recorded(QStringLiteral("updateFW"));
    ASSERT_TRUE(fw);
    // The plus sign has to travel as %2B, since a form-decoding reader takes a bare one for a
    // space, and the ampersand as %26, since a bare one would end the value after "tok+1". The
    // comparison covers the full query, so a further parameter fails it too.
    EXPECT_EQ(fw->rawQuery, QStringLiteral("accessToken=tok%2B1%26x"));
    // The disk task has left 100 in this variable. Without the reset the loop would not run once,
    // and the check after it would pass without a single query.
    progress = 0;
    for (int i = 0; i < 4 && progress < 100; ++i) {
        const Outcome step = kv::test::runOnce([&](KVResponseBlock done) {
            handle->updateDeviceFW2ProgressWithToken(kAccessToken, box, done);
        });
        ASSERT_EQ(step.response->responseCode, 0);
        progress = step.response->responseData.toMap().value(QStringLiteral("progress")).toInt();
    }
    EXPECT_EQ(progress, 100);
    // Reaching 100 is not enough: the version the box reports must now be the one set as its
    // latest above.
    EXPECT_EQ(world().boxState()->firmware().version, QStringLiteral("2.0.0"));
    leave();
}

// The automatic update setting names the box only through the gateway's query; off the
// gateway the cloud cannot tell whose setting is asked and refuses.
TEST_F(DeviceRestRoadsTest, AutomaticUpdateSettingNeedsTheGatewayQuery)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    enter(Road::Gateway);
    const Outcome got = kv::test::runOnce([&](KVResponseBlock done) { handle->getAutoUpSettingWithComplation(done); });
    EXPECT_EQ(got.response->responseCode, 0);
    const auto request = recorded(QStringLiteral("getAutoUpSetting"));
    ASSERT_TRUE(request);
    // With a GET and no body, the address is the only place left that could say which box is
    // meant.
    EXPECT_EQ(request->method, QByteArray("GET"));
    EXPECT_TRUE(request->body.isEmpty());
    // The handle and its call stay the same for the second attempt; only the road has changed, so
    // the different answer comes from the road.
    leave();
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock done) { handle->getAutoUpSettingWithComplation(done); }).response->responseCode,
              SimCloud::kErrorAccessToken);
}

// The cloud's answer has two layers: the response code tells whether the request was accepted, and
// the status inside the data tells how the box is doing. The test varies them one at a time.
TEST_F(DeviceRestRoadsTest, CloudStatusFollowsTokenAndBox)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    const QString box = world().box().deviceId();
    // The box is fixed and only the token changes from call to call.
    const auto status = [&](const QString &token) {
        return kv::test::runOnce([&](KVResponseBlock done) { handle->getDeviceStatusWithCloudAccountAccessToken(token, box, done); })
            .response;
    };
    // A troubled box is still a successful answer. With 3001 set on the box, the response code
    // stays 0 and the 3001 appears in the data under "disk_status", then "status".
    for (qint32 code : {0, 3001, 1000}) {
        world().boxState()->setStatus(code, code == 3001 ? 2 : 0);
        const auto answer = status(kAccessToken);
        EXPECT_EQ(answer->responseCode, 0);
        EXPECT_EQ(answer->responseData.toMap().value(QStringLiteral("disk_status")).toMap().value(QStringLiteral("status")).toInt(), code);
    }
    EXPECT_EQ(status(QStringLiteral("stale"))->responseCode, SimCloud::kErrorAccessToken);

    // No token is passed here, so the outcome depends on the one the client holds. Taking that
    // token out of the cloud's list makes the check fail, and putting it back is needed before the
    // scripted answer can be tested by itself.
    const auto online = [&] {
        return kv::test::runOnce([&](KVResponseBlock done) { handle->getDeviceOnlineStatusWithDeviceId(box, done); }).response;
    };
    world().cloud().removeAccessToken(kAccessToken);
    EXPECT_EQ(online()->responseCode, SimCloud::kErrorAccessToken);
    world().cloud().addAccessToken(kAccessToken);
    kv::sim::RouteScript script;
    script.response = SimCloud::answer(28015, QStringLiteral("device not bound"));
    // The scripted answer serves one request and is then used up. The first check below therefore
    // sees 28015 and the second the cloud's usual 0, which also shows that the client does not
    // hold on to the failure.
    script.times = 1;
    world().cloud().http().script(QStringLiteral("/app/api/korvi/v3/devOnlineStatus"), script);
    EXPECT_EQ(online()->responseCode, 28015);
    EXPECT_EQ(online()->responseCode, 0);
}

// A call without its required argument answers -10001 at once and sends nothing; a call
// without a completion still goes out.
TEST_F(DeviceRestRoadsTest, MissingArgumentsAndCompletions)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    // Each row leaves out one required argument and fills in the others that matter, so a refusal
    // can be traced to it. Calls with two required texts have a row for each. The language row
    // also has an empty address, but the table of successful calls passes an empty address too, so
    // it is the language that is refused.
    const std::vector<std::pair<const char *, std::function<void(KVResponseBlock)>>> refused = {
        {"nickname", [&](KVResponseBlock b) { handle->setDeviceNickname({}, b); }},
        {"SMB user", [&](KVResponseBlock b) { handle->setSmbStatus(1, {}, QStringLiteral("p"), b); }},
        {"SMB password", [&](KVResponseBlock b) { handle->setSmbStatus(1, QStringLiteral("u"), {}, b); }},
        {"disk name", [&](KVResponseBlock b) { handle->renameDiskNickName({}, QStringLiteral("/dev/sda1"), b); }},
        {"disk dev", [&](KVResponseBlock b) { handle->renameDiskNickName(QStringLiteral("n"), {}, b); }},
        {"language", [&](KVResponseBlock b) { handle->getDeviceLastFWVersionWithDeviceIp({}, {}, b); }},
        {"device type", [&](KVResponseBlock b) { handle->updateDeviceFW2WithToken(kAccessToken, QStringLiteral("d"), {}, b); }},
        {"auto update box", [&](KVResponseBlock b) { handle->updateAutoUpWithStatus(true, {}, b); }},
        {"assistance box", [&](KVResponseBlock b) { handle->updateDeviceAssitWithStatus(true, {}, b); }},
        {"user", [&](KVResponseBlock b) { handle->adminDeleteUser({}, b); }},
    };
    // Clearing both servers first is what gives the later check for empty lists its meaning.
    world().box().http().clearRequests();
    world().cloud().http().clearRequests();
    for (const auto &[name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kv::test::runOnce(call).response->responseCode, -10001);
    }
    // Looked at after all the refusals, so one stray request from any of them is enough to fail.
    EXPECT_TRUE(world().box().http().requests().isEmpty());
    EXPECT_TRUE(world().cloud().http().requests().isEmpty());

    // With no completion there is no answer to wait for, so the effect has to be watched on the
    // box's side.
    handle->adminRestartDeviceComplation({});
    ASSERT_TRUE(world().box().http().waitForRequests(1));
    // The request may be on record before the box has acted on it, so the count is polled up to a
    // limit and not read once.
    EXPECT_TRUE(kv::test::waitUntil([&] { return world().box().admin().settings().reboots == 1; }, 5000));
    kv::test::drainEvents();

    // Deleting a user reaches the box; the administrator stays.
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock b) { handle->adminDeleteUser(QStringLiteral("admin"), b); }).response->responseCode,
              kv::sim::SimBoxAdmin::kErrorForbidden);
}

// A gateway call without a current box or token is refused by the cloud, not sent elsewhere.
TEST_F(DeviceRestRoadsTest, GatewayWithoutBoxOrToken)
{
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    enter(Road::Gateway);
    // Takes away the box but leaves the token, so the cloud can tell who asks but not about which
    // box.
    manager()->setCurrentConnectDevice(nullptr);
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock b) { handle->getFwVersionComplation(b); }).response->responseCode,
              SimCloud::kErrorNoSuchDevice);
    // The box is still missing at this point, yet the answer is the token error: the cloud looks
    // at the token before it looks for the box.
    KVLoginHandle::loginHandle()->setAccessToken({});
    EXPECT_EQ(kv::test::runOnce([&](KVResponseBlock b) { handle->getFwVersionComplation(b); }).response->responseCode,
              SimCloud::kErrorAccessToken);
    leave();
}

// The host's road to a box, end to end: token exchange, account, bound boxes, an online
// check refused for an expired token, the refresh, the online check again, the bind status
// and the box access token, whose "kid" the box accepts on the next call.
TEST_F(DeviceRestRoadsTest, HostRoadEndsInABoxCallTheBoxAccepts)
{
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    KVDeviceRestApiHandle *handle = KVDeviceRestApiHandle::shareDeviceRestHandle();
    kv::sim::SimCloudAccount &account = world().cloud().account();
    const QString box = world().box().deviceId();
    // The number is 2^53 + 1, the first whole number a double cannot hold. If any step on the way
    // passed it through a double it would become 9007199254740992, and the box would refuse the
    // last call.
    world().box().setSourceToken(QStringLiteral("9007199254740993"));
    kv::sim::SimCloudAccount::Box bound;
    bound.deviceId = box;
    bound.kid = 9007199254740993LL;
    // The bind status query further down has to return this code, so there it is the expected
    // answer and not a failure.
    bound.bindCode = kv::sim::SimCloudAccount::kUnbound;
    account.setBox(bound);
    // The cloud has to know the service token before the client can exchange it.
    account.addServiceToken(QStringLiteral("service-1"));
    // The client starts without a token for the box, which is what makes the first box call at the
    // end fail.
    sim->setSrcToken(0);
    // The client signs as the world's application.
    const auto app = world().credentials();
    KVConfig::instance().setValue(QStringLiteral("app/id"), app.appId);
    KVConfig::instance().setValue(QStringLiteral("app/key"), app.appKey);
    KVConfig::instance().setValue(QStringLiteral("app/signPrefix"), app.signPrefix);

    const auto run = [](const std::function<void(KVResponseBlock)> &call) { return kv::test::runOnce(call).response; };
    const auto exchange = run([&](KVResponseBlock b) { login->exchangeTokenByTARNToken(QStringLiteral("service-1"), b); });
    ASSERT_EQ(exchange->responseCode, 0);
    // The test stores both tokens itself, because the later steps read them back from the login
    // handle: one to expire it in the cloud, the other to refresh.
    login->setAccessToken(exchange->responseData.toMap().value(QStringLiteral("token")).toString());
    login->setRefreshToken(exchange->responseData.toMap().value(QStringLiteral("refreshToken")).toString());
    EXPECT_EQ(run([&](KVResponseBlock b) { login->acquireDeviceAccountInfoWithUserId({}, b); })->responseCode, 0);
    EXPECT_EQ(run([&](KVResponseBlock b) { login->proGetCloudAccountBindDeviceListComplation(b); })->responseCode, 0);

    // The access token expires in the cloud: the online check is refused until a refresh.
    world().cloud().removeAccessToken(login->accessToken());
    const auto online = [&] { return run([&](KVResponseBlock b) { handle->getDeviceOnlineStatusWithDeviceId(box, b); }); };
    EXPECT_EQ(online()->responseCode, SimCloud::kErrorAccessToken);
    // Nothing here sets the new access token, unlike after the exchange, so the next online check
    // can pass only if the refresh itself leaves the client with a token the cloud accepts.
    ASSERT_EQ(run([&](KVResponseBlock b) { login->acquireAccessTokenByRefreshToken(login->refreshToken(), b); })->responseCode, 0);
    EXPECT_EQ(online()->responseCode, 0);

    EXPECT_EQ(run([&](KVResponseBlock b) {
                  login->deviceBindCloudAccountStatuWithUserId(account.account().userId, box, bound.deviceType, 1, b);
              })->responseCode,
              kv::sim::SimCloudAccount::kUnbound);
    const auto token = run([&](KVResponseBlock b) {
        login->acquireDeviceAccessToken(box, bound.deviceType, QStringLiteral("client-9"), b);
    });
    ASSERT_EQ(token->responseCode, 0);
    // Read as a 64-bit integer to keep the last digit, the 3 that a double would turn into a 2.
    const qint64 kid = kv::objc::longLongValue(token->responseData.toMap().value(QStringLiteral("kid")));

    // Before the box token is handed over the box refuses; after, it answers.
    EXPECT_EQ(run([&](KVResponseBlock b) { handle->getFwVersionComplation(b); })->responseCode, SimBox::kErrorSourceToken);
    // From here the client presents the value that came back from the cloud. It has to equal the
    // token set on the box at the start of the test for the call to be accepted.
    sim->setSrcToken(kid);
    EXPECT_EQ(run([&](KVResponseBlock b) { handle->getFwVersionComplation(b); })->responseCode, 0);
}

} // namespace
