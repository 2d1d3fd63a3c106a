#include "app/utilities/KVFunctionTools.h"

#include "platform/core/UserDefaults.h"

#include <gtest/gtest.h>

namespace {

class FunctionToolsStallWords : public ::testing::Test
{
protected:
    void TearDown() override { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    static void useLanguage(const QString &tag)
    {
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{tag});
    }
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
};

// A transfer the service let go for moving too little is said as such, in either language,
// with what takes it up again: not as an unknown download error.
TEST_F(FunctionToolsStallWords, ATransferThatStalledIsSaidWithWhatTakesItUpAgain)
{
    const struct
    {
        const char *language;
        const char *text;
    } cases[] = {
        {"en", "the transfer made almost no progress and gave its place to the next; Retry takes it up again"},
        {"zh-Hans", "传输长时间几乎没有进展，已让位给下一个任务；点击“重试”可重新开始"},
    };
    for (const auto &c : cases) {
        useLanguage(QLatin1String(c.language));
        EXPECT_EQ(tools.transferFailureText(10331, QStringLiteral("/home/ann/Downloads")), QString::fromUtf8(c.text))
            << c.language;
    }
}

} // namespace
