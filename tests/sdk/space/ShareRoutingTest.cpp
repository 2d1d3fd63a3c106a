// Where the share manager sends list, create and cancel: by the caller's flags, the box's
// capability flags and the route switch; against the simulated box, cloud and peer engine.

#include "sdk/core/KVLinkShareFile.h"
#include "sdk/space/KVMyShareHandle.h"
#include "sdk/space/KVMyShareManager.h"
#include "sim/cloud/SimCloudShares.h"
#include "tests/sdk/space/SpaceTestSupport.h"

#include <gtest/gtest.h>

namespace {

using kv::test::Road;

// The user id of the command protocol; it must reach the engine and nothing else.
const qint64 kUserId = 4711003;

// Names the call and the flags it is made with, not the place it ends up. List and ListPro are one
// call with the pro flag off or on, as are Create and CreateShare3 with the cloud flag. The four
// cancels are the combinations of two cloud flags: neither, the older, the newer, both.
enum class Op { List, ListPro, Create, CreateShare3, Cancel, CancelShare2, CancelShare3, CancelBoth };

// A row sets at most one of marker and engineOp. Both null means that the route fails and the
// caller gets the command's standard failure.
struct Case
{
    const char *name;
    Op op;
    Road road;
    qint64 command;      // of the route switch
    // Compared as a substring of path and query together, so a row can name the operation without
    // spelling out the parameters that follow it.
    const char *marker;  // the request's address holds it; nullptr when nothing goes out
    const char *engineOp; // the peer engine's operation; nullptr when the engine is not used
};

// Every road of the three operations.
const Case kCases[] = {
    {"pro list goes to the box's REST at once", Op::ListPro, Road::BoxEngine, 186,
     "/cloud/v1/basic/file?opt=get_share_pro", nullptr},
    {"list through the gateway", Op::List, Road::Gateway, 186, "/gateway/api/v1/basic/file/get_share?", nullptr},
    {"list on the box's REST", Op::List, Road::BoxRest, 186, "/cloud/v1/basic/file?opt=get_share", nullptr},
    {"list through the engine", Op::List, Road::BoxEngine, 186, nullptr, "ppcAcquireShareLinkListWithUserId"},
    {"list without a route", Op::List, Road::NoRoute, 186, nullptr, nullptr},
    {"cloud create goes to the share service at once", Op::CreateShare3, Road::NoRoute, 185,
     "/share/api/v2/createShare?accessToken=", nullptr},
    {"create through the gateway", Op::Create, Road::Gateway, 185, "/gateway/api/v1/basic/file/create_share?",
     nullptr},
    {"create on the box's REST", Op::Create, Road::BoxRest, 185, "/cloud/v1/basic/file?opt=create_share", nullptr},
    {"create through the engine", Op::Create, Road::BoxEngine, 185, nullptr, "ppcCreateShareLinkWithFiles"},
    {"create without a route", Op::Create, Road::NoRoute, 185, nullptr, nullptr},
    {"cancel of the newer cloud share", Op::CancelShare3, Road::NoRoute, 187,
     "/share/api/v2/deleteShare?accessToken=", nullptr},
    {"cancel of the older cloud share", Op::CancelShare2, Road::NoRoute, 187,
     "/Share/api/korvi/v1/deleteShare?accessToken=", nullptr},
    {"cancel with both cloud flags takes the newer service", Op::CancelBoth, Road::BoxEngine, 187,
     "/share/api/v2/deleteShare?accessToken=", nullptr},
    {"cancel through the gateway", Op::Cancel, Road::Gateway, 187, "/gateway/api/v1/basic/file/cancel_share?",
     nullptr},
    {"cancel on the box's REST", Op::Cancel, Road::BoxRest, 187, "/cloud/v1/basic/file?opt=cancel_share", nullptr},
    {"cancel through the engine", Op::Cancel, Road::BoxEngine, 187, nullptr, "ppcCancelShareLinkFileWithShareId"},
    {"cancel without a route", Op::Cancel, Road::NoRoute, 187, nullptr, nullptr},
};

class ShareRoutingTest : public kv::test::SpaceFixture, public ::testing::WithParamInterface<Case>
{
protected:
    // A link the box keeps, and keys of the cloud's two share services, for the cancels.
    KVLinkShareFilePtr linkFor(Op op)
    {
        // Runs before the test enters its road, so the share to be cancelled exists whatever route
        // the row then takes. A box share is named by id and address, a cloud share by its key
        // alone.
        auto link = std::make_shared<KVLinkShareFile>();
        if (op == Op::Cancel) {
            const auto kept = world().boxState()->files().addShareLink({QStringLiteral("/a.jpg")},
                                                                         QStringLiteral("kept"), 0, false, 0);
            // A fatal assertion cannot be used in a function that returns a value, so the test
            // goes on after a failure here and the next lines must cope with an empty result.
            EXPECT_TRUE(kept);
            link->shareId = kept ? kept->shareId : 0;
            link->shareUrl = kept ? kept->shareUrl : QString();
        } else if (op == Op::CancelShare2) {
            link->shareKey = world().cloudShares().addOldShare(world().box().deviceId());
        } else {
            // Serves CancelShare3 and CancelBoth. It creates the share through the handle, not
            // through the manager under test, so a fault in the manager's create cannot spoil a
            // cancel row. It also sends a request of its own, which the test clears before it
            // counts.
            const auto created = kv::test::runOnce([&](KVResponseBlock done) {
                KVMyShareHandle::myShareHandle()->dmCreateShareLinkWithFiles(
                    {file(QStringLiteral("/a.jpg"))}, 0, 0, QStringLiteral("c"), {}, true, world().box().deviceId(),
                    0, std::move(done));
            });
            EXPECT_EQ(created.response->responseCode, 0);
            // Falls back to a default share when the create failed, so the test reports the failed
            // expectation and does not read past the end.
            link->shareKey = world().cloudShares().shares().value(0).shareKey;
        }
        return link;
    }

    // Turns a row into its one manager call. The arguments are the same for the operations of a
    // group apart from the flags, so a different destination can only come from the flags or the
    // road.
    void start(KVMyShareManager *shares, Op op, const KVLinkShareFilePtr &link, KVResponseBlock done)
    {
        const QString device = world().box().deviceId();
        switch (op) {
        case Op::List:
        case Op::ListPro:
            shares->dmNasGetShareLinkListWithStartIndex(0, 20, op == Op::ListPro, kUserId, std::move(done));
            return;
        case Op::Create:
        case Op::CreateShare3:
            shares->dmCreateShareLinkWithFiles({file(QStringLiteral("/a.jpg"))}, 1, 0, QStringLiteral("holiday"),
                                               kUserId, op == Op::CreateShare3, device, 3, std::move(done));
            return;
        case Op::Cancel:
        case Op::CancelShare2:
        case Op::CancelShare3:
        case Op::CancelBoth:
            // Cancel gives false and false, CancelShare2 true and false, CancelShare3 false and
            // true, CancelBoth true and true.
            shares->dmCancelShareLinkFile(link, op == Op::CancelShare2 || op == Op::CancelBoth,
                                          op == Op::CancelShare3 || op == Op::CancelBoth, std::move(done));
            return;
        }
    }
};

TEST_P(ShareRoutingTest, GoesWhereTheFlagsSay)
{
    const Case &c = GetParam();
    KVMyShareManager *shares = manager()->myShareManager();
    ASSERT_NE(shares, nullptr);
    const bool cancel = c.op == Op::Cancel || c.op == Op::CancelShare2 || c.op == Op::CancelShare3
        || c.op == Op::CancelBoth;
    // Must come before the two clears below: preparing a newer cloud share sends a create, and the
    // test later expects exactly one request.
    const KVLinkShareFilePtr link = cancel ? linkFor(c.op) : nullptr;
    // Replaces the BoxEngine road that the fixture's SetUp left in place.
    enter(c.road);
    clearRequests();
    sim->clearCalls();

    const auto outcome = kv::test::runOnce([&](KVResponseBlock done) { start(shares, c.op, link, std::move(done)); });
    const KVResponseInfoPtr &answer = outcome.response;

    const QString userIdText = QString::number(kUserId);
    // Stands ahead of the branches, so the user id is looked for in whatever a row sent, in the
    // body as well as in the address.
    for (const kv::sim::HttpRequest &request : allRequests()) {
        EXPECT_FALSE(request.body.contains(userIdText.toUtf8())) << request.target.toStdString();
        EXPECT_FALSE(request.target.contains(userIdText)) << request.target.toStdString();
    }
    // Adds up the three operations and not just the row's own, so a list that wrongly ended in the
    // engine's create would show as well.
    const int engineCalls = sim->callCount(QStringLiteral("ppcAcquireShareLinkListWithUserId"))
        + sim->callCount(QStringLiteral("ppcCreateShareLinkWithFiles"))
        + sim->callCount(QStringLiteral("ppcCancelShareLinkFileWithShareId"));

    if (!c.marker && !c.engineOp) {
        // The standard failure of the command, and nothing sent anywhere.
        EXPECT_EQ(answer->requestCommand, c.command);
        EXPECT_EQ(answer->responseCode, -10001);
        EXPECT_FALSE(answer->responseMessage.isEmpty());
        EXPECT_TRUE(allRequests().isEmpty());
        EXPECT_EQ(engineCalls, 0);
        return;
    }
    EXPECT_EQ(answer->responseCode, 0) << answer->description().toStdString();
    if (c.engineOp) {
        EXPECT_TRUE(allRequests().isEmpty());
        // Fatal, because the arguments of the first call are read next.
        ASSERT_EQ(sim->callCount(QString::fromLatin1(c.engineOp)), 1);
        // The engine takes the user id as argument 0 of the list and as argument 2 of the create.
        // The manager's cancel is not given one, so there is nothing to compare for it.
        if (c.op == Op::List || c.op == Op::Create) {
            const QVariantList arguments = sim->calls(QString::fromLatin1(c.engineOp)).constFirst().arguments;
            const qsizetype userIndex = c.op == Op::List ? 0 : 2;
            EXPECT_EQ(arguments.value(userIndex).toLongLong(), kUserId);
        }
        return;
    }
    EXPECT_EQ(engineCalls, 0);
    // One request over box and cloud together: a second attempt by another route would make it
    // two. Fatal, because the first request is read next.
    ASSERT_EQ(allRequests().size(), 1);
    EXPECT_TRUE(allRequests().constFirst().target.contains(QString::fromLatin1(c.marker)))
        << allRequests().constFirst().target.toStdString();
}

// The tests are named by index, case0 onwards, because the row names hold spaces and punctuation,
// which a test name may not.
INSTANTIATE_TEST_SUITE_P(Roads, ShareRoutingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return "case" + std::to_string(info.index); });

using ShareCancelTest = kv::test::SpaceFixture;

// Both cloud flags: the newer service's address and its list of keys, whatever the road.
TEST_F(ShareCancelTest, BothCloudFlagsCancelByTheListOfKeys)
{
    auto link = std::make_shared<KVLinkShareFile>();
    // A key the cloud never issued. The request is still sent, and the cloud's refusal is what the
    // test expects back.
    link->shareKey = QStringLiteral("csk-none");
    link->shareUrl = QStringLiteral("https://share.simcloud.invalid/s/x");
    const auto outcome = kv::test::runOnce([&](KVResponseBlock done) {
        manager()->myShareManager()->dmCancelShareLinkFile(link, true, true, std::move(done));
    });
    const auto request = recorded(QStringLiteral("/share/api/v2/deleteShare"));
    ASSERT_TRUE(request);
    // The comparison is of the whole object once the box fields are gone, so a stray member such
    // as the link's address would fail it.
    EXPECT_EQ(kv::test::ownMembers(*request), kv::test::json(R"({"shareKeys":["csk-none"]})"));
    // The cloud's own error code reaches the caller unchanged, not replaced by the standard
    // failure -10001.
    EXPECT_EQ(outcome.response->responseCode, kv::sim::SimCloudShares::kErrorNoSuchShare);
}

} // namespace
