// The transfer manager on the kit's own device manager in the simulated world: the module
// starts the engine's transfer service, the pipe watch connects it to the box over the
// local network or through a tunnel, and a real folder uploaded through the manager lands
// in the box's folder byte for byte; an upload of a file the user chose that the box cut
// off or refused is taken up again, through the manager's own permission blocks, and
// arrives whole; an upload of the folder that holds the bookmark store sends the user's
// files and leaves the store out; a copy goes to the box as one task.

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"

#include "config/KVConfig.h"
#include "platform/core/SecretStore.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/box/SimBoxTasks.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/BoxRoadsFixture.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>

namespace {

using kv::test::Road;
using kv::test::waitUntil;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The client's stream callbacks with a hook after the first bytes the service reads: the
// moment an upload is under way.
struct ReadHook
{
    KVPPCEngine::RegisteredCallbacks client;
    std::atomic<bool> armed{false};
    std::function<void()> onFirstBytes;
};
ReadHook g_readHook;

int64_t hookedRead(const char *key, char *buffer, uint64_t length)
{
    const int64_t got = g_readHook.client.transferReadStream(key, buffer, length);
    if (got > 0 && g_readHook.armed.exchange(false) && g_readHook.onFirstBytes)
        g_readHook.onFirstBytes();
    return got;
}

QJsonArray serviceRows(const QString &port);

class TransmitManagerWorld : public kv::test::BoxRoadsFixture, public ::testing::WithParamInterface<Road>
{
protected:
    void SetUp() override
    {
        // The application's accessor of the device manager picks the second kit variant.
        sdkVersion = 1;
        KVFunctionTools::singleDeviceManager();
        kv::SecretStore::setCurrent(&secrets);
        BoxRoadsFixture::SetUp();
        ASSERT_EQ(KVFunctionTools::singleDeviceManager(), KVSDKTools::singleDeviceManager());
        KVDeviceManager *device = KVSDKTools::singleDeviceManager();
        device->setIsSupportUploadDownload_networkApi(true);
        device->setPrivateServiceIsStart(true);
        auto account = std::make_shared<KVDeviceAccountModel>();
        account->userName = QStringLiteral("ann");
        device->setCurrentDeviceAccountInfo(account);
        const quint16 base = kv::test::freePortRun(12);
        ASSERT_NE(base, 0);
        KVConfig::instance().setValue(QStringLiteral("transfer/firstPort"), QString::number(base));
        KVConfig::instance().setValue(QStringLiteral("transfer/lastPort"), QString::number(base + 11));
        manager = std::make_unique<KVNetWorkTransmitManager>();
    }
    void TearDown() override
    {
        if (manager && manager->transmitModuleIsStart()) {
            // The service keeps finished transfers until they are cleared: a case's rows are
            // taken off the list, so the next case's service starts from an empty one.
            if (!lastPort.isEmpty()) {
                kv::test::rawHttp(lastPort.toUShort(), "POST", "/middleware/transfer/v1/task?opt=del",
                                  "127.0.0.1:" + lastPort.toUtf8(), R"({"task_list":[]})");
                EXPECT_TRUE(waitUntil([&] { return serviceRows(lastPort).isEmpty(); }, 20000));
            }
            bool done = false;
            // Quitting takes the engine's service down, so the next world starts its own.
            manager->destoryTransmitModuleIsQuitApp(true, [&] { done = true; });
            EXPECT_TRUE(waitUntil([&] { return done; }, 20000));
        }
        manager.reset();
        kv::test::drainEvents();
        KVDeviceManager *device = KVSDKTools::singleDeviceManager();
        device->setIsSupportUploadDownload_networkApi(false);
        device->setPrivateServiceIsStart(false);
        device->setCurrentDeviceAccountInfo(nullptr);
        BoxRoadsFixture::TearDown();
        kv::SecretStore::setCurrent(nullptr);
    }

    QString startConnected()
    {
        std::optional<QString> port;
        manager->startTransmitModuleWithComplateBlock([&](const QString &text) { port = text; });
        EXPECT_TRUE(waitUntil([&] { return port.has_value(); }, 20000));
        EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }, 20000))
            << "port " << port.value_or(QStringLiteral("-")).toStdString() << "\n"
            << QString::fromUtf8(readAll(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt"))).toStdString();
        lastPort = port.value_or(QString());
        return lastPort;
    }

    kv::InMemorySecretStore secrets;
    QString lastPort; // the service's port, once started
    std::unique_ptr<KVNetWorkTransmitManager> manager;
};

TEST_P(TransmitManagerWorld, AFolderUploadedThroughTheManagerArrivesInTheBox)
{
    enter(GetParam());
    const QString port = startConnected();
    ASSERT_FALSE(port.isEmpty());
    const auto road = sim->transfer().serviceRoute();
    ASSERT_TRUE(road.has_value());
    // A box without the gateway is reached through its tunnel, wherever it stands: the
    // service is pointed at the tunnel's private-protocol end.
    EXPECT_EQ(road->ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(road->port, m_tunnels->tcpNormalPort());
    EXPECT_EQ(road->kid, world().box().sourceToken());

    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString folder = local.filePath(QStringLiteral("holiday"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inner")));
    const QList<std::pair<QString, QByteArray>> files{
        {QStringLiteral("/a.txt"), "alpha"},
        {QStringLiteral("/inner/b.bin"), QByteArray(300 * 1024, 'b')},
    };
    for (const auto &[name, bytes] : files) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QDir().mkpath(world().box().storageRoot() + QStringLiteral("/up"));
    // The user chose the folder, as the page's upload panel records it before it adds tasks:
    // the service reads nothing else.
    ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(folder), false));
    std::optional<bool> added;
    manager->insertTaskWithDiskFileModel(QStringList{folder, local.filePath(QStringLiteral("missing"))},
                                         KVNetWorkTransmitManager::kTaskTypeUpload, QStringLiteral("/up"), 0,
                                         [&](bool ok) { added = ok; });
    ASSERT_TRUE(waitUntil([&] { return added.has_value(); }, 20000));
    EXPECT_TRUE(*added);
    const QString arrived = world().box().storageRoot() + QStringLiteral("/up/holiday");
    for (const auto &[name, bytes] : files) {
        EXPECT_TRUE(waitUntil([&, name = name, bytes = bytes] { return readAll(arrived + name) == bytes; }, 30000))
            << name.toStdString();
    }
    // The row ends done too. The bytes are on the box a moment before it does, and a quit in
    // that moment leaves the upload paused in the journal this process's next world reads.
    EXPECT_TRUE(waitUntil([&] {
        const QJsonArray rows = serviceRows(port);
        return std::any_of(rows.begin(), rows.end(), [](const QJsonValue &row) {
            return row.toObject().value(QStringLiteral("task_name")).toString() == QStringLiteral("holiday")
                && row.toObject().value(QStringLiteral("status")).toInt() == 3;
        });
    }, 30000)) << QJsonDocument(serviceRows(port)).toJson().toStdString();
}

// What the service lists, as the page reads it: its task rows.
QJsonArray serviceRows(const QString &port)
{
    const auto answer = kv::test::rawHttp(port.toUShort(), "POST", "/middleware/transfer/v1/task?opt=get_list",
                                          "127.0.0.1:" + port.toUtf8(), "{}");
    return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
        .value(QStringLiteral("task_list")).toArray();
}

QJsonObject onlyRow(const QString &port)
{
    const QJsonArray rows = serviceRows(port);
    return rows.size() == 1 ? rows.at(0).toObject() : QJsonObject();
}

TEST_P(TransmitManagerWorld, AnUploadTheBoxCutOffOrRefusedIsTakenUpAgainAndArrivesWhole)
{
    enter(GetParam());
    const QString port = startConnected();
    ASSERT_FALSE(port.isEmpty());
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    QByteArray content(12 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + (i >> 11));
    const QString source = local.filePath(QStringLiteral("film.mkv"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QString root = world().box().storageRoot();
    const auto upload = [&](const QString &folder) {
        ASSERT_TRUE(QDir().mkpath(root + folder));
        // The user chose the file in the upload panel; nothing else grants it.
        ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(source), false));
        std::optional<bool> added;
        manager->insertTaskWithDiskFileModel(QStringList{source}, KVNetWorkTransmitManager::kTaskTypeUpload, folder, 0,
                                             [&](bool ok) { added = ok; });
        ASSERT_TRUE(waitUntil([&] { return added.has_value(); }, 20000));
        ASSERT_TRUE(*added);
    };
    // Waits for the upload to fail, with the code given (any but a refused permission when none).
    const auto failedWith = [&](std::optional<int> code) {
        return waitUntil([&] {
            const QJsonObject row = onlyRow(port);
            const int failure = row.value(QStringLiteral("err_no")).toInt();
            return row.value(QStringLiteral("status")).toInt() == 4
                && (code ? failure == *code : failure != kv::sim::SimTransferModule::kPermissionRefused);
        }, 30000);
    };
    // Waits until the upload is on the box whole, or the service could not open the file again.
    const auto arrivedWhole = [&](const QString &path) {
        waitUntil([&] {
            return readAll(path) == content
                || onlyRow(port).value(QStringLiteral("err_no")).toInt() == kv::sim::SimTransferModule::kPermissionRefused;
        }, 60000);
        return readAll(path) == content;
    };
    // The user's bookmarks: a finished upload lets go of its file's bookmark once its last
    // bytes are on the box, on the service's own time.
    const auto bookmarks = [] {
        return QDir(KVFunctionTools::bookMarkFolderPath(false)).entryList(QDir::Files | QDir::Hidden).size();
    };
    const qsizetype bookmarksBefore = bookmarks();
    // Clears the list once the finished upload has let go of its bookmark, so the next upload's
    // own choice of the file is never taken away by the one before.
    const auto clearList = [&] {
        ASSERT_TRUE(waitUntil([&] { return bookmarks() == bookmarksBefore; }));
        kv::test::rawHttp(port.toUShort(), "POST", "/middleware/transfer/v1/task?opt=del",
                          "127.0.0.1:" + port.toUtf8(), R"({"task_list":[]})");
        ASSERT_TRUE(waitUntil([&] { return serviceRows(port).isEmpty(); }));
    };

    {
        SCOPED_TRACE("the box leaves as the first bytes go up, and comes back");
        g_readHook.client = KVPPCEngine::registeredCallbacks();
        ASSERT_NE(g_readHook.client.transferReadStream, nullptr);
        g_readHook.onFirstBytes = [this] { world().box().leaveLocalNetwork(); };
        g_readHook.armed = true;
        ppc_transfer_set_stream_callback(g_readHook.client.transferOpenStream, hookedRead,
                                         g_readHook.client.transferCloseStream, g_readHook.client.transferChildInfo);
        upload(QStringLiteral("/away"));
        const bool cutOff = failedWith(kv::sim::SimTransferModule::kRoadFailed);
        ppc_transfer_set_stream_callback(g_readHook.client.transferOpenStream, g_readHook.client.transferReadStream,
                                         g_readHook.client.transferCloseStream, g_readHook.client.transferChildInfo);
        ASSERT_TRUE(cutOff) << QJsonDocument(serviceRows(port)).toJson().toStdString();
        EXPECT_FALSE(g_readHook.armed);
        // The watch finds the box gone, then back, and its "init" takes the upload up.
        EXPECT_TRUE(waitUntil([&] { return !manager->hasStartUploadDownloadTasks(); }, 60000));
        ASSERT_TRUE(world().box().rejoinLocalNetwork());
        EXPECT_TRUE(arrivedWhole(root + QStringLiteral("/away/film.mkv")))
            << QJsonDocument(serviceRows(port)).toJson().toStdString();
        clearList();
    }
    {
        SCOPED_TRACE("the box refuses the upload, and the page's retry sends it again");
        // A folder where the file would go: the box refuses to put the file there (and breaks
        // off the upload it will not take).
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/taken/film.mkv")));
        upload(QStringLiteral("/taken"));
        ASSERT_TRUE(failedWith(std::nullopt))
            << QJsonDocument(serviceRows(port)).toJson().toStdString();
        ASSERT_TRUE(QDir(root + QStringLiteral("/taken/film.mkv")).removeRecursively());
        // The page's retry of a failed row: "start" with the row's id.
        const int id = onlyRow(port).value(QStringLiteral("id")).toInt();
        const auto retried = kv::test::rawHttp(port.toUShort(), "POST", "/middleware/transfer/v1/task?opt=start",
                                               "127.0.0.1:" + port.toUtf8(),
                                               QStringLiteral(R"({"task_list":[%1]})").arg(id).toUtf8());
        EXPECT_EQ(retried.status, 200);
        EXPECT_TRUE(arrivedWhole(root + QStringLiteral("/taken/film.mkv")))
            << QJsonDocument(serviceRows(port)).toJson().toStdString();
        clearList();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, TransmitManagerWorld, ::testing::Values(Road::Lan, Road::Tunnel),
                         [](const auto &info) { return std::string(kv::test::roadName(info.param)); });

TEST_F(TransmitManagerWorld, AnUploadOfTheFolderHoldingTheBookmarkStoreSendsTheUsersFilesAndEndsDone)
{
    enter(Road::Lan);
    const QString port = startConnected();
    ASSERT_FALSE(port.isEmpty());
    // The documents folder holds the client's bookmark store: the user picks it whole.
    const QString documents = KVFunctionTools::ourAppDocumentArea();
    const QList<std::pair<QString, QByteArray>> files{
        {QStringLiteral("/letter.txt"), "dear box"},
        {QStringLiteral("/trips/rome.bin"), QByteArray(200 * 1024, 'r')},
    };
    for (const auto &[name, bytes] : files) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(documents + name).path()));
        QFile file(documents + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(documents), false));
    const QString store = documents + QStringLiteral("/korviCloud.bookMark");
    ASSERT_FALSE(QDir(store).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    const QString root = world().box().storageRoot();
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/up")));
    std::optional<bool> added;
    manager->insertTaskWithDiskFileModel(QStringList{documents}, KVNetWorkTransmitManager::kTaskTypeUpload,
                                         QStringLiteral("/up"), 0, [&](bool ok) { added = ok; });
    ASSERT_TRUE(waitUntil([&] { return added.has_value(); }, 20000));
    ASSERT_TRUE(*added);
    // The task ends, and ends done: the store is left out, not failed.
    ASSERT_TRUE(waitUntil([&] {
        const int status = onlyRow(port).value(QStringLiteral("status")).toInt(-1);
        return status == 3 || status == 4;
    }, 60000)) << QJsonDocument(serviceRows(port)).toJson().toStdString();
    const QJsonObject row = onlyRow(port);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 3) << QJsonDocument(row).toJson().toStdString();
    EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(-1), 0);
    const QString arrived = root + QStringLiteral("/up/") + QFileInfo(documents).fileName();
    for (const auto &[name, bytes] : files)
        EXPECT_EQ(readAll(arrived + name), bytes) << name.toStdString();
    // None of the store's records left the computer.
    EXPECT_FALSE(QFileInfo::exists(arrived + QStringLiteral("/korviCloud.bookMark")));
}

TEST_F(TransmitManagerWorld, CopiesGoToTheBoxAsOneTaskOnlyWithItsThirdLevel)
{
    enter(Road::Lan);
    startConnected();
    const QString root = world().box().storageRoot();
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/docs")) && QDir().mkpath(root + QStringLiteral("/copies")));
    QList<KVFileInfoPtr> sources;
    for (const char *name : {"a.txt", "b.txt"}) {
        QFile file(root + QStringLiteral("/docs/") + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
        auto info = std::make_shared<KVFileInfo>();
        info->name = QLatin1String(name);
        info->path = QStringLiteral("/docs/") + QLatin1String(name);
        sources.append(info);
    }
    const QVariantMap withThirdLevel = world().box().functionList();
    QVariantMap phases = withThirdLevel.value(QStringLiteral("pub_net_api")).toMap();
    phases.remove(QStringLiteral("opt=phase_3"));
    QVariantMap withoutThirdLevel = withThirdLevel;
    withoutThirdLevel.insert(QStringLiteral("pub_net_api"), phases);
    const auto copy = [&] {
        std::optional<bool> added;
        manager->insertTaskWithDiskFileModel(sources, KVNetWorkTransmitManager::kTaskTypeCopy,
                                             QStringLiteral("/copies"), 0, [&](bool ok) { added = ok; });
        EXPECT_TRUE(waitUntil([&] { return added.has_value(); }, 20000));
        return added.value_or(false);
    };
    const auto adds = [&] {
        int count = 0;
        for (const auto &request : world().box().http().requests() + world().cloud().http().requests())
            count += request.target.contains(QStringLiteral("add_task")) ? 1 : 0;
        return count;
    };
    const QString log = KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt");

    // A box without the third level has no copy and move tasks: the box refuses the one
    // request, the manager answers NO and says so, nothing is copied.
    world().box().setFunctionList(withoutThirdLevel);
    KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(false);
    world().box().http().clearRequests();
    EXPECT_FALSE(copy());
    EXPECT_EQ(adds(), 1);
    EXPECT_TRUE(waitUntil([&] { return QString::fromUtf8(readAll(log)).contains(QStringLiteral("移动复制任务添加失败")); }));
    ASSERT_TRUE(world().box().tasks().waitUntilIdle());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/copies/a.txt")));

    // With it, through the gateway: one task for both files, done by the box.
    world().box().setFunctionList(withThirdLevel);
    enter(Road::Gateway);
    KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(true);
    world().box().http().clearRequests();
    world().cloud().http().clearRequests();
    EXPECT_TRUE(copy());
    EXPECT_EQ(adds(), 1);
    ASSERT_TRUE(world().box().tasks().waitUntilIdle());
    EXPECT_EQ(readAll(root + QStringLiteral("/copies/a.txt")), "a.txt");
    EXPECT_EQ(readAll(root + QStringLiteral("/copies/b.txt")), "b.txt");
    KVSDKTools::singleDeviceManager()->setIsSupportNetworkApi_Three(false);
}

} // namespace
