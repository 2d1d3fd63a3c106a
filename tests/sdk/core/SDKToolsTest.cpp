/*
 * Checks the helper functions of KVSDKTools by comparing their results with fixed values: JSON
 * conversion, request signing, hashes, text decoding, folders and transfer source paths. It also
 * covers the text a response record prints and the network check, which runs against a local HTTP
 * server. Two settings outlive a single call: the SDK version, which picks the device manager and
 * which the fixture puts back to 0 after each of its tests, and the configured check address,
 * which the last test resets itself. Many expectations separate a null string from an empty one;
 * QString's == treats the two as equal, so isNull() is asked where the difference counts.
 */
#include "config/KVConfig.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sim/common/SimHttpServer.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <thread>

#include <gtest/gtest.h>

class SDKToolsTest : public ::testing::Test
{
protected:
    // The version is static state that the next test would inherit. TearDown also runs after a
    // failed ASSERT, so the reset does not depend on the test reaching its end.
    void TearDown() override { KVSDKTools::setSdkVersion(0); }
};

TEST_F(SDKToolsTest, SingleDeviceManagerFollowsTheVariant)
{
    KVSDKTools::setSdkVersion(0);
    EXPECT_EQ(KVSDKTools::singleDeviceManager(), KVDeviceManager::shareDeviceManager());
    KVSDKTools::setSdkVersion(1);
    KVDeviceManager *pro = KVSDKTools::singleDeviceManager();
    EXPECT_EQ(pro, KVDeviceProManager::shareDeviceManager());
    // Without this line the test would still pass if both accessors handed out one shared object.
    EXPECT_NE(pro, KVDeviceManager::shareDeviceManager());
    // Version 2 has no manager at all, so code calling singleDeviceManager() has to be ready for a
    // null pointer.
    KVSDKTools::setSdkVersion(2);
    EXPECT_EQ(KVSDKTools::singleDeviceManager(), nullptr);
}

TEST_F(SDKToolsTest, ProManagerTurnsUploadDownloadBackOnAtEveryFetch)
{
    // The flag is cleared through one fetch and read through a second one. It is the second fetch
    // that turns it on again, so a false set here does not last.
    KVDeviceProManager::shareDeviceManager()->setIsSupportUploadDownload_networkApi(false);
    EXPECT_TRUE(KVDeviceProManager::shareDeviceManager()->isSupportUploadDownload_networkApi());
}

TEST_F(SDKToolsTest, ConvertToJSONDataEqualsTheBodyBytes)
{
    // The value holds a space, slashes and a letter outside ASCII, where two JSON writers may
    // differ in escaping. The comparisons are made on UTF-8 bytes for that reason.
    const QVariantMap one{{QStringLiteral("path"), QStringLiteral("/a b/ü")}};
    const auto body = KVSDKTools::jsonDictionaryToData(one);
    // This has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(body);
    EXPECT_EQ(KVSDKTools::convertToJSONData(one).toUtf8(), *body);
    EXPECT_TRUE(body->contains('\n')) << "the kit's JSON is pretty-printed";
    EXPECT_FALSE(body->endsWith('\n'));
    EXPECT_EQ(KVSDKTools::dicToJsonString(one).toUtf8(), *body);

    const QVariantMap nested{{QStringLiteral("list"), QVariantList{1, QStringLiteral("x"), QVariantMap{}}},
                             {QStringLiteral("n"), qint64(9007199254740993LL)}};
    EXPECT_EQ(KVSDKTools::convertToJSONData(nested).toUtf8(), *KVSDKTools::jsonDictionaryToData(nested));
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Had the value
    // passed through a double, the text would end in 992.
    EXPECT_TRUE(KVSDKTools::jsonDictionaryToData(nested)->contains("9007199254740993"));
}

TEST_F(SDKToolsTest, JsonEdgeCases)
{
    EXPECT_EQ(KVSDKTools::convertToJSONData(QVariantMap{}), QStringLiteral(""));
    // The comparison above would accept a null string too; this line settles that the result is
    // empty but not null.
    EXPECT_FALSE(KVSDKTools::convertToJSONData(QVariantMap{}).isNull());
    EXPECT_EQ(KVSDKTools::convertToJSONData(QVariantList{}), QStringLiteral(""));
    // Values without a JSON form fail cleanly.
    const QVariantMap bad{{QStringLiteral("when"), QDateTime::currentDateTime()}};
    EXPECT_FALSE(KVSDKTools::jsonDictionaryToData(bad));
    EXPECT_EQ(KVSDKTools::convertToJSONData(bad), QStringLiteral(""));
    // JSON has no literal for NaN, so the whole map is refused and no partial text comes back.
    EXPECT_FALSE(KVSDKTools::jsonDictionaryToData(QVariantMap{{QStringLiteral("x"), qQNaN()}}));
    // A bare string is not accepted at the top level.
    EXPECT_FALSE(KVSDKTools::jsonDictionaryToData(QStringLiteral("fragment")));
    EXPECT_TRUE(KVSDKTools::dicToJsonString(QVariantList{1}).isNull());

    // Four inputs that give no dictionary: no bytes, a root that is an array, text cut off inside
    // an object, and bytes that are not UTF-8.
    EXPECT_FALSE(KVSDKTools::jsonDataToDictionary(QByteArray()));
    EXPECT_FALSE(KVSDKTools::jsonDataToDictionary("[1,2]"));
    EXPECT_FALSE(KVSDKTools::jsonDataToDictionary("{\"a\":"));
    EXPECT_FALSE(KVSDKTools::jsonDataToDictionary("\xff\xfe"));
    // Numbers beyond every width read as the nearest double; beyond a double the text is not JSON.
    const auto huge = KVSDKTools::jsonDataToDictionary("{\"m\":123456789012345678901234567890}");
    ASSERT_TRUE(huge);
    // The number is about 1.23e29, and a double cannot keep its 30 digits, so a lower bound is
    // checked instead of equality.
    EXPECT_GT(huge->value(QStringLiteral("m")).toDouble(), 1e29);
    EXPECT_FALSE(KVSDKTools::jsonDataToDictionary("{\"n\":1e400}"));
    // A JSON null keeps its key, with a value of type Nullptr. A missing key would read as an
    // invalid QVariant, so the two can be told apart.
    EXPECT_EQ(KVSDKTools::jsonDataToDictionary("{\"a\":null}")->value(QStringLiteral("a")).typeId(),
              QMetaType::Nullptr);

    // Unlike jsonDataToDictionary, this function accepts an array as the root, and it reports
    // failure with an invalid QVariant.
    EXPECT_EQ(KVSDKTools::jsonToDictionary(QStringLiteral("[1]")).toList().size(), 1);
    EXPECT_FALSE(KVSDKTools::jsonToDictionary(QStringLiteral("nope")).isValid());
}

// The round counts used here fit timestamp % 99 + 1: 99 gives 0 + 1 = 1, 98 gives 98 + 1 = 99, and
// -1 gives -1 + 1 = 0, since the C++ remainder keeps the sign.
TEST_F(SDKToolsTest, SchemeBSignature)
{
    // Vectors computed independently with a PBKDF2 of another library (HMAC-SHA256, 64
    // bytes), Base64 with "+" -> "-" and "/" -> "_", with the tests' sign prefix "kvtest".
    EXPECT_EQ(KVSDKTools::signRequestParaWithAppSecret(QStringLiteral("s3cr3t"), QStringLiteral("{\"a\":1}"), 1700000000),
              QStringLiteral("Uyo-iLNXfwXX81BUif2IIWokKt4unl3lcqCKvlYx39uQewRyULoe0ySwol8NH889IQhwhMEyf3iNx-uYnGa08A=="));
    // Timestamp 99 uses one round.
    const QString oneRound = KVSDKTools::signRequestParaWithAppSecret(QStringLiteral("s3cr3t"), QString(), 99);
    EXPECT_EQ(oneRound,
              QStringLiteral("_RNZ4xmJjbeoHDq1Dy5sCSPkLsQexkSmBjcdieSMEEdVU4kqkfSVEQsUqPh2iIPgqvn8mCYCXTC5EYthcSm9fA=="));
    // 64 bytes make 88 characters: 63 bytes fill 84, and the last byte takes a group of four that
    // ends in two "=". The padding is kept although the alphabet is the URL form.
    EXPECT_EQ(oneRound.size(), 88);
    EXPECT_TRUE(oneRound.endsWith(QStringLiteral("==")));
    EXPECT_FALSE(oneRound.contains(u'+') || oneRound.contains(u'/'));
    // 98 uses 99 rounds, so it differs from the one-round derivation of the same inputs.
    EXPECT_NE(KVSDKTools::signRequestParaWithAppSecret(QStringLiteral("s3cr3t"), QString(), 98), oneRound);
    // A timestamp that gives no rounds fails with the empty text.
    EXPECT_EQ(KVSDKTools::signRequestParaWithAppSecret(QStringLiteral("s"), QStringLiteral("b"), -1), QStringLiteral(""));
}

TEST_F(SDKToolsTest, HashesAndCodes)
{
    // Both this digest and the HMAC below are widely published test values, so they check the
    // algorithm independently of this code. The hex digits are lower case.
    EXPECT_EQ(KVSDKTools::md5ForString(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(KVSDKTools::hmacSHA256StringWithSecret(QStringLiteral("key"),
                                                     QStringLiteral("The quick brown fox jumps over the lazy dog")),
              QStringLiteral("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"));
    // Key and message count only up to a zero character.
    EXPECT_EQ(KVSDKTools::hmacSHA256DataWithSecret(QString::fromUtf8("key\0tail", 8), QStringLiteral("m")),
              KVSDKTools::hmacSHA256DataWithSecret(QStringLiteral("key"), QStringLiteral("m")));
    // "hé" is the UTF-8 bytes 68 C3 A9, which are exactly one Base64 group, so no padding appears.
    EXPECT_EQ(KVSDKTools::base64EncodeWithString(QStringLiteral("hé")), QStringLiteral("aMOp"));
    EXPECT_TRUE(KVSDKTools::base64EncodeWithString(QString()).isNull());
    // Characters outside the Base64 alphabet are skipped: without the line break and the "!" the
    // text is "aMOp" again.
    EXPECT_EQ(KVSDKTools::base64Dencode(QStringLiteral("aM\nOp!")), QStringLiteral("hé"));
    EXPECT_TRUE(KVSDKTools::base64Dencode(QStringLiteral("/w==")).isNull()); // 0xFF is not UTF-8
    EXPECT_TRUE(KVSDKTools::base64Dencode(QString()).isNull());

    KVSDKTools tools;
    // A value that fits a byte gives two upper-case digits with a leading zero where needed, as 10
    // gives 0A. The rows from 256 up fix the answers outside that range.
    const std::pair<quint16, QString> hex[] = {{0, QStringLiteral("00")},  {10, QStringLiteral("0A")},
                                              {255, QStringLiteral("FF")}, {256, QStringLiteral("160")},
                                              {300, QStringLiteral("")},   {65535, QStringLiteral("")}};
    for (const auto &[number, text] : hex)
        EXPECT_EQ(tools.ToHex(number), text) << number;

    // The result is random, so one draw would prove little. Both limits, 20 and 40, are allowed
    // lengths.
    for (int i = 0; i < 50; ++i) {
        const QString digits = KVSDKTools::randomLarge20Less40LengthString();
        EXPECT_GE(digits.size(), 20);
        EXPECT_LE(digits.size(), 40);
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); }));
    }
    const QString id = KVSDKTools::uuid();
    // 32 hex digits and 4 hyphens make 36, so there are no braces around the identifier.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
}

TEST_F(SDKToolsTest, DmFormatCharKeepsWholeCharactersBeforeACut)
{
    const QByteArray chinese = QStringLiteral("中文").toUtf8(); // 6 bytes
    // Each of the two characters takes 3 bytes. Four bytes hold the first one and the lead byte of
    // the second, and that incomplete rest is dropped.
    EXPECT_EQ(KVSDKTools::dmFormatChar(chinese.left(4).constData()), QStringLiteral("中"));
    EXPECT_EQ(KVSDKTools::dmFormatChar(chinese.constData()), QStringLiteral("中文"));
    EXPECT_EQ(KVSDKTools::dmFormatChar(nullptr), QStringLiteral(""));
    EXPECT_FALSE(KVSDKTools::dmFormatChar(nullptr).isNull());
    EXPECT_EQ(KVSDKTools::dmFormatChar(""), QStringLiteral(""));
    // The first byte is already invalid and no whole character stands before it. That gives null,
    // while empty or null input gives an empty string.
    EXPECT_TRUE(KVSDKTools::dmFormatChar("\xff\x41").isNull());
    EXPECT_EQ(KVSDKTools::dmFormatChar("ok\xc0\xaf"), QStringLiteral("ok")); // overlong "/"
    EXPECT_EQ(KVSDKTools::dmFormatChar("a\xed\xa0\x80"), QStringLiteral("a")); // a surrogate

    // A long text cut at the end: linear, so a megabyte is immediate.
    QByteArray big = chinese.repeated(200000);
    // 200000 repeats of two characters are 400000 characters. Dropping one byte breaks the last of
    // them, which leaves 399999.
    big.chop(1);
    EXPECT_EQ(KVSDKTools::dmFormatChar(big.constData()).size(), 399999);
}

TEST_F(SDKToolsTest, FoldersAreCreatedUnderTheUsersFolders)
{
    const QString download = KVSDKTools::downloadFileDirPath();
    EXPECT_TRUE(download.endsWith(QStringLiteral("korviCloud.documentkorviDownload")));
    EXPECT_TRUE(QFileInfo(download).isDir());
    // The folders really are created on disk, so they must land under the test environment's home.
    EXPECT_TRUE(download.startsWith(kv::test::TestEnvironment::home()));
    EXPECT_TRUE(KVSDKTools::cacheLogDir().endsWith(QStringLiteral("/korviCloud.logCache")));
    EXPECT_TRUE(KVSDKTools::cacheFileDBFolderPath().endsWith(QStringLiteral("/korviCloud.cache/fileList.cache")));
    EXPECT_TRUE(QFileInfo(KVSDKTools::cacheDirPathForOurIpodFile()).isDir());
    // Asking for this path does not create the folder, unlike cacheDirPathForOurIpodFile() above.
    EXPECT_FALSE(QFileInfo::exists(KVSDKTools::cacheDirPath()));
}

TEST_F(SDKToolsTest, TransferSourcePaths)
{
    // The first component names the kind of task, the last one is the file name, and the
    // identifier is what stands between them. An unknown first component gives an empty result.
    EXPECT_EQ(KVSDKTools::srcPathToIdentify(QStringLiteral("BackupTaskAlbum/ID-1/IMG.HEIC")), QStringLiteral("ID-1"));
    EXPECT_EQ(KVSDKTools::srcPathToIdentify(QStringLiteral("NormalTaskAlbum/ID-2/a.jpg")), QStringLiteral("ID-2"));
    EXPECT_EQ(KVSDKTools::srcPathToIdentify(QStringLiteral("Other/ID/a.jpg")), QStringLiteral(""));
    // A trailing "/" is no component: what is dropped is the identifier itself.
    EXPECT_TRUE(KVSDKTools::normalTaskAssetIdentifierWithSrcPath(QStringLiteral("NormalTaskAlbum/ID-2/")).isNull());
    EXPECT_TRUE(KVSDKTools::backupTaskAssetIdentifierWithSrcPath(QStringLiteral("BackupTaskAlbum/ID-2//")).isNull());
    EXPECT_EQ(KVSDKTools::normalTaskAssetIdentifierWithSrcPath(QStringLiteral("NormalTaskAlbum/ID-2/a.jpg/")),
              QStringLiteral("ID-2"));
    EXPECT_TRUE(KVSDKTools::srcPathToIdentify(QStringLiteral("BackupTaskAlbum")).isNull());
    EXPECT_EQ(KVSDKTools::srcPathWithBackupTaskAssetIdentifier(QStringLiteral("X"), QStringLiteral("n.png")),
              QStringLiteral("BackupTaskAlbum/X/n.png"));
    // Without an identifier there is no path at all, rather than one with an empty component in
    // the middle.
    EXPECT_TRUE(KVSDKTools::srcPathWithBackupTaskAssetIdentifier(QString(), QStringLiteral("n")).isNull());
    EXPECT_EQ(KVSDKTools::srcPathWithNormalTaskMediaIdentifier(QStringLiteral("ipod-library://item"),
                                                               QStringLiteral("song.mp3"), 1600000000),
              QStringLiteral("ipod-library://item/1600000000/song.mp3"));
    // Three parts and two parts both answer "a"; a text without "/" has no identifier and gives
    // null.
    EXPECT_EQ(KVSDKTools::normalTaskMediaIdentifierWithSrcPath(QStringLiteral("a/b/c")), QStringLiteral("a"));
    EXPECT_EQ(KVSDKTools::normalTaskMediaIdentifierWithSrcPath(QStringLiteral("a/b")), QStringLiteral("a"));
    EXPECT_TRUE(KVSDKTools::normalTaskMediaIdentifierWithSrcPath(QStringLiteral("ab")).isNull());
}

TEST(Records, NewRecordsAndTheResponseDescription)
{
    KVResponseInfo response;
    // A new record already carries code 0, which is also the code of a successful answer, so a
    // failing path has to set its own code.
    EXPECT_EQ(response.responseCode, 0);
    EXPECT_FALSE(response.responseData.isValid());
    EXPECT_FALSE(response.isResponseFromDelete);
    response.requestCommand = 12;
    response.responseCode = -10001;
    response.responseMessage = QStringLiteral("m");
    response.responseData = QStringLiteral("d");
    EXPECT_EQ(response.description(),
              QStringLiteral("requestCommand = 12, responseCode = -10001, responseMessage = m, responseData = d"));
    // Unset text and unset data both print as "(null)".
    EXPECT_EQ(KVResponseInfo{}.description(),
              QStringLiteral("requestCommand = 0, responseCode = 0, responseMessage = (null), responseData = (null)"));
}

TEST(NetworkChecks, IsNetworkCanUseAnswersFromTheConfiguredAddress)
{
    kv::sim::SimHttpServer server;
    ASSERT_TRUE(server.start());
    server.route("GET", QStringLiteral("/"), [](const kv::sim::HttpRequest &) { return kv::sim::HttpResponse::text("ok"); });
    KVConfig::instance().setValue(QStringLiteral("network/checkUrl"), server.baseUrl() + u'/');
    bool answer = false;
    std::thread worker([&] { answer = KVSDKTools::isNetworkCanUse(); });
    // join() makes the worker's write to answer visible before it is read below.
    worker.join();
    EXPECT_TRUE(answer);

    // An answer of any status means the network carries traffic.
    for (const int status : {204, 404, 500}) {
        server.route("GET", QStringLiteral("/status"),
                     [status](const kv::sim::HttpRequest &) { return kv::sim::HttpResponse::text("", status); });
        KVConfig::instance().setValue(QStringLiteral("network/checkUrl"), server.baseUrl() + QStringLiteral("/status"));
        // Cleared in each round, so that a true left from the round before cannot pass for this
        // one.
        answer = false;
        std::thread check([&] { answer = KVSDKTools::isNetworkCanUse(); });
        check.join();
        EXPECT_TRUE(answer) << status;
    }

    QStringList logged;
    kv::SystemLog::setSink([&](const QString &line) { logged << line; });
    // The configured address now has no listener. answer is still true from the loop, so the false
    // expected below must come from this call.
    server.stop();
    std::thread again([&] { answer = KVSDKTools::isNetworkCanUse(); });
    again.join();
    // The sink refers to the local list, so it has to go before that list does.
    kv::SystemLog::setSink({});
    // Later tests would otherwise check the address of the stopped server.
    KVConfig::instance().reset();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(logged.contains(QStringLiteral("网络不可用")));
}
