// The box's web application as the cloud's web host hands it out: its three files, same
// origin as the gateway, and nothing else under "/pcweb/".

#include "sim/box/SimBoxWebApp.h"

#include "tests/support/HttpFetch.h"
#include "tests/support/WorldFixture.h"

#include <gtest/gtest.h>

namespace {

class SimBoxWebAppTest : public kv::test::WorldFixture
{
};

TEST_F(SimBoxWebAppTest, TheWebHostServesThePageItsScriptAndStyle)
{
    const QString cloud = world().cloud().http().baseUrl();
    struct Expected
    {
        const char *path;
        int status;
        const char *contains;
    };
    const Expected expected[] = {
        {"/pcweb/web/myspace?kid=7&port=0&ak=a&deviceId=d&isDeskApp=3", 200, "<script src=\"myspace.js\">"},
        {"/pcweb/web/myspace.js", 200, "window.socketTaskHandle"},
        {"/pcweb/web/myspace.css", 200, "#transfers"},
        {"/pcweb/web/other", 404, ""},
        {"/pcweb/web/myspace/extra", 404, ""},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.path);
        const kv::test::Fetched fetched = kv::test::fetch(cloud + QLatin1String(e.path));
        EXPECT_EQ(fetched.status, e.status);
        EXPECT_TRUE(fetched.body.contains(e.contains));
    }
    // The box itself serves the same files on its own address.
    const kv::test::Fetched onBox = kv::test::fetch(world().box().http().baseUrl() + kv::sim::SimBoxWebApp::kPagePath);
    EXPECT_EQ(onBox.status, 200);
    EXPECT_EQ(onBox.body, kv::test::fetch(cloud + kv::sim::SimBoxWebApp::kPagePath).body);
}

TEST_F(SimBoxWebAppTest, OnlyReadsAreServed)
{
    const kv::test::Fetched posted = kv::test::fetch(world().cloud().http().baseUrl() + kv::sim::SimBoxWebApp::kPagePath,
                                                     {}, QByteArrayLiteral("{}"));
    EXPECT_EQ(posted.status, 405);
}

} // namespace
