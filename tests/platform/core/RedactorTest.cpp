#include "platform/core/SystemLog.h"

#include <QStringList>

#include <gtest/gtest.h>

TEST(Redactor, HidesSecretValuesAndKeepsTheLineShape)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(R"({"kid" : "abc123", "path" : "/a"})"), QStringLiteral(R"({"kid" : "***", "path" : "/a"})")},
        {QStringLiteral(R"({"ssig":57064,"x":1})"), QStringLiteral(R"({"ssig":***,"x":1})")},
        {QStringLiteral(R"({"userPassword": "p\"w", "name": "n"})"),
         QStringLiteral(R"({"userPassword": "***", "name": "n"})")},
        {QStringLiteral("http://h/x?accessToken=T0K&deviceId=D1"), QStringLiteral("http://h/x?accessToken=***&deviceId=D1")},
        {QStringLiteral("/y?AppId=a&ssig=Zm9v%2B&nonceStr=1"), QStringLiteral("/y?AppId=a&ssig=***&nonceStr=1")},
        {QStringLiteral("url?ak=xyz"), QStringLiteral("url?ak=***")},
        {QStringLiteral("X-API-SIGN: abc=="), QStringLiteral("X-API-SIGN: ***")},
        {QStringLiteral("refreshToken = r1;"), QStringLiteral("refreshToken = ***;")},
        {QStringLiteral(R"({"access_token":"a","refresh_token":"b","verifyCode":"1234","pwd":"x","secret":"s"})"),
         QStringLiteral(R"({"access_token":"***","refresh_token":"***","verifyCode":"***","pwd":"***","secret":"***"})")},
        // Words that merely contain a secret's name stay.
        {QStringLiteral("kidney=1 breakfast=2 akimbo=3"), QStringLiteral("kidney=1 breakfast=2 akimbo=3")},
        {QStringLiteral("no secrets here"), QStringLiteral("no secrets here")},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(kv::Redactor::redact(line), expected) << line.toStdString();
}

TEST(SystemLog, EveryLineIsRedactedBeforeItLeaves)
{
    QStringList lines;
    kv::SystemLog::setSink([&](const QString &line) { lines << line; });
    kv::SystemLog::write(QStringLiteral(R"(body {"kid":"secret-token"})"));
    kv::SystemLog::setSink({});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first(), QStringLiteral(R"(body {"kid":"***"})"));
}
