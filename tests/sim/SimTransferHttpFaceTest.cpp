// The transfer service's HTTP face on its own, against operations that only record what they
// were asked: a request it refuses asks the service nothing, and one it takes becomes exactly
// one call carrying what the body said.

#include "sim/transfer/SimTransferHttpFace.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::SimTransferHttpFace;

constexpr quint16 kFacePort = 13200;

// Records every operation as one line of text; the box holds only the paths in `boxPaths`.
class RecordingOperations : public SimTransferHttpFace::Operations
{
public:
    bool isServing = true;
    QStringList boxPaths{QStringLiteral("/doc.txt"), QStringLiteral("/photos")};
    qint32 orderAnswer = 0;
    mutable QStringList calls;

    bool serving() const override { return isServing; }
    bool isBoxPath(const QString &boxPath) const override { return boxPaths.contains(boxPath); }
    void setDeviceInfo(const QString &userId, const QString &deviceId) override
    {
        calls.append(QStringLiteral("setDeviceInfo %1 %2").arg(userId, deviceId));
    }
    void initRoad(const kv::sim::SimTransferRoute &road) override
    {
        calls.append(QStringLiteral("initRoad %1 %2 %3").arg(road.ip).arg(road.port).arg(road.kid));
    }
    void deinitRoad() override { calls.append(QStringLiteral("deinitRoad")); }
    QVariantList listTasks(const SimTransferHttpFace::TaskFilter &filter, qint64 offset, qint64 length) const override
    {
        calls.append(QStringLiteral("listTasks %1 %2 %3").arg(text(filter)).arg(offset).arg(length));
        return {QVariantMap{{QStringLiteral("id"), 1}}};
    }
    qint64 countTasks(const SimTransferHttpFace::TaskFilter &filter) const override
    {
        calls.append(QStringLiteral("countTasks %1").arg(text(filter)));
        return 7;
    }
    QVariantList addServiceTasks(SimTransferHttpFace::ServiceType type, const QString &destination,
                                 const QList<SimTransferHttpFace::Source> &sources) override
    {
        QStringList named;
        for (const auto &source : sources)
            named.append(source.path + (source.isDir ? QStringLiteral("/") : QString()));
        calls.append(QStringLiteral("addServiceTasks %1 %2 %3").arg(type).arg(destination, named.join(u',')));
        return {11, 12};
    }
    qint32 orderTasks(SimTransferHttpFace::TaskOrder order, const QList<qint64> &ids) override
    {
        QStringList named;
        for (const qint64 id : ids)
            named.append(QString::number(id));
        calls.append(QStringLiteral("orderTasks %1 [%2]").arg(static_cast<int>(order)).arg(named.join(u',')));
        return orderAnswer;
    }
    void clearTasks(const SimTransferHttpFace::TaskFilter &filter) override
    {
        calls.append(QStringLiteral("clearTasks %1").arg(text(filter)));
    }
    qint32 startServiceBackup(qint32 backupType, const QString &deviceId, const QString &userId,
                              const QString &desPath, qint32 bucketId) override
    {
        calls.append(QStringLiteral("startServiceBackup %1 %2 %3 %4 %5")
                         .arg(backupType)
                         .arg(deviceId, userId, desPath)
                         .arg(bucketId));
        return 0;
    }
    QVariantList backupRows() const override
    {
        calls.append(QStringLiteral("backupRows"));
        return {};
    }
    qint32 stopServiceBackup(qint32 taskId) override
    {
        calls.append(QStringLiteral("stopServiceBackup %1").arg(taskId));
        return 0;
    }
    qint32 clearServiceBackups(qint32 backupType) override
    {
        calls.append(QStringLiteral("clearServiceBackups %1").arg(backupType));
        return 0;
    }

private:
    static QString text(const SimTransferHttpFace::TaskFilter &filter)
    {
        return QStringLiteral("status=%1 type=%2 user=%3 device=%4")
            .arg(filter.status)
            .arg(filter.type)
            .arg(filter.userId, filter.deviceId);
    }
};

HttpRequest request(const QByteArray &opt, const QByteArray &body)
{
    HttpRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/middleware/transfer/v1/task");
    request.rawQuery = QStringLiteral("opt=") + QString::fromLatin1(opt);
    request.target = request.path + u'?' + request.rawQuery;
    request.headers = {{"Host", "127.0.0.1:" + QByteArray::number(kFacePort)},
                       {"Content-Type", "application/json"}};
    request.body = body;
    return request;
}

qint32 errorCodeOf(const HttpResponse &response)
{
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error_code")).toInt(-1);
}

QJsonObject dataOf(const HttpResponse &response)
{
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("data")).toObject();
}

class SimTransferHttpFaceTest : public ::testing::Test
{
protected:
    RecordingOperations operations;
    SimTransferHttpFace face{operations};
    QTemporaryDir home;
};

TEST_F(SimTransferHttpFaceTest, ARefusedRequestAsksTheServiceNothing)
{
    using Face = SimTransferHttpFace;
    const QByteArray folder = home.path().toUtf8();
    QByteArray tooManySources = R"({"task_type":1,"des_path":"/","task_list":[)";
    for (int i = 0; i <= Face::kMaxSourcesPerAdd; ++i)
        tooManySources += (i ? "," : "") + QByteArray(R"({"path":"/home/f","is_dir":0})");
    tooManySources += "]}";
    struct Row
    {
        const char *name;
        HttpRequest request;
        std::function<void(HttpRequest &)> change;
        int status;
        qint32 code;
    };
    const QByteArray list = R"({"task_status":1})";
    const Row rows[] = {
        // Who is speaking, and how.
        {"foreign_host", request("get_list", list), [](HttpRequest &r) { r.headers[0].second = "attacker.example:13200"; }, 403, Face::kBadArgument},
        {"other_port", request("get_list", list), [](HttpRequest &r) { r.headers[0].second = "127.0.0.1:1"; }, 403, Face::kBadArgument},
        {"empty_host", request("get_list", list), [](HttpRequest &r) { r.headers[0].second = ""; }, 403, Face::kBadArgument},
        {"origin", request("add", list), [](HttpRequest &r) { r.headers.append(qMakePair(QByteArray("origin"), QByteArray("null"))); }, 403, Face::kBadArgument},
        {"other_path", request("get_list", list), [](HttpRequest &r) { r.path = QStringLiteral("/transfer/tasks"); }, 404, Face::kNoSuchOperation},
        {"get", request("get_list", list), [](HttpRequest &r) { r.method = "GET"; }, 405, Face::kBadArgument},
        {"over_the_limit", request("get_list", {}), [](HttpRequest &r) { r.body = "{\"x\":\"" + QByteArray(Face::kMaxBodyBytes, 'a') + "\"}"; }, 413, Face::kBodyTooLarge},
        {"no_content_type", request("get_list", list), [](HttpRequest &r) { r.headers.removeLast(); }, 415, Face::kBadArgument},
        {"plain_text", request("get_list", list), [](HttpRequest &r) { r.headers[1].second = "text/plain"; }, 415, Face::kBadArgument},
        {"not_json", request("get_list", "{not json"), {}, 400, Face::kBadArgument},
        {"json_array", request("get_list", "[1]"), {}, 400, Face::kBadArgument},
        {"not_serving", request("get_list", list), {}, 503, Face::kNotStarted},
        // Keys of the wrong type, or out of range.
        {"user_id_number", request("set_device_info", R"({"user_id":5,"device_id":"b"})"), {}, 200, Face::kBadArgument},
        {"init_port_text", request("init", R"({"ip":"127.0.0.1","port":"80","kid":"k"})"), {}, 200, Face::kBadArgument},
        {"init_port_zero", request("init", R"({"ip":"127.0.0.1","port":0,"kid":"k"})"), {}, 200, Face::kBadArgument},
        {"init_port_high", request("init", R"({"ip":"127.0.0.1","port":65536,"kid":"k"})"), {}, 200, Face::kBadArgument},
        {"init_no_ip", request("init", R"({"ip":"","port":80,"kid":"k"})"), {}, 200, Face::kBadArgument},
        {"init_no_kid", request("init", R"({"ip":"127.0.0.1","port":80})"), {}, 200, Face::kBadArgument},
        {"list_len_text", request("get_list", R"({"len":"9"})"), {}, 200, Face::kBadArgument},
        {"count_negative_offset", request("get_count_by_type", R"({"offset":-1})"), {}, 200, Face::kBadArgument},
        {"add_unknown_type", request("add", R"({"task_type":2,"des_path":"/","task_list":[]})"), {}, 200, Face::kBadArgument},
        {"add_des_path_number", request("add", R"({"task_type":1,"des_path":1,"task_list":[]})"), {}, 200, Face::kBadArgument},
        {"add_too_many", request("add", tooManySources), {}, 200, Face::kBadArgument},
        {"add_entry_text", request("add", R"({"task_type":1,"des_path":"/","task_list":["/home/a"]})"), {}, 200, Face::kBadArgument},
        {"add_empty_path", request("add", R"({"task_type":1,"des_path":"/","task_list":[{"path":""}]})"), {}, 200, Face::kBadArgument},
        {"add_is_dir_text", request("add", R"({"task_type":1,"des_path":"/","task_list":[{"path":"/home/a","is_dir":"1"}]})"), {}, 200, Face::kBadArgument},
        {"upload_relative_source", request("add", R"({"task_type":1,"des_path":"/","task_list":[{"path":"home/a"}]})"), {}, 200, Face::kBadArgument},
        {"upload_outside_the_box", request("add", R"({"task_type":1,"des_path":"/../etc","task_list":[{"path":"/home/a"}]})"), {}, 200, Face::kBadArgument},
        {"copy_source_outside_the_box", request("add", R"({"task_type":3,"des_path":"/photos","task_list":[{"path":"/../x"}]})"), {}, 200, Face::kBadArgument},
        {"download_into_no_folder", request("add", R"({"task_type":0,"des_path":"relative","task_list":[{"path":"/doc.txt"}]})"), {}, 200, Face::kRefusedTarget},
        // The destination is judged before the sources, as it always was.
        {"download_into_missing_folder_bad_entry", request("add", R"({"task_type":0,"des_path":"/no/such/folder","task_list":[5]})"), {}, 200, Face::kFolderNotWritable},
        // A folder that is not there, or is a file, is said to be the folder that takes no file.
        {"download_into_missing_folder", request("add", R"({"task_type":0,"des_path":")" + folder + R"(/gone","task_list":[{"path":"/doc.txt"}]})"), {}, 200, Face::kFolderNotWritable},
        {"download_into_a_file", request("add", R"({"task_type":0,"des_path":")" + folder + R"(/doc.txt","task_list":[{"path":"/doc.txt"}]})"), [&](HttpRequest &) { QFile file(QString::fromUtf8(folder) + QStringLiteral("/doc.txt")); ASSERT_TRUE(file.open(QIODevice::WriteOnly)); }, 200, Face::kFolderNotWritable},
        {"download_bad_entry", request("add", R"({"task_type":0,"des_path":")" + folder + R"(","task_list":[{"path":"/doc.txt"},5]})"), {}, 200, Face::kBadArgument},
        {"stop_list_text", request("stop", R"({"task_list":"all"})"), {}, 200, Face::kBadArgument},
        {"del_id_text", request("del", R"({"task_list":[{"id":3},{"id":"4"}]})"), {}, 200, Face::kNoSuchTask},
        {"clear_status_text", request("clear", R"({"task_status":"2"})"), {}, 200, Face::kBadArgument},
        {"backup_no_des_path", request("backup_start", R"({"backup_type":1})"), {}, 200, Face::kBadArgument},
        {"backup_stop_id_text", request("backup_stop", R"({"id":"5"})"), {}, 200, Face::kBadArgument},
        {"backup_clear_type_text", request("backup_clear", R"({"backup_type":null})"), {}, 200, Face::kBadArgument},
        {"unknown_operation", request("rm_rf", "{}"), {}, 200, Face::kNoSuchOperation},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest sent = row.request;
        if (row.change)
            row.change(sent);
        operations.isServing = std::string_view(row.name) != "not_serving";
        operations.calls.clear();
        const HttpResponse answer = face.serve(sent, kFacePort);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(errorCodeOf(answer), row.code);
        EXPECT_EQ(operations.calls.join(u'|').toStdString(), "");
    }
}

TEST_F(SimTransferHttpFaceTest, ATakenRequestIsOneCallWithWhatItsBodySaid)
{
    const QString folder = home.path();
    struct Row
    {
        QByteArray opt;
        QByteArray body;
        QString call;
    };
    const Row rows[] = {
        {"set_device_info", R"({"user_id":"ann","device_id":"box1"})", QStringLiteral("setDeviceInfo ann box1")},
        {"init", R"({"ip":"127.0.0.2","port":13111.0,"kid":"k"})", QStringLiteral("initRoad 127.0.0.2 13111 k")},
        {"deinit", "{}", QStringLiteral("deinitRoad")},
        {"get_list", "{}", QStringLiteral("listTasks status=0 type=2 user= device= 0 1000")},
        {"get_list", R"({"task_status":1,"task_type":0,"offset":5,"len":2,"user_id":"u","device_id":"d"})",
         QStringLiteral("listTasks status=1 type=0 user=u device=d 5 2")},
        {"get_count_by_type", R"({"task_status":2,"user_id":7})",
         QStringLiteral("countTasks status=2 type=2 user=7 device=")},
        {"add", R"({"task_type":1,"des_path":"/","task_list":[{"path":"/home/a.txt"},{"path":"/home/pics","is_dir":1}]})",
         QStringLiteral("addServiceTasks 1 / /home/a.txt,/home/pics/")},
        {"add", R"({"task_type":4,"des_path":"/photos","task_list":[{"path":"/doc.txt","is_dir":0}]})",
         QStringLiteral("addServiceTasks 4 /photos /doc.txt")},
        {"add", R"({"task_type":0,"des_path":")" + folder.toUtf8() + R"(","task_list":[{"path":"/doc.txt"}]})",
         QStringLiteral("addServiceTasks 0 %1 /doc.txt").arg(folder)},
        {"start", R"({"task_list":[{"id":3},4]})", QStringLiteral("orderTasks 0 [3,4]")},
        {"stop", R"({"task_list":[]})", QStringLiteral("orderTasks 1 []")},
        {"del", R"({"task_list":[9]})", QStringLiteral("orderTasks 2 [9]")},
        {"retry", R"({"task_list":[]})", QStringLiteral("orderTasks 3 []")},
        {"clear", "{}", QStringLiteral("clearTasks status=2 type=2 user= device=")},
        {"backup_start", R"({"backup_type":2,"bucket_id":7,"des_path":"/b","device_id":"d","user_id":"u"})",
         QStringLiteral("startServiceBackup 2 d u /b 7")},
        {"query_backup", "{}", QStringLiteral("backupRows")},
        {"backup_stop", R"({"id":5})", QStringLiteral("stopServiceBackup 5")},
        {"backup_clear", "{}", QStringLiteral("clearServiceBackups -1")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.opt.constData());
        operations.calls.clear();
        const HttpResponse answer = face.serve(request(row.opt, row.body), kFacePort);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(errorCodeOf(answer), 0);
        EXPECT_EQ(operations.calls.join(u'|').toStdString(), row.call.toStdString());
    }

    // What the operations give back is the answer's data.
    EXPECT_EQ(dataOf(face.serve(request("get_count_by_type", "{}"), kFacePort)).value(QStringLiteral("count")).toInt(), 7);
    EXPECT_EQ(dataOf(face.serve(request("get_list", "{}"), kFacePort)).value(QStringLiteral("task_list")).toArray().size(), 1);
    EXPECT_EQ(dataOf(face.serve(request("add", R"({"task_type":3,"des_path":"/photos","task_list":[]})"), kFacePort))
                  .value(QStringLiteral("task_ids"))
                  .toArray(),
              QJsonArray({11, 12}));
    operations.orderAnswer = SimTransferHttpFace::kNoSuchTask;
    EXPECT_EQ(errorCodeOf(face.serve(request("start", R"({"task_list":[77]})"), kFacePort)),
              SimTransferHttpFace::kNoSuchTask);

    // A request without a Host header (HTTP/1.0), "localhost" and a JSON type with parameters
    // are the service's own.
    HttpRequest oldClient = request("deinit", "{}");
    oldClient.headers = {{"content-type", "Application/JSON; charset=utf-8"}};
    EXPECT_EQ(face.serve(oldClient, kFacePort).status, 200);
    HttpRequest named = request("deinit", "{}");
    named.headers[0].second = "LOCALHOST:" + QByteArray::number(kFacePort);
    EXPECT_EQ(face.serve(named, kFacePort).status, 200);
}

TEST_F(SimTransferHttpFaceTest, TheLastOrdersLeaveOutPollsAndRefusedRequests)
{
    for (const char *opt : {"get_list", "stop", "get_count_by_type", "query_backup", "deinit"})
        face.serve(request(opt, "{}"), kFacePort);
    HttpRequest fromAPage = request("del", "{}");
    fromAPage.headers.append(qMakePair(QByteArray("Origin"), QByteArray("http://page.example")));
    face.serve(fromAPage, kFacePort);
    // An order with a body the face refuses was still given.
    face.serve(request("init", "{}"), kFacePort);
    EXPECT_EQ(face.takeLastOrders().join(u',').toStdString(), "stop,deinit,init");
    EXPECT_EQ(face.takeLastOrders().join(u',').toStdString(), "");

    // Only the last few are kept, each cut to a bounded length.
    const QByteArray longName(100, 'x');
    for (int i = 0; i < SimTransferHttpFace::kKeptOrders + 3; ++i)
        face.serve(request(i == 0 ? QByteArray("first") : longName, "{}"), kFacePort);
    const QStringList kept = face.takeLastOrders();
    ASSERT_EQ(kept.size(), SimTransferHttpFace::kKeptOrders);
    EXPECT_EQ(kept.constLast(), QString(32, u'x'));
    EXPECT_FALSE(kept.contains(QStringLiteral("first")));
}

} // namespace
