// Reading the transfer service's journal.
//
// The file is the journal's entries as one JSON array on its first line, then the changes
// since, one a line: {"task": n, "entries": [...]} gives task n (the number every entry
// carries) the entries listed, none when it is gone; the files its folder's download placed
// are a list of the task's own (PlacedLists below). A change the process ended in the middle
// of writing (the last line, not ended) is left out and its part files named in the log; the
// rest of the journal comes back. The older form, a JSON array alone (as one line or many), is
// read as ever.
//
// A journal is read up to twice its limit. When its entries would not fit the limit, it keeps
// first the downloads (their part files hold bytes on the disk), then the uploads still to do,
// then the uploads that failed, then the finished transfers. A journal found larger than that
// (another limit wrote it) is looked through whole and read the same way: its downloads first,
// then what room is left goes to the rest; the part files of downloads left out are named in
// the log.
//
// A journal that cannot be read whole (cut short, odd types, larger than the limit) gives
// back every entry that can be read; the file is moved aside as "<journal>.damaged" (the ones
// kept before it become "<journal>.damaged.1", "<journal>.damaged.2", the oldest going) with
// a line in the log, and the part files named by entries that could not be read are named in
// the log and left in place.

#include "sim/transfer/SimTransferJournal.h"
#include "sim/transfer/SimTransferModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace kv::sim {

namespace {

const QString kDamagedSuffix = QStringLiteral(".damaged");
// At most this many part files are named one by one in the log; the rest are counted.
constexpr int kMaxNamedParts = 20;

// Kept aside: "<journal>.damaged" the newest, then "<journal>.damaged.1", ….
constexpr int kKeptDamaged = 3;

using Reading = SimTransferJournal::Reading;

bool isPlainFile(const QString &path)
{
    return !SimTransferParts::fileIdentity(path).isEmpty();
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
        || !typed("landed", QJsonValue::String) || !typed("choose_folder", QJsonValue::Bool) || !typed("part_src", QJsonValue::String)
        || !typed("sent", QJsonValue::String) || !typed("sent_src", QJsonValue::String)
        || !typed("placed", QJsonValue::Array) || !typed("task", QJsonValue::Double)
        || !typed("done_at", QJsonValue::Double) || !typed("files", QJsonValue::Double)
        || !typed("left_links", QJsonValue::Array) || !typed("left_more", QJsonValue::Double))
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

int rankOf(const QJsonObject &entry)
{
    return SimTransferJournal::rankOf(entry);
}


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

bool isListOfText(const QJsonValue &value)
{
    if (!value.isArray())
        return false;
    const QJsonArray items = value.toArray();
    return std::all_of(items.begin(), items.end(), [](const QJsonValue &item) { return item.isString(); });
}

// A change of the journal: the task's number, its entries now (none: it is gone), and the
// change itself (its placed files); none when the object is no change. A change with "gone"
// (part names) gives only the task's entries that changed: each takes the place of the one of
// its part, those of the parts gone go, and the rest stay.
struct JournalChange
{
    QJsonValue first; // the task's number
    QJsonArray second; // its entries
    QJsonObject change;

    bool onlyChanged() const { return change.contains(QStringLiteral("gone")); }
    // Whether the change takes away an entry of the task with this part.
    bool replaces(const QJsonObject &entry) const
    {
        if (!onlyChanged())
            return true;
        const QJsonValue part = entry.value(QStringLiteral("part"));
        const QString name = part.isString() ? part.toString() : QString();
        const auto named = [&name](const QJsonValue &value) {
            return value.isObject() ? value.toObject().value(QStringLiteral("part")).toString() == name
                                    : value.toString() == name;
        };
        const QJsonArray gone = change.value(QStringLiteral("gone")).toArray();
        return std::any_of(gone.begin(), gone.end(), named) || std::any_of(second.begin(), second.end(), named);
    }
};

std::optional<JournalChange> changeIn(const QJsonValue &value)
{
    const QJsonObject change = value.toObject();
    const QJsonValue task = change.value(QStringLiteral("task"));
    const QJsonValue entries = change.value(QStringLiteral("entries"));
    if (!value.isObject() || !task.isDouble() || !entries.isArray() || change.contains(QStringLiteral("src")))
        return std::nullopt;
    for (const QString &key : {QStringLiteral("placed"), QStringLiteral("placed_more"), QStringLiteral("gone")}) {
        if (change.contains(key) && !isListOfText(change.value(key)))
            return std::nullopt;
    }
    return JournalChange{task, entries.toArray(), change};
}

// The files each task's folder download placed. This service writes them as a list of the
// task's own: in its first entry in the array, then in its changes, "placed_more" adding to
// the list and "placed" giving it whole; a change of neither keeps the list. Older runs wrote
// the whole list in every entry and change of the task: a change whose entries carry it gives
// the list so. A task gone takes its list along.
class PlacedLists
{
public:
    // An entry taken in: the files it names are the task's too.
    void entry(const QJsonObject &entry)
    {
        const QJsonValue task = entry.value(QStringLiteral("task"));
        if (task.isDouble() && entry.contains(QStringLiteral("placed")))
            add(task.toInteger(), entry.value(QStringLiteral("placed")).toArray());
    }
    // A change of a task, before its entries are taken in.
    void change(const JournalChange &change)
    {
        const qint64 task = change.first.toInteger();
        const bool inEntries = std::any_of(change.second.begin(), change.second.end(), [](const QJsonValue &entry) {
            return entry.toObject().contains(QStringLiteral("placed"));
        });
        const bool gone = change.second.isEmpty() && !change.onlyChanged();
        if (gone || inEntries || change.change.contains(QStringLiteral("placed")))
            m_lists.remove(task);
        if (gone)
            return;
        add(task, change.change.value(QStringLiteral("placed")).toArray());
        add(task, change.change.value(QStringLiteral("placed_more")).toArray());
    }
    // Gives each task's list to its first entry, and none to its others.
    void into(QList<QJsonObject> &entries) const
    {
        QSet<qint64> given;
        for (QJsonObject &entry : entries) {
            const QJsonValue task = entry.value(QStringLiteral("task"));
            if (!task.isDouble())
                continue; // an older run's, which carries its own
            const bool first = !given.contains(task.toInteger());
            given.insert(task.toInteger());
            const auto list = m_lists.constFind(task.toInteger());
            if (first && list != m_lists.cend())
                entry.insert(QStringLiteral("placed"), list->items);
            else if (entry.contains(QStringLiteral("placed")))
                entry.insert(QStringLiteral("placed"), QJsonArray());
        }
    }

private:
    struct List
    {
        QJsonArray items;
        QSet<QString> seen;
    };
    void add(qint64 task, const QJsonArray &items)
    {
        if (items.isEmpty())
            return;
        List &list = m_lists[task];
        for (const QJsonValue &item : items) {
            if (item.isString() && !list.seen.contains(item.toString())) {
                list.seen.insert(item.toString());
                list.items.append(item);
            }
        }
    }
    QHash<qint64, List> m_lists;
};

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
            m_placed.entry(reading.entries.constLast());
            m_live.push_back(true);
            const QJsonValue task = reading.entries.constLast().value(QStringLiteral("task"));
            if (task.isDouble())
                m_byTask[task.toInteger()].append(before);
        }
    }
    void change(Reading &reading, const JournalChange &change)
    {
        const QJsonValue &task = change.first;
        QList<qsizetype> &held = m_byTask[task.toInteger()];
        held.removeIf([&](qsizetype at) {
            if (!change.replaces(reading.entries.at(at)))
                return false;
            m_live[size_t(at)] = false;
            return true;
        });
        if (held.isEmpty())
            m_byTask.remove(task.toInteger());
        m_placed.change(change);
        for (const QJsonValue &entry : change.second)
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
        m_placed.into(reading.entries);
    }

private:
    std::vector<bool> m_live;
    QHash<qint64, QList<qsizetype>> m_byTask;
    PlacedLists m_placed;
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
            replay.change(reading, *change);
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
Reading readText(const QByteArray &text, qint64 limit)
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
Reading readFileWhole(QIODevice &file, qint64 limit)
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
    PlacedLists placed;
    qint64 held[SimTransferJournal::kFinishedRank + 1] = {};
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
        placed.entry(entry);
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
        QList<size_t> &ofTask = byTask[change->first.toInteger()];
        ofTask.removeIf([&](size_t at) {
            if (!change->replaces(found[at].entry))
                return false;
            found[at].live = false;
            held[rankOf(found[at].entry)] -= found[at].bytes;
            return true;
        });
        if (ofTask.isEmpty())
            byTask.remove(change->first.toInteger());
        placed.change(*change);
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
    placed.into(reading.entries);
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

} // namespace

int SimTransferJournal::rankOf(bool upload, bool failed, bool holdsPart)
{
    if (!upload)
        return failed && !holdsPart ? 2 : 0;
    return failed ? 2 : 1;
}

int SimTransferJournal::rankOf(const QJsonObject &entry)
{
    if (entry.value(QStringLiteral("state")).toString() == QLatin1String("done"))
        return kFinishedRank;
    return rankOf(entry.value(QStringLiteral("upload")).toBool(),
                  entry.value(QStringLiteral("state")).toString() == QLatin1String("failed"),
                  !entry.value(QStringLiteral("part")).toString().isEmpty());
}

bool SimTransferJournal::isPartNameIn(const QString &part, const QString &folder)
{
    if (!part.endsWith(SimTransferParts::kPartSuffix) || !QDir::isAbsolutePath(part) || !QDir::isAbsolutePath(folder))
        return false;
    QString base = QFileInfo(folder).canonicalFilePath();
    QString parent = QFileInfo(QFileInfo(part).path()).canonicalFilePath();
    if (base.isEmpty() || parent.isEmpty()) {
        base = QDir::cleanPath(folder);
        parent = QDir::cleanPath(QFileInfo(part).path());
    }
    return parent == base || parent.startsWith(base.endsWith(u'/') ? base : base + u'/');
}

void SimTransferJournal::logLeftParts(const QStringList &parts, const char *why)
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

SimTransferJournal::Reading SimTransferJournal::read(const QByteArray &text, qint64 limit)
{
    return readText(text, limit);
}

SimTransferJournal::Reading SimTransferJournal::readPastLimit(QIODevice &file, qint64 limit)
{
    return readFileWhole(file, limit);
}

SimTransferJournal::Reading SimTransferJournal::read() const
{
    QString journal;
    {
        QMutexLocker locker(&m_mutex);
        if (m_folder.isEmpty())
            return {};
        journal = QDir(m_folder).filePath(kJournalName);
    }
    const qint64 limit = m_limit.load();
    Reading reading;
    {
        QFile file(journal);
        if (file.open(QIODevice::ReadOnly))
            reading = file.size() > 2 * limit ? readPastLimit(file, limit) : read(file.read(2 * limit), limit);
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
    return reading;
}

} // namespace kv::sim
