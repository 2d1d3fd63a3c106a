// How the device administration answers become models, bad input included.

#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceDiskSmartInfoModel.h"
#include "sdk/core/KVDeviceHistoryAccountModel.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace {

using H = KVDeviceRestApiHandle;

// Builds a reply as the parsers receive it: a result code, 0 for success, and the body as a
// variant. An object becomes a map and an array becomes a list.
KVResponseInfoPtr answer(const char *json, qint64 code = 0)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->responseCode = code;
    response->responseData = QJsonDocument::fromJson(json).toVariant();
    // Text that doesn't parse gives a null document and so an invalid variant. A bare "7" lands
    // here too, because QJsonDocument accepts only an object or an array at the top level. An
    // empty "{}" is still a map and is left alone.
    if (response->responseData.isNull())
        response->responseData = QString::fromUtf8(json); // not JSON: the text as the sender keeps it
    return response;
}

// Covers the mount filter, the mapping to folders, the scaling of sizes and its limits, and
// malformed bodies.
TEST(DeviceRestParsers, DiskListKeepsMountedDisksAsTopLevelFolders)
{
    // Of the four entries, d2 is dropped because is_mount is 0 and the last because it isn't an
    // object. That leaves d1 and d3.
    const auto response = H::parseDiskList(answer(R"({"disk_list":[
        {"is_mount":1,"id":"d1","nick_name":"Data","free_capacity":10,"total_capacity":20,"dev":"sda1",
         "disk_type":2,"fs_type":"ext4","is_external_disk":1,"is_system_disk":0,"is_format":1,"name":"n",
         "path":"/mnt/d1","rw_status":1,"rdev":"8:1","model":"M"},
        {"is_mount":0,"id":"d2","free_capacity":1,"total_capacity":2},
        {"is_mount":"1","id":"d3","free_capacity":-5,"total_capacity":18014398509481984},
        "not an object"]})"));
    const auto disks = response->responseData.value<QList<KVDiskInfoPtr>>();
    ASSERT_EQ(disks.size(), 2); // the text "1" reads as 1, as the box's other numbers do
    // The folder path is built from the id, "d1" giving "/d1". The mount point from the reply goes
    // to disk_path instead.
    EXPECT_EQ(disks[0]->path, QStringLiteral("/d1"));
    EXPECT_TRUE(disks[0]->isDir);
    // Sizes are multiplied by 1024: 10 becomes 10240 and 20 becomes 20480. Each is kept twice, in
    // an unsigned and in a signed field, and both are checked.
    EXPECT_EQ(disks[0]->free_size, 10240u);
    EXPECT_EQ(disks[0]->total_size, 20480u);
    EXPECT_EQ(disks[0]->availableSize, 10240);
    EXPECT_EQ(disks[0]->size, 20480);
    // Comes from nick_name; the reply's own name was "n".
    EXPECT_EQ(disks[0]->name, QStringLiteral("Data"));
    EXPECT_EQ(disks[0]->dev, QStringLiteral("sda1"));
    EXPECT_EQ(disks[0]->rdev, QStringLiteral("8:1"));
    EXPECT_EQ(disks[0]->isExtDisk, 1);
    EXPECT_EQ(disks[0]->disk_path, QStringLiteral("/mnt/d1"));
    // A negative size reads 0; a size whose bytes pass the field stays at its largest.
    EXPECT_EQ(disks[1]->free_size, 0u);
    // 18014398509481984 is 2^54, and times 1024 that is 2^64, one more than quint64 can hold.
    // Plain multiplication would wrap to 0, so the value is capped. The signed copy has its own,
    // lower cap.
    EXPECT_EQ(disks[1]->total_size, std::numeric_limits<quint64>::max());
    EXPECT_EQ(disks[1]->size, std::numeric_limits<qint64>::max());

    // A list of the wrong type, a missing key, an array and plain text. Each keeps the success
    // code and yields no disks, so a caller sees an empty list rather than an error.
    for (const char *bad : {R"({"disk_list":"x"})", R"({})", R"([1,2])", "not json"}) {
        const auto r = H::parseDiskList(answer(bad));
        EXPECT_EQ(r->responseCode, 0) << bad;
        EXPECT_TRUE(r->responseData.value<QList<KVDiskInfoPtr>>().isEmpty()) << bad;
    }
    // A failure is handed on unchanged.
    EXPECT_EQ(H::parseDiskList(answer(R"({"disk_list":[]})", 10401))->responseData.toMap().size(), 1);
}

TEST(DeviceRestParsers, DetailsScaleCapacitiesAndAlwaysHandARecord)
{
    // The total is already the largest qint64, so scaling it by 1024 must stop at that limit,
    // while 3 scales normally to 3072. upgrade_time comes as text and must still be read as the
    // number 77.
    const auto ok = H::parseDeviceDetail(answer(R"({"device_id":"B1","mcu_version":"2.1","free_capacity":3,
        "total_capacity":9223372036854775807,"virtual_ip":"10.0.0.2","upgrade_time":"77","version_flag":2,
        "custom_code":"C","model_name":"M","dns1":"1.1.1.1"})"));
    const auto detail = ok->responseData.value<KVDeviceDetailInfoPtr>();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->device_id, QStringLiteral("B1"));
    EXPECT_EQ(detail->stmVer, QStringLiteral("2.1"));
    EXPECT_EQ(detail->unrealIp, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(detail->availableCapacity, 3072);
    EXPECT_EQ(detail->totalCapacity, std::numeric_limits<qint64>::max());
    EXPECT_EQ(detail->time, 77);
    EXPECT_EQ(detail->version_flag, 2);
    EXPECT_EQ(detail->customCode, QStringLiteral("C"));

    // A failed reply, an array and plain text each still yield a record, but a blank one. The "B1"
    // in the failed reply must not reach it. Callers can therefore read the fields without testing
    // the pointer first.
    for (const auto &response : {answer(R"({"device_id":"B1"})", -10005), answer("[1]"), answer("text")}) {
        const auto r = H::parseDeviceDetail(response);
        const auto empty = r->responseData.value<KVDeviceDetailInfoPtr>();
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->device_id.isNull());
        EXPECT_EQ(empty->totalCapacity, 0);
    }
    // The blank record doesn't hide the failure: the code stays as it was sent.
    EXPECT_EQ(H::parseDeviceDetail(answer("{}", -10005))->responseCode, -10005);
}

// Unlike the disk list, capacities here aren't multiplied: 5 stays 5. Warnings are handed on in
// whatever shape they came.
TEST(DeviceRestParsers, DiskHealthStaysUnscaledAndWarningsPassThrough)
{
    const auto r = H::parseDiskHealth(answer(R"({"list":[{"available_capacity":5,"total_capacity":7,"model":"X",
        "status":1,"type":2,"temperature_status":3,"temperature":"41"}]})"));
    const auto disks = r->responseData.value<QList<KVDeviceDiskSmartInfoModelPtr>>();
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(disks[0]->available_capacity, 5u);
    EXPECT_EQ(disks[0]->total_capacity, 7u);
    EXPECT_EQ(disks[0]->temperature, QStringLiteral("41"));
    EXPECT_EQ(disks[0]->temperature_status, 3);
    // An object without a list gives an empty list, while a body that isn't an object stays
    // untouched.
    EXPECT_TRUE(H::parseDiskHealth(answer("{}"))->responseData.value<QList<KVDeviceDiskSmartInfoModelPtr>>().isEmpty());
    // Not an object: left as the sender set it.
    EXPECT_EQ(H::parseDiskHealth(answer("[3]"))->responseData.toList().size(), 1);

    EXPECT_EQ(H::parseDangerList(answer(R"({"danger_list":["a","b"]})"))->responseData.toList().size(), 2);
    // The value under danger_list is lifted out without a check of its type, so a number comes out
    // as that number.
    EXPECT_EQ(H::parseDangerList(answer(R"({"danger_list":5})"))->responseData.toInt(), 5);
    EXPECT_EQ(H::parseDangerList(answer("[3]"))->responseData.toList().size(), 1);
}

TEST(DeviceRestParsers, SmallAnswers)
{
    EXPECT_EQ(H::parseNetworkState(answer(R"({"can_access_network":true})"))->responseData, QVariant(true));
    // A missing key, like a body that isn't an object, reads as no network access.
    EXPECT_EQ(H::parseNetworkState(answer(R"({})"))->responseData, QVariant(false));
    EXPECT_EQ(H::parseNetworkState(answer("[1]"))->responseData, QVariant(false));
    EXPECT_EQ(H::parseFirmwareVersion(answer(R"({"fw_version":"1.2"})"))->responseData.toString(), QStringLiteral("1.2"));
    // The body reaches the parser as text, not as an object, so no version can be read and the
    // result is an invalid variant.
    EXPECT_FALSE(H::parseFirmwareVersion(answer("7"))->responseData.isValid());
    EXPECT_EQ(H::parseHeadPortrait(answer(R"({"image_path":"/p.jpg"})"))->responseData.toString(), QStringLiteral("/p.jpg"));

    // Two sizes are sent on purpose: the outer 1234 is the one used, and the 99 inside
    // version_info is ignored. Product, description and version come from version_info. The text
    // "1" for force counts as true.
    const auto latest = H::parseLatestFirmware(answer(R"({"status":1,"force":"1","size":1234,
        "version_info":{"product_id":"S1","description":"fixes","version":"2.0","size":99}})"))
                            ->responseData.value<KVDeviceStatusInfoPtr>();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->isHaveNewVersion);
    EXPECT_TRUE(latest->isNeedForceUpdate);
    EXPECT_EQ(latest->fileSize, 1234);
    EXPECT_EQ(latest->product, QStringLiteral("S1"));
    EXPECT_EQ(latest->otaDescription, QStringLiteral("fixes"));
    EXPECT_EQ(latest->version, QStringLiteral("2.0"));

    const auto user = H::parseSignedInUser(answer(R"({"username":"u","nickname":"N","image_path":"/i"})"))
                          ->responseData.value<KVDeviceAccountModelPtr>();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userName, QStringLiteral("u"));
    EXPECT_EQ(user->userImage, QStringLiteral("/i"));
    EXPECT_EQ(user->subtitlesFont, 25); // the initialiser's defaults stay
}

TEST(DeviceRestParsers, HistoryAndUnboundUsers)
{
    // The reply carries user_id 5 and a header_path, which the checks below expect not to reach
    // the model.
    const auto history = H::parseLoginHistory(answer(R"({"history_list":[{"username":"a","nickname":"A",
        "client_mode":"PC","client_ip":"10.0.0.9","client_type":2,"access_time":1700000000,"user_id":5,
        "header_path":"/h.jpg"}]})"))
                             ->responseData.value<QList<KVDeviceHistoryAccountModelPtr>>();
    ASSERT_EQ(history.size(), 1);
    // Stays 0 although 5 was sent, and the header path stays empty too. Code that reads this model
    // can't identify the user by these two fields.
    EXPECT_EQ(history[0]->userId, 0);
    EXPECT_EQ(history[0]->headerPath, QStringLiteral(""));
    EXPECT_EQ(history[0]->clientModel, QStringLiteral("PC"));
    EXPECT_EQ(history[0]->loginType, 2u);
    EXPECT_EQ(history[0]->loginTime, 1700000000u);
    // An object where the list should be gives no entries.
    EXPECT_TRUE(H::parseLoginHistory(answer(R"({"history_list":{"a":1}})"))
                    ->responseData.value<QList<KVDeviceHistoryAccountModelPtr>>().isEmpty());

    // The flags arrive as a boolean, as numbers and as text, and each must become a bool. 0 reads
    // as false, while 1 and the text "yes" read as true.
    const auto users = H::parseUnboundUsers(answer(R"({"user_list":[{"username":"b","used_capacity":4096,
        "create_time":17,"is_admin":true,"is_allow_public":0,"is_allow_samba":1,"is_allow_web":"yes"}]})"))
                           ->responseData.value<QList<KVDeviceAccountModelPtr>>();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0]->capacity, 4096u); // bytes as sent
    EXPECT_EQ(users[0]->ctime, 17u);
    EXPECT_TRUE(users[0]->isAdmin);
    EXPECT_FALSE(users[0]->isAllowPublic);
    EXPECT_TRUE(users[0]->isAllowSamba);
    EXPECT_TRUE(users[0]->isAllowWeb);
}

// The parser reduces the list of spaces to the path of the first one that isn't public. When there
// is no usable path it turns a successful reply into code -10001.
TEST(DeviceRestParsers, PrivateSpace)
{
    struct Case
    {
        const char *json;
        // The code the reply arrives with; expectedCode is the one after parsing. A null path
        // means that no path is expected.
        qint64 code;
        qint64 expectedCode;
        const char *path;
    };
    // In the first case /home/a wins over /b because it comes first. In the third the first
    // private space has an empty path, and the parser reports -10001 instead of moving on to /b.
    // In the last the reply had already failed, so 10401 stays even though a private space is
    // listed.
    const Case cases[] = {
        {R"({"space_list":[{"is_public":1,"path":"/pub"},{"is_public":0,"path":"/home/a"},{"is_public":0,"path":"/b"}]})",
         0, 0, "/home/a"},
        {R"({"space_list":[{"is_public":1,"path":"/pub"}]})", 0, -10001, nullptr},
        {R"({"space_list":[{"is_public":0,"path":""},{"is_public":0,"path":"/b"}]})", 0, -10001, nullptr},
        {R"({"space_list":"x"})", 0, -10001, nullptr},
        {R"([])", 0, -10001, nullptr},
        {R"({"space_list":[{"is_public":0,"path":"/x"}]})", 10401, 10401, nullptr},
    };
    for (const Case &c : cases) {
        const auto r = H::parsePrivateSpace(answer(c.json, c.code));
        EXPECT_EQ(r->responseCode, c.expectedCode) << c.json;
        // For -10001 the body must be cleared to an invalid variant. For the reply that arrived as
        // a failure only the code is checked.
        if (c.path) {
            EXPECT_EQ(r->responseData.toString(), QString::fromLatin1(c.path)) << c.json;
        } else if (c.expectedCode == -10001) {
            EXPECT_FALSE(r->responseData.isValid()) << c.json;
        }
    }
}

} // namespace
