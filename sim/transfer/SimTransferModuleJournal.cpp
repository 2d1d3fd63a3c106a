// The journal of the transfer service: what its unfinished uploads and downloads were, kept
// in "kv-transfer-parts.json" in the service's data folder so that a kill loses none of them.
//
// A change of a task only marks the journal as behind; the journal's own thread writes the
// latest snapshot once for a batch of changes (it waits a moment for the rest of a batch),
// replacing the file in one step (QSaveFile). An add of a thousand uploads so costs a few
// writes, not one per task launched, waiting and finished. The snapshot holds the module's
// mutex only a slice of tasks at a time, and the text of an entry that did not change since
// the last write is not made again; the whole file is still written each time, so a change
// is on the disk the moment after it plus the time to write the journal out (some tens of
// milliseconds more with 30,000 unfinished tasks).
//
// The journal holds at most kMaxJournalBytes, and is read up to that much. When its entries
// would not fit, it keeps first the downloads (their part files hold bytes on the disk), then
// the uploads still to do, then the uploads that failed, each in the order they were added,
// written in that order, and logs how many it left out. A journal found larger than that
// (another limit wrote it) is looked through whole and read the same way: its downloads
// first, then what room is left goes to its uploads; the part files of downloads left out
// are named in the log.
//
// A journal that cannot be read whole (cut short, odd types, larger than the limit) gives
// back every entry that can be read; the file is moved aside as "<journal>.damaged" (the ones
// kept before it become "<journal>.damaged.1", "<journal>.damaged.2", the oldest going) with
// a line in the log, and the part files named by entries that could not be read are named in
// the log and left in place.
//
// Each part file is written down with its identity (device, inode, birth time where kept)
// and the file it becomes (relative to the task's folder; entries of older runs have none and
// their parts are named "<file>.kvpart"). A download's task comes back whatever became of its
// part; the part is taken up only when the journal shows it is the file the service made (its
// identity as recorded, but for a device number the disk was mounted again under, and no
// larger than the task), else the task begins a new part beside it and the file is named in
// the log and left as it is. Entries of runs that recorded no identity never have their part
// taken up. A part whose task cannot come back is removed only when it is so shown to be the
// service's, and only at the next "init", once the application (its bookmark store) still
// grants the folder it lies in; each removal is named in the log, and anything else is left
// in place and named there.

#include "sim/transfer/SimTransferModule.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <numeric>
#include <system_error>

namespace kv::sim {

namespace {

const QString kJournalName = QStringLiteral("kv-transfer-parts.json");
const QString kDamagedSuffix = QStringLiteral(".damaged");
// How long the writer waits for the rest of a batch of changes before it writes.
constexpr int kGatherMs = 20;
// How many tasks the journal's snapshot reads at a time under the module's mutex.
constexpr qsizetype kSnapshotSlice = 256;
// At most this many part files are named one by one in the log; the rest are counted.
constexpr int kMaxNamedParts = 20;

// Kept aside: "<journal>.damaged" the newest, then "<journal>.damaged.1", ….
constexpr int kKeptDamaged = 3;

bool isPlainFile(const QString &path)
{
    return !SimTransferModule::fileIdentity(path).isEmpty();
}

// A part file the journal may name: a "….kvpart" name inside the task's folder (a folder
// not there now, on a disk not mounted again yet, judged by its name).
bool isPartNameIn(const QString &part, const QString &folder)
{
    if (!part.endsWith(SimTransferModule::kPartSuffix) || !QDir::isAbsolutePath(part) || !QDir::isAbsolutePath(folder))
        return false;
    QString base = QFileInfo(folder).canonicalFilePath();
    QString parent = QFileInfo(QFileInfo(part).path()).canonicalFilePath();
    if (base.isEmpty() || parent.isEmpty()) {
        base = QDir::cleanPath(folder);
        parent = QDir::cleanPath(QFileInfo(part).path());
    }
    return parent == base || parent.startsWith(base.endsWith(u'/') ? base : base + u'/');
}

// An entry as the service writes it: every key it has is of its type.
bool isWellTyped(const QJsonObject &entry)
{
    const auto typed = [&entry](const char *key, QJsonValue::Type type) {
        const QJsonValue value = entry.value(QLatin1String(key));
        return value.isUndefined() || value.type() == type;
    };
    if (!entry.value(QStringLiteral("src")).isString() || !entry.value(QStringLiteral("des")).isString())
        return false;
    if (!typed("upload", QJsonValue::Bool) || !typed("is_dir", QJsonValue::Bool) || !typed("user_id", QJsonValue::String)
        || !typed("device_id", QJsonValue::String) || !typed("total", QJsonValue::Double)
        || !typed("state", QJsonValue::String) || !typed("err_no", QJsonValue::Double) || !typed("part", QJsonValue::String)
        || !typed("part_id", QJsonValue::String) || !typed("part_for", QJsonValue::String)
        || !typed("landed", QJsonValue::String) || !typed("part_src", QJsonValue::String)
        || !typed("sent", QJsonValue::String) || !typed("sent_src", QJsonValue::String)
        || !typed("placed", QJsonValue::Array))
        return false;
    const QJsonArray placed = entry.value(QStringLiteral("placed")).toArray();
    if (!std::all_of(placed.begin(), placed.end(), [](const QJsonValue &value) { return value.isString(); }))
        return false;
    return entry.value(QStringLiteral("upload")).toBool() || entry.value(QStringLiteral("part")).isString();
}

// The part files a text of the journal names, however damaged the rest of it is.
QStringList partsNamedIn(const QByteArray &text)
{
    static const QRegularExpression named(QStringLiteral(R"re("part"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
    QStringList parts;
    auto match = named.globalMatch(QString::fromUtf8(text));
    while (match.hasNext()) {
        const QString quoted = u'"' + match.next().captured(1) + u'"';
        const QString part = QJsonDocument::fromJson(QByteArray("[") + quoted.toUtf8() + "]").array().at(0).toString();
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts;
}

// Where an entry stands when the journal has no room for all: downloads first (their part
// files hold bytes on the disk), then uploads still to do, then failed uploads.
int rankOf(bool upload, bool failed)
{
    return !upload ? 0 : failed ? 2 : 1;
}

int rankOf(const QJsonObject &entry)
{
    return rankOf(entry.value(QStringLiteral("upload")).toBool(),
                  entry.value(QStringLiteral("state")).toString() == QLatin1String("failed"));
}

// What could be read of a journal.
struct Reading
{
    QList<QJsonObject> entries;
    qsizetype unreadable = 0; // entries, or pieces of the text, that could not be taken
    QStringList lostParts;    // part files such entries name
    qsizetype leftOut = 0;    // entries the limit left no room for
    QStringList leftParts;    // part files of downloads left out
    QString damage;           // why the file is not whole; empty when it is
};

// Splits a journal whose text does not parse into its objects: those of the outermost array
// (or outermost objects), each handed on when whole. It is fed piece by piece and keeps at
// most `cap` bytes of one object, so a journal of any size is looked through in little room.
class ObjectSplitter
{
public:
    explicit ObjectSplitter(qint64 cap) : m_cap(cap) {}

    template <typename Take>
    void feed(const QByteArray &piece, Take &&take)
    {
        qsizetype start = m_inObject ? 0 : -1;
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const char c = piece.at(i);
            if (m_inString) {
                if (m_escaped)
                    m_escaped = false;
                else if (c == '\\')
                    m_escaped = true;
                else if (c == '"')
                    m_inString = false;
                continue;
            }
            if (c == '"') {
                m_inString = true;
            } else if (c == '{' || c == '[') {
                if (c == '{' && !m_inObject && m_depth <= 1) {
                    m_inObject = true;
                    m_objectDepth = m_depth;
                    start = i;
                }
                ++m_depth;
            } else if (c == '}' || c == ']') {
                m_depth = std::max(0, m_depth - 1);
                if (c == '}' && m_inObject && m_depth == m_objectDepth) {
                    keep(piece, start, i + 1);
                    take(std::as_const(m_object));
                    m_object.clear();
                    m_inObject = false;
                    start = -1;
                }
            }
        }
        if (m_inObject)
            keep(piece, start, piece.size());
    }

    // What of an object was left unclosed at the end.
    const QByteArray &rest() const { return m_object; }

private:
    void keep(const QByteArray &piece, qsizetype from, qsizetype to)
    {
        const qint64 room = std::max<qint64>(0, m_cap - m_object.size());
        m_object.append(piece.constData() + from, static_cast<qsizetype>(std::min<qint64>(to - from, room)));
    }

    const qint64 m_cap;
    int m_depth = 0;
    int m_objectDepth = -1;
    bool m_inObject = false;
    bool m_inString = false;
    bool m_escaped = false;
    QByteArray m_object;
};

void takeEntry(Reading &reading, const QJsonValue &value, const QByteArray &text)
{
    if (value.isObject() && isWellTyped(value.toObject())) {
        reading.entries.append(value.toObject());
        return;
    }
    ++reading.unreadable;
    reading.lostParts += partsNamedIn(text);
}

QJsonValue objectIn(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument one = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError && one.isObject() ? QJsonValue(one.object()) : QJsonValue();
}

// A journal within the limit.
Reading readJournal(const QByteArray &text, qint64 limit)
{
    Reading reading;
    if (text.trimmed().isEmpty())
        return reading;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::NoError && document.isArray()) {
        for (const QJsonValue &value : document.array())
            takeEntry(reading, value, QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
        if (reading.unreadable > 0)
            reading.damage = QStringLiteral("%1 entries of another shape").arg(reading.unreadable);
        return reading;
    }
    ObjectSplitter splitter(limit);
    splitter.feed(text, [&](const QByteArray &object) { takeEntry(reading, objectIn(object), object); });
    if (!splitter.rest().isEmpty()) {
        ++reading.unreadable;
        reading.lostParts += partsNamedIn(splitter.rest());
    }
    reading.damage = error.error != QJsonParseError::NoError
                         ? QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset)
                         : QStringLiteral("not a list of entries");
    return reading;
}

// A journal larger than the limit, looked through whole: the entries that fit within the
// limit, the downloads first, then the uploads to do, then the failed ones, each in the order
// found.
Reading readJournalPastLimit(QFile &file, qint64 limit)
{
    constexpr qint64 kPieceBytes = 1024 * 1024;
    Reading reading;
    QList<std::pair<QJsonObject, qint64>> ranked[3];
    qint64 held[3] = {0, 0, 0};
    const auto leaveOut = [&reading](const QJsonObject &entry) {
        ++reading.leftOut;
        if (rankOf(entry) == 0 && !entry.value(QStringLiteral("part")).toString().isEmpty())
            reading.leftParts.append(entry.value(QStringLiteral("part")).toString());
    };
    ObjectSplitter splitter(limit);
    const auto take = [&](const QByteArray &object) {
        const QJsonValue value = objectIn(object);
        if (!value.isObject() || !isWellTyped(value.toObject())) {
            takeEntry(reading, QJsonValue(), object);
            return;
        }
        // No rank keeps more than the whole journal may hold.
        const int rank = rankOf(value.toObject());
        const qint64 bytes = object.size() + 1;
        if (held[rank] + bytes > limit) {
            leaveOut(value.toObject());
            return;
        }
        held[rank] += bytes;
        ranked[rank].append({value.toObject(), bytes});
    };
    for (QByteArray piece = file.read(kPieceBytes); !piece.isEmpty(); piece = file.read(kPieceBytes))
        splitter.feed(piece, take);
    if (!splitter.rest().isEmpty()) {
        ++reading.unreadable;
        reading.lostParts += partsNamedIn(splitter.rest());
    }
    qint64 room = limit - 2; // "[" and "]"
    for (const auto &rank : ranked) {
        for (const auto &[entry, bytes] : rank) {
            if (bytes > room) {
                leaveOut(entry);
                continue;
            }
            room -= bytes;
            reading.entries.append(entry);
        }
    }
    reading.damage = QStringLiteral("larger than %1 bytes").arg(limit);
    return reading;
}

// Moves a damaged journal aside as "<journal>.damaged"; those kept before it move on to
// "<journal>.damaged.1", "<journal>.damaged.2", the oldest going. Where it went; empty when
// it could not be moved.
QString keepAside(const QString &journal)
{
    const QString newest = journal + kDamagedSuffix;
    const auto kept = [&newest](int number) { return number == 0 ? newest : newest + u'.' + QString::number(number); };
    QFile::remove(kept(kKeptDamaged - 1));
    for (int number = kKeptDamaged - 2; number >= 0; --number) {
        if (QFileInfo::exists(kept(number)))
            QFile::rename(kept(number), kept(number + 1));
    }
    return QFile::rename(journal, newest) ? newest : QString();
}

void logLeftParts(const QStringList &parts, const char *why)
{
    qsizetype named = 0;
    for (const QString &part : parts) {
        if (!isPlainFile(part))
            continue;
        if (named++ < kMaxNamedParts)
            qWarning("transfer service: the part file %s is left in place: %s", qUtf8Printable(part), why);
    }
    if (named > kMaxNamedParts)
        qWarning("transfer service: %lld more part files are left in place: %s",
                 static_cast<long long>(named - kMaxNamedParts), why);
}

} // namespace

// What one entry of the journal says: the task's own fields copied under the mutex, what
// it was added with read outside it, its text made outside it too.
struct SimTransferModule::JournalEntry
{
    qint32 taskId = 0;
    int rank = 0; // rankOf()
    bool upload = false;
    QString src;
    QString des;
    bool isDir = false;
    QString userId;
    QString deviceId;
    qint64 total = 0;
    QString state;
    qint32 errorCode = 0;
    QString part;
    QString partId;
    QString partFor;
    QString partSource; // the version of the box's file the part is of
    QString sent;       // an upload: the box file the box holds bytes of, and the local
    QString sentSource; // source as it was when they began
    QStringList placed;
    QString landed;
    QByteArray text; // as written

    bool sameAs(const JournalEntry &other) const
    {
        return rank == other.rank && upload == other.upload && isDir == other.isDir && total == other.total
               && errorCode == other.errorCode && src == other.src && des == other.des && userId == other.userId
               && deviceId == other.deviceId && state == other.state && part == other.part && partId == other.partId
               && partFor == other.partFor && placed == other.placed && landed == other.landed
               && partSource == other.partSource && sent == other.sent && sentSource == other.sentSource;
    }

    QByteArray toText() const
    {
        QJsonObject entry{{QStringLiteral("src"), src},           {QStringLiteral("des"), des},
                          {QStringLiteral("is_dir"), isDir},      {QStringLiteral("user_id"), userId},
                          {QStringLiteral("device_id"), deviceId}, {QStringLiteral("total"), total}};
        if (!state.isEmpty())
            entry.insert(QStringLiteral("state"), state);
        if (upload) {
            entry.insert(QStringLiteral("upload"), true);
            entry.insert(QStringLiteral("err_no"), errorCode);
            if (!sent.isEmpty()) {
                entry.insert(QStringLiteral("sent"), sent);
                entry.insert(QStringLiteral("sent_src"), sentSource);
            }
        } else {
            entry.insert(QStringLiteral("part"), part);
            entry.insert(QStringLiteral("part_id"), partId);
            if (!partFor.isEmpty())
                entry.insert(QStringLiteral("part_for"), partFor);
            if (!partSource.isEmpty())
                entry.insert(QStringLiteral("part_src"), partSource);
            entry.insert(QStringLiteral("placed"), QJsonArray::fromStringList(placed));
            entry.insert(QStringLiteral("landed"), landed);
        }
        return QJsonDocument(entry).toJson(QJsonDocument::Compact);
    }
};

QString SimTransferModule::partJournalPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_partJournal;
}

void SimTransferModule::journalChanged()
{
    // Called with the mutex held.
    if (m_partJournal.isEmpty())
        return;
    ++m_journalChanges;
    startJournalWriter();
    m_journalWake.wakeAll();
}

void SimTransferModule::flushJournal()
{
    QMutexLocker locker(&m_mutex);
    const quint64 target = m_journalChanges;
    if (m_journalWrittenUpTo >= target)
        return; // nothing to hurry: a later change waits its moment as ever
    m_journalHurry = true;
    m_journalWake.wakeAll();
    while (m_journalWrittenUpTo < target && m_journalWriter.joinable() && !m_journalStop)
        m_journalWritten.wait(&m_mutex);
}

std::vector<SimTransferModule::JournalEntry> SimTransferModule::journalSnapshot(const QList<TaskPtr> &tasks,
                                                                                const std::vector<JournalEntry> &written) const
{
    // A task's own fields are read under the mutex a slice of tasks at a time, so that a
    // journal of tens of thousands of tasks never keeps the service waiting long; what a task
    // was added with never changes and is read outside it (or taken from the last write). A
    // task changed or taken away meanwhile has marked the journal behind again: the next
    // write holds it as it is then.
    std::vector<JournalEntry> entries;
    std::vector<const Task *> owners; // of each entry
    for (qsizetype from = 0; from < tasks.size(); from += kSnapshotSlice) {
        QMutexLocker locker(&m_mutex);
        for (qsizetype i = from; i < std::min(tasks.size(), from + kSnapshotSlice); ++i) {
            const Task &task = *tasks.at(i);
            if (!task.viaServer || task.deleted || task.status == Finished
                || (task.taskType != Upload && task.taskType != Download))
                continue;
            JournalEntry common;
            common.taskId = task.taskId;
            common.total = static_cast<qint64>(task.totalBytes);
            // Stopped by the user: it comes back stopped. Otherwise a paused task was cut
            // off (by "deinit" or a kill) and the next "init" takes it up.
            const bool userPaused = task.userPaused && task.status == Paused;
            const bool failed = task.status == Failed && !task.running;
            if (task.taskType == Upload) {
                // An upload leaves nothing on the computer to find again: its entry is all
                // there is to tell the user after a kill that it did not finish.
                JournalEntry entry = common;
                entry.upload = true;
                entry.rank = rankOf(true, failed);
                entry.state = failed ? QStringLiteral("failed") : userPaused ? QStringLiteral("paused") : QStringLiteral("cut");
                entry.errorCode = task.errorCode;
                entry.sent = task.sentFile;
                entry.sentSource = task.sentSource;
                entries.push_back(std::move(entry));
                owners.push_back(&task);
                continue;
            }
            // One entry a part file; a download holding none yet (waiting, or come back
            // without the part its last run made) is written down all the same, unless it
            // failed.
            const QStringList parts = !task.parts.isEmpty() || failed ? task.parts : QStringList{QString()};
            for (const QString &part : parts) {
                JournalEntry entry = common;
                entry.rank = rankOf(false, false);
                entry.state = userPaused ? QStringLiteral("paused") : QString();
                entry.part = part;
                entry.partId = task.partIds.value(part);
                entry.partFor = task.partFor.value(part);
                entry.partSource = task.partSources.value(part);
                entry.placed = task.placed;
                entry.landed = task.landedName;
                entries.push_back(std::move(entry));
                owners.push_back(&task);
            }
        }
    }
    // What either kind needs to be listed again after a kill: what the task was added with,
    // as the last write held it when it holds the task, else read from the task. An entry
    // that did not change since keeps its text.
    QHash<std::pair<qint32, QString>, size_t> at;
    for (size_t i = 0; i < entries.size(); ++i) {
        JournalEntry &entry = entries[i];
        const JournalEntry *before = nullptr;
        // The tasks keep their order: the entry written last time is mostly at the same place.
        if (i < written.size() && written[i].taskId == entry.taskId && written[i].part == entry.part) {
            before = &written[i];
        } else {
            if (at.isEmpty()) {
                at.reserve(static_cast<qsizetype>(written.size()));
                for (size_t j = 0; j < written.size(); ++j)
                    at.insert({written[j].taskId, written[j].part}, j);
            }
            if (const auto found = at.constFind({entry.taskId, entry.part}); found != at.cend())
                before = &written[*found];
        }
        if (before) {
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
        entry.text = before && before->sameAs(entry) ? before->text : entry.toText();
    }
    return entries;
}

void SimTransferModule::journalWriterLoop()
{
    // What the last write held, each entry with its text: an entry that did not change since
    // is not made again.
    std::vector<JournalEntry> written;
    QMutexLocker locker(&m_mutex);
    for (;;) {
        while (m_journalChanges == m_journalWrittenUpTo && !m_journalStop)
            m_journalWake.wait(&m_mutex);
        if (m_journalChanges == m_journalWrittenUpTo)
            return; // stopped, and the file holds every change
        // The rest of a batch (an add launches its tasks one by one) joins this write.
        const QDeadlineTimer gather(kGatherMs);
        while (!m_journalStop && !m_journalHurry && !gather.hasExpired())
            m_journalWake.wait(&m_mutex, gather);
        m_journalHurry = false;
        const quint64 upTo = m_journalChanges;
        const QString path = m_partJournal;
        QList<TaskPtr> tasks = m_tasks; // shared, not copied
        locker.unlock();
        std::vector<JournalEntry> entries = journalSnapshot(tasks, written);
        tasks.clear(); // the last hold on a task taken away meanwhile goes outside the mutex
        writeJournalFile(path, entries);
        written = std::move(entries);
        locker.relock();
        // A flush asked for meanwhile is answered by this write, or waits one moment more: the
        // next batch of changes gathers as ever.
        m_journalHurry = false;
        m_journalWrittenUpTo = upTo;
        m_journalWritten.wakeAll();
    }
}

void SimTransferModule::setJournalLimit(qint64 bytes)
{
    m_journalLimit.store(bytes > 2 ? bytes : kMaxJournalBytes);
}

void SimTransferModule::writeJournalFile(const QString &path, const std::vector<JournalEntry> &entries)
{
    if (path.isEmpty())
        return;
    // Room goes first to the entries that matter most, the earliest first within each rank.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].rank < entries[b].rank; });
    std::vector<bool> kept(entries.size(), false);
    const qint64 limit = m_journalLimit.load();
    qint64 bytes = 2; // "[" and "]"
    qsizetype leftOut = 0;
    int leftOutDownloads = 0;
    for (const size_t index : order) {
        const qint64 more = entries[index].text.size() + (bytes > 2 ? 1 : 0);
        if (bytes + more > limit) {
            ++leftOut;
            leftOutDownloads += entries[index].rank == 0 ? 1 : 0;
            continue;
        }
        bytes += more;
        kept[index] = true;
    }
    // Written in that order too, so that a reader with less room still finds the downloads.
    QByteArray text;
    text.reserve(bytes);
    text.append('[');
    for (const size_t index : order) {
        if (!kept[index])
            continue;
        if (text.size() > 1)
            text.append(',');
        text.append(entries[index].text);
    }
    text.append(']');
    if (leftOut != m_journalLeftOut) {
        m_journalLeftOut = leftOut;
        if (leftOut > 0)
            qWarning("transfer service: the journal %s holds at most %lld bytes: %lld entries (%d of them downloads) "
                     "are left out of it and will not come back after a restart",
                     qUtf8Printable(path), static_cast<long long>(limit), static_cast<long long>(leftOut),
                     leftOutDownloads);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        qWarning("transfer service: the journal %s could not be written: %s", qUtf8Printable(path),
                 qUtf8Printable(file.errorString()));
}

void SimTransferModule::restoreJournal(const QString &dbPath)
{
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath) || !QFileInfo(dbPath).isDir())
        return;
    const QString journal = QDir(dbPath).filePath(kJournalName);
    const qint64 limit = m_journalLimit.load();
    Reading reading;
    {
        QFile file(journal);
        if (file.open(QIODevice::ReadOnly))
            reading = file.size() > limit ? readJournalPastLimit(file, limit) : readJournal(file.read(limit), limit);
    }
    if (!reading.damage.isEmpty()) {
        // Kept as it was, for whoever wants to see what it held.
        const QString aside = keepAside(journal);
        qWarning("transfer service: the journal %s is damaged (%s): %lld entries taken up, %lld unreadable, %lld left "
                 "out for want of room; %s",
                 qUtf8Printable(journal), qUtf8Printable(reading.damage), static_cast<long long>(reading.entries.size()),
                 static_cast<long long>(reading.unreadable), static_cast<long long>(reading.leftOut),
                 qUtf8Printable(!aside.isEmpty() ? QStringLiteral("moved aside to ") + aside
                                                 : QStringLiteral("it could not be moved aside")));
        logLeftParts(reading.lostParts, "its journal entry could not be read");
        logLeftParts(reading.leftParts, "the journal had no room for its entry");
    }

    // A service started again in the same process still holds its tasks: their parts are
    // theirs, not a killed run's.
    QSet<QString> held;
    QSet<QString> heldDownloads;     // by source and destination
    QHash<QString, int> heldUploads; // likewise
    {
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            for (const QString &part : std::as_const(task->parts))
                held.insert(part);
            if (!task->viaServer || task->status == Finished)
                continue;
            const QString key = uploadKey(task->info.value(QStringLiteral("srcPath")).toString(),
                                          task->info.value(QStringLiteral("desPath")).toString());
            if (task->taskType == Upload)
                ++heldUploads[key];
            else if (task->taskType == Download)
                heldDownloads.insert(key);
        }
    }
    QList<TaskPtr> restored;
    QList<OrphanPart> orphans;
    QStringList notOurs;
    QHash<QString, TaskPtr> bySource; // a folder download has one part per file in flight
    for (const QJsonObject &entry : reading.entries) {
        if (entry.value(QStringLiteral("upload")).toBool()) {
            if (const TaskPtr task = restoreUpload(entry, heldUploads))
                restored.append(task);
            continue;
        }
        const QString part = entry.value(QStringLiteral("part")).toString();
        const QString src = entry.value(QStringLiteral("src")).toString();
        const QString des = entry.value(QStringLiteral("des")).toString();
        const QString key = uploadKey(src, des);
        if (part.isEmpty() ? heldDownloads.contains(key) : held.contains(part))
            continue; // the service still holds its task
        if (!part.isEmpty() && !isPartNameIn(part, des))
            continue; // no entry the service wrote
        // The part is the service's only as the journal shows it: its identity as recorded
        // (runs that recorded none show nothing), no larger than anything the task wrote.
        const QJsonValue total = entry.value(QStringLiteral("total"));
        QString identity;
        if (!part.isEmpty()) {
            identity = partIdentityNow(part, entry.value(QStringLiteral("part_id")).toString());
            if (!identity.isEmpty() && total.isDouble() && QFileInfo(part).size() > total.toInteger())
                identity.clear();
            if (identity.isEmpty())
                notOurs.append(part);
        }
        if (!src.startsWith(u'/') || boxFilePath(src).isNull()) {
            // Its task cannot come back: its part goes at the next "init", when it is
            // known to be no larger than the task.
            if (!identity.isEmpty() && total.isDouble())
                orphans.append({part, des, identity, total.toInteger()});
            else if (!identity.isEmpty())
                notOurs.append(part);
            continue;
        }
        // A part gone because the run a kill cut off had already put it in place as its file.
        const QString landed = entry.value(QStringLiteral("landed")).toString();
        const bool landedWhole = !part.isEmpty() && identity.isEmpty() && !entry.value(QStringLiteral("is_dir")).toBool()
                                 && isLandingName(landed) && total.isDouble()
                                 && isLandedPart(part, QFileInfo(part).path() + u'/' + landed,
                                                 entry.value(QStringLiteral("part_id")).toString(), total.toInteger());
        // The task comes back in any case: a part not shown to be its own is left as it is,
        // and the next run begins a new one beside it.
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
        if (landedWhole) {
            task->status = Finished;
            task->resume = false;
            task->totalFiles = task->completedFiles = 1;
            task->completedBytes = task->totalBytes;
            task->completedTime = QDateTime::currentSecsSinceEpoch();
        }
        if (!identity.isEmpty()) {
            task->completedBytes = static_cast<quint64>(QFileInfo(part).size());
            task->parts.append(part);
            task->partIds.insert(part, identity);
            if (const QString source = entry.value(QStringLiteral("part_src")).toString(); !source.isEmpty())
                task->partSources.insert(part, source);
            // Runs that chose a part's name write down the file it becomes; older ones named
            // every part "<file>.kvpart".
            if (const QString becomes = entry.value(QStringLiteral("part_for")).toString(); !becomes.isEmpty())
                task->partFor.insert(part, becomes);
        }
        // Written by runs that chose the name as the first bytes came; older runs chose it
        // only at the end.
        if (const QString landed = entry.value(QStringLiteral("landed")).toString(); isLandingName(landed))
            task->landedName = landed;
        for (const QJsonValue &placed : entry.value(QStringLiteral("placed")).toArray()) {
            if (placed.isString() && !task->placed.contains(placed.toString()))
                task->placed.append(placed.toString());
        }
    }
    logLeftParts(notOurs, "the journal does not show it is the file the service made");
    QMutexLocker locker(&m_mutex);
    m_partJournal = journal;
    m_orphanParts += orphans;
    for (const TaskPtr &task : std::as_const(restored)) {
        // Taken up by the next "init": what a kill cut off. What the user stopped stays
        // stopped, and what had failed stays failed for "retry" (the box going away
        // excepted, which "init" takes up as ever).
        if (task->status == Paused && task->resume && !task->userPaused && !m_pausedByDeinit.contains(task))
            m_pausedByDeinit.append(task);
    }
    journalChanged();
}

void SimTransferModule::startJournalWriter()
{
    // Called with the mutex held. A process out of threads keeps the journal's changes, and
    // the next change tries again: the service goes on, never the abort of a thread it
    // could not have.
    if (m_journalWriter.joinable() || m_journalStop)
        return;
    try {
        m_journalWriter = std::thread([this] { journalWriterLoop(); });
    } catch (const std::system_error &error) {
        qWarning("transfer service: no thread could be had to write the journal (%s); the next change tries again",
                 error.what());
    }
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
    const LocalStreams streams = localStreams(true);
    QStringList refused;
    QStringList changed;
    for (const OrphanPart &orphan : std::as_const(orphans)) {
        // The folder is the user's: only while the application still grants it.
        const QByteArray folder = orphan.folder.toUtf8();
        if (!streams.openPermission || !streams.openPermission(folder.constData())) {
            refused.append(orphan.part);
            continue;
        }
        // Still the file the service made, and no larger than its task.
        if (!partIdentityNow(orphan.part, orphan.id).isEmpty() && QFileInfo(orphan.part).size() <= orphan.total
            && QFile::remove(orphan.part))
            qInfo("transfer service: the part file %s is removed: its task cannot come back", qUtf8Printable(orphan.part));
        else
            changed.append(orphan.part);
        if (streams.closePermission)
            streams.closePermission(folder.constData());
    }
    logLeftParts(refused, "the application does not grant the folder it lies in");
    logLeftParts(changed, "it is no longer the file the service made");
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
    task->sentFile = entry.value(QStringLiteral("sent")).toString();
    task->sentSource = entry.value(QStringLiteral("sent_src")).toString();
    if (state == QLatin1String("failed")) {
        task->status = Failed;
        task->errorCode = code != 0 ? code : kRoadFailed;
    } else {
        task->status = Paused;
        task->resume = true;
        task->userPaused = state == QLatin1String("paused");
        task->pausedAtQuit = task->userPaused;
    }
    return task;
}

} // namespace kv::sim
