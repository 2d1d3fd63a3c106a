#include "platform/core/IcmpSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

TEST(IcmpSocketTest, OpensTheKindThisMachineAllowsWithTheAskedIdentifier)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        int error = 0;
        QString reason;
        const auto first = kv::IcmpSocket::open(family, 0x4B56, error, reason);
        if (!first) {
            EXPECT_FALSE(reason.isEmpty());
            if (qEnvironmentVariable("CI") == QLatin1String("true")) {
                ADD_FAILURE() << "CI must be able to open an ICMP socket: " << reason.toStdString();
                continue;
            }
            GTEST_SKIP() << reason.toStdString();
        }
        if (first->kind() == kv::IcmpSocket::Kind::Raw) {
            EXPECT_EQ(first->systemIdentifier(), 0);
            continue;
        }
        // A datagram socket carries the identifier asked for. Whether a second socket may
        // share it depends on the kernel; where it may not, the kernel gives one of its own.
        EXPECT_EQ(first->systemIdentifier(), 0x4B56);
        const auto second = kv::IcmpSocket::open(family, 0x4B56, error, reason);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind(), kv::IcmpSocket::Kind::Datagram);
        EXPECT_NE(second->systemIdentifier(), 0);
    }
}

TEST(IcmpSocketTest, RefusesOtherFamilies)
{
    int error = 0;
    QString reason;
    EXPECT_FALSE(kv::IcmpSocket::open(AF_UNIX, 1, error, reason));
    EXPECT_EQ(error, EPROTONOSUPPORT);
}

} // namespace
