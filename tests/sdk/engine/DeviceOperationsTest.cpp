// The device, disk, firmware and log operations of the adapter, with the space-list cache.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceDiskErrorInfo.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>

namespace {

using kv::test::requestOf;

const QString kSpaceList = QStringLiteral("ppcAcquireDeviceSpaceList");

// Builds one entry as the engine would list it. Both sizes exceed 32 bits (5000000000 is above
// 4294967295), so a narrowing anywhere on the way to the record or the cache would change them.
QVariantMap space(const QString &name, const QVariant &isDir = QVariant())
{
    QVariantMap entry{{QStringLiteral("path"), QString(QStringLiteral("/") + name)},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("size"), Q_INT64_C(5000000000)},
                      {QStringLiteral("buckedId"), 3},
                      {QStringLiteral("total_size"), Q_UINT64_C(16000000000000)},
                      {QStringLiteral("diskId"), QString(QStringLiteral("D-") + name)}};
    // An invalid variant leaves the key out altogether, while false is a valid value and is
    // stored. The two must stay distinct, since the cache treats a missing "isDir" differently
    // from a false one.
    if (isDir.isValid())
        entry.insert(QStringLiteral("isDir"), isDir);
    return entry;
}

// Every test gets a connected box, an account of its own and a page cache under the test home,
// which is what the space-list cache needs for its key and its storage.
class DeviceOperationsTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
        manager = KVSDKTools::singleDeviceManager();
        // The account id is part of the cache key, so a new id for each test keeps pages written
        // by earlier tests out of sight. The test that expects an empty cache depends on this.
        manager->setCloudAccountUserId(QStringLiteral("user-%1").arg(++s_run));
        auto box = std::make_shared<KVDeviceInfo>();
        box->device_id = QStringLiteral("BOX1");
        manager->setCurrentConnectDevice(box);
        // The cache module needs its directory before the first space list is fetched, because a
        // good fetch stores its page there.
        KVPPCEngine::createCacheModuleWithPath(QDir(kv::test::TestEnvironment::home()).filePath(QStringLiteral("pages")));
    }
    void TearDown() override
    {
        // An empty task run synchronously waits until the writes queued before it are done. Only
        // then are the box and the account cleared, so no late write runs against the next test's
        // state.
        manager->safeSaveCacheFileQueue().sync([] {});
        manager->setCurrentConnectDevice(nullptr);
        manager->setCloudAccountUserId({});
        WorldFixture::TearDown();
    }

    // The cache as the command engine reads it: on the cache queue, after earlier writes.
    KVResponseInfoPtr readCache()
    {
        // Filled in by reference from the cache queue. This works because the synchronous call
        // does not return before the task has run.
        KVResponseInfoPtr response;
        manager->safeSaveCacheFileQueue().sync(
            [&] { response = adapter->getDeviceSpaceListFromCache(requestOf(55)); });
        return response;
    }

    // A response holding anything other than a disk list also gives an empty list here, so a test
    // that cares about the difference must check the variant's type itself.
    static QList<KVDiskInfoPtr> disks(const KVResponseInfoPtr &response)
    {
        return response->responseData.value<QList<KVDiskInfoPtr>>();
    }

    // Static because the fixture object is made anew for each test, and a plain member would
    // restart the count and repeat the account ids.
    static inline int s_run = 0;
    std::shared_ptr<KVConnectImplementation> adapter;
    KVDeviceManager *manager = nullptr;
};

// The status decides which of the engine's fields reach the record: 3001 takes the disk mode, 1000
// the version and file size, and 7 neither. An engine failure gives no record at all.
TEST_F(DeviceOperationsTest, StatusRecordCarriesOnlyTheFieldsOfItsStatus)
{
    struct Case
    {
        const char *name;
        qint32 result;
        qint64 status;
        bool record;
        qint32 diskMode;
        QString version;
    };
    const Case cases[] = {
        {"disks to initialise", 0, 3001, true, 2, QString()},
        {"update on offer", 0, 1000, true, 0, QStringLiteral("2.0")},
        {"another status", 0, 7, true, 0, QString()},
        {"engine failure", 4, 3001, false, 0, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets the full set of fields, so a zero or null in the record comes from the
        // adapter's selection and not from a missing value.
        sim->scriptResult(QStringLiteral("ppcAcquireDeviceStatusWithDeviceIp"), c.result,
                          QVariantMap{{QStringLiteral("status"), c.status},
                                      {QStringLiteral("diskMode"), 2},
                                      {QStringLiteral("version"), QStringLiteral("2.0")},
                                      {QStringLiteral("fileSize"), Q_INT64_C(9000000000)},
                                      {QStringLiteral("otaDescription"), QStringLiteral("fixes")}});
        const auto response = adapter->getDeviceStatus(requestOf(20, {{QStringLiteral("ip"), QStringLiteral("1.2.3.4")}}));
        EXPECT_EQ(response->responseCode, c.result);
        EXPECT_TRUE(response->responseMessage.isNull());
        const auto status = response->responseData.value<KVDeviceStatusInfoPtr>();
        // A response without a record converts to a null pointer. The assertion settles which case
        // applies before any field is read.
        ASSERT_EQ(bool(status), c.record);
        if (!status)
            continue;
        EXPECT_EQ(status->deviceStatus, c.status);
        EXPECT_EQ(status->diskMode, c.diskMode);
        EXPECT_EQ(status->version, c.version);
        // 9000000000 needs 64 bits, so this also shows that the size is not narrowed. For 3001 and
        // 7 it stays 0 although the engine sent it.
        EXPECT_EQ(status->fileSize, c.status == 1000 ? Q_INT64_C(9000000000) : 0);
    }
    sim->scriptResult(QStringLiteral("ppcAcquireDeviceStatusWithDeviceIp"), 0, QStringLiteral("3001"));
    // The engine reported success, but a text is not the map that the operation needs, so the
    // answer becomes the adapter's failure code instead of 0.
    EXPECT_EQ(adapter->getDeviceStatus(requestOf(20))->responseCode, -10001);
}

TEST_F(DeviceOperationsTest, DetailRecordReadsTheEnginesKeys)
{
    sim->box().setNickname(QStringLiteral("Study"));
    const auto response = adapter->adminGetDeviceInfo(requestOf(118));
    EXPECT_EQ(response->responseCode, 0);
    const auto detail = response->responseData.value<KVDeviceDetailInfoPtr>();
    ASSERT_TRUE(detail);
    // Expected values are read from the simulated box rather than written out, so the test checks
    // the mapping of keys to fields and not particular device data.
    const auto identity = sim->box().identity();
    EXPECT_EQ(detail->device_id, identity.deviceId);
    EXPECT_EQ(detail->device_name, identity.deviceName);
    EXPECT_EQ(detail->dns1, identity.dns1); // from "dms1"
    EXPECT_EQ(detail->nickName, QStringLiteral("Study"));
    EXPECT_EQ(detail->fw_version, sim->box().firmware().version);
    EXPECT_EQ(detail->totalCapacity, static_cast<qint64>(sim->box().disks().value(0).totalSize));

    // A failing engine still gives the record it sent; a text instead of it is no answer.
    sim->scriptResult(QStringLiteral("ppcAcquireCurrentConnectDeviceInfo"), 15000, QVariant());
    auto busy = adapter->adminGetDeviceInfo(requestOf(118));
    EXPECT_EQ(busy->responseCode, 15000);
    // A record is present even though the engine sent no data with code 15000. This differs from
    // the device status, where a failing code leaves the record out.
    EXPECT_TRUE(busy->responseData.value<KVDeviceDetailInfoPtr>());
    sim->scriptResult(QStringLiteral("ppcAcquireCurrentConnectDeviceInfo"), 0, QStringLiteral("garbage"));
    EXPECT_EQ(adapter->adminGetDeviceInfo(requestOf(118))->responseCode, -10001);
}

TEST_F(DeviceOperationsTest, LatestFirmwareRecordWhenTheEngineGivesOne)
{
    // The record depends on the engine sending a map, not on the code: 3 is a failure, yet the
    // details are kept. The texts "1" and "123" are read as true and as the number 123.
    sim->scriptResult(QStringLiteral("ppcAcquireLastFwVersion"), 3,
                      QVariantMap{{QStringLiteral("isHaveNewVersion"), QStringLiteral("1")},
                                  {QStringLiteral("isNeedForceUpdate"), false},
                                  {QStringLiteral("version"), QStringLiteral("3.1")},
                                  {QStringLiteral("fileSize"), QStringLiteral("123")}});
    auto response = adapter->getDeviceLastFWVersion(
        requestOf(153, {{QStringLiteral("ip"), QStringLiteral("1.1.1.1")}, {QStringLiteral("language"), QStringLiteral("en")}}));
    // The engine takes the language before the address, so the order here is that of the engine
    // call and not that of the request.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireLastFwVersion")).value(0).arguments,
              (QVariantList{QStringLiteral("en"), QStringLiteral("1.1.1.1")}));
    EXPECT_EQ(response->responseCode, 3);
    const auto status = response->responseData.value<KVDeviceStatusInfoPtr>();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isHaveNewVersion);
    EXPECT_EQ(status->fileSize, 123);
    sim->scriptResult(QStringLiteral("ppcAcquireLastFwVersion"), 0, QVariant());
    // Without a map from the engine the data stays invalid, so callers must check for it before
    // reading a record.
    EXPECT_FALSE(adapter->getDeviceLastFWVersion(requestOf(153))->responseData.isValid());
}

TEST_F(DeviceOperationsTest, DiskTasksPassTheirFixedArgumentsAndPostProgress)
{
    QList<QVariantMap> events;
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_UpdatingTaskProgressNotifi"),
        [&](const kv::Notification &n) { events.append(n.object.toMap()); });

    auto response = adapter->listenAndStartTaskWithDeviceStatus(
        requestOf(173, {{QStringLiteral("ip"), QStringLiteral("1.1.1.1")}, {QStringLiteral("deviceStatus"), Q_INT64_C(3001)}},
                  QStringLiteral("6")));
    // The request's flag arrives as text "6" and is passed on as the number 6, and the 64-bit
    // status as 3001. The remaining arguments are fixed by the adapter.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcListenAndStartDeviceTaskWithDeviceStatus")).last().arguments,
              (QVariantList{3001, QStringLiteral("1.1.1.1"), QStringLiteral(""), QStringLiteral(""), 6, true}));
    const auto summary = response->responseData.value<KVDeviceDiskErrorInfoPtr>();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->diskNum, 1);

    response = adapter->renameDeviceDiskNickName(requestOf(173,
                                                           {{QStringLiteral("newName"), QStringLiteral("Photos")},
                                                            {QStringLiteral("deviceIp"), QStringLiteral("1.1.1.1")},
                                                            {QStringLiteral("diskDev"), QStringLiteral("/dev/sda1")},
                                                            {QStringLiteral("diskId"), QStringLiteral("SIMDISK1")},
                                                            {QStringLiteral("deviceStatus"), 1}},
                                                           QStringLiteral("7")));
    EXPECT_EQ(response->responseCode, 0);
    // The request says deviceStatus 1, but the engine receives 3013: a rename uses its own fixed
    // status and ignores the one given. The new name goes after the disk's device and id.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcRenameDeviceDiskNicknameWithDeviceIp")).last().arguments,
              (QVariantList{QStringLiteral("1.1.1.1"), 3013, QStringLiteral("/dev/sda1"), QStringLiteral("SIMDISK1"),
                            QStringLiteral("Photos"), 7, true}));
    // The simulator holds its progress events until told to deliver them, so the rename's event
    // can be checked only after this. Flag 7 in the last event ties it to the rename and not to
    // the earlier task with flag 6.
    sim->deliverEvents();
    EXPECT_EQ(events.last().value(QStringLiteral("taskFlag")).toInt(), 7);
    EXPECT_EQ(sim->box().disks().value(0).nickname, QStringLiteral("Photos"));

    sim->scriptResult(QStringLiteral("ppcListenAndStartDeviceTaskWithDeviceStatus"), 0, QVariantList{1, 2});
    // A list where a map is expected is rejected with -10001 even though the engine's code was 0.
    EXPECT_EQ(adapter->startDiskTaskWithDeviceStatus(requestOf(173))->responseCode, -10001);
}

// Both requests carry command 5, but the answers carry 100 and 286, so a receiver can tell the two
// lists apart by the response alone.
TEST_F(DeviceOperationsTest, SpaceListAndStorageListAnswerWithTheirOwnCommands)
{
    auto response = adapter->getDeviceSpaceList(requestOf(5));
    EXPECT_EQ(response->requestCommand, 100);
    EXPECT_EQ(disks(response).value(0)->diskId, QStringLiteral("SIMDISK1"));
    response = adapter->getDeviceStorageList(requestOf(5));
    EXPECT_EQ(response->requestCommand, 286);
    EXPECT_EQ(disks(response).value(0)->dev, QStringLiteral("/dev/sda1"));
    EXPECT_EQ(disks(response).value(0)->is_mounted, 1);
    sim->scriptResult(QStringLiteral("ppcAcquireDeviceStorageList"), 0, QVariant());
    // No data from the engine leaves the variant invalid rather than turning into an empty list.
    EXPECT_FALSE(adapter->getDeviceStorageList(requestOf(5))->responseData.isValid());
}

TEST_F(DeviceOperationsTest, CacheBeforeAnyFetchIsNoPage)
{
    const auto response = readCache();
    EXPECT_EQ(response->requestCommand, 100);
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_FALSE(response->responseMessage.isNull());
    // The type is asserted on its own because the helper gives an empty list for a wrong type too.
    // A cache miss must still hold a real, empty list.
    ASSERT_TRUE(response->responseData.canConvert<QList<KVDiskInfoPtr>>());
    EXPECT_TRUE(disks(response).isEmpty());
}

TEST_F(DeviceOperationsTest, CachedSpacesReadBackAsTheDirectRead)
{
    // The first space has no "isDir" and the second has it set to false, which covers both ways
    // the cache fills in that field.
    sim->scriptResult(kSpaceList, 0, QVariantList{space(QStringLiteral("a")), space(QStringLiteral("b"), false)});
    // The direct fetch is also what writes the page, so it has to come before the cache is read.
    const auto direct = disks(adapter->getDeviceSpaceList(requestOf(100)));
    const auto cached = disks(readCache());
    ASSERT_EQ(cached.size(), 2);
    EXPECT_EQ(cached[0]->name, direct[0]->name);
    // The 64-bit sizes must come back from the stored page exactly, without rounding or narrowing.
    EXPECT_EQ(cached[0]->size, Q_INT64_C(5000000000));
    EXPECT_EQ(cached[0]->total_size, Q_UINT64_C(16000000000000));
    EXPECT_EQ(cached[0]->buckedId, 3);
    // A space without "isDir" is kept as a folder; one that says otherwise stays a file.
    EXPECT_FALSE(direct[0]->isDir);
    // This is the one field checked here where the two reads differ: the same space is not a
    // folder when read directly but is one when read from the cache. Code that uses both sources
    // must allow for that.
    EXPECT_TRUE(cached[0]->isDir);
    EXPECT_FALSE(cached[1]->isDir);
    EXPECT_EQ(cached[1]->disk_name, QStringLiteral(""));
}

TEST_F(DeviceOperationsTest, FailedFetchKeepsTheLastGoodPage)
{
    sim->scriptResult(kSpaceList, 0, QVariantList{space(QStringLiteral("good"))});
    adapter->getDeviceSpaceList(requestOf(100));
    // Two kinds of failed fetch follow the good one: an engine code of 7, and a success whose data
    // is not a list. Neither may touch the stored page, and the read below still finds "good".
    sim->scriptResult(kSpaceList, 7, QVariant());
    EXPECT_EQ(adapter->getDeviceSpaceList(requestOf(100))->responseCode, 7);
    sim->scriptResult(kSpaceList, 0, QStringLiteral("not a list"));
    EXPECT_EQ(adapter->getDeviceSpaceList(requestOf(100))->responseCode, -10001);
    const auto cached = readCache();
    EXPECT_EQ(cached->responseCode, 0);
    ASSERT_EQ(disks(cached).size(), 1);
    EXPECT_EQ(disks(cached)[0]->name, QStringLiteral("good"));

    // An empty good page is stored as no page.
    sim->scriptResult(kSpaceList, 0, QVariantList());
    adapter->getDeviceSpaceList(requestOf(100));
    // A successful but empty fetch does replace the earlier page, unlike the failures above.
    // "good" is gone, and the read answers as if nothing had been stored.
    EXPECT_EQ(readCache()->responseCode, -10001);
}

TEST_F(DeviceOperationsTest, UnreadableCachedPageIsNoPage)
{
    // The texts fail at different stages: the first does not parse, the second parses to an object
    // instead of a list, and the third is a bare number. All must end as a cache miss.
    for (const QString &text : {QStringLiteral("{broken"), QStringLiteral("{\"a\":1}"), QStringLiteral("42")}) {
        SCOPED_TRACE(text.toStdString());
        // The text is stored directly under the adapter's key, because a fetch through the adapter
        // would write only pages that it can read back.
        KVPPCEngine::cachePageDataWithKey(adapter->getDeviceSpaceListCacheKey(), text);
        const auto response = readCache();
        EXPECT_EQ(response->responseCode, -10001);
        EXPECT_TRUE(disks(response).isEmpty());
    }
}

TEST_F(DeviceOperationsTest, CacheKeyNamesTheAccountAndTheBox)
{
    const QString key = adapter->getDeviceSpaceListCacheKey();
    // For the account "user-3" the hashed text is "user-3_BOX1_getDeviceSpaceList". Changing any
    // part of it would make pages already stored under the old key unreachable.
    EXPECT_EQ(key, KVSDKTools::md5ForString(manager->cloudAccountUserId() + QStringLiteral("_BOX1_getDeviceSpaceList")));
    auto other = std::make_shared<KVDeviceInfo>();
    other->device_id = QStringLiteral("BOX2");
    manager->setCurrentConnectDevice(other);
    // The same adapter gives another key once a different box is connected, so the key is worked
    // out from the manager's current state on each call. One box's page is therefore not shown for
    // another.
    EXPECT_NE(adapter->getDeviceSpaceListCacheKey(), key);
}

TEST_F(DeviceOperationsTest, DeviceLogAndItsCancel)
{
    QList<QVariantMap> events;
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_Device_Log_ProgressNotifi"),
        [&](const kv::Notification &n) { events.append(n.object.toMap()); });
    const auto response = adapter->sendDeviceLog(requestOf(861,
                                                           {{QStringLiteral("descri"), QStringLiteral("it broke")},
                                                            {QStringLiteral("contact"), QStringLiteral("me")},
                                                            {QStringLiteral("deviceIp"), QStringLiteral("1.1.1.1")}},
                                                           QStringLiteral("11")));
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcSendDeviceLogWithDescri")).value(0).arguments,
              (QVariantList{QStringLiteral("it broke"), QStringLiteral("me"), QStringLiteral("1.1.1.1"), 11, true}));
    // The task to cancel is named by the "taskFlag" parameter, here the number 11, and not by the
    // request's own flag string, which is left out. It must equal the flag the log was sent with.
    EXPECT_EQ(adapter->cancelSendDeviceLogTask(requestOf(129384, {{QStringLiteral("taskFlag"), 11}}))->responseCode, 0);
    // The events are released only after the cancel, so the observer sees a single event with
    // status 3.
    sim->deliverEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QStringLiteral("taskStatus")).toInt(), 3);
}

TEST_F(DeviceOperationsTest, OddEventsArePostedAsTheEngineSentThem)
{
    QList<QVariant> posted;
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_Updating_FW_ProgressNotifi"), [&](const kv::Notification &n) { posted.append(n.object); });
    // The firmware update returns the engine's map as it is instead of a typed record, which is
    // why the data is read with toMap below.
    sim->scriptResult(QStringLiteral("ppcUpdateDeviceFWWithDeviceIp"), 0, QVariantMap{{QStringLiteral("a"), 1}});
    const auto response = adapter->updateDeviceFW(requestOf(154, {{QStringLiteral("ip"), 7}}, QStringLiteral("x9")));
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(response->responseData.toMap().value(QStringLiteral("a")), QVariant(1));
    // A flag that is not a number reaches the engine as 0; the address in its text form.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcUpdateDeviceFWWithDeviceIp")).value(0).arguments,
              (QVariantList{QStringLiteral("7"), 0, true}));

    // The three events have no fields, a flag that is not a number, and a list as flag with a text
    // as status. Each would lose something if the adapter parsed or rebuilt events before posting
    // them.
    const QList<QVariantMap> odd{{}, {{QStringLiteral("taskFlag"), QStringLiteral("abc")}},
                                 {{QStringLiteral("taskFlag"), QVariantList{1}}, {QStringLiteral("taskStatus"), QStringLiteral("?")}}};
    // The events go out through the callback that the update call above handed to the engine, so
    // that call has to come first.
    for (const QVariantMap &event : odd)
        ASSERT_TRUE(sim->sendEvent(QStringLiteral("ppcUpdateDeviceFWWithDeviceIp"), event));
    // The count is asserted before the loop because indexing past the end of the posted list is
    // not allowed. Comparing by position also shows that the order of events is kept.
    ASSERT_EQ(posted.size(), odd.size());
    for (qsizetype i = 0; i < odd.size(); ++i)
        EXPECT_EQ(posted[i].toMap(), odd[i]);
}

} // namespace
