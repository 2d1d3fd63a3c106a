/*
 * Follows progress events from the simulated engine, or from bare notifications, to the manager's
 * reactions. For task commands, an event is matched by its task flag to a registered handler,
 * which gets the status and a reply on the main thread until status 2 ends the task. For firmware
 * updates, the event reaches the listener and may clear the updating flag, which is done on the
 * posting thread.
 */
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVRequestInfo.h"
#include "tests/sdk/device/DeviceManagerTest.h"

namespace {

using namespace kv::test;

// One row for each command that reports progress. The commands use different key names for the
// same kind of data, so the keys are part of the row.
struct ProgressCase
{
    const char *name;
    const char *engineOperation; // the simulated engine's operation whose events these are
    const char *notification;
    // The number the reply must carry as its requestCommand.
    qint64 command;
    const char *statusKey;
    const char *firstKey;  // the two data keys the reply carries
    const char *secondKey;
    // Starts the request and returns its info, whose task flag ties later events to the handler.
    std::function<KVRequestInfoPtr(KVConnectCommandSendEngine &)> start;
};

class DeviceManagerProgressTest : public DeviceManagerTest, public ::testing::WithParamInterface<ProgressCase>
{
};

// Sends a mix of events that must arrive and events that must be dropped, then compares the exact
// list the handler saw.
TEST_P(DeviceManagerProgressTest, EngineProgressReachesTheHandlerOfItsFlagOnTheMainThread)
{
    const ProgressCase &row = GetParam();
    const QString statusKey = QString::fromLatin1(row.statusKey);
    const QString firstKey = QString::fromLatin1(row.firstKey);
    const QString secondKey = QString::fromLatin1(row.secondKey);
    TestDeviceManager manager;

    const KVRequestInfoPtr request = row.start(*manager.connectEngine());
    ASSERT_NE(request, nullptr);
    const QString flagText = request->taskFlagString;
    const qint64 flag = flagText.toLongLong();
    // Events are sent through the started operation, so the engine must have received the call
    // first.
    ASSERT_TRUE(waitUntil([&] { return peer->callCount(QString::fromLatin1(row.engineOperation)) == 1; }));

    struct Seen
    {
        qint64 status;
        KVResponseInfoPtr reply;
        bool onMainThread;
    };
    QList<Seen> seen;
    // Registered under the flag as text, while the events carry it as a number or as text; both
    // forms have to find this handler.
    manager.setTaskProgressHandler(flagText, [&](qint64 status, const KVResponseInfoPtr &reply) {
        seen.append({status, reply, kv::MainQueue::isMainThread()});
    });

    // ASSERT_TRUE inside the lambda leaves only the lambda, so a failed send is reported while the
    // test goes on.
    const auto send = [&](const QVariant &taskFlag, const QVariant &status, const QVariant &first, const QVariant &second) {
        ASSERT_TRUE(peer->sendEvent(QString::fromLatin1(row.engineOperation),
                                    {{QStringLiteral("taskFlag"), taskFlag}, {statusKey, status}, {firstKey, first},
                                     {secondKey, second}}));
    };
    send(flag, 1, 10, 20);
    send(flag + 1000, 1, 11, 21);                                // another task: dropped
    send(QString::number(flag), QStringLiteral("1"), QStringLiteral("30"), QStringLiteral("40")); // numbers as text
    // Adding 2 to the power 32 leaves the low 32 bits of the flag unchanged, so it still matches.
    // The data is not cut: 2 to the power 40, or 1099511627776, has to arrive whole.
    send(flag + (qint64(1) << 32), 1, 50, qint64(1) << 40);      // a flag beyond 32 bits is cut to 32, as the engine does
    // Neither a missing object nor plain text carries a flag, so these two posts must not reach
    // the handler.
    std::thread([&] {
        kv::NotificationCenter::defaultCenter().post(QString::fromLatin1(row.notification));
        kv::NotificationCenter::defaultCenter().post(QString::fromLatin1(row.notification), QStringLiteral("garbage"));
    }).join();
    send(flag, 2, 100, 100);
    send(flag, 1, 1, 1); // forgotten after status 2
    // Waiting for at least four and then draining gives a wrongly delivered fifth event time to
    // show up before the exact count is checked.
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 4; }));
    drainEvents();

    ASSERT_EQ(seen.size(), 4);
    const QList<qint64> statuses{seen[0].status, seen[1].status, seen[2].status, seen[3].status};
    EXPECT_EQ(statuses, (QList<qint64>{1, 1, 1, 2}));
    // Values are compared as numbers, so it does not matter whether the reply keeps "30" as text
    // or converts it.
    const QList<QVariantMap> data{{{firstKey, 10}, {secondKey, 20}},
                                  {{firstKey, 30}, {secondKey, 40}},
                                  {{firstKey, 50}, {secondKey, qint64(1) << 40}},
                                  {{firstKey, 100}, {secondKey, 100}}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].onMainThread);
        EXPECT_EQ(seen[i].reply->requestCommand, row.command);
        EXPECT_EQ(seen[i].reply->taskFlagString, flagText);
        EXPECT_EQ(seen[i].reply->responseCode, 0);
        const QVariantMap got = seen[i].reply->responseData.toMap();
        // The reply holds just the two data keys, without the task flag or the status. A
        // QVariantMap is sorted by key, so the order of insertion plays no part.
        EXPECT_EQ(got.keys(), data[i].keys());
        for (const QString &key : data[i].keys())
            EXPECT_EQ(got.value(key).toLongLong(), data[i].value(key).toLongLong()) << key.toStdString();
    }
    // Status 2 must also remove the handler, or finished tasks would pile up in the manager.
    EXPECT_FALSE(manager.taskProgressHandler(flagText));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceManagerProgressTest,
    ::testing::Values(
        ProgressCase{"DeviceLog", "ppcSendDeviceLogWithDescri", "KVFramework_Device_Log_ProgressNotifi", 861, "taskStatus",
                     "reportStatus", "progress",
                     [](KVConnectCommandSendEngine &engine) {
                         return engine.sendDeviceLog(QStringLiteral("slow"), QStringLiteral("me@example.test"),
                                                     QStringLiteral("127.0.0.1"), [](qint64, const KVResponseInfoPtr &) {});
                     }},
        ProgressCase{"HeadPortrait", "ppcSetUserHeadPortraitWithCache", "KVFramework_UploadHeadImgProgressNotifi", 849,
                     "status", "total_progress", "cur_progress",
                     [](KVConnectCommandSendEngine &engine) { return engine.setUserHeadPortraitProgressHandle([](qint64, const KVResponseInfoPtr &) {});
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// The fields are variants so that a row can hold numbers, text or nothing.
struct FirmwareCase
{
    QVariant status;
    QVariant already;
    QVariant total;
    bool stillUpdating;
};

TEST_F(DeviceManagerTest, FirmwareProgressEndsTheUpdateOnlyAtAHundredOfAHundred)
{
    // Only status 2 with both counts at 100 ends the update. Equal counts are not enough, as 99 of
    // 99 shows, and neither is 100 of 100 with status 1.
    const std::vector<FirmwareCase> cases{
        {2, 100, 100, false},
        {2, 100, 99, true},
        {1, 100, 100, true},
        {2, 99, 99, true},
        {QStringLiteral("2"), QStringLiteral("100"), QStringLiteral("100"), false},
        {2, (qint64(1) << 32) + 100, 100, false}, // read as 32-bit numbers
        {QVariant(), QVariant(), QVariant(), true},
    };
    TestDeviceManager manager;
    auto listener = std::make_shared<RecordingListener>(true);
    manager.setDelegate(listener);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const FirmwareCase &row = cases[i];
        // Set again for each row, because a row that ends the update leaves the flag false.
        manager.setUpdatingFW(true);
        QVariantMap event;
        // An invalid status stands for an event without keys: the map is posted empty.
        if (row.status.isValid()) {
            event = {{QStringLiteral("taskStatus"), row.status},
                     {QStringLiteral("alreadNumber"), row.already},
                     {QStringLiteral("totalNumber"), row.total}};
        }
        // The flag is checked right after the join, so the manager has to evaluate the event on
        // the posting thread.
        std::thread([&] { kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_Updating_FW_ProgressNotifi"), event); }).join();
        EXPECT_EQ(manager.updatingFW(), row.stillUpdating);
    }
    // The listener hears of every row, including those that do not end the update.
    EXPECT_EQ(listener->calls(KVDeviceListenDelegate::Operation::updatingFWProgress).size(), qsizetype(cases.size()));

    // No object, or one that is not a dictionary, cannot end the update.
    manager.setUpdatingFW(true);
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_Updating_FW_ProgressNotifi"));
    // The list holds the very numbers that would end the update, but without keys they must not
    // count.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_Updating_FW_ProgressNotifi"), QVariantList{2, 100, 100});
    EXPECT_TRUE(manager.updatingFW());
}

} // namespace
