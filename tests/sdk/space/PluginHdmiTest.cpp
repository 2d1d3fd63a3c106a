// The plug-in gateway and the HDMI output through the simulated cloud gateway, and the
// plug-in answer mappings on their own.

#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVPluginModel.h"
#include "sdk/core/KVPluginTaskModel.h"
#include "sdk/space/KVHDMIHandle.h"
#include "sdk/space/KVPluginHandle.h"
#include "sim/cloud/SimCloudPlugins.h"
#include "tests/sdk/space/SpaceTestSupport.h"

#include <gtest/gtest.h>

namespace {

using kv::test::json;
using kv::test::ownMembers;
using kv::test::Road;
using kv::test::runOnce;

KVPluginHandle *plugins()
{
    return KVPluginHandle::pluginHandle();
}

// Each test runs a call through run(), which supplies the completion block and returns the answer,
// and then checks up to three things: the answer, the request found by recorded(), and what the
// simulated plug-ins hold in world().cloudPlugins(). Simulation and account state changed midway
// stays changed for the rest of that test, so the order of steps inside a test matters.
class PluginHdmiTest : public kv::test::SpaceFixture
{
protected:
    void SetUp() override
    {
        SpaceFixture::SetUp();
        // Runs after the base set-up so that each test begins on the gateway road. A test that
        // needs another road enters it itself, as the address test does with BoxRest.
        enter(Road::Gateway);
    }
    // Smallest row the list test needs. The name is the first four characters of the id, and
    // left(4) returns a shorter id whole, so "a1" is named "a1".
    static QVariantMap row(const QString &id) { return {{QStringLiteral("plugin_id"), id}, {QStringLiteral("name"), id.left(4)}}; }
};

TEST_F(PluginHdmiTest, ListKeepsTheOfferedPluginsInReplyOrder)
{
    // The simulated box's own list: ten, with the three offered ones and one of them again
    // in upper case.
    const auto answer = run([](KVResponseBlock done) { plugins()->getPluginListWithResponseBlock(done); });
    ASSERT_EQ(answer->responseCode, 0);
    const auto kept = answer->responseData.value<QList<KVPluginModelPtr>>();
    // value() gives an empty list when the variant holds another type, so this check catches a
    // wrong type as well as a wrong count. It has to be an ASSERT because the lines below index
    // the list.
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[0]->plugin_id, QStringLiteral("b58a10e8c3414d79ba77cdca4ad3a6a2"));
    EXPECT_EQ(kept[1]->plugin_id, QStringLiteral("244E204B7F03517AB5AB68BF952D38E9"));
    EXPECT_EQ(kept[2]->plugin_id, QStringLiteral("7DB228551936F49A61C6B965886AD840"));
    const KVPluginModel &first = *kept[0];
    EXPECT_EQ(first.name, QStringLiteral("xunlei"));
    EXPECT_EQ(first.display_name, QStringLiteral("XUNLEI"));
    EXPECT_EQ(first.download_url, QStringLiteral("https://plugins.simbox.invalid/xunlei.tar"));
    EXPECT_EQ(first.pc_homepage, QStringLiteral("/plugin/xunlei/pc"));
    EXPECT_EQ(first.phone_homepage, QStringLiteral("/plugin/xunlei/phone"));
    EXPECT_EQ(first.team, QStringLiteral("sim"));
    EXPECT_EQ(first.master_only, 1);
    EXPECT_EQ(first.upgrade_ver, QStringLiteral("1.0.1"));
    EXPECT_EQ(first.version, QStringLiteral("1.0.0"));
    EXPECT_EQ(first.version_code, 100);
    EXPECT_EQ(kept[1]->install_flag, 1);
    EXPECT_EQ(kept[1]->running_flag, 1);
    // isNull() is stricter than comparing with an empty string: QString() == "" is true in Qt, so
    // a comparison would also accept an icon address that was set to "".
    EXPECT_TRUE(first.icon_url.isNull());
    const auto request = recorded(QStringLiteral("/plugin/get_plugin_list"));
    ASSERT_TRUE(request);
    // Whole objects are compared, so an extra member fails the test just as a wrong offset or
    // length does.
    EXPECT_EQ(ownMembers(*request), json(R"({"offset":0,"len":100})"));

    // Ten rows of which two match exactly: those two, in order; the upper-case first id is not one.
    const QStringList ids = {QStringLiteral("B58A10E8C3414D79BA77CDCA4AD3A6A2"), QStringLiteral("a1"),
                             QStringLiteral("7DB228551936F49A61C6B965886AD840"), QStringLiteral("a2"),
                             QStringLiteral("a3"), QStringLiteral("244e204b7f03517ab5ab68bf952d38e9"),
                             QStringLiteral("a4"), QStringLiteral("b58a10e8c3414d79ba77cdca4ad3a6a2"),
                             QStringLiteral("a5"), QStringLiteral("a6")};
    QVariantList rows;
    for (const QString &id : ids)
        rows.append(row(id));
    // Replaces the simulated box's list between two identical calls. The second call must fetch
    // again, since a result kept from the first would still have three rows.
    world().cloudPlugins().setPlugins(rows);
    const auto two = run([](KVResponseBlock done) { plugins()->getPluginListWithResponseBlock(done); })
                         ->responseData.value<QList<KVPluginModelPtr>>();
    // Letter case is tried in both directions. Row 0 is an offered lower-case id in upper case and
    // row 5 an offered upper-case id in lower case, and both are dropped. Only rows 2 and 7 match
    // exactly, which gives two.
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0]->plugin_id, ids[2]);
    EXPECT_EQ(two[1]->plugin_id, ids[7]);
}

TEST_F(PluginHdmiTest, ListAndTaskAnswersThatAreNotLists)
{
    // One hand-made response fed straight to a parser, with no request involved: code and data go
    // in, expectedCode and expectedRows are what must come out.
    struct Case
    {
        const char *name;
        KVResponseInfoPtr (*parse)(const KVResponseInfoPtr &);
        qint64 code;
        QVariant data;
        qint64 expectedCode;
        // Zero differs from -1: it means a valid answer holding an empty list.
        int expectedRows; // -1: no data
    };
    // An id the list filter keeps. When a case built on it yields no data, the filter cannot be
    // the cause.
    const QVariantMap known{{QStringLiteral("plugin_id"), QStringLiteral("b58a10e8c3414d79ba77cdca4ad3a6a2")}};
    // The two parsers differ on a missing list: without "plugin_list" the answer succeeds with no
    // data, without "taskList" it succeeds with an empty list. They agree on the rest: a member of
    // the wrong type turns code 0 into -10001, and a failure keeps its own code and carries no
    // data. In the mixed list of 1, known and "b58a", only the object survives, so one row is
    // expected.
    const Case cases[] = {
        {"no plugin_list", &KVPluginHandle::parsePluginList, 0, QVariantMap(), 0, -1},
        {"data not an object", &KVPluginHandle::parsePluginList, 0, QStringLiteral("x"), 0, -1},
        {"plugin_list not a list", &KVPluginHandle::parsePluginList, 0,
         QVariantMap{{QStringLiteral("plugin_list"), known}}, -10001, -1},
        {"rows that are not objects", &KVPluginHandle::parsePluginList, 0,
         QVariantMap{{QStringLiteral("plugin_list"), QVariantList{1, known, QStringLiteral("b58a")}}}, 0, 1},
        {"failure", &KVPluginHandle::parsePluginList, 10401, QVariantMap{{QStringLiteral("plugin_list"), QVariantList{known}}},
         10401, -1},
        {"no taskList", &KVPluginHandle::parseBaiduTaskList, 0, QVariantMap(), 0, 0},
        {"taskList not a list", &KVPluginHandle::parseBaiduTaskList, 0,
         QVariantMap{{QStringLiteral("taskList"), 3}}, -10001, -1},
        {"task failure", &KVPluginHandle::parseBaiduTaskList, 5, QVariantMap(), 5, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new response for each case, so nothing a parser writes into it can reach the next one.
        auto response = std::make_shared<KVResponseInfo>();
        response->responseCode = c.code;
        response->responseData = c.data;
        const auto parsed = c.parse(response);
        EXPECT_EQ(parsed->responseCode, c.expectedCode);
        // Must come before the row count: an invalid variant also converts to an empty list, so
        // counting could not tell "no data" from "no rows".
        if (c.expectedRows < 0) {
            EXPECT_FALSE(parsed->responseData.isValid());
            continue;
        }
        // The parsers return lists of different model types, and asking a variant for the wrong
        // one gives an empty list. The function pointer therefore picks the type to read.
        const qsizetype rows = c.parse == &KVPluginHandle::parsePluginList
            ? parsed->responseData.value<QList<KVPluginModelPtr>>().size()
            : parsed->responseData.value<QList<KVPluginTaskModelPtr>>().size();
        // Needed for the case expecting 0 rows, where the count alone would also pass on an
        // invalid variant.
        EXPECT_TRUE(parsed->responseData.isValid());
        EXPECT_EQ(rows, c.expectedRows);
    }

    // A list answer without "plugin_list" from the box itself.
    kv::sim::RouteScript empty;
    empty.response = kv::sim::HttpResponse::json(R"({"error_code":0,"data":{}})");
    // Repeats the table's first case through the whole call, from request to parsed answer. The
    // script is set for the route's full path, while recorded() is given just a part of one.
    world().cloud().http().script(QStringLiteral("/gateway/api/v1/basic/plugin/get_plugin_list"), empty);
    const auto answer = run([](KVResponseBlock done) { plugins()->getPluginListWithResponseBlock(done); });
    EXPECT_EQ(answer->responseCode, 0);
    EXPECT_FALSE(answer->responseData.isValid());
}

TEST_F(PluginHdmiTest, BaiduTasksMapTheirFields)
{
    // Several values come in a type other than the one the model holds, so the mapping has to
    // convert: the number 88 becomes the string "88", true becomes 1, and the string "7" becomes
    // the number 7.
    QVariantMap task{{QStringLiteral("taskType"), 3},           {QStringLiteral("taskId"), 88},
                     {QStringLiteral("name"), QStringLiteral("dir")}, {QStringLiteral("path"), QStringLiteral("/baidu/dir")},
                     {QStringLiteral("isDir"), true},           {QStringLiteral("fileType"), 6},
                     {QStringLiteral("status"), 3},             {QStringLiteral("errMsg"), QStringLiteral("quota")},
                     {QStringLiteral("size"), 5000000000.0},    {QStringLiteral("completedSize"), QStringLiteral("7")},
                     {QStringLiteral("speed"), 1024},           {QStringLiteral("completeDate"), QStringLiteral("d")},
                     {QStringLiteral("icon"), QStringLiteral("i")}};
    // The plain string ahead of the task must be skipped without spoiling the row after it, so one
    // task is expected from two entries.
    world().cloudPlugins().setBaiduTasks({QStringLiteral("not a row"), task});
    const auto answer = run([](KVResponseBlock done) { plugins()->getBaiduTaskListWithResponseBlock(done); });
    ASSERT_EQ(answer->responseCode, 0);
    const auto tasks = answer->responseData.value<QList<KVPluginTaskModelPtr>>();
    ASSERT_EQ(tasks.size(), 1);
    const KVPluginTaskModel &t = *tasks[0];
    EXPECT_EQ(t.taskType, 3);
    EXPECT_EQ(t.taskId, QStringLiteral("88"));
    EXPECT_EQ(t.name, QStringLiteral("dir"));
    EXPECT_EQ(t.path, QStringLiteral("/baidu/dir"));
    EXPECT_EQ(t.isDir, 1);
    EXPECT_EQ(t.fileType, 6);
    EXPECT_EQ(t.status, 3);
    EXPECT_EQ(t.errMsg, QStringLiteral("quota"));
    // 5000000000 is above the 32-bit limit of 4294967295. A size cut to 32 bits anywhere on the
    // way would arrive as 705032704.
    EXPECT_EQ(t.size, 5000000000u);
    EXPECT_EQ(t.completedSize, 7u);
    EXPECT_EQ(t.speed, 1024u);
    EXPECT_EQ(t.completeDate, QStringLiteral("d"));
    EXPECT_EQ(t.icon, QStringLiteral("i"));
}

TEST_F(PluginHdmiTest, PluginCallsAndTheirAddresses)
{
    const QString id = QStringLiteral("7DB228551936F49A61C6B965886AD840");
    EXPECT_EQ(run([&](KVResponseBlock done) { plugins()->installPluginWithPluginID(id, done); })->responseCode, 0);
    EXPECT_EQ(run([&](KVResponseBlock done) { plugins()->openPluginWithPluginID(id, done); })->responseCode, 0);
    // Comparing whole lists also shows that opening the plug-in added nothing to the installed
    // ones.
    EXPECT_EQ(world().cloudPlugins().installed(), QStringList{id});
    EXPECT_EQ(world().cloudPlugins().opened(), QStringList{id});
    // Each lambda has a type of its own, and a braced list in a range-for needs one common element
    // type, hence the explicit std::function around each.
    for (const auto &call : {std::function<void(KVResponseBlock)>([](KVResponseBlock d) { plugins()->getXunleiStatusWithResponseBlock(d); }),
                             std::function<void(KVResponseBlock)>([](KVResponseBlock d) { plugins()->getXunleiBindWithResponseBlock(d); }),
                             std::function<void(KVResponseBlock)>([](KVResponseBlock d) { plugins()->getXunleiControlWithResponseBlock(d); }),
                             std::function<void(KVResponseBlock)>([](KVResponseBlock d) { plugins()->getBaiduBindWithResponseBlock(d); })}) {
        const auto answer = run(call);
        EXPECT_EQ(answer->responseCode, 0) << answer->description().toStdString();
        EXPECT_TRUE(kv::objc::isDictionary(answer->responseData));
    }
    // The control call puts nothing of its own in the body; its "justOne=1" travels in the
    // address, as checked further down.
    EXPECT_EQ(ownMembers(*recorded(QStringLiteral("xunlei/control"))), QJsonObject());

    // Missing ids are sent as "".
    for (const char *path : {"plugin/install", "plugin/open"}) {
        // The calls above already sent an install and an open with a real id. Clearing first makes
        // sure that recorded() finds the request of this round.
        clearRequests();
        if (QByteArray(path).endsWith("install"))
            run([](KVResponseBlock done) { plugins()->installPluginWithPluginID(QString(), done); });
        else
            run([](KVResponseBlock done) { plugins()->openPluginWithPluginID(QString(), done); });
        const auto request = recorded(QLatin1String(path));
        ASSERT_TRUE(request) << path;
        // The member must stay in the body as an empty string: leaving it out or sending JSON null
        // would fail the comparison.
        EXPECT_EQ(ownMembers(*request), json(R"({"plugin_id":""})")) << path;
    }

    // Through the gateway "justOne=1" follows the gateway's query; without it, it opens one.
    KVPluginURL *urls = plugins()->pluginURL();
    const QString cloud = world().cloud().http().baseUrl();
    // The token is expected percent-encoded: %2B stands for "+" and %26 for "&". A bare "&" would
    // end the value early and turn the "z" after it into a separate parameter.
    const QString gatewayQuery = QStringLiteral("?accessToken=share-token%2B1%26z&deviceId=") + world().box().deviceId();
    EXPECT_EQ(urls->xunleiBind().toString(),
              cloud + QStringLiteral("/gateway/api/v1/plugin/xunlei/bind") + gatewayQuery + QStringLiteral("&justOne=1"));
    // The task list has a different path layout from the other plug-in addresses and ends with the
    // gateway's query, without "justOne".
    EXPECT_EQ(urls->baiduTaskList().toString(),
              cloud + QStringLiteral("/gateway/api/plugins/baidulinker/v1/appTaskList") + gatewayQuery);
    // The urls object was obtained before this switch and is used again after it, so addresses
    // must be built from the current road at each call, not kept from the first one.
    enter(Road::BoxRest);
    EXPECT_EQ(urls->xunleiControl().toString(), cloud + QStringLiteral("/gateway/api/v1/plugin/xunlei/control?justOne=1"));
    // With neither the gateway's query nor "justOne" to carry, this address has no question mark
    // at all.
    EXPECT_EQ(urls->getPluginList().toString(), cloud + QStringLiteral("/gateway/api/v1/basic/plugin/get_plugin_list"));
}

TEST_F(PluginHdmiTest, WithoutSourceTokenTheBodySaysSo)
{
    // No connection engine, no source token.
    KVPPCEngine::install(nullptr);
    // Precondition for the rest: if a token were still available, the request below would not
    // exercise the missing-token case.
    ASSERT_TRUE(manager()->getSrcToken().isEmpty());
    const auto answer = run([](KVResponseBlock done) { plugins()->getPluginListWithResponseBlock(done); });
    const auto request = recorded(QStringLiteral("/plugin/get_plugin_list"));
    ASSERT_TRUE(request);
    // The member must be present and empty. For an absent key value() returns an undefined value,
    // which does not equal an empty string, so leaving "kid" out would fail here.
    EXPECT_EQ(QJsonDocument::fromJson(request->body).object().value(QStringLiteral("kid")), QJsonValue(QString()));
    // The box refuses a call without its token; the list then carries no data.
    EXPECT_EQ(answer->responseCode, kv::sim::SimCloudPlugins::kErrorSourceToken);
    EXPECT_FALSE(answer->responseData.isValid());
}

TEST_F(PluginHdmiTest, HdmiCallsPassTheirBodies)
{
    KVHDMIHandle *hdmi = KVHDMIHandle::hdmiHandle();
    // Pairs one handle call with the operation name and the exact body the simulation must have
    // received for it.
    struct Case
    {
        std::function<void(KVResponseBlock)> call;
        const char *operation;
        const char *body;
    };
    // A null path is sent as "", as the video and resume rows show, and calls without arguments
    // send an empty object. Seek 12 and angle 90 stay JSON numbers. Operation names do not always
    // follow the method names: reading the voice status is "status", setting it is "switch".
    const Case cases[] = {
        {[&](KVResponseBlock d) { hdmi->hdmi_imageScreenWithPath(QStringLiteral("/a.jpg"), d); }, "image", R"({"path":"/a.jpg"})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_videoScreenWithPath(QString(), 12, d); }, "video", R"({"path":"","seek":12})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_imageRotateWithPath(QStringLiteral("/a.jpg"), 90, d); }, "rotate",
         R"({"path":"/a.jpg","rotate":90})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_quitScreenWithResponseBlock(d); }, "quit", "{}"},
        {[&](KVResponseBlock d) { hdmi->hdmi_getVideoVoiceStatusWithResponseBlock(d); }, "status", "{}"},
        {[&](KVResponseBlock d) { hdmi->hdmi_setVideoVoiceStatus(false, d); }, "switch", R"({"status":false})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_videoInfoWithPath(QStringLiteral("/v.mp4"), d); }, "video_info", R"({"path":"/v.mp4"})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_videoStopWithPath(QStringLiteral("/v.mp4"), d); }, "stop_video", R"({"path":"/v.mp4"})"},
        {[&](KVResponseBlock d) { hdmi->hdmi_videoResumeWithPath(QString(), d); }, "resume_video", R"({"path":""})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        const auto answer = run(c.call);
        EXPECT_EQ(answer->responseCode, 0) << answer->description().toStdString();
        const auto calls = world().cloudPlugins().hdmiCalls();
        // The recorded calls pile up over the loop, so the last one belongs to this case.
        // constLast() must not be used on an empty list, which is why this check stops the test.
        ASSERT_FALSE(calls.isEmpty());
        EXPECT_EQ(calls.constLast().operation, QLatin1String(c.operation));
        EXPECT_EQ(QJsonObject::fromVariantMap(calls.constLast().body), json(c.body));
    }
    // The sound switch sends a JSON boolean, not a number.
    const auto request = recorded(QStringLiteral("/hdmi/switch"));
    ASSERT_TRUE(request);
    EXPECT_TRUE(ownMembers(*request).value(QStringLiteral("status")).isBool());
    // Nine rows, nine recorded calls: no call reached the simulation twice. The count is taken
    // before the refused call below.
    EXPECT_EQ(world().cloudPlugins().hdmiCalls().size(), 9);

    // Without the account's token the gateway refuses; the refusal comes through unchanged.
    KVLoginHandle::loginHandle()->setAccessToken({});
    const auto refused = run([&](KVResponseBlock d) { hdmi->hdmi_quitScreenWithResponseBlock(d); });
    EXPECT_EQ(refused->responseCode, kv::sim::SimCloud::kErrorAccessToken);
}

} // namespace
