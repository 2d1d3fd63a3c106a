// What the transfer service's journal (SimTransferJournal) holds of the module's tasks: each
// unfinished upload and download of the service becomes entries as the journal's writer asks
// for them, and so do the latest SimTransferJournal::kMostFinished of those that finished (a
// finished row, with its file as it landed, is what the user opens or shows in its folder
// until they clear it); the entries read back at the service's start become its tasks again.
//
// The snapshot holds the module's mutex only a slice of tasks at a time, takes up only the
// tasks marked since the last one where the change that marked the journal named its task, and
// the text of an entry that did not change since the last write is not made again.
//
// Each part file is written down with its identity (device, inode, birth time where kept)
// and the file it becomes (relative to the task's folder; entries of older runs have none and
// their parts are named "<file>.kvpart"). A download's task comes back whatever became of its
// part; the part is taken up only when the journal shows it is the file the service made (its
// identity as recorded, but for a device number the disk was mounted again under, and no
// larger than the task), else the task begins a new part beside it and the file is named in
// the log and left as it is. A part whose folder is not there at the start (renamed away, on a
// disk not mounted) stays its task's as recorded, proved only once the folder is back, by the
// run that takes it up or by the removal a deletion owes it. Entries of runs that recorded no
// identity never have their part taken up. A part whose task cannot come back is removed only
// when it is so shown to be the service's, and only at the next "init", once the application
// (its bookmark store) still grants its folder.

#include "sim/transfer/SimTransferModule.h"

#include "sim/box/SimBoxFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <numeric>

namespace kv::sim {

namespace {

// How many tasks the journal's snapshot reads at a time under the module's mutex.
constexpr qsizetype kSnapshotSlice = 256;

using JournalEntry = SimTransferJournal::Entry;

// The links a folder upload left where they are, as its entry keeps them: the first few named,
// the rest counted.
void leftLinksOf(const SimTransferTask &task, JournalEntry &entry)
{
    const qsizetype named = std::min(task.leftLinks.size(), SimTransferJournal::kMostLeftLinks);
    entry.leftLinks = task.leftLinks.mid(0, named);
    entry.leftLinksMore = task.leftLinksMore + (task.leftLinks.size() - named);
}

// The links an entry says its folder upload left, each as the walk named it (a path, and why:
// "nowhere", "loop", "outside" or "inside"); anything else an entry holds there is passed over.
// Entries of older runs name none.
void restoreLeftLinks(SimTransferTask &task, const QJsonObject &entry)
{
    static const QStringList whys{QStringLiteral("nowhere"), QStringLiteral("loop"), QStringLiteral("outside"),
                                  QStringLiteral("inside")};
    task.leftLinks.clear();
    for (const QJsonValue &value : entry.value(QStringLiteral("left_links")).toArray()) {
        const QJsonObject link = value.toObject();
        const QJsonValue path = link.value(QStringLiteral("path"));
        const QString why = link.value(QStringLiteral("why")).toString();
        if (!path.isString() || path.toString().isEmpty() || !whys.contains(why))
            continue;
        if (task.leftLinks.size() == SimTransferJournal::kMostLeftLinks)
            break;
        task.leftLinks.append(QVariantMap{{QStringLiteral("path"), path.toString()}, {QStringLiteral("why"), why}});
    }
    task.leftLinksMore = std::clamp<qint64>(entry.value(QStringLiteral("left_more")).toInteger(), 0, 1LL << 40);
}

// Whether a recorded source names a place on the box at all. What stands there now does not
// matter: a file that became a link, or went away, leaves the user's task in the list, and its
// run says what became of its file in the box's own answer.
bool namesABoxPlace(const QString &boxPath)
{
    if (!boxPath.startsWith(u'/'))
        return false;
    const QStringList components = boxPath.split(u'/', Qt::SkipEmptyParts);
    return !components.isEmpty()
        && std::all_of(components.begin(), components.end(), [](const QString &name) { return SimBoxFiles::isValidName(name); });
}

} // namespace

QString SimTransferModule::partJournalPath() const
{
    return m_journal.path();
}

void SimTransferModule::journalChanged()
{
    // Called with the mutex held.
    m_journalAll = true;
    m_journalMarked.clear();
    m_journal.changed();
}

void SimTransferModule::journalChanged(const TaskPtr &task)
{
    // Called with the mutex held.
    if (!m_journalAll)
        m_journalMarked.insert(task->taskId, task);
    m_journal.changed();
}

void SimTransferModule::flushJournal(bool whole)
{
    m_journal.flush(whole);
}

qint64 SimTransferModule::journalBytesWritten() const
{
    return m_journal.bytesWritten();
}

quint64 SimTransferModule::journalMarked() const
{
    return m_journal.marked();
}

void SimTransferModule::setJournalLimit(qint64 bytes)
{
    m_journal.setLimit(bytes);
}

void SimTransferModule::journalEntriesOf(const Task &task, std::vector<JournalEntry> &into, qsizetype placedHeld)
{
    if (!task.viaServer || task.deleted || (task.taskType != Upload && task.taskType != Download))
        return;
    JournalEntry common;
    common.taskId = task.taskId;
    common.total = static_cast<qint64>(task.totalBytes > 0 ? task.totalBytes : task.expectedBytes);
    if (task.status == Finished) {
        // One entry, whatever it moved: what its row shows and where its file landed.
        JournalEntry entry = common;
        entry.upload = task.taskType == Upload;
        entry.rank = SimTransferJournal::kFinishedRank;
        entry.state = QStringLiteral("done");
        entry.landed = task.landedName;
        entry.doneAt = task.completedTime;
        entry.files = task.totalFiles;
        if (entry.upload)
            leftLinksOf(task, entry);
        into.push_back(std::move(entry));
        return;
    }
    // Stopped by the user: it comes back stopped. Otherwise a paused task was cut
    // off (by "deinit" or a kill) and the next "init" takes it up.
    const bool userPaused = task.userPaused && task.status == Paused;
    const bool failed = task.status == Failed && !task.running;
    if (task.taskType == Upload) {
        // An upload leaves nothing on the computer to find again: its entry is all
        // there is to tell the user after a kill that it did not finish.
        JournalEntry entry = common;
        entry.upload = true;
        entry.rank = SimTransferJournal::rankOf(true, failed, false);
        entry.state = failed ? QStringLiteral("failed") : userPaused ? QStringLiteral("paused") : QStringLiteral("cut");
        entry.errorCode = task.errorCode;
        entry.completed = failed ? static_cast<qint64>(task.shownCompleted()) : 0;
        entry.sent = task.sentFile;
        entry.sentSource = task.sentSource;
        entry.upToken = task.uploadToken;
        leftLinksOf(task, entry);
        into.push_back(std::move(entry));
        return;
    }
    // One entry a part file; a download holding none yet (waiting, failed before its
    // first byte, or come back without the part its last run made) is written down all
    // the same. One that failed comes back failed, with its cause.
    const QStringList parts = !task.parts.isEmpty() ? task.parts : QStringList{QString()};
    // The files placed since the writer's last: a copy of those alone, so a folder of many
    // files costs each write what landed (a list the writer holds more of than the task goes
    // whole).
    const qsizetype placedFrom = placedHeld <= task.placed.size() ? placedHeld : 0;
    const QStringList placed = placedFrom < task.placed.size() ? task.placed.mid(placedFrom) : QStringList();
    for (const QString &part : parts) {
        JournalEntry entry = common;
        entry.rank = SimTransferJournal::rankOf(false, failed, !part.isEmpty());
        entry.state = failed ? QStringLiteral("failed") : userPaused ? QStringLiteral("paused") : QString();
        entry.errorCode = failed ? task.errorCode : 0;
        entry.completed = failed ? static_cast<qint64>(task.completedBytes) : 0;
        entry.part = part;
        if (!part.isEmpty())
            entry.total = static_cast<qint64>(task.partsJournalTotal());
        entry.partId = task.partIds.value(part);
        entry.partFor = task.partFor.value(part);
        entry.partSource = task.partSources.value(part);
        entry.placedFrom = placedFrom;
        if (part == parts.front())
            entry.placed = placed;
        entry.landed = task.landedName;
        entry.choosesFolder = task.choosesFolder && task.landedName.isEmpty();
        into.push_back(std::move(entry));
    }
}

SimTransferJournal::Changes SimTransferModule::journalSnapshot(const SimTransferJournal::Known &written) const
{
    // Every task when a change marked none in particular (and at the start); else only the
    // tasks marked since the last snapshot: a list of tens of thousands costs a write what
    // changed in it. A task marked after this is taken up by the next one.
    QList<TaskPtr> tasks;
    QList<OrphanPart> orphans;
    bool all = false;
    {
        QMutexLocker locker(&m_mutex);
        all = std::exchange(m_journalAll, false);
        if (all)
            tasks = m_tasks; // shared, not copied
        else
            tasks = m_journalMarked.values();
        m_journalMarked.clear();
        orphans = m_orphanParts;
    }
    if (!all)
        std::sort(tasks.begin(), tasks.end(), [](const TaskPtr &a, const TaskPtr &b) { return a->taskId < b->taskId; });
    // A task's own fields are read under the mutex a slice of tasks at a time, so that a
    // journal of tens of thousands of tasks never keeps the service waiting long; what a task
    // was added with never changes and is read outside it (or taken from the last write). A
    // task changed or taken away meanwhile has marked the journal behind again: the next
    // write holds it as it is then.
    SimTransferJournal::Changes changes;
    changes.all = all;
    std::vector<JournalEntry> &entries = changes.entries;
    std::vector<TaskPtr> owners; // of each entry
    // Mostly one entry a task: a list of tens of thousands is not grown (and moved) step by step.
    entries.reserve(size_t(tasks.size()));
    owners.reserve(size_t(tasks.size()));
    const auto placedHeld = [&written](qint32 number) -> qsizetype {
        const auto known = written.find(number);
        return known != written.end() && !known->second.empty() ? known->second.front().placed.size() : 0;
    };
    JournalFinished &finished = m_journalFinished;
    if (all)
        finished = {};
    QSet<qint32> finishedChanged; // tasks that finished, or are finished no longer, or went
    bool anyFinished = false;     // an entry of a finished transfer is among those taken
    for (qsizetype from = 0; from < tasks.size(); from += kSnapshotSlice) {
        QMutexLocker locker(&m_mutex);
        for (qsizetype i = from; i < std::min(tasks.size(), from + kSnapshotSlice); ++i) {
            const TaskPtr &task = tasks.at(i);
            changes.tasks.push_back(task->taskId);
            const size_t before = entries.size();
            journalEntriesOf(*task, entries, placedHeld(task->taskId));
            owners.resize(entries.size(), task);
            // Of the finished, only the latest are kept (journalEntriesOf() gives one entry).
            const bool done = entries.size() > before && entries.back().state == QLatin1String("done");
            anyFinished = anyFinished || done;
            const auto was = finished.tasks.constFind(task->taskId);
            if (was != finished.tasks.cend()) {
                if (done && was->first == entries.back().doneAt)
                    continue;
                finished.byTime.erase({was->first, task->taskId});
                finished.tasks.erase(was);
                finishedChanged.insert(task->taskId);
            }
            if (done) {
                finished.byTime.insert({entries.back().doneAt, task->taskId});
                finished.tasks.insert(task->taskId, {entries.back().doneAt, task});
                finishedChanged.insert(task->taskId);
            }
        }
    }
    // The latest to finish are kept: the rest go from the journal (not from the list), the
    // earliest to finish first. A finished transfer that comes into the latest, as a later one
    // went, is taken up again; one that leaves them is gone from the journal.
    if (all || anyFinished || !finishedChanged.isEmpty()) {
        QSet<qint32> kept;
        kept.reserve(SimTransferJournal::kMostFinished);
        for (auto latest = finished.byTime.crbegin();
             latest != finished.byTime.crend() && kept.size() < SimTransferJournal::kMostFinished; ++latest)
            kept.insert(latest->second);
        if (!all) {
            QMutexLocker locker(&m_mutex);
            for (const qint32 number : std::as_const(kept)) {
                if (finished.kept.contains(number) || finishedChanged.contains(number))
                    continue;
                changes.tasks.push_back(number);
                journalEntriesOf(*finished.tasks.value(number).second, entries, placedHeld(number));
                owners.resize(entries.size(), finished.tasks.value(number).second);
            }
            for (const qint32 number : std::as_const(finished.kept)) {
                if (!kept.contains(number))
                    changes.tasks.push_back(number); // none of its entries go in
            }
        }
        size_t at = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].state == QLatin1String("done") && !kept.contains(entries[i].taskId))
                continue;
            if (at != i) {
                entries[at] = std::move(entries[i]);
                owners[at] = std::move(owners[i]);
            }
            ++at;
        }
        entries.resize(at);
        owners.resize(at);
        finished.kept = std::move(kept);
    }
    // Parts owed a removal stand where their numbers put them among the tasks' entries: no task
    // comes back of them, only their removal at the next "init". Few, and looked at each time:
    // those settled since go from the journal.
    if (!all)
        changes.tasks.insert(changes.tasks.end(), m_journalOrphans.cbegin(), m_journalOrphans.cend());
    m_journalOrphans.clear();
    for (const OrphanPart &orphan : std::as_const(orphans)) {
        JournalEntry entry;
        entry.taskId = orphan.number;
        entry.rank = SimTransferJournal::rankOf(false, false, true);
        entry.state = QStringLiteral("owed");
        entry.des = orphan.folder;
        entry.total = orphan.total;
        entry.part = orphan.part;
        entry.partId = orphan.id;
        entries.push_back(std::move(entry));
        owners.push_back(nullptr);
        m_journalOrphans.append(orphan.number);
        if (!all)
            changes.tasks.push_back(orphan.number);
    }
    // In the order of the tasks, whose numbers grow along the list (a task's own entries stay
    // in the order of its parts).
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&entries](size_t a, size_t b) { return entries[a].taskId < entries[b].taskId; });
    if (!std::is_sorted(order.begin(), order.end())) {
        std::vector<JournalEntry> sorted;
        std::vector<TaskPtr> sortedOwners;
        sorted.reserve(entries.size());
        sortedOwners.reserve(entries.size());
        for (const size_t i : order) {
            sorted.push_back(std::move(entries[i]));
            sortedOwners.push_back(std::move(owners[i]));
        }
        entries = std::move(sorted);
        owners = std::move(sortedOwners);
    }
    std::sort(changes.tasks.begin(), changes.tasks.end());
    changes.tasks.erase(std::unique(changes.tasks.begin(), changes.tasks.end()), changes.tasks.end());
    // What either kind needs to be listed again after a kill: what the task was added with,
    // as the last write held it when it holds the task, else read from the task. An entry
    // that did not change since keeps its text.
    for (size_t i = 0; i < entries.size(); ++i) {
        JournalEntry &entry = entries[i];
        const JournalEntry *before = nullptr;
        if (const auto known = written.find(entry.taskId); known != written.end()) {
            for (const JournalEntry &was : known->second) {
                if (was.part == entry.part) {
                    before = &was;
                    break;
                }
            }
        }
        if (!owners[i]) {
            // A part owed a removal: its entry says all there is of it.
        } else if (before) {
            entry.src = before->src;
            entry.des = before->des;
            entry.isDir = before->isDir;
            entry.userId = before->userId;
            entry.deviceId = before->deviceId;
        } else {
            const QVariantMap &info = owners[i]->info;
            entry.src = info.value(QStringLiteral("srcPath")).toString();
            entry.des = info.value(QStringLiteral("desPath")).toString();
            entry.isDir = info.value(QStringLiteral("sourceFileIsDir")).toBool();
            entry.userId = info.value(QStringLiteral("userId")).toString();
            entry.deviceId = info.value(QStringLiteral("deviceId")).toString();
        }
        entry.unchanged = before && before->sameAs(entry);
        entry.text = entry.unchanged ? before->text : entry.toText();
    }
    return changes;
}

void SimTransferModule::restoreJournal(const QString &dbPath)
{
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath) || !QFileInfo(dbPath).isDir())
        return;
    // Another client's journal is neither read nor written: its tasks are its own.
    if (!m_journal.open(dbPath)) {
        QMutexLocker locker(&m_mutex);
        m_withoutJournal = true;
        return;
    }
    {
        QMutexLocker locker(&m_mutex);
        m_withoutJournal = false;
    }
    const SimTransferJournal::Reading reading = m_journal.read();

    // A service started again in the same process still holds its tasks: their parts are
    // theirs, not a killed run's.
    QSet<QString> held;
    QSet<QString> heldDownloads;     // by source and destination
    QSet<qint64> heldNumbers;        // downloads, by task number (what this module's journal names them by)
    QHash<QString, int> heldUploads; // likewise
    QSet<qint64> heldFinished;       // finished transfers, by task number
    {
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            for (const QString &part : std::as_const(task->parts))
                held.insert(part);
            if (task->viaServer && task->status == Finished)
                heldFinished.insert(task->taskId);
            if (!task->viaServer || task->status == Finished)
                continue;
            const QString key = uploadKey(task->info.value(QStringLiteral("srcPath")).toString(),
                                          task->info.value(QStringLiteral("desPath")).toString());
            if (task->taskType == Upload) {
                ++heldUploads[key];
            } else if (task->taskType == Download) {
                heldDownloads.insert(key);
                heldNumbers.insert(task->taskId);
            }
        }
    }
    QList<TaskPtr> restored;
    QList<OrphanPart> orphans;
    QStringList notOurs;
    // A folder download has one entry per part in flight, all with its task's number; two
    // downloads of one source into one folder are two tasks. Entries of runs that wrote no
    // number are told apart by their source and folder alone.
    QHash<QString, TaskPtr> byTask;
    QHash<const Task *, QSet<QString>> placedOf; // each task's placed files, as read so far
    // A finished transfer comes back finished, its row as it was: its file (as it landed)
    // opened or shown in its folder from the row, until the user clears it.
    const auto restoreFinished = [&](const QJsonObject &entry) -> TaskPtr {
        const bool upload = entry.value(QStringLiteral("upload")).toBool();
        const QString src = entry.value(QStringLiteral("src")).toString();
        const QString des = entry.value(QStringLiteral("des")).toString();
        const QJsonValue number = entry.value(QStringLiteral("task"));
        if (number.isDouble() && heldFinished.contains(number.toInteger()))
            return nullptr; // the service still holds it
        if (upload ? !QDir::isAbsolutePath(src) || !des.startsWith(u'/')
                   : !src.startsWith(u'/') || !QDir::isAbsolutePath(des))
            return nullptr; // nothing a row could be made of
        const QVariantMap info{{QStringLiteral("srcPath"), src},
                               {QStringLiteral("desPath"), des},
                               {QStringLiteral("sourceFileIsDir"), entry.value(QStringLiteral("is_dir")).toBool()},
                               {QStringLiteral("serviceType"), upload ? 1 : 0},
                               {QStringLiteral("userId"), entry.value(QStringLiteral("user_id")).toString()},
                               {QStringLiteral("deviceId"), entry.value(QStringLiteral("device_id")).toString()}};
        const TaskPtr task = makeTask(info, true, upload ? Upload : Download);
        const quint64 total = static_cast<quint64>(std::max<qint64>(0, entry.value(QStringLiteral("total")).toInteger()));
        const qint64 files = std::clamp<qint64>(entry.value(QStringLiteral("files")).toInteger(), 0, 0x7fffffff);
        QMutexLocker locker(&m_mutex);
        task->status = Finished;
        task->totalBytes = task->completedBytes = total;
        task->totalFiles = task->completedFiles = static_cast<qint32>(files);
        task->completedTime = std::max<qint64>(0, entry.value(QStringLiteral("done_at")).toInteger());
        if (const QString landed = entry.value(QStringLiteral("landed")).toString(); !upload && SimTransferParts::isLandingName(landed)) {
            task->landedName = landed;
            m_names.noteLanding(task);
        }
        if (upload)
            restoreLeftLinks(*task, entry);
        return task;
    };
    for (const QJsonObject &entry : reading.entries) {
        if (entry.value(QStringLiteral("state")).toString() == QLatin1String("owed")) {
            // A part an earlier life could not remove: tried again at the next "init", where it
            // is looked at (its folder may be back only then).
            const QString part = entry.value(QStringLiteral("part")).toString();
            const QString folder = entry.value(QStringLiteral("des")).toString();
            const QString made = entry.value(QStringLiteral("part_id")).toString();
            if (!part.isEmpty() && !made.isEmpty() && !held.contains(part) && SimTransferJournal::isPartNameIn(part, folder)) {
                QMutexLocker locker(&m_mutex);
                orphans.append({part, folder, made, entry.value(QStringLiteral("total")).toInteger(-1), m_nextTaskId++});
            }
            continue;
        }
        if (entry.value(QStringLiteral("state")).toString() == QLatin1String("done")) {
            if (const TaskPtr task = restoreFinished(entry))
                restored.append(task);
            continue;
        }
        if (entry.value(QStringLiteral("upload")).toBool()) {
            if (const TaskPtr task = restoreUpload(entry, heldUploads))
                restored.append(task);
            continue;
        }
        const QString part = entry.value(QStringLiteral("part")).toString();
        const QString src = entry.value(QStringLiteral("src")).toString();
        const QString des = entry.value(QStringLiteral("des")).toString();
        const QJsonValue number = entry.value(QStringLiteral("task"));
        const QString key = number.isDouble() ? QStringLiteral("#%1").arg(number.toInteger()) : uploadKey(src, des);
        const bool stillHeld = !part.isEmpty()     ? held.contains(part)
                               : number.isDouble() ? heldNumbers.contains(number.toInteger())
                                                   : heldDownloads.contains(key);
        if (stillHeld)
            continue; // the service still holds its task
        if (!part.isEmpty() && !SimTransferJournal::isPartNameIn(part, des))
            continue; // no entry the service wrote
        // The part is the service's only as the journal shows it: its identity as recorded
        // (runs that recorded none show nothing), no larger than anything the task wrote.
        const QJsonValue total = entry.value(QStringLiteral("total"));
        QString identity;
        // A part whose folder is not there now (renamed away, on a disk not mounted) shows
        // nothing either way: its record stays as it was, to be proved once the folder is back,
        // by the run that takes it up or by the removal a deletion owes it.
        const QString recorded = entry.value(QStringLiteral("part_id")).toString();
        const bool folderAway = !part.isEmpty() && !recorded.isEmpty() && !QFileInfo(QFileInfo(part).path()).isDir();
        if (!part.isEmpty() && !folderAway) {
            identity = SimTransferParts::partIdentityNow(part, recorded);
            if (!identity.isEmpty() && total.isDouble() && SimTransferParts::fileSize(part) > total.toInteger())
                identity.clear();
            if (identity.isEmpty())
                notOurs.append(part);
        }
        if (folderAway)
            qInfo("transfer service: the folder of the part file %s is not there: the part stays its task's until "
                  "the folder is back",
                  qUtf8Printable(part));
        if (!namesABoxPlace(src)) {
            // Its task cannot come back: its part goes at the next "init", when it is
            // known to be no larger than the task (one whose folder is away stays owed).
            if ((!identity.isEmpty() || folderAway) && total.isDouble()) {
                QMutexLocker locker(&m_mutex);
                orphans.append({part, des, folderAway ? recorded : identity, total.toInteger(), m_nextTaskId++});
            }
            else if (!identity.isEmpty())
                notOurs.append(part);
            continue;
        }
        // A part gone because the run a kill cut off had already put it in place as its file.
        QString landed = entry.value(QStringLiteral("landed")).toString();
        bool landedWhole = !part.isEmpty() && identity.isEmpty() && !entry.value(QStringLiteral("is_dir")).toBool()
                           && SimTransferParts::isLandingName(landed) && total.isDouble()
                           && SimTransferParts::isLandedPart(part, QFileInfo(part).path() + u'/' + landed,
                                                             entry.value(QStringLiteral("part_id")).toString(), total.toInteger());
        // Not at the name its row chose (something took that name first): at the one it took
        // beside, the first free "name(n).ext" of its own name.
        if (!landedWhole && !part.isEmpty() && identity.isEmpty() && !entry.value(QStringLiteral("is_dir")).toBool()
            && total.isDouble() && SimTransferParts::isLandingName(QFileInfo(src).fileName())) {
            const QString found = SimTransferParts::landedAs(part, QFileInfo(part).path() + u'/' + QFileInfo(src).fileName(),
                                                             entry.value(QStringLiteral("part_id")).toString());
            if (!found.isEmpty() && SimTransferParts::fileSize(found) == total.toInteger()) {
                landedWhole = true;
                landed = QFileInfo(found).fileName();
            }
        }
        // A file of a folder that a run a kill cut off had put in place before the journal
        // said so: no later run lands it again.
        QString landedItem;
        const QString partFor = entry.value(QStringLiteral("part_for")).toString();
        // It lands beside its part, under the name the part was for.
        if (!part.isEmpty() && identity.isEmpty() && entry.value(QStringLiteral("is_dir")).toBool()
            && SimTransferParts::isLandingName(QFileInfo(partFor).fileName()))
            landedItem = SimTransferParts::landedAs(part, QFileInfo(part).path() + u'/' + QFileInfo(partFor).fileName(),
                                                    entry.value(QStringLiteral("part_id")).toString());
        if (!landedItem.isEmpty())
            qInfo("transfer service: %s is whole where its download lands, as a run cut off by a kill left it: it is "
                  "not downloaded again",
                  qUtf8Printable(landedItem));
        // The task comes back in any case: a part not shown to be its own is left as it is,
        // and the next run begins a new one beside it.
        TaskPtr task = byTask.value(key);
        if (!task) {
            const QVariantMap info{{QStringLiteral("srcPath"), src},
                                   {QStringLiteral("desPath"), des},
                                   {QStringLiteral("sourceFileIsDir"), entry.value(QStringLiteral("is_dir")).toBool()},
                                   {QStringLiteral("serviceType"), 0},
                                   {QStringLiteral("userId"), entry.value(QStringLiteral("user_id")).toString()},
                                   {QStringLiteral("deviceId"), entry.value(QStringLiteral("device_id")).toString()}};
            task = makeTask(info, true, Download);
            byTask.insert(key, task);
            restored.append(task);
        }
        if (landedWhole)
            qInfo("transfer service: %s is whole where its download lands, as a run cut off by a kill left it: the "
                  "download is done",
                  qUtf8Printable(QFileInfo(part).path() + u'/' + landed));
        QMutexLocker locker(&m_mutex);
        task->status = Paused;
        task->resume = true;
        task->userPaused = entry.value(QStringLiteral("state")).toString() == QLatin1String("paused");
        task->pausedAtQuit = task->userPaused;
        task->totalBytes = static_cast<quint64>(std::max<qint64>(0, total.toInteger()));
        if (entry.value(QStringLiteral("state")).toString() == QLatin1String("failed")) {
            // It had failed: it comes back failed with its cause, for "start" or "retry".
            task->status = Failed;
            const qint32 code = entry.value(QStringLiteral("err_no")).toInt();
            task->errorCode = code != 0 ? code : kRoadFailed;
        }
        if (landedWhole) {
            task->status = Finished;
            task->resume = false;
            task->totalFiles = task->completedFiles = 1;
            task->completedBytes = task->totalBytes;
            task->completedTime = QDateTime::currentSecsSinceEpoch();
        }
        if (!identity.isEmpty() || folderAway) {
            // What a part whose folder is away holds is counted once a run takes it up.
            task->completedBytes = folderAway ? 0 : static_cast<quint64>(std::max<qint64>(0, SimTransferParts::fileSize(part)));
            task->parts.append(part);
            m_names.notePart(task, part);
            task->partIds.insert(part, folderAway ? recorded : identity);
            if (const QString source = entry.value(QStringLiteral("part_src")).toString(); !source.isEmpty())
                task->partSources.insert(part, source);
            // Runs that chose a part's name write down the file it becomes; older ones named
            // every part "<file>.kvpart".
            if (const QString becomes = entry.value(QStringLiteral("part_for")).toString(); !becomes.isEmpty())
                task->partFor.insert(part, becomes);
        }
        // Written by runs that chose the name as the first bytes came; older runs chose it
        // only at the end.
        if (SimTransferParts::isLandingName(landed)) {
            task->landedName = landed;
            m_names.noteLanding(task);
        }
        // A folder's download that had not chosen its folder yet chooses it as it first runs;
        // one an older journal holds lands in the folder of its name, as it always did.
        task->choosesFolder = task->landedName.isEmpty() && entry.value(QStringLiteral("is_dir")).toBool()
                              && entry.value(QStringLiteral("choose_folder")).toBool();
        // Each file once, however many entries name it (older runs wrote the list in each).
        QSet<QString> &placedOnce = placedOf[task.get()];
        if (placedOnce.isEmpty() && !task->placed.isEmpty())
            placedOnce = QSet<QString>(task->placed.cbegin(), task->placed.cend());
        for (const QJsonValue &placed : entry.value(QStringLiteral("placed")).toArray()) {
            if (placed.isString() && !placedOnce.contains(placed.toString())) {
                placedOnce.insert(placed.toString());
                task->placed.append(placed.toString());
            }
        }
        if (!landedItem.isEmpty() && !placedOnce.contains(partFor)) {
            placedOnce.insert(partFor);
            task->placed.append(partFor);
        }
        if (task->status == Failed)
            restoreFailedAmount(*task, entry);
    }
    SimTransferJournal::logLeftParts(notOurs, "the journal does not show it is the file the service made");
    QMutexLocker locker(&m_mutex);
    m_orphanParts += orphans;
    for (const OrphanPart &orphan : std::as_const(orphans))
        m_names.noteOwedPart(orphan.part);
    for (const TaskPtr &task : std::as_const(restored)) {
        // Taken up by the next "init": what a kill cut off. What the user stopped stays
        // stopped, and what had failed stays failed for "retry" (the box going away
        // excepted, which "init" takes up as ever).
        if (task->status == Paused && task->resume && !task->userPaused && !m_pausedByDeinit.contains(task))
            m_pausedByDeinit.append(task);
    }
    // Kept from here on: the first write holds the tasks just taken up, and every other.
    m_journalAll = true;
    m_journalMarked.clear();
    m_journal.begin();
}

void SimTransferModule::removeOrphanParts()
{
    QList<OrphanPart> orphans;
    {
        QMutexLocker locker(&m_mutex);
        orphans = std::exchange(m_orphanParts, {});
    }
    if (orphans.isEmpty())
        return;
    const LocalStreams streams = SimTransferLocalSources::streams(true);
    QStringList refused;
    QStringList changed;
    QList<OrphanPart> later;
    for (const OrphanPart &orphan : std::as_const(orphans)) {
        // A folder not there now (renamed away, on a disk not mounted) may come back: the part
        // stays owed, and nothing is asked of the application for it.
        if (!QFileInfo(orphan.folder).isDir()) {
            later.append(orphan);
            continue;
        }
        // The folder is the user's: only while the application still grants it.
        const QByteArray folder = orphan.folder.toUtf8();
        if (!streams.openPermission || !streams.openPermission(folder.constData())) {
            refused.append(orphan.part);
            continue;
        }
        // Still the file the service made, and no larger than its task.
        switch (SimTransferParts::removePart(orphan.part, orphan.id, orphan.total)) {
        case SimTransferParts::Removal::Removed:
            qInfo("transfer service: the part file %s is removed: its task cannot come back", qUtf8Printable(orphan.part));
            break;
        case SimTransferParts::Removal::NotOurs:
            changed.append(orphan.part);
            break;
        case SimTransferParts::Removal::Later:
            later.append(orphan);
            break;
        case SimTransferParts::Removal::Gone:
            break;
        }
        if (streams.closePermission)
            streams.closePermission(folder.constData());
    }
    SimTransferJournal::logLeftParts(refused, "the application does not grant the folder it lies in");
    SimTransferJournal::logLeftParts(changed, "it is no longer the file the service made");
    QMutexLocker locker(&m_mutex);
    // Those owed meanwhile stay after them, and so does the order of their entries.
    m_orphanParts = later + m_orphanParts;
    for (const OrphanPart &orphan : std::as_const(later))
        m_names.noteOwedPart(orphan.part); // out of the list while they were tried
    journalChanged();
}

void SimTransferModule::restoreFailedAmount(Task &task, const QJsonObject &entry)
{
    // A failed row shows how far it came until it runs again (a run counts its bytes anew), as
    // it did before the quit: its bar stays where it stopped, in the failure's colour. Journals
    // of older runs name no amount, and their rows show what their parts hold.
    const QJsonValue completed = entry.value(QStringLiteral("completed"));
    if (!completed.isDouble())
        return;
    task.completedBytes = static_cast<quint64>(std::clamp<qint64>(completed.toInteger(), 0, static_cast<qint64>(task.totalBytes)));
}

QString SimTransferModule::uploadKey(const QString &src, const QString &des)
{
    return src + QChar(0) + des;
}

SimTransferModule::TaskPtr SimTransferModule::restoreUpload(const QJsonObject &entry, QHash<QString, int> &held)
{
    const QString src = entry.value(QStringLiteral("src")).toString();
    const QString des = entry.value(QStringLiteral("des")).toString();
    if (!QDir::isAbsolutePath(src) || (des != u'/' && !isBoxPath(des)))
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
    task->sentFile = entry.value(QStringLiteral("sent")).toString();
    task->sentSource = entry.value(QStringLiteral("sent_src")).toString();
    // Only what may be a token the box gave (the service keeps it as it is): anything else
    // gets a new one, and the upload begins from byte 0.
    static const QRegularExpression tokenForm(QStringLiteral("^[A-Za-z0-9_-]{16,64}$"));
    if (const QString token = entry.value(QStringLiteral("up_token")).toString(); tokenForm.match(token).hasMatch())
        task->uploadToken = token;
    restoreLeftLinks(*task, entry);
    if (state == QLatin1String("failed")) {
        task->status = Failed;
        task->errorCode = code != 0 ? code : kRoadFailed;
        restoreFailedAmount(*task, entry);
    } else {
        task->status = Paused;
        task->resume = true;
        task->userPaused = state == QLatin1String("paused");
        task->pausedAtQuit = task->userPaused;
    }
    return task;
}

void SimTransferModule::leaveNoPartsBehind()
{
    QStringList parts;
    QHash<QString, QString> ids;
    QList<SimBoxPartials::Partial> partials;
    {
        QMutexLocker locker(&m_mutex);
        if (!m_withoutJournal)
            return;
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            parts += std::exchange(task->parts, {});
            ids.insert(std::exchange(task->partIds, {}));
            if (auto partial = SimBoxPartials::take(*task, m_route))
                partials.append(*partial);
        }
    }
    // Nor would a later run take up what the box holds of its unfinished uploads, nor ask for
    // what it still owes of deleted ones: the box is asked to drop them now, for a few seconds
    // at most, so a quit never waits long on a box gone silent (one it cannot reach keeps them
    // until it sweeps stale ones at its start).
    m_boxPartials.dropLast(partials);
    for (const QString &part : std::as_const(parts)) {
        // Only while it is still the file the service made.
        const QString made = ids.value(part);
        if (!part.endsWith(SimTransferParts::kPartSuffix) || made.isEmpty())
            continue;
        switch (SimTransferParts::removePart(part, made)) {
        case SimTransferParts::Removal::Removed:
            qInfo("transfer service: the part file %s is removed: this client ran without the journal (another client "
                  "holds it), so nothing would take it up again",
                  qUtf8Printable(part));
            break;
        case SimTransferParts::Removal::Later:
            // No journal owes it to a later run.
            qWarning("transfer service: the part file %s is left in place: it could not be removed as this client, "
                     "which ran without the journal, quit",
                     qUtf8Printable(part));
            break;
        case SimTransferParts::Removal::NotOurs:
        case SimTransferParts::Removal::Gone:
            break;
        }
    }
}

} // namespace kv::sim
