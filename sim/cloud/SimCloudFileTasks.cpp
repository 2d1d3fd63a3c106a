#include "sim/cloud/SimCloudFileTasks.h"

#include "sim/box/SimBoxFiles.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <deque>

namespace kv::sim {

using namespace cloudrequest;

struct SimCloudFileTasks::Shared
{
    SimCloud *cloud = nullptr;
    std::shared_ptr<SimBoxState> box;
    std::function<QString()> sourceToken;

    struct Task
    {
        QStringList paths;
        qint64 done = 0;
        bool cancelled = false;
        Kind kind = Kind::DeleteFiles;
        bool endless = false;
    };

    mutable QMutex mutex;
    QHash<QString, Task> tasks;
    std::deque<bool> pollScript;
    int refuseDelete = 0;
    bool omitTaskId = false;
    bool nextEndless = false;
    QStringList cancelled;
    int polls = 0;
    int nextTask = 1;
};

namespace {

// The file-task service names its result "error_code", as the box does.
HttpResponse taskAnswer(int code, const QString &message, const QVariant &data = QVariant())
{
    QJsonObject object;
    object.insert(QStringLiteral("error_code"), code);
    object.insert(QStringLiteral("msg"), message);
    if (data.isValid())
        object.insert(QStringLiteral("data"), QJsonValue::fromVariant(data));
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse success(const QVariant &data = QVariantMap())
{
    return taskAnswer(0, QStringLiteral("success"), data);
}

HttpResponse badTaskParameter(const QString &what)
{
    return taskAnswer(kErrorParameter, QStringLiteral("bad parameter: ") + what);
}

} // namespace

SimCloudFileTasks::SimCloudFileTasks(SimCloud &cloud, std::shared_ptr<SimBoxState> box,
                                     std::function<QString()> sourceToken)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->cloud = &cloud;
    m_shared->box = std::move(box);
    m_shared->sourceToken = std::move(sourceToken);
    const std::shared_ptr<Shared> s = m_shared;

    // A task is started with the box's token in the body; questions about a task name it by
    // its id alone. With an access token in the query, it must be valid.
    const auto checked = [s](const HttpRequest &request, QJsonObject *body, bool needsSourceToken) -> std::optional<HttpResponse> {
        if (request.query().hasQueryItem(QStringLiteral("accessToken"))
            && !s->cloud->isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
            return taskAnswer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
        const auto object = jsonObject(request);
        if (!object)
            return badTaskParameter(QStringLiteral("body"));
        const QString token = s->sourceToken();
        if (needsSourceToken && (token.isEmpty() || text(*object, QStringLiteral("kid")) != token))
            return taskAnswer(kErrorSourceToken, QStringLiteral("invalid kid"));
        *body = *object;
        return std::nullopt;
    };
    const auto pathsOf = [](const QJsonObject &body) -> std::optional<QStringList> {
        if (!body.value(QStringLiteral("paths")).isArray())
            return std::nullopt;
        QStringList paths;
        for (const QJsonValue &path : body.value(QStringLiteral("paths")).toArray()) {
            if (!path.isString())
                return std::nullopt;
            paths.append(path.toString());
        }
        return paths;
    };
    const auto start = [s](const QStringList &paths, Kind kind, const char *prefix) {
        QMutexLocker locker(&s->mutex);
        const QString id = QLatin1String(prefix) + QString::number(s->nextTask++);
        s->tasks.insert(id, {paths, 0, false, kind, std::exchange(s->nextEndless, false)});
        if (kind != Kind::Details && std::exchange(s->omitTaskId, false))
            return success(QVariantMap{{QStringLiteral("accepted"), true}});
        return success(QVariantMap{{QStringLiteral("taskId"), id}});
    };
    // One poll: the next file is done; the last one ends the task.
    const auto poll = [s](const QJsonObject &body) {
        QStringList finishedPaths;
        Kind finishedKind = Kind::Details;
        QVariantMap data;
        {
            QMutexLocker locker(&s->mutex);
            ++s->polls;
            if (!s->pollScript.empty()) {
                const bool fail = s->pollScript.front();
                s->pollScript.pop_front();
                if (fail)
                    return taskAnswer(kErrorPollFailed, QStringLiteral("progress unknown"));
            }
            const QString id = text(body, QStringLiteral("taskId"));
            const auto it = s->tasks.find(id);
            if (it == s->tasks.end())
                return taskAnswer(kErrorNoTask, QStringLiteral("no such task"));
            qint64 status = 1;
            if (it->cancelled) {
                status = 3;
            } else if (!it->endless) {
                it->done = std::min<qint64>(it->paths.size(), it->done + 1);
                if (it->done == it->paths.size()) {
                    status = 2;
                    finishedPaths = it->paths;
                    finishedKind = it->kind;
                }
            }
            data.insert(QStringLiteral("status"), status);
            data.insert(QStringLiteral("cur_progress"), it->done);
            data.insert(QStringLiteral("total_progress"), it->paths.size());
            if (status != 1)
                s->tasks.erase(it);
        }
        // The task's work lands on the box when it ends.
        SimBoxFiles &files = s->box->files();
        for (const QString &path : finishedPaths) {
            switch (finishedKind) {
            case Kind::DeleteFiles:
                files.remove(path);
                break;
            case Kind::RecycleDelete:
                files.deleteRecycled(path);
                break;
            case Kind::RecycleRestore:
                files.restore(path);
                break;
            case Kind::RecycleClear:
            case Kind::Details:
                break;
            }
        }
        if (finishedKind == Kind::RecycleClear)
            files.clearRecycle();
        return success(data);
    };
    const auto cancel = [s](const QJsonObject &body) {
        QMutexLocker locker(&s->mutex);
        const QString id = text(body, QStringLiteral("taskId"));
        const auto it = s->tasks.find(id);
        if (it == s->tasks.end())
            return taskAnswer(kErrorNoTask, QStringLiteral("no such task"));
        it->cancelled = true;
        s->cancelled.append(id);
        return success();
    };

    const auto add = [&cloud, checked](const char *path, std::function<HttpResponse(const QJsonObject &)> handler,
                                       bool needsSourceToken = true) {
        cloud.route("POST", QLatin1String(path), SimCloud::Signing::None, [checked, handler, needsSourceToken](const HttpRequest &request) {
            QJsonObject body;
            if (auto refusal = checked(request, &body, needsSourceToken))
                return *refusal;
            return handler(body);
        });
    };
    add("/ota/v1/device/deleteFileList", [s, pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        if (!paths)
            return badTaskParameter(QStringLiteral("paths"));
        {
            QMutexLocker locker(&s->mutex);
            if (const int code = std::exchange(s->refuseDelete, 0))
                return taskAnswer(code, QStringLiteral("delete refused"));
        }
        return start(*paths, Kind::DeleteFiles, "D");
    });
    add("/ota/v1/device/deleteRecycleFileList", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Kind::RecycleDelete, "RD") : badTaskParameter(QStringLiteral("paths"));
    });
    add("/ota/v1/device/restoreRecycle", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Kind::RecycleRestore, "RR") : badTaskParameter(QStringLiteral("paths"));
    });
    add("/ota/v1/device/clearRecycle", [s, start](const QJsonObject &) {
        // The bin as it stands when the task starts; one item per poll.
        QStringList paths;
        for (const auto &entry : s->box->files().recycleEntries())
            paths.append(entry.path);
        return start(paths, Kind::RecycleClear, "RC");
    });
    add("/ota/v1/device/getListDetail", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Kind::Details, "L") : badTaskParameter(QStringLiteral("paths"));
    });
    for (const char *path : {"/ota/v1/device/queryRecycleProgress", "/ota/v1/device/queryListDetailProgress"}) {
        add(path, [poll](const QJsonObject &body) {
            return isText(body, QStringLiteral("taskId")) ? poll(body) : badTaskParameter(QStringLiteral("taskId"));
        }, false);
    }
    for (const char *path : {"/ota/v1/device/cancelTask", "/ota/v1/device/cancelListDetailTask"}) {
        add(path, [cancel](const QJsonObject &body) {
            return isText(body, QStringLiteral("taskId")) ? cancel(body) : badTaskParameter(QStringLiteral("taskId"));
        });
    }
}

void SimCloudFileTasks::scriptPolls(const QList<bool> &failures)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->pollScript.assign(failures.begin(), failures.end());
}

void SimCloudFileTasks::refuseNextDelete(int code)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->refuseDelete = code;
}

void SimCloudFileTasks::omitNextTaskId()
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->omitTaskId = true;
}

void SimCloudFileTasks::makeNextTaskEndless()
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->nextEndless = true;
}

QStringList SimCloudFileTasks::cancelledTasks() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->cancelled;
}

int SimCloudFileTasks::polls() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->polls;
}

} // namespace kv::sim
