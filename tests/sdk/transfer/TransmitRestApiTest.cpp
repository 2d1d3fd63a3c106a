/*
 * Drives the transfer REST handle against a local HTTP server and checks both what goes over the
 * wire and what the completion receives. A networked test starts a ServiceRecorder, passes its
 * port to an operation through run(), which waits for the single answer, and then compares the
 * recorded requests with what the caller supplied. The functions that map rows, lists and backup
 * answers are also called directly, with no server involved. The handle, the configuration and the
 * device managers are reached through shared accessors, so tests set up and restore state around
 * their checks.
 */
#include "tests/sdk/core/HttpTestState.h"

#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sim/common/SimHttpServer.h"
#include "config/KVConfig.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/support/Completions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <gtest/gtest.h>

#include <functional>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::SimHttpServer;
using kv::test::Answers;
using Handle = KVTransmitDataRestApiHandle;

namespace {

// Shared by every operation here: the path stays the same and only the opt query item selects what
// the service does.
const QString kTaskPath = QStringLiteral("/middleware/transfer/v1/task");

// Text that does not parse gives an empty map, not an error, so a typo in a test row would look
// like a row with all its fields missing.
QVariantMap object(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// A stand-in service that records every request and answers each with answerFor(index, opt).
class ServiceRecorder
{
public:
    // The handler captures this, so the recorder has to stay where it was built for as long as the
    // server may call it.
    ServiceRecorder()
    {
        server.route("POST", kTaskPath, [this](const HttpRequest &request) {
            QMutexLocker locker(&mutex);
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // A batch must not arrive before the answer to the one before went out.
            if (lastAnswerAt > now)
                overlapped = true;
            // Taken before the append, so the first request has index 0 and answerFor sees the
            // same index that bodies and opts use.
            const int index = static_cast<int>(bodies.size());
            // A body that is not a JSON object is recorded as an empty map, which keeps bodies and
            // opts the same length.
            bodies.append(QJsonDocument::fromJson(request.body).object().toVariantMap());
            opts.append(request.query().queryItemValue(QStringLiteral("opt")));
            // Without an answerFor the service reports success, so tests that look only at the
            // request need no setup.
            HttpResponse response = HttpResponse::json(answerFor ? answerFor(index, opts.last()) : R"({"error_code":0})");
            // The delay is left to the server instead of sleeping here, where the mutex would stay
            // locked for the whole wait.
            response.delivery.delayMs = answerDelayMs;
            // With a delay of 5, a request handled at 1000 sets this to 1005: another at 1003
            // counts as overlapping, one at 1005 does not. The initial 0 keeps the first request
            // from ever counting.
            lastAnswerAt = now + answerDelayMs;
            return response;
        });
        // A fatal ASSERT cannot be used in a constructor, so a failed start is reported but the
        // test carries on.
        EXPECT_TRUE(server.start());
    }
    // Returned as text because the operations take the port as a QString.
    QString port() const { return QString::number(server.port()); }

    SimHttpServer server;
    // Held by the handler while it updates the lists, lastAnswerAt and overlapped. answerFor is
    // called under this lock too, so it must not lock the mutex itself.
    QMutex mutex;
    QList<QVariantMap> bodies;
    QStringList opts;
    qint64 lastAnswerAt = 0;
    bool overlapped = false;
    // Read on each request, so set it, like answerFor, before the first operation runs.
    int answerDelayMs = 0;
    std::function<QByteArray(int index, const QString &opt)> answerFor;
};

class TransmitRestApiTest : public ::testing::Test
{
protected:
    // Reset on both sides, so a test neither starts from REST state left by an earlier one nor
    // hands its own to the next.
    void SetUp() override { kv::test::resetRestState(); }
    void TearDown() override { kv::test::resetRestState(); }

    // Runs one operation and waits for its one answer.
    KVResponseInfoPtr run(const std::function<void(KVResponseBlock)> &operation)
    {
        // Behind a shared pointer that also goes into the completion, since an operation may call
        // back after the wait below has given up.
        auto answers = std::make_shared<Answers>();
        operation(Answers::completion(answers));
        // At least one, not exactly one: if two answers arrive together, the wait still ends and
        // the count check below reports the duplicate.
        EXPECT_TRUE(kv::test::waitUntil([&] { return answers->count() >= 1; }, 20000));
        // Lets events that are already queued run first, so that a second completion right behind
        // the first is counted.
        kv::test::drainEvents();
        EXPECT_EQ(answers->count(), 1);
        EXPECT_TRUE(answers->allOnMainThread);
        return answers->last();
    }

    // Numbers the paths so that order can be checked across batches, and makes every third source
    // a directory: sources(4) gives /src/0 and /src/3 as directories, /src/1 and /src/2 as files.
    static QList<KVTransmitTaskModelPtr> sources(int count)
    {
        QList<KVTransmitTaskModelPtr> list;
        for (int i = 0; i < count; ++i) {
            auto model = std::make_shared<KVTransmitTaskModel>();
            model->srcPath = QStringLiteral("/src/%1").arg(i);
            model->sourceFileIsDir = i % 3 == 0;
            list.append(model);
        }
        return list;
    }
};

using Operation = void (Handle::*)(const QString &, const QVariantMap &, KVResponseBlock);

TEST_F(TransmitRestApiTest, EveryOperationPostsItsAddressWithExactlyTheCallersKeys)
{
    // The add operation is not in this table because its method also takes a list of sources and
    // so does not fit the Operation pointer type.
    const QList<std::pair<Operation, QString>> cases = {
        {&Handle::useNetworkApiSetDeviceInfoWithPPCLibHttpPort, QStringLiteral("set_device_info")},
        {&Handle::useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("init")},
        {&Handle::useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("deinit")},
        {&Handle::useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort, QStringLiteral("get_list")},
        {&Handle::useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("start")},
        {&Handle::useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("stop")},
        {&Handle::useNetworkApiCleanUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("clear")},
        {&Handle::useNetworkApiRetryUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("retry")},
        {&Handle::useNetworkApiDeleteUpDownloadTaskWithPPCLibHttpPort, QStringLiteral("del")},
        {&Handle::useNetworkApiStartBackupTaskWithPPCLibHttpPort, QStringLiteral("backup_start")},
        {&Handle::useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort, QStringLiteral("query_backup")},
        {&Handle::useNetworkApiStopBackupTaskWithPPCLibHttpPort, QStringLiteral("backup_stop")},
        {&Handle::useNetworkApiClearBackupTaskWithPPCLibHttpPort, QStringLiteral("backup_clear")},
    };
    kv::test::setSourceToken(QStringLiteral("12345")); // a token the send must not add
    ServiceRecorder service;
    // A string, an empty list and a number, so the body comparison notices an empty value being
    // dropped or a number being sent as text.
    const QVariantMap params{{QStringLiteral("user_id"), QStringLiteral("ann")},
                             {QStringLiteral("task_list"), QVariantList()},
                             {QStringLiteral("task_status"), 1}};
    Handle *handle = Handle::shareTransmitDataRestHandle();
    for (const auto &[operation, opt] : cases) {
        SCOPED_TRACE(opt.toStdString());
        // One server serves the whole loop; clearing here is what makes a size of 1 mean this
        // operation alone.
        service.server.clearRequests();
        const auto response = run([&](KVResponseBlock done) { (handle->*operation)(service.port(), params, done); });
        EXPECT_EQ(response->responseCode, 0);
        const QList<HttpRequest> requests = service.server.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().method, "POST");
        EXPECT_EQ(requests.first().header("Content-Type"), "application/json;charset=UTF-8");
        EXPECT_EQ(requests.first().header("Origin"), QByteArray());
        // Compares the whole map, so an added key fails as surely as a lost one. The int 1 and the
        // number parsed from JSON may differ in type, but QVariant compares numbers by value.
        EXPECT_EQ(QJsonDocument::fromJson(requests.first().body).object().toVariantMap(), params);
        // Checks the address builder on its own; the path and query checks after it look at what
        // actually reached the server.
        EXPECT_EQ(Handle::operationURL(service.port(), opt).toString(),
                  QStringLiteral("http://127.0.0.1:%1/middleware/transfer/v1/task?opt=%2").arg(service.port(), opt));
        EXPECT_EQ(requests.first().path, kTaskPath);
        EXPECT_EQ(requests.first().rawQuery, QStringLiteral("opt=") + opt);
    }
    // The empty dictionary goes out as {}.
    service.server.clearRequests();
    run([&](KVResponseBlock done) { handle->useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort(service.port(), {}, done); });
    const QJsonDocument empty = QJsonDocument::fromJson(service.server.requests().first().body);
    // Needed beside the emptiness check: a missing or broken body parses to a null document, whose
    // object() is empty as well.
    EXPECT_TRUE(empty.isObject());
    EXPECT_TRUE(empty.object().isEmpty());
}

TEST_F(TransmitRestApiTest, TheFifteenAddressesAreTheServicesOwn)
{
    // Nothing is sent in this test. The encoded form is compared byte for byte, so a change in
    // escaping or in the fixed parts of the address shows up for each opt.
    const QStringList opts = {
        QStringLiteral("set_device_info"), QStringLiteral("init"),         QStringLiteral("deinit"),
        QStringLiteral("get_list"),        QStringLiteral("get_count_by_type"), QStringLiteral("add"),
        QStringLiteral("start"),           QStringLiteral("stop"),         QStringLiteral("clear"),
        QStringLiteral("retry"),           QStringLiteral("del"),          QStringLiteral("backup_start"),
        QStringLiteral("query_backup"),    QStringLiteral("backup_stop"),  QStringLiteral("backup_clear"),
    };
    for (const QString &opt : opts) {
        const QByteArray expected = "http://127.0.0.1:22355/middleware/transfer/v1/task?opt=" + opt.toLatin1();
        EXPECT_EQ(Handle::operationURL(QStringLiteral("22355"), opt).toEncoded(), expected);
    }
}

TEST_F(TransmitRestApiTest, AddSendsBatchesOfAThousandOneAfterAnother)
{
    // Each pair holds the number of sources and the batch sizes expected from it. Exactly 1000
    // must not produce an empty second batch, and 1001 must leave a batch of one.
    const QList<std::pair<int, QList<int>>> cases = {
        {1, {1}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}, {10000, QList<int>(10, 1000)}};
    const QVariantMap params{{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/to")}};
    for (const auto &[count, sizes] : cases) {
        SCOPED_TRACE(count);
        // A new recorder for each count, so batch indexes start at 0 and no earlier answer time
        // carries over.
        ServiceRecorder service;
        // Opens a gap between request and answer; a batch sent without waiting would land in it
        // and set overlapped.
        service.answerDelayMs = 5;
        const auto response = run([&](KVResponseBlock done) {
            Handle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
                service.port(), params, sources(count), done);
        });
        EXPECT_EQ(response->responseCode, 0);
        QMutexLocker locker(&service.mutex);
        EXPECT_FALSE(service.overlapped);
        // Fatal, because the loop below indexes bodies and opts by the expected number of batches.
        ASSERT_EQ(service.bodies.size(), sizes.size());
        // Runs on across batches and is not reset: with 2500 sources the second batch must begin
        // at /src/1000 and the third at /src/2000, so a lost, repeated or reordered source is
        // caught.
        int next = 0;
        for (qsizetype k = 0; k < sizes.size(); ++k) {
            const QVariantMap &body = service.bodies.at(k);
            EXPECT_EQ(service.opts.at(k), QStringLiteral("add"));
            // QVariantMap returns its keys sorted, hence this order. Each batch repeats the
            // caller's keys and adds only task_list.
            EXPECT_EQ(body.keys(), (QStringList{QStringLiteral("des_path"), QStringLiteral("task_list"),
                                                QStringLiteral("task_type")}));
            EXPECT_EQ(body.value(QStringLiteral("task_type")).toInt(), 1);
            EXPECT_EQ(body.value(QStringLiteral("des_path")).toString(), QStringLiteral("/to"));
            const QVariantList list = body.value(QStringLiteral("task_list")).toList();
            ASSERT_EQ(list.size(), sizes.at(k));
            for (const QVariant &entry : list) {
                const QVariantMap source = entry.toMap();
                // Fatal, so one shifted entry ends the test instead of reporting thousands of
                // mismatches.
                ASSERT_EQ(source.value(QStringLiteral("path")).toString(), QStringLiteral("/src/%1").arg(next));
                // Directories go out as 1 and files as 0: source 999 is divisible by 3 and gives
                // 1, source 1000 gives 0.
                ASSERT_EQ(source.value(QStringLiteral("is_dir")).toInt(), next % 3 == 0 ? 1 : 0);
                ++next;
            }
        }
    }
}

TEST_F(TransmitRestApiTest, AFailedMiddleBatchIsWhatTheCallerHears)
{
    ServiceRecorder service;
    // 2500 sources make three batches, so index 1 is the middle one. The differing "which" values
    // show whose data reaches the caller.
    service.answerFor = [](int index, const QString &) -> QByteArray {
        return index == 1 ? R"({"error_code":1302,"data":{"which":2}})" : R"({"error_code":0,"data":{"which":0}})";
    };
    const auto response = run([&](KVResponseBlock done) {
        Handle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
            service.port(), {{QStringLiteral("task_type"), 0}}, sources(2500), done);
    });
    EXPECT_EQ(service.bodies.size(), 3); // the third batch still went out
    // Code and data must both come from the failed batch; the success of the third must not
    // replace them.
    EXPECT_EQ(response->responseCode, 1302);
    EXPECT_EQ(response->responseData.toMap().value(QStringLiteral("which")).toInt(), 2);
}

TEST_F(TransmitRestApiTest, AnAddWithoutSourcesAnswersAtOnceAndSendsNothing)
{
    ServiceRecorder service;
    const auto response = run([&](KVResponseBlock done) {
        Handle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(service.port(), {}, {},
                                                                                               done);
    });
    // With no request sent, this code comes from the handle itself, and run() still requires
    // exactly one completion on the main thread.
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_TRUE(service.server.requests().isEmpty());
}

TEST_F(TransmitRestApiTest, TaskRowsMapFieldByField)
{
    // The sizes exceed what 32 bits can hold, and the speed fits an unsigned 32-bit value but not
    // a signed one, so a narrowing conversion would change the result.
    const QVariantMap full = object(R"({"id":7, "task_name":"a.txt", "src":"/s/a.txt", "des":"/d", "is_dir":1,
        "status":3, "err_no":-5, "type":1, "completed_size":5000000000, "total_size":6000000000,
        "completed_files":2, "total_files":3, "completed_date":1700000000, "speed":4000000000})");
    const auto model = Handle::taskModelFromRow(full);
    EXPECT_EQ(model->taskId, 7);
    EXPECT_EQ(model->fileName, QStringLiteral("a.txt"));
    EXPECT_EQ(model->srcPath, QStringLiteral("/s/a.txt"));
    EXPECT_EQ(model->desPath, QStringLiteral("/d"));
    EXPECT_TRUE(model->sourceFileIsDir);
    EXPECT_EQ(model->taskStatus, 3u);
    EXPECT_EQ(model->errorCode, -5);
    EXPECT_EQ(model->taskType, 1u);
    EXPECT_EQ(model->completed_bytes, 5000000000ULL);
    EXPECT_EQ(model->total_bytes, 6000000000ULL);
    EXPECT_EQ(model->completed_fileCount, 2);
    EXPECT_EQ(model->total_fileCount, 3);
    EXPECT_EQ(model->completed_time, 1700000000);
    EXPECT_EQ(model->speed, 4000000000U);

    struct Case { QVariantMap row; quint64 type; bool isDir; };
    // A numeric type other than 0 becomes 1, even 7 or -1, while a missing, null or string type
    // gives 0. Only the number 1 makes a directory: 1.0 counts, but 2, the string "1" and true do
    // not.
    const QList<Case> cases = {
        {object(R"({"type":7})"), 1, false},   {object(R"({"type":0})"), 0, false},
        {object(R"({"type":-1})"), 1, false},  {object(R"({"is_dir":2})"), 0, false},
        {object(R"({"is_dir":1.0})"), 0, true}, {object(R"({"is_dir":"1", "type":"1"})"), 0, false},
        {object(R"({"type":null, "is_dir":true})"), 0, false}, {{}, 0, false},
    };
    for (const Case &c : cases) {
        const auto m = Handle::taskModelFromRow(c.row);
        EXPECT_EQ(m->taskType, c.type);
        EXPECT_EQ(m->sourceFileIsDir, c.isDir);
    }
    // Missing fields and fields of the wrong type give zero values.
    const auto empty = Handle::taskModelFromRow(object(R"({"id":"7", "src":3, "total_size":-1, "speed":1e20})"));
    // The string "7" is not converted to a number. In the same way a total_size of -1 gives 0
    // instead of wrapping to a huge unsigned value, and a speed of 1e20, beyond even 64 bits,
    // gives 0 instead of a maximum.
    EXPECT_EQ(empty->taskId, 0);
    // Tests for null, which is stricter than empty: the number 3 in src must leave the path unset,
    // not turn into "3".
    EXPECT_TRUE(empty->srcPath.isNull());
    EXPECT_TRUE(empty->fileName.isNull());
    EXPECT_EQ(empty->total_bytes, 0u);
    EXPECT_EQ(empty->speed, 0u);
}

TEST_F(TransmitRestApiTest, TaskListAndBackupAnswersAsTheCallerSeesThem)
{
    // Carries two similar date keys with different values, to show which one each mapping reads:
    // the task list takes completed_date (99), the backup answer takes complete_date (11).
    const QVariantMap row0 = object(R"({"backup_type":0, "id":1, "type":0, "complete_date":11, "completed_date":99})");
    const QVariantMap row0b = object(R"({"backup_type":0, "id":2, "task_name":"x"})");
    const QVariantMap row1 = object(R"({"backup_type":1, "id":3})");
    // Builds the response that the mapping functions then change in place, so codes and data can
    // be combined freely without a server.
    auto answer = [](qint64 code, const QVariant &data) {
        KVResponseInfo response;
        response.responseCode = code;
        response.responseData = data;
        return response;
    };
    auto withList = [](const QVariant &list) { return QVariantMap{{QStringLiteral("task_list"), list}}; };

    // get_list
    struct ListCase { qint64 code; QVariant data; qint64 wantCode; int rows; };
    // A rows value of -1 means no data may remain. An empty or absent list keeps code 0, and a
    // service error keeps its own code but loses its rows. A task_list that is not a list, or
    // holds one entry that is not an object, turns success into -10001, and the good rows beside
    // it are not delivered.
    const QList<ListCase> listCases = {
        {0, withList(QVariantList{}), 0, -1},
        {0, QVariantMap{}, 0, -1},
        {0, withList(QVariantList{row0, row1}), 0, 2},
        {1202, withList(QVariantList{row0}), 1202, -1},
        {0, withList(QStringLiteral("[]")), -10001, -1},
        {0, withList(QVariantList{row0, 5}), -10001, -1},
    };
    for (const ListCase &c : listCases) {
        KVResponseInfo response = answer(c.code, c.data);
        Handle::mapTaskListResponse(response);
        EXPECT_EQ(response.responseCode, c.wantCode);
        if (c.rows < 0) {
            EXPECT_FALSE(response.responseData.isValid());
        } else {
            const auto models = response.responseData.value<QList<KVTransmitTaskModelPtr>>();
            // Fatal, since first() below needs a list that is not empty.
            ASSERT_EQ(models.size(), c.rows);
            EXPECT_EQ(models.first()->taskId, 1);
            EXPECT_EQ(models.first()->completed_time, 99);
        }
    }

    // query_backup: only type-0 rows, the last of them wins, else the data as it came.
    KVResponseInfo onlyOnes = answer(0, withList(QVariantList{row1, row1}));
    Handle::mapBackupResponse(onlyOnes, QStringLiteral("T"));
    // With no row of backup_type 0 to pick, the caller gets the original map, both rows included,
    // and not a model.
    EXPECT_EQ(onlyOnes.responseData, QVariant(withList(QVariantList{row1, row1})));
    KVResponseInfo two = answer(0, withList(QVariantList{row0, row1, row0b}));
    Handle::mapBackupResponse(two, QStringLiteral("T"));
    const auto picked = two.responseData.value<KVTransmitTaskModelPtr>();
    // value() gives a null pointer when the data holds some other type, so this also proves that
    // the map was replaced by a model.
    ASSERT_TRUE(picked);
    // Rows 1 and 2 both have backup_type 0 and the later one wins; row 3 between them is passed
    // over.
    EXPECT_EQ(picked->taskId, 2);
    // The title passed in replaces the row's own task_name, which was "x".
    EXPECT_EQ(picked->fileName, QStringLiteral("T"));
    // Set by the backup mapping: a plain row conversion gives only 0 or 1, as the row cases above
    // show.
    EXPECT_EQ(picked->taskType, 2u);
    KVResponseInfo first = answer(0, withList(QVariantList{row0}));
    Handle::mapBackupResponse(first, QStringLiteral("T"));
    EXPECT_EQ(first.responseData.value<KVTransmitTaskModelPtr>()->completed_time, 11);
    KVResponseInfo failed = answer(5, withList(QVariantList{row0}));
    Handle::mapBackupResponse(failed, QStringLiteral("T"));
    EXPECT_FALSE(failed.responseData.isValid());
    KVResponseInfo empty = answer(0, withList(QVariantList{}));
    Handle::mapBackupResponse(empty, QStringLiteral("T"));
    // An empty list leaves no data at all, unlike a list whose rows merely have another
    // backup_type.
    EXPECT_FALSE(empty.responseData.isValid());
}

TEST_F(TransmitRestApiTest, BackupTitleFollowsTheInterfaceLanguage)
{
    // The exact spelling matters: zh_TW with an underscore gives the traditional title, but zh-TW
    // with a hyphen gives the simplified one. Other languages shown, and a null string, fall back
    // to English.
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("zh-Hans"), QStringLiteral("相册备份")}, {QStringLiteral("zh-HK"), QStringLiteral("相冊備份")},
        {QStringLiteral("zh_TW"), QStringLiteral("相冊備份")},   {QStringLiteral("zh-TW"), QStringLiteral("相册备份")},
        {QStringLiteral("en"), QStringLiteral("Album Backup")},  {QString(), QStringLiteral("Album Backup")},
    };
    // The language is the one of the manager the kit reaches, whichever variant that is.
    const quint32 version = KVSDKTools::getSdkVersion();
    for (quint32 variant : {0u, 1u}) {
        KVSDKTools::setSdkVersion(variant);
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        // The manager outlives this test, so its language block is kept here and put back once the
        // table is done.
        const auto saved = manager->languageFlagBlock();
        for (const auto &[language, title] : cases) {
            EXPECT_EQ(Handle::backupTitleForLanguage(language), title);
            // A null language removes the block altogether, which also covers a manager that has
            // no language source.
            if (language.isNull())
                manager->setLanguageFlagBlock({});
            else
                manager->setLanguageFlagBlock([language] { return language; });
            EXPECT_EQ(Handle::currentBackupTitle(), title) << "variant " << variant;
        }
        // Restored through the same pointer before the loop selects the next variant.
        manager->setLanguageFlagBlock(saved);
    }
    KVSDKTools::setSdkVersion(version);
}

TEST_F(TransmitRestApiTest, BadAnswersGetAClearCodeAndOneCompletion)
{
    struct Case { QByteArray body; qint64 code; };
    // In order: an object where the list belongs, numbers where rows belong, bytes that are not
    // valid UTF-8, plain text, and 52428800 spaces followed by {}. The last is still well-formed
    // JSON, since leading whitespace is allowed. The UTF-8 case uses an ordinary literal because a
    // raw string would not turn \xff into a byte.
    const QList<Case> cases = {
        {R"({"error_code":0,"data":{"task_list":{"a":1}}})", -10001},
        {R"({"error_code":0,"data":{"task_list":[1,2]}})", -10001},
        {"{\"error_code\":0,\"data\":{\"task_list\":[{\"task_name\":\"\xff\xfe\"}]}}", -10001},
        {"not json", -10001},
        {QByteArray(50 * 1024 * 1024, ' ') + "{}", -10001},
    };
    for (const Case &c : cases) {
        ServiceRecorder service;
        service.answerFor = [&c](int, const QString &) { return c.body; };
        const auto response = run([&](KVResponseBlock done) {
            Handle::shareTransmitDataRestHandle()->useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(
                service.port(), {}, done);
        });
        EXPECT_EQ(response->responseCode, c.code);
        EXPECT_FALSE(response->responseData.isValid());
    }
    // Nothing listening on the port.
    quint16 closedPort = 0;
    {
        // Started only to obtain a port number; leaving this scope destroys the server, so the
        // request below finds no listener.
        SimHttpServer gone;
        ASSERT_TRUE(gone.start());
        closedPort = gone.port();
    }
    const auto refused = run([&](KVResponseBlock done) {
        Handle::shareTransmitDataRestHandle()->useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(
            QString::number(closedPort), {}, done);
    });
    // Either code is accepted for a failed connection, and the streamed value tells which one came
    // if neither matches.
    EXPECT_TRUE(refused->responseCode == -10001 || refused->responseCode == -10006) << refused->responseCode;
    EXPECT_FALSE(refused->responseData.isValid());

    // A service that never answers: timed out, and each batch of an add waits its turn.
    ServiceRecorder hanging;
    hanging.answerFor = [](int, const QString &) { return QByteArray("{}"); };
    // Has to be in place before the add below starts, or its batches would wait for the usual
    // timeout.
    KVConfig::instance().setValue(QStringLiteral("rest/postTimeout"), QStringLiteral("0.3"));
    // Has to take over from the recorder's route on the same path for the answer to hang. It fills
    // neither bodies nor opts, so the requests are counted from the server's own list.
    hanging.server.route("POST", kTaskPath, [](const HttpRequest &) {
        HttpResponse response = HttpResponse::json("{}");
        response.delivery.hang = true;
        return response;
    });
    const auto timedOut = run([&](KVResponseBlock done) {
        Handle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
            hanging.port(), {}, sources(1500), done);
    });
    EXPECT_EQ(timedOut->responseCode, -10005);
    // 1500 sources make batches of 1000 and 500; the second is sent even though the first timed
    // out, and the caller still gets a single answer.
    EXPECT_EQ(hanging.server.requests().size(), 2);
}


TEST_F(TransmitRestApiTest, TaskListAnswersStayOutOfTheRequestLogs)
{
    ServiceRecorder service;
    // Puts the opt into the path of the returned row, so each operation leaves its own marker,
    // such as /marker-get_list, wherever its answer is written.
    service.answerFor = [](int, const QString &opt) -> QByteArray {
        return R"({"error_code":0,"data":{"task_list":[{"id":1,"backup_type":0,"src":"/marker-)" + opt.toUtf8()
               + R"("}]}})";
    };
    KVSDKTools::deleteFileToDownloadDir();
    // Created before the operations run, so that it is there for whatever they log.
    kv::test::LogCapture log;
    Handle *handle = Handle::shareTransmitDataRestHandle();
    run([&](KVResponseBlock done) { handle->useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(service.port(), {}, done); });
    run([&](KVResponseBlock done) { handle->useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(service.port(), {}, done); });
    // Serves as the control: its answer has the same shape and must appear in the logs, otherwise
    // the two missing markers would prove nothing.
    run([&](KVResponseBlock done) { handle->useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort(service.port(), {}, done); });

    QStringList lines = log.lines();
    QFile userLog(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    // If the file cannot be opened, the checks rest on the captured lines alone.
    if (userLog.open(QIODevice::ReadOnly))
        lines.append(QString::fromUtf8(userLog.readAll()));
    // Joined into one text so that a marker is found wherever it stands, in a captured line or in
    // the file.
    const QString all = lines.join(u'\n');
    EXPECT_TRUE(all.contains(QStringLiteral("marker-start"))); // other answers are logged
    EXPECT_FALSE(all.contains(QStringLiteral("marker-get_list")));
    EXPECT_FALSE(all.contains(QStringLiteral("marker-query_backup")));
}

} // namespace
