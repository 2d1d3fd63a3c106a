// The transfer manager on the kit's own device manager in the simulated world: the module
// starts the engine's transfer service, the pipe watch connects it to the box over the
// local network or through a tunnel, and a real folder uploaded through the manager lands
// in the box's folder byte for byte; a copy goes to the box as one task.

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"

#include "config/KVConfig.h"
#include "platform/core/SecretStore.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/box/SimBoxTasks.h"
#include "tests/support/BoxRoadsFixture.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

using kv::test::Road;
using kv::test::waitUntil;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
        return port.value_or(QString());
    }

    kv::InMemorySecretStore secrets;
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
}

INSTANTIATE_TEST_SUITE_P(Roads, TransmitManagerWorld, ::testing::Values(Road::Lan, Road::Tunnel),
                         [](const auto &info) { return std::string(kv::test::roadName(info.param)); });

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
