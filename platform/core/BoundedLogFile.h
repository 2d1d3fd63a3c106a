#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>

namespace kv {

// A log file that cannot grow without end, as the user's own log of the client's details,
// which loses nothing a user or a supporter needs from it.
//
// It rotates at a size and keeps a few older files beside it ("name.1" the newest of them),
// so the whole log stays below (kept files + 1) times the size. Every line is written at once,
// in time order, each message cut to kMostMessageChars and redacted before it is written.
//
// Only a burst is summed up: lines of one shape (the same text but for the words that hold a
// digit) that come at a steady pace, whatever the pace: milliseconds apart or a few seconds.
// A shape stays in its burst while each line follows the one before within twice the burst's
// pace (and never less than the quiet period, never more than kLongestPaceMs); the pace is the
// gap before the latest line, or more while the burst is speeding up (it follows a shorter gap
// by a 32nd a line), so a shape that comes in clusters, or at a person's rhythm with a longer
// pause now and then, keeps the pace of its pauses. The second line of a shape may come up to
// kLongestPaceMs after the first. A burst that went quiet (its count written) is taken up again
// by a line of its shape within twice the quiet that ended it, at the pace of that pause (its
// first line in full when the end wrote a count, unless other shapes are counted with it), so
// lines that come in clusters with a pause a little longer than the quiet period form one
// burst. The first lines of a burst are written in full; the rest are
// counted, and one line says how many were left out and which codes they carried once the
// burst is over, or once the count has been held for the fold period and stands for
// kLinesPerCount lines or for kLinesPerCount of the burst's paces, each times the number of
// bursts holding a count at the moment (but never longer than kLongestHoldMs): a burst that
// never ends writes at most a count every fold period, a slow one a count for every
// kLinesPerCount of its lines or every minute, and the shapes of one steady failure (a few to a
// dozen, each about a second apart) share those counts, writing together about what one
// shape alone would.
//
// A failure (any level but debug and info) is written in full, however many lines of its
// shape came before it; only a failure that repeats word for word one already written in its
// burst is counted instead (a burst remembers the kMostFailures failures it wrote). A burst
// writes at most kMostFailures failures in full: past them a mass failure is counted like any
// line of the burst, so it keeps the log's start and what came before.
//
// Safe to use from any thread.
class BoundedLogFile
{
public:
    struct Limits
    {
        // The size at which the file is moved aside and a new one begun.
        qint64 maxFileBytes = 5LL * 1024 * 1024;
        // How many files moved aside are kept ("name.1" to "name.N"); older ones are deleted.
        int keptFiles = 3;
        // How long a fast burst that never ends holds the count of what it left out, and so
        // the most of it a crash can lose (a slower burst holds it for kLinesPerCount of its
        // lines, at most kLongestHoldMs); 0: nothing is summed up, every line is written.
        qint64 foldPeriodMs = 2 * 1000;
        // How many lines of a burst are written in full before the rest are counted.
        int burstLines = 5;
        // The least time a shape stays quiet before its burst is over and its count written; a
        // burst of a slower pace ends after twice its gap.
        qint64 quietMs = 1000;
        // The most lines of the file (a message of several lines counts each) in any minute
        // beyond the first line of each shape: a later line of a burst and a count wait for
        // room (the line is counted, the count held). 0: no such bound.
        qint64 linesPerMinute = 30;
        // Of them, the lines kept for failures written in full: other lines leave them room,
        // so a few failures are written whatever came before them in the minute.
        qint64 failureLinesPerMinute = 10;
    };
    // The time lines are stamped with and bursts are measured by, in UTC.
    using Clock = std::function<QDateTime()>;
    // What a message is made safe with before it is written: cut and redacted.
    using Redact = std::function<QString(const QString &message)>;

    // The most characters of a message that are written; the rest is counted.
    static constexpr qsizetype kMostMessageChars = 4096;
    // The failures one burst writes in full and remembers by their text, so that a repeat of
    // one is counted; past them every failure of the burst is counted.
    static constexpr qsizetype kMostFailures = 256;
    // The longest gap between two lines of a shape that keeps them in one burst.
    static constexpr qint64 kLongestPaceMs = 60 * 1000;
    // A count held for this many of its burst's gaps is written (if it has been held for the
    // fold period too), but never held longer than kLongestHoldMs.
    static constexpr qint64 kLinesPerCount = 20;
    static constexpr qint64 kLongestHoldMs = 60 * 1000;

    // The default limits and the system's clock.
    BoundedLogFile();
    // No clock: the system's, and the log's own timer writes the counts of bursts gone quiet
    // (a thread of its own). With a clock of the caller's, the caller moves its time and calls
    // tick(). No redaction: Redactor::redactCut to kMostMessageChars.
    explicit BoundedLogFile(Limits limits, Clock clock = {}, Redact redact = {});
    // Writes the counts of bursts still held.
    ~BoundedLogFile();

    BoundedLogFile(const BoundedLogFile &) = delete;
    BoundedLogFile &operator=(const BoundedLogFile &) = delete;

    // Opens `path` for appending; the file is the user's alone from its creation (0600), and
    // the folders made for it are too (0700). A file already over the size (left by an earlier
    // run) is moved aside first. False with the reason when it cannot be written.
    bool open(const QString &path, QString *why = nullptr);
    QString path() const;

    // Changes the limits from the next line on (settings are read once the application runs).
    void setLimits(Limits limits);
    Limits limits() const;

    // One message of the given level and category ("warning", "kv"); it is cut and redacted
    // on the calling thread, then written as "<time> <level> <category>: <message>" unless it
    // is counted in a burst.
    void write(const QByteArray &level, const QByteArray &category, const QString &message);
    // The same for a text that was cut and redacted already (the system log's lines).
    void writeRedacted(const QByteArray &level, const QByteArray &category, const QString &text);
    // Writes the counts of the bursts that have gone quiet, or whose fold period is over, by
    // the clock's time now. The log's own timer calls it when it has one.
    void tick();
    // How long until tick() may write a count held now, by the clock's time: none while no
    // count is held. The log's own timer sleeps that long (or until a line brings a count
    // nearer), so an idle client with a slow burst held wakes only when its count is due.
    std::optional<std::chrono::milliseconds> nextTick() const;
    // Writes the counts of every burst held so far, even of those still going.
    void flushFolded();
    // The last words of a process that ends without its destructors: the counts of every
    // burst held, then each of `lines` (cut and redacted already) in full as a line of `level`
    // and `category`. It waits for the log at most `wait`: a thread that holds the log and
    // never lets go (stuck in a write, or stopped) must not hold up the end. False when the
    // log stayed held, and nothing was written.
    bool flushFoldedWithin(std::chrono::milliseconds wait, const QByteArray &level = {},
                           const QByteArray &category = {}, const QStringList &lines = {});

    // The shape a line is folded by: every word that holds a digit (a number, an id, a
    // time) reads "#".
    static QString shapeOf(QStringView message);
    // Whether a line of this level is a failure: anything but debug and info.
    static bool isFailure(const QByteArray &level);

private:
    // A line made ready outside the lock.
    struct Line
    {
        QByteArray level;
        QByteArray category;
        QString text;
        QString shape;
        QStringList codes; // the words of the text that hold a digit, bounded
        size_t key = 0;    // hash of the shape, level and category
        size_t textKey = 0;
        bool failure = false;
    };
    // Hashes of texts, at most a given number, the least lately seen forgotten first.
    class RecentTexts
    {
    public:
        RecentTexts() = default;
        // Moved whole: the positions kept in m_where stay valid; never copied.
        RecentTexts(RecentTexts &&) = default;
        RecentTexts &operator=(RecentTexts &&) = default;
        RecentTexts(const RecentTexts &) = delete;
        RecentTexts &operator=(const RecentTexts &) = delete;

        // Whether the text was seen, and it is now the latest.
        bool seen(size_t key);
        void add(size_t key, qsizetype most);

    private:
        std::list<size_t> m_order; // the latest first
        QHash<size_t, std::list<size_t>::iterator> m_where;
    };
    struct Burst
    {
        size_t key = 0;
        QByteArray level;
        QByteArray category;
        QString shape;
        QDateTime lastAt;        // its latest line
        QDateTime countingSince; // its first line left out since its count was last written
        qint64 paceMs = -1;      // its pace (see above); -1: it has had one line
        // Once it went quiet (its count written): the allowance it had then; a line of its
        // shape within twice that takes it up again. -1 while it goes on.
        qint64 endedAllowanceMs = -1;
        bool endedWithCount = false; // and a count was written as it ended
        int written = 0;         // lines written in full
        qsizetype failuresWritten = 0;
        quint64 leftOut = 0;     // lines counted since its count was last written
        QStringList codes;       // the codes they carried, the first few
        bool moreCodes = false;  // and some more
        RecentTexts failures;    // failures written in full, by their text
    };

    Line prepared(const QByteArray &level, const QByteArray &category, QString text) const;
    void record(const Line &line);
    void endBurstsLocked(const QDateTime &now);
    qint64 allowanceOf(const Burst &burst) const;
    // Whether the count a burst has held for `held` ms is to be written now.
    // `holding`: how many bursts hold a count now.
    bool countIsDue(const Burst &burst, qint64 held, qint64 holding) const;
    // Writes the count a burst holds. Unless `always`, only where the minute has room for it
    // and no count before it is waiting: false when it waits.
    bool writeCountLocked(const QDateTime &now, Burst &burst, bool always = false);
    // Whether the lines of the last minute leave room for `lines` more, of a failure or not.
    bool hasRoomLocked(const QDateTime &now, qint64 lines, bool failure);
    // How long until the minute has room for `lines` more that are no failure, were no line
    // written meanwhile.
    std::chrono::milliseconds roomInLocked(const QDateTime &now, qint64 lines) const;
    void writeLocked(const QDateTime &at, const QByteArray &level, const QByteArray &category, const QString &text,
                     bool failure = false);
    void rotateLocked();
    bool openFileLocked(QString *why);
    std::optional<std::chrono::milliseconds> nextTickLocked(const QDateTime &now) const;
    // Wakes the log's own timer where a count is due sooner than it sleeps.
    void wakeTimerIfSoonerLocked(const QDateTime &now);
    void flushFoldedLocked(const QDateTime &now);
    void runTimer();

    mutable QMutex m_mutex;
    Limits m_limits;
    Clock m_clock;
    Redact m_redact;
    QString m_path;
    QFile m_file;
    qint64 m_size = 0;
    // The shapes seen lately, the latest first; at most kMostBursts of them.
    std::list<Burst> m_bursts;
    // The lines written in the last minute: when (ms since the epoch), how many, and how many
    // of them were failures written in full.
    struct Lately
    {
        qint64 at = 0;
        qint64 lines = 0;
        qint64 failureLines = 0;
    };
    std::deque<Lately> m_lately;
    qint64 m_latelyLines = 0;
    qint64 m_latelyFailureLines = 0;
    // A count that was due found no room: no later line of a burst goes before it.
    bool m_countWaiting = false;
    qint64 m_countWaitingLines = 0; // the lines of the first count waiting
    // The log's own timer, when it keeps the system's time.
    QWaitCondition m_wake;
    bool m_stopping = false;
    // When the log's own timer wakes next by the clock; invalid while it sleeps until woken.
    QDateTime m_timerDue;
    std::thread m_timer;
};

} // namespace kv
