// The journal of the transfer service: what its unfinished uploads and downloads were, kept
// in "kv-transfer-parts.json" in the service's data folder so that a kill loses none of them.
//
// The journal is one client's: the service holds a lock on "kv-transfer-parts.lock" beside it
// from its start until the module ends (an open file description lock, fcntl F_OFD_SETLK,
// which NFS carries to the server and which two services of one process hold apart as well).
// A second client on the same home (another login of the user, the home on a second machine)
// finds it held, says so in one line, and runs without a journal: it neither reads the first
// one's tasks nor writes over them.
//
// A change of a task only marks the journal as behind; the journal's own thread writes what
// changed once for a batch of changes (it waits a moment for the rest of a batch). The file
// is the journal's entries as one JSON array on its first line, then the changes since, one a
// line: {"task": n, "entries": [...]} gives task n (the number every entry carries) the
// entries listed, none when it is gone. A batch appends the changes of the tasks that changed,
// so what is written grows with what changed, not with the list; once the file has doubled
// since it was last written whole (or would pass twice the limit) it is written whole again,
// replacing the file in one step. The snapshot holds the module's mutex only a slice of tasks
// at a time, and the text of an entry that did not change since the last write is not made
// again. A change is on the disk the moment after it plus the time to take the snapshot and
// append it. A flush (as the service closes) writes the journal whole.
//
// A change the process ended in the middle of writing (the last line, not ended) is left out
// and its part files named in the log; the rest of the journal comes back. The older form, a
// JSON array alone (as one line or many), is read as ever.
//
// The journal's entries hold at most kMaxJournalBytes (its changes as much again), and it is
// read up to twice that much. When its entries would not fit, it keeps first the downloads
// (their part files hold bytes on the disk), then the uploads still to do, then the uploads
// that failed, written in that order, and logs how many it left out; each entry carries the
// number of its task, so the tasks come back in the order they were added. A journal found
// larger than that (another limit wrote it) is looked through whole and read the same way:
// its downloads first, then what room is left goes to its uploads; the part files of
// downloads left out are named in the log.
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
// in place and named there. A task that had failed comes back failed, with its cause.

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
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

const QString kJournalName = QStringLiteral("kv-transfer-parts.json");
const QString kLockName = QStringLiteral("kv-transfer-parts.lock");
const QString kDamagedSuffix = QStringLiteral(".damaged");
// How long the writer waits for the rest of a batch of changes before it writes.
constexpr int kGatherMs = 20;
// How many tasks the journal's snapshot reads at a time under the module's mutex.
constexpr qsizetype kSnapshotSlice = 256;
// A journal smaller than this is not written whole again before it reaches this size: a
// short list would otherwise be written whole after every few changes.
constexpr qint64 kLeastWholeBytes = 64 * 1024;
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
        || !typed("placed", QJsonValue::Array) || !typed("task", QJsonValue::Double))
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
// files hold bytes on the disk, and one still to run is what the user asked for), then
// uploads still to do, then failed transfers that hold nothing on the disk.
int rankOf(bool upload, bool failed, bool holdsPart)
{
    if (!upload)
        return failed && !holdsPart ? 2 : 0;
    return failed ? 2 : 1;
}

int rankOf(const QJsonObject &entry)
{
    return rankOf(entry.value(QStringLiteral("upload")).toBool(),
                  entry.value(QStringLiteral("state")).toString() == QLatin1String("failed"),
                  !entry.value(QStringLiteral("part")).toString().isEmpty());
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
    bool torn = false;        // its last change was cut short as the process ended
    QStringList tornParts;    // part files that change names
};

// Splits a journal whose text does not parse into its objects: those of the outermost array
// (or outermost objects, as the changes after it are), each handed on when whole. It is fed
// piece by piece and keeps at most `cap` bytes of one object, so a journal of any size is
// looked through in little room.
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
                if (c == ']' && m_depth == 0)
                    m_arrayClosed = true;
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
    // Whether the outermost array was closed: what follows it are changes.
    bool arrayClosed() const { return m_arrayClosed; }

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
    bool m_arrayClosed = false;
    QByteArray m_object;
};

QByteArray compactText(const QJsonValue &value)
{
    return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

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

// A change of the journal: the task's number and its entries now (none: it is gone); none
// when the object is no change.
std::optional<std::pair<QJsonValue, QJsonArray>> changeIn(const QJsonValue &value)
{
    const QJsonObject change = value.toObject();
    const QJsonValue task = change.value(QStringLiteral("task"));
    const QJsonValue entries = change.value(QStringLiteral("entries"));
    if (!value.isObject() || !task.isDouble() || !entries.isArray() || change.contains(QStringLiteral("src")))
        return std::nullopt;
    return std::pair{task, entries.toArray()};
}

// The entries of a journal with the changes after them applied: a task's change takes the
// place of every entry it had.
class Replay
{
public:
    void take(Reading &reading, const QJsonValue &value, const QByteArray &text)
    {
        const qsizetype before = reading.entries.size();
        takeEntry(reading, value, text);
        if (reading.entries.size() > before) {
            m_live.push_back(true);
            const QJsonValue task = reading.entries.constLast().value(QStringLiteral("task"));
            if (task.isDouble())
                m_byTask[task.toInteger()].append(before);
        }
    }
    void change(Reading &reading, const QJsonValue &task, const QJsonArray &entries)
    {
        for (const qsizetype at : m_byTask.take(task.toInteger()))
            m_live[size_t(at)] = false;
        for (const QJsonValue &entry : entries)
            take(reading, entry.toObject().value(QStringLiteral("task")) == task ? entry : QJsonValue(), compactText(entry));
    }
    // Leaves only the entries no change took away.
    void finish(Reading &reading)
    {
        QList<QJsonObject> live;
        live.reserve(reading.entries.size());
        for (qsizetype i = 0; i < reading.entries.size(); ++i) {
            if (m_live[size_t(i)])
                live.append(reading.entries.at(i));
        }
        reading.entries = std::move(live);
    }

private:
    std::vector<bool> m_live;
    QHash<qint64, QList<qsizetype>> m_byTask;
};

// Where room is short, the entries that matter most (rankOf()) are kept, the earliest first
// within each rank, in the order they were found.
void fitWithin(Reading &reading, qint64 limit)
{
    std::vector<qint64> bytes(size_t(reading.entries.size()));
    qint64 total = 2; // "[" and "]"
    for (qsizetype i = 0; i < reading.entries.size(); ++i) {
        bytes[size_t(i)] = QJsonDocument(reading.entries.at(i)).toJson(QJsonDocument::Compact).size() + 1;
        total += bytes[size_t(i)];
    }
    if (total <= limit)
        return;
    std::vector<qsizetype> order(bytes.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        return rankOf(reading.entries.at(a)) < rankOf(reading.entries.at(b));
    });
    std::vector<bool> kept(bytes.size(), false);
    qint64 room = limit - 2;
    for (const qsizetype i : order) {
        const QJsonObject &entry = reading.entries.at(i);
        if (bytes[size_t(i)] > room) {
            ++reading.leftOut;
            if (rankOf(entry) == 0 && !entry.value(QStringLiteral("part")).toString().isEmpty())
                reading.leftParts.append(entry.value(QStringLiteral("part")).toString());
            continue;
        }
        room -= bytes[size_t(i)];
        kept[size_t(i)] = true;
    }
    QList<QJsonObject> fitting;
    for (qsizetype i = 0; i < reading.entries.size(); ++i) {
        if (kept[size_t(i)])
            fitting.append(reading.entries.at(i));
    }
    reading.entries = std::move(fitting);
    reading.damage = QStringLiteral("larger than %1 bytes").arg(limit);
}

// The form this service writes: its entries as a JSON array on the first line, then its
// changes one a line; a last line not ended is a change the process ended in the middle of.
void readWithChanges(Reading &reading, const QJsonArray &entries, const QByteArray &text, qsizetype from)
{
    Replay replay;
    for (const QJsonValue &value : entries)
        replay.take(reading, value, compactText(value));
    qsizetype unreadable = 0;
    while (from < text.size()) {
        const qsizetype end = text.indexOf('\n', from);
        if (end < 0) {
            reading.torn = true;
            reading.tornParts += partsNamedIn(text.mid(from));
            break;
        }
        const QByteArray line = text.mid(from, end - from);
        from = end + 1;
        if (line.trimmed().isEmpty())
            continue;
        if (const auto change = changeIn(objectIn(line))) {
            replay.change(reading, change->first, change->second);
        } else {
            ++unreadable;
            ++reading.unreadable;
            reading.lostParts += partsNamedIn(line);
        }
    }
    replay.finish(reading);
    if (reading.unreadable > 0)
        reading.damage = QStringLiteral("%1 entries of another shape, %2 of its changes unreadable")
                             .arg(reading.unreadable - unreadable)
                             .arg(unreadable);
}

// A journal within twice the limit (its entries within the limit, its changes as much again).
Reading readJournal(const QByteArray &text, qint64 limit)
{
    Reading reading;
    if (text.trimmed().isEmpty())
        return reading;
    if (const qsizetype end = text.indexOf('\n'); end >= 0) {
        QJsonParseError error;
        const QJsonDocument head = QJsonDocument::fromJson(text.left(end), &error);
        if (error.error == QJsonParseError::NoError && head.isArray()) {
            readWithChanges(reading, head.array(), text, end + 1);
            if (text.size() > limit && reading.damage.isEmpty())
                fitWithin(reading, limit);
            return reading;
        }
    }
    // The older form: a JSON array alone.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::NoError && document.isArray()) {
        for (const QJsonValue &value : document.array())
            takeEntry(reading, value, compactText(value));
        if (reading.unreadable > 0)
            reading.damage = QStringLiteral("%1 entries of another shape").arg(reading.unreadable);
        else if (text.size() > limit)
            fitWithin(reading, limit);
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

// A journal larger than twice the limit, looked through whole: the entries that fit within
// the limit, the downloads first, then the uploads to do, then the failed ones, each in the
// order found. No rank keeps more than the whole journal may hold as it is looked through.
Reading readJournalPastLimit(QFile &file, qint64 limit)
{
    constexpr qint64 kPieceBytes = 1024 * 1024;
    Reading reading;
    struct Held
    {
        QJsonObject entry;
        qint64 bytes = 0;
        bool live = true;
    };
    std::vector<Held> found;
    QHash<qint64, QList<size_t>> byTask;
    qint64 held[3] = {0, 0, 0};
    const auto leaveOut = [&reading](const QJsonObject &entry) {
        ++reading.leftOut;
        if (rankOf(entry) == 0 && !entry.value(QStringLiteral("part")).toString().isEmpty())
            reading.leftParts.append(entry.value(QStringLiteral("part")).toString());
    };
    const auto takeOne = [&](const QJsonValue &value, const QByteArray &text) {
        if (!value.isObject() || !isWellTyped(value.toObject())) {
            takeEntry(reading, QJsonValue(), text);
            return;
        }
        const QJsonObject entry = value.toObject();
        const int rank = rankOf(entry);
        const qint64 bytes = text.size() + 1;
        if (held[rank] + bytes > limit) {
            leaveOut(entry);
            return;
        }
        held[rank] += bytes;
        if (const QJsonValue task = entry.value(QStringLiteral("task")); task.isDouble())
            byTask[task.toInteger()].append(found.size());
        found.push_back({entry, bytes, true});
    };
    ObjectSplitter splitter(limit);
    const auto take = [&](const QByteArray &object) {
        const QJsonValue value = objectIn(object);
        const auto change = splitter.arrayClosed() ? changeIn(value) : std::nullopt;
        if (!change) {
            takeOne(value, object);
            return;
        }
        for (const size_t at : byTask.take(change->first.toInteger())) {
            found[at].live = false;
            held[rankOf(found[at].entry)] -= found[at].bytes;
        }
        for (const QJsonValue &entry : change->second)
            takeOne(entry.toObject().value(QStringLiteral("task")) == change->first ? entry : QJsonValue(),
                    compactText(entry));
    };
    for (QByteArray piece = file.read(kPieceBytes); !piece.isEmpty(); piece = file.read(kPieceBytes))
        splitter.feed(piece, take);
    if (!splitter.rest().isEmpty()) {
        if (splitter.arrayClosed()) {
            reading.torn = true;
            reading.tornParts += partsNamedIn(splitter.rest());
        } else {
            ++reading.unreadable;
            reading.lostParts += partsNamedIn(splitter.rest());
        }
    }
    for (const Held &one : found) {
        if (one.live)
            reading.entries.append(one.entry);
    }
    fitWithin(reading, limit);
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
    bool unchanged = false; // the same as in the last snapshot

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
                          {QStringLiteral("device_id"), deviceId}, {QStringLiteral("total"), total},
                          {QStringLiteral("task"), taskId}};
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
            if (state == QLatin1String("failed"))
                entry.insert(QStringLiteral("err_no"), errorCode);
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

void SimTransferModule::flushJournal(bool whole)
{
    QMutexLocker locker(&m_mutex);
    const quint64 target = m_journalChanges;
    if (m_journalWrittenUpTo >= target && (!whole || m_journalIsWhole || m_partJournal.isEmpty()))
        return; // nothing to hurry: a later change waits its moment as ever
    const quint64 asked = whole ? ++m_journalWholeAsked : m_journalWholeDone;
    m_journalHurry = true;
    startJournalWriter();
    m_journalWake.wakeAll();
    while ((m_journalWrittenUpTo < target || m_journalWholeDone < asked) && m_journalWriter.joinable()
           && !m_journalStop)
        m_journalWritten.wait(&m_mutex);
}

qint64 SimTransferModule::journalBytesWritten() const
{
    return m_journalBytes.load();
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
                entry.rank = rankOf(true, failed, false);
                entry.state = failed ? QStringLiteral("failed") : userPaused ? QStringLiteral("paused") : QStringLiteral("cut");
                entry.errorCode = task.errorCode;
                entry.sent = task.sentFile;
                entry.sentSource = task.sentSource;
                entries.push_back(std::move(entry));
                owners.push_back(&task);
                continue;
            }
            // One entry a part file; a download holding none yet (waiting, failed before its
            // first byte, or come back without the part its last run made) is written down all
            // the same. One that failed comes back failed, with its cause.
            const QStringList parts = !task.parts.isEmpty() ? task.parts : QStringList{QString()};
            for (const QString &part : parts) {
                JournalEntry entry = common;
                entry.rank = rankOf(false, failed, !part.isEmpty());
                entry.state = failed ? QStringLiteral("failed") : userPaused ? QStringLiteral("paused") : QString();
                entry.errorCode = failed ? task.errorCode : 0;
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
    // Both lists follow the order of the tasks, whose numbers grow along it: the entry
    // written last time is found walking the two side by side.
    size_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        JournalEntry &entry = entries[i];
        while (next < written.size() && written[next].taskId < entry.taskId)
            ++next;
        const JournalEntry *before = nullptr;
        for (size_t j = next; j < written.size() && written[j].taskId == entry.taskId; ++j) {
            if (written[j].part == entry.part) {
                before = &written[j];
                break;
            }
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
        entry.unchanged = before && before->sameAs(entry);
        entry.text = entry.unchanged ? before->text : entry.toText();
    }
    return entries;
}

// What the journal's writer knows of the file it keeps.
struct SimTransferModule::JournalFile
{
    QString path;
    int fd = -1;           // the file, open to append changes; -1: the next write puts it in place whole
    qint64 bytes = 0;      // its size
    qint64 wholeBytes = 0; // its size as last written whole
    qint64 liveBytes = 0;  // what its entries, changes applied, take as one array
    // The last snapshot, entries left out for want of room included, each with its text: an
    // entry that did not change since is not made again.
    std::vector<JournalEntry> known;
    QSet<qint32> leftOut;     // tasks of `known` whose entries the file has no room for
    qsizetype leftOutSaid = 0; // how many entries the log last said were left out

    JournalFile() = default;
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;
    ~JournalFile() { close(); }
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

template <typename Entry>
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

// A change of one task as the journal appends it: its entries now, none when it is gone.
template <typename Entry>
QByteArray changeText(qint32 task, const std::vector<Entry> &entries, size_t first, size_t count)
{
    QByteArray text = "{\"task\":" + QByteArray::number(task) + ",\"entries\":[";
    for (size_t i = first; i < first + count; ++i) {
        if (i > first)
            text.append(',');
        text.append(entries[i].text);
    }
    text.append("]}\n");
    return text;
}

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

void SimTransferModule::journalWriterLoop()
{
    JournalFile file;
    QMutexLocker locker(&m_mutex);
    for (;;) {
        while (m_journalChanges == m_journalWrittenUpTo && m_journalWholeDone == m_journalWholeAsked && !m_journalStop)
            m_journalWake.wait(&m_mutex);
        if (m_journalChanges == m_journalWrittenUpTo && m_journalWholeDone == m_journalWholeAsked)
            return; // stopped, and the file holds every change
        // The rest of a batch (an add launches its tasks one by one) joins this write.
        const QDeadlineTimer gather(kGatherMs);
        while (!m_journalStop && !m_journalHurry && !gather.hasExpired())
            m_journalWake.wait(&m_mutex, gather);
        m_journalHurry = false;
        const quint64 upTo = m_journalChanges;
        const quint64 wholeAsked = m_journalWholeAsked;
        const QString path = m_partJournal;
        QList<TaskPtr> tasks = m_tasks; // shared, not copied
        locker.unlock();
        std::vector<JournalEntry> entries = journalSnapshot(tasks, file.known);
        tasks.clear(); // the last hold on a task taken away meanwhile goes outside the mutex
        writeJournal(file, path, std::move(entries), wholeAsked > m_journalWholeDone);
        locker.relock();
        // A flush asked for meanwhile is answered by this write, or waits one moment more: the
        // next batch of changes gathers as ever.
        m_journalHurry = false;
        m_journalWrittenUpTo = upTo;
        m_journalWholeDone = std::max(m_journalWholeDone, wholeAsked);
        m_journalIsWhole = file.fd >= 0 && file.bytes == file.wholeBytes;
        m_journalWritten.wakeAll();
    }
}

void SimTransferModule::setJournalLimit(qint64 bytes)
{
    m_journalLimit.store(bytes > 2 ? bytes : kMaxJournalBytes);
}

void SimTransferModule::writeJournal(JournalFile &file, const QString &path, std::vector<JournalEntry> entries,
                                     bool whole)
{
    if (path.isEmpty())
        return;
    if (path != file.path) {
        file.close();
        file.path = path;
        file.leftOut.clear();
    }
    const qint64 limit = m_journalLimit.load();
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
        // Both snapshots follow the order of the tasks, whose numbers grow along it.
        const std::vector<TaskEntries> was = tasksOf(file.known);
        size_t next = 0;
        QByteArray changes;
        qint64 live = file.liveBytes;
        QList<qint32> cameIn;
        QList<qint32> gone;
        const auto goneNow = [&](const TaskEntries &old) {
            gone.append(old.task);
            if (file.leftOut.contains(old.task))
                return; // the file never held it
            live -= old.bytes;
            changes += changeText(old.task, entries, 0, 0);
        };
        for (const TaskEntries &task : tasksOf(entries)) {
            while (next < was.size() && was[next].task < task.task)
                goneNow(was[next++]);
            if (next < was.size() && was[next].task == task.task) {
                const TaskEntries &old = was[next++];
                bool same = old.count == task.count;
                for (size_t i = 0; same && i < task.count; ++i)
                    same = entries[task.first + i].unchanged;
                if (same)
                    continue;
                if (!file.leftOut.contains(task.task))
                    live -= old.bytes;
            }
            live += task.bytes;
            changes += changeText(task.task, entries, task.first, task.count);
            cameIn.append(task.task);
        }
        while (next < was.size())
            goneNow(was[next++]);
        if (changes.isEmpty()) {
            file.known = std::move(entries);
            return;
        }
        const qint64 most = std::min(2 * limit, std::max(2 * file.wholeBytes, kLeastWholeBytes));
        if (live <= limit && file.bytes + changes.size() <= most) {
            if (writeAll(file.fd, changes)) {
                file.bytes += changes.size();
                file.liveBytes = live;
                file.known = std::move(entries);
                for (const qint32 task : std::as_const(cameIn))
                    file.leftOut.remove(task);
                for (const qint32 task : std::as_const(gone))
                    file.leftOut.remove(task);
                m_journalBytes += changes.size();
                return;
            }
            qWarning("transfer service: the journal %s could not be appended to (%s): it is written whole",
                     qUtf8Printable(path), std::strerror(errno));
            file.close();
        }
    }
    writeJournalWhole(file, std::move(entries), limit);
}

void SimTransferModule::writeJournalWhole(JournalFile &file, std::vector<JournalEntry> entries, qint64 limit)
{
    // Room goes first to the tasks that matter most, the earliest first within each rank.
    const std::vector<TaskEntries> tasks = tasksOf(entries);
    std::vector<size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[tasks[a].first].rank < entries[tasks[b].first].rank; });
    std::vector<bool> kept(tasks.size(), false);
    qint64 bytes = 2; // "[" and "]\n", less the comma after the last entry
    qsizetype leftOut = 0;
    int leftOutDownloads = 0;
    QSet<qint32> leftOutTasks;
    for (const size_t index : order) {
        const TaskEntries &task = tasks[index];
        if (bytes + task.bytes > limit) {
            leftOut += qsizetype(task.count);
            leftOutDownloads += entries[task.first].rank == 0 ? int(task.count) : 0;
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
        for (size_t i = tasks[index].first; i < tasks[index].first + tasks[index].count; ++i) {
            if (text.size() > 1)
                text.append(',');
            text.append(entries[i].text);
        }
    }
    text.append("]\n");
    const QString &path = file.path;
    if (leftOut != file.leftOutSaid) {
        file.leftOutSaid = leftOut;
        if (leftOut > 0)
            qWarning("transfer service: the journal %s holds at most %lld bytes: %lld entries (%d of them downloads) "
                     "are left out of it and will not come back after a restart",
                     qUtf8Printable(path), static_cast<long long>(limit), static_cast<long long>(leftOut),
                     leftOutDownloads);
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
        return; // the next change tries again, whole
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
    file.known = std::move(entries);
    file.leftOut = std::move(leftOutTasks);
    m_journalBytes += text.size();
}

void SimTransferModule::restoreJournal(const QString &dbPath)
{
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath) || !QFileInfo(dbPath).isDir())
        return;
    const QString journal = QDir(dbPath).filePath(kJournalName);
    // Another client's journal is neither read nor written: its tasks are its own.
    if (!holdJournal(dbPath))
        return;
    const qint64 limit = m_journalLimit.load();
    Reading reading;
    {
        QFile file(journal);
        if (file.open(QIODevice::ReadOnly))
            reading = file.size() > 2 * limit ? readJournalPastLimit(file, limit) : readJournal(file.read(2 * limit), limit);
    }
    // The tasks come back in the order they were added, as their numbers say (entries of
    // older runs carry none, and keep the order they were written in).
    if (std::all_of(reading.entries.cbegin(), reading.entries.cend(),
                    [](const QJsonObject &entry) { return entry.value(QStringLiteral("task")).isDouble(); }))
        std::stable_sort(reading.entries.begin(), reading.entries.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return a.value(QStringLiteral("task")).toInteger() < b.value(QStringLiteral("task")).toInteger();
        });
    if (reading.torn) {
        qInfo("transfer service: the journal %s ends in a change the process ended in the middle of writing: that "
              "change is left out, the rest taken up",
              qUtf8Printable(journal));
        logLeftParts(reading.tornParts, "the journal's last change naming it was cut short");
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

bool SimTransferModule::holdJournal(const QString &dbPath)
{
    const QString lockPath = QDir(dbPath).filePath(kLockName);
    {
        QMutexLocker locker(&m_mutex);
        if (m_journalLock && m_journalLockPath == lockPath)
            return true;
    }
    // An open file description lock: released only when this descriptor closes (with the
    // module, or the process), never by another descriptor of the same file closing; NFS
    // carries it to the server, and two services of one process do not share it.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            error = errno;
            ::close(fd);
        }
    }
    auto held = std::make_unique<QFile>();
    if (error == 0 && !held->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        error = EBADF;
        ::close(fd);
    }
    QMutexLocker locker(&m_mutex);
    if (error != 0) {
        // What it kept before (another data folder) is no longer its journal either.
        m_partJournal.clear();
        m_journalLock.reset();
        m_journalLockPath.clear();
        locker.unlock();
        if (error == EAGAIN || error == EACCES)
            qCritical("transfer service: another client uses this home's transfers (it holds %s): this one runs "
                      "without a journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath));
        else
            qCritical("transfer service: the journal's lock %s cannot be taken (%s): this client runs without a "
                      "journal, so its unfinished transfers will not come back after a restart",
                      qUtf8Printable(lockPath), std::strerror(error));
        return false;
    }
    m_journalLock = std::move(held);
    m_journalLockPath = lockPath;
    return true;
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
