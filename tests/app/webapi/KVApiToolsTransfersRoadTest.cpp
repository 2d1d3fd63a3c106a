// Uploads and downloads asked for through the facade, end to end: a file picked in the
// (scripted) panel goes through the shared transfer manager to the simulated engine's local
// transfer service and over the box's private port into the box's storage, byte for byte,
// and comes back into the download folder; on a file system that keeps no birth times, a
// folder picked for downloads and a file chosen for upload stay good through ordinary use,
// a restart of the client's process included.

#include "tests/app/webapi/ApiToolsTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/BigFiles.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WorldFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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
        startTransfers();
        if (HasFatalFailure())
            return;

        dialogs = std::make_shared<kv::test::ScriptedDialogProvider>();
        KVApiTools::PageServices services = KVApiTools::defaultPageServices();
        services.dialogs = dialogs;
        tools.setPageServices(services);
    }

    void TearDown() override
    {
        stopTransfers();
        KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(false);
        WorldFixture::TearDown();
    }

    // The shared transfer manager on the world's box, its module started.
    void startTransfers()
    {
        manager = KVNetWorkTransmitManager::shareNetWorkTransmitManager();
        manager->setDeviceSide(std::make_shared<WorldDeviceSide>(
            KVConnectImplementation::create(), world().box().deviceId(), world().box().sourceToken()));
        QString port;
        manager->startTransmitModuleWithComplateBlock(
            [&port](const QString &answer) { port = answer.isNull() ? QStringLiteral("-") : answer; });
        ASSERT_TRUE(kv::test::waitUntil([&] { return !port.isEmpty(); }, 30000));
        ASSERT_NE(port, QStringLiteral("-"));
    }

    // Stops the transfer manager; `quit`: as the client does when it quits.
    void stopTransfers(bool quit = false)
    {
        if (!manager)
            return;
        bool stopped = false;
        manager->destoryTransmitModuleIsQuitApp(quit, [&stopped] { stopped = true; });
        EXPECT_TRUE(kv::test::waitUntil([&] { return stopped; }, 30000));
        manager->setDeviceSide(nullptr);
        manager = nullptr;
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

// The same roads on a file system that keeps neither birth times nor generations nor file
// handles: ramfs, mounted in a mount namespace of the test's own process. The client's
// restart is a process of its own: this test binary again, started from the namespace's
// process so that it sees the same ramfs, on the same home (settings, bookmark store, the
// transfer service's data), running the test's later part.
class BareFileSystemRoadTest : public FacadeTransferRoadTest
{
protected:
    static constexpr const char *kRestartedHome = "KV_TEST_ROAD_RESTARTED_HOME";

    // Whether this process is the client started again.
    static bool restarted() { return !qEnvironmentVariableIsEmpty(kRestartedHome); }
    // The home of the client's first life, which its next life goes on with.
    static QString clientHome()
    {
        return restarted() ? qEnvironmentVariable(kRestartedHome) : kv::test::TestEnvironment::home();
    }

    void SetUp() override
    {
        if (!kv::test::OwnMountNamespace::inside())
            return;
        if (restarted()) {
            kv::Folders::setRoot(clientHome());
            kv::UserDefaults::resetStandard();
        }
        FacadeTransferRoadTest::SetUp();
    }
    void TearDown() override
    {
        if (!kv::test::OwnMountNamespace::inside())
            return;
        FacadeTransferRoadTest::TearDown();
        if (restarted()) {
            kv::UserDefaults::resetStandard();
            kv::Folders::setRoot(kv::test::TestEnvironment::home());
        }
    }

    // Runs the test's later part as the client's next life; whether it passed, and what it
    // printed.
    static std::pair<bool, std::string> runNextLife()
    {
        kv::UserDefaults::standard().synchronize();
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"GTEST_OUTPUT", "GTEST_REPEAT", "GTEST_SHUFFLE", "GTEST_FILTER", "GTEST_TOTAL_SHARDS",
                                 "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
            environment.remove(QLatin1String(name));
        environment.insert(QLatin1String(kRestartedHome), clientHome());
        QProcess life;
        life.setProcessEnvironment(environment);
        life.setProcessChannelMode(QProcess::MergedChannels);
        life.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=%1.%2")
                        .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))});
        // A hang guard only: the later part ends long before.
        const bool finished = life.waitForFinished(10 * 60 * 1000);
        if (!finished) {
            life.kill();
            life.waitForFinished(10000);
        }
        const QByteArray output = life.readAll();
        return {finished && life.exitStatus() == QProcess::NormalExit && life.exitCode() == 0
                    && output.contains("[  PASSED  ] 1 test"),
                output.toStdString()};
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A file of the box, put there with its bytes.
    KVFileInfoPtr boxFile(const QString &name, const QByteArray &bytes)
    {
        const QString folder = world().box().storageRoot() + QStringLiteral("/docs");
        QDir().mkpath(folder);
        QFile file(folder + u'/' + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        auto info = std::make_shared<KVFileInfo>();
        info->path = QStringLiteral("/docs/") + name;
        info->name = name;
        info->size = quint64(bytes.size());
        return info;
    }

    // The page's download of one box file, into the folder it names or the one picked.
    void download(const KVFileInfoPtr &file)
    {
        const kv::test::FacadeReply reply = kv::test::runFacade(
            [&](KVApiTools::ComplateBlock done) { tools.downloadSelectedFiles({file}, std::move(done)); });
        ASSERT_FALSE(reply.error) << qPrintable(reply.message());
    }

    // Waits until the file holds the bytes; the service's log tells why when it never does.
    static bool holds(const QString &path, const QByteArray &bytes)
    {
        kv::test::waitUntil([&] { return readAll(path) == bytes; }, 60000);
        return readAll(path) == bytes;
    }
    static std::string transferLog()
    {
        return readAll(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt")).toStdString();
    }

    // The client's next life: what it finds of the first, and what it goes on to do.
    void afterRestart(const QString &diskPath, const QString &target, const QByteArray &three);
};

TEST_F(BareFileSystemRoadTest, APickedFolderAndAnEditedChosenFileStayGoodThroughOrdinaryUse)
{
    if (!kv::test::OwnMountNamespace::inside())
        return kv::test::OwnMountNamespace::runCurrentTest();
    const QString diskPath = clientHome() + QStringLiteral("/ramfs");
    // The first life mounts the ramfs; the next one finds it mounted, in the same namespace.
    std::optional<kv::test::MemoryDisk> disk;
    if (!restarted()) {
        disk.emplace(diskPath, "ramfs");
        if (!disk->ready())
            GTEST_SKIP() << disk->problem().toStdString();
    }
    const auto bare = KVFunctionTools::itemIdentity(diskPath);
    ASSERT_TRUE(bare && bare->born == 0 && !bare->hasGeneration && bare->handle.isEmpty())
        << "ramfs gave something to tell a re-made item by";
    const QString picked = diskPath + QStringLiteral("/picked");
    const QString target = picked + u'/' + QFileInfo(KVFunctionTools::defaultDownloadPath()).fileName();
    const QByteArray one(300 * 1024, 'o');
    const QByteArray two(200 * 1024, 't');
    const QByteArray three("three");
    if (restarted())
        return afterRestart(diskPath, target, three);
    ASSERT_TRUE(QDir().mkpath(picked));

    // The user asks where each download goes and picks the folder: the client makes its
    // download folder there, and the file lands in it.
    KVFunctionTools::updateDefaultDownlaodPathOpenState(true);
    dialogs->answerOk({picked});
    download(boxFile(QStringLiteral("one.bin"), one));
    KVFunctionTools::updateDefaultDownlaodPathOpenState(false);
    ASSERT_EQ(KVFunctionTools::downloadPath(), target);
    ASSERT_TRUE(holds(target + QStringLiteral("/one.bin"), one)) << transferLog();
    // The next download goes there too.
    download(boxFile(QStringLiteral("two.bin"), two));
    ASSERT_TRUE(holds(target + QStringLiteral("/two.bin"), two)) << transferLog();
    // The user saves a file of theirs in the picked folder.
    {
        QFile mine(picked + QStringLiteral("/mine.txt"));
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("the user's own");
    }

    // The client quits and starts again, a new process (afterRestart): sign-in finds the
    // folder good and reopens it, the next download lands, and a chosen file goes up.
    stopTransfers(true);
    const auto [passed, output] = runNextLife();
    EXPECT_TRUE(passed) << "the client's next life:\n" << output;
    EXPECT_EQ(readAll(target + QStringLiteral("/three.txt")), three);
    EXPECT_EQ(readAll(picked + QStringLiteral("/mine.txt")), "the user's own");
}

void BareFileSystemRoadTest::afterRestart(const QString &diskPath, const QString &target, const QByteArray &three)
{
    EXPECT_EQ(KVFunctionTools::downloadPath(), target);
    EXPECT_EQ(KVFunctionTools::downloadFolderToChooseAgain(KVFunctionTools::downloadPath()), QString());
    EXPECT_TRUE(KVFunctionTools::accessFileWithFilePaths(KVFunctionTools::historyDownloadPaths(), true));
    download(boxFile(QStringLiteral("three.txt"), three));
    EXPECT_TRUE(holds(target + QStringLiteral("/three.txt"), three)) << transferLog();
    KVFunctionTools::stopFileAccessWithFilePaths(KVFunctionTools::historyDownloadPaths(), true);

    // A file the user chose, edited in place before it goes up.
    const QString report = diskPath + QStringLiteral("/report.txt");
    {
        QFile draft(report);
        ASSERT_TRUE(draft.open(QIODevice::WriteOnly));
        draft.write("draft");
    }
    ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(report), false));
    {
        QFile edit(report);
        ASSERT_TRUE(edit.open(QIODevice::Append));
        edit.write(", edited");
    }
    ASSERT_TRUE(QDir().mkpath(world().box().storageRoot() + QStringLiteral("/up")));
    std::optional<bool> added;
    manager->insertTaskWithDiskFileModel(QStringList{report}, KVNetWorkTransmitManager::kTaskTypeUpload,
                                         QStringLiteral("/up"), 0, [&](bool ok) { added = ok; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return added.has_value(); }, 20000));
    ASSERT_TRUE(*added);
    EXPECT_TRUE(holds(world().box().storageRoot() + QStringLiteral("/up/report.txt"), "draft, edited"))
        << transferLog();
}

} // namespace
