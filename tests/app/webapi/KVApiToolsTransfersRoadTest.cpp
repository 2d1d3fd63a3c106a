// Uploads and downloads asked for through the facade, end to end: a file picked in the
// (scripted) panel goes through the shared transfer manager to the simulated engine's local
// transfer service and over the box's private port into the box's storage, byte for byte,
// and comes back into the download folder.

#include "tests/app/webapi/ApiToolsTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/BigFiles.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr qint64 kBigBytes = 64LL * 1024 * 1024;

// The box connection of the transfer manager: the simulated engine's module, the box on the
// local network at its private port.
class WorldDeviceSide : public KVNetWorkTransmitManager::DeviceSide
{
public:
    using FilePermissionBlock = KVNetWorkTransmitManager::FilePermissionBlock;
    WorldDeviceSide(std::shared_ptr<KVConnectImplementation> adapter, QString deviceId, QString sourceToken) :
        m_adapter(std::move(adapter)), m_deviceId(std::move(deviceId)), m_sourceToken(std::move(sourceToken))
    { }

    KVDataTranmitManager *dataTransmitManager() override { return &m_facade; }
    KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &dbPath, const QString &username) override
    {
        KVRequestInfo request;
        request.parameterDic = {{QStringLiteral("dbPath"), dbPath}, {QStringLiteral("username"), username}};
        return m_adapter->startTransmitModule(request);
    }
    void destoryTransmitModuleIsQuitApp(bool) override { m_adapter->destoryTransmitModule(KVRequestInfo{}); }
    void setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause,
                                   FilePermissionBlock close) override
    {
        m_adapter->setFilePermissionWithOpen(std::move(open), std::move(pause), std::move(close));
    }
    void changeTutkModelWithRequstCommand(qint64, std::function<void()>, std::function<void(bool)> done) override
    {
        kv::MainQueue::post([done = std::move(done)] { done(true); });
    }
    QString getDeviceIp() override { return kv::sim::SimWorld::kBoxAddress.toString(); }
    bool isOpenNormalTutk() override { return false; }
    quint16 tcpNormalPort() override { return 0; }
    quint16 tcpFastPort() override { return 0; }
    QString getSrcToken() override { return m_sourceToken; }
    QString userName() override { return QStringLiteral("ann"); }
    QString deviceId() override { return m_deviceId; }
    void dmKalayStopNormalTunnel() override { }
    void dmKalayStopFastTunnel() override { }

private:
    std::shared_ptr<KVConnectImplementation> m_adapter;
    KVDataTranmitManager m_facade;
    QString m_deviceId;
    QString m_sourceToken;
};

class FacadeTransferRoadTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
        ASSERT_NE(useFreeTransferServicePorts(), 0);

        manager = KVNetWorkTransmitManager::shareNetWorkTransmitManager();
        manager->setDeviceSide(std::make_shared<WorldDeviceSide>(
            KVConnectImplementation::create(), world().box().deviceId(), world().box().sourceToken()));
        QString port;
        manager->startTransmitModuleWithComplateBlock(
            [&port](const QString &answer) { port = answer.isNull() ? QStringLiteral("-") : answer; });
        ASSERT_TRUE(kv::test::waitUntil([&] { return !port.isEmpty(); }, 30000));
        ASSERT_NE(port, QStringLiteral("-"));

        dialogs = std::make_shared<kv::test::ScriptedDialogProvider>();
        KVApiTools::PageServices services = KVApiTools::defaultPageServices();
        services.dialogs = dialogs;
        tools.setPageServices(services);
    }

    void TearDown() override
    {
        if (manager) {
            bool stopped = false;
            manager->destoryTransmitModuleIsQuitApp(false, [&stopped] { stopped = true; });
            EXPECT_TRUE(kv::test::waitUntil([&] { return stopped; }, 30000));
            manager->setDeviceSide(nullptr);
        }
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
        WorldFixture::TearDown();
    }

    // Waits until the file is whole (its final name, its full size).
    static bool arrived(const QString &path)
    {
        return kv::test::waitUntil([&] { return QFileInfo(path).size() == kBigBytes; }, 120000);
    }

    QTemporaryDir folder;
    KVNetWorkTransmitManager *manager = nullptr;
    std::shared_ptr<kv::test::ScriptedDialogProvider> dialogs;
    KVApiTools tools;
};

TEST_F(FacadeTransferRoadTest, PickedFileGoesUpAndComesBackIntoTheDownloadFolder)
{
    const QString source = folder.filePath(QStringLiteral("facade-big.bin"));
    const QByteArray expected = kv::test::writeStampedFile(source, kBigBytes / (1024 * 1024), 47);
    dialogs->answerOk({source});
    const kv::test::FacadeReply up = kv::test::runFacade([&](KVApiTools::ComplateBlock done) {
        tools.uploadFileToDesPath(QStringLiteral("/facade"), 0, std::move(done));
    });
    ASSERT_FALSE(up.error) << qPrintable(up.message());
    const QString onBox = world().box().storageRoot() + QStringLiteral("/facade/facade-big.bin");
    ASSERT_TRUE(arrived(onBox));
    EXPECT_EQ(kv::test::sha256Of(onBox), expected);

    auto file = std::make_shared<KVFileInfo>();
    file->path = QStringLiteral("/facade/facade-big.bin");
    file->name = QStringLiteral("facade-big.bin");
    file->size = quint64(kBigBytes);
    const kv::test::FacadeReply down = kv::test::runFacade(
        [&](KVApiTools::ComplateBlock done) { tools.downloadSelectedFiles({file}, std::move(done)); });
    ASSERT_FALSE(down.error) << qPrintable(down.message());
    const QString landed = KVFunctionTools::downloadPath() + QStringLiteral("/facade-big.bin");
    ASSERT_TRUE(arrived(landed));
    EXPECT_EQ(kv::test::sha256Of(landed), expected);
    QFile::remove(landed);

    // Entries that name no box file leave the manager nothing to add.
    auto pathless = std::make_shared<KVFileInfo>();
    pathless->name = QStringLiteral("nothing.bin");
    const kv::test::FacadeReply none = kv::test::runFacade([&](KVApiTools::ComplateBlock done) {
        tools.downloadSelectedFiles({pathless, nullptr}, std::move(done));
    });
    EXPECT_EQ(none.message(),
              KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
                  QStringLiteral("DL_Upload_Download_Task_Add_Error")));
}

} // namespace
