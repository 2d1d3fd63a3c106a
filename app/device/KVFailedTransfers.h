#pragma once

#include "platform/core/BoundedLogFile.h"
#include "platform/core/Scheduler.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <utility>

// The transfer rows that failed, as the client tells them to the log and the console: one
// rule for what a failure is (a row in the failed state; a row the user paused or stopped is
// none, whatever code it carries), and a mass or steady failure kept to a few lines a minute.
//
// The first kMostInFull failures of any kCountPeriod are told in full: their rows go to the
// log and their causes, in words, to the console. The rest are counted by kind and code, and
// one line on each says how many there were once the failures pause (a burst is over when
// none came for kQuiet) or once the count has been held for kCountPeriod, but never sooner
// than kCountPeriod after the last such line; so hundreds of transfers failing on every Start
// all, or tens of thousands of uploads failing at once, leave the log and the console a few
// lines a minute, whatever their number, their pace and their files' names.
// A failure already told (its row pushed again with the same code) is not told again, and a
// task that fails again with the same code within the burst (taken up again, by a Retry
// pressed at a user's pace or by the service) is counted with the rest: the log and the
// console hold its first failure in words, then how often it came back.
//
// Time is the current scheduler's (tests move a fake clock). Main thread only.
class KVFailedTransfers
{
public:
    static constexpr qint64 kTaskFailedStatus = 4;
    // The failures told in full in any kCountPeriod: as many as the log keeps room for in a
    // minute, so every one told is written whatever else the minute held.
    static constexpr int kMostInFull = int(kv::BoundedLogFile::Limits{}.failureLinesPerMinute);
    static constexpr std::chrono::milliseconds kQuiet{5000};
    static constexpr std::chrono::milliseconds kCountPeriod{60000};

    // Where the lines go: the log's line of a failure, the console's line (without the
    // program's name).
    using Sink = std::function<void(const QString &line)>;
    // The words of a failure's cause, from its code and the row's folder.
    using Words = std::function<QString(qint64 code, const QString &folder)>;

    // Default sinks: the system log as failures, and standard error as "kvclient: …"; the
    // words are the client's own (KVFunctionTools::transferFailureText); the count line is held
    // where the log's last words find it (kv::HeldFailures).
    KVFailedTransfers();
    // `hold`: the log's line of the counts held now, each time they change, and an empty one
    // once it was said. A process that ends without its destructors (its X display lost) has
    // its log write that line as it ends, though the count was never said.
    KVFailedTransfers(Sink log, Sink console, Words words, Sink hold = {});
    // Says the counts still held.
    ~KVFailedTransfers();

    KVFailedTransfers(const KVFailedTransfers &) = delete;
    KVFailedTransfers &operator=(const KVFailedTransfers &) = delete;

    // The rule: a task row in the failed state.
    static bool isFailure(const QVariantMap &row);

    // A task row pushed by the transfer service. A failure is told in full (its words on the
    // console) or counted; any other row is a detail, which the caller logs as it logs every
    // row. Answers whether the caller writes the row to the log as a failure.
    bool take(const QVariantMap &row);
    // Says the counts held now (the log and the console each one line).
    void flush();
    // Says the counts held and ends the burst: the connection that carried it is gone, so a
    // task of the next one failing as it did is a failure of its own.
    void endBurst();
    // Says the counts held and forgets the tasks told: the service that numbered them is gone,
    // and the first failures of the next are news.
    void forgetTasks();

private:
    using Key = std::pair<QString, qint64>; // kind in words, code
    void tick();
    void startBurstIfQuiet(std::chrono::milliseconds now);
    // Says the counts held if the failures paused or the count was held a whole period, and
    // the last count was said a period ago.
    void sayCountIfDue(std::chrono::milliseconds now);
    bool mayTellInFull(std::chrono::milliseconds now) const;
    // The log's line of the counts held.
    QString countLine() const;

    Sink m_log;
    Sink m_console;
    Words m_words;
    Sink m_hold;
    // Failures told (in full or counted): task id -> its code, and whether it went in full.
    struct Told
    {
        qint64 code = 0;
        bool inFull = false;
    };
    QHash<qint64, Told> m_told;
    // The failures of this burst, by task and code: one that comes back is counted.
    QSet<std::pair<qint64, qint64>> m_failedInBurst;
    std::chrono::milliseconds m_lastFailure{-1};
    std::chrono::milliseconds m_countingSince{0};
    // When the count was last said; -1: never.
    std::chrono::milliseconds m_countSaid{-1};
    // When the latest failures told in full were, at most kMostInFull of them.
    std::deque<std::chrono::milliseconds> m_toldInFull;
    qint64 m_counted = 0;
    struct Count
    {
        qint64 count = 0;
        QString folder; // of its first row, for words that name one
    };
    std::map<Key, Count> m_counts;
    kv::TimerHandle m_timer;
};
