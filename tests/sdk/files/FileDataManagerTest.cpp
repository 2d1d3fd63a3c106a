// The file data manager against the simulated world: routing by the box's flags and the
// route switch, cancels, file addresses (built locally or asked of the box, then fetched),
// cloud deletes with their polls and engine deletes with their progress.

#include "platform/core/NotificationCenter.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sim/box/SimBoxFiles.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/HttpFetch.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using kv::test::runOnce;

using kv::test::Fetched;
using kv::test::fetch;

// Lets the event loop run for a while, so answers that should not come have had their chance.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Adds the data manager and the id of the box's first space to the shared world. The members are
// public because the lambdas in the routing table, which lie outside the class, use fileAt(),
// bucket and nextFolder through a reference.
class FileDataManagerTest : public kv::test::FilesWorld
{
public:
    // The base class goes first, as manager() and world() depend on it. A null data manager ends
    // the set-up before the bucket is read.
    void SetUp() override
    {
        FilesWorld::SetUp();
        files = manager()->normalDataManager();
        ASSERT_NE(files, nullptr);
        bucket = world().boxState()->spaces().value(0).bucketId;
    }

    kv::test::Outcome addresses(const QStringList &paths, qint64 type)
    {
        return runOnce([&](KVResponseBlock done) { files->acquireFileHttpPathsWithOriginPaths(paths, type, done); });
    }
    // The reply maps each path to its address. A path missing from the map gives an empty string,
    // so the caller's own comparison fails as well.
    QString addressOf(const QString &path, qint64 type)
    {
        const auto outcome = addresses({path}, type);
        EXPECT_EQ(outcome.response->responseCode, 0) << path.toStdString() << " type " << type;
        return outcome.response->responseData.toMap().value(path).toString();
    }
    // The name is what follows the last slash: "/Photos/a.jpg" gives "a.jpg" and "/" gives an
    // empty name. Without a slash lastIndexOf() returns -1, mid() starts at 0 and the whole path
    // is the name.
    KVFileInfoPtr fileAt(const QString &path)
    {
        auto file = std::make_shared<KVFileInfo>();
        file->path = path;
        file->name = path.mid(path.lastIndexOf(u'/') + 1);
        file->bucketId = bucket;
        return file;
    }
    // Looks at the box's own state instead of asking through the SDK, so a delete is checked apart
    // from what its answers claim.
    bool onBox(const QString &path) { return world().boxState()->files().entry(path).has_value(); }

    // Borrowed from the manager; the fixture does not delete it.
    KVNormalDataManager *files = nullptr;
    qint64 bucket = 0;
    // The routing test calls mkdir several times on one box, so each call takes the next number
    // and asks for a folder not used before.
    int nextFolder = 0;
};

TEST_F(FileDataManagerTest, TheAccessorNeedsAStartedServiceAndABox)
{
    // Stopping the service hides the data manager but does not replace it: after the restart the
    // accessor returns the same pointer that SetUp() stored.
    manager()->setPrivateServiceIsStart(false);
    EXPECT_EQ(manager()->normalDataManager(), nullptr);
    manager()->setPrivateServiceIsStart(true);
    EXPECT_EQ(manager()->normalDataManager(), files);
    EXPECT_EQ(files->sendEngine(), manager()->connectEngine());
}

// ---- routing

struct Entry
{
    const char *name;
    // Expected as requestCommand in the reply when the route switch fails.
    qint64 code;
    bool engineForm;      // shapes A and A2 have one; B does not
    // Left empty where engineForm is false; the test then does not look it up.
    const char *engineOp; // what the simulated engine records
    // Searched for as part of the request target, so it has to occur in the gateway's address as
    // well as in the box's.
    const char *restOp;   // the REST operation the box records
    // Gets the fixture besides the manager because some calls need its bucket, fileAt() or folder
    // counter.
    std::function<void(FileDataManagerTest &, KVNormalDataManager *, KVResponseBlock)> call;
};

// One row for each routed call. The test expects code 0 on every route that works, so the
// arguments have to suit the simulated box, such as a folder that exists there.
std::vector<Entry> entries()
{
    return {
        {"directory", 61, true, "ppcAcquireFileListWithPathPullRefresh", "get_list",
         [](FileDataManagerTest &t, KVNormalDataManager *m, KVResponseBlock d) {
             m->dmNasGetFileListWithPath(QStringLiteral("/Photos"), t.bucket, 0, 30, 0, false, d);
         }},
        {"condition", 134, true, "ppcAcquireFileListByCondtion", "get_condition_list",
         [](FileDataManagerTest &, KVNormalDataManager *m, KVResponseBlock d) {
             m->getConditionListWithTypes(3, QVariantList(), 0, QVariantList(), 0, 0, 30, d);
         }},
        {"exist", 843, true, "ppcJudgeFileExistWithPath", "is_exist",
         [](FileDataManagerTest &t, KVNormalDataManager *m, KVResponseBlock d) {
             m->dmFileExistWithFileModle(t.fileAt(QStringLiteral("/notes.txt")), d);
         }},
        {"mkdir", 62, true, "ppcCreateFileWithPath", "mkdir",
         [](FileDataManagerTest &t, KVNormalDataManager *m, KVResponseBlock d) {
             m->dmCreateFileWithFileInfo(t.fileAt(QStringLiteral("/Fresh") + QString::number(t.nextFolder++)), d);
         }},
        {"dates", 381, true, "ppcAcquirePicDateWithYear", "get_date_list",
         [](FileDataManagerTest &, KVNormalDataManager *m, KVResponseBlock d) { m->getDateListWithYear(2024, 1, 0, 10, d); }},
        {"albums", 100, true, "ppcAcquireFolderListWithFileType", "get_album_list",
         [](FileDataManagerTest &, KVNormalDataManager *m, KVResponseBlock d) {
             m->getAlbumListWithChildCount(2, 0, 30, 0, false, 0, d);
         }},
        {"type list", 186, true, "ppcAcquireFileListWithPathFileType", "get_type_list_pro",
         [](FileDataManagerTest &t, KVNormalDataManager *m, KVResponseBlock d) {
             m->getTypeListWithPath(QStringLiteral("/"), t.bucket, 0, 30, 0, true, d);
         }},
        {"gps", 121213, false, "", "get_gps_list",
         [](FileDataManagerTest &, KVNormalDataManager *m, KVResponseBlock d) {
             m->getGpsListWithStartLatitude(1, 2, 3, 4, 0, 30, d);
         }},
        {"hide", 121214, false, "", "hide_album_list",
         [](FileDataManagerTest &, KVNormalDataManager *m, KVResponseBlock d) {
             m->hideAlbumList(QStringList{QStringLiteral("/Photos")}, false, d);
         }},
    };
}

TEST_F(FileDataManagerTest, EntriesGoWhereTheBoxAndTheSwitchSay)
{
    // Gateway means REST through the cloud and LanRest means REST at the box. LanEngine means the
    // engine, or REST at the box for entries without an engine form. In SwitchFails the box has no
    // usable address, and neither side may be called.
    enum class Case { Gateway, LanRest, LanEngine, SwitchFails };
    for (const Entry &entry : entries()) {
        for (Case c : {Case::Gateway, Case::LanRest, Case::LanEngine, Case::SwitchFails}) {
            SCOPED_TRACE(std::string(entry.name) + " case " + std::to_string(int(c)));
            // Kept so that the end of the pass can put the device back after unreachableBox();
            // otherwise the next case would start without a route.
            const auto box = manager()->currentConnectDevice();
            // Both flags are set in every pass, so nothing carries over from the one before.
            // LanEngine and SwitchFails have both off and differ just in whether the box can be
            // reached.
            manager()->setIsSupportNetworkApi(c == Case::Gateway);
            manager()->setIsResetApi(c == Case::LanRest);
            // A gateway box needs no route: without an address a switch would fail.
            if (c == Case::Gateway || c == Case::SwitchFails)
                unreachableBox();
            // The engine and both servers keep their logs across passes. Without clearing them, a
            // call from an earlier case would be counted here.
            sim->clearCalls();
            world().box().http().clearRequests();
            world().cloud().http().clearRequests();

            const auto outcome = runOnce([&](KVResponseBlock d) { entry.call(*this, files, d); });
            // "gps" and "hide" have no engine form, so for them the LanEngine case expects a REST
            // request at the box.
            const bool toEngine = c == Case::LanEngine && entry.engineForm;
            // Gateway requests are recorded by the cloud, those of the other three cases by the
            // box.
            const auto rest = c == Case::Gateway ? world().cloud().http().requests() : world().box().http().requests();
            const bool restSent = std::any_of(rest.begin(), rest.end(), [&](const auto &r) {
                return r.target.contains(QLatin1String(entry.restOp));
            });
            if (c == Case::SwitchFails) {
                // The failure comes back through the same block and carries the entry's own
                // command code, so a caller can tell which request it belongs to.
                EXPECT_EQ(outcome.response->responseCode, -10001);
                EXPECT_EQ(outcome.response->requestCommand, entry.code);
                EXPECT_FALSE(restSent);
            } else {
                EXPECT_EQ(outcome.response->responseCode, 0);
                // A working entry takes one way or the other: REST exactly when the engine is not
                // expected.
                EXPECT_EQ(restSent, !toEngine);
            }
            // toEngine is false for SwitchFails too, so this also checks that a failed switch does
            // not fall through to the engine.
            if (entry.engineForm) {
                EXPECT_EQ(sim->callCount(QLatin1String(entry.engineOp)), toEngine ? 1 : 0);
            }
            manager()->setCurrentConnectDevice(box);
        }
    }
}

TEST_F(FileDataManagerTest, AttributesFollowTheDetailFlagAndTheSecretSpace)
{
    auto file = fileAt(QStringLiteral("/notes.txt"));
    const auto box = manager()->currentConnectDevice();
    // The detail call goes to REST even where other calls would take the engine.
    auto outcome = runOnce([&](KVResponseBlock d) { files->getFileAttributeWithPath(file, 0, true, d); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(sent(QStringLiteral("opt=get_attr")).size(), 1);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireFileAttributeWithPath")), 0);
    // Without the detail flag the call needs a route first, so an unreachable box ends it with
    // command 851.
    unreachableBox();
    outcome = runOnce([&](KVResponseBlock d) { files->getFileAttributeWithPath(file, 0, false, d); });
    EXPECT_EQ(outcome.response->requestCommand, 851);
    EXPECT_EQ(outcome.response->responseCode, -10001);

    manager()->setCurrentConnectDevice(box);
    // This flag sends ordinary files to REST. The engine call that follows is therefore due to the
    // secret mark alone.
    manager()->setIsResetApi(true);
    file->isDeviceSecretFile = true;
    sim->clearCalls();
    outcome = runOnce([&](KVResponseBlock d) { files->getFileAttributeWithPath(file, 0, false, d); });
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireFileAttributeWithPath")), 1); // a secret file: the engine
    // The same file without the mark goes to REST. Its operation is get_file_attr, while the
    // detail call above used get_attr; neither search text contains the other, so the two counts
    // stay apart.
    file->isDeviceSecretFile = false;
    outcome = runOnce([&](KVResponseBlock d) { files->getFileAttributeWithPath(file, 0, false, d); });
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(sent(QStringLiteral("opt=get_file_attr")).size(), 1);
}

TEST_F(FileDataManagerTest, CancelFlagsMustBeDecimal32BitNumbers)
{
    using Cancel = std::function<void(KVNormalDataManager *, const QString &, KVResponseBlock)>;
    // Each row holds the command code of the reply, the engine operation that must or must not
    // run, and the call itself. All three calls take the task flag as text and hand it to the
    // engine as a number.
    const struct { qint64 code; const char *engineOp; Cancel cancel; } cancels[] = {
        {845, "ppcCancelSearchFileWithTaskFlag",
         [](KVNormalDataManager *m, const QString &f, KVResponseBlock d) { m->dmCancelSearchFileWithTaskFlag(f, d); }},
        {854, "ppcCancelAcquireFileListAttributeWithTaskFlag",
         [](KVNormalDataManager *m, const QString &f, KVResponseBlock d) { m->cancelGetFileList(f, d); }},
        {125, "ppcCancelDeleteDiskFilesTaskWithTaskFlag",
         [](KVNormalDataManager *m, const QString &f, KVResponseBlock d) { m->dmCancelDeleteDiskFilesWithTaskFlag(f, d); }},
    };
    for (const auto &c : cancels) {
        // In order: no number, empty, null, above the 32-bit maximum of 2147483647, a leading
        // blank, a trailing letter and hexadecimal. QString::toInt() by itself skips leading
        // blanks and would read " 7" as 7, so the conversion has to be stricter than that.
        for (const QString &flag : {QStringLiteral("abc"), QStringLiteral(""), QString(), QStringLiteral("99999999999"),
                                    QStringLiteral(" 7"), QStringLiteral("7x"), QStringLiteral("0x10")}) {
            sim->clearCalls();
            // A bad flag still gets its answer, under the cancel's own code, and the engine hears
            // nothing of it.
            const auto outcome = runOnce([&](KVResponseBlock d) { c.cancel(files, flag, d); });
            EXPECT_EQ(outcome.response->requestCommand, c.code) << flag.toStdString();
            EXPECT_EQ(outcome.response->responseCode, -10001);
            EXPECT_EQ(sim->callCount(QLatin1String(c.engineOp)), 0);
        }
        sim->clearCalls();
        // A minus sign is allowed: "-7" reaches the engine as the number -7 in its first argument.
        // The reply is not checked, just the call.
        runOnce([&](KVResponseBlock d) { c.cancel(files, QStringLiteral("-7"), d); });
        ASSERT_EQ(sim->callCount(QLatin1String(c.engineOp)), 1) << c.engineOp;
        EXPECT_EQ(sim->calls(QLatin1String(c.engineOp)).value(0).arguments.value(0).toInt(), -7);
    }
}

// ---- file addresses

TEST_F(FileDataManagerTest, AnEmptyPathListFailsAtOnce)
{
    // No list and an empty list are treated alike. The callback has to run before the call
    // returns, which is why the reply is checked without running the event loop.
    for (const std::optional<QStringList> &paths : {std::optional<QStringList>(), std::optional<QStringList>(QStringList())}) {
        KVResponseInfoPtr reply;
        files->acquireFileHttpPathsWithOriginPaths(paths, 0, [&](const KVResponseInfoPtr &r) { reply = r; });
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->requestCommand, 121270);
        EXPECT_EQ(reply->responseCode, -10001);
    }
}

TEST_F(FileDataManagerTest, GatewayBoxOnTheLanBuildsAddressesLocally)
{
    // With both flags on, the client can put the address together itself from the box's host, port
    // and token. The check for downloadUrls further down confirms that no request was made for it.
    manager()->setIsSupportNetworkApi(true);
    manager()->setIsLocalAreaDevice(true);
    const QString port = QString::number(world().box().http().port());
    const QString base = QStringLiteral("http://127.0.0.2:") + port;
    const QString token = world().box().sourceToken();

    // Slash, blank and hash become %2F, %20 and %23. A bare hash would start the fragment, and the
    // server would get neither the token in kid nor the thumbnail size.
    EXPECT_EQ(addressOf(QStringLiteral("/a b#c.jpg"), 2),
              base + QStringLiteral("/file?path=%2Fa%20b%23c.jpg&kid=") + token + QStringLiteral("&THUMBNAIL=median"));
    EXPECT_TRUE(addressOf(QStringLiteral("/a.jpg"), 1).endsWith(QStringLiteral("&THUMBNAIL=small")));
    // Type 1 asks for the small thumbnail and type 2 for the median one; the types listed here get
    // the address of the plain file.
    for (qint64 type : {0, 3, 5, -1, 7, 8, 9, 10})
        EXPECT_FALSE(addressOf(QStringLiteral("/notes.txt"), type).contains(QStringLiteral("THUMBNAIL"))) << type;
    EXPECT_TRUE(sent(QStringLiteral("downloadUrls")).isEmpty());

    // Every address opens the file; a range gives only its part.
    for (const QString &path : {QStringLiteral("/a b#c.jpg"), QStringLiteral("/50% off.jpg"), QStringLiteral("/notes.txt")}) {
        const QString address = addressOf(path, 0);
        // The expected bytes are read straight from the box's storage folder, so the comparison
        // does not rest on the file server under test.
        QFile local(world().box().storageRoot() + path);
        ASSERT_TRUE(local.open(QIODevice::ReadOnly));
        const QByteArray bytes = local.readAll();
        EXPECT_EQ(fetch(address).body, bytes) << address.toStdString();
        // Both ends of an HTTP range are included: bytes=1-3 is three bytes from offset 1, the
        // same as mid(1, 3), and status 206 marks a partial answer.
        const Fetched part = fetch(address, "bytes=1-3");
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, bytes.mid(1, 3));
    }
    // Without the box's token the file server refuses.
    const QString address = addressOf(QStringLiteral("/notes.txt"), 0);
    // replace() changes the string it is called on, so it works on a copy of the address.
    EXPECT_EQ(fetch(QString(address).replace(QStringLiteral("kid=") + token, QStringLiteral("kid=1"))).status, 403);

    // A DIDIZIZ box serves its files on its own port.
    auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
    device->device_type = QStringLiteral("didiziz");
    manager()->setCurrentConnectDevice(device);
    // The general port is set to one the simulated server does not use. The fetch below can
    // succeed just because the address takes its port from box/didizizFilePort.
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
    KVConfig::instance().setValue(QStringLiteral("box/didizizFilePort"), port);
    EXPECT_EQ(fetch(addressOf(QStringLiteral("/notes.txt"), 0)).body, QByteArray("0123456789"));
    // The setting is read again for each address, so a new value shows in the very next one. That
    // address is compared, not fetched.
    KVConfig::instance().setValue(QStringLiteral("box/didizizFilePort"), QStringLiteral("8082"));
    EXPECT_TRUE(addressOf(QStringLiteral("/notes.txt"), 0).startsWith(QStringLiteral("http://127.0.0.2:8082/file?")));
}

TEST_F(FileDataManagerTest, GatewayBoxOffTheLanAsksTheBoxForAddresses)
{
    manager()->setIsSupportNetworkApi(true);
    // On the left the type the caller passes, on the right the number the address must end with.
    // Types 1 and 4 both become 1, -1 becomes 0, and 7 to 10 move down by three to 4 to 7.
    const struct { qint64 type; int real; } cases[] = {{4, 1}, {1, 1}, {2, 2}, {-1, 0}, {7, 4}, {8, 5}, {9, 6}, {10, 7}};
    for (const auto &c : cases) {
        const QString address = addressOf(QStringLiteral("/notes.txt"), c.type);
        EXPECT_TRUE(address.endsWith(QStringLiteral("&type=") + QString::number(c.real))) << address.toStdString();
    }
    // The box writes paths raw; the client makes them safe.
    const QString fifty = addressOf(QStringLiteral("/50% off.jpg"), 4);
    // Here the slash stays as it is and just the percent sign and the blank are escaped, unlike in
    // addresses built on the client, where the slash becomes %2F. The fetch then shows that the
    // server decodes the result back to the real file name.
    EXPECT_TRUE(fifty.contains(QStringLiteral("path=/50%25%20off.jpg&"))) << fifty.toStdString();
    EXPECT_EQ(fetch(fifty).body, QByteArray("fifty"));
    EXPECT_EQ(fetch(addressOf(QStringLiteral("/a b#c.jpg"), 4)).body, QByteArray("blank and hash"));

    // Types 0, 3 and 5 first try the route; when it fails the box's service answers.
    unreachableBox();
    // The gateway still answers although the route to the box is gone, so type 5 gets an address
    // after all, with 0 as its mapped number.
    const QString video = addressOf(QStringLiteral("/notes.txt"), 5);
    EXPECT_TRUE(video.endsWith(QStringLiteral("&type=0"))) << video.toStdString();
    EXPECT_EQ(fetch(video).body, QByteArray("0123456789"));
}

TEST_F(FileDataManagerTest, OtherBoxesUseTheRouteOrFail)
{
    // Built after the route opened the box's tunnel, so through it.
    const QString local = addressOf(QStringLiteral("/notes.txt"), 2);
    // The address names the local end of the tunnel, not the box's own host. The port is read
    // after addressOf() because the tunnel is opened during that call.
    EXPECT_TRUE(local.startsWith(QStringLiteral("http://127.0.0.1:") + QString::number(m_tunnels->deviceNormalPort())
                                 + QStringLiteral("/file?path=%2Fnotes.txt&kid=")))
        << local.toStdString();
    EXPECT_TRUE(local.endsWith(QStringLiteral("&THUMBNAIL=median")));
    EXPECT_EQ(fetch(addressOf(QStringLiteral("/notes.txt"), 0)).body, QByteArray("0123456789"));

    unreachableBox();
    // Without gateway support there is no service to fall back on. The failed route ends the
    // request under the address command, and downloadUrls is not asked.
    const auto failed = addresses({QStringLiteral("/notes.txt")}, 0);
    EXPECT_EQ(failed.response->requestCommand, 121270);
    EXPECT_EQ(failed.response->responseCode, -10001);
    EXPECT_TRUE(sent(QStringLiteral("downloadUrls")).isEmpty());
}

TEST_F(FileDataManagerTest, UnusableAddressAnswersEndLikeAnEmptyBuild)
{
    manager()->setIsSupportNetworkApi(true);
    // In order: no map, a map that is text, an empty map, a map whose values are not text, data
    // that is a list, an error code beside a usable map, and a body that is not JSON. The error
    // code wins over the map: the address in that answer must not be handed out.
    const char *answers[] = {
        R"({"error_code": 0, "data": {}})",
        R"({"error_code": 0, "data": {"pathMap": "text"}})",
        R"({"error_code": 0, "data": {"pathMap": {}}})",
        R"({"error_code": 0, "data": {"pathMap": {"/notes.txt": 5, "/x": null}}})",
        R"({"error_code": 0, "data": []})",
        R"({"error_code": 10409, "data": {"pathMap": {"/notes.txt": "http://127.0.0.2/x"}}})",
        R"(not json)",
    };
    for (const char *answer : answers) {
        kv::sim::RouteScript script;
        script.response = kv::sim::HttpResponse::json(answer);
        world().cloud().http().script(QStringLiteral("/gateway/api/v1/file/downloadUrls"), script);
        // Type 4 asks the service without trying the route first, so each scripted answer is sure
        // to be the one under test.
        const auto outcome = addresses({QStringLiteral("/notes.txt")}, 4);
        EXPECT_EQ(outcome.response->requestCommand, 121270) << answer;
        EXPECT_EQ(outcome.response->responseCode, -10001) << answer;
        EXPECT_TRUE(outcome.response->responseData.toMap().isEmpty()) << answer;
    }
    // One bad entry does not spoil the rest: /a is dropped for its number, /b is kept and the
    // request succeeds. Type 4 maps to 1, so "&type=1" is added to the address as the box sent it.
    kv::sim::RouteScript mixed;
    mixed.response = kv::sim::HttpResponse::json(R"({"error_code": 0, "data": {"pathMap": {"/a": 5, "/b": "http://h/b"}}})");
    world().cloud().http().script(QStringLiteral("/gateway/api/v1/file/downloadUrls"), mixed);
    const auto outcome = addresses({QStringLiteral("/a"), QStringLiteral("/b")}, 4);
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(outcome.response->responseData.toMap(), (QVariantMap{{QStringLiteral("/b"), QStringLiteral("http://h/b&type=1")}}));
}

// ---- deletes

TEST_F(FileDataManagerTest, ARefusedOrTasklessCloudDeleteEndsAtOnce)
{
    // Sends deletes to the cloud's file tasks, which are started by one request and then followed
    // by polling, instead of to the engine.
    manager()->setIsSupportNetworkApi_Three(true);
    // The progress block shares this object, so an answer that comes late still has somewhere to
    // go.
    auto answers = std::make_shared<kv::test::Answers>();
    world().cloudFileTasks().refuseNextDelete(28050);
    files->dmDeleteDiskFiles(QList<KVFileInfoPtr>{fileAt(QStringLiteral("/notes.txt"))}, kv::test::Answers::progress(answers));
    // The second delete starts after the first has answered. This keeps the one-time refusal and
    // the missing task id on separate requests, and the responses in the order of the calls.
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 1; }));
    world().cloudFileTasks().omitNextTaskId();
    files->dmDeleteDiskFiles(QList<KVFileInfoPtr>{fileAt(QStringLiteral("/notes.txt"))}, kv::test::Answers::progress(answers));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 2; }));
    settle(300);
    EXPECT_EQ(answers->count(), 2);
    // Both end with status 3, the failed end. The refusal passes on the cloud's own code, while a
    // reply without a task id has none to pass on and becomes -10001.
    EXPECT_EQ(answers->statuses, (QList<qint64>{3, 3}));
    EXPECT_EQ(answers->responses[0]->responseCode, 28050);
    EXPECT_EQ(answers->responses[1]->responseCode, -10001);
    EXPECT_TRUE(answers->allOnMainThread);
    // Without a task there is nothing to poll, and in both cases the file is still on the box.
    EXPECT_EQ(world().cloudFileTasks().polls(), 0);
    EXPECT_TRUE(onBox(QStringLiteral("/notes.txt")));
}

TEST_F(FileDataManagerTest, FailedPollsAreCountedUntilTheThird)
{
    manager()->setIsSupportNetworkApi_Three(true);
    // Two failures, then the task ends normally.
    world().cloudFileTasks().scriptPolls({true, true});
    auto done = std::make_shared<kv::test::Answers>();
    files->dmDeleteDiskFiles(QList<KVFileInfoPtr>{fileAt(QStringLiteral("/notes.txt"))}, kv::test::Answers::progress(done));
    ASSERT_TRUE(kv::test::waitUntil([&] { return done->count() == 1; }, 8000));
    // Failed polls are not reported to the caller: the one answer is the normal end, status 2.
    EXPECT_EQ(done->statuses, QList<qint64>{2});
    EXPECT_TRUE(done->last()->isResponseFromDelete);
    EXPECT_EQ(done->last()->responseData.toMap().value(QStringLiteral("complateNumber")).toInt(), 1);
    EXPECT_FALSE(onBox(QStringLiteral("/notes.txt")));
    // The manager forgets the task once it has ended, so its flag is no longer known, and a normal
    // end sends no cancel.
    EXPECT_FALSE(files->hasNetworkTask(done->last()->taskFlagString));
    EXPECT_TRUE(world().cloudFileTasks().cancelledTasks().isEmpty());

    // Three failures among good polls: the task is cancelled and fails once.
    world().cloudFileTasks().setPace(kv::sim::SimCloudFileTasks::Pace::OnePerPoll);
    // Failures add up across the good polls between them. A counter set back to zero by each
    // success would reach no more than one here, and the task would not be given up.
    world().cloudFileTasks().scriptPolls({true, false, true, false, true});
    auto failed = std::make_shared<kv::test::Answers>();
    const QList<KVFileInfoPtr> three{fileAt(QStringLiteral("/50% off.jpg")), fileAt(QStringLiteral("/a b#c.jpg")),
                                     fileAt(QStringLiteral("/Photos/a.jpg"))};
    files->dmDeleteDiskFiles(three, kv::test::Answers::progress(failed));
    ASSERT_TRUE(kv::test::waitUntil([&] { return failed->count() == 3; }, 10000));
    // Leaves time for another poll or a second failure answer, either of which would break the
    // counts below.
    settle(1500);
    // Each good poll reports progress with status 1 and the third failed poll ends the task with
    // 3. The first two failures stay silent, hence three answers for five polls.
    EXPECT_EQ(failed->statuses, (QList<qint64>{1, 1, 3}));
    EXPECT_EQ(failed->last()->responseCode, kv::sim::SimCloudFileTasks::kErrorPollFailed);
    EXPECT_EQ(world().cloudFileTasks().cancelledTasks().size(), 1);
    // Three polls belong to the first delete and five to this one; none follow after the cancel.
    EXPECT_EQ(world().cloudFileTasks().polls(), 3 + 5);
    EXPECT_TRUE(failed->allOnMainThread);
}

TEST_F(FileDataManagerTest, EngineDeleteProgressReachesTheBlockUntilItEnds)
{
    // Events are held back until deliverEvents(), which gives the test time to see the block
    // registered and to post events of its own in between.
    sim->setEventDelivery(kv::sim::SimTestControl::EventDelivery::Manual);
    auto progress = std::make_shared<kv::test::Answers>();
    files->dmDeleteDiskFiles(QList<KVFileInfoPtr>{fileAt(QStringLiteral("/notes.txt")), fileAt(QStringLiteral("/a b#c.jpg"))},
                             kv::test::Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->pendingEventCount() == 2; }));
    // The engine receives the task flag as a number in its second argument. The manager files the
    // progress block under the same flag as text, so the recorded number is turned into a string.
    const QString flag = QString::number(sim->calls(QStringLiteral("ppcDeleteDiskFileWithFileInfoArray")).value(0).arguments.value(1).toInt());
    // The engine call is recorded before the block is sure to be registered. Events let through
    // earlier could find no block and be lost.
    ASSERT_TRUE(kv::test::waitUntil([&] { return files->hasTaskProgressHandler(flag); }));
    // Events the manager cannot read are dropped.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"), QStringLiteral("x"));
    // Status 2 would end a task, but with no task flag the event belongs to none, so the waiting
    // block must stay registered.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"),
                                                 QVariantMap{{QStringLiteral("taskStatus"), 2}});
    sim->deliverEvents();
    // The ending event removes the block. Answers may still be queued at that point, so the queue
    // is emptied before they are counted.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !files->hasTaskProgressHandler(flag); }));
    kv::test::drainEvents();
    ASSERT_GE(progress->count(), 2);
    EXPECT_TRUE(progress->statuses.contains(1));
    EXPECT_TRUE(progress->statuses.contains(2));
    EXPECT_TRUE(progress->allOnMainThread);
    EXPECT_FALSE(onBox(QStringLiteral("/notes.txt")));
    // A later event of the same task finds no block.
    const int seen = progress->count();
    // This event is complete and has the right flag, so the missing block is the one reason it
    // leads to no answer.
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"),
                                                 QVariantMap{{QStringLiteral("taskFlag"), flag.toInt()},
                                                             {QStringLiteral("taskStatus"), 2}});
    kv::test::drainEvents();
    EXPECT_EQ(progress->count(), seen);
}

TEST_F(FileDataManagerTest, EngineSearchResultsReachTheBlockByTaskFlag)
{
    sim->setEventDelivery(kv::sim::SimTestControl::EventDelivery::Manual);
    auto progress = std::make_shared<kv::test::Answers>();
    auto folder = fileAt(QStringLiteral("/"));
    files->dmSearchList(QVariantList{QStringLiteral("jpg")}, QVariantList(), 0, folder, kv::test::Answers::progress(progress));
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->pendingEventCount() == 2; }));
    // For a search the flag is the sixth argument, not the second as for a delete.
    const QString flag = QString::number(sim->calls(QStringLiteral("ppcSearchFileWithPath")).value(0).arguments.value(5).toInt());
    ASSERT_TRUE(kv::test::waitUntil([&] { return files->hasTaskProgressHandler(flag); }));
    sim->deliverEvents();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !files->hasTaskProgressHandler(flag); }));
    kv::test::drainEvents();
    QList<KVResponseInfoPtr> fromEvents;
    for (const auto &reply : progress->responses) {
        // The engine's own final answer comes besides the events.
        if (reply->requestCommand == 844 && !reply->isResponseFromDelete)
            fromEvents.append(reply);
    }
    ASSERT_EQ(fromEvents.size(), 2);
    EXPECT_EQ(fromEvents[0]->taskFlagString, flag);
    QStringList names;
    // The files found come with the first event, already turned into file objects.
    for (const auto &file : fromEvents[0]->responseData.value<QList<KVFileInfoPtr>>())
        names.append(file->name);
    EXPECT_TRUE(names.contains(QStringLiteral("a.jpg")));
    EXPECT_TRUE(progress->allOnMainThread);
}

TEST_F(FileDataManagerTest, ThePageStoreKeepsTheMostRecentlyUsedPages)
{
    // With room for two pages, reading k1 makes k2 the one unused for longest, so storing k3 drops
    // k2. If age since writing decided, k1 would go instead.
    sim->setCachePageLimit(2);
    KVPPCEngine::cachePageDataWithKey(QStringLiteral("k1"), QStringLiteral("one"));
    KVPPCEngine::cachePageDataWithKey(QStringLiteral("k2"), QStringLiteral("two"));
    EXPECT_EQ(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("k1")), QStringLiteral("one"));
    KVPPCEngine::cachePageDataWithKey(QStringLiteral("k3"), QStringLiteral("three"));
    EXPECT_EQ(sim->cachedPageCount(), 2);
    EXPECT_FALSE(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("k2")));
    EXPECT_EQ(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("k1")), QStringLiteral("one"));
    // Writing to a key already in the store replaces its page: k3 gives "new", not "three".
    KVPPCEngine::cachePageDataWithKey(QStringLiteral("k3"), QStringLiteral("new"));
    EXPECT_EQ(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("k3")), QStringLiteral("new"));
    // A list written through the cache queue is read back after it, even at the limit.
    sim->setCachePageLimit(1);
    // The list is fetched once with the gateway flag off and once with it on, then read from the
    // cache with no wait in between. The read must therefore line up behind the write; if it
    // overtook it, the one page the store has room for could still be another.
    auto done = runOnce([&](KVResponseBlock d) { files->dmNasGetFileListWithPath(QStringLiteral("/"), bucket, 0, 30, 0, false, d); });
    manager()->setIsSupportNetworkApi(true);
    done = runOnce([&](KVResponseBlock d) { files->dmNasGetFileListWithPath(QStringLiteral("/"), bucket, 0, 30, 0, false, d); });
    ASSERT_EQ(done.response->responseCode, 0);
    done = runOnce([&](KVResponseBlock d) { files->dmNasGetCacheFileListWithPath(QStringLiteral("/"), bucket, 0, 30, 0, false, d); });
    EXPECT_EQ(done.response->responseCode, 0);
}

} // namespace
