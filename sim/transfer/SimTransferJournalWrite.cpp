// Writing the transfer service's journal.
//
// A change of a task only marks the journal as behind; the journal's own thread writes what
// changed once for a batch of changes (it waits a moment for the rest of a batch). The file
// is the journal's entries as one JSON array on its first line, then the changes since, one a
// line: {"task": n, "entries": [...]} gives task n (the number every entry carries) the
// entries listed, none when it is gone. The files a folder's download has placed are a list of
// the task's own: in the first of its entries in the array, and in a change as "placed_more"
// (those placed since, added to the list) or "placed" (the whole list), so each landing costs
// the journal its own name, never the list again. A batch appends the changes of the tasks that changed,
// so what is written grows with what changed, not with the list; once the file has doubled
// since it was last written whole (or would pass twice the limit) it is written whole again,
// replacing the file in one step. The text of an entry that did not change since the last
// write is not made again, and the owner hands the writer only the entries of the tasks that
// changed (it knows which): a write of a long list costs what changed, not the list. A change is on the disk the moment after it plus the time to take
// the snapshot and append it: a few tens of milliseconds, but on a loaded machine over a
// second. So an add that would leave more than kMostUnwrittenAdds tasks acknowledged and not
// yet written waits for its append before it is answered: however slow the machine, a kill
// loses at most that many acknowledged tasks. A flush (as the service closes) writes the
// journal whole.
//
// The journal's entries hold at most the limit (its changes as much again). When its entries
// would not fit, it keeps first the downloads (their part files hold bytes on the disk), then
// the uploads still to do, then the uploads that failed, then the finished ones, written in
// that order, and logs how many it left out; each entry carries the number of its task, so
// the tasks come back in the order they were added.

#include "sim/transfer/SimTransferJournal.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

// How long the writer waits for the rest of a batch of changes before it writes.
constexpr int kGatherMs = 20;
// A journal smaller than this is not written whole again before it reaches this size: a
// short list would otherwise be written whole after every few changes.
constexpr qint64 kLeastWholeBytes = 64 * 1024;
// How often, at most, the log says how many entries the limit leaves out.
constexpr qint64 kLeftOutSaidMs = 60 * 1000;

using Entry = SimTransferJournal::Entry;

QMutex g_writeProbeMutex;
std::function<void(const std::vector<Entry> &)> g_writeProbe;
std::function<void(const QString &)> g_noteProbe;
std::function<void(quint64)> g_writtenProbe;

} // namespace

bool SimTransferJournal::Entry::sameAs(const Entry &other) const
{
    return rank == other.rank && upload == other.upload && isDir == other.isDir && total == other.total
           && errorCode == other.errorCode && src == other.src && des == other.des && userId == other.userId
           && deviceId == other.deviceId && state == other.state && part == other.part && partId == other.partId
           && partFor == other.partFor && landed == other.landed && choosesFolder == other.choosesFolder
           && partSource == other.partSource && sent == other.sent && sentSource == other.sentSource
           && upToken == other.upToken && leftLinks == other.leftLinks && leftLinksMore == other.leftLinksMore
           && doneAt == other.doneAt && files == other.files
           && completed == other.completed;
}

QByteArray SimTransferJournal::Entry::toText() const
{
    QJsonObject entry{{QStringLiteral("src"), src},           {QStringLiteral("des"), des},
                      {QStringLiteral("is_dir"), isDir},      {QStringLiteral("user_id"), userId},
                      {QStringLiteral("device_id"), deviceId}, {QStringLiteral("total"), total},
                      {QStringLiteral("task"), taskId}};
    if (!state.isEmpty())
        entry.insert(QStringLiteral("state"), state);
    if (state == QLatin1String("done")) {
        entry.insert(QStringLiteral("done_at"), doneAt);
        entry.insert(QStringLiteral("files"), files);
    }
    if (state == QLatin1String("failed"))
        entry.insert(QStringLiteral("completed"), completed);
    if (upload) {
        entry.insert(QStringLiteral("upload"), true);
        entry.insert(QStringLiteral("err_no"), errorCode);
        if (!sent.isEmpty()) {
            entry.insert(QStringLiteral("sent"), sent);
            entry.insert(QStringLiteral("sent_src"), sentSource);
        }
        if (!upToken.isEmpty())
            entry.insert(QStringLiteral("up_token"), upToken);
        if (!leftLinks.isEmpty())
            entry.insert(QStringLiteral("left_links"), QJsonArray::fromVariantList(leftLinks));
        if (leftLinksMore > 0)
            entry.insert(QStringLiteral("left_more"), leftLinksMore);
    } else {
        if (state == QLatin1String("failed"))
            entry.insert(QStringLiteral("err_no"), errorCode);
        entry.insert(QStringLiteral("part"), part);
        entry.insert(QStringLiteral("part_id"), partId);
        if (!partFor.isEmpty())
            entry.insert(QStringLiteral("part_for"), partFor);
        if (!partSource.isEmpty())
            entry.insert(QStringLiteral("part_src"), partSource);
        entry.insert(QStringLiteral("landed"), landed);
        if (choosesFolder)
            entry.insert(QStringLiteral("choose_folder"), true);
    }
    return QJsonDocument(entry).toJson(QJsonDocument::Compact);
}

// What the journal's writer knows of the file it keeps.
struct SimTransferJournal::File
{
    QString path;
    int fd = -1;           // the file, open to append changes; -1: the next write puts it in place whole
    qint64 bytes = 0;      // its size
    qint64 wholeBytes = 0; // its size as last written whole
    qint64 liveBytes = 0;  // what its entries, changes applied, take as one array
    // The last snapshot, entries left out for want of room included, each with its text: an
    // entry that did not change since is not made again.
    Known known;
    QSet<qint32> leftOut;     // tasks of `known` whose entries the file has no room for
    qsizetype leftOutSaid = 0; // how many entries the log last said were left out
    qint64 leftOutSaidMs = -1; // when it said so
    bool leftOutUnsaid = false; // the count changed since, and waits for its minute (or a flush)

    File() = default;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

namespace {

// The entries of one task, side by side in a snapshot.
struct TaskEntries
{
    qint32 task = 0;
    size_t first = 0;
    size_t count = 0;
    qint64 bytes = 0; // each entry's text and the comma after it
};

std::vector<TaskEntries> tasksOf(const std::vector<Entry> &entries)
{
    std::vector<TaskEntries> tasks;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (tasks.empty() || tasks.back().task != entries[i].taskId)
            tasks.push_back({entries[i].taskId, i, 0, 0});
        ++tasks.back().count;
        tasks.back().bytes += entries[i].text.size() + 1;
    }
    return tasks;
}

// The placed files' share of a task's text in a whole write: ',"placed":[…]' in its first entry.
qint64 placedShare(qint64 itemBytes)
{
    return itemBytes > 0 ? itemBytes + qint64(sizeof(",\"placed\":[]") - 1) : 0;
}

// What a task's entries, as the writer knows them, take in a whole write.
qint64 bytesOf(const std::vector<Entry> &entries)
{
    qint64 bytes = 0;
    for (const Entry &entry : entries)
        bytes += entry.text.size() + 1;
    return bytes + (entries.empty() ? 0 : placedShare(entries.front().placedBytes));
}

// The text of placed files: the items of a JSON array, without its brackets.
QByteArray placedItems(const QStringList &placed, qsizetype from = 0)
{
    if (from >= placed.size())
        return {};
    const QByteArray array = QJsonDocument(QJsonArray::fromStringList(from > 0 ? placed.mid(from) : placed))
                                 .toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A change of one task as the journal appends it: its entries now, none when it is gone, and
// the files of its folder placed: `placedKey` "placed_more" adds `placed` to those the task
// held, "placed" gives them all; none: they are as they were. With `gone` (the JSON items of a
// list of part names, maybe none) it is the task's entries that changed alone: those listed
// take the place of the ones of their parts, those of the parts gone go, and the rest stay.
QByteArray changeText(qint32 task, const std::vector<Entry> &entries, size_t first, size_t count,
                      const char *placedKey = nullptr, const QByteArray &placed = {},
                      const std::vector<size_t> *only = nullptr, const QByteArray *gone = nullptr)
{
    QByteArray text = "{\"task\":" + QByteArray::number(task) + ",\"entries\":[";
    bool any = false;
    for (size_t i = first; i < first + count; ++i) {
        if (only && !std::binary_search(only->begin(), only->end(), i))
            continue;
        if (std::exchange(any, true))
            text.append(',');
        text.append(entries[i].text);
    }
    text.append(']');
    if (gone) {
        text.append(",\"gone\":[");
        text.append(*gone);
        text.append(']');
    }
    if (placedKey) {
        text.append(",\"");
        text.append(placedKey);
        text.append("\":[");
        text.append(placed);
        text.append(']');
    }
    text.append("}\n");
    return text;
}

// An entry's text with the placed files in it, as a whole write gives a task's first entry.
QByteArray withPlaced(const Entry &entry)
{
    if (entry.placed.isEmpty() || !entry.text.endsWith('}'))
        return entry.text;
    return entry.text.chopped(1) + ",\"placed\":[" + placedItems(entry.placed) + "]}";
}

// What one write changes of one task: the entries it holds now (none: gone) against those the
// file knows of it.
struct TaskChange
{
    qint32 task = 0;
    const TaskEntries *now = nullptr; // none: no entries now
    SimTransferJournal::Known::iterator was; // the file's end(): none known
    // The files of its folder placed, as the write leaves them: kept from those the file knew
    // (`kept` of them) and those the snapshot added, their text and its size.
    qsizetype kept = 0;
    QByteArray added;
    qint64 placedBytes = 0;
    bool placedChanged = false;
};

bool writeAll(int fd, const QByteArray &text)
{
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return ::fdatasync(fd) == 0;
}

} // namespace

SimTransferJournal::SimTransferJournal() = default;

SimTransferJournal::~SimTransferJournal()
{
    stop();
}

void SimTransferJournal::setLimit(qint64 bytes)
{
    m_limit.store(bytes > 2 ? bytes : kMaxBytes);
}

void SimTransferJournal::setSnapshot(Snapshot snapshot)
{
    QMutexLocker locker(&m_mutex);
    m_snapshot = std::move(snapshot);
}

void SimTransferJournal::begin()
{
    QMutexLocker locker(&m_mutex);
    if (m_folder.isEmpty() || m_readOnly)
        return;
    m_path = QDir(m_folder).filePath(kJournalName);
    changedLocked();
}

QString SimTransferJournal::path() const
{
    QMutexLocker locker(&m_mutex);
    return m_path;
}

void SimTransferJournal::changed()
{
    QMutexLocker locker(&m_mutex);
    changedLocked();
}

void SimTransferJournal::changedLocked()
{
    if (m_path.isEmpty())
        return;
    ++m_changes;
    startWriter();
    m_wake.wakeAll();
}

void SimTransferJournal::flush(bool whole)
{
    QMutexLocker locker(&m_mutex);
    const quint64 target = m_changes;
    if (m_writtenUpTo >= target && (!whole || (m_isWhole && !m_leftOutUnsaid) || m_path.isEmpty()))
        return; // nothing to hurry: a later change waits its moment as ever
    const quint64 asked = whole ? ++m_wholeAsked : m_wholeDone;
    m_hurry = true;
    startWriter();
    m_wake.wakeAll();
    while ((m_writtenUpTo < target || m_wholeDone < asked) && m_writer.joinable() && !m_stop)
        m_written.wait(&m_mutex);
}

quint64 SimTransferJournal::marked() const
{
    QMutexLocker locker(&m_mutex);
    return m_changes;
}

bool SimTransferJournal::holds(quint64 change) const
{
    QMutexLocker locker(&m_mutex);
    return m_writtenUpTo >= change || m_path.isEmpty() || m_stop;
}

void SimTransferJournal::waitFor(quint64 change, bool hurry)
{
    QMutexLocker locker(&m_mutex);
    if (m_writtenUpTo >= change || m_path.isEmpty())
        return;
    waitForWrite(change, hurry);
}

void SimTransferJournal::waitForWrite(quint64 change, bool hurry)
{
    // A hurried writer skips its moment of gathering; one not hurried writes with the batch it
    // gathers anyway, so the waits of many callers come to one write.
    if (hurry)
        m_hurry = true;
    startWriter();
    m_wake.wakeAll();
    while (m_writtenUpTo < change && m_writer.joinable() && !m_stop)
        m_written.wait(&m_mutex);
}

void SimTransferJournal::setWriteProbe(std::function<void(const std::vector<Entry> &entries)> probe)
{
    QMutexLocker locker(&g_writeProbeMutex);
    g_writeProbe = std::move(probe);
}

void SimTransferJournal::setNoteProbe(std::function<void(const QString &what)> noted)
{
    QMutexLocker locker(&g_writeProbeMutex);
    g_noteProbe = std::move(noted);
}

void SimTransferJournal::noted(const QString &what)
{
    std::function<void(const QString &)> probe;
    {
        QMutexLocker locker(&g_writeProbeMutex);
        probe = g_noteProbe;
    }
    if (probe)
        probe(what);
}

void SimTransferJournal::setWrittenProbe(std::function<void(quint64 change)> written)
{
    QMutexLocker locker(&g_writeProbeMutex);
    g_writtenProbe = std::move(written);
}

void SimTransferJournal::added(qsizetype tasks)
{
    QMutexLocker locker(&m_mutex);
    if (m_path.isEmpty() || tasks <= 0)
        return;
    const quint64 target = m_changes;
    std::erase_if(m_unwrittenAdds, [this](const auto &add) { return add.first <= m_writtenUpTo; });
    if (m_writtenUpTo >= target)
        return;
    m_unwrittenAdds.emplace_back(target, tasks);
    qsizetype unwritten = 0;
    for (const auto &add : m_unwrittenAdds)
        unwritten += add.second;
    if (unwritten <= kMostUnwrittenAdds)
        return;
    // Past the bound: this add is answered once the journal holds it (and every add before it).
    waitForWrite(target, true);
}

void SimTransferJournal::stop()
{
    std::thread writer;
    {
        QMutexLocker locker(&m_mutex);
        m_stop = true;
        m_wake.wakeAll();
        writer.swap(m_writer);
    }
    if (writer.joinable())
        writer.join();
}

void SimTransferJournal::startWriter()
{
    // Called with the mutex held. A process out of threads keeps the journal's changes, and
    // the next change tries again: the service goes on, never the abort of a thread it
    // could not have.
    if (m_writer.joinable() || m_stop)
        return;
    try {
        m_writer = std::thread([this] { writerLoop(); });
    } catch (const std::system_error &error) {
        qWarning("transfer service: no thread could be had to write the journal (%s); the next change tries again",
                 error.what());
    }
}

void SimTransferJournal::writerLoop()
{
    File file;
    QMutexLocker locker(&m_mutex);
    for (;;) {
        while (m_changes == m_writtenUpTo && m_wholeDone == m_wholeAsked && !m_stop)
            m_wake.wait(&m_mutex);
        if (m_changes == m_writtenUpTo && m_wholeDone == m_wholeAsked)
            return; // stopped, and the file holds every change
        // The rest of a batch (an add launches its tasks one by one) joins this write.
        const QDeadlineTimer gather(kGatherMs);
        while (!m_stop && !m_hurry && !gather.hasExpired())
            m_wake.wait(&m_mutex, gather);
        m_hurry = false;
        const quint64 upTo = m_changes;
        const quint64 wholeAsked = m_wholeAsked;
        const quint64 wholeDone = m_wholeDone;
        const QString path = m_path;
        const Snapshot snapshot = m_snapshot;
        locker.unlock();
        // Taken after the count of changes was read: it holds every change counted so far.
        Changes changes = snapshot ? snapshot(file.known) : Changes{};
        std::function<void(const std::vector<Entry> &)> probe;
        {
            QMutexLocker probing(&g_writeProbeMutex);
            probe = g_writeProbe;
        }
        if (probe)
            probe(changes.entries);
        const bool onDisk = write(file, path, std::move(changes), wholeAsked > wholeDone);
        std::function<void(quint64)> written;
        if (onDisk) {
            QMutexLocker probing(&g_writeProbeMutex);
            written = g_writtenProbe;
        }
        locker.relock();
        // A flush asked for meanwhile is answered by this write, or waits one moment more: the
        // next batch of changes gathers as ever.
        m_hurry = false;
        m_writtenUpTo = upTo;
        std::erase_if(m_unwrittenAdds, [upTo](const auto &add) { return add.first <= upTo; });
        m_wholeDone = std::max(m_wholeDone, wholeAsked);
        m_isWhole = file.fd >= 0 && file.bytes == file.wholeBytes;
        m_leftOutUnsaid = file.leftOutUnsaid;
        m_written.wakeAll();
        if (written)
            written(m_writtenUpTo);
    }
}

bool SimTransferJournal::write(File &file, const QString &path, Changes changes, bool whole)
{
    std::vector<Entry> &entries = changes.entries;
    const std::vector<TaskEntries> now = tasksOf(entries);
    // The tasks this write concerns, in the order of their numbers: every one the file knows or
    // the snapshot holds, or only those that changed. Both follow the order of the tasks, whose
    // numbers grow along it.
    std::vector<TaskChange> tasks;
    {
        std::vector<qint32> numbers;
        if (changes.all) {
            numbers.reserve(file.known.size() + now.size());
            for (const auto &known : file.known)
                numbers.push_back(known.first);
        } else {
            numbers = std::move(changes.tasks);
        }
        for (const TaskEntries &task : now)
            numbers.push_back(task.task);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        tasks.reserve(numbers.size());
        size_t next = 0;
        for (const qint32 number : numbers) {
            while (next < now.size() && now[next].task < number)
                ++next;
            const TaskEntries *entriesNow = next < now.size() && now[next].task == number ? &now[next] : nullptr;
            TaskChange change;
            change.task = number;
            change.now = entriesNow;
            change.was = file.known.find(number);
            tasks.push_back(std::move(change));
        }
    }
    // The files each task's folder has placed: those the file knew it to hold, as far as the
    // snapshot keeps them, and those it added since.
    for (TaskChange &task : tasks) {
        if (!task.now)
            continue;
        const Entry &first = entries[task.now->first];
        const Entry *was = task.was != file.known.end() && !task.was->second.empty() ? &task.was->second.front() : nullptr;
        const qsizetype held = was ? was->placed.size() : 0;
        task.kept = std::clamp<qsizetype>(first.placedFrom, 0, held);
        task.added = placedItems(first.placed);
        const qint64 keptBytes = task.kept == held ? (was ? was->placedBytes : 0)
                                                   : placedItems(was->placed.mid(0, task.kept)).size();
        task.placedBytes = keptBytes + (keptBytes > 0 && !task.added.isEmpty() ? 1 : 0) + task.added.size();
        task.placedChanged = task.kept != held || !task.added.isEmpty();
    }
    // Whatever becomes of the write, the file's record of the tasks is as the snapshot has
    // them from here on (one not written goes whole at the next write, from the record).
    const auto takeIn = [&] {
        for (TaskChange &task : tasks) {
            if (!task.now) {
                if (task.was != file.known.end())
                    file.known.erase(task.was);
                continue;
            }
            std::vector<Entry> taken(std::make_move_iterator(entries.begin() + std::ptrdiff_t(task.now->first)),
                                     std::make_move_iterator(entries.begin() + std::ptrdiff_t(task.now->first + task.now->count)));
            // The whole list goes with the task's first entry; the others hold none.
            QStringList placed;
            if (task.was != file.known.end() && !task.was->second.empty())
                placed = std::move(task.was->second.front().placed);
            placed.resize(task.kept);
            placed += taken.front().placed;
            for (Entry &entry : taken) {
                entry.placed.clear();
                entry.placedFrom = 0;
            }
            taken.front().placedBytes = task.placedBytes;
            taken.front().placed = std::move(placed);
            if (task.was != file.known.end())
                task.was->second = std::move(taken);
            else
                file.known.emplace(task.task, std::move(taken));
        }
    };
    if (path.isEmpty()) {
        takeIn();
        return false;
    }
    if (path != file.path) {
        file.close();
        file.path = path;
        file.leftOut.clear();
    }
    const qint64 limit = m_limit.load();
    // A journal someone removed or replaced meanwhile is put in place again, whole.
    // (Moved aside as damaged is replaced too: the file at the journal's name must be the one
    // the changes go to.)
    struct stat status = {};
    struct stat named = {};
    if (file.fd >= 0
        && (::fstat(file.fd, &status) != 0 || status.st_nlink == 0
            || ::stat(QFile::encodeName(file.path).constData(), &named) != 0 || named.st_ino != status.st_ino
            || named.st_dev != status.st_dev))
        file.close();
    if (!whole && file.fd >= 0) {
        // What changed since the last write, task by task: appended, when the entries still
        // fit the limit and the file has not doubled since it was last written whole.
        QByteArray changed;
        qint64 live = file.liveBytes;
        QList<qint32> cameIn;
        QList<qint32> gone;
        for (const TaskChange &task : tasks) {
            const bool known = task.was != file.known.end();
            if (!task.now) {
                if (!known)
                    continue; // never written
                gone.append(task.task);
                if (file.leftOut.contains(task.task))
                    continue; // the file never held it
                live -= bytesOf(task.was->second);
                changed += changeText(task.task, entries, 0, 0);
                continue;
            }
            const bool held = known && !file.leftOut.contains(task.task);
            if (known) {
                bool same = task.was->second.size() == task.now->count && !task.placedChanged;
                for (size_t i = 0; same && i < task.now->count; ++i)
                    same = entries[task.now->first + i].unchanged;
                if (same)
                    continue;
                if (held)
                    live -= bytesOf(task.was->second);
            }
            live += task.now->bytes + placedShare(task.placedBytes);
            // The files placed since the last write are added to those the file holds: a
            // folder of many files costs each write what landed, never its whole list again.
            // A list the file does not hold, or one cut back, goes whole.
            const qsizetype heldPlaced = known && !task.was->second.empty() ? task.was->second.front().placed.size() : 0;
            if (held && task.kept == heldPlaced) {
                // Of the entries, only those that changed, and the parts gone: a folder with many
                // files in flight costs each write the files that came or went, not all of them.
                std::vector<size_t> only;
                QSet<QString> partsNow;
                for (size_t i = task.now->first; i < task.now->first + task.now->count; ++i) {
                    partsNow.insert(entries[i].part);
                    if (!entries[i].unchanged)
                        only.push_back(i);
                }
                QStringList goneParts;
                for (const Entry &was : task.was->second) {
                    if (!partsNow.contains(was.part))
                        goneParts.append(was.part);
                }
                const QByteArray gone = placedItems(goneParts);
                changed += changeText(task.task, entries, task.now->first, task.now->count,
                                      task.added.isEmpty() ? nullptr : "placed_more", task.added, &only, &gone);
            } else {
                QByteArray all = task.kept > 0 ? placedItems(task.was->second.front().placed.mid(0, task.kept)) : QByteArray();
                if (!all.isEmpty() && !task.added.isEmpty())
                    all.append(',');
                all.append(task.added);
                changed += changeText(task.task, entries, task.now->first, task.now->count, "placed", all);
            }
            cameIn.append(task.task);
        }
        if (changed.isEmpty()) {
            takeIn();
            return true;
        }
        const qint64 most = std::min(2 * limit, std::max(2 * file.wholeBytes, kLeastWholeBytes));
        if (live <= limit && file.bytes + changed.size() <= most) {
            if (writeAll(file.fd, changed)) {
                file.bytes += changed.size();
                file.liveBytes = live;
                takeIn();
                for (const qint32 task : std::as_const(cameIn))
                    file.leftOut.remove(task);
                for (const qint32 task : std::as_const(gone))
                    file.leftOut.remove(task);
                m_bytes += changed.size();
                return true;
            }
            qWarning("transfer service: the journal %s could not be appended to (%s): it is written whole",
                     qUtf8Printable(path), std::strerror(errno));
            file.close();
        }
    }
    takeIn();
    return writeWhole(file, limit, whole);
}

bool SimTransferJournal::writeWhole(File &file, qint64 limit, bool flushed)
{
    // Room goes first to the tasks that matter most, the earliest first within each rank.
    struct Task
    {
        qint32 task = 0;
        const std::vector<Entry> *entries = nullptr;
        qint64 bytes = 0;
    };
    std::vector<Task> tasks;
    tasks.reserve(file.known.size());
    for (const auto &[number, entries] : file.known) {
        if (!entries.empty())
            tasks.push_back({number, &entries, bytesOf(entries)});
    }
    std::vector<size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tasks[a].entries->front().rank < tasks[b].entries->front().rank; });
    std::vector<bool> kept(tasks.size(), false);
    qint64 bytes = 2; // "[" and "]\n", less the comma after the last entry
    qsizetype leftOut = 0;
    int leftOutDownloads = 0; // downloads to do (or holding a part)
    int leftOutFailed = 0;    // failed downloads holding nothing on the disk
    int leftOutFinished = 0;  // finished transfers
    QSet<qint32> leftOutTasks;
    for (const size_t index : order) {
        const Task &task = tasks[index];
        const Entry &first = task.entries->front();
        const int count = int(task.entries->size());
        if (bytes + task.bytes > limit) {
            leftOut += count;
            if (first.rank == kFinishedRank)
                leftOutFinished += count;
            else if (!first.upload)
                (first.rank == 0 ? leftOutDownloads : leftOutFailed) += count;
            leftOutTasks.insert(task.task);
            continue;
        }
        bytes += task.bytes;
        kept[index] = true;
    }
    // Written in that order too, so that a reader with less room still finds the downloads;
    // each entry's task number gives the order they were added in.
    QByteArray text;
    text.reserve(bytes + 1);
    text.append('[');
    for (const size_t index : order) {
        if (!kept[index])
            continue;
        for (const Entry &entry : *tasks[index].entries) {
            if (text.size() > 1)
                text.append(',');
            // The first holds the files placed of the task's folder.
            text.append(&entry == &tasks[index].entries->front() ? withPlaced(entry) : entry.text);
        }
    }
    text.append("]\n");
    const QString &path = file.path;
    // Said again only when the count changed, and at most once a minute (a list that grows
    // past the limit changes the count with every write), but for a flush, as the service
    // closes: the last count is always said.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    file.leftOutUnsaid = false;
    if (leftOut == 0) {
        file.leftOutSaid = 0;
    } else if (leftOut != file.leftOutSaid
               && (flushed || file.leftOutSaidMs < 0 || nowMs - file.leftOutSaidMs >= kLeftOutSaidMs)) {
        file.leftOutSaid = leftOut;
        file.leftOutSaidMs = nowMs;
        const QString finished =
            leftOutFinished > 0 ? QStringLiteral("%1 finished transfers, ").arg(leftOutFinished) : QString();
        qWarning("transfer service: the journal %s holds at most %lld bytes: %lld entries (%d of them downloads, %d "
                 "failed downloads holding no part, %s%lld uploads) are left out of it and will not come back after a "
                 "restart",
                 qUtf8Printable(path), static_cast<long long>(limit), static_cast<long long>(leftOut), leftOutDownloads,
                 leftOutFailed, qUtf8Printable(finished),
                 static_cast<long long>(leftOut - leftOutDownloads - leftOutFailed - leftOutFinished));
    } else {
        file.leftOutUnsaid = leftOut != file.leftOutSaid;
    }
    // Put in place in one step: a new file beside it, renamed over it, and kept open for the
    // changes that follow.
    file.close();
    QByteArray name = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 || !writeAll(fd, text) || ::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
        qWarning("transfer service: the journal %s could not be written: %s", qUtf8Printable(path), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(name.constData());
        }
        return false; // the next change tries again, whole
    }
    // The folder's own record of the rename is made to last as well: after a power cut it
    // could otherwise name the old file, while the changes appended since went to the new one.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    file.fd = fd;
    file.bytes = file.wholeBytes = file.liveBytes = text.size();
    file.leftOut = std::move(leftOutTasks);
    m_bytes += text.size();
    return true;
}
} // namespace kv::sim
