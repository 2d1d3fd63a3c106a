#include "sim/box/SimBoxTasks.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxRequests.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString parentOfBox(const QString &boxPath)
{
    const QStringList components = boxPath.split(u'/', Qt::SkipEmptyParts);
    return u'/' + components.mid(0, components.size() - 1).join(u'/');
}

// Whether something stands at `name` in the open folder `folder`: a link, even one leading
// nowhere, takes its name.
bool takenIn(int folder, const QByteArray &name, struct stat *status = nullptr)
{
    struct stat found {};
    const bool taken = ::fstatat(folder, name.constData(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (status)
        *status = found;
    return taken;
}

// A name not yet taken in the open folder: "a.txt", then "a(1).txt", "a(2).txt", …
QString freeNameIn(int folder, const QString &name)
{
    if (!takenIn(folder, QFile::encodeName(name)))
        return name;
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    for (int i = 1;; ++i) {
        const QString candidate = QStringLiteral("%1(%2)%3").arg(base).arg(i).arg(suffix);
        if (!takenIn(folder, QFile::encodeName(candidate)))
            return candidate;
    }
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    std::function<void(const QString &)> beforeReadHook;
    std::function<void(const QString &)> beforeRemoveHook;
    bool movesAcrossDisks = false;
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
    // What a copy made of an item's files, for a move to remove them where they were found:
    // each file's place below the item and which file it was.
    struct Copied
    {
        QString relative;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // Copies the open file `from` (left open) to a file it makes as `name` in the open folder
    // `folder` (left open), through no link: whatever stands at that name is neither written
    // nor replaced. When it fails, `*code` tells the item's error.
    Outcome copyFile(qint32 id, int from, int folder, const QByteArray &name, int *code);
    // Copies the open folder `opened` (left open), at `boxFrom`, to a folder it makes as `name`
    // in the open folder `folder`, and all below it likewise, each folder it writes in opened
    // from there through no link. The files copied are added to `copied`, the folders made to
    // `folders` (each relative to the item).
    Outcome copyFolder(qint32 id, int opened, const QString &boxFrom, int folder, const QByteArray &name, int *code,
                       QList<Copied> *copied, QStringList *folders);
    void beforeRead(const QString &boxPath) { runHook(beforeReadHook, boxPath); }
    void beforeRemove(const QString &boxPath) { runHook(beforeRemoveHook, boxPath); }
    void runHook(const std::function<void(const QString &)> &held, const QString &boxPath)
    {
        std::function<void(const QString &)> hook;
        {
            std::unique_lock<std::mutex> locker(mutex);
            hook = held;
        }
        if (hook)
            hook(boxPath);
    }
    bool acrossDisks()
    {
        std::unique_lock<std::mutex> locker(mutex);
        return movesAcrossDisks;
    }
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

namespace {

// The error of an item whose landing name something took since it was looked at: a link there
// is refused as a destination that became a link is, anything else is a name taken.
int landingTaken(int folder, const QByteArray &name)
{
    struct stat status {};
    return takenIn(folder, name, &status) && S_ISLNK(status.st_mode) ? SimBoxTasks::kItemRefused
                                                                      : SimBoxTasks::kItemExists;
}

// The folder `relative` names below the open folder `top` (the item's copy), opened through
// no link, or -1 with the item's error in `*code`.
int openMadeFolder(int top, const QString &relative, int *code)
{
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int folder = SimBoxFiles::openBelow(top, relative, &way);
    if (folder < 0)
        *code = way == SimBoxFiles::Way::Link ? SimBoxTasks::kItemRefused : SimBoxTasks::kItemFailed;
    return folder;
}

// Removes the item `name`, found in the open folder `from` and opened as `item` (`status`),
// once a move copied it: a file only while it is still the one opened; a folder only while it
// is still the one opened, and of what it holds only the files copied (each while it is still
// the file copied) and the folders it had, once empty. Each is reached from the folder it was
// opened in, through no link. Whether the item is gone.
bool removeCopied(int from, const QByteArray &name, int item, const struct stat &status,
                  const QList<SimBoxTasks::Shared::Copied> &copied, QStringList folders)
{
    struct stat standing {};
    if (from < 0 || !takenIn(from, name, &standing) || !sameFile(standing, status))
        return false;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(from, name.constData(), 0) == 0;
    int code = 0;
    for (const SimBoxTasks::Shared::Copied &file : copied) {
        const qsizetype slash = file.relative.lastIndexOf(u'/');
        const int folder = openMadeFolder(item, slash < 0 ? QString() : file.relative.left(slash), &code);
        if (folder < 0)
            continue;
        const QByteArray leaf = QFile::encodeName(file.relative.mid(slash + 1));
        struct stat now {};
        if (takenIn(folder, leaf, &now) && now.st_dev == file.device && now.st_ino == file.inode)
            ::unlinkat(folder, leaf.constData(), 0);
        ::close(folder);
    }
    // The deepest first: each after all below it.
    std::sort(folders.begin(), folders.end(), std::greater<QString>());
    for (const QString &relative : std::as_const(folders)) {
        const qsizetype slash = relative.lastIndexOf(u'/');
        const int folder = openMadeFolder(item, slash < 0 ? QString() : relative.left(slash), &code);
        if (folder < 0)
            continue;
        ::unlinkat(folder, QFile::encodeName(relative.mid(slash + 1)).constData(), AT_REMOVEDIR);
        ::close(folder);
    }
    return takenIn(from, name, &standing) && sameFile(standing, status)
        && ::unlinkat(from, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::runItem(qint32 id, const CopyMoveTask &task, int item)
{
    SimBoxFiles &files = state->files();
    const QString source = task.files[item].first;
    const bool sourceIsDir = task.files[item].second;
    // The item is opened as it stands, component by component and through no link, and what is
    // copied or moved is what was opened: a link at its name or on its way is no item of the
    // box, as its listing and walk have none, and nothing where a link leads is read, moved or
    // counted.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int opened = files.openItem(source, &way);
    const auto closeOpened = qScopeGuard([opened] {
        if (opened >= 0)
            ::close(opened);
    });
    if (opened < 0 && way == SimBoxFiles::Way::Link) {
        itemError(id, kItemNotFound, sourceIsDir, source);
        return Outcome::Failed;
    }
    const auto fromLocal = files.localPath(source);
    const auto toFolder = files.localPath(task.desPath);
    if (!fromLocal || !toFolder || nameOf(source).isEmpty()) {
        itemError(id, kItemRefused, sourceIsDir, source);
        return Outcome::Failed;
    }
    struct stat status {};
    if (opened < 0 || ::fstat(opened, &status) != 0) {
        itemError(id, kItemNotFound, sourceIsDir, source);
        return Outcome::Failed;
    }
    const bool isDir = S_ISDIR(status.st_mode);
    const QString fromCanonical = QFileInfo(*fromLocal).canonicalFilePath();
    const QString folderCanonical = QFileInfo(*toFolder).canonicalFilePath();
    // A folder cannot go into itself or below itself.
    if (isDir && insideOrSame(folderCanonical, fromCanonical)) {
        itemError(id, kItemRefused, true, source);
        return Outcome::Failed;
    }
    // What stands at the name it lands at is looked at, and made way for, in the folder it goes
    // to as that is opened through no link.
    SimBoxFiles::Way toWay = SimBoxFiles::Way::Refused;
    const int looked = files.openFolder(task.desPath, false, &toWay);
    const auto closeLooked = qScopeGuard([looked] {
        if (looked >= 0)
            ::close(looked);
    });
    if (looked < 0) {
        itemError(id, toWay == SimBoxFiles::Way::Link ? kItemRefused : kItemFailed, isDir, source);
        return Outcome::Failed;
    }
    QString name = nameOf(source);
    struct stat standing {};
    if (takenIn(looked, QFile::encodeName(name), &standing)) {
        if (task.strategy == 2) {
            name = freeNameIn(looked, name);
        } else if (task.strategy == 1 && !sameFile(standing, status)
                   && insideOrSame(fromCanonical, folderCanonical + u'/' + name)) {
            // A folder holding the item itself never makes way for it: the item, and all
            // beside it, would go with it.
            itemError(id, kItemRefused, isDir, source);
            return Outcome::Failed;
        } else if (task.strategy == 1 && !sameFile(standing, status)) {
            // A link in the way goes itself: what it leads to is no item of the box.
            SimBoxFiles::removeAt(looked, QFile::encodeName(name));
        } else {
            itemError(id, kItemExists, isDir, source);
            return Outcome::Failed;
        }
    }
    const QByteArray landing = QFile::encodeName(name);

    beforeRead(source);
    // The folder it goes to is still a folder of the box, reached through no link, and the item
    // lands in it as it is opened now: made there, never over what came at its name since.
    const int to = files.openFolder(task.desPath, false, &toWay);
    const auto closeTo = qScopeGuard([to] {
        if (to >= 0)
            ::close(to);
    });
    if (to < 0) {
        itemError(id, toWay == SimBoxFiles::Way::Link ? kItemRefused : kItemFailed, isDir, source);
        return Outcome::Failed;
    }
    // A move goes from the folder the item was found in, opened through no link, and only while
    // the item opened still stands at its name.
    int from = -1;
    const auto closeFrom = qScopeGuard([&from] {
        if (from >= 0)
            ::close(from);
    });
    const QByteArray fromName = QFile::encodeName(nameOf(source));
    if (task.type == 4) {
        SimBoxFiles::Way fromWay = SimBoxFiles::Way::Refused;
        from = files.openFolder(parentOfBox(source), false, &fromWay);
        if (from < 0 || !takenIn(from, fromName, &standing) || !sameFile(standing, status)) {
            // Something else came at the name, or a link on its way, since it was opened.
            itemError(id, kItemNotFound, isDir, source);
            return Outcome::Failed;
        }
    }
    if (task.type == 4 && !acrossDisks()) {
        // On one disk, a rename that replaces nothing.
        if (::renameat2(from, fromName.constData(), to, landing.constData(), RENAME_NOREPLACE) == 0) {
            // The counts still tell what went.
            quint64 bytes = isDir ? 0 : static_cast<quint64>(status.st_size);
            qint32 fileCount = isDir ? 0 : 1;
            qint32 dirs = isDir ? 1 : 0;
            if (isDir) {
                for (const SimBoxFiles::Entry &entry : SimBoxFiles::walkBelow(opened, joinBox(task.desPath, name))) {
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
        if (errno == EEXIST || errno == ENOTEMPTY) {
            itemError(id, landingTaken(to, landing), isDir, source);
            return Outcome::Failed;
        }
        // Another disk, or one that cannot rename without replacing: copied, then removed.
    }

    int code = kItemFailed;
    QList<Copied> copied;
    QStringList folders;
    const Outcome outcome = isDir ? copyFolder(id, opened, source, to, landing, &code, &copied, &folders)
                                  : copyFile(id, opened, to, landing, &code);
    if (outcome == Outcome::Done && !isDir)
        update(id, [](CopyMoveTask &t) { ++t.completedFiles; });
    if (outcome == Outcome::Done && task.type == 4) {
        // Only what was copied is removed, where it was found.
        beforeRemove(source);
        if (!removeCopied(from, fromName, opened, status, copied, folders)) {
            itemError(id, kItemFailed, isDir, source);
            return Outcome::Failed;
        }
    }
    if (outcome == Outcome::Failed)
        itemError(id, code, isDir, source);
    return outcome;
}

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::copyFolder(qint32 id, int opened, const QString &boxFrom, int folder,
                                                             const QByteArray &name, int *code, QList<Copied> *copied,
                                                             QStringList *folders)
{
    *code = kItemFailed;
    if (::mkdirat(folder, name.constData(), 0777) != 0) {
        if (errno == EEXIST)
            *code = landingTaken(folder, name);
        return Outcome::Failed;
    }
    const int made = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) {
        *code = landingTaken(folder, name); // gone, or a link in its place, since it was made
        return Outcome::Failed;
    }
    const auto closeMade = qScopeGuard([made] { ::close(made); });
    update(id, [](CopyMoveTask &t) { ++t.completedDirs; });
    // The folder is walked from what was opened, and each file read is opened from there as
    // it stands, through no link: one that became a link (or stands below one) since the walk
    // is no item, as it would be in a walk now. Each is written in its folder of the copy as
    // that is opened from the copy's top, through no link.
    const QString top = u'/' + boxFrom.split(u'/', Qt::SkipEmptyParts).join(u'/');
    for (const SimBoxFiles::Entry &entry : SimBoxFiles::walkBelow(opened, top)) {
        const QString relative = entry.path.mid(top.size() + 1);
        const qsizetype slash = relative.lastIndexOf(u'/');
        const QByteArray leaf = QFile::encodeName(relative.mid(slash + 1));
        if (entry.isDir) {
            int error = kItemFailed;
            const int parent = openMadeFolder(made, slash < 0 ? QString() : relative.left(slash), &error);
            if (parent >= 0) {
                if (::mkdirat(parent, leaf.constData(), 0777) == 0)
                    error = 0;
                else if (errno == EEXIST)
                    error = landingTaken(parent, leaf);
                ::close(parent);
            }
            if (error != 0) {
                itemError(id, error, true, entry.path);
                continue;
            }
            folders->append(relative);
            update(id, [](CopyMoveTask &t) { ++t.completedDirs; });
            continue;
        }
        beforeRead(entry.path);
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        const int file = SimBoxFiles::openBelow(opened, relative, &way);
        struct stat status {};
        if (file < 0 || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
            if (file >= 0)
                ::close(file);
            itemError(id, file < 0 && way == SimBoxFiles::Way::Link ? kItemNotFound : kItemFailed, false, entry.path);
            continue;
        }
        int error = kItemFailed;
        const int parent = openMadeFolder(made, slash < 0 ? QString() : relative.left(slash), &error);
        const Outcome outcome = parent < 0 ? Outcome::Failed : copyFile(id, file, parent, leaf, &error);
        if (parent >= 0)
            ::close(parent);
        ::close(file);
        if (outcome == Outcome::Stopped)
            return outcome;
        if (outcome == Outcome::Failed) {
            itemError(id, error, false, entry.path);
        } else {
            copied->append({relative, status.st_dev, status.st_ino});
            update(id, [](CopyMoveTask &t) { ++t.completedFiles; });
        }
    }
    return Outcome::Done;
}

SimBoxTasks::Shared::Outcome SimBoxTasks::Shared::copyFile(qint32 id, int from, int folder, const QByteArray &name,
                                                           int *code)
{
    *code = kItemFailed;
    const int written = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (written < 0) {
        if (errno == EEXIST)
            *code = landingTaken(folder, name);
        return Outcome::Failed;
    }
    struct stat made {};
    const bool known = ::fstat(written, &made) == 0;
    QFile in;
    QFile out;
    // A stopped item starts again from its beginning, and a failed one leaves nothing of itself
    // at its name: the file it made goes, while it is still that file, from the folder it was
    // made in.
    const auto dropMade = [&] {
        out.close();
        struct stat standing {};
        if (known && takenIn(folder, name, &standing) && sameFile(standing, made))
            ::unlinkat(folder, name.constData(), 0);
    };
    if (!in.open(from, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)
        || !out.open(written, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (!out.isOpen())
            ::close(written);
        dropMade();
        return Outcome::Failed;
    }
    QByteArray chunk;
    for (;;) {
        if (stopping(id)) {
            dropMade();
            return Outcome::Stopped;
        }
        chunk = in.read(kChunk);
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size()) {
            dropMade();
            return Outcome::Failed;
        }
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
    if (!out.flush() || in.error() != QFileDevice::NoError) {
        dropMade();
        return Outcome::Failed;
    }
    return Outcome::Done;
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
        // The folder, and each item's kind and size, as they stand, through no link: a link is
        // no folder or item of the box, wherever it leads, as its listing has none.
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        const int destination = files.openFolder(task.desPath, false, &way);
        if (destination >= 0)
            ::close(destination);
        if (destination < 0 && way != SimBoxFiles::Way::Link && !files.localPath(task.desPath))
            return parameterError(QStringLiteral("desPath is not a path of the box"));
        if (destination < 0)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such folder"));
        for (const QVariant &entry : fileList.toList()) {
            const QVariantMap file = entry.toMap();
            const QVariant src = file.value(QStringLiteral("srcPath"));
            const QVariant isDir = file.value(QStringLiteral("isDir"));
            if (entry.typeId() != QMetaType::QVariantMap || !isText(src) || src.toString().isEmpty()
                || !isFlag(isDir))
                return parameterError(QStringLiteral("every file needs a srcPath and isDir"));
            // A link fails as its item runs, as a missing item does.
            const int opened = files.openItem(src.toString(), &way);
            const auto closeOpened = qScopeGuard([opened] {
                if (opened >= 0)
                    ::close(opened);
            });
            if (opened < 0 && way != SimBoxFiles::Way::Link && !files.localPath(src.toString()))
                return parameterError(QStringLiteral("srcPath is not a path of the box"));
            task.files.append({src.toString(), isDir.toBool()});
            struct stat status {};
            if (opened < 0 || ::fstat(opened, &status) != 0 || !S_ISDIR(status.st_mode)) {
                ++task.totalFiles;
                continue;
            }
            for (const SimBoxFiles::Entry &inner : SimBoxFiles::walkBelow(opened, src.toString()))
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
        if (!isText(phone) || phone.toString().isEmpty() || !isText(path))
            return std::nullopt;
        const SimBoxFiles::Place place = shared->state->files().place(path.toString());
        if (!place.local || place.linkOnTheWay)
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
        // Made component by component, through no link: a link at the folder's name or on its
        // way, however lately it came, is a path the box refuses as it refuses one out of it.
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        const int made = shared->state->files().openFolder(arguments->second, true, &way);
        if (made >= 0)
            ::close(made);
        else if (way == SimBoxFiles::Way::Link)
            return parameterError(QStringLiteral("phone_id and path are required"));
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

void SimBoxTasks::setBeforeReadForTests(std::function<void(const QString &boxPath)> hook)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    m_shared->beforeReadHook = std::move(hook);
}

void SimBoxTasks::setBeforeRemoveForTests(std::function<void(const QString &boxPath)> hook)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    m_shared->beforeRemoveHook = std::move(hook);
}

void SimBoxTasks::setMovesAcrossDisksForTests(bool across)
{
    std::unique_lock<std::mutex> locker(m_shared->mutex);
    m_shared->movesAcrossDisks = across;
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
