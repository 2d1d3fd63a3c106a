// The cloud account records and their secrets.

#include "platform/core/KeyedArchive.h"
#include "platform/core/SecretStore.h"
#include "sdk/account/KVCloudAccountLoginModel.h"
#include "sdk/account/KVCloudAccountModel.h"

#include <gtest/gtest.h>

namespace {

// Archives the two account records to bytes, reads them back, and checks which fields survive and
// where the secrets go. Archiving leaves passwords and tokens out of the bytes and puts them in
// the current secret store; unarchiving joins both halves again. The store must therefore stay
// current from the first archive call to the last read. The last test builds archives by hand to
// show how missing or mistyped keys are read.
class CloudAccountRecordsTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with an empty store and
    // cannot see another's secrets.
    void SetUp() override { kv::SecretStore::setCurrent(&store); }
    // TearDown runs before the fixture's members are destroyed, so the global pointer is cleared
    // while the store still exists.
    void TearDown() override { kv::SecretStore::setCurrent(nullptr); }

    kv::InMemorySecretStore store;
};

TEST_F(CloudAccountRecordsTest, AccountKeepsSixteenFieldsAndItsSecretsOutOfTheArchive)
{
    KVCloudAccountModel model;
    model.accountName = QStringLiteral("13800000000");
    model.accountPassword = QStringLiteral("pa55-word-secret");
    model.areaCode = QStringLiteral("86");
    model.isRemindPassword = true;
    model.isAutoLogin = true;
    model.isLastLoginAccount = true;
    model.refreshToken = QStringLiteral("refresh-token-secret");
    model.userId = QStringLiteral("10001");
    model.nickName = QStringLiteral("nick");
    model.userHeaderPath = QStringLiteral("http://a/b.jpg");
    model.accessToken = QStringLiteral("access-token-secret");
    // Non-zero on purpose: 0 is also what an absent key reads as, so a lost value would go
    // unnoticed. The same goes for the flags set to true here.
    model.lastLoginType = 3;
    model.hasAgreeProtocal = true;
    model.appIsLock = true;
    model.needReStopTask = true;
    auto device = std::make_shared<KVDeviceInfo>();
    device->device_id = QStringLiteral("dev-1");
    device->isLastDevice = true;
    model.deviceList = {device};

    // This call does two things: it returns the bytes and also puts the password and both tokens
    // into the store, the only place they can come back from later.
    const QByteArray bytes = model.archivedData();
    for (const char *secret : {"pa55-word-secret", "refresh-token-secret", "access-token-secret"})
        EXPECT_FALSE(bytes.contains(secret)) << secret;
    // Reading the raw archive shows what was really written, before the model fills in values from
    // the store.
    const auto reader = kv::ArchiveReader::fromBytes(bytes);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->decodeInt64(QStringLiteral("lastLoginType")), 3);
    // The key itself must be absent, so not even an empty placeholder for the token is written.
    EXPECT_FALSE(reader->contains(QStringLiteral("accessToken")));

    const auto back = KVCloudAccountModel::unarchive(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accountName, model.accountName);
    // The bytes were shown above not to contain this text, so it can only have come from the
    // secret store.
    EXPECT_EQ(back->accountPassword, model.accountPassword);
    EXPECT_EQ(back->areaCode, model.areaCode);
    EXPECT_TRUE(back->isRemindPassword);
    EXPECT_TRUE(back->isAutoLogin);
    EXPECT_TRUE(back->isLastLoginAccount);
    EXPECT_EQ(back->refreshToken, model.refreshToken);
    EXPECT_EQ(back->userId, model.userId);
    EXPECT_EQ(back->nickName, model.nickName);
    EXPECT_EQ(back->userHeaderPath, model.userHeaderPath);
    EXPECT_EQ(back->accessToken, model.accessToken);
    EXPECT_EQ(back->lastLoginType, 3u);
    EXPECT_TRUE(back->hasAgreeProtocal);
    EXPECT_TRUE(back->appIsLock);
    EXPECT_TRUE(back->needReStopTask);
    // A fatal check, because indexing an empty list below would be invalid.
    ASSERT_EQ(back->deviceList.size(), 1);
    EXPECT_EQ(back->deviceList[0]->device_id, QStringLiteral("dev-1"));
    EXPECT_TRUE(back->deviceList[0]->isLastDevice);

    // A field set to nil removes its secret.
    model.accessToken = QString();
    // The account name is unchanged, so the store still holds the token from the first archiving
    // until this one. If archiving merely skipped null fields, the old "access-token-secret" would
    // reappear here.
    EXPECT_TRUE(KVCloudAccountModel::unarchive(model.archivedData())->accessToken.isNull());
    // Another account's secrets stay apart, even with a "/" in its name.
    model.accountName = QStringLiteral("13800000000/accessToken");
    // If name and field were simply joined by a slash, this name could be mistaken for the access
    // token entry of account 13800000000. Archiving again stores the password for the new name,
    // and it must be found there.
    EXPECT_NE(KVCloudAccountModel::unarchive(model.archivedData())->accountPassword, QString());
    // The slash count pins the layout of the key when an argument has a slash of its own. Changing
    // the layout would leave secrets that were stored under the old keys unfound.
    EXPECT_EQ(KVCloudAccountModel::secretKey(QStringLiteral("a/b"), QStringLiteral("x")).count(u'/'), 2);
}

TEST_F(CloudAccountRecordsTest, LoginModelArchivesEightTextsAndThreeIntegers)
{
    KVCloudAccountLoginModel model;
    model.areaCode = QStringLiteral("+86");
    model.areaName = QStringLiteral("China");
    model.userName = QStringLiteral("13800000000");
    model.password = QStringLiteral("pw-secret");
    model.pin = QStringLiteral("pin-secret");
    model.pinType = QStringLiteral("13");
    model.imageCode = QStringLiteral("abcd");
    model.cookie = QStringLiteral("session=cookie-secret");
    model.loginType = 1;
    model.emailPinLanguage = 2;
    // A negative value, to show that the sign survives the archive.
    model.authorizeType = -3;
    // The five texts from here on and the terminal info are set only so that their absence after
    // the round trip means something: they belong to the model but not to its archive.
    model.accessToken = QStringLiteral("a");
    model.refreshToken = QStringLiteral("r");
    model.wxOpenId = QStringLiteral("w");
    model.appleLoginSessionId = QStringLiteral("s");
    model.clientId = QStringLiteral("c");
    model.terminalInfo = std::make_shared<KVTerminalInfo>();

    // Password, pin and cookie are the secrets of this record. They must be missing from the bytes
    // and still return through the store, as the comparisons below require.
    const QByteArray bytes = model.archivedData();
    for (const char *secret : {"pw-secret", "pin-secret", "cookie-secret"})
        EXPECT_FALSE(bytes.contains(secret)) << secret;
    const auto back = KVCloudAccountLoginModel::unarchive(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->areaCode, model.areaCode);
    EXPECT_EQ(back->areaName, model.areaName);
    EXPECT_EQ(back->userName, model.userName);
    EXPECT_EQ(back->password, model.password);
    EXPECT_EQ(back->pin, model.pin);
    EXPECT_EQ(back->pinType, model.pinType);
    EXPECT_EQ(back->imageCode, model.imageCode);
    EXPECT_EQ(back->cookie, model.cookie);
    EXPECT_EQ(back->loginType, 1);
    EXPECT_EQ(back->emailPinLanguage, 2);
    EXPECT_EQ(back->authorizeType, -3);
    // These were non-null before archiving, so null here proves they were not kept, in the bytes
    // or in the store.
    EXPECT_TRUE(back->accessToken.isNull());
    EXPECT_TRUE(back->refreshToken.isNull());
    EXPECT_TRUE(back->wxOpenId.isNull());
    EXPECT_TRUE(back->appleLoginSessionId.isNull());
    EXPECT_TRUE(back->clientId.isNull());
    EXPECT_FALSE(back->terminalInfo);
}

TEST_F(CloudAccountRecordsTest, MissingUnknownAndMistypedKeysReadAsAbsent)
{
    // The archive is written by hand under the model's class name; without that name unarchive
    // would refuse it before looking at any key.
    kv::ArchiveWriter account(KVCloudAccountModel::kClassName);
    account.encodeText(QStringLiteral("unknownKey"), QStringLiteral("x"));
    account.encodeText(QStringLiteral("isAutoLogin"), QStringLiteral("YES")); // a text where a flag belongs
    account.encodeBool(QStringLiteral("userId"), true);                        // a flag where a text belongs
    account.encodeText(QStringLiteral("lastLoginType"), QStringLiteral("3"));
    account.encodeText(QStringLiteral("deviceList"), QStringLiteral("not a list"));
    const auto model = KVCloudAccountModel::unarchive(account.toBytes());
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->accountName.isNull());
    EXPECT_TRUE(model->userId.isNull());
    EXPECT_FALSE(model->isAutoLogin);
    // The text "3" is not converted to the number 3: a wrong type reads like a missing key and
    // gives the default 0.
    EXPECT_EQ(model->lastLoginType, 0u);
    // A text in place of the list gives an empty list, and the record as a whole is still
    // returned.
    EXPECT_TRUE(model->deviceList.isEmpty());
    EXPECT_TRUE(model->accessToken.isNull());

    // This archive serves twice: first for its own mistyped key, then as the archive of another
    // class for the account model.
    kv::ArchiveWriter login(KVCloudAccountLoginModel::kClassName);
    login.encodeText(QStringLiteral("loginType"), QStringLiteral("1"));
    const auto loginModel = KVCloudAccountLoginModel::unarchive(login.toBytes());
    ASSERT_TRUE(loginModel);
    EXPECT_EQ(loginModel->loginType, 0);
    EXPECT_TRUE(loginModel->userName.isNull());
    EXPECT_TRUE(loginModel->password.isNull());

    // Another class, corrupt bytes and nothing at all give no record.
    EXPECT_FALSE(KVCloudAccountModel::unarchive(login.toBytes()));
    // The refusal works in both directions: a well-formed archive is rejected when its class name
    // belongs to the other record.
    EXPECT_FALSE(KVCloudAccountLoginModel::unarchive(account.toBytes()));
    // The length 9 covers the two leading bytes and the seven letters of "garbage", without the
    // literal's terminator.
    EXPECT_FALSE(KVCloudAccountModel::unarchive(QByteArray("\xa1\x01garbage", 9)));
    EXPECT_FALSE(KVCloudAccountLoginModel::unarchive(QByteArray()));
}

} // namespace
