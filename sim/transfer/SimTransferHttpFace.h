#pragma once

#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimTransferCodes.h"
#include "sim/transfer/SimTransferRoute.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace kv::sim {

// The transfer service's local HTTP protocol: POST "/middleware/transfer/v1/task?opt=…" with a
// JSON body, answered {"error_code": …, "data": …}. It answers only requests addressed to
// 127.0.0.1 or localhost on its own port (a request without a Host header, as HTTP/1.0 sends,
// is taken), refuses every request that carries an Origin header and every body that is not
// JSON, so no web page can drive it. Bodies over kMaxBodyBytes, keys of the wrong type and
// unknown operations get an error code.
//
// The face checks each request and parses its body into one call of Operations, which acts
// on the service's tasks; a request it refuses calls nothing there. It keeps the last orders
// it was given (operations other than the polls), for the line the service writes as it
// closes.
//
// The service's filters: "task_status" 1 selects unfinished tasks, 2 finished ones, any other
// value all; "task_type" 2 selects uploads and downloads, 0..4 that one type, any other value
// all. "set_device_info" stamps the tasks added after it with its "user_id" and "device_id";
// "get_count_by_type" answers {"count"} under the same filters as get_list; "retry" starts the
// failed tasks of its "task_list" (empty: every failed one) again. "init" names the road to
// the box ({"ip" text, "port" 1..65535, "kid" text}); "deinit" forgets it.
class SimTransferHttpFace : public SimTransferCodes
{
public:
    static constexpr qsizetype kMaxBodyBytes = 4LL * 1024 * 1024;
    // How many sources one "add" may name.
    static constexpr qsizetype kMaxSourcesPerAdd = 1000;
    // How many of the last orders are kept.
    static constexpr qsizetype kKeptOrders = 8;

    // The service's task types, as its rows and its "add" name them.
    enum ServiceType : qint32 { ServiceDownload = 0, ServiceUpload = 1, ServiceCopy = 3, ServiceMove = 4 };

    // The "task_status" and "task_type" (and, for the lists, "user_id" and "device_id") of a
    // list, a count or a clear.
    struct TaskFilter
    {
        qint64 status = 0;
        qint64 type = 2;
        QString userId;   // empty: any
        QString deviceId; // empty: any
        // Whether a task of the service with these marks is one the filter names.
        bool selects(bool finished, qint32 serviceType, const QString &taskUserId,
                     const QString &taskDeviceId) const;
    };
    // One source of an "add": a box path, or for an upload an absolute local path.
    struct Source
    {
        QString path;
        bool isDir = false;
    };
    enum class TaskOrder { Start, Stop, Delete, Retry };

    // What the service does with a request the face took. Called on the server's thread.
    class Operations
    {
    public:
        virtual ~Operations() = default;
        // Whether the service answers now (else every request gets kNotStarted).
        virtual bool serving() const = 0;
        // Whether a box path names something inside the box (not its root).
        virtual bool isBoxPath(const QString &boxPath) const = 0;
        virtual void setDeviceInfo(const QString &userId, const QString &deviceId) = 0;
        virtual void initRoad(const SimTransferRoute &road) = 0;
        virtual void deinitRoad() = 0;
        virtual QVariantList listTasks(const TaskFilter &filter, qint64 offset, qint64 length) const = 0;
        virtual qint64 countTasks(const TaskFilter &filter) const = 0;
        // Adds a task for each source, already checked; their ids.
        virtual QVariantList addServiceTasks(ServiceType type, const QString &destination,
                                             const QList<Source> &sources) = 0;
        // `ids` empty: every task of the service. 0, or kNoSuchTask when one is not there.
        virtual qint32 orderTasks(TaskOrder order, const QList<qint64> &ids) = 0;
        virtual void clearTasks(const TaskFilter &filter) = 0;
        virtual qint32 startServiceBackup(qint32 backupType, const QString &deviceId, const QString &userId,
                                          const QString &desPath, qint32 bucketId) = 0;
        virtual QVariantList backupRows() const = 0;
        virtual qint32 stopServiceBackup(qint32 taskId) = 0;
        virtual qint32 clearServiceBackups(qint32 backupType) = 0;
    };

    explicit SimTransferHttpFace(Operations &operations);

    // Answers every path of the server, which listens on `port`.
    void installOn(SimHttpServer &server, quint16 port);
    HttpResponse serve(const HttpRequest &request, quint16 port);
    // The last orders given since the last call, oldest first.
    QStringList takeLastOrders();

private:
    HttpResponse serveOperation(const QString &opt, const QVariantMap &body);
    HttpResponse serveAdd(const QVariantMap &body);

    Operations &m_operations;
    QMutex m_ordersMutex;
    QStringList m_lastOrders;
};

} // namespace kv::sim
