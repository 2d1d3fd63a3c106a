#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>

#include <functional>
#include <list>

namespace kv {

// A log file that cannot grow without end, as the user's own log of the client's details.
// It rotates at a size and keeps a few older files beside it ("name.1" the newest of them),
// so the whole log stays below (kept files + 1) times the size. A line of the same shape as
// one written less than a fold period ago (the same text but for its numbers, as a stream of
// progress frames or an engine that repeats its complaint) is not written; when the period
// is over, the burst is written as one line: the last of them, with their count. Every line
// goes through the Redactor before it is written. Safe to use from any thread.
class BoundedLogFile
{
public:
    struct Limits
    {
        // The size at which the file is moved aside and a new one begun.
        qint64 maxFileBytes = 5LL * 1024 * 1024;
        // How many files moved aside are kept ("name.1" to "name.N"); older ones are deleted.
        int keptFiles = 3;
        // How long a burst of lines of one shape is folded before its count is written.
        qint64 foldPeriodMs = 60 * 1000;
    };
    // The time lines are stamped with and bursts are measured by, in UTC.
    using Clock = std::function<QDateTime()>;

    // The default limits and the system's clock.
    BoundedLogFile();
    // No clock: the system's.
    explicit BoundedLogFile(Limits limits, Clock clock = {});
    // Writes the counts of bursts still folded.
    ~BoundedLogFile();

    BoundedLogFile(const BoundedLogFile &) = delete;
    BoundedLogFile &operator=(const BoundedLogFile &) = delete;

    // Opens `path` for appending, the user's alone (0600), its folder made as needed; a file
    // already over the size (left by an earlier run) is moved aside first. False with the
    // reason when it cannot be written.
    bool open(const QString &path, QString *why = nullptr);
    QString path() const;

    // Changes the limits from the next line on (settings are read once the application runs).
    void setLimits(Limits limits);
    Limits limits() const;

    // One message of the given level and category ("warning", "kv"); it is written as
    // "<time> <level> <category>: <message>", redacted, unless it is folded into a burst.
    void write(const QByteArray &level, const QByteArray &category, const QString &message);
    // Writes the counts of every burst folded so far, even those whose period is not over.
    void flushFolded();

    // The shape a line is folded by: every word that holds a digit (a number, an id, a
    // time) reads "#".
    static QString shapeOf(QStringView message);

private:
    struct Burst
    {
        size_t shape = 0; // hash of the shape, level and category
        QByteArray level;
        QByteArray category;
        QDateTime began;
        QDateTime lastAt;
        QString last;
        quint64 folded = 0;
    };

    void writeLocked(const QDateTime &at, const QByteArray &level, const QByteArray &category, const QString &message);
    void writeBurstLocked(const Burst &burst);
    void rotateLocked();
    bool openFileLocked(QString *why);

    mutable QMutex m_mutex;
    Limits m_limits;
    Clock m_clock;
    QString m_path;
    QFile m_file;
    qint64 m_size = 0;
    // The shapes written lately, the newest first; at most kMostBursts of them.
    std::list<Burst> m_bursts;
};

} // namespace kv
