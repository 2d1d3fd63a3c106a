// The simulated box's transfer work and the simulated cloud's transfer services refuse what
// the real peers refuse, spoken to directly over HTTP.

#include "sim/SimWorld.h"
#include "sim/box/SimBoxTasks.h"
#include "sim/cloud/SimCloudTransfer.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

namespace {

using kv::sim::SimBox;
using kv::sim::SimBoxTasks;

// The fixture takes the simulated box and cloud from world(). The first two tests post over HTTP
// and compare the code in the reply. The two copy and move tests hand their request to the box's
// handleRest themselves, wait for the task to end and then look at the files under the box's
// storage root.
class SimBoxTasksTest : public kv::test::WorldFixture
{
protected:
    // Posts the body as JSON and returns the whole number the reply holds under member. A reply
    // that is no JSON object, lacks the member or holds something else there gives -1, so it can't
    // pass for the 0 of a success. The box answers under error_code; the cloud's callers pass
    // "code".
    int post(const QString &url, const QByteArray &body, const char *member = "error_code")
    {
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json;charset=UTF-8"));
        QNetworkReply *reply = manager.post(request, body);
        EXPECT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }));
        const int code = QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String(member)).toInt(-1);
        // The network manager does not delete finished replies by default, so the caller has to
        // let go of the reply.
        reply->deleteLater();
        return code;
    }
    QString box(const QString &path) { return world().box().http().baseUrl() + path; }
    // Adds the box's current source token to the given JSON object, replacing a kid already in it.
    // Text that is no object is parsed to an empty one, so the result then holds the token alone.
    QByteArray withKid(const char *json)
    {
        QJsonObject object = QJsonDocument::fromJson(json).object();
        object.insert(QStringLiteral("kid"), world().box().sourceToken());
        return QJsonDocument(object).toJson();
    }

    QNetworkAccessManager manager;
};

TEST_F(SimBoxTasksTest, TheBoxChecksTokenPlaceholderAndArguments)
{
    world().box().tasks().addShareTask({});
    const QString list = QStringLiteral("/device/v1/share/task_list?opt=get_uncompleted_tasks");
    // The rows also fix which check answers first. "len 0" sends no ssig and still expects the
    // argument error, so a missing placeholder is let through and only a differing one, such as
    // 12345, is refused. The last row carries no token either, yet expects 10400 rather than the
    // token error: a body that can't be read is answered before its token is judged.
    const struct
    {
        const char *name;
        QString path;
        QByteArray body;
        int code;
    } cases[] = {
        {"a good list", list + QStringLiteral("&ssig=57064"), withKid(R"({"sort":0,"offset":0,"len":5})"), 0},
        {"no token", list, R"({"sort":0,"offset":0,"len":5})", SimBox::kErrorSourceToken},
        {"another placeholder", list + QStringLiteral("&ssig=12345"), withKid(R"({"sort":0,"offset":0,"len":5})"),
         SimBox::kErrorPlaceholder},
        {"len 0", list, withKid(R"({"sort":0,"offset":0,"len":0})"), 10400},
        {"offset as text", list, withKid(R"({"sort":0,"offset":"0","len":5})"), 10400},
        {"no such operation", QStringLiteral("/device/v1/share/task_list?opt=nothing"), withKid("{}"),
         SimBox::kErrorNoSuchOperation},
        {"empty id list", QStringLiteral("/device/v1/share/task_list?opt=stop_tasks"), withKid(R"({"taskIdList":[]})"),
         10400},
        {"ids that are not texts", QStringLiteral("/device/v1/share/task_list?opt=del_tasks"),
         withKid(R"({"taskIdList":[1],"delFile":0})"), 10400},
        {"delete without delFile", QStringLiteral("/device/v1/share/task_list?opt=del_all_error_tasks"), withKid("{}"),
         10400},
        {"a copy out of the folder", QStringLiteral("/v1/basic/task/add_task"),
         withKid(R"({"fileList":[{"srcPath":"/../etc/passwd","isDir":false}],"title":"t","desPath":"/","userId":"u","type":3,"strategy":2})"),
         10400},
        {"a copy of an unknown kind", QStringLiteral("/v1/basic/task/add_task"),
         withKid(R"({"fileList":[{"srcPath":"/a","isDir":false}],"title":"t","desPath":"/","userId":"u","type":5,"strategy":2})"),
         10400},
        {"a copy of nothing", QStringLiteral("/v1/basic/task/add_task"),
         withKid(R"({"fileList":[],"title":"t","desPath":"/","userId":"u","type":3,"strategy":2})"), 10400},
        {"task ids as texts", QStringLiteral("/v1/basic/task/stop_task"), withKid(R"({"taskList":["1"]})"), 10400},
        {"a backup folder outside", QStringLiteral("/v1/basic/file/set_backup_path"),
         withKid(R"({"phone_id":"p","path":"/../x"})"), 10400},
        {"a body that is not JSON", QStringLiteral("/v1/basic/file/verify_backup_path"), "phone_id=p", 10400},
    };
    for (const auto &c : cases) {
        // The trace names the row in a failure, including one raised inside post.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(box(c.path), c.body), c.code);
    }
    // A refusal must also leave nothing behind: none of the refused add_task calls may have queued
    // a task.
    EXPECT_TRUE(world().box().tasks().copyMoveTasks().isEmpty());
    // The refused folder "/../x" was sent for phone "p", so a null path here shows that it was not
    // kept.
    EXPECT_TRUE(world().box().tasks().backupPath(QStringLiteral("p")).isNull());
}

TEST_F(SimBoxTasksTest, PCNasCallsRefuseTheBoxFields)
{
    const QString auth = world().cloud().http().baseUrl() + QStringLiteral("/product/device/auth/v1/authDeviceUUIDForPCNAS");
    // The first body is accepted. The next two are that same body with one field more, kid or
    // ssig, and the last two have an empty deviceId or no uuidType, so each refusal comes down to
    // a single difference.
    const struct
    {
        const char *body;
        int code;
    } cases[] = {
        {R"({"deviceType":"pc","deviceId":"d","uuidType":"1"})", 0},
        {R"({"deviceType":"pc","deviceId":"d","uuidType":"1","kid":"7340021"})", kv::sim::SimCloudTransfer::kErrorParameter},
        {R"({"deviceType":"pc","deviceId":"d","uuidType":"1","ssig":"57064"})", kv::sim::SimCloudTransfer::kErrorParameter},
        {R"({"deviceType":"pc","deviceId":"","uuidType":"1"})", kv::sim::SimCloudTransfer::kErrorParameter},
        {R"({"deviceType":"pc","deviceId":"d"})", kv::sim::SimCloudTransfer::kErrorParameter},
    };
    for (const auto &c : cases)
        EXPECT_EQ(post(auth, c.body, "code"), c.code) << c.body;
    // Five calls were made and one was good, so one identity shows that the refused calls
    // registered nothing.
    EXPECT_EQ(world().cloud().transfer().identities().size(), 1);

    // The download address without any signature, or signed by no known application.
    const QString download = world().cloud().http().baseUrl() + QStringLiteral("/albumh5/api/v1/downloadUrl");
    EXPECT_EQ(post(download, R"({"shareKey":"k","files":[{"path":"/a","name":"a"}]})", "code"),
              kv::sim::SimCloud::kErrorSignature);
    // The body is an empty object here, and the signature error is still the one expected: the
    // application is judged before the missing shareKey and files are.
    EXPECT_EQ(post(download + QStringLiteral("?appId=unknown&timestamp=10"), "{}", "code"),
              kv::sim::SimCloud::kErrorSignature);
}

} // namespace

namespace {

// A copy or move task's item errors as "code path" pairs, or "(no task)" when none has the id.
std::string itemErrorsOf(SimBox &box, int id)
{
    for (const SimBoxTasks::CopyMoveTask &task : box.tasks().copyMoveTasks()) {
        if (task.taskId != id)
            continue;
        std::string errors;
        for (const SimBoxTasks::ItemError &error : task.errList) {
            if (!errors.empty())
                errors += ", ";
            // Error 13 on /d/d becomes "13 /d/d"; a second error would follow after a comma and a
            // space. Comparing the whole text therefore also checks that no other item failed.
            errors.append(std::to_string(error.err)).append(1, ' ').append(error.path.toStdString());
        }
        // A task without errors gives an empty text, which a test can tell from "(no task)".
        return errors;
    }
    return "(no task)";
}

// A copy or move told to overwrite makes way for what stands at the name its item lands at,
// but never for a folder that holds the item itself: making way would remove the item and
// everything beside it. The item fails as one going into itself does, and nothing is removed.
TEST_F(SimBoxTasksTest, AnOverwriteNeverRemovesTheFolderItsItemIsIn)
{
    SimBox &box = world().box();
    const QString root = box.storageRoot();
    struct Case
    {
        const char *name;
        int type; // 3 copy, 4 move
        bool isDir;
    };
    const Case cases[] = {{"a copy of a file", 3, false}, {"a move of a file", 4, false},
                          {"a copy of a folder", 3, true}, {"a move of a folder", 4, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty /d. Without this, the file /d/d left by the second case
        // would stand where the third has to make a folder of that name.
        QDir(root + QStringLiteral("/d")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/d")));
        const auto write = [](const QString &path, const QByteArray &bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        // This file is no part of the task. It would go with /d if the overwrite cleared that
        // folder away.
        ASSERT_TRUE(write(root + QStringLiteral("/d/beside.txt"), "the user's other file"));
        if (c.isDir) {
            // The item has the same name as the folder it is in. Sent to "/", /d/d would land at
            // /d, which is its own parent, and that is the clash the test needs.
            ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/d/d")));
            ASSERT_TRUE(write(root + QStringLiteral("/d/d/inner.txt"), "inner"));
        } else {
            ASSERT_TRUE(write(root + QStringLiteral("/d/d"), "the item"));
        }
        kv::sim::HttpRequest call;
        call.method = "POST";
        // Strategy 1 asks for the overwrite, and the destination "/" puts the item's target at /d.
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), box.sourceToken()},
                                              {QStringLiteral("fileList"),
                                               QJsonArray{QJsonObject{{QStringLiteral("srcPath"), QStringLiteral("/d/d")},
                                                                      {QStringLiteral("isDir"), c.isDir ? 1 : 0}}}},
                                              {QStringLiteral("title"), QStringLiteral("t")},
                                              {QStringLiteral("desPath"), QStringLiteral("/")},
                                              {QStringLiteral("userId"), QStringLiteral("u")},
                                              {QStringLiteral("type"), c.type},
                                              {QStringLiteral("strategy"), 1}})
                        .toJson(QJsonDocument::Compact);
        const QJsonObject added =
            QJsonDocument::fromJson(box.handleRest(QStringLiteral("/v1/basic/task/add_task"), call).body).object();
        ASSERT_EQ(added.value(QStringLiteral("error_code")).toInt(-1), 0) << QJsonDocument(added).toJson().constData();
        const int id = added.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toInt(-1);
        // The reply to add_task only gives the task's id; the errors and files are looked at once
        // the box has no more work.
        ASSERT_TRUE(box.tasks().waitUntilIdle(60000));
        const std::string errors = itemErrorsOf(box, id);
        // The path reported is the item's source, /d/d, not the /d it would have landed at.
        EXPECT_EQ(errors, "13 /d/d");
        EXPECT_TRUE(QFileInfo(root + QStringLiteral("/d/beside.txt")).isFile());
        // The item has to be at its source still, after a move as well. For a folder the file
        // inside is checked, so an emptied folder would not pass.
        EXPECT_TRUE(QFileInfo(root + (c.isDir ? QStringLiteral("/d/d/inner.txt") : QStringLiteral("/d/d"))).isFile());
    }
}

// A copy whose file fails partway, the disk taking no more of its bytes, leaves nothing of that
// file at its name: the file it made goes, the item fails with its code as ever, and the source
// stays whole, a move's too. Only the file the copy made goes: a folder it made for the item
// stays, as it does for any other failure below it.
TEST_F(SimBoxTasksTest, ACopyThatFailsPartwayRemovesTheFileItMade)
{
    SimBox &box = world().box();
    const QString root = box.storageRoot();
    QByteArray content(1024 * 1024, Qt::Uninitialized);
    // The bytes repeat every 251 places, which does not line up with the usual power-of-two block
    // sizes, so a shifted or repeated block would show in the comparison at the end. Every byte is
    // set here, as the array starts uninitialized.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    struct Case
    {
        const char *name;
        int type; // 3 copy, 4 move
        // The path given to the task. Where it equals file the item is a file, otherwise a folder,
        // and isDir in the request is derived from that.
        QString source;
        QString file; // the file that fails, below the source
        QString made; // where the copy made it
    };
    const Case cases[] = {
        {"a copy of a file", 3, QStringLiteral("/big.bin"), QStringLiteral("/big.bin"), QStringLiteral("/to/big.bin")},
        {"a copy of a folder", 3, QStringLiteral("/dir"), QStringLiteral("/dir/big.bin"), QStringLiteral("/to/dir/big.bin")},
        {"a move across disks", 4, QStringLiteral("/big.bin"), QStringLiteral("/big.bin"), QStringLiteral("/to/big.bin")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier case made is cleared first, so that a file found at the target later can
        // only come from this case's copy.
        for (const QString &gone : {QStringLiteral("/to"), QStringLiteral("/dir")})
            QDir(root + gone).removeRecursively();
        QFile::remove(root + QStringLiteral("/big.bin"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/to")));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/dir")));
        {
            // The inner scope closes the file, which writes out what QFile still buffers. This has
            // to happen before the size limit is lowered, or the source itself would be cut short.
            QFile file(root + c.file);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        // A plain rename writes no bytes and would never meet the limit below, so the move case is
        // run as one between disks, which has to copy.
        box.tasks().setMovesAcrossDisksForTests(c.type == 4);
        kv::sim::HttpRequest call;
        call.method = "POST";
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), box.sourceToken()},
                                              {QStringLiteral("fileList"),
                                               QJsonArray{QJsonObject{{QStringLiteral("srcPath"), c.source},
                                                                      {QStringLiteral("isDir"), c.source == c.file ? 0 : 1}}}},
                                              {QStringLiteral("title"), QStringLiteral("t")},
                                              {QStringLiteral("desPath"), QStringLiteral("/to")},
                                              {QStringLiteral("userId"), QStringLiteral("u")},
                                              {QStringLiteral("type"), c.type},
                                              {QStringLiteral("strategy"), 0}})
                        .toJson(QJsonDocument::Compact);
        // The process may write no file past a quarter of the source while the task runs: the
        // copy's write fails there, as on a full disk, and the task says so rather than stop.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit bounded = before;
        // Only the soft limit is lowered, to 262144 of the 1048576 bytes. The hard limit stays as
        // it was, so the process may raise the soft one again afterwards.
        bounded.rlim_cur = static_cast<rlim_t>(content.size() / 4);
        // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with an error
        // the task can report, so this must come before the limit is set.
        const auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &bounded), 0);
        const QJsonObject added =
            QJsonDocument::fromJson(box.handleRest(QStringLiteral("/v1/basic/task/add_task"), call).body).object();
        // The outcome is only stored here and asserted further down. A failing ASSERT returns from
        // the test at once, and the lowered limit would then stay in force for every later test in
        // the process.
        const bool idle = box.tasks().waitUntilIdle(60000);
        ::setrlimit(RLIMIT_FSIZE, &before);
        // The old signal handling comes back only after the limit is restored, so no write in
        // between can end the process.
        std::signal(SIGXFSZ, signalBefore);
        box.tasks().setMovesAcrossDisksForTests(false);
        ASSERT_EQ(added.value(QStringLiteral("error_code")).toInt(-1), 0) << QJsonDocument(added).toJson().constData();
        ASSERT_TRUE(idle);
        const int id = added.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toInt(-1);
        const std::string errors = itemErrorsOf(box, id);
        // For the folder case the error names the file below the item, /dir/big.bin, and not the
        // item /dir.
        EXPECT_EQ(errors, std::to_string(SimBoxTasks::kItemFailed) + ' ' + c.file.toStdString());
        EXPECT_FALSE(QFileInfo::exists(root + c.made)) << QFileInfo(root + c.made).size() << " bytes left";
        QFile source(root + c.file);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes twice.
        EXPECT_TRUE(source.readAll() == content);
    }
}

} // namespace
