/*
 * Resolves numeric hosts and an empty name with the current resolver, so no name server has to
 * answer. A result comes through a callback run by the main event loop, so the tests wait for it,
 * and the handle that resolve returns must be kept until then: dropping it cancels the lookup.
 */
#include "platform/core/MainQueue.h"
#include "platform/core/NameResolver.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

TEST(NameResolverTest, ResolvesNumericAddressesOnTheMainQueue)
{
    struct Case
    {
        const char *host;
        int family;
    };
    for (const Case &c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
        SCOPED_TRACE(c.host);
        std::optional<kv::NameResolver::Result> result;
        bool onMain = false;
        const auto lookup = kv::NameResolver::current().resolve(QString::fromLatin1(c.host), [&](const auto &r) {
            onMain = kv::MainQueue::isMainThread();
            result = r;
        });
        ASSERT_TRUE(lookup);
        ASSERT_TRUE(kv::test::waitUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(onMain);
        EXPECT_EQ(result->error, 0);
        // A numeric host must give one address, not one per socket type.
        ASSERT_EQ(result->addresses.size(), 1u);
        // Each address is the raw bytes of a socket address, whose common header gives the family.
        EXPECT_EQ(reinterpret_cast<const sockaddr *>(result->addresses[0].constData())->sa_family, c.family);
    }
}

TEST(NameResolverTest, AnEmptyNameFailsAndACancelledLookupNeverAnswers)
{
    std::optional<kv::NameResolver::Result> result;
    auto lookup = kv::NameResolver::current().resolve(QString(), [&](const auto &r) { result = r; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return result.has_value(); }));
    EXPECT_NE(result->error, 0);

    bool called = false;
    lookup = kv::NameResolver::current().resolve(QStringLiteral("127.0.0.1"), [&](const auto &) { called = true; });
    lookup.reset();
    // The worker's answer still reaches the main queue and is dropped there; a later lookup's
    // answer comes after it.
    std::optional<kv::NameResolver::Result> later;
    const auto next = kv::NameResolver::current().resolve(QStringLiteral("127.0.0.1"), [&](const auto &r) { later = r; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return later.has_value(); }));
    // Runs whatever is still queued, so that a late answer from the cancelled lookup would show.
    kv::test::drainEvents();
    EXPECT_FALSE(called);
}

} // namespace
