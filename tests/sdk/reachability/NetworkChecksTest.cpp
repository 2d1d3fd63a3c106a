#include "config/KVConfig.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/support/ReachabilityFakes.h"

#include <QMutex>
#include <QStringList>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

class NetworkChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kv::test::FakeReachabilitySource::install();
        // A numeric host resolves to IPv4 only, so the background IPv6 check ends at once.
        KVConfig::instance().setValue(QStringLiteral("network/ipv6ProbeHost"), QStringLiteral("127.0.0.1"));
        // The background checks log from pool threads while the test thread does.
        kv::SystemLog::setSink([this](const QString &line) {
            QMutexLocker locker(&m_loggedMutex);
            m_logged << line;
        });
    }
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        kv::SystemLog::setSink({});
        kv::test::FakeReachabilitySource::uninstall();
        KVConfig::instance().reset();
    }
    QStringList logged() const
    {
        QMutexLocker locker(&m_loggedMutex);
        return m_logged;
    }

private:
    mutable QMutex m_loggedMutex;
    QStringList m_logged;
};

TEST_F(NetworkChecksTest, NetworkEnabledNeedsReachableWithoutAConnectionRequired)
{
    auto &source = kv::test::FakeReachabilitySource::instance();
    const std::pair<quint32, bool> cases[] = {{0x2, true}, {0x6, false}, {0x0, false}, {0x20002, true}};
    for (const auto &[flags, expected] : cases) {
        source.initialFlags = flags;
        EXPECT_EQ(KVSDKTools::networkEnabled(), expected) << flags;
        QThreadPool::globalInstance()->waitForDone(); // the background IPv6 check reads the source too
    }
    source.failGetFlags = true;
    EXPECT_FALSE(KVSDKTools::networkEnabled());
    QThreadPool::globalInstance()->waitForDone();
    source.failGetFlags = false;
    EXPECT_TRUE(logged().contains(QStringLiteral("Error. Could not recover network reachability flags")));
}

TEST_F(NetworkChecksTest, Ipv6ProbeOfAnIpv4OnlyHostIsFalse)
{
    EXPECT_FALSE(KVSDKTools::determineIsIpv6());
    // Each address found is logged by its host name (a reverse lookup).
    EXPECT_FALSE(logged().filter(QStringLiteral("hostname: ")).isEmpty()) << logged().join(u'|').toStdString();
}

} // namespace
