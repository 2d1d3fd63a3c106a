/*
 * Answers HTTP calls that delete, recycle, restore or list files by turning them into numbered
 * tasks and working through their paths. A route checks the tokens and body, start records the
 * task, and advance applies its items to the box, called from start, from a worker thread, or from
 * a poll when the pace is one item per poll. Requests, worker and test switches share one Shared
 * object guarded by one mutex, which advance lets go while it works on files. A task stays in the
 * table until a poll reports it finished or cancelled.
 */
#include "sim/cloud/SimCloudFileTasks.h"

#include "sim/box/SimBoxFiles.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::sim {

using namespace cloudrequest;

// Held by shared_ptr in the object, the worker and the request handlers, so a handler that
// outlives the object still finds valid state. The first three fields are set before the worker
// starts and are not changed afterwards, which is why they can be read without the mutex.
struct SimCloudFileTasks::Shared
{
    SimCloud *cloud = nullptr;
    std::shared_ptr<SimBoxState> box;
    std::function<QString()> sourceToken;

    enum class Kind { DeleteFiles, Details, RecycleDelete, RecycleClear, RecycleRestore };

    // Keeps done <= taken <= paths.size(). With 120 paths, the first claim raises taken to 50
    // while done is still 0; once those files are handled, done is 50 too.
    struct Task
    {
        QStringList paths;
        qint64 taken = 0; // items handed to a worker, done or being done
        qint64 done = 0; // items whose work has landed on the box
        bool cancelled = false;
        Kind kind = Kind::DeleteFiles;
        bool endless = false;
        quint64 order = 0;
    };

    // Standard primitives, so a data-race checker sees the worker hand-overs.
    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    QHash<QString, Task> tasks;
    std::deque<bool> pollScript;
    int refuseDelete = 0;
    bool omitTaskId = false;
    bool nextEndless = false;
    QStringList cancelled;
    int polls = 0;
    int nextTask = 1;
    Pace pace = Pace::Box;
    bool quit = false;
    std::thread worker;

    // The caller holds the mutex. A cancelled or endless task gets no further items. A task
    // without paths is not runnable either, yet a poll finds it finished, because done and the
    // number of paths are both 0.
    bool runnableLocked(const Task &task) const
    {
        return !task.cancelled && !task.endless && task.taken < task.paths.size();
    }

    // At one item per poll this is false even with work left, so the worker sleeps and the polls
    // alone move the tasks on.
    bool anyRunnableLocked() const
    {
        if (pace != Pace::Box)
            return false;
        return std::any_of(tasks.cbegin(), tasks.cend(), [this](const Task &task) { return runnableLocked(task); });
    }

    // Does up to `budget` items of the task with the id (all tasks, oldest first, for an empty
    // id): claims them, does their work on the box outside the lock, then counts them done,
    // so a poll that reports a task ended finds all of its work on the box.
    void advance(const QString &only, qint64 budget, std::unique_lock<std::mutex> &locker)
    {
        struct Claim
        {
            QString id;
            Kind kind;
            QStringList paths;
        };
        std::vector<Claim> claims;
        QList<QString> ids = only.isEmpty() ? tasks.keys() : QList<QString>{only};
        // The hash has no useful order and ids do not sort by age as text ("D10" comes before
        // "D2"), so the start number decides which task is served first.
        std::sort(ids.begin(), ids.end(), [this](const QString &a, const QString &b) {
            return tasks.value(a).order < tasks.value(b).order;
        });
        for (const QString &id : ids) {
            const auto it = tasks.find(id);
            if (budget <= 0 || it == tasks.end() || !runnableLocked(*it))
                continue;
            // The budget is shared by all tasks of one call. With 50 to spend and tasks that have
            // 30 and 40 items left, the older gets 30 and the next 20; its other 20 wait for a
            // later call.
            const qint64 count = std::min<qint64>(budget, it->paths.size() - it->taken);
            claims.push_back({id, it->kind, it->paths.mid(it->taken, count)});
            // Raised before the lock is let go, so a start, a poll and the worker running at the
            // same time cannot claim the same item twice.
            it->taken += count;
            budget -= count;
        }
        if (claims.empty())
            return;
        // File work runs on the copied paths without the mutex, so other requests can be answered
        // meanwhile. No iterator into the tasks may be kept across this point, since a start can
        // insert and a poll can erase.
        locker.unlock();
        SimBoxFiles &files = box->files();
        for (const Claim &claim : claims) {
            for (const QString &path : claim.paths) {
                switch (claim.kind) {
                case Kind::DeleteFiles:
                    files.remove(path);
                    break;
                case Kind::RecycleDelete:
                case Kind::RecycleClear:
                    files.deleteRecycled(path);
                    break;
                case Kind::RecycleRestore:
                    files.restore(path);
                    break;
                // Listing details changes nothing on the box; its items just count towards the
                // progress.
                case Kind::Details:
                    break;
                }
            }
        }
        locker.lock();
        for (const Claim &claim : claims) {
            // Looked up again because a task cancelled during the file work may already have been
            // polled and erased. Items claimed before the cancel are still carried out and counted
            // if the task is there.
            const auto it = tasks.find(claim.id);
            if (it != tasks.end())
                it->done += claim.paths.size();
        }
    }

    // The box at work: a tick's worth of items, then a pause, while any task has items left.
    void run()
    {
        std::unique_lock<std::mutex> locker(mutex);
        while (!quit) {
            // Waiting on the condition covers a start, a change of pace and the shutdown, each of
            // which notifies after changing the state under the mutex.
            changed.wait(locker, [this] { return quit || anyRunnableLocked(); });
            if (quit)
                break;
            advance(QString(), kItemsPerTick, locker);
            // Only quit cuts this pause short. A start that notifies in the meantime does not, so
            // the worker keeps to its rate however many tasks arrive.
            changed.wait_for(locker, std::chrono::milliseconds(kTickMs), [this] { return quit; });
        }
    }
};

namespace {

// The file-task service names its result "error_code", as the box does.
HttpResponse taskAnswer(int code, const QString &message, const QVariant &data = QVariant())
{
    QJsonObject object;
    object.insert(QStringLiteral("error_code"), code);
    object.insert(QStringLiteral("msg"), message);
    // An invalid QVariant leaves "data" out of the answer, as the refusals do. success() passes an
    // empty map by default, which gives an empty "data" object instead.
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
    // Started after the fields above are filled in, because run() reads the shared state from its
    // own thread. The lambda holds its own reference to that state.
    m_shared->worker = std::thread([s] { s->run(); });

    // A task is started with the box's token in the body; questions about a task name it by
    // its id alone. With an access token in the query, it must be valid.
    const auto checked = [s](const HttpRequest &request, QJsonObject *body, bool needsSourceToken) -> std::optional<HttpResponse> {
        // The checks run in a fixed order: access token if one is given, then the body, then
        // "kid". The body is handed over only when all have passed; nullopt means the call may go
        // on.
        if (request.query().hasQueryItem(QStringLiteral("accessToken"))
            && !s->cloud->isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
            return taskAnswer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
        const auto object = jsonObject(request);
        if (!object)
            return badTaskParameter(QStringLiteral("body"));
        const QString token = s->sourceToken();
        // An empty box token refuses the call outright; otherwise a body without "kid" could match
        // it.
        if (needsSourceToken && (token.isEmpty() || text(*object, QStringLiteral("kid")) != token))
            return taskAnswer(kErrorSourceToken, QStringLiteral("invalid kid"));
        *body = *object;
        return std::nullopt;
    };
    // One entry that is not a string refuses the whole list. An empty array is accepted and makes
    // a task that is finished at its first poll.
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
    const auto start = [s](const QStringList &paths, Shared::Kind kind, const char *prefix) {
        std::unique_lock<std::mutex> locker(s->mutex);
        // An answer that names no task stands for a start that began nothing.
        if (kind != Shared::Kind::Details && std::exchange(s->omitTaskId, false))
            return success(QVariantMap{{QStringLiteral("accepted"), true}});
        const int number = s->nextTask++;
        const QString id = QLatin1String(prefix) + QString::number(number);
        Shared::Task task;
        task.paths = paths;
        task.kind = kind;
        task.endless = std::exchange(s->nextEndless, false);
        task.order = quint64(number);
        s->tasks.insert(id, task);
        // The box sets to work at once: a small task has ended by the time it is answered.
        if (s->pace == Pace::Box)
            s->advance(id, kItemsPerTick, locker);
        s->changed.notify_all();
        return success(QVariantMap{{QStringLiteral("taskId"), id}});
    };
    // One poll reports how far the box is; at the slow pace it first does one more item.
    const auto poll = [s](const QJsonObject &body) {
        std::unique_lock<std::mutex> locker(s->mutex);
        ++s->polls;
        // One script entry is used up per poll, even when the task id is unknown, because this
        // comes before the lookup. A scripted failure leaves the task and its progress untouched.
        if (!s->pollScript.empty()) {
            const bool fail = s->pollScript.front();
            s->pollScript.pop_front();
            if (fail)
                return taskAnswer(kErrorPollFailed, QStringLiteral("progress unknown"));
        }
        const QString id = text(body, QStringLiteral("taskId"));
        if (!s->tasks.contains(id))
            return taskAnswer(kErrorNoTask, QStringLiteral("no such task"));
        if (s->pace == Pace::OnePerPoll)
            s->advance(id, 1, locker);
        const auto it = s->tasks.find(id); // found again: the lock was let go meanwhile
        if (it == s->tasks.end())
            return taskAnswer(kErrorNoTask, QStringLiteral("no such task"));
        // Status 1 is under way, 2 finished, 3 cancelled; a cancel wins even if all items are
        // done. At one item per poll, three paths answer 1/3 and 2/3 with status 1, then 3/3 with
        // status 2.
        qint64 status = 1;
        if (it->cancelled)
            status = 3;
        else if (!it->endless && it->done == it->paths.size())
            status = 2;
        QVariantMap data;
        data.insert(QStringLiteral("status"), status);
        data.insert(QStringLiteral("cur_progress"), it->done);
        data.insert(QStringLiteral("total_progress"), it->paths.size());
        // The final status is told once: the task is erased with it, and another poll for the same
        // id gets kErrorNoTask.
        if (status != 1)
            s->tasks.erase(it);
        return success(data);
    };
    const auto cancel = [s](const QJsonObject &body) {
        std::unique_lock<std::mutex> locker(s->mutex);
        const QString id = text(body, QStringLiteral("taskId"));
        const auto it = s->tasks.find(id);
        if (it == s->tasks.end())
            return taskAnswer(kErrorNoTask, QStringLiteral("no such task"));
        // The task is marked and not erased, so that the next answered poll can report status 3.
        // Cancelling again before then succeeds and lists the id a second time.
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
            // The lock is held just for this block, since start() takes the same non-recursive
            // mutex. A call with bad paths has returned earlier and leaves the scripted refusal in
            // place.
            std::lock_guard<std::mutex> locker(s->mutex);
            if (const int code = std::exchange(s->refuseDelete, 0))
                return taskAnswer(code, QStringLiteral("delete refused"));
        }
        // A bin without room for all of them takes none: refused before anything moves.
        if (!s->box->files().recycleTakes(*paths))
            return taskAnswer(SimBoxFiles::kErrorRecycleFull, SimBoxFiles::recycleFullWords());
        return start(*paths, Shared::Kind::DeleteFiles, "D");
    });
    add("/ota/v1/device/deleteRecycleFileList", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Shared::Kind::RecycleDelete, "RD") : badTaskParameter(QStringLiteral("paths"));
    });
    add("/ota/v1/device/restoreRecycle", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Shared::Kind::RecycleRestore, "RR") : badTaskParameter(QStringLiteral("paths"));
    });
    add("/ota/v1/device/clearRecycle", [s, start](const QJsonObject &) {
        // The bin as it stands when the task starts, emptied item by item.
        QStringList paths;
        // The task works on this list of paths, so files that reach the bin after this point are
        // not part of it.
        for (const auto &entry : s->box->files().recycleEntries())
            paths.append(entry.path);
        return start(paths, Shared::Kind::RecycleClear, "RC");
    });
    add("/ota/v1/device/getListDetail", [pathsOf, start](const QJsonObject &body) {
        const auto paths = pathsOf(body);
        return paths ? start(*paths, Shared::Kind::Details, "L") : badTaskParameter(QStringLiteral("paths"));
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

SimCloudFileTasks::~SimCloudFileTasks()
{
    {
        // Quit is set under the mutex so the worker cannot miss it between testing its condition
        // and going to sleep. The lock must be released before the join, because the worker needs
        // it to leave its wait.
        std::lock_guard<std::mutex> locker(m_shared->mutex);
        m_shared->quit = true;
        m_shared->changed.notify_all();
    }
    if (m_shared->worker.joinable())
        m_shared->worker.join();
}

void SimCloudFileTasks::setPace(Pace pace)
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    m_shared->pace = pace;
    // Wakes the worker, which may have unfinished tasks to take up again when the pace goes back
    // to Box.
    m_shared->changed.notify_all();
}

void SimCloudFileTasks::scriptPolls(const QList<bool> &failures)
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    // Replaces what is left of an earlier script; it does not append.
    m_shared->pollScript.assign(failures.begin(), failures.end());
}

void SimCloudFileTasks::refuseNextDelete(int code)
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    m_shared->refuseDelete = code;
}

void SimCloudFileTasks::omitNextTaskId()
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    m_shared->omitTaskId = true;
}

void SimCloudFileTasks::makeNextTaskEndless()
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    m_shared->nextEndless = true;
}

QStringList SimCloudFileTasks::cancelledTasks() const
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    return m_shared->cancelled;
}

int SimCloudFileTasks::polls() const
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    return m_shared->polls;
}

qint64 SimCloudFileTasks::itemsUnderWay() const
{
    std::lock_guard<std::mutex> locker(m_shared->mutex);
    qint64 count = 0;
    // Sums claimed but uncounted items over all tasks: one with taken 100 and done 50 adds 50. It
    // is 0 when no file work is in progress.
    for (const auto &task : std::as_const(m_shared->tasks))
        count += task.taken - task.done;
    return count;
}

} // namespace kv::sim
