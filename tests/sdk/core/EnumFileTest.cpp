#include "platform/core/MainQueue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CountingListener : public KVDeviceListenDelegate
{
public:
    CountingListener() : KVDeviceListenDelegate({Operation::deviceManagerResponseCode}) {}
    void deviceManagerResponseCode(qint64 code) override
    {
        codes.push_back(code);
        if (!kv::MainQueue::isMainThread())
            ++offMainThread;
    }
    std::vector<qint64> codes;
    std::atomic<int> offMainThread{0};
};

class EnumFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KVSDKTools::setSdkVersion(0);
        manager()->setErrorCodeList({});
        manager()->setLanguageFlagBlock({});
        manager()->setDelegate(listener);
    }
    void TearDown() override
    {
        manager()->setErrorCodeList({});
        manager()->setLanguageFlagBlock({});
        manager()->setDelegate(nullptr);
    }
    static KVDeviceManager *manager() { return KVDeviceManager::shareDeviceManager(); }

    std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
};

QVariantMap row(const QVariant &code, const QString &cn, const QString &en)
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("err_msg_cn"), cn}, {QStringLiteral("err_msg_en"), en}};
}

TEST_F(EnumFileTest, FallbacksWithoutTableOrLanguage)
{
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(-100000), QStringLiteral(""));
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(-100000), QStringLiteral(""));
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(10001), QStringLiteral("Unknow Error 10001"));
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(-10006), QStringLiteral("Unknow Error -10006"));
    manager()->setLanguageFlagBlock([] { return QStringLiteral("zh-Hant"); });
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(5), QStringLiteral("未知错误 5"));
    manager()->setLanguageFlagBlock([] { return QString(); });
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(5), QStringLiteral("Unknow Error 5"));
    EXPECT_TRUE(listener->codes.empty());
}

TEST_F(EnumFileTest, TableLookupFirstRowWinsAndLanguagePicksTheColumn)
{
    manager()->setErrorCodeList({
        QVariantMap{{QStringLiteral("err_msg_en"), QStringLiteral("no code")}},
        row(QStringLiteral("10100"), QStringLiteral("中"), QStringLiteral("listener row")),
        row(7, QStringLiteral("七"), QStringLiteral("seven")),
        row(7, QStringLiteral("七七"), QStringLiteral("second seven")),
        row(QStringLiteral("8abc"), QStringLiteral("八"), QStringLiteral("eight")),
        QVariantMap{{QStringLiteral("code"), 9}},
    });
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(7), QStringLiteral("seven"));
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(8), QStringLiteral("eight"));
    EXPECT_TRUE(KVEnumFile::kv_errMsgFromErrCode(9).isNull()); // a row without the message
    manager()->setLanguageFlagBlock([] { return QStringLiteral("zh_CN"); });
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(7), QStringLiteral("七"));

    // The listener codes skip the table, tell the listener once and answer the fallback.
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(10100), QStringLiteral("未知错误 10100"));
    EXPECT_EQ(listener->codes, std::vector<qint64>{10100});
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(10100), QStringLiteral("中"));
    EXPECT_EQ(listener->codes.size(), 1u);
}

TEST_F(EnumFileTest, EveryListenerCodeTellsTheListener)
{
    const std::vector<qint64> codes{91002, 10100, 10285, 15000, 30005, 30006, 30007, 30008, 101300, 101301};
    for (qint64 code : codes)
        EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(code), QStringLiteral("Unknow Error %1").arg(code));
    EXPECT_EQ(listener->codes, codes);
    manager()->setDelegate(nullptr);
    EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(15000), QStringLiteral("Unknow Error 15000"));
}

TEST_F(EnumFileTest, ListenerIsToldOnTheMainThreadWhenTheCodeComesFromAWorker)
{
    std::thread worker([] { EXPECT_EQ(KVEnumFile::kv_errMsgFromErrCode(15000), QStringLiteral("Unknow Error 15000")); });
    worker.join();
    ASSERT_TRUE(kv::test::waitUntil([&] { return listener->codes.size() == 1; }));
    EXPECT_EQ(listener->offMainThread.load(), 0);
}

TEST(EnumFileTables, RecordKeysAndTaskTexts)
{
    EXPECT_EQ(KVEnumFile::dmNasRecordKeyWithType(0), QStringLiteral("DL_Set_Button_Upload"));
    EXPECT_EQ(KVEnumFile::dmNasRecordKeyWithType(9), QStringLiteral("DL_Set_Segment_Backup"));
    EXPECT_EQ(KVEnumFile::dmNasRecordKeyWithType(-1), QStringLiteral("error"));
    EXPECT_EQ(KVEnumFile::dmNasRecordKeyWithType(10), QStringLiteral("error"));
    EXPECT_EQ(KVEnumFile::kv_taskResponseCode(-10001), QStringLiteral("未开启任务调度"));
    EXPECT_EQ(KVEnumFile::kv_taskResponseCode(100027), QStringLiteral("DL_Toast_Fat32_Upload_More_Than4g"));
    EXPECT_EQ(KVEnumFile::kv_taskResponseCode(12), QStringLiteral("遇到一个未知错误 12"));
    EXPECT_EQ(KVEnumFile::kv_taskResponseCode(-3), QStringLiteral("遇到一个未知错误 -3"));
}

} // namespace
