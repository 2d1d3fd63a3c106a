/*
 * Checks how box and account records are archived to bytes and read back, with their secrets kept
 * in a separate store. The fixture installs an in-memory store and a log collector; archiving puts
 * the secrets into the store, and reading fetches them again by box, account and field. The tests
 * cover full round trips, archives written by hand with absent, unknown or wrongly typed keys, and
 * damaged bytes. An archive can therefore be read completely only while the store still holds its
 * entries.
 */
#include "platform/core/KeyedArchive.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Each test gets its own empty store and log, so neither secrets nor messages carry over between
// tests.
class DeviceModels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kv::SecretStore::setCurrent(&m_store);
        kv::SystemLog::setSink([this](const QString &line) { m_log.append(line); });
    }
    // The store pointer and the sink both refer to this fixture, so they must be withdrawn before
    // its members are destroyed.
    void TearDown() override
    {
        kv::SystemLog::setSink({});
        kv::SecretStore::setCurrent(nullptr);
    }

    // Tests also use it directly: they look up a key or clear it to imitate a store that has lost
    // its entries.
    kv::InMemorySecretStore m_store;
    QStringList m_log;
};

// Fills the account with values that differ from those of a new one, so a field that is not
// archived shows up as a difference. Each kind of secret ends in its own four characters, which
// the round trip test looks for in the bytes.
KVDeviceAccountModelPtr sampleAccount(const QString &name, qint64 id)
{
    auto account = std::make_shared<KVDeviceAccountModel>();
    account->userName = name;
    account->userPassword = QStringLiteral("pw-") + name + QStringLiteral("-Zq81");
    account->hiddenPassword = QStringLiteral("hidden-") + name + QStringLiteral("-Xk27");
    account->accessToken = QStringLiteral("access-") + name + QStringLiteral("-Tk55");
    account->refreshToken = QStringLiteral("refresh-") + name + QStringLiteral("-Rf44");
    account->userNickname = QStringLiteral("Nick ") + name;
    account->userImage = QStringLiteral("/portraits/") + name + QStringLiteral(".png");
    account->isAllowSamba = true;
    // Only the account with id 1 is an administrator, so the two sample accounts differ in a flag
    // as well as in their names.
    account->isAdmin = id == 1;
    account->isSavePassword = true;
    account->userId = id;
    // For id 1 this is 9000000001, more than 32 bits can hold, while hiddenBucketId is negative.
    account->bucketId = 9'000'000'000LL + id;
    account->hiddenBucketId = -id;
    account->isOnline = true;
    account->ctime = 1'700'000'000ULL;
    account->lastTime = 5'000'000'000ULL; // beyond 32 bits
    account->capacity = std::numeric_limits<quint64>::max();
    account->clientModel = QStringLiteral("desktop");
    account->videoSubTitleEnable = true;
    account->videoubTitleSize = 17.5f;
    account->videosubTitlePosiztion = -3;
    account->videoHistoryPlayDic = {{QStringLiteral("movie.mkv"), 1234}};
    account->subtitlesEnable = true;
    account->subtitlesFont = 31;
    account->subtitlsPos = 0.25f;
    account->backupVideo = true;
    account->lastBackupTime = QStringLiteral("2024-01-02 03:04");
    account->backupPath = QStringLiteral("/backup");
    auto path = std::make_shared<KVBackupPathModel>();
    path->backupPath = QStringLiteral("/backup/phone");
    path->createTime = QStringLiteral("1700000000");
    account->backupPathList = {path};
    account->cellularBackup = true;
    account->saveLog = true;
    // A new account starts with true, so false proves that the stored value was read.
    account->logoutToPrice = false;
    return account;
}

// Builds new account objects on each call, so two sample devices share nothing and one can be
// changed without touching the other.
KVDeviceInfo sampleDevice()
{
    KVDeviceInfo info;
    info.ip = QStringLiteral("192.168.1.20");
    info.mac = QStringLiteral("AA:BB:CC:DD:EE:FF");
    info.dev_name = QStringLiteral("box");
    info.device_nick_name = QStringLiteral("Living room");
    info.device_id = QStringLiteral("dev-1");
    info.device_type = QStringLiteral("K2");
    info.online = true;
    info.device_shortMac = QStringLiteral("EEFF");
    info.device_tutk_uuid = QStringLiteral("UUID1");
    info.bc_code = QString(); // nil stays nil
    info.deviceAccountList = {sampleAccount(QStringLiteral("alice"), 1), sampleAccount(QStringLiteral("bob"), 2)};
    // Set to true, like isInConnecting below, although neither is archived: the round trip expects
    // both back as false.
    info.isScanLogin = true;
    info.totalCapacity = std::numeric_limits<qint64>::max();
    info.availableCapacity = -1;
    info.isLastDevice = true;
    info.fwVersion = QString::fromUtf8("1.2.3 \xe2\x9c\x93");
    info.isHideBaidu = true;
    info.isHideSambaPwd = true;
    info.isInConnecting = true;
    return info;
}

// Compares the secrets too, so it passes only if the store still had them when the second account
// was read.
void expectSameAccount(const KVDeviceAccountModel &a, const KVDeviceAccountModel &b)
{
    EXPECT_EQ(a.userName, b.userName);
    EXPECT_EQ(a.userPassword, b.userPassword);
    EXPECT_EQ(a.userNickname, b.userNickname);
    EXPECT_EQ(a.userImage, b.userImage);
    EXPECT_EQ(a.hiddenPassword, b.hiddenPassword);
    EXPECT_EQ(a.isAllowSamba, b.isAllowSamba);
    EXPECT_EQ(a.isAdmin, b.isAdmin);
    EXPECT_EQ(a.isSavePassword, b.isSavePassword);
    EXPECT_EQ(a.userId, b.userId);
    EXPECT_EQ(a.bucketId, b.bucketId);
    EXPECT_EQ(a.hiddenBucketId, b.hiddenBucketId);
    EXPECT_EQ(a.isOnline, b.isOnline);
    EXPECT_EQ(a.ctime, b.ctime);
    EXPECT_EQ(a.lastTime, b.lastTime);
    EXPECT_EQ(a.capacity, b.capacity);
    EXPECT_EQ(a.clientModel, b.clientModel);
    EXPECT_EQ(a.videoSubTitleEnable, b.videoSubTitleEnable);
    EXPECT_FLOAT_EQ(a.videoubTitleSize, b.videoubTitleSize);
    EXPECT_EQ(a.videosubTitlePosiztion, b.videosubTitlePosiztion);
    EXPECT_EQ(a.videoHistoryPlayDic, b.videoHistoryPlayDic);
    EXPECT_EQ(a.subtitlesEnable, b.subtitlesEnable);
    EXPECT_EQ(a.subtitlesFont, b.subtitlesFont);
    EXPECT_FLOAT_EQ(a.subtitlsPos, b.subtitlsPos);
    EXPECT_EQ(a.backupVideo, b.backupVideo);
    EXPECT_EQ(a.lastBackupTime, b.lastBackupTime);
    EXPECT_EQ(a.backupPath, b.backupPath);
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(a.backupPathList.size(), b.backupPathList.size());
    for (qsizetype i = 0; i < a.backupPathList.size(); ++i) {
        EXPECT_EQ(a.backupPathList[i]->backupPath, b.backupPathList[i]->backupPath);
        EXPECT_EQ(a.backupPathList[i]->createTime, b.backupPathList[i]->createTime);
    }
    EXPECT_EQ(a.cellularBackup, b.cellularBackup);
    EXPECT_EQ(a.saveLog, b.saveLog);
    EXPECT_EQ(a.logoutToPrice, b.logoutToPrice);
    EXPECT_EQ(a.accessToken, b.accessToken);
    EXPECT_EQ(a.refreshToken, b.refreshToken);
}

TEST_F(DeviceModels, DeviceInfoSurvivesArchiveRoundTripWithoutSecretsInTheBytes)
{
    const KVDeviceInfo info = sampleDevice();
    const QByteArray bytes = info.archivedData();
    for (const auto &account : info.deviceAccountList) {
        // The whole secret must be absent, and so must its last four characters, which would catch
        // one that was cut or partly masked.
        for (const QString &secret : {account->userPassword, account->hiddenPassword, account->accessToken, account->refreshToken}) {
            EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString();
            EXPECT_FALSE(bytes.contains(secret.mid(secret.size() - 4).toUtf8())) << secret.toStdString();
        }
    }
    // Not even the names of these fields appear in the archive.
    EXPECT_FALSE(bytes.contains("userPassword"));
    EXPECT_FALSE(bytes.contains("hiddenPassword"));

    const KVDeviceInfoPtr back = KVDeviceInfo::unarchive(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ip, info.ip);
    EXPECT_EQ(back->mac, info.mac);
    EXPECT_EQ(back->dev_name, info.dev_name);
    EXPECT_EQ(back->device_nick_name, info.device_nick_name);
    EXPECT_EQ(back->device_id, info.device_id);
    EXPECT_EQ(back->device_type, info.device_type);
    EXPECT_TRUE(back->online);
    EXPECT_EQ(back->device_shortMac, info.device_shortMac);
    EXPECT_EQ(back->device_tutk_uuid, info.device_tutk_uuid);
    // A null text comes back as null and does not turn into an empty one.
    EXPECT_TRUE(back->bc_code.isNull());
    EXPECT_EQ(back->totalCapacity, info.totalCapacity);
    EXPECT_EQ(back->availableCapacity, -1);
    EXPECT_TRUE(back->isLastDevice);
    EXPECT_EQ(back->fwVersion, info.fwVersion);
    // The sample leaves this flag alone; it is checked so that a mix-up with a neighbouring flag
    // that is set would show.
    EXPECT_FALSE(back->isHideRecentRecord);
    EXPECT_FALSE(back->isHideBackup);
    EXPECT_TRUE(back->isHideBaidu);
    EXPECT_FALSE(back->isHideXunlei);
    EXPECT_TRUE(back->isHideSambaPwd);
    // Both flags were true when the device was archived. They describe the running session and are
    // left behind.
    EXPECT_FALSE(back->isScanLogin);
    EXPECT_FALSE(back->isInConnecting);
    ASSERT_EQ(back->deviceAccountList.size(), 2);
    for (int i = 0; i < 2; ++i)
        expectSameAccount(*back->deviceAccountList[i], *info.deviceAccountList[i]);
    // A good archive is read without a single log line.
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join(u'\n').toStdString();
}

// Follows the same account name through several boxes, then through a cleared store and a nil
// secret.
TEST_F(DeviceModels, SecretsAreKeyedByBoxAccountAndField)
{
    KVDeviceInfo a = sampleDevice();
    KVDeviceInfo b = sampleDevice();
    // The boxes now differ only in id and in one password. As b is archived after a, a key without
    // the box id would let b's password replace a's.
    b.device_id = QStringLiteral("dev-2");
    b.deviceAccountList[0]->userPassword = QStringLiteral("other");
    const QByteArray bytesA = a.archivedData();
    const QByteArray bytesB = b.archivedData();
    EXPECT_EQ(KVDeviceInfo::unarchive(bytesA)->deviceAccountList[0]->userPassword, a.deviceAccountList[0]->userPassword);
    EXPECT_EQ(KVDeviceInfo::unarchive(bytesB)->deviceAccountList[0]->userPassword, QStringLiteral("other"));
    // Asks the store directly, which shows that secretKey gives the very key that archiving used.
    EXPECT_TRUE(m_store.read(a.deviceAccountList[0]->secretKey(QStringLiteral("dev-1"), QStringLiteral("userPassword"))));

    // Boxes known only by their MAC address keep their accounts' secrets apart too.
    KVDeviceInfo c = sampleDevice();
    KVDeviceInfo d = sampleDevice();
    // Without a device id only the MAC address is left to tell the two boxes apart.
    c.device_id = d.device_id = QString();
    d.mac = QStringLiteral("11:22:33:44:55:66");
    d.deviceAccountList[0]->userPassword = QStringLiteral("d-secret");
    const QByteArray bytesC = c.archivedData();
    const QByteArray bytesD = d.archivedData();
    EXPECT_EQ(KVDeviceInfo::unarchive(bytesC)->deviceAccountList[0]->userPassword, c.deviceAccountList[0]->userPassword);
    EXPECT_EQ(KVDeviceInfo::unarchive(bytesD)->deviceAccountList[0]->userPassword, QStringLiteral("d-secret"));

    // A store without the entries gives the fields as nil; everything else still reads.
    m_store.clear();
    // The bytes are those from before the store was cleared; only the four secrets are lost, and
    // the record itself is still returned.
    const auto back = KVDeviceInfo::unarchive(bytesA);
    ASSERT_TRUE(back);
    const auto &account = *back->deviceAccountList[0];
    EXPECT_TRUE(account.userPassword.isNull());
    EXPECT_TRUE(account.hiddenPassword.isNull());
    EXPECT_TRUE(account.accessToken.isNull());
    EXPECT_TRUE(account.refreshToken.isNull());
    EXPECT_EQ(account.userName, QStringLiteral("alice"));

    // Archiving a nil secret removes the stored one, so it does not come back later.
    a.archivedData();
    // The archiving just before this has refilled the cleared store, so there is an entry that the
    // nil password can remove.
    a.deviceAccountList[0]->userPassword = QString();
    const QByteArray cleared = a.archivedData();
    EXPECT_TRUE(KVDeviceInfo::unarchive(cleared)->deviceAccountList[0]->userPassword.isNull());
    // Only the nil field's entry is gone; the other secrets of the same account stay.
    EXPECT_FALSE(KVDeviceInfo::unarchive(cleared)->deviceAccountList[0]->hiddenPassword.isNull());
}

// A new account starts with 25, true and 1.0 in three settings. An archive without those keys
// gives 0, false and 0.0, so the starting values must not leak into reading.
TEST_F(DeviceModels, PlainCreationStartingValuesAreNotAppliedWhenReading)
{
    const KVDeviceAccountModel fresh;
    EXPECT_TRUE(fresh.logoutToPrice);
    EXPECT_FALSE(fresh.subtitlesEnable);
    EXPECT_EQ(fresh.subtitlesFont, 25);
    EXPECT_FLOAT_EQ(fresh.subtitlsPos, 1.0f);
    EXPECT_TRUE(fresh.userName.isNull());

    // Written by hand with a single key, which leaves the rest of the account's fields absent.
    kv::ArchiveWriter writer(KVDeviceAccountModel::kClassName);
    writer.encodeText(QStringLiteral("userName"), QStringLiteral("carol"));
    const auto back = KVDeviceAccountModel::unarchive(writer.toBytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->userName, QStringLiteral("carol"));
    EXPECT_EQ(back->subtitlesFont, 0);
    EXPECT_FALSE(back->logoutToPrice);
    EXPECT_FLOAT_EQ(back->subtitlsPos, 0.0f);
    EXPECT_TRUE(back->backupPathList.isEmpty());
}

TEST_F(DeviceModels, TimesKeepAll64Bits)
{
    // The cases stand on both sides of the 32-bit limits: 2147483648 would turn negative in a
    // signed 32-bit number, and 4294967296 would be cut to 0 in an unsigned one.
    const quint64 cases[] = {0, 1'700'000'000ULL, 2147483647ULL, 2147483648ULL, 4294967295ULL, 4294967296ULL,
                             std::numeric_limits<quint64>::max()};
    for (quint64 time : cases) {
        KVDeviceAccountModel account;
        account.ctime = time;
        account.lastTime = time;
        const auto back = KVDeviceAccountModel::unarchive(account.archivedData());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ctime, time);
        EXPECT_EQ(back->lastTime, time);
    }

    // Archives written with a 32-bit coder are accepted too.
    kv::ArchiveWriter writer(KVDeviceAccountModel::kClassName);
    // The narrower integer is widened on reading, so the field's 64 bits do not shut out these
    // archives.
    writer.encodeInt32(QStringLiteral("ctime"), 1'600'000'000);
    const auto old = KVDeviceAccountModel::unarchive(writer.toBytes());
    ASSERT_TRUE(old);
    EXPECT_EQ(old->ctime, 1'600'000'000ULL);
}

TEST_F(DeviceModels, DescriptionPrintsNilTextsAsNull)
{
    KVDeviceInfo info;
    info.device_id = QStringLiteral("X1");
    // The text fields were never set, so they are null and not empty.
    EXPECT_EQ(info.description(),
              QStringLiteral("id=X1,ip==(null),mac==(null),dev_name==(null),dev_nick_name==(null)"));
}

TEST_F(DeviceModels, CorruptOrTruncatedArchivesGiveNoRecordAndALoggedReason)
{
    const QByteArray good = sampleDevice().archivedData();
    // Covers no bytes, bytes that are no archive, cut archives and two that can be decoded but
    // lack the right class tag.
    const QByteArray bad[] = {
        QByteArray(),
        QByteArray("not an archive at all"),
        QByteArray::fromHex("ffffffffffffffff"),
        good.left(good.size() / 2),
        good.left(1),
        kv::ArchiveWriter(QStringLiteral("SomethingElse")).toBytes(),
        QByteArray::fromHex("a0"), // an empty map: no class tag
    };
    for (const QByteArray &bytes : bad) {
        SCOPED_TRACE(bytes.toHex().left(40).toStdString());
        // The collector keeps adding lines, so it is emptied for each case before its messages are
        // counted.
        m_log.clear();
        EXPECT_FALSE(KVDeviceInfo::unarchive(bytes));
        EXPECT_FALSE(KVDeviceAccountModel::unarchive(bytes));
        // One line from each reader. The device was read first, so its message is at index 0.
        ASSERT_EQ(m_log.size(), 2);
        EXPECT_TRUE(m_log[0].startsWith(QStringLiteral("KVDeviceInfo: archive"))) << m_log[0].toStdString();
    }
    // Every cut of a good archive either reads or is refused; none crashes.
    for (qsizetype n = 0; n < good.size(); ++n)
        (void)KVDeviceInfo::unarchive(good.left(n));
    // Flipped bytes likewise.
    for (qsizetype i = 0; i < good.size(); ++i) {
        // Works on a copy, so exactly one byte is wrong in each turn.
        QByteArray damaged = good;
        // The mask is not zero, so the byte is sure to change; it turns four of the eight bits.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
        // Some damaged archives still give a record. Describing it makes use of the texts that
        // were read.
        if (auto info = KVDeviceInfo::unarchive(damaged))
            (void)info->description();
    }
}

// Writes keys that no reader knows and known keys with the wrong kind of value. Both must cost
// only the field concerned, not the whole record.
TEST_F(DeviceModels, FutureKeysAreIgnoredAndWrongTypesReadAsAbsent)
{
    kv::ArchiveWriter account(KVDeviceAccountModel::kClassName);
    account.encodeText(QStringLiteral("userName"), QStringLiteral("dave"));
    account.encodeText(QStringLiteral("ctime"), QStringLiteral("1700000000")); // wrong type
    // The 64 bits are taken over as they are, so -1 is read as the largest quint64.
    account.encodeInt64(QStringLiteral("lastTime"), -1);                       // all bits set
    // A bool is not converted to a number: the field reads as 0, not 1.
    account.encodeBool(QStringLiteral("subtitlesFont"), true);                 // wrong type
    account.encodeText(QStringLiteral("videoHistoryPlayDic"), QStringLiteral("x")); // wrong type
    account.encodeVariant(QStringLiteral("backupPathList"), QVariantList{1, 2});     // wrong type
    // Nothing is in the store for this account, so the password must come back null although the
    // archive contains a text for it.
    account.encodeText(QStringLiteral("userPassword"), QStringLiteral("cleartext")); // never read from archives
    account.encodeText(QStringLiteral("fancyNewSetting"), QStringLiteral("v9"));
    account.encodeObject(QStringLiteral("nestedNewRecord"), kv::ArchiveWriter(QStringLiteral("KVFutureThing")));

    // Goes into the account list below, where its class tag does not match and the element is
    // passed over.
    kv::ArchiveWriter wrongClass(QStringLiteral("KVFutureAccount"));
    wrongClass.encodeText(QStringLiteral("userName"), QStringLiteral("ghost"));

    kv::ArchiveWriter device(KVDeviceInfo::kClassName);
    device.encodeText(QStringLiteral("device_id"), QStringLiteral("future-box"));
    device.encodeInt64(QStringLiteral("ip"), 3232235777); // wrong type
    device.encodeText(QStringLiteral("online"), QStringLiteral("YES")); // wrong type
    device.encodeInt64(QStringLiteral("totalCapacity"), std::numeric_limits<qint64>::min());
    // Integers of another width are accepted, unlike the number written for ip, which should be a
    // text.
    device.encodeInt32(QStringLiteral("availableCapacity"), -7); // narrower integer reads
    device.encodeObjectList(QStringLiteral("deviceAccountList"), {account, wrongClass});
    device.encodeBool(QStringLiteral("isScanLogin"), true);    // session state never comes from archives
    device.encodeBool(QStringLiteral("isInConnecting"), true);
    // Unknown keys of further kinds, a fraction here and a thousand bytes below, must be skipped
    // without upsetting the known ones.
    device.encodeDouble(QStringLiteral("schemaVersion"), 7.5);
    device.encodeData(QStringLiteral("blob"), QByteArray(1000, '\x01'));

    const KVDeviceInfoPtr info = KVDeviceInfo::unarchive(device.toBytes());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->device_id, QStringLiteral("future-box"));
    EXPECT_TRUE(info->ip.isNull());
    EXPECT_FALSE(info->online);
    EXPECT_EQ(info->totalCapacity, std::numeric_limits<qint64>::min());
    EXPECT_EQ(info->availableCapacity, -7);
    EXPECT_FALSE(info->isScanLogin);
    EXPECT_FALSE(info->isInConnecting);
    // Two elements were written and one remains, so a foreign element does not make the whole list
    // fail.
    ASSERT_EQ(info->deviceAccountList.size(), 1) << "an element of another class is skipped";
    const KVDeviceAccountModel &dave = *info->deviceAccountList[0];
    EXPECT_EQ(dave.userName, QStringLiteral("dave"));
    EXPECT_EQ(dave.ctime, 0u);
    // The counterpart of the -1 written above.
    EXPECT_EQ(dave.lastTime, std::numeric_limits<quint64>::max());
    EXPECT_EQ(dave.subtitlesFont, 0);
    EXPECT_TRUE(dave.videoHistoryPlayDic.isEmpty());
    EXPECT_TRUE(dave.backupPathList.isEmpty());
    EXPECT_TRUE(dave.userPassword.isNull());
    // Wrong types and unknown keys pass silently; a log line is expected only when an archive is
    // refused as a whole.
    EXPECT_TRUE(m_log.isEmpty());

    // A list that is not a list reads as empty.
    kv::ArchiveWriter odd(KVDeviceInfo::kClassName);
    // The value under the list's key is a text here. It is not split at the comma, and the device
    // itself still reads.
    odd.encodeText(QStringLiteral("deviceAccountList"), QStringLiteral("alice,bob"));
    const KVDeviceInfoPtr oddInfo = KVDeviceInfo::unarchive(odd.toBytes());
    ASSERT_TRUE(oddInfo);
    EXPECT_TRUE(oddInfo->deviceAccountList.isEmpty());
}

// Archives an account alone, with numbers at the limits of their types, and expects each of them
// back unchanged.
TEST_F(DeviceModels, ExtremeNumbersSurviveTheArchive)
{
    KVDeviceAccountModel account;
    account.userId = std::numeric_limits<qint64>::min();
    account.bucketId = std::numeric_limits<qint64>::max();
    account.hiddenBucketId = -1;
    account.capacity = std::numeric_limits<quint64>::max();
    account.videosubTitlePosiztion = std::numeric_limits<qint64>::min();
    account.subtitlesFont = -25;
    account.videoubTitleSize = -std::numeric_limits<float>::max();
    // Infinity equals itself, so an ordinary comparison works for it after reading.
    account.subtitlsPos = std::numeric_limits<float>::infinity();
    const auto back = KVDeviceAccountModel::unarchive(account.archivedData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->userId, account.userId);
    EXPECT_EQ(back->bucketId, account.bucketId);
    EXPECT_EQ(back->hiddenBucketId, -1);
    EXPECT_EQ(back->capacity, account.capacity);
    EXPECT_EQ(back->videosubTitlePosiztion, account.videosubTitlePosiztion);
    EXPECT_EQ(back->subtitlesFont, -25);
    // An exact comparison instead of EXPECT_FLOAT_EQ, since storing a float must not change it
    // even in the last digit.
    EXPECT_EQ(back->videoubTitleSize, account.videoubTitleSize);
    EXPECT_EQ(back->subtitlsPos, account.subtitlsPos);
}

TEST_F(DeviceModels, SecretKeysOfTrickyNamesDoNotCollide)
{
    // "a/b" on box "x" and "b" on box "x/a" would meet if the parts were joined as they are.
    KVDeviceAccountModel first;
    first.userName = QStringLiteral("a/b");
    KVDeviceAccountModel second;
    second.userName = QStringLiteral("b");
    // Joined plainly with slashes, both keys would contain x/a/b followed by the field name. The
    // parts must be combined so that the borders between them stay visible.
    EXPECT_NE(first.secretKey(QStringLiteral("x"), QStringLiteral("userPassword")),
              second.secretKey(QStringLiteral("x/a"), QStringLiteral("userPassword")));

    first.userPassword = QStringLiteral("one");
    second.userPassword = QStringLiteral("two");
    // An account archived on its own does not know its box, so the box id is passed in; reading
    // needs the same id to find the secrets.
    const QByteArray firstBytes = first.archivedData(QStringLiteral("x"));
    const QByteArray secondBytes = second.archivedData(QStringLiteral("x/a"));
    // Read only after both were archived: with a shared key the first account would now get the
    // text two.
    EXPECT_EQ(KVDeviceAccountModel::unarchive(firstBytes, QStringLiteral("x"))->userPassword, QStringLiteral("one"));
    EXPECT_EQ(KVDeviceAccountModel::unarchive(secondBytes, QStringLiteral("x/a"))->userPassword, QStringLiteral("two"));
    // The bytes are unchanged, but under another box id there is no entry, so the password is
    // null.
    EXPECT_TRUE(KVDeviceAccountModel::unarchive(firstBytes, QStringLiteral("y"))->userPassword.isNull());
}

// A list element of another class is dropped, while an element of the right class with one wrongly
// typed field is kept.
TEST_F(DeviceModels, BackupPathsRoundTripAndSkipForeignElements)
{
    kv::ArchiveWriter path(KVBackupPathModel::kClassName);
    path.encodeText(QStringLiteral("backupPath"), QStringLiteral("/b"));
    path.encodeInt64(QStringLiteral("createTime"), 5); // wrong type
    kv::ArchiveWriter account(KVDeviceAccountModel::kClassName);
    account.encodeObjectList(QStringLiteral("backupPathList"), {path, kv::ArchiveWriter(QStringLiteral("Other"))});
    const auto back = KVDeviceAccountModel::unarchive(account.toBytes());
    ASSERT_TRUE(back);
    // Checked with ASSERT because the lines below index the list.
    ASSERT_EQ(back->backupPathList.size(), 1);
    EXPECT_EQ(back->backupPathList[0]->backupPath, QStringLiteral("/b"));
    // The number 5 is not turned into a text; the field is null as if the key were absent.
    EXPECT_TRUE(back->backupPathList[0]->createTime.isNull());
}

} // namespace
