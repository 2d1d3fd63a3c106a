// How the transfer service's downloads fail, and what they leave behind.
//
// A failed task keeps its cause in its row ("err_no") and its dictionary ("errorCode"):
//   kRoadFailed         the box could not be reached, or broke off; the next "init" takes
//                       the task up again from the byte reached, as it does a task paused by
//                       "deinit";
//   kDiskFull           the computer's disk has no room for what is still to come;
//   kFolderNotWritable  the download folder takes no new file (read-only, no permission);
//   kSourceGone         the file went away on the box, or changed under a part file.
// "start" takes up a failed task from the byte reached, "retry" begins it anew.
//
// A download is written to "<name>.kvpart" beside its target and renamed only when whole.
// A file already there is never replaced: the download takes "name(1).ext", "name(2).ext", …
// created exclusively when the file is whole; a single file chooses that name as its first
// bytes come (passing over names other downloads into the folder chose), so its row names
// the file it becomes while it comes. Deleting or clearing a task removes its part files. Unfinished
// downloads are written down in a journal in the service's data folder; after a kill the
// next start brings their tasks back (paused, taken up by the next "init" from the part's
// last byte), and removes the part files of entries that cannot come back. Unfinished
// uploads are written down there too: one cut off by the kill comes back paused and the next
// "init" takes it up again (the source through the open permission, as ever), one that had
// failed comes back failed with its cause.

#include "sim/transfer/SimTransferModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <sys/stat.h>

namespace kv::sim {

namespace {

const QString kJournalName = QStringLiteral("kv-transfer-parts.json");
constexpr int kMaxNameTries = 10000;
constexpr qint64 kMaxJournalBytes = 4LL * 1024 * 1024;

bool isRegularFile(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// The name a download lands as: one plain component, as the service itself chose it.
bool isLandingName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && name != u'.' && name != QStringLiteral("..")
           && !name.endsWith(SimTransferModule::kPartSuffix);
}

// "photo.jpg" -> "photo(1).jpg"; a name without an extension, or one that only starts
// with a dot, gets the number at its end.
QString landingName(const QString &name, int number)
{
    if (number == 0)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return QStringLiteral("%1(%2)%3").arg(stem).arg(number).arg(extension);
}

bool pathExists(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// A part file the journal may name: a plain "….kvpart" file inside the task's folder.
bool isPartOf(const QString &part, const QString &folder)
{
    const QString base = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(part).path()).canonicalFilePath();
    return !base.isEmpty() && !parent.isEmpty() && part.endsWith(SimTransferModule::kPartSuffix) && isRegularFile(part)
           && (parent == base || parent.startsWith(base + u'/'));
}

} // namespace

void SimTransferModule::setFreeSpaceProbe(std::function<qint64(const QString &folder)> probe)
{
    QMutexLocker locker(&m_mutex);
    m_freeSpace = std::move(probe);
}

QString SimTransferModule::partJournalPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_partJournal;
}

std::optional<QString> SimTransferModule::claimFreeName(const QString &folder, const QString &name)
{
    if (name.isEmpty() || name.contains(u'/') || name == u'.' || name == QStringLiteral(".."))
        return std::nullopt;
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = folder + u'/' + landingName(name, number);
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        if (!pathExists(candidate))
            return std::nullopt; // not taken, yet not creatable: the folder refuses
    }
    return std::nullopt;
}

qint32 SimTransferModule::folderWriteCode(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return kFolderNotWritable;
    // Asking the folder itself is the only sure answer: permissions, a read-only mount and
    // a full disk all show only when a file is made.
    QTemporaryFile probe(folder + QStringLiteral("/.kv-write-check-XXXXXX"));
    if (probe.open())
        return 0;
    const int error = errno;
    return error == ENOSPC || error == EDQUOT ? kDiskFull : kFolderNotWritable;
}

qint32 SimTransferModule::writeFailureCode(const QFileDevice &file, int error)
{
    if (file.error() == QFileDevice::ResourceError || error == ENOSPC || error == EDQUOT)
        return kDiskFull;
    if (error == EACCES || error == EPERM || error == EROFS)
        return kFolderNotWritable;
    return kWriteFailed;
}

qint32 SimTransferModule::roomFor(const QString &folder, qint64 bytes) const
{
    std::function<qint64(const QString &)> probe;
    {
        QMutexLocker locker(&m_mutex);
        probe = m_freeSpace;
    }
    qint64 available = -1;
    if (probe) {
        available = probe(folder);
    } else {
        // A file system that gives no size (ramfs) keeps no count of free room either: it
        // says nothing beforehand, and a write that finds no room fails as it writes.
        const QStorageInfo disk(folder);
        if (disk.bytesTotal() > 0)
            available = disk.bytesAvailable();
    }
    return available >= 0 && bytes > available ? kDiskFull : 0;
}

void SimTransferModule::notePart(const TaskPtr &task, const QString &part)
{
    QMutexLocker locker(&m_mutex);
    if (task->parts.contains(part))
        return;
    task->parts.append(part);
    writeJournal();
}

void SimTransferModule::forgetPart(const TaskPtr &task, const QString &part)
{
    QMutexLocker locker(&m_mutex);
    if (task->parts.removeAll(part) > 0)
        writeJournal();
}

void SimTransferModule::chooseLanding(const TaskPtr &task, const QString &target)
{
    // The first free "name(n).ext" that no other unfinished download of the service has
    // chosen in the same folder; claimed only when the file is whole.
    const QFileInfo targetInfo(target);
    const QString name = targetInfo.fileName();
    QMutexLocker locker(&m_mutex);
    QSet<QString> chosen;
    for (const TaskPtr &other : std::as_const(m_tasks)) {
        if (other != task && other->viaServer && other->taskType == Download && other->status != Finished
            && !other->landedName.isEmpty()
            && other->info.value(QStringLiteral("desPath")) == task->info.value(QStringLiteral("desPath")))
            chosen.insert(other->landedName);
    }
    for (int number = 0; number < kMaxNameTries; ++number) {
        const QString candidate = landingName(name, number);
        if (!chosen.contains(candidate) && !pathExists(targetInfo.path() + u'/' + candidate)) {
            task->landedName = candidate;
            writeJournal(); // after a kill the row still names it
            return;
        }
    }
}

std::optional<QString> SimTransferModule::claimLanding(const TaskPtr &task, const QString &target)
{
    const QFileInfo targetInfo(target);
    QString chosen;
    {
        QMutexLocker locker(&m_mutex);
        chosen = task->landedName;
    }
    // The name chosen as the first bytes came, unless something took it meanwhile.
    if (isLandingName(chosen)) {
        QFile file(targetInfo.path() + u'/' + chosen);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.fileName();
    }
    return claimFreeName(targetInfo.path(), targetInfo.fileName());
}

void SimTransferModule::deleteServiceTask(const TaskPtr &task)
{
    QStringList owedClose;
    {
        QMutexLocker locker(&m_mutex);
        task->cancel = true;
        task->deleted = true;
        m_tasks.removeAll(task);
        m_pausedByDeinit.removeAll(task);
        // A running transfer still holds its part open and its local items: finish() removes
        // and closes them when it stops.
        if (!task->running) {
            removeParts(std::exchange(task->parts, {}));
            owedClose = std::exchange(task->owedClose, {});
        }
        writeJournal();
        m_taskChanged.wakeAll();
    }
    closeLocalItems(owedClose);
}

void SimTransferModule::removeParts(const QStringList &parts)
{
    for (const QString &part : parts) {
        if (part.endsWith(SimTransferModule::kPartSuffix) && isRegularFile(part))
            QFile::remove(part);
    }
}

QList<SimTransferModule::TaskPtr> SimTransferModule::tasksToResumeOnInit(const QList<TaskPtr> &already) const
{
    // Called with the mutex held.
    QList<TaskPtr> found;
    for (const TaskPtr &task : m_tasks) {
        if (task->viaServer && !task->running && task->status == Failed && task->errorCode == kRoadFailed
            && !already.contains(task))
            found.append(task);
    }
    return found;
}

void SimTransferModule::writeJournal()
{
    // Called with the mutex held.
    if (m_partJournal.isEmpty())
        return;
    QJsonArray entries;
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (!task->viaServer || task->status == Finished)
            continue;
        if (task->taskType != Upload && task->taskType != Download)
            continue;
        // What either kind needs to be listed again after a kill.
        const QJsonObject common{
            {QStringLiteral("src"), task->info.value(QStringLiteral("srcPath")).toString()},
            {QStringLiteral("des"), task->info.value(QStringLiteral("desPath")).toString()},
            {QStringLiteral("is_dir"), task->info.value(QStringLiteral("sourceFileIsDir")).toBool()},
            {QStringLiteral("user_id"), task->info.value(QStringLiteral("userId")).toString()},
            {QStringLiteral("device_id"), task->info.value(QStringLiteral("deviceId")).toString()},
            {QStringLiteral("total"), static_cast<qint64>(task->totalBytes)},
        };
        if (task->taskType == Upload) {
            // An upload leaves nothing on the computer to find again: its entry is all there
            // is to tell the user after a kill that it did not finish.
            QJsonObject entry = common;
            entry.insert(QStringLiteral("upload"), true);
            entry.insert(QStringLiteral("state"), task->status == Failed && !task->running ? QStringLiteral("failed")
                                                                                         : QStringLiteral("cut"));
            entry.insert(QStringLiteral("err_no"), task->errorCode);
            entries.append(entry);
            continue;
        }
        for (const QString &part : std::as_const(task->parts)) {
            QJsonObject entry = common;
            entry.insert(QStringLiteral("part"), part);
            entry.insert(QStringLiteral("placed"), QJsonArray::fromStringList(task->placed));
            entry.insert(QStringLiteral("landed"), task->landedName);
            entries.append(entry);
        }
    }
    QSaveFile file(m_partJournal);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(entries).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

void SimTransferModule::restoreJournal(const QString &dbPath)
{
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath) || !QFileInfo(dbPath).isDir())
        return;
    const QString journal = QDir(dbPath).filePath(kJournalName);
    QJsonArray entries;
    QFile file(journal);
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxJournalBytes)
        entries = QJsonDocument::fromJson(file.read(kMaxJournalBytes)).array();
    file.close();

    // A service started again in the same process still holds its tasks: their parts are
    // theirs, not a killed run's.
    QSet<QString> held;
    QHash<QString, int> heldUploads; // by source and destination
    {
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            for (const QString &part : std::as_const(task->parts))
                held.insert(part);
            if (task->viaServer && task->taskType == Upload && task->status != Finished)
                ++heldUploads[uploadKey(task->info.value(QStringLiteral("srcPath")).toString(),
                                        task->info.value(QStringLiteral("desPath")).toString())];
        }
    }
    QList<TaskPtr> restored;
    QHash<QString, TaskPtr> bySource; // a folder download has one part per file in flight
    for (const QJsonValue &value : std::as_const(entries)) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("upload")).toBool()) {
            if (const TaskPtr task = restoreUpload(entry, heldUploads))
                restored.append(task);
            continue;
        }
        const QString part = entry.value(QStringLiteral("part")).toString();
        const QString src = entry.value(QStringLiteral("src")).toString();
        const QString des = entry.value(QStringLiteral("des")).toString();
        if (part.isEmpty() || held.contains(part) || !isPartOf(part, des))
            continue; // nothing of ours to take up or to remove
        if (!src.startsWith(u'/') || boxFilePath(src).isNull()) {
            QFile::remove(part); // its task cannot come back
            continue;
        }
        const QString key = src + QChar(0) + des;
        TaskPtr task = bySource.value(key);
        if (!task) {
            const QVariantMap info{{QStringLiteral("srcPath"), src},
                                   {QStringLiteral("desPath"), des},
                                   {QStringLiteral("sourceFileIsDir"), entry.value(QStringLiteral("is_dir")).toBool()},
                                   {QStringLiteral("serviceType"), 0},
                                   {QStringLiteral("userId"), entry.value(QStringLiteral("user_id")).toString()},
                                   {QStringLiteral("deviceId"), entry.value(QStringLiteral("device_id")).toString()}};
            task = makeTask(info, true, Download);
            bySource.insert(key, task);
            restored.append(task);
        }
        QMutexLocker locker(&m_mutex);
        task->status = Paused;
        task->resume = true;
        task->totalBytes = static_cast<quint64>(std::max<qint64>(0, entry.value(QStringLiteral("total")).toInteger()));
        task->completedBytes = static_cast<quint64>(QFileInfo(part).size());
        task->parts.append(part);
        // Written by runs that chose the name as the first bytes came; older runs chose it
        // only at the end.
        if (const QString landed = entry.value(QStringLiteral("landed")).toString(); isLandingName(landed))
            task->landedName = landed;
        for (const QJsonValue &placed : entry.value(QStringLiteral("placed")).toArray()) {
            if (placed.isString() && !task->placed.contains(placed.toString()))
                task->placed.append(placed.toString());
        }
    }
    QMutexLocker locker(&m_mutex);
    m_partJournal = journal;
    for (const TaskPtr &task : std::as_const(restored)) {
        // Taken up by the next "init": what a kill cut off. What had failed stays failed
        // for "retry" (the box going away excepted, which "init" takes up as ever).
        if (task->status == Paused && task->resume && !m_pausedByDeinit.contains(task))
            m_pausedByDeinit.append(task);
    }
    writeJournal();
}

QString SimTransferModule::uploadKey(const QString &src, const QString &des)
{
    return src + QChar(0) + des;
}

SimTransferModule::TaskPtr SimTransferModule::restoreUpload(const QJsonObject &entry, QHash<QString, int> &held)
{
    const QString src = entry.value(QStringLiteral("src")).toString();
    const QString des = entry.value(QStringLiteral("des")).toString();
    if (!QDir::isAbsolutePath(src) || (des != u'/' && boxFilePath(des).isNull()))
        return nullptr; // nothing a task could be made of
    // A service started again in the same process still holds its uploads.
    const auto same = held.find(uploadKey(src, des));
    if (same != held.end() && same.value() > 0) {
        --same.value();
        return nullptr;
    }
    const QVariantMap info{{QStringLiteral("srcPath"), src},
                           {QStringLiteral("desPath"), des},
                           {QStringLiteral("sourceFileIsDir"), entry.value(QStringLiteral("is_dir")).toBool()},
                           {QStringLiteral("serviceType"), 1},
                           {QStringLiteral("userId"), entry.value(QStringLiteral("user_id")).toString()},
                           {QStringLiteral("deviceId"), entry.value(QStringLiteral("device_id")).toString()}};
    const TaskPtr task = makeTask(info, true, Upload);
    const QString state = entry.value(QStringLiteral("state")).toString();
    const qint32 code = entry.value(QStringLiteral("err_no")).toInt();
    QMutexLocker locker(&m_mutex);
    task->totalBytes = static_cast<quint64>(std::max<qint64>(0, entry.value(QStringLiteral("total")).toInteger()));
    if (state == QLatin1String("failed")) {
        task->status = Failed;
        task->errorCode = code != 0 ? code : kRoadFailed;
    } else {
        task->status = Paused;
        task->resume = true;
    }
    return task;
}

} // namespace kv::sim
