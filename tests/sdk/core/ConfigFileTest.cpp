// The client's settings file as KVConfig reads it: sections, comments, quoted values, and
// files that are not the client's.

#include "config/KVConfig.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

class ConfigFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = qgetenv("KV_CONFIG");
        m_path = QDir(kv::test::TestEnvironment::home()).filePath(QStringLiteral("config-test.conf"));
        qputenv("KV_CONFIG", QFile::encodeName(m_path));
    }
    void TearDown() override
    {
        qputenv("KV_CONFIG", m_previous);
        KVConfig::instance().reset();
        QFile::remove(m_path);
    }
    void load(const QByteArray &text)
    {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        KVConfig::instance().reset();
    }

    QByteArray m_previous;
    QString m_path;
};

TEST_F(ConfigFileTest, ReadsSectionsCommentsAndQuotedValues)
{
    load("top=1\r\n"
         "; a comment\n"
         "# another\n"
         "[rest]\n"
         "  postTimeout = 0.25  \n"
         "not a setting\n"
         "=no key\n"
         "[General]\n"
         "plain=2\n"
         "[app]\n"
         "id=\"a, b \\\"c\\\" \\\\ d\"\n"
         "key=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\aQString\\0)\n"
         "[broken\n"
         "after=3\n");
    const KVConfig &config = KVConfig::instance();
    EXPECT_EQ(config.string(QStringLiteral("top")), QStringLiteral("1"));
    EXPECT_EQ(config.number(QStringLiteral("rest/postTimeout")), 0.25);
    EXPECT_EQ(config.string(QStringLiteral("plain")), QStringLiteral("2"));
    EXPECT_EQ(config.appID(), QStringLiteral("a, b \"c\" \\ d"));
    // A typed value is a text like any other: nothing in the file is decoded as data.
    EXPECT_EQ(config.appKey(), QStringLiteral("@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\aQString\\0)"));
    EXPECT_EQ(config.string(QStringLiteral("app/after")), QStringLiteral("3"));
}

TEST_F(ConfigFileTest, AFileTooLargeToBeTheClientsIsIgnored)
{
    load("[app]\nid=mine\n" + QByteArray(1024 * 1024, '#'));
    EXPECT_NE(KVConfig::instance().appID(), QStringLiteral("mine"));
    load("[app]\nid=mine\n");
    EXPECT_EQ(KVConfig::instance().appID(), QStringLiteral("mine"));
}

} // namespace
