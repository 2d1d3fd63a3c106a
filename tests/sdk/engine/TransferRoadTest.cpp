// The whole transfer road against the simulated engine: the adapter starts the engine's
// local transfer server on a real port, the server reads local files through the
// adapter's stream callbacks and moves real bytes to and from the simulated box.

#include "config/KVConfig.h"
#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/BigFiles.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/WorldFixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstring>

namespace {

using kv::sim::SimTransferModule;

using kv::test::sha256Of;

// Runs uploads and downloads between a temporary folder and the simulated box through a live
// adapter. SetUp reserves a run of ports, publishes it in the configuration and creates the
// adapter, but no server exists until a test calls start(). After that, transfer() posts a task
// over HTTP and blocks until it ends, and finishedFiles() shows which completions were announced
// meanwhile. The configuration and the device manager's flag are process-wide, so TearDown sets
// both again for later tests.
class TransferRoadTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
        base = kv::test::freePortRun(12);
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // checks adapter before using it.
        ASSERT_NE(base, 0);
        KVConfig::instance().setValue(QStringLiteral("transfer/firstPort"), QString::number(base));
        // The last port is inclusive: base to base + 11 is exactly the 12 ports asked for above,
        // so a base of 40000 gives 40000 to 40011.
        KVConfig::instance().setValue(QStringLiteral("transfer/lastPort"), QString::number(base + 11));
        adapter = KVConnectImplementation::create();
        finished = std::make_unique<kv::test::NotificationRecorder>(
            QStringLiteral("KVFramework_TransmitFileDidComplateNotifi"));
    }
    void TearDown() override
    {
        finished.reset();
        if (adapter) {
            // The module is shut down while the adapter still exists, and both go before the base
            // fixture is torn down, because the server reads files through this adapter's
            // callbacks.
            adapter->destoryTransmitModule(KVRequestInfo{});
            adapter.reset();
        }
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
        // Fixed values are written back rather than ones saved in SetUp, so a test that follows in
        // the same process sees 22355 to 22366 whatever was set before.
        KVConfig::instance().setValue(QStringLiteral("transfer/firstPort"), QStringLiteral("22355"));
        KVConfig::instance().setValue(QStringLiteral("transfer/lastPort"), QStringLiteral("22366"));
        WorldFixture::TearDown();
    }

    // Starts the server with the temporary folder as its database path, then posts the box's
    // address, port and token to it. The post is skipped when the start failed or no port was
    // bound, so tests can also use this to examine a failed start.
    KVResponseInfoPtr start()
    {
        KVRequestInfo request;
        request.requestCommand = 443;
        request.parameterDic = {{QStringLiteral("dbPath"), folder.filePath(QStringLiteral("db"))},
                                {QStringLiteral("username"), QStringLiteral("anna")}};
        const KVResponseInfoPtr response = adapter->startTransmitModule(request);
        // The service moves nothing until it is given its road to the box.
        if (response->responseCode == 0 && sim->transfer().serverPort() != 0) {
            const QByteArray init = QJsonDocument(QJsonObject{
                {QStringLiteral("ip"), kv::sim::SimWorld::kBoxAddress.toString()},
                {QStringLiteral("port"), world().box().privateProtocolPort()},
                {QStringLiteral("kid"), world().box().sourceToken()}}).toJson(QJsonDocument::Compact);
            // EXPECT is used because the ASSERT macros need a function returning void; a refused
            // init marks the test failed but the response is still returned.
            EXPECT_EQ(kv::test::rawHttp(sim->transfer().serverPort(), "POST", "/middleware/transfer/v1/task?opt=init",
                                        host(), init).status, 200);
        }
        return response;
    }

    // Reads the port at each call, so it is meaningful only after start() has succeeded; with no
    // server the port is 0.
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(sim->transfer().serverPort()); }

    // Adds a task through the transfer service (task type 1 upload, 0 download; the
    // destination is a folder) and waits for its end; its last dictionary.
    QVariantMap transfer(int type, const QString &src, const QString &desFolder)
    {
        const QJsonObject source{{QStringLiteral("path"), src}, {QStringLiteral("is_dir"), 0}};
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("task_type"), type},
                                                          {QStringLiteral("des_path"), desFolder},
                                                          {QStringLiteral("task_list"), QJsonArray{source}}})
                                    .toJson(QJsonDocument::Compact);
        const auto answer = kv::test::rawHttp(sim->transfer().serverPort(), "POST",
                                              "/middleware/transfer/v1/task?opt=add", host(), body);
        EXPECT_EQ(answer.status, 200) << answer.body.constData();
        // One source is sent, so only the first id matters. A malformed answer does not crash: the
        // missing JSON values fall through to id 0.
        const qint32 taskId = QJsonDocument::fromJson(answer.body)
                                  .object().value(QStringLiteral("data")).toObject()
                                  .value(QStringLiteral("task_ids")).toArray().at(0).toInt();
        // If the wait yields nothing, the empty map makes taskStatus read as 0, which matches
        // neither the 3 nor the 4 the tests expect.
        return sim->transfer().waitForTask(taskId, 60000).value_or(QVariantMap());
    }

    // Converts the recorded notifications in the order they were recorded. An object that is not a
    // map becomes an empty map, so it still counts towards the size.
    QList<QVariantMap> finishedFiles()
    {
        QList<QVariantMap> files;
        for (const QVariant &object : finished->objects())
            files.append(object.toMap());
        return files;
    }

    QTemporaryDir folder;
    quint16 base = 0;
    std::shared_ptr<KVConnectImplementation> adapter;

private:
    // Private, so the test bodies, which are subclasses of this fixture, reach it only through
    // finishedFiles().
    std::unique_ptr<kv::test::NotificationRecorder> finished;
};

TEST_F(TransferRoadTest, TheServerTakesTheFirstFreePortOfTheRange)
{
    // The holder must occupy the ports before start() and keep them until the test ends; with base
    // and base + 1 taken, the search has to land on base + 2.
    kv::test::PortHolder taken;
    ASSERT_TRUE(taken.hold(base));
    ASSERT_TRUE(taken.hold(base + 1));
    const auto response = start();
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(response->responseData, QVariant(QString::number(base + 2)));
    EXPECT_EQ(sim->transfer().serverPort(), base + 2);
    EXPECT_EQ(sim->transfer().transmitLog(), std::optional<QString>(folder.filePath(QStringLiteral("db"))));

    // It answers on 127.0.0.1 only to requests addressed to itself.
    const quint16 port = sim->transfer().serverPort();
    const QByteArray list = "/middleware/transfer/v1/task?opt=get_list";
    EXPECT_EQ(kv::test::rawHttp(port, "POST", list, host(), "{}").status, 200);
    EXPECT_EQ(kv::test::rawHttp(port, "POST", list, "localhost:" + QByteArray::number(port), "{}").status, 200);
    // The host must match in full: a different name with the right port, a name that merely begins
    // with the address, and the address without its port are all refused. The outer QByteArray
    // gives the list elements one type even if the concatenation yields a string builder
    // expression.
    for (const QByteArray &foreign : {QByteArray(QByteArray("attacker.example:") + QByteArray::number(port)),
                                      QByteArray("127.0.0.1.attacker.example"), QByteArray("127.0.0.1"),
                                      QByteArray("")}) {
        EXPECT_EQ(kv::test::rawHttp(port, "POST", list, foreign, "{}").status, 403) << foreign.constData();
    }
}

TEST_F(TransferRoadTest, EveryPortTakenGivesNoServer)
{
    kv::test::PortHolder taken;
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(taken.hold(static_cast<quint16>(base + i)));
    const auto response = start();
    EXPECT_EQ(response->responseCode, SimTransferModule::kPortUnavailable);
    // One attempt for each port from base to base + 11 shows that the search covers the whole
    // range and then stops.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcInitHttpServerWithPort")), 12);
    EXPECT_EQ(adapter->ppcServerPort(), 0);
    EXPECT_EQ(sim->transfer().serverPort(), 0);
}

TEST_F(TransferRoadTest, A64MiBFileGoesUpAndComesBackByteForByte)
{
    const QString source = folder.filePath(QStringLiteral("big.bin"));
    // Returns the digest that both copies are compared with later; an empty result means the file
    // could not be prepared.
    const QByteArray expected = kv::test::writeStampedFile(source, 64, 20261212);
    ASSERT_FALSE(expected.isEmpty());

    ASSERT_EQ(start()->responseCode, 0);
    // The application grants the file it chose to upload and the folder it downloads into.
    const QString back = folder.filePath(QStringLiteral("back"));
    // The block copies both paths, so it stays valid whenever the adapter calls it. The comparison
    // is exact: the folder itself matches, but a path such as back/big.bin would not.
    adapter->setFilePermissionWithOpen([source, back](const QString &path) { return path == source || path == back; },
                                       nullptr, nullptr);

    const QVariantMap up = transfer(1, source, QStringLiteral("/photos"));
    EXPECT_EQ(up.value(QStringLiteral("taskStatus")).toInt(), 3) << up.value(QStringLiteral("errorCode")).toInt();
    EXPECT_EQ(up.value(QStringLiteral("completed_bytes")).toULongLong(), 64u * 1024 * 1024);
    // Hashing the box's own copy checks the content independently of the status and byte count the
    // service reports.
    EXPECT_EQ(sha256Of(sim->transfer().boxFilePath(QStringLiteral("/photos/big.bin"))), expected);

    QDir().mkpath(folder.filePath(QStringLiteral("back")));
    const QString target = folder.filePath(QStringLiteral("back/big.bin"));
    // Downloading into a separate folder keeps the original out of the way, so the digest below
    // can only come from the bytes that came back.
    const QVariantMap down = transfer(0, QStringLiteral("/photos/big.bin"), folder.filePath(QStringLiteral("back")));
    EXPECT_EQ(down.value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(sha256Of(target), expected);

    const QList<QVariantMap> files = finishedFiles();
    ASSERT_EQ(files.size(), 2);
    // The order is fixed because transfer() waits for the upload before the download is added. In
    // both directions filePath is the local file: the source going up, the target coming down.
    EXPECT_EQ(files[0], (QVariantMap{{QStringLiteral("isUpload"), true}, {QStringLiteral("filePath"), source}}));
    EXPECT_EQ(files[1], (QVariantMap{{QStringLiteral("isUpload"), false}, {QStringLiteral("filePath"), target}}));
    int open = -1;
    // The handle dictionary is read on its own queue, and sync blocks until the lambda has run, so
    // capturing the local by reference is sound. Starting from -1 makes a lambda that never ran
    // fail the check.
    adapter->safeOperateDicQueue().sync([&] { open = static_cast<int>(adapter->allNormalHandleDic().size()); });
    EXPECT_EQ(open, 0); // the engine closed its stream
}

TEST_F(TransferRoadTest, AFileTheUserDidNotChooseIsNotUploaded)
{
    const QString secret = folder.filePath(QStringLiteral("secret.txt"));
    {
        // The inner scope destroys the QFile, which flushes and closes it before the service is
        // asked for the path.
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("private");
    }
    ASSERT_EQ(start()->responseCode, 0);
    const QVariantMap up = transfer(1, secret, QStringLiteral("/"));
    EXPECT_EQ(up.value(QStringLiteral("taskStatus")).toInt(), 4);
    // The service asks the application for the source before it reads it; with no open
    // block the adapter refuses, so the task fails there and nothing is read.
    EXPECT_EQ(up.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kPermissionRefused);
    EXPECT_FALSE(QFile::exists(sim->transfer().boxFilePath(QStringLiteral("/secret.txt"))));
    EXPECT_TRUE(finishedFiles().isEmpty());
}

TEST_F(TransferRoadTest, TaskModeUploadsWhatTheTaskNames)
{
    // Undoes the flag set in SetUp, and does so before start() so that the server is started in
    // the other mode.
    KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
    const QString source = folder.filePath(QStringLiteral("note.txt"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("task mode bytes");
    }
    ASSERT_EQ(start()->responseCode, 0);
    auto task = std::make_shared<KVTransmitTaskModel>();
    task->taskType = 1;
    task->srcPath = source;
    task->desPath = QStringLiteral("/notes");
    task->desBuckedId = 1;
    task->userId = QStringLiteral("u");
    task->deviceId = QStringLiteral("d");
    KVRequestInfo add;
    add.parameterDic = {{QStringLiteral("list"), QVariant::fromValue(QList<KVTransmitTaskModelPtr>{task})}};
    ASSERT_EQ(adapter->addTasks(add)->responseCode, 0);

    KVRequestInfo list;
    list.parameterDic = {{QStringLiteral("count"), 10}};
    // A response holding another type would convert to an empty list, which the size check catches
    // before listed[0] is used.
    const auto listed = adapter->getTaskList(list)->responseData.value<QList<KVTransmitTaskModelPtr>>();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]->srcPath, source);

    KVRequestInfo startTask;
    // The listed model is passed on rather than the one built above, and its taskId is also what
    // the wait below uses.
    startTask.parameterDic = {{QStringLiteral("taskModel"), QVariant::fromValue(listed[0])}};
    ASSERT_EQ(adapter->startTask(startTask)->responseCode, 0);
    const auto done = sim->transfer().waitForTask(listed[0]->taskId);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    // The box path is the destination folder plus the source's file name: /notes and note.txt give
    // /notes/note.txt.
    QFile uploaded(sim->transfer().boxFilePath(QStringLiteral("/notes/note.txt")));
    ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(uploaded.readAll(), "task mode bytes");
}

} // namespace
