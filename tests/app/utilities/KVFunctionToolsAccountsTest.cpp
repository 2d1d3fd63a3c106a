/*
 * Checks the stored list of cloud accounts and their devices: its order and marks, concurrent
 * writes, where secrets end up, and recovery from unreadable data. Writes go through the shared
 * tools object, which keeps the list under one key in the user defaults, while tokens are looked
 * up in the current secret store. Both are process-wide, so the fixture installs an in-memory
 * secret store and clears the key around each test. Results are compared mostly as short strings
 * in which a star marks the last-login account or last device.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/KeyedArchive.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Leaves the last-login mark unset, so a star seen later in a result was put there by the write.
// The user id is derived from the name: "a" gets "uid-a".
KVCloudAccountModelPtr account(const QString &name, const QString &token = QString())
{
    auto model = std::make_shared<KVCloudAccountModel>();
    model->accountName = name;
    model->userId = QStringLiteral("uid-") + name;
    model->accessToken = token;
    return model;
}

KVDeviceInfoPtr device(const QString &id, const QString &name = QString())
{
    auto info = std::make_shared<KVDeviceInfo>();
    info->device_id = id;
    info->dev_name = name;
    return info;
}

// "name,name*" with the mark of the last-login account or last device.
std::string names(const QList<KVCloudAccountModelPtr> &list)
{
    QStringList out;
    for (const auto &entry : list)
        out << entry->accountName + (entry->isLastLoginAccount ? QStringLiteral("*") : QString());
    return out.join(u',').toStdString();
}

// Dereferences the account, so callers must rule out null first. A list of d2 and d1 with d2
// marked gives "d2*,d1", and an account without devices gives an empty string.
std::string deviceIds(const KVCloudAccountModelPtr &account)
{
    QStringList out;
    for (const auto &entry : account->deviceList)
        out << entry->device_id + (entry->isLastDevice ? QStringLiteral("*") : QString());
    return out.join(u',').toStdString();
}

class FunctionToolsAccounts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tools object outlives each test, so a list left in the defaults by an earlier one
        // would otherwise show up here.
        kv::SecretStore::setCurrent(&secrets);
        kv::UserDefaults::standard().remove(KVFunctionTools::kCloudAccountListKey);
    }
    void TearDown() override
    {
        // Pending writes must finish first: a late one could put the list back after the key is
        // removed, or reach for the secret store once it is no longer set.
        tools.safeStorageQueue().waitForWrites();
        kv::UserDefaults::standard().remove(KVFunctionTools::kCloudAccountListKey);
        kv::SecretStore::setCurrent(nullptr);
    }
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    kv::InMemorySecretStore secrets;
};

TEST_F(FunctionToolsAccounts, AccountAndDeviceWrites)
{
    // Nothing stored: an empty list, and a device write has no account to go to.
    EXPECT_TRUE(tools.acquireCloudAccountList().isEmpty());
    tools.updateDevice(device(QStringLiteral("d1")));
    tools.upDataCloudAccount(nullptr);
    tools.updateDevice(nullptr);
    EXPECT_TRUE(tools.acquireCloudAccountList().isEmpty());
    // The ignored writes must not even create the key; an empty list alone would not show that.
    EXPECT_FALSE(kv::UserDefaults::standard().contains(KVFunctionTools::kCloudAccountListKey));
    EXPECT_EQ(tools.lastLoginDeviceWithAccountModel(nullptr), nullptr);

    // Each step's expected list after it, read back right away by the same thread.
    const struct
    {
        const char *step;
        // Captures the tools by reference through the fixture and runs only when the loop below
        // calls it, not while the table is built.
        std::function<void()> write;
        std::string accounts;
        std::string devices; // of the last-login account
    } steps[] = {
        {"first account", [&] { tools.upDataCloudAccount(account(QStringLiteral("a"))); }, "a*", ""},
        {"second account", [&] { tools.upDataCloudAccount(account(QStringLiteral("b"))); }, "a,b*", ""},
        {"a again moves to the end", [&] { tools.upDataCloudAccount(account(QStringLiteral("a"))); }, "b,a*", ""},
        {"first device", [&] { tools.updateDevice(device(QStringLiteral("d1"))); }, "b,a*", "d1*"},
        {"new id grows the list at 0", [&] { tools.updateDevice(device(QStringLiteral("d2"))); }, "b,a*", "d2*,d1"},
        {"known id moves to 0", [&] { tools.updateDevice(device(QStringLiteral("d1"), QStringLiteral("renamed"))); },
         "b,a*", "d1*,d2"},
        {"device goes to the last-login account only", [&] {
             // This row does two writes: c becomes the last-login account, so d9 must land there.
             // That the devices of a are left alone is checked after the loop.
             tools.upDataCloudAccount(account(QStringLiteral("c")));
             tools.updateDevice(device(QStringLiteral("d9")));
         }, "b,a,c*", "d9*"},
    };
    // The rows build on each other without a reset, so each expectation includes the effect of all
    // rows before it and their order matters.
    for (const auto &step : steps) {
        step.write();
        const auto list = tools.acquireCloudAccountList();
        EXPECT_EQ(names(list), step.accounts) << step.step;
        const auto last = KVFunctionTools::lastLoginAccountInList(list);
        // Ends the test on null, because deviceIds would dereference it.
        ASSERT_NE(last, nullptr) << step.step;
        EXPECT_EQ(deviceIds(last), step.devices) << step.step;
    }

    auto list = tools.acquireCloudAccountList();
    // The final order is b, a, c, so index 1 is a.
    const auto a = list.at(1);
    ASSERT_EQ(deviceIds(a), "d1*,d2");
    EXPECT_EQ(a->deviceList.at(0)->dev_name, QStringLiteral("renamed"));
    EXPECT_EQ(tools.lastLoginDeviceWithAccountModel(a)->device_id, QStringLiteral("d1"));
    // Every read answers fresh records: a change to one is not seen by the next.
    a->deviceList.at(0)->isLastDevice = false;
    EXPECT_EQ(tools.lastLoginDeviceWithAccountModel(a), nullptr); // all unmarked
    EXPECT_TRUE(tools.acquireCloudAccountList().at(1)->deviceList.at(0)->isLastDevice);
}

TEST_F(FunctionToolsAccounts, EightThreadsWritingAtOnceLoseNothing)
{
    // Device writes need an account to go to. Without the seed, an odd thread that ran first would
    // have its device dropped and could read an empty list.
    tools.upDataCloudAccount(account(QStringLiteral("seed")));
    constexpr int kThreads = 8;
    constexpr int kWrites = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kWrites; ++i) {
                // Threads 0, 2, 4 and 6 add accounts and the other four add devices. Names carry
                // both thread and round, so no write replaces another and the totals can be
                // predicted.
                if (t % 2 == 0)
                    tools.upDataCloudAccount(account(QStringLiteral("acct-%1-%2").arg(t).arg(i)));
                else
                    tools.updateDevice(device(QStringLiteral("dev-%1-%2").arg(t).arg(i)));
                // Readers run side by side with the writers.
                const auto list = tools.acquireCloudAccountList();
                EXPECT_FALSE(list.isEmpty());
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    tools.safeStorageQueue().waitForWrites();

    const auto list = tools.acquireCloudAccountList();
    // The seed plus 4 threads times 12 writes gives 49 accounts.
    EXPECT_EQ(list.size(), 1 + (kThreads / 2) * kWrites);
    int marked = 0;
    int devices = 0;
    QSet<QString> seen;
    for (const auto &entry : list) {
        marked += entry->isLastLoginAccount ? 1 : 0;
        seen.insert(entry->accountName);
        int lastDevices = 0;
        for (qsizetype i = 0; i < entry->deviceList.size(); ++i) {
            if (entry->deviceList.at(i)->isLastDevice) {
                ++lastDevices;
                EXPECT_EQ(i, 0) << entry->accountName.toStdString();
            }
        }
        // Zero is allowed, since an account that was never last during a device write has no
        // devices.
        EXPECT_LE(lastDevices, 1);
        devices += static_cast<int>(entry->deviceList.size());
    }
    // Equal sizes mean that no account name is in the list twice.
    EXPECT_EQ(seen.size(), list.size());
    EXPECT_EQ(marked, 1);
    EXPECT_TRUE(list.constLast()->isLastLoginAccount);
    // A device write lands on whichever account was last at that moment; none is lost.
    EXPECT_EQ(devices, (kThreads / 2) * kWrites);
}

TEST_F(FunctionToolsAccounts, TokensStayInTheSecretStoreAndSurviveARestart)
{
    const QString token = QStringLiteral("tok-9f3c2e7a51b84d06");
    const QString refresh = QStringLiteral("ref-7d41aa0c93e25b18");
    auto signedIn = account(QStringLiteral("13800000000"), token);
    signedIn->refreshToken = refresh;
    signedIn->accountPassword = QStringLiteral("pw-c0ffee55");
    tools.upDataCloudAccount(signedIn);
    tools.updateDevice(device(QStringLiteral("box-1")));
    // Both steps come before the scan, so that the queued write has run and the settings are on
    // disk. Otherwise the search could pass merely because nothing had been written yet.
    tools.safeStorageQueue().waitForWrites();
    kv::UserDefaults::standard().synchronize();

    // No file under the test's home holds a secret, in any encoding the archive might use.
    QDirIterator it(kv::test::TestEnvironment::home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int scanned = 0;
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ++scanned;
        for (const QString &secret : {token, refresh, QStringLiteral("pw-c0ffee55")}) {
            EXPECT_FALSE(bytes.contains(secret.toUtf8())) << file.fileName().toStdString();
            EXPECT_FALSE(bytes.contains(secret.toUtf8().toBase64())) << file.fileName().toStdString();
            EXPECT_FALSE(bytes.contains(secret.toUtf8().toHex())) << file.fileName().toStdString();
        }
    }
    // Guards against an empty directory, where the loop above would check nothing and still pass.
    EXPECT_GT(scanned, 0);

    // A new process reads the settings file again and finds the tokens in the store.
    kv::UserDefaults::resetStandard();
    // The in-memory store stays in place across the reset, so the tokens can come back although
    // the scan found them in no file.
    const auto list = tools.acquireCloudAccountList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0)->accessToken, token);
    EXPECT_EQ(list.at(0)->refreshToken, refresh);
    EXPECT_EQ(list.at(0)->userId, QStringLiteral("uid-13800000000"));
    EXPECT_EQ(deviceIds(list.at(0)), "box-1*");
}

TEST_F(FunctionToolsAccounts, ACorruptStoredListReadsAsEmptyWithAReason)
{
    kv::ArchiveWriter notAList(QStringLiteral("KVDeviceInfo"));
    // This archive has a list at its root, but its one entry is of a foreign class, so the root is
    // accepted in form and the entry has to be left out.
    kv::ArchiveWriter listOfStrangers(QStringLiteral("NSArray"));
    listOfStrangers.encodeObjectList(QStringLiteral("NS.objects"), {kv::ArchiveWriter(QStringLiteral("Stranger"))});
    const struct
    {
        const char *name;
        QVariant stored;
        // False means only that no log line is required; the loop does not check for silence. The
        // garbage case passes its length of 9 explicitly, because the zero as second byte would
        // otherwise end the text after one byte.
        bool logged;
    } cases[] = {
        {"garbage bytes", QByteArray("\xff\x00garbage", 9), true},
        {"a text", QStringLiteral("not an archive"), true},
        {"another record at the root", notAList.toBytes(), true},
        {"a list of other records", listOfStrangers.toBytes(), false},
        {"empty data", QByteArray(), true},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        kv::test::LogCapture log;
        kv::UserDefaults::standard().setValue(KVFunctionTools::kCloudAccountListKey, c.stored);
        EXPECT_TRUE(tools.acquireCloudAccountList().isEmpty()) << c.name;
        if (c.logged) {
            EXPECT_FALSE(log.lines().filter(QStringLiteral("account list")).isEmpty()) << c.name;
        }
        // A write over a corrupt list starts a good one.
        tools.upDataCloudAccount(account(QStringLiteral("fresh")));
        // Exactly one marked account shows that nothing of the unreadable value was carried over
        // into the new list.
        EXPECT_EQ(names(tools.acquireCloudAccountList()), "fresh*") << c.name;
    }
}

} // namespace
