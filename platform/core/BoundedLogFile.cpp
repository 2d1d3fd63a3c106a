#include "platform/core/BoundedLogFile.h"

#include "platform/core/Redactor.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <pthread.h>

#include <sys/stat.h>

namespace kv {

namespace {

// More shapes going at once than a burst of any one trouble makes; the least lately seen
// goes first, with its count.
constexpr size_t kMostBursts = 64;
// The codes a count line names, and the characters of each.
constexpr qsizetype kMostCodes = 16;
constexpr qsizetype kMostCodeChars = 32;
// The records of the minute's lines kept apart by their time; more are kept together.
constexpr size_t kMostLatelyRecords = 1024;
constexpr qint64 kMinuteMs = 60 * 1000;
// A burst's pace follows a faster gap by this part of itself a line: it keeps the memory of its
// pauses for a few dozen lines, so a shape that comes at a person's rhythm (a second or so,
// now and then a few) stays one burst through its pauses.
constexpr qint64 kPaceEase = 32;

QByteArray stampOf(const QDateTime &at)
{
    return at.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

// Appends the shape of message[from, to) and its codes: every word that holds a digit reads "#".
void appendWords(QStringView message, qsizetype from, qsizetype to, QString *shape, QStringList *codes)
{
    qsizetype i = from;
    while (i < to) {
        if (!message[i].isLetterOrNumber()) {
            if (shape)
                *shape += message[i];
            ++i;
            continue;
        }
        qsizetype end = i;
        bool digit = false;
        while (end < to && message[end].isLetterOrNumber()) {
            digit = digit || message[end].isDigit();
            ++end;
        }
        if (!digit) {
            if (shape)
                *shape += message.sliced(i, end - i);
        } else {
            if (shape)
                *shape += u'#';
            if (codes && codes->size() < kMostCodes) {
                QString code = message.sliced(i, end - i).toString();
                if (code.size() > kMostCodeChars)
                    code = code.first(kMostCodeChars) + u'\u2026';
                if (!codes->contains(code))
                    codes->append(code);
            }
        }
        i = end;
    }
}

// Where the quoted text that opens at `open` ends (its closing quote, past escaped ones), on the
// same line; -1 when it does not.
qsizetype closingQuote(QStringView message, qsizetype open)
{
    for (qsizetype i = open + 1; i < message.size(); ++i) {
        if (message[i] == u'\\')
            ++i;
        else if (message[i] == u'\n')
            return -1;
        else if (message[i] == u'"')
            return i;
    }
    return -1;
}

// Whether the quoted text from `open` to `close` names a field of an object: it follows the
// object's "{" or a "," and a colon follows it.
bool isFieldName(QStringView message, qsizetype open, qsizetype close)
{
    qsizetype before = open - 1;
    while (before >= 0 && message[before] == u' ')
        --before;
    qsizetype after = close + 1;
    while (after < message.size() && message[after] == u' ')
        ++after;
    return before >= 0 && (message[before] == u'{' || message[before] == u',') && after < message.size()
           && message[after] == u':';
}

// The shape of a message and the words that hold a digit (its codes), in one pass. A quoted
// text is a value (a file's name, a path, a word the user chose) and reads "#", unless it is
// the name of a field, so a transfer row has one shape whatever its file.
void readShape(QStringView message, QString *shape, QStringList *codes)
{
    shape->reserve(message.size());
    qsizetype plain = 0;
    qsizetype i = 0;
    while (i < message.size()) {
        if (message[i] != u'"') {
            ++i;
            continue;
        }
        const qsizetype close = closingQuote(message, i);
        if (close < 0) {
            ++i;
            continue;
        }
        appendWords(message, plain, i, shape, codes);
        if (close == i + 1 || isFieldName(message, i, close)) {
            appendWords(message, i, close + 1, shape, codes);
        } else {
            appendWords(message, i + 1, close, nullptr, codes);
            *shape += QStringLiteral("\"#\"");
        }
        i = plain = close + 1;
    }
    appendWords(message, plain, message.size(), shape, codes);
}

qint64 physicalLinesOf(QStringView text)
{
    return text.count(u'\n') + 1;
}

// Every folder on the way to `folder` that is missing, made the user's alone from the start.
bool makeFolders(const QString &folder)
{
    const QString clean = QDir::cleanPath(folder);
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).path();
    if (parent != clean && !makeFolders(parent))
        return false;
    return ::mkdir(QFile::encodeName(clean).constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool BoundedLogFile::RecentTexts::seen(size_t key)
{
    const auto found = m_where.constFind(key);
    if (found == m_where.cend())
        return false;
    m_order.splice(m_order.begin(), m_order, *found);
    return true;
}

void BoundedLogFile::RecentTexts::add(size_t key, qsizetype most)
{
    if (seen(key))
        return;
    m_order.push_front(key);
    m_where.insert(key, m_order.begin());
    while (m_where.size() > most) {
        m_where.remove(m_order.back());
        m_order.pop_back();
    }
}

BoundedLogFile::BoundedLogFile()
    : BoundedLogFile(Limits())
{
}

BoundedLogFile::BoundedLogFile(Limits limits, Clock clock, Redact redact)
    : m_limits(limits)
    , m_clock(std::move(clock))
    , m_redact(std::move(redact))
{
    if (!m_redact)
        m_redact = [](const QString &message) { return Redactor::redactCut(message, kMostMessageChars); };
    if (!m_clock) {
        m_clock = [] { return QDateTime::currentDateTimeUtc(); };
        m_timer = std::thread([this] { runTimer(); });
    }
}

BoundedLogFile::~BoundedLogFile()
{
    if (m_timer.joinable()) {
        {
            QMutexLocker locker(&m_mutex);
            m_stopping = true;
            m_wake.wakeAll();
        }
        m_timer.join();
    }
    flushFolded();
}

QString BoundedLogFile::shapeOf(QStringView message)
{
    QString shape;
    readShape(message, &shape, nullptr);
    return shape;
}

bool BoundedLogFile::isFailure(const QByteArray &level)
{
    return level != "debug" && level != "info";
}

bool BoundedLogFile::open(const QString &path, QString *why)
{
    QMutexLocker locker(&m_mutex);
    m_path = path;
    makeFolders(QFileInfo(path).path());
    if (!openFileLocked(why))
        return false;
    // A log an earlier run left over the size is moved aside before this run adds to it.
    if (m_size >= m_limits.maxFileBytes)
        rotateLocked();
    return m_file.isOpen();
}

QString BoundedLogFile::path() const
{
    QMutexLocker locker(&m_mutex);
    return m_path;
}

void BoundedLogFile::setLimits(Limits limits)
{
    QMutexLocker locker(&m_mutex);
    m_limits = limits;
    wakeTimerIfSoonerLocked(m_clock()); // the moments counts are due move with the limits
}

BoundedLogFile::Limits BoundedLogFile::limits() const
{
    QMutexLocker locker(&m_mutex);
    return m_limits;
}

bool BoundedLogFile::openFileLocked(QString *why)
{
    constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    m_file.close();
    m_file.setFileName(m_path);
    // Made with the user's mode alone, never readable by others for a moment.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly)) {
        if (why)
            *why = m_file.errorString();
        m_size = 0;
        return false;
    }
    // A file an earlier version left open to others is closed to them.
    constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                 | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                 | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if ((m_file.permissions() & kOthers).toInt() != 0)
        m_file.setPermissions(kOwnerOnly);
    m_size = m_file.size();
    return true;
}

void BoundedLogFile::rotateLocked()
{
    m_file.close();
    const auto aside = [this](int n) -> QString { return m_path + u'.' + QString::number(n); };
    const int kept = std::max(0, m_limits.keptFiles);
    if (kept == 0) {
        QFile::remove(m_path);
    } else {
        QFile::remove(aside(kept));
        for (int n = kept - 1; n >= 1; --n)
            QFile::rename(aside(n), aside(n + 1));
        QFile::rename(m_path, aside(1));
    }
    if (!openFileLocked(nullptr))
        return;
    // Where the file could not be moved aside it starts over rather than grow on.
    if (m_size >= m_limits.maxFileBytes && m_file.resize(0))
        m_size = 0;
}

void BoundedLogFile::writeLocked(const QDateTime &now, const QByteArray &level, const QByteArray &category,
                                 const QString &text, bool failure)
{
    if (!m_file.isOpen())
        return;
    const QByteArray line = stampOf(now) + ' ' + level + ' ' + category + ": " + text.toUtf8() + '\n';
    if (m_size > 0 && m_size + line.size() > m_limits.maxFileBytes) {
        rotateLocked();
        if (!m_file.isOpen())
            return;
    }
    // Out of the process at once: a crash loses no line that was written.
    const qint64 written = m_file.write(line);
    m_file.flush();
    if (written > 0)
        m_size += written;
    // Kept by the minute for the bound of its lines; where lines come faster than the record
    // keeps them apart, the latest ones are held as lines of now, which errs towards less room.
    const qint64 at = now.toMSecsSinceEpoch();
    const qint64 lines = physicalLinesOf(text);
    const qint64 failureLines = failure ? lines : 0;
    if (m_lately.size() >= kMostLatelyRecords || (!m_lately.empty() && m_lately.back().at == at)) {
        m_lately.back().at = std::max(m_lately.back().at, at);
        m_lately.back().lines += lines;
        m_lately.back().failureLines += failureLines;
    } else {
        m_lately.push_back({at, lines, failureLines});
    }
    m_latelyLines += lines;
    m_latelyFailureLines += failureLines;
}

bool BoundedLogFile::hasRoomLocked(const QDateTime &now, qint64 lines, bool failure)
{
    if (m_limits.linesPerMinute <= 0)
        return true;
    const qint64 at = now.toMSecsSinceEpoch();
    // A clock set back starts the minute afresh.
    if (!m_lately.empty() && m_lately.back().at > at) {
        m_lately.clear();
        m_latelyLines = 0;
        m_latelyFailureLines = 0;
    }
    while (!m_lately.empty() && m_lately.front().at <= at - kMinuteMs) {
        m_latelyLines -= m_lately.front().lines;
        m_latelyFailureLines -= m_lately.front().failureLines;
        m_lately.pop_front();
    }
    // A message longer than the whole minute's room goes into an empty minute.
    if (m_latelyLines == 0)
        return true;
    // The failures' share is theirs whatever else the minute wrote; the rest of the minute
    // is shared by all and leaves that share free.
    const qint64 kept = std::min(m_limits.failureLinesPerMinute, m_limits.linesPerMinute);
    if (failure && m_latelyFailureLines + lines <= kept)
        return true;
    const qint64 stillKept = std::max<qint64>(0, kept - m_latelyFailureLines);
    return m_latelyLines + stillKept + lines <= m_limits.linesPerMinute;
}

std::chrono::milliseconds BoundedLogFile::roomInLocked(const QDateTime &now, qint64 lines) const
{
    // hasRoomLocked() for a line that is no failure, at the moments the minute's records leave it.
    if (m_limits.linesPerMinute <= 0)
        return std::chrono::milliseconds(0);
    const qint64 at = now.toMSecsSinceEpoch();
    if (!m_lately.empty() && m_lately.back().at > at)
        return std::chrono::milliseconds(0); // a clock set back starts the minute afresh
    const qint64 kept = std::min(m_limits.failureLinesPerMinute, m_limits.linesPerMinute);
    qint64 latelyLines = m_latelyLines;
    qint64 failureLines = m_latelyFailureLines;
    qint64 due = 0;
    for (const Lately &record : m_lately) {
        if (latelyLines == 0 || latelyLines + std::max<qint64>(0, kept - failureLines) + lines <= m_limits.linesPerMinute)
            break;
        latelyLines -= record.lines;
        failureLines -= record.failureLines;
        // The record leaves the minute once it is a whole minute old.
        due = std::max(due, record.at + kMinuteMs - at);
    }
    return std::chrono::milliseconds(due);
}

bool BoundedLogFile::writeCountLocked(const QDateTime &now, Burst &burst, bool always)
{
    if (burst.leftOut == 0)
        return true;
    // On one line of the file, however many lines its shape spans.
    QString shape = burst.shape;
    shape.replace(u'\n', QStringLiteral("\\n"));
    QString text = QString::number(burst.leftOut)
                   + (burst.leftOut == 1 ? QStringLiteral(" more line like \"") : QStringLiteral(" more lines like \""))
                   + shape + QStringLiteral("\" left out since ") + QString::fromUtf8(stampOf(burst.countingSince));
    if (!burst.codes.isEmpty())
        text += QStringLiteral(", carrying ") + burst.codes.join(QStringLiteral(", "))
                + (burst.moreCodes ? QStringLiteral(" and others") : QString());
    if (!always && (m_countWaiting || !hasRoomLocked(now, physicalLinesOf(text), false))) {
        // Held, still counting, until the minute has room; the counts due first go first.
        if (!m_countWaiting)
            m_countWaitingLines = physicalLinesOf(text);
        m_countWaiting = true;
        return false;
    }
    writeLocked(now, burst.level, burst.category, text);
    burst.leftOut = 0;
    burst.codes.clear();
    burst.moreCodes = false;
    return true;
}

qint64 BoundedLogFile::allowanceOf(const Burst &burst) const
{
    // A shape heard once may come again at any pace up to the longest; after that, a line
    // that keeps to its pace (with room for a timer's jitter) stays in the burst.
    if (burst.paceMs < 0)
        return std::max(m_limits.quietMs, kLongestPaceMs);
    return std::max(m_limits.quietMs, std::min(2 * burst.paceMs, kLongestPaceMs));
}

bool BoundedLogFile::countIsDue(const Burst &burst, qint64 held, qint64 holding) const
{
    // A count of a fast burst is written every fold period; one of a slow burst waits for a
    // few of its lines, so that it says more than the lines it stands for would. The lines it
    // holds decide as well as its pace: a shape that comes in clusters (a few lines at once,
    // then a pause) is as slow as its clusters, whatever the gap before its latest line.
    if (held < 0 || held >= kLongestHoldMs)
        return true;
    if (held < m_limits.foldPeriodMs)
        return false;
    // The shapes that hold counts at once share the count lines: each waits for as many more of
    // its lines as there are of them, so the shapes of one steady failure (its rows, the page's
    // calls and their answers) write together what one shape alone would.
    const qint64 lines = kLinesPerCount * std::max<qint64>(holding, 1);
    return burst.leftOut >= quint64(lines) || held >= lines * std::max<qint64>(burst.paceMs, 0);
}

void BoundedLogFile::endBurstsLocked(const QDateTime &now)
{
    // The least lately seen first. A clock set back ends them too.
    m_countWaiting = false;
    const qint64 holding = std::count_if(m_bursts.begin(), m_bursts.end(), [](const Burst &burst) { return burst.leftOut > 0; });
    for (auto it = m_bursts.end(); it != m_bursts.begin();) {
        --it;
        const qint64 quiet = it->lastAt.msecsTo(now);
        if (it->endedAllowanceMs >= 0) {
            // Over, with its count written: forgotten once it stays away twice as long as the
            // quiet that ended it.
            if (quiet < 0 || quiet >= 2 * it->endedAllowanceMs)
                it = m_bursts.erase(it);
            continue;
        }
        if (quiet < 0) {
            writeCountLocked(now, *it, true);
            it = m_bursts.erase(it);
            continue;
        }
        if (const qint64 allowance = allowanceOf(*it); quiet >= allowance) {
            // Over once its count is written; until the minute has room for it, it goes on.
            const bool withCount = it->leftOut > 0;
            if (!writeCountLocked(now, *it))
                continue;
            // Seen over only now, long after it went quiet (a burst holding no count wakes no
            // timer): forgotten at once where it has stayed away twice its allowance, as it
            // would have been had it been seen over in time.
            if (!withCount && quiet >= 2 * allowance) {
                it = m_bursts.erase(it);
                continue;
            }
            it->endedWithCount = withCount;
            it->endedAllowanceMs = allowance;
            continue;
        }
        if (it->leftOut > 0 && countIsDue(*it, it->countingSince.msecsTo(now), holding))
            writeCountLocked(now, *it);
    }
}

BoundedLogFile::Line BoundedLogFile::prepared(const QByteArray &level, const QByteArray &category, QString text) const
{
    Line line;
    line.level = level;
    line.category = category;
    readShape(text, &line.shape, &line.codes);
    line.key = qHashMulti(0, line.shape, level, category);
    line.textKey = qHash(text);
    line.failure = isFailure(level);
    line.text = std::move(text);
    return line;
}

void BoundedLogFile::record(const Line &line)
{
    QMutexLocker locker(&m_mutex);
    // Taken under the lock, so the file's lines stand in the order of their times.
    const QDateTime now = m_clock();
    // Counts that are due come before this line.
    endBurstsLocked(now);
    // Whatever the line did (a burst begun or taken up, its pace, a count written and so fewer
    // held), the timer hears of a count due sooner than it sleeps.
    const auto wakeIfSooner = qScopeGuard([this, &now] { wakeTimerIfSoonerLocked(now); });
    if (m_limits.foldPeriodMs <= 0) {
        writeLocked(now, line.level, line.category, line.text);
        return;
    }
    const auto found = std::find_if(m_bursts.begin(), m_bursts.end(),
                                    [&line](const Burst &burst) { return burst.key == line.key; });
    if (found == m_bursts.end()) {
        Burst burst;
        burst.key = line.key;
        burst.level = line.level;
        burst.category = line.category;
        burst.shape = line.shape;
        burst.lastAt = now;
        burst.written = 1;
        if (line.failure) {
            burst.failures.add(line.textKey, kMostFailures);
            burst.failuresWritten = 1;
        }
        m_bursts.push_front(std::move(burst));
        // A shape's first line is news: always written, counted in the minute's lines but not
        // in the failures' share of them, which is for the failures of a burst.
        writeLocked(now, line.level, line.category, line.text);
        if (m_bursts.size() > kMostBursts) {
            writeCountLocked(now, m_bursts.back(), true);
            m_bursts.pop_back();
        }
        return;
    }
    m_bursts.splice(m_bursts.begin(), m_bursts, found);
    Burst &burst = m_bursts.front();
    // A shape back soon after its burst went quiet takes the burst up again, at the pace of
    // that pause: lines that come in clusters (a steady failure's rows and page calls a few
    // milliseconds apart, a second or a few between the clusters) are one burst, not a new one
    // with its first lines in full after every pause. After a count line, the first line that
    // comes is news, written in full, unless other shapes are counted with it: the shapes of
    // one steady failure, come back together after a pause, are told by their counts.
    const bool afterCount = burst.endedAllowanceMs >= 0 && burst.endedWithCount
                            && std::none_of(std::next(m_bursts.begin()), m_bursts.end(), [](const Burst &other) {
                                   return other.leftOut > 0 || (other.endedAllowanceMs >= 0 && other.endedWithCount);
                               });
    burst.endedAllowanceMs = -1;
    burst.endedWithCount = false;
    // The pace follows a slower line at once and a faster one by a small part at a time, so
    // neither the short gaps inside a cluster of lines nor a run of quick clusters makes the
    // next pause end the burst.
    const qint64 gap = std::max<qint64>(0, burst.lastAt.msecsTo(now));
    burst.paceMs = burst.paceMs < 0 ? gap : std::max(gap, burst.paceMs - burst.paceMs / kPaceEase);
    burst.lastAt = now;
    const bool repeated = line.failure && burst.failures.seen(line.textKey);
    // Every failure in full up to the burst's share of them, and within it every new one.
    const bool newFailure = line.failure && !repeated && burst.failuresWritten < kMostFailures;
    // Past a shape's first line, a line in full needs the minute's room and waits for no count;
    // a failure not yet written has a share of the minute kept for it, since what went wrong
    // is what the log is read for.
    const bool room = newFailure ? hasRoomLocked(now, physicalLinesOf(line.text), true)
                                 : !m_countWaiting && hasRoomLocked(now, physicalLinesOf(line.text), false);
    if ((burst.written < m_limits.burstLines || newFailure || afterCount) && room) {
        burst.written = std::min(burst.written + 1, std::numeric_limits<int>::max() - 1);
        if (line.failure && !repeated) {
            burst.failures.add(line.textKey, kMostFailures);
            burst.failuresWritten = std::min(burst.failuresWritten + 1, kMostFailures);
        }
        writeLocked(now, line.level, line.category, line.text, line.failure);
        return;
    }
    if (burst.leftOut == 0)
        burst.countingSince = now;
    ++burst.leftOut;
    for (const QString &code : line.codes) {
        if (burst.codes.contains(code))
            continue;
        if (burst.codes.size() < kMostCodes)
            burst.codes.append(code);
        else
            burst.moreCodes = true;
    }
}

void BoundedLogFile::write(const QByteArray &level, const QByteArray &category, const QString &message)
{
    // The costly part runs before the lock, so no other thread waits for it.
    record(prepared(level, category, m_redact(message)));
}

void BoundedLogFile::writeRedacted(const QByteArray &level, const QByteArray &category, const QString &text)
{
    // Cut once more only where a caller's text is far longer than any cut leaves it; a cut of
    // a redacted text shows nothing it did not.
    constexpr qsizetype kSlack = 256;
    if (text.size() <= kMostMessageChars + kSlack) {
        record(prepared(level, category, text));
        return;
    }
    qsizetype keep = kMostMessageChars;
    if (text[keep - 1].isHighSurrogate())
        --keep;
    record(prepared(level, category,
                    text.first(keep) + QStringLiteral("\u2026 [%1 more characters]").arg(text.size() - keep)));
}

void BoundedLogFile::tick()
{
    QMutexLocker locker(&m_mutex);
    endBurstsLocked(m_clock());
}

void BoundedLogFile::flushFoldedLocked(const QDateTime &now)
{
    for (auto burst = m_bursts.rbegin(); burst != m_bursts.rend(); ++burst)
        writeCountLocked(now, *burst, true);
    m_bursts.clear();
}

void BoundedLogFile::flushFolded()
{
    QMutexLocker locker(&m_mutex);
    flushFoldedLocked(m_clock());
}

bool BoundedLogFile::flushFoldedWithin(std::chrono::milliseconds wait, const QByteArray &level,
                                       const QByteArray &category, const QStringList &lines)
{
    if (!m_mutex.tryLock(int(std::clamp<qint64>(wait.count(), 0, std::numeric_limits<int>::max()))))
        return false;
    const auto unlock = qScopeGuard([this] { m_mutex.unlock(); });
    const QDateTime now = m_clock();
    flushFoldedLocked(now);
    for (const QString &line : lines)
        writeLocked(now, level, category, line, isFailure(level));
    return true;
}

std::optional<std::chrono::milliseconds> BoundedLogFile::nextTick() const
{
    QMutexLocker locker(&m_mutex);
    return nextTickLocked(m_clock());
}

std::optional<std::chrono::milliseconds> BoundedLogFile::nextTickLocked(const QDateTime &now) const
{
    // A count waiting for the minute's room is tried again when the minute's earlier lines have
    // left room for it: a line written meanwhile only takes room, and wakes the timer anyway.
    if (m_countWaiting)
        return roomInLocked(now, m_countWaitingLines);
    const qint64 holding = std::count_if(m_bursts.begin(), m_bursts.end(), [](const Burst &burst) { return burst.leftOut > 0; });
    std::optional<qint64> soonest;
    for (const Burst &burst : m_bursts) {
        // A burst that holds no count writes nothing as it ends: the next line finds it over.
        if (burst.endedAllowanceMs >= 0 || burst.leftOut == 0)
            continue;
        // Over once quiet for its allowance.
        qint64 due = burst.lastAt.msecsTo(now) < 0 ? 0 : now.msecsTo(burst.lastAt.addMSecs(allowanceOf(burst)));
        // Its count due once held long enough (see countIsDue()).
        const qint64 held = burst.countingSince.msecsTo(now);
        qint64 hold = kLongestHoldMs;
        const qint64 lines = kLinesPerCount * std::max<qint64>(holding, 1);
        if (burst.leftOut >= quint64(lines))
            hold = m_limits.foldPeriodMs;
        else
            hold = std::min(hold, std::max(m_limits.foldPeriodMs, lines * std::max<qint64>(burst.paceMs, 0)));
        due = std::min(due, held < 0 ? 0 : hold - held);
        soonest = std::min(soonest.value_or(due), due);
    }
    if (!soonest)
        return std::nullopt;
    return std::chrono::milliseconds(std::max<qint64>(*soonest, 0));
}

void BoundedLogFile::wakeTimerIfSoonerLocked(const QDateTime &now)
{
    if (!m_timer.joinable())
        return; // the caller ticks
    const std::optional<std::chrono::milliseconds> due = nextTickLocked(now);
    if (due && (!m_timerDue.isValid() || now.addMSecs(due->count()) < m_timerDue))
        m_wake.wakeAll();
}

void BoundedLogFile::runTimer()
{
    // Named, so a look at the process's threads tells its wakes from the window's.
    pthread_setname_np(pthread_self(), "kv-log-timer");
    QMutexLocker locker(&m_mutex);
    while (!m_stopping) {
        // Asleep while nothing is held, and while a count is, until the moment it is due: a
        // slow burst (a heartbeat every ten seconds) holds its count for up to a minute, all
        // the time the client is idle, and a timer that looked a few times a second then woke
        // the process for nothing. A line that brings a count nearer wakes it (record()).
        const QDateTime now = m_clock();
        if (const std::optional<std::chrono::milliseconds> due = nextTickLocked(now)) {
            m_timerDue = now.addMSecs(due->count());
            m_wake.wait(&m_mutex, QDeadlineTimer(std::max<qint64>(due->count(), 1), Qt::PreciseTimer));
        } else {
            m_timerDue = QDateTime();
            m_wake.wait(&m_mutex);
        }
        m_timerDue = QDateTime();
        if (!m_stopping)
            endBurstsLocked(m_clock());
    }
}

} // namespace kv
