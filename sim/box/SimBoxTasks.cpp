#include "sim/box/SimBoxTasks.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxRequests.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kv::sim {

namespace {

constexpr int kErrorParameter = 10400;
constexpr int kErrorNotFound = 10405;
constexpr qint64 kChunk = 64 * 1024;

using Request = SimBox::RestRequest;

using boxrequest::ok;

HttpResponse parameterError(const QString &what)
{
    return SimBox::errorAnswer(kErrorParameter, what);
}

bool isInteger(const QVariant &value)
{
    const int type = value.typeId();
    if (type != QMetaType::Double && type != QMetaType::LongLong && type != QMetaType::Int)
        return false;
    return value.toDouble() == static_cast<double>(value.toLongLong());
}

bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isFlag(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool || (isInteger(value) && (value.toLongLong() == 0 || value.toLongLong() == 1));
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString nameOf(const QString &boxPath)
{
    return boxPath.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

QString joinBox(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? QString(folder + name) : QString(folder + u'/' + name);
}

// A name not yet taken in the folder: "a.txt", then "a(1).txt", "a(2).txt", …
QString freeName(const QString &folderLocal, const QString &name)
{
    if (!QFileInfo::exists(QDir(folderLocal).filePath(name)))
        return name;
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    for (int i = 1;; ++i) {
        const QString candidate = QStringLiteral("%1(%2)%3").arg(base).arg(i).arg(suffix);
        if (!QFileInfo::exists(QDir(folderLocal).filePath(candidate)))
            return candidate;
    }
}

bool insideOrSame(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

} // namespace


struct SimBoxTasks::Shared
{
    std::shared_ptr<SimBoxState> state;

    // Standard primitives, so a data-race checker sees the worker hand-overs.
    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    QList<ShareTask> shareTasks;
    int nextShareId = 1;
    QList<CopyMoveTask> tasks;
    QHash<qint32, int> nextItem; // task id → first item not yet done
    qint32 nextTaskId = 1;
    qint32 stopRequested = 0; // the running task asked to stop, 0 for none
    qint32 running = 0;
    bool quit = false;
    int chunkDelayMs = 0;
    QHash<QString, QString> backupPaths;
    std::thread worker;

    CopyMoveTask *taskLocked(qint32 id)
    {
        for (CopyMoveTask &task : tasks) {
            if (task.taskId == id)
                return &task;
        }
        return nullptr;
    }

    template <typename Change>
    void update(qint32 id, Change change)
    {
        std::unique_lock<std::mutex> locker(mutex);
        if (CopyMoveTask *task = taskLocked(id))
            change(*task);
    }

    bool stopping(qint32 id)
    {
        std::unique_lock<std::mutex> locker(mutex);
        return quit || stopRequested == id;
    }

    void run();
    enum class Outcome { Done, Failed, Stopped };
    Outcome runItem(qint32 id, const CopyMoveTask &task, int item);
    Outcome copyFile(qint32 id, const QString &from, const QString &to);
    Outcome copyFolder(qint32 id, const QString &boxFrom, const QString &localTo);
    void itemError(qint32 id, int err, bool isDir, const QString &path)
    {
        update(id, [&](CopyMoveTask &t) { t.errList.append({err, isDir, path}); });
    }
};

void SimBoxTasks::Shared::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    while (!quit) {
        CopyMoveTask *next = nullptr;
        for (CopyMoveTask &task : tasks) {
            if (task.status == 0) {
                next = &task;
                break;
            }
        }
        if (!next) {
            changed.wait(locker);
            continue;
        }
        next->status = 1;
        running = next->taskId;
        stopRequested = 0;
        const CopyMoveTask task = *next;
        const qint32 id = task.taskId;
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        int item = nextItem.value(id);
        locker.unlock();

        Outcome outcome = Outcome::Done;
        int failures = 0;
        for (; item < task.files.size(); ++item) {
            outcome = runItem(id, task, item);
            if (outcome == Outcome::Stopped)
                break;
            if (outcome == Outcome::Failed)
                ++failures;
            std::unique_lock<std::mutex> step(mutex);
            nextItem.insert(id, item + 1);
        }

        locker.lock();
        running = 0;
        changed.notify_all();
        CopyMoveTask *done = taskLocked(id);
        if (!done)
            continue; // deleted while it ran
        done->speed = 0;
        if (outcome == Outcome::Stopped) {
            done->status = 3;
            continue;
        }
        done->status = failures == task.files.size() && failures > 0 ? 3 : 2;
        done->err = done->errList.isEmpty() ? 0 : done->errList.first().err;
        done->completedTime = now();
        const qint64 elapsed = std::max<qint64>(QDateTime::currentMSecsSinceEpoch() - started, 1);
        done->speed = static_cast<quint32>(std::min<quint64>(done->completedBytes * 1000 / elapsed, 0xffffffffu));
    }
}

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::runItem(qint32 id, const CopyMoveTask &task, int item)
{
    SimBoxFiles &files = state->files();
    const QString source = task.files[item].first;
    const bool sourceIsDir = task.files[item].second;
    const auto fromLocal = files.localPath(source);
    const auto toFolder = files.localPath(task.desPath);
    if (!fromLocal || !toFolder || nameOf(source).isEmpty()) {
        itemError(id, kItemRefused, sourceIsDir, source);
        return Outcome::Failed;
    }
    const QFileInfo from(*fromLocal);
    if (!from.exists()) {
        itemError(id, kItemNotFound, sourceIsDir, source);
        return Outcome::Failed;
    }
    const QString fromCanonical = from.canonicalFilePath();
    const QString folderCanonical = QFileInfo(*toFolder).canonicalFilePath();
    // A folder cannot go into itself or below itself.
    if (from.isDir() && insideOrSame(folderCanonical, fromCanonical)) {
        itemError(id, kItemRefused, true, source);
        return Outcome::Failed;
    }
    QString name = nameOf(source);
    QString target = QDir(*toFolder).filePath(name);
    if (QFileInfo::exists(target)) {
        if (task.strategy == 2) {
            name = freeName(*toFolder, name);
            target = QDir(*toFolder).filePath(name);
        } else if (task.strategy == 1 && QFileInfo(target).canonicalFilePath() != fromCanonical) {
            if (QFileInfo(target).isDir())
                QDir(target).removeRecursively();
            else
                QFile::remove(target);
        } else {
            itemError(id, kItemExists, from.isDir(), source);
            return Outcome::Failed;
        }
    }

    if (task.type == 4 && QDir().rename(*fromLocal, target)) {
        // A move on one disk is a rename: the counts still tell what went.
        quint64 bytes = from.isDir() ? 0 : static_cast<quint64>(from.size());
        qint32 fileCount = from.isDir() ? 0 : 1;
        qint32 dirs = from.isDir() ? 1 : 0;
        if (from.isDir()) {
            for (const SimBoxFiles::Entry &entry : files.walk(joinBox(task.desPath, name))) {
                if (entry.isDir) {
                    ++dirs;
                } else {
                    ++fileCount;
                    bytes += entry.size;
                }
            }
        }
        update(id, [&](CopyMoveTask &t) {
            t.samePartitionMove = true;
            t.completedBytes += bytes;
            t.completedFiles += fileCount;
            t.completedDirs += dirs;
        });
        return Outcome::Done;
    }

    const Outcome outcome = from.isDir() ? copyFolder(id, source, target) : copyFile(id, *fromLocal, target);
    if (outcome == Outcome::Done && !from.isDir())
        update(id, [](CopyMoveTask &t) { ++t.completedFiles; });
    if (outcome == Outcome::Done && task.type == 4) {
        const bool removed = from.isDir() ? QDir(*fromLocal).removeRecursively() : QFile::remove(*fromLocal);
        if (!removed) {
            itemError(id, kItemFailed, from.isDir(), source);
            return Outcome::Failed;
        }
    }
    if (outcome == Outcome::Failed)
        itemError(id, kItemFailed, from.isDir(), source);
    return outcome;
}

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::copyFolder(qint32 id, const QString &boxFrom, const QString &localTo)
{
    if (!QDir().mkpath(localTo))
        return Outcome::Failed;
    update(id, [](CopyMoveTask &t) { ++t.completedDirs; });
    SimBoxFiles &files = state->files();
    const auto fromRoot = files.localPath(boxFrom);
    for (const SimBoxFiles::Entry &entry : files.walk(boxFrom)) {
        // Every entry is looked up again, so a link inside the folder cannot lead outside.
        const auto local = files.localPath(entry.path);
        if (!local || !fromRoot) {
            itemError(id, kItemRefused, entry.isDir, entry.path);
            continue;
        }
        const QString relative = entry.path.mid(boxFrom.size());
        const QString target = localTo + relative;
        if (entry.isDir) {
            if (!QDir().mkpath(target))
                itemError(id, kItemFailed, true, entry.path);
            else
                update(id, [](CopyMoveTask &t) { ++t.completedDirs; });
            continue;
        }
        const Outcome outcome = copyFile(id, *local, target);
        if (outcome == Outcome::Stopped)
            return outcome;
        if (outcome == Outcome::Failed)
            itemError(id, kItemFailed, false, entry.path);
        else
            update(id, [](CopyMoveTask &t) { ++t.completedFiles; });
    }
    return Outcome::Done;
}

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::copyFile(qint32 id, const QString &from, const QString &to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Outcome::Failed;
    QByteArray chunk;
    for (;;) {
        if (stopping(id)) {
            out.close();
            out.remove(); // a stopped item starts again from its beginning
            return Outcome::Stopped;
        }
        chunk = in.read(kChunk);
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size())
            return Outcome::Failed;
        const quint64 bytes = static_cast<quint64>(chunk.size());
        update(id, [bytes](CopyMoveTask &t) { t.completedBytes += bytes; });
        int delay = 0;
        {
            std::unique_lock<std::mutex> locker(mutex);
            delay = chunkDelayMs;
        }
        if (delay > 0)
            QThread::msleep(static_cast<unsigned long>(delay));
    }
    return in.error() == QFileDevice::NoError ? Outcome::Done : Outcome::Failed;
}

namespace {

QVariantMap shareRow(const SimBoxTasks::ShareTask &task)
{
    return {{QStringLiteral("taskId"), task.taskId},
            {QStringLiteral("shareKey"), task.shareKey},
            {QStringLiteral("shareName"), task.shareName},
            {QStringLiteral("sharePath"), task.sharePath},
            {QStringLiteral("name"), task.name},
            {QStringLiteral("size"), task.size},
            {QStringLiteral("completedSize"), task.completedSize},
            {QStringLiteral("isDir"), task.isDir ? 1 : 0},
            {QStringLiteral("speed"), task.speed},
            {QStringLiteral("status"), task.completed ? 4 : task.status},
            {QStringLiteral("fileType"), task.fileType},
            {QStringLiteral("addTime"), task.addTime}};
}

QVariantMap copyMoveRow(const SimBoxTasks::CopyMoveTask &task)
{
    QVariantList errors;
    for (const SimBoxTasks::ItemError &error : task.errList)
        errors.append(QVariantMap{{QStringLiteral("err"), error.err},
                                  {QStringLiteral("isDir"), error.isDir ? 1 : 0},
                                  {QStringLiteral("path"), error.path}});
    return {{QStringLiteral("type"), task.type},
            {QStringLiteral("status"), task.status},
            {QStringLiteral("taskId"), task.taskId},
            {QStringLiteral("isEfs"), 0},
            {QStringLiteral("completedBytes"), task.completedBytes},
            {QStringLiteral("completedFiles"), task.completedFiles},
            {QStringLiteral("totalFiles"), task.totalFiles},
            {QStringLiteral("completed_dirs"), task.completedDirs},
            {QStringLiteral("samePartitionMove"), task.samePartitionMove ? 1 : 0},
            {QStringLiteral("title"), task.title},
            {QStringLiteral("consumeTime"), task.completedTime > 0 ? task.completedTime - task.addTime : 0},
            {QStringLiteral("addTime"), task.addTime},
            {QStringLiteral("completedTime"), task.completedTime},
            {QStringLiteral("isDir"), task.files.size() == 1 && task.files.first().second ? 1 : 0},
            {QStringLiteral("desPath"), task.desPath},
            {QStringLiteral("speed"), task.speed},
            {QStringLiteral("err"), task.err},
            {QStringLiteral("errList"), errors}};
}

// An id list of the share tasks: a non-empty array of texts.
std::optional<QStringList> shareIds(const QVariantMap &body)
{
    const QVariant value = body.value(QStringLiteral("taskIdList"));
    if (value.typeId() != QMetaType::QVariantList || value.toList().isEmpty())
        return std::nullopt;
    QStringList ids;
    for (const QVariant &id : value.toList()) {
        if (!isText(id))
            return std::nullopt;
        ids.append(id.toString());
    }
    return ids;
}

// An id list of copy and move tasks: a non-empty array of whole numbers.
std::optional<QList<qint32>> taskIds(const QVariantMap &body)
{
    const QVariant value = body.value(QStringLiteral("taskList"));
    if (value.typeId() != QMetaType::QVariantList || value.toList().isEmpty())
        return std::nullopt;
    QList<qint32> ids;
    for (const QVariant &id : value.toList()) {
        if (!isInteger(id))
            return std::nullopt;
        ids.append(static_cast<qint32>(id.toLongLong()));
    }
    return ids;
}

// One page of rows: offset and len must be whole numbers, len at least 1.
std::optional<std::pair<qint64, qint64>> page(const QVariantMap &body)
{
    const QVariant offset = body.value(QStringLiteral("offset"));
    const QVariant len = body.value(QStringLiteral("len"));
    if (!isInteger(offset) || !isInteger(len) || offset.toLongLong() < 0 || len.toLongLong() < 1)
        return std::nullopt;
    return std::make_pair(offset.toLongLong(), len.toLongLong());
}

QVariantList slice(const QVariantList &rows, qint64 offset, qint64 len)
{
    if (offset >= rows.size())
        return {};
    return rows.mid(offset, std::min<qint64>(len, rows.size() - offset));
}

// On the box's own address the placeholder travels in the query.
bool placeholderQuery(const Request &request)
{
    const QUrlQuery query = request.http.query();
    return !query.hasQueryItem(QStringLiteral("ssig"))
        || query.queryItemValue(QStringLiteral("ssig")) == SimBox::kSignaturePlaceholder;
}

} // namespace

SimBoxTasks::SimBoxTasks(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->state = box.state();
    const std::shared_ptr<Shared> shared = m_shared;
    m_shared->worker = std::thread([shared] { shared->run(); });

    // The box's own address and its tunnels reach these paths at the root.
    box.http().route("POST", QStringLiteral("/device/v1/share/task_list"), [&box](const HttpRequest &request) {
        const QString option = request.query().queryItemValue(QStringLiteral("opt"), QUrl::FullyDecoded);
        return box.handleRest(request.path + u'/' + option, request);
    });
    // Copy and move tasks and the backup folder sit at the root by their paths.
    static const QStringList rootOperations{
        QStringLiteral("/v1/basic/task/get_task"),    QStringLiteral("/v1/basic/task/add_task"),
        QStringLiteral("/v1/basic/task/delete_task"), QStringLiteral("/v1/basic/task/stop_task"),
        QStringLiteral("/v1/basic/task/wait_task"),   QStringLiteral("/v1/basic/file/verify_backup_path"),
        QStringLiteral("/v1/basic/file/set_backup_path"),
    };
    for (const QString &prefix : {QStringLiteral("/v1/basic/task/*"), QStringLiteral("/v1/basic/file/*")}) {
        box.http().route("POST", prefix, [&box](const HttpRequest &request) {
            if (!rootOperations.contains(request.path))
                return SimBox::errorAnswer(SimBox::kErrorNoSuchOperation, QStringLiteral("no such interface"), 404);
            return box.handleRest(request.path, request);
        });
    }

    const auto route = [&box](const QString &operation, std::function<HttpResponse(const Request &)> handler) {
        box.restRoute(operation, [handler = std::move(handler)](const Request &request) {
            if (!placeholderQuery(request))
                return SimBox::errorAnswer(SimBox::kErrorPlaceholder, QStringLiteral("invalid ssig"));
            return handler(request);
        });
    };
    // A box without the third level of its REST interface does not have these operations,
    // whichever way the call arrives.
    const auto thirdLevelRoute = [&box, route](const QString &operation, std::function<HttpResponse(const Request &)> handler) {
        route(operation, [&box, handler = std::move(handler)](const Request &request) {
            if (!box.hasThirdRestLevel())
                return SimBox::errorAnswer(SimBox::kErrorNoSuchOperation, QStringLiteral("no such interface"), 404);
            return handler(request);
        });
    };

    // ---- share-download task lists
    const QString share = QStringLiteral("/device/v1/share/task_list/");
    const auto list = [shared](bool completed) {
        return [shared, completed](const Request &request) {
            const auto asked = page(request.body);
            if (!asked || !isInteger(request.body.value(QStringLiteral("sort"))))
                return parameterError(QStringLiteral("sort, offset and len must be numbers, len at least 1"));
            QList<ShareTask> tasks;
            {
                std::unique_lock<std::mutex> locker(shared->mutex);
                for (const ShareTask &task : shared->shareTasks) {
                    if (task.completed == completed)
                        tasks.append(task);
                }
            }
            // Sort 1: oldest first; anything else: newest first.
            const bool oldestFirst = request.body.value(QStringLiteral("sort")).toLongLong() == 1;
            std::stable_sort(tasks.begin(), tasks.end(), [oldestFirst](const ShareTask &a, const ShareTask &b) {
                return oldestFirst ? a.addTime < b.addTime : a.addTime > b.addTime;
            });
            QVariantList rows;
            for (const ShareTask &task : tasks)
                rows.append(shareRow(task));
            return ok(QVariantMap{{QStringLiteral("taskList"), slice(rows, asked->first, asked->second)},
                                  {QStringLiteral("total"), rows.size()}});
        };
    };
    route(share + QStringLiteral("get_uncompleted_tasks"), list(false));
    route(share + QStringLiteral("get_completed_tasks"), list(true));

    // Changes every task the filter picks; an id list names the tasks when given.
    const auto change = [shared](bool byIds, bool withDelFile, std::function<bool(ShareTask &)> apply) {
        return [shared, byIds, withDelFile, apply](const Request &request) {
            std::optional<QStringList> ids;
            if (byIds) {
                ids = shareIds(request.body);
                if (!ids)
                    return parameterError(QStringLiteral("taskIdList must be a non-empty list of ids"));
            }
            if (withDelFile && !isFlag(request.body.value(QStringLiteral("delFile"))))
                return parameterError(QStringLiteral("delFile must be 0 or 1"));
            std::unique_lock<std::mutex> locker(shared->mutex);
            for (qsizetype i = shared->shareTasks.size() - 1; i >= 0; --i) {
                ShareTask &task = shared->shareTasks[i];
                if (ids && !ids->contains(task.taskId))
                    continue;
                if (!apply(task)) // false: the task goes
                    shared->shareTasks.removeAt(i);
            }
            return ok();
        };
    };
    route(share + QStringLiteral("stop_tasks"), change(true, false, [](ShareTask &t) {
              if (!t.completed && t.status != 3)
                  t.status = 2;
              return true;
          }));
    route(share + QStringLiteral("stop_all_tasks"), change(false, false, [](ShareTask &t) {
              if (!t.completed && t.status != 3)
                  t.status = 2;
              return true;
          }));
    route(share + QStringLiteral("start_tasks"), change(true, false, [](ShareTask &t) {
              if (!t.completed && t.status == 2)
                  t.status = 0;
              return true;
          }));
    route(share + QStringLiteral("start_all_tasks"), change(false, false, [](ShareTask &t) {
              if (!t.completed && t.status == 2)
                  t.status = 0;
              return true;
          }));
    route(share + QStringLiteral("retry_all_error_tasks"), change(false, false, [](ShareTask &t) {
              if (!t.completed && t.status == 3)
                  t.status = 0;
              return true;
          }));
    route(share + QStringLiteral("del_all_uncompleted_tasks"),
          change(false, true, [](ShareTask &t) { return t.completed; }));
    route(share + QStringLiteral("del_all_error_tasks"),
          change(false, true, [](ShareTask &t) { return t.completed || t.status != 3; }));
    route(share + QStringLiteral("del_all_completed_tasks"),
          change(false, true, [](ShareTask &t) { return !t.completed; }));
    route(share + QStringLiteral("del_tasks"), change(true, true, [](ShareTask &) { return false; }));

    // ---- copy and move tasks
    thirdLevelRoute(QStringLiteral("/v1/basic/task/get_task"), [shared](const Request &request) {
        const auto asked = page(request.body);
        const QVariant user = request.body.value(QStringLiteral("userId"));
        const QVariant policy = request.body.value(QStringLiteral("policy"));
        if (!asked || !isText(user) || !isInteger(policy))
            return parameterError(QStringLiteral("offset, len, userId and policy are required"));
        QVariantList rows;
        std::unique_lock<std::mutex> locker(shared->mutex);
        for (const CopyMoveTask &task : shared->tasks) {
            if (!user.toString().isEmpty() && task.userId != user.toString())
                continue;
            // Policy 1: unfinished tasks only; 2: finished ones only; anything else: all.
            if ((policy.toLongLong() == 1 && task.status == 2) || (policy.toLongLong() == 2 && task.status != 2))
                continue;
            rows.append(copyMoveRow(task));
        }
        return ok(QVariantMap{{QStringLiteral("taskList"), slice(rows, asked->first, asked->second)},
                              {QStringLiteral("total"), rows.size()}});
    });
    thirdLevelRoute(QStringLiteral("/v1/basic/task/add_task"), [shared](const Request &request) {
        const QVariantMap &body = request.body;
        const QVariant fileList = body.value(QStringLiteral("fileList"));
        const QVariant type = body.value(QStringLiteral("type"));
        if (fileList.typeId() != QMetaType::QVariantList || fileList.toList().isEmpty() || !isInteger(type)
            || (type.toLongLong() != 3 && type.toLongLong() != 4) || !isText(body.value(QStringLiteral("title")))
            || !isText(body.value(QStringLiteral("desPath"))) || !isText(body.value(QStringLiteral("userId")))
            || !isInteger(body.value(QStringLiteral("strategy"))))
            return parameterError(QStringLiteral("fileList, title, desPath, userId, type and strategy are required"));
        CopyMoveTask task;
        task.type = static_cast<qint32>(type.toLongLong());
        task.title = body.value(QStringLiteral("title")).toString();
        task.userId = body.value(QStringLiteral("userId")).toString();
        task.desPath = body.value(QStringLiteral("desPath")).toString();
        task.strategy = static_cast<qint32>(body.value(QStringLiteral("strategy")).toLongLong());
        SimBoxFiles &files = shared->state->files();
        const auto desLocal = files.localPath(task.desPath);
        if (!desLocal)
            return parameterError(QStringLiteral("desPath is not a path of the box"));
        if (!QFileInfo(*desLocal).isDir())
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such folder"));
        for (const QVariant &entry : fileList.toList()) {
            const QVariantMap file = entry.toMap();
            const QVariant src = file.value(QStringLiteral("srcPath"));
            const QVariant isDir = file.value(QStringLiteral("isDir"));
            if (entry.typeId() != QMetaType::QVariantMap || !isText(src) || src.toString().isEmpty()
                || !isFlag(isDir))
                return parameterError(QStringLiteral("every file needs a srcPath and isDir"));
            if (!files.localPath(src.toString()))
                return parameterError(QStringLiteral("srcPath is not a path of the box"));
            task.files.append({src.toString(), isDir.toBool()});
            const QFileInfo info(*files.localPath(src.toString()));
            if (!info.isDir()) {
                ++task.totalFiles;
                continue;
            }
            for (const SimBoxFiles::Entry &inner : files.walk(src.toString()))
                task.totalFiles += inner.isDir ? 0 : 1;
        }
        std::unique_lock<std::mutex> locker(shared->mutex);
        task.taskId = shared->nextTaskId++;
        task.addTime = now();
        shared->tasks.append(task);
        shared->changed.notify_all();
        return ok(QVariantMap{{QStringLiteral("taskId"), task.taskId}});
    });
    // Applies a change to the named tasks; unknown ids are passed over.
    const auto onTasks = [shared](std::function<void(Shared &, CopyMoveTask &)> apply, bool remove) {
        return [shared, apply, remove](const Request &request) {
            const auto ids = taskIds(request.body);
            if (!ids)
                return parameterError(QStringLiteral("taskList must be a non-empty list of task ids"));
            std::unique_lock<std::mutex> locker(shared->mutex);
            for (const qint32 id : *ids) {
                if (CopyMoveTask *task = shared->taskLocked(id))
                    apply(*shared, *task);
                if (remove) {
                    // A running task stops before it goes.
                    if (shared->running == id) {
                        shared->stopRequested = id;
                        while (shared->running == id)
                            shared->changed.wait(locker);
                    }
                    shared->tasks.removeIf([id](const CopyMoveTask &t) { return t.taskId == id; });
                    shared->nextItem.remove(id);
                }
            }
            shared->changed.notify_all();
            return ok();
        };
    };
    thirdLevelRoute(QStringLiteral("/v1/basic/task/delete_task"), onTasks([](Shared &, CopyMoveTask &) {}, true));
    thirdLevelRoute(QStringLiteral("/v1/basic/task/stop_task"), onTasks([](Shared &s, CopyMoveTask &t) {
              if (t.status == 0)
                  t.status = 3;
              else if (t.status == 1)
                  s.stopRequested = t.taskId;
          }, false));
    thirdLevelRoute(QStringLiteral("/v1/basic/task/wait_task"), onTasks([](Shared &, CopyMoveTask &t) {
              if (t.status == 3)
                  t.status = 0;
          }, false));

    // ---- the phone-backup folder
    const auto backupArguments = [shared](const Request &request) -> std::optional<std::pair<QString, QString>> {
        const QVariant phone = request.body.value(QStringLiteral("phone_id"));
        const QVariant path = request.body.value(QStringLiteral("path"));
        if (!isText(phone) || phone.toString().isEmpty() || !isText(path)
            || !shared->state->files().localPath(path.toString()))
            return std::nullopt;
        return std::make_pair(phone.toString(), path.toString());
    };
    thirdLevelRoute(QStringLiteral("/v1/basic/file/verify_backup_path"), [shared, backupArguments](const Request &request) {
        const auto arguments = backupArguments(request);
        if (!arguments)
            return parameterError(QStringLiteral("phone_id and path are required"));
        std::unique_lock<std::mutex> locker(shared->mutex);
        const auto it = shared->backupPaths.constFind(arguments->first);
        // 0: this folder is the phone's; 1: the phone has none yet; 2: it has another.
        const int status = it == shared->backupPaths.constEnd() ? 1 : *it == arguments->second ? 0 : 2;
        return ok(QVariantMap{{QStringLiteral("status"), status}});
    });
    thirdLevelRoute(QStringLiteral("/v1/basic/file/set_backup_path"), [shared, backupArguments](const Request &request) {
        const auto arguments = backupArguments(request);
        if (!arguments)
            return parameterError(QStringLiteral("phone_id and path are required"));
        QDir().mkpath(*shared->state->files().localPath(arguments->second));
        std::unique_lock<std::mutex> locker(shared->mutex);
        shared->backupPaths.insert(arguments->first, arguments->second);
        return ok();
    });
}

SimBoxTasks::~SimBoxTasks()
{
    {
        std::unique_lock<std::mutex> locker(m_shared->mutex);
        m_shared->quit = true;
        m_shared->changed.notify_all();
    }
    if (m_shared->worker.joinable())
        m_shared->worker.join();
}

void SimBoxTasks::addShareTask(ShareTask task)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    if (task.taskId.isEmpty())
        task.taskId = QStringLiteral("bt-%1").arg(m_shared->nextShareId++);
    m_shared->shareTasks.append(task);
}

QList<SimBoxTasks::ShareTask> SimBoxTasks::shareTasks() const
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    return m_shared->shareTasks;
}

QList<SimBoxTasks::CopyMoveTask> SimBoxTasks::copyMoveTasks() const
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    return m_shared->tasks;
}

bool SimBoxTasks::waitUntilIdle(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    for (;;) {
        const bool busy = std::any_of(m_shared->tasks.cbegin(), m_shared->tasks.cend(),
                                      [](const CopyMoveTask &t) { return t.status == 0 || t.status == 1; });
        if (!busy)
            return true;
        if (m_shared->changed.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
    }
}

void SimBoxTasks::setChunkDelayMs(int delayMs)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    m_shared->chunkDelayMs = delayMs;
}

QString SimBoxTasks::backupPath(const QString &phoneId) const
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    return m_shared->backupPaths.value(phoneId);
}

void SimBoxTasks::setBackupPath(const QString &phoneId, const QString &path)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    m_shared->backupPaths.insert(phoneId, path);
}

} // namespace kv::sim
