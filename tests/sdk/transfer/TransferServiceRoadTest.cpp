// The client's side of the local transfer service against the simulated engine and box:
// the module starts the engine's service, the client names the box with set_device_info
// and init, and 64 MiB go up and come back byte for byte over the box's private port on
// the local network and through a tunnel; a deinit pauses a download that the next init,
// over another port, takes up from the byte reached, while the WebSocket reports it.

#include "config/KVConfig.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/BigFiles.h"
#include "tests/support/Completions.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebSocket>

#include <cstring>

namespace {

using Handle = KVTransmitDataRestApiHandle;
using kv::sim::SimTransferModule;
using kv::sim::SimTutkEngine;

constexpr qint64 kBigBytes = 64LL * 1024 * 1024;

QByteArray writeBigFile(const QString &path)
{
    return kv::test::writeStampedFile(path, kBigBytes / (1024 * 1024), 31);
}

using kv::test::sha256Of;

// The service's part files in a folder, whatever name it gave them (new ones are hidden).
QStringList partFilesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden);
}

enum class Road { Lan, Tunnel };

class TransferServiceRoadTest : public kv::test::WorldFixture, public ::testing::WithParamInterface<Road>
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
        socketPort = useFreeTransferServicePorts();
        ASSERT_NE(socketPort, 0);

        adapter = KVConnectImplementation::create();
        KVRequestInfo request;
        request.parameterDic = {{QStringLiteral("dbPath"), folder.filePath(QStringLiteral("db"))},
                                {QStringLiteral("username"), QStringLiteral("ann")}};
        const auto started = adapter->startTransmitModule(request);
        ASSERT_EQ(started->responseCode, 0);
        port = started->responseData.toString();

        tunnels = std::make_shared<SimTutkEngine>();
        tunnels->addBox(QStringLiteral("SIMTUNNEL-ROAD"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                                           world().box().privateProtocolPort()});
    }

    void TearDown() override
    {
        tunnels.reset();
        if (adapter) {
            adapter->destoryTransmitModule(KVRequestInfo{});
            adapter.reset();
        }
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
        WorldFixture::TearDown();
    }

    using Operation = void (Handle::*)(const QString &, const QVariantMap &, KVResponseBlock);
    KVResponseInfoPtr call(Operation operation, const QVariantMap &params = {})
    {
        Handle *handle = Handle::shareTransmitDataRestHandle();
        return kv::test::runOnce([&](KVResponseBlock done) { (handle->*operation)(port, params, done); }).response;
    }

    // The box on the local network at its private port, or the tunnel's tcp port.
    std::pair<QString, quint16> roadTo(Road road)
    {
        if (road == Road::Lan)
            return {kv::sim::SimWorld::kBoxAddress.toString(),
                    static_cast<quint16>(KVConfig::instance().number(QStringLiteral("box/privatePort")))};
        if (!tunnels->isOpenNormalTutk()) {
            EXPECT_TRUE(tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("SIMTUNNEL-ROAD")));
        }
        return {QStringLiteral("127.0.0.1"), static_cast<quint16>(tunnels->tcpNormalPort())};
    }

    // set_device_info and init as the transfer manager sends them.
    void connectService(Road road)
    {
        const QVariantMap device{{QStringLiteral("user_id"), QStringLiteral("ann")},
                                 {QStringLiteral("device_id"), world().box().deviceId()}};
        ASSERT_EQ(call(&Handle::useNetworkApiSetDeviceInfoWithPPCLibHttpPort, device)->responseCode, 0);
        const auto [ip, boxPort] = roadTo(road);
        QVariantMap init = device;
        init.insert(QStringLiteral("platform"), 2);
        init.insert(QStringLiteral("ip"), ip);
        init.insert(QStringLiteral("port"), boxPort);
        init.insert(QStringLiteral("kid"), world().box().sourceToken());
        init.insert(QStringLiteral("strategy"), 2);
        ASSERT_EQ(call(&Handle::useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort, init)->responseCode, 0);
    }

    // One source through the client's batched add; the id the service gave it.
    int add(int taskType, const QString &src, const QString &desPath)
    {
        auto source = std::make_shared<KVTransmitTaskModel>();
        source->srcPath = src;
        const QVariantMap params{{QStringLiteral("task_type"), taskType}, {QStringLiteral("des_path"), desPath}};
        const auto response = kv::test::runOnce([&](KVResponseBlock done) {
                                  Handle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
                                      port, params, {source}, done);
                              }).response;
        EXPECT_EQ(response->responseCode, 0);
        return response->responseData.toMap().value(QStringLiteral("task_ids")).toList().value(0).toInt();
    }

    // The task as the client reads it from get_list.
    KVTransmitTaskModelPtr taskRow(int taskId)
    {
        const auto response = call(&Handle::useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort,
                                   {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 2},
                                    {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 1000}});
        for (const auto &model : response->responseData.value<QList<KVTransmitTaskModelPtr>>()) {
            if (model->taskId == taskId)
                return model;
        }
        return nullptr;
    }

    // The same row straight from the service, without an event loop (for tight polling).
    QJsonObject rawRow(int taskId)
    {
        const quint16 service = static_cast<quint16>(port.toUInt());
        const auto answer = kv::test::rawHttp(service, "POST", "/middleware/transfer/v1/task?opt=get_list",
                                              "127.0.0.1:" + port.toUtf8(), "{}");
        const QJsonArray rows = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        for (const QJsonValue &row : rows) {
            if (row.toObject().value(QStringLiteral("id")).toInt() == taskId)
                return row.toObject();
        }
        return {};
    }

    QTemporaryDir folder;
    QString port;
    quint16 socketPort = 0;
    std::shared_ptr<KVConnectImplementation> adapter;
    std::shared_ptr<SimTutkEngine> tunnels;
};

TEST_P(TransferServiceRoadTest, SixtyFourMiBGoUpAndComeBackByteForByte)
{
    const QString source = folder.filePath(QStringLiteral("big.bin"));
    const QByteArray expected = writeBigFile(source);
    // The application grants the file it chose to upload and the folder it downloads into.
    const QString back = folder.filePath(QStringLiteral("back"));
    adapter->setFilePermissionWithOpen([source, back](const QString &path) { return path == source || path == back; },
                                       nullptr, nullptr);
    connectService(GetParam());

    const int up = add(1, source, QStringLiteral("/road"));
    const auto uploaded = sim->transfer().waitForTask(up, 60000);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->value(QStringLiteral("taskStatus")).toInt(), 3) << uploaded->value(QStringLiteral("errorCode")).toInt();
    EXPECT_EQ(sha256Of(world().box().storageRoot() + QStringLiteral("/road/big.bin")), expected);

    QDir().mkpath(folder.filePath(QStringLiteral("back")));
    const int down = add(0, QStringLiteral("/road/big.bin"), folder.filePath(QStringLiteral("back")));
    const auto downloaded = sim->transfer().waitForTask(down, 60000);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(sha256Of(folder.filePath(QStringLiteral("back/big.bin"))), expected);
    EXPECT_TRUE(partFilesIn(folder.filePath(QStringLiteral("back"))).isEmpty());

    // The client's rows of both tasks.
    const auto upRow = taskRow(up);
    ASSERT_TRUE(upRow);
    EXPECT_EQ(upRow->taskType, 1u);
    EXPECT_EQ(upRow->taskStatus, 3u);
    EXPECT_EQ(upRow->completed_bytes, quint64(kBigBytes));
    EXPECT_EQ(upRow->total_bytes, quint64(kBigBytes));
    const auto downRow = taskRow(down);
    ASSERT_TRUE(downRow);
    EXPECT_EQ(downRow->taskType, 0u);
    EXPECT_EQ(downRow->fileName, QStringLiteral("big.bin"));
    EXPECT_EQ(downRow->completed_bytes, quint64(kBigBytes));
}

INSTANTIATE_TEST_SUITE_P(Roads, TransferServiceRoadTest, ::testing::Values(Road::Lan, Road::Tunnel),
                         [](const auto &info) { return info.param == Road::Lan ? "Lan" : "Tunnel"; });

using TransferServiceResumeTest = TransferServiceRoadTest;

TEST_F(TransferServiceResumeTest, TasksWaitForInitAndADeinitedDownloadResumesOverAnotherPort)
{
    const QByteArray expected = writeBigFile(world().box().storageRoot() + QStringLiteral("/films/big.bin"));
    const QString back = folder.filePath(QStringLiteral("back"));
    QDir().mkpath(back);
    adapter->setFilePermissionWithOpen([back](const QString &path) { return path == back; }, nullptr, nullptr);

    // The client's WebSocket: identity first, then every message kept but the heartbeat,
    // which comes every 10 s and is answered as the client answers it (a busy machine takes
    // longer than that over this test).
    QWebSocket socket;
    QList<QJsonObject> events;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message == QJsonObject({{QStringLiteral("error_code"), 1202}})) {
            socket.sendTextMessage(QStringLiteral("korvi"));
            return;
        }
        events.append(message);
    });
    socket.open(QUrl(KVConfig::instance().string(QStringLiteral("transfer/socketUrl"))));
    ASSERT_TRUE(kv::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
        {QStringLiteral("src"), 4}, {QStringLiteral("user_id"), QStringLiteral("ann")},
        {QStringLiteral("device_id"), world().box().deviceId()}}).toJson()));
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->transfer().socket().identifiedClients() == 1; }));

    // Without a road the task waits.
    const QVariantMap device{{QStringLiteral("user_id"), QStringLiteral("ann")},
                             {QStringLiteral("device_id"), world().box().deviceId()}};
    ASSERT_EQ(call(&Handle::useNetworkApiSetDeviceInfoWithPPCLibHttpPort, device)->responseCode, 0);
    const int id = add(0, QStringLiteral("/films/big.bin"), back);
    // {"error_code":0} alone: the list changed.
    ASSERT_TRUE(kv::test::waitUntil([&] { return events.contains(QJsonObject({{QStringLiteral("error_code"), 0}})); }));
    kv::test::waitUntil([] { return false; }, 200);
    const auto waiting = taskRow(id);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->taskStatus, 1u);
    EXPECT_EQ(waiting->completed_bytes, 0u);

    // Over the local network until a deinit in the middle.
    const auto [lanIp, lanPort] = roadTo(Road::Lan);
    QVariantMap init = device;
    init.insert(QStringLiteral("ip"), lanIp);
    init.insert(QStringLiteral("port"), lanPort);
    init.insert(QStringLiteral("kid"), world().box().sourceToken());
    ASSERT_EQ(call(&Handle::useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort, init)->responseCode, 0);
    QElapsedTimer clock;
    clock.start();
    qint64 seen = 0;
    while (seen == 0 && clock.elapsed() < 20000)
        seen = rawRow(id).value(QStringLiteral("completed_size")).toInteger();
    ASSERT_GT(seen, 0);
    ASSERT_LT(seen, kBigBytes) << "the download ended before the deinit";
    ASSERT_EQ(call(&Handle::useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort)->responseCode, 0);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const auto row = taskRow(id);
        return row && row->taskStatus == 2;
    }));
    const quint64 reached = taskRow(id)->completed_bytes;
    EXPECT_GT(reached, 0u);
    EXPECT_LT(reached, quint64(kBigBytes));
    EXPECT_FALSE(QFile::exists(back + QStringLiteral("/big.bin")));
    EXPECT_EQ(partFilesIn(back).size(), 1);

    // The next init names the tunnel's port; the download goes on from where it stopped.
    const auto [tunnelIp, tunnelPort] = roadTo(Road::Tunnel);
    init.insert(QStringLiteral("ip"), tunnelIp);
    init.insert(QStringLiteral("port"), tunnelPort);
    ASSERT_EQ(call(&Handle::useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort, init)->responseCode, 0);
    const auto done = sim->transfer().waitForTask(id, 60000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
    EXPECT_EQ(sha256Of(back + QStringLiteral("/big.bin")), expected);
    EXPECT_TRUE(partFilesIn(back).isEmpty());

    // The WebSocket told of it: progress that never went back behind the pause, a pause,
    // the end (how often it tells is the service's pacing, tested on its own clock).
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return !events.isEmpty() && events.last().value(QStringLiteral("data")).toObject()
                                                .value(QStringLiteral("status")).toInt() == 3;
    }));
    QList<QJsonObject> rows;
    for (const QJsonObject &event : std::as_const(events)) {
        EXPECT_EQ(event.value(QStringLiteral("error_code")).toInt(-1), 0);
        const QJsonObject row = event.value(QStringLiteral("data")).toObject();
        if (row.value(QStringLiteral("id")).toInt() == id)
            rows.append(row);
    }
    ASSERT_GE(rows.size(), 3);
    bool paused = false;
    for (const QJsonObject &row : std::as_const(rows)) {
        const qint64 completed = row.value(QStringLiteral("completed_size")).toInteger();
        if (row.value(QStringLiteral("status")).toInt() == 2) {
            paused = true;
            continue;
        }
        if (paused) {
            EXPECT_GE(completed, qint64(reached)) << "a resumed download started again from the beginning";
        }
    }
    EXPECT_TRUE(paused);
    EXPECT_EQ(rows.last().value(QStringLiteral("completed_size")).toInteger(), kBigBytes);
}

} // namespace
