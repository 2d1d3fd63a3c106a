#include "app/device/KVFailedTransfers.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/HeldFailures.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"

#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A task's kind as the service numbers it ("type"), in words for the count lines.
QString kindOf(const QVariantMap &row)
{
    switch (kv::objc::integerValue(row.value(QStringLiteral("type")))) {
    case 0:
        return QStringLiteral("download");
    case 1:
        return QStringLiteral("upload");
    case 3:
        return QStringLiteral("copy");
    case 4:
        return QStringLiteral("move");
    default:
        return QStringLiteral("transfer");
    }
}

QString countOf(qint64 count, const QString &kind)
{
    if (count == 1)
        return QStringLiteral("1 ") + kind;
    return QString::number(count) + u' ' + (kind == QLatin1String("copy") ? QStringLiteral("copies") : kind + u's');
}

} // namespace

KVFailedTransfers::KVFailedTransfers()
    : KVFailedTransfers([](const QString &line) { kv::SystemLog::writeFailure(line); },
                        [](const QString &line) { QTextStream(stderr) << "kvclient: " << line << Qt::endl; },
                        [](qint64 code, const QString &folder) {
                            return KVFunctionTools::shareFunctionTools()->transferFailureText(code, folder);
                        },
                        [this](const QString &line) { kv::HeldFailures::hold(this, line); })
{
}

KVFailedTransfers::KVFailedTransfers(Sink log, Sink console, Words words, Sink hold)
    : m_log(std::move(log))
    , m_console(std::move(console))
    , m_words(std::move(words))
    , m_hold(std::move(hold))
{
    if (!m_hold)
        m_hold = [](const QString &) {};
}

KVFailedTransfers::~KVFailedTransfers()
{
    flush();
}

bool KVFailedTransfers::isFailure(const QVariantMap &row)
{
    // The state alone decides: a paused or stopped row carries the code of its stop (10313),
    // and a waiting one may still carry the code of its last failure.
    return kv::objc::integerValue(row.value(QStringLiteral("status"))) == kTaskFailedStatus;
}

void KVFailedTransfers::startBurstIfQuiet(std::chrono::milliseconds now)
{
    if (m_lastFailure.count() < 0 || now - m_lastFailure < kQuiet)
        return;
    m_failedInBurst.clear();
    sayCountIfDue(now);
}

bool KVFailedTransfers::mayTellInFull(std::chrono::milliseconds now) const
{
    return m_toldInFull.size() < size_t(kMostInFull) || now - m_toldInFull.front() >= kCountPeriod;
}

void KVFailedTransfers::sayCountIfDue(std::chrono::milliseconds now)
{
    if (m_counted == 0)
        return;
    const bool paused = now - m_lastFailure >= kQuiet;
    const bool heldLong = now - m_countingSince >= kCountPeriod;
    const bool spaced = m_countSaid.count() < 0 || now - m_countSaid >= kCountPeriod;
    if ((paused || heldLong) && spaced) {
        flush();
        m_countSaid = now;
    }
}

bool KVFailedTransfers::take(const QVariantMap &row)
{
    const qint64 id = kv::objc::integerValue(row.value(QStringLiteral("id")));
    if (!isFailure(row)) {
        m_told.remove(id);
        return false;
    }
    const qint64 code = kv::objc::integerValue(row.value(QStringLiteral("err_no")));
    const auto told = m_told.constFind(id);
    if (told != m_told.cend() && told->code == code) {
        // Its row again: the log folds repeats of what it wrote; one that was counted has its
        // repeats left out with it. A row pushed again is no new failure, so it neither starts
        // nor prolongs a burst.
        return told->inFull;
    }
    const std::chrono::milliseconds now = kv::Scheduler::current().now();
    startBurstIfQuiet(now);
    m_lastFailure = now;
    // The same task failing for the same cause again within the burst says nothing new: it is
    // counted, so a failure retried every second costs the log a line a minute, not one a try.
    const bool again = m_failedInBurst.contains({id, code});
    m_failedInBurst.insert({id, code});
    // A few a minute in full, however many fail: what failed and why is told by them and by
    // the counts, and the rest would only bury the log and the console.
    const bool inFull = !again && mayTellInFull(now);
    m_told.insert(id, Told{code, inFull});
    if (inFull) {
        m_toldInFull.push_back(now);
        if (m_toldInFull.size() > size_t(kMostInFull))
            m_toldInFull.pop_front();
        m_console(kv::objc::stringValue(row.value(QStringLiteral("task_name"))) + QStringLiteral(": ")
                  + m_words(code, kv::objc::stringValue(row.value(QStringLiteral("des")))));
        return true;
    }
    if (m_counted == 0)
        m_countingSince = now;
    ++m_counted;
    Count &count = m_counts[{kindOf(row), code}];
    if (count.count++ == 0)
        count.folder = kv::objc::stringValue(row.value(QStringLiteral("des")));
    // Held where the end of the process finds it: it may come before the count is said.
    m_hold(countLine());
    sayCountIfDue(now);
    // The count is said once the failures pause, though no further row comes to say it.
    if (!m_timer.isScheduled())
        m_timer = kv::Timers::every(1s, [this] { tick(); });
    return false;
}

void KVFailedTransfers::tick()
{
    const std::chrono::milliseconds now = kv::Scheduler::current().now();
    const bool paused = now - m_lastFailure >= kQuiet;
    if (paused)
        m_failedInBurst.clear();
    sayCountIfDue(now);
    if (paused && m_counted == 0)
        m_timer.cancel();
}

namespace {

// The counts the most first; a tie by kind and code, so a line is the same for the same counts.
template<typename Counts>
auto mostFirst(const Counts &counts)
{
    std::vector<std::pair<typename Counts::key_type, typename Counts::mapped_type>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.second.count > b.second.count; });
    return sorted;
}

QString moreOf(qint64 counted)
{
    return QString::number(counted)
           + (counted == 1 ? QStringLiteral(" more transfer failed") : QStringLiteral(" more transfers failed"));
}

} // namespace

QString KVFailedTransfers::countLine() const
{
    QStringList logged;
    for (const auto &[key, count] : mostFirst(m_counts))
        logged << countOf(count.count, key.first) + QStringLiteral(" with ") + QString::number(key.second);
    return moreOf(m_counted) + QStringLiteral(", counted rather than written one by one: ")
           + logged.join(QStringLiteral(", "));
}

void KVFailedTransfers::flush()
{
    if (m_counted == 0)
        return;
    QStringList said;
    for (const auto &[key, count] : mostFirst(m_counts))
        said << countOf(count.count, key.first) + QStringLiteral(": ") + m_words(key.second, count.folder);
    m_log(countLine());
    m_hold(QString());
    m_console(moreOf(m_counted) + QStringLiteral(": ") + said.join(QStringLiteral("; ")));
    m_counted = 0;
    m_counts.clear();
}

void KVFailedTransfers::endBurst()
{
    if (m_counted > 0) {
        flush();
        m_countSaid = kv::Scheduler::current().now();
    }
    m_failedInBurst.clear();
    m_lastFailure = std::chrono::milliseconds{-1};
    m_timer.cancel();
}

void KVFailedTransfers::forgetTasks()
{
    endBurst();
    // The service numbers its tasks from 1 again each time it starts: a task of the next
    // start is no repeat of one told now.
    m_told.clear();
    m_toldInFull.clear();
}
