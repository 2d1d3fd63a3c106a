// Only requests addressed to the service itself get past serve(): a foreign Host, any Origin
// and any body that is not JSON are refused first, so no web page can add a task. Each
// operation's body is checked whole before the service is asked anything.

#include "sim/transfer/SimTransferHttpFace.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <optional>
#include <utility>

namespace kv::sim {

namespace {

const QString kFaceTaskPath = QStringLiteral("/middleware/transfer/v1/task");

// The HTTP status and error_code are separate channels: what serve() refuses goes out with a 4xx
// or 503 status, while a failure inside an operation keeps status 200 and shows only in
// error_code. A default QVariant is invalid, so a reply without data has no "data" key at all,
// whereas an empty list still has one.
HttpResponse faceReply(qint32 errorCode, const QVariant &data = {}, int status = 200)
{
    QJsonObject object{{QStringLiteral("error_code"), errorCode}};
    if (data.isValid())
        object.insert(QStringLiteral("data"), QJsonValue::fromVariant(data));
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

// Strings and booleans are not numbers here, although QVariant would convert both: "5" or true in
// a numeric field is refused, not read as 5 or 1.
bool faceIsNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// A number of the body, or the fallback when it is absent; none when it is of another type.
std::optional<qint64> faceNumberOf(const QVariantMap &body, const QString &key, qint64 fallback)
{
    // Absent and null differ: a key that holds JSON null is contained, fails the type check below
    // and gives none instead of the fallback.
    if (!body.contains(key))
        return fallback;
    const QVariant value = body.value(key);
    if (!faceIsNumber(value))
        return std::nullopt;
    return value.toLongLong();
}

bool faceIsJsonType(const QByteArray &contentType)
{
    // Parameters after the semicolon are cut off and case is ignored, so "Application/JSON;
    // charset=utf-8" passes. An empty value still splits into one empty piece, so constFirst() has
    // something to return and the comparison fails.
    const QByteArray type = contentType.split(';').constFirst().trimmed().toLower();
    return type == "application/json";
}

} // namespace

// Whether a task passes all four conditions of the filter. An empty user or device in the filter
// asks nothing of the task.
bool SimTransferHttpFace::TaskFilter::selects(bool finished, qint32 serviceType, const QString &taskUserId,
                                              const QString &taskDeviceId) const
{
    // Status 1 keeps unfinished tasks and 2 finished ones; another value, such as the 0 that
    // get_list falls back to, keeps both.
    if ((status == 1 && finished) || (status == 2 && !finished))
        return false;
    // Type 2 is a group, not a single type: it keeps every service type up to ServiceUpload. The
    // other values from 0 to 4 must match exactly, and a value outside that range, such as -1,
    // lets all types through.
    if (type == 2 ? serviceType > ServiceUpload : (type >= 0 && type <= 4 && type != serviceType))
        return false;
    if (!userId.isEmpty() && taskUserId != userId)
        return false;
    return deviceId.isEmpty() || taskDeviceId == deviceId;
}

SimTransferHttpFace::SimTransferHttpFace(Operations &operations)
    : m_operations(operations)
{
}

// The handler captures this, so the face must outlive the server's use of the route. The port is
// captured by value and is what the Host check compares with, so it has to be the one clients
// connect to.
void SimTransferHttpFace::installOn(SimHttpServer &server, quint16 port)
{
    // One handler for every path: the Host and Origin checks come before anything else.
    server.route(QByteArray(), QStringLiteral("/*"),
                 [this, port](const HttpRequest &request) { return serve(request, port); });
}

HttpResponse SimTransferHttpFace::serve(const HttpRequest &request, quint16 port)
{
    // Presence is noted apart from the value, so that a Host header that is there but empty is
    // still compared, and refused, while a request with no Host header skips the comparison.
    bool hasHost = false;
    for (const auto &[name, value] : request.headers) {
        if (name.compare("Host", Qt::CaseInsensitive) == 0)
            hasHost = true;
    }
    if (hasHost) {
        // The port is part of the match: for port 8080, "LOCALHOST:8080" passes after lowering,
        // but "localhost" alone gets 403.
        const QByteArray host = request.header("Host").toLower();
        const QByteArray portText = QByteArray::number(port);
        if (host != "127.0.0.1:" + portText && host != "localhost:" + portText)
            return faceReply(kBadArgument, {}, 403);
    }
    // The header's presence is enough, whatever its value: "Origin: null" is refused too.
    for (const auto &[name, value] : request.headers) {
        if (name.compare("Origin", Qt::CaseInsensitive) == 0)
            return faceReply(kBadArgument, {}, 403); // a web page is speaking
    }
    if (request.path != kFaceTaskPath)
        return faceReply(kNoSuchOperation, {}, 404);
    if (request.method != "POST")
        return faceReply(kBadArgument, {}, 405);
    // The size is checked before the JSON is parsed, so an oversized body costs no parsing.
    if (request.body.size() > kMaxBodyBytes)
        return faceReply(kBodyTooLarge, {}, 413);
    if (!faceIsJsonType(request.header("Content-Type")))
        return faceReply(kBadArgument, {}, 415);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return faceReply(kBadArgument, {}, 400);
    // Asked only once the request is well formed, so a malformed body gets 400 even while the
    // service is not started.
    if (!m_operations.serving())
        return faceReply(kNotStarted, {}, 503);
    // The operation's name comes from the query and its arguments from the body. A request without
    // "opt" gives an empty name, which matches no branch and ends as kNoSuchOperation.
    return serveOperation(request.query().queryItemValue(QStringLiteral("opt")), document.object().toVariantMap());
}

// Hands over the recorded orders and leaves the list empty, so a second call returns only what
// came in between.
QStringList SimTransferHttpFace::takeLastOrders()
{
    QMutexLocker locker(&m_ordersMutex);
    return std::exchange(m_lastOrders, {});
}

HttpResponse SimTransferHttpFace::serveOperation(const QString &opt, const QVariantMap &body)
{
    // What the service was told, for the line it writes as it closes; questions that change
    // nothing (the polls) are left out, so the last orders are still there at the end.
    if (opt != QLatin1String("get_list") && opt != QLatin1String("get_count_by_type")
        && opt != QLatin1String("query_backup")) {
        // The lock ends with this block, so it is not held while an operation runs.
        QMutexLocker locker(&m_ordersMutex);
        // The name is recorded before it is known to be an operation, so it can be any text a
        // client sent: the cut to 32 characters and the loop below, which drops the oldest, keep
        // the list bounded.
        m_lastOrders.append(opt.left(32));
        while (m_lastOrders.size() > kKeptOrders)
            m_lastOrders.removeFirst();
    }
    if (opt == QLatin1String("set_device_info")) {
        const QVariant user = body.value(QStringLiteral("user_id"));
        const QVariant device = body.value(QStringLiteral("device_id"));
        // Both must be present as strings, but either may be empty.
        if (user.typeId() != QMetaType::QString || device.typeId() != QMetaType::QString)
            return faceReply(kBadArgument);
        m_operations.setDeviceInfo(user.toString(), device.toString());
        return faceReply(0);
    }
    if (opt == QLatin1String("init")) {
        const QVariant ip = body.value(QStringLiteral("ip"));
        // The fallback -1 lies outside 1 to 65535, so an absent port fails the same range check as
        // a wrong one. That check also makes the cast to quint16 below lossless. The kid must be a
        // string but may be empty.
        const auto port = faceNumberOf(body, QStringLiteral("port"), -1);
        const QVariant kid = body.value(QStringLiteral("kid"));
        if (ip.typeId() != QMetaType::QString || ip.toString().isEmpty() || !port || *port < 1 || *port > 65535
            || kid.typeId() != QMetaType::QString)
            return faceReply(kBadArgument);
        m_operations.initRoad(SimTransferRoute{ip.toString(), static_cast<quint16>(*port), kid.toString()});
        return faceReply(0);
    }
    if (opt == QLatin1String("deinit")) {
        m_operations.deinitRoad();
        return faceReply(0);
    }
    if (opt == QLatin1String("get_list") || opt == QLatin1String("get_count_by_type")) {
        // An empty body thus asks for tasks of either status in type group 2, from the first on,
        // 1000 at most.
        const auto status = faceNumberOf(body, QStringLiteral("task_status"), 0);
        const auto type = faceNumberOf(body, QStringLiteral("task_type"), 2);
        const auto offset = faceNumberOf(body, QStringLiteral("offset"), 0);
        const auto length = faceNumberOf(body, QStringLiteral("len"), 1000);
        if (!status || !type || !offset || !length || *offset < 0 || *length < 0)
            return faceReply(kBadArgument);
        // User and device are optional: an absent one becomes an empty string, which the filter
        // ignores.
        const TaskFilter filter{*status, *type, body.value(QStringLiteral("user_id")).toString(),
                                body.value(QStringLiteral("device_id")).toString()};
        // The count ignores offset and len, yet a negative one has already refused the request
        // above.
        if (opt == QLatin1String("get_count_by_type"))
            return faceReply(0, QVariantMap{{QStringLiteral("count"), m_operations.countTasks(filter)}});
        return faceReply(0, QVariantMap{{QStringLiteral("task_list"), m_operations.listTasks(filter, *offset, *length)}});
    }
    if (opt == QLatin1String("add"))
        return serveAdd(body);
    if (opt == QLatin1String("start") || opt == QLatin1String("stop") || opt == QLatin1String("del")
        || opt == QLatin1String("retry")) {
        const QVariant list = body.value(QStringLiteral("task_list"));
        if (list.typeId() != QMetaType::QVariantList)
            return faceReply(kBadArgument);
        QList<qint64> ids;
        // An entry is either a bare number or an object with an "id": [5, {"id": 7}] gives 5 and
        // 7. The whole list is read before any order is given, so one bad entry leaves every task
        // as it was.
        for (const QVariant &entry : list.toList()) {
            const QVariant id =
                entry.typeId() == QMetaType::QVariantMap ? entry.toMap().value(QStringLiteral("id")) : entry;
            if (!faceIsNumber(id))
                return faceReply(kNoSuchTask); // names no task
            ids.append(id.toLongLong());
        }
        // Retry is what remains of the four names the enclosing condition lets in; a name added
        // there needs its own case here, or it would be run as a retry.
        const TaskOrder order = opt == QLatin1String("start") ? TaskOrder::Start
                                : opt == QLatin1String("stop") ? TaskOrder::Stop
                                : opt == QLatin1String("del")  ? TaskOrder::Delete
                                                               : TaskOrder::Retry;
        return faceReply(m_operations.orderTasks(order, ids));
    }
    if (opt == QLatin1String("clear")) {
        // Without arguments this clears finished tasks of type group 2. The filter's user and
        // device stay empty, so tasks of every user and device are covered.
        const auto status = faceNumberOf(body, QStringLiteral("task_status"), 2);
        const auto type = faceNumberOf(body, QStringLiteral("task_type"), 2);
        if (!status || !type)
            return faceReply(kBadArgument);
        m_operations.clearTasks(TaskFilter{*status, *type, {}, {}});
        return faceReply(0);
    }
    if (opt == QLatin1String("backup_start")) {
        const auto backupType = faceNumberOf(body, QStringLiteral("backup_type"), 0);
        const auto bucket = faceNumberOf(body, QStringLiteral("bucket_id"), -1);
        const QVariant desPath = body.value(QStringLiteral("des_path"));
        // Only the numbers and des_path are checked here; the device and user may be absent and
        // are then passed on as empty strings. The reply carries the code the service returns.
        if (!backupType || !bucket || desPath.typeId() != QMetaType::QString)
            return faceReply(kBadArgument);
        return faceReply(m_operations.startServiceBackup(static_cast<qint32>(*backupType),
                                                  body.value(QStringLiteral("device_id")).toString(),
                                                  body.value(QStringLiteral("user_id")).toString(), desPath.toString(),
                                                  static_cast<qint32>(*bucket)));
    }
    if (opt == QLatin1String("query_backup"))
        return faceReply(0, QVariantMap{{QStringLiteral("task_list"), m_operations.backupRows()}});
    if (opt == QLatin1String("backup_stop")) {
        const auto id = faceNumberOf(body, QStringLiteral("id"), -1);
        // An absent id is passed on as -1 for the service to answer; only an id of another type is
        // refused here.
        return id ? faceReply(m_operations.stopServiceBackup(static_cast<qint32>(*id))) : faceReply(kBadArgument);
    }
    if (opt == QLatin1String("backup_clear")) {
        const auto backupType = faceNumberOf(body, QStringLiteral("backup_type"), -1);
        return backupType ? faceReply(m_operations.clearServiceBackups(static_cast<qint32>(*backupType)))
                          : faceReply(kBadArgument);
    }
    // An unknown operation on the right path is answered with status 200, unlike a wrong path,
    // which gets 404.
    return faceReply(kNoSuchOperation);
}

// Checks the type, the destination and every source before the single call that adds them, so one
// bad source means no task is added.
HttpResponse SimTransferHttpFace::serveAdd(const QVariantMap &body)
{
    const auto type = faceNumberOf(body, QStringLiteral("task_type"), -1);
    const QVariant desPath = body.value(QStringLiteral("des_path"));
    const QVariant list = body.value(QStringLiteral("task_list"));
    // An empty task_list passes, and the service is then asked to add no sources.
    if (!type || (*type != ServiceDownload && *type != ServiceUpload && *type != ServiceCopy && *type != ServiceMove)
        || desPath.typeId() != QMetaType::QString || list.typeId() != QMetaType::QVariantList
        || list.toList().size() > kMaxSourcesPerAdd)
        return faceReply(kBadArgument);
    const QString destination = desPath.toString();
    // The destination: a folder of the computer for a download, of the box otherwise.
    if (*type == ServiceDownload) {
        if (!QDir::isAbsolutePath(destination))
            return faceReply(kRefusedTarget);
        // A folder that is not there takes no file: its own words say so, and name it.
        if (!QFileInfo(destination).isDir())
            return faceReply(kFolderNotWritable);
    } else if (destination != u'/' && !m_operations.isBoxPath(destination)) {
        // The root "/" is accepted without asking isBoxPath(); any other destination must satisfy
        // it.
        return faceReply(kBadArgument);
    }
    QList<Source> sources;
    for (const QVariant &entry : list.toList()) {
        const QVariantMap source = entry.toMap();
        const QVariant path = source.value(QStringLiteral("path"));
        // is_dir must be a number: absent means a file, and JSON true is refused. Only exactly 1
        // marks a folder, so 2 would be taken as a file.
        const auto isDir = faceNumberOf(source, QStringLiteral("is_dir"), 0);
        if (entry.typeId() != QMetaType::QVariantMap || path.typeId() != QMetaType::QString || !isDir
            || path.toString().isEmpty())
            return faceReply(kBadArgument);
        // An upload reads from the computer, so its source must be an absolute local path; for the
        // other three types the source lies on the box. Whether the source exists is not looked at
        // here.
        if (*type == ServiceUpload ? !QDir::isAbsolutePath(path.toString()) : !m_operations.isBoxPath(path.toString()))
            return faceReply(kBadArgument);
        sources.append({path.toString(), *isDir == 1});
    }
    const QVariantList ids = m_operations.addServiceTasks(static_cast<ServiceType>(*type), destination, sources);
    return faceReply(0, QVariantMap{{QStringLiteral("task_ids"), ids}});
}

} // namespace kv::sim
