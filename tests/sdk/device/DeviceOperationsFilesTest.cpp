// File addresses, display paths and the passthroughs of the device manager.

#include "config/KVConfig.h"
#include "sdk/core/KVDiskInfo.h"
#include "tests/sdk/device/DeviceOperationsFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using kv::sim::SimTutkEngine;

// Checks how the device manager turns box paths into URLs and readable display paths, and what it
// passes straight to the engine. The cases pick a route through the fixture, script the engine's
// answer where it matters, call the manager, and compare the result with a literal, the engine's
// own answer or its call count. URL cases run on the first shared manager, the others on the one
// manager() returns. SDK version, tunnel states, stored disk list and scripts are shared state, so
// a case sets them up before the call that depends on them.
class DeviceOperationsFilesTest : public kv::test::DeviceOperationsFixture
{
protected:
    // The fixture's teardown sets version 0 only after settle(), which already works through
    // manager(). Resetting it first makes settle() run at version 0, whichever version the test
    // left behind.
    void TearDown() override
    {
        KVSDKTools::setSdkVersion(0);
        DeviceOperationsFixture::TearDown();
    }
    // The first variant, whatever the SDK version: only the port choice reads the version.
    static KVDeviceManager &plain() { return *KVDeviceManager::shareDeviceManager(); }
};

TEST_F(DeviceOperationsFilesTest, FileAddressesGoThroughTheOpenTunnelOrToTheBoxItself)
{
    enterTunnel();
    for (const QString &full : {QStringLiteral("https://example.test/a?b=1"), QStringLiteral("http://10.0.0.1/x")})
        EXPECT_EQ(plain().httpsURLStringWithFilePath(full), full);
    // Checked before the relative paths below, which do ask the engine: a full http or https
    // address must come back unchanged without any engine call.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcGetFileUriByPath")), 0);

    // The local network: the box's address, and its REST port only when it is not 80.
    sim->scriptText(QStringLiteral("ppcGetFileUriByPath"), QStringLiteral("/file?path=a%20b.txt"));
    // The config is shared by the whole process, so the old port is kept and written back below.
    // EXPECT rather than ASSERT in between lets a failed comparison still reach the restore.
    const QString restPort = KVConfig::instance().string(QStringLiteral("box/restPort"));
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("80"));
    // The engine's path is already percent-encoded and must be appended as it is; encoding it
    // again would turn "%20" into "%2520".
    EXPECT_EQ(plain().httpsURLStringWithFilePath(QStringLiteral("/SIMDISK1/a b.txt")),
              QStringLiteral("http://127.0.0.2/file?path=a%20b.txt"));
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("8080"));
    EXPECT_EQ(plain().httpsURLStringWithFilePath(QStringLiteral("/SIMDISK1/a b.txt")),
              QStringLiteral("http://127.0.0.2:8080/file?path=a%20b.txt"));
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), restPort);

    struct Case
    {
        const char *name;
        quint32 sdkVersion;
        SimTutkEngine::State normal;
        SimTutkEngine::State fast;
        const char *port;
    };
    // With both tunnels open the normal one wins: 1002 at version 1, 1001 at version 0. With the
    // normal one left at its default state the fast one's ports are used in the same way, 2002 and
    // 2001. The third port of a state is never expected.
    const Case cases[] = {
        {"normal, version 1", 1, {true, 1001, 1002, 1003}, {true, 2001, 2002, 2003}, ":1002"},
        {"normal, version 0", 0, {true, 1001, 1002, 1003}, {true, 2001, 2002, 2003}, ":1001"},
        {"fast only, version 1", 1, {}, {true, 2001, 2002, 2003}, ":2002"},
        {"fast only, version 0", 0, {}, {true, 2001, 2002, 2003}, ":2001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::setSdkVersion(c.sdkVersion);
        tunnels->setState(SimTutkEngine::Tunnel::Normal, c.normal);
        tunnels->setState(SimTutkEngine::Tunnel::Fast, c.fast);
        const QString base = QStringLiteral("http://127.0.0.1") + QLatin1String(c.port);
        // Exactly one "/" between the port and the engine's path, whichever it gives.
        for (const QString &enginePath : {QStringLiteral("/file/a"), QStringLiteral("file/a")}) {
            sim->scriptText(QStringLiteral("ppcGetFileUriByPath"), enginePath);
            EXPECT_EQ(plain().httpsURLStringWithFilePath(QStringLiteral("/SIMDISK1/a")), base + QStringLiteral("/file/a"));
        }
        sim->scriptText(QStringLiteral("ppcGetFileUriByPath"), QStringLiteral(""));
        EXPECT_EQ(plain().httpsURLStringWithFilePath(QStringLiteral("/SIMDISK1/a")), base + QStringLiteral("/"));
    }
    tunnels->setState(SimTutkEngine::Tunnel::Normal, {});
    tunnels->setState(SimTutkEngine::Tunnel::Fast, {});
}

// Fills only what resolving a path needs: the root matched against the path, the name shown, and
// the mark that decides whether .HOMES counts as the user's area. The other fields keep their
// defaults.
KVDiskInfoPtr disk(const char *diskId, const char *nickname, qint32 isSysDisk)
{
    auto info = std::make_shared<KVDiskInfo>();
    info->diskId = QString::fromLatin1(diskId);
    info->nickname = QString::fromLatin1(nickname);
    info->isSysDisk = isSysDisk;
    return info;
}

TEST_F(DeviceOperationsFilesTest, DisplayPathsNameTheAreaAndDiskOfAPath)
{
    // The keys are matched as written, so "pivacyArea" has to keep this spelling to name the paths
    // under .efs.
    manager()->setSpaceNameDicBlock([] {
        return QVariantMap{{QStringLiteral("pivacyArea"), QStringLiteral("Private")},
                           {QStringLiteral("mySpace"), QStringLiteral("Mine")},
                           {QStringLiteral("deleted"), QStringLiteral("Bin")},
                           {QStringLiteral("public"), QStringLiteral("Shared")}};
    });
    // The system disk's root comes without "/"; "/sda10" comes after "/sda1".
    const QList<KVDiskInfoPtr> disks{disk("sda1", "Main", 1), disk("/sdb1", "USB", 0), disk("/sda10", "Ten", 0),
                                     disk("", "Nameless", 0)};
    // Special folders match as whole names and are dropped along with the user.
    // "/sda1/.HOMES/bob/.efs/secret/b" loses the system disk's root, ".HOMES/bob" and ".efs",
    // which leaves "Private/secret/b"; ".efsX" is an ordinary folder and stays. The home and
    // private areas show no disk name, while the shared area and the bin do.
    const struct
    {
        const char *path;
        const char *display;
    } cases[] = {
        {"/sda1/docs/a.txt", "Shared/Main/docs/a.txt"},
        {"sda1/docs/a.txt", "Shared/Main/docs/a.txt"}, // no leading "/"
        {"/sda1", "Shared/Main"},
        {"/sda1/.HOMES/bob/docs/a", "Mine/docs/a"},
        {"/sda1/.HOMES/bob", "Mine"},
        {"/sda1/.HOMES/bob/.efs/secret/b", "Private/secret/b"},
        {"/sda1/.HOMES/bob/.efs", "Private"},
        {"/sda1/.HOMES/bob/.efsX/a", "Mine/.efsX/a"},
        {"/sda1/.HOMES", "Mine"}, // no user: the area as a whole
        {"/sda1/.HOMES/", "Mine"},
        {"/sda1/.HOMESX/a", "Shared/Main/.HOMESX/a"},
        {"/sda1/.RECYCLE/f.txt", "Bin/Main/f.txt"},
        {"/sda1/.RECYCLEX/f.txt", "Shared/Main/.RECYCLEX/f.txt"},
        {"/sdb1/.RECYCLE/f.txt", "Bin/USB/f.txt"},
        {"/sdb1/.HOMES/bob/a", "Shared/USB/.HOMES/bob/a"}, // homes only on the system disk
        {"/sdb1/x", "Shared/USB/x"},
        {"/sda10/a", "Shared/Ten/a"}, // "/sda1" does not claim it
        {"/sdc1/a", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(manager()->parserDisplayWithDiskList(disks, QString::fromUtf8(c.path)), QString::fromUtf8(c.display));
    }
    EXPECT_EQ(manager()->parserDisplayWithDiskList({}, QStringLiteral("/sda1/a")), QStringLiteral(""));

    // Without area names the names are left out, never made up.
    manager()->setSpaceNameDicBlock({});
    // The separator after the missing area name stays, so the result begins with "/".
    EXPECT_EQ(manager()->parserDisplayWithDiskList(disks, QStringLiteral("/sdb1/x")), QStringLiteral("/USB/x"));
}

TEST_F(DeviceOperationsFilesTest, ADisplayPathFetchesTheDiskListOnceAndAlwaysAnswers)
{
    enterTunnel();
    QStringList answers;
    // Writes into a local by reference, so a lookup started with it has to answer before the test
    // returns.
    const auto collect = [&](const QString &display) { answers.append(display); };

    manager()->getDispalyPathWithPath(QString(), collect);
    manager()->getDispalyPathWithPath(QStringLiteral(""), collect);
    // No wait before this check: an empty path has to be answered before the call returns.
    EXPECT_EQ(answers, (QStringList{QStringLiteral(""), QStringLiteral("")}));
    manager()->getDispalyPathWithPath(QStringLiteral("/x"), {}); // no callback: nothing to call

    // A failed fetch stores nothing and still answers.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !manager()->diskInfoArray().isEmpty(); }));
    // The wait above lets a list still on its way arrive before this clears it. Arriving later, it
    // would refill the list and the failing fetch below would not be what is tested.
    manager()->setDiskInfoArray({});
    sim->scriptResult(QStringLiteral("ppcAcquireDeviceStorageList"), 10001);
    answers.clear();
    manager()->getDispalyPathWithPath(QStringLiteral("/SIMDISK1/a"), collect);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !answers.isEmpty(); }));
    // Gives a second, unwanted answer the chance to arrive before the exact comparison.
    kv::test::drainEvents();
    EXPECT_EQ(answers, QStringList{QStringLiteral("")});
    EXPECT_TRUE(manager()->diskInfoArray().isEmpty());

    // A fetch that works stores the list; the next path is answered from it at once.
    sim->clearScript(QStringLiteral("ppcAcquireDeviceStorageList"));
    answers.clear();
    manager()->getDispalyPathWithPath(QStringLiteral("/SIMDISK1/a"), collect);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !answers.isEmpty(); }));
    const auto disks = manager()->diskInfoArray();
    ASSERT_FALSE(disks.isEmpty());
    EXPECT_EQ(answers.value(0), manager()->parserDisplayWithDiskList(disks, QStringLiteral("/SIMDISK1/a")));
    // The comparison above would also hold if both sides failed to resolve the path; the ending
    // rules that out.
    EXPECT_TRUE(answers.value(0).endsWith(QLatin1String("/a"))) << answers.value(0).toStdString();
    const int fetches = sim->callCount(QStringLiteral("ppcAcquireDeviceStorageList"));
    answers.clear();
    manager()->getDispalyPathWithPath(QStringLiteral("/SIMDISK1/b"), collect);
    // Again without a wait: a stored list answers inside the call, and the unchanged fetch count
    // confirms that the engine was not asked again.
    EXPECT_EQ(answers.size(), 1);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireDeviceStorageList")), fetches);

    // With the service stopped the fetch fails at once, and the callback still gets "".
    manager()->setDiskInfoArray({});
    manager()->setPrivateServiceIsStart(false);
    answers.clear();
    manager()->getDispalyPathWithPath(QStringLiteral("/SIMDISK1/a"), collect);
    EXPECT_EQ(answers, QStringList{QStringLiteral("")});
}

TEST_F(DeviceOperationsFilesTest, PassthroughsReachTheEngineAndTheSourceTokenIsNeverLogged)
{
    const QString identify = QStringLiteral("ppcAcquireTransferIdentifyWithRemotepath");
    EXPECT_EQ(manager()->getIdentifyWithRemotepath(QStringLiteral("/SIMDISK1/a")), QStringLiteral(""));
    manager()->setPrivateServiceIsStart(false);
    EXPECT_EQ(manager()->getIdentifyWithRemotepath(QStringLiteral("/SIMDISK1/a")), QStringLiteral(""));
    // This test connects no box, and the second call also has the service stopped. Both end in the
    // manager without reaching the engine.
    EXPECT_EQ(sim->callCount(identify), 0);

    kv::test::LogCapture log;
    // The value is larger than 32 bits can hold, so a narrowing anywhere on the way to the engine
    // and back would change it.
    manager()->sysSrcToken(987654321987);
    EXPECT_EQ(sim->srcToken(), 987654321987);
    EXPECT_EQ(manager()->getSrcToken(), QStringLiteral("987654321987"));
    // Finding the label proves that the call was logged and captured. Without it, the absence of
    // the token below would also hold for an empty log.
    EXPECT_TRUE(log.containsText(QStringLiteral("____设置srctoken__=")));
    EXPECT_FALSE(log.containsText(QStringLiteral("987654321987")));

    // Compared with the engine's own result rather than a literal: the case is about handing the
    // password on unchanged, not about how it is encrypted.
    EXPECT_EQ(manager()->encryptPassword(QStringLiteral("pw")), sim->ppcEncryptPassword(QStringLiteral("pw")));
    EXPECT_EQ(manager()->encryptEfsPassword(QStringLiteral("pw")), sim->ppcEncryptEfsPassword(QStringLiteral("pw")));
}

} // namespace
