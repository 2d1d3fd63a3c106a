#pragma once

#include "platform/core/BoundedLogFile.h"
#include "platform/core/Scheduler.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <utility>

// The transfer rows that failed, as the client tells them to the log and the console: one
// rule for what a failure is (a row in the failed state; a row the user paused or stopped is
// none, whatever code it carries), and a mass failure kept to the size of a few hundred.
//
// The failures of a burst (each less than kQuiet after the one before) are told in full up to
// kMostInFull of them: their rows go to the log and their causes, in words, to the console.
// The rest are counted by kind and code, and one line on each says how many there were once
// the burst is over, and every kCountPeriod while it goes on; so tens of thousands of uploads
// failing at once leave the log its start and what came before, and the console readable.
// A failure already told (its row pushed again with the same code) is not told again, and a
// task that fails again with the same code within the burst (taken up again, by a Retry
// pressed at a user's pace or by the service) is counted with the rest: the log and the
// console hold its first failure in words, then how often it came back, at most a line a
// minute, whatever the pace.
//
// Time is the current scheduler's (tests move a fake clock). Main thread only.
class KVFailedTransfers
{
public:
    static constexpr qint64 kTaskFailedStatus = 4;
    // As many as the log itself writes of one burst's failures.
    static constexpr int kMostInFull = int(kv::BoundedLogFile::kMostFailures);
    static constexpr std::chrono::milliseconds kQuiet{5000};
    static constexpr std::chrono::milliseconds kCountPeriod{60000};

    // Where the lines go: the log's line of a failure, the console's line (without the
    // program's name).
    using Sink = std::function<void(const QString &line)>;
    // The words of a failure's cause, from its code and the row's folder.
    using Words = std::function<QString(qint64 code, const QString &folder)>;

    // Default sinks: the system log as failures, and standard error as "kvclient: …"; the
    // words are the client's own (KVFunctionTools::transferFailureText).
    KVFailedTransfers();
    KVFailedTransfers(Sink log, Sink console, Words words);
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
    // Says the counts held and ends the burst: the connection that carried it is gone, so the
    // next failure is told in full, however soon it comes.
    void endBurst();
    // Says the counts held and forgets the tasks told: the service that numbered them is gone.
    void forgetTasks();

private:
    using Key = std::pair<QString, qint64>; // kind in words, code
    void tick();
    void startBurstIfQuiet(std::chrono::milliseconds now);

    Sink m_log;
    Sink m_console;
    Words m_words;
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
    int m_inFull = 0;
    qint64 m_counted = 0;
    struct Count
    {
        qint64 count = 0;
        QString folder; // of its first row, for words that name one
    };
    std::map<Key, Count> m_counts;
    kv::TimerHandle m_timer;
};
