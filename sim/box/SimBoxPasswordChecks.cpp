/*
 * Checks passwords on a few worker threads and slows down repeated wrong ones. An attempt is first
 * admitted or refused under the book's lock, then queued in a lane; workers take one job per lane
 * in turn, run it and count the result. A right answer goes out at once, while a wrong one that
 * falls within an earlier wait is held and sent by the holder thread. submit(), check() and
 * await() are three ways into this path, and make() puts other work on the same workers. The
 * shared Book outlives the object while jobs or unsent answers still refer to it.
 */
#include "sim/box/SimBoxPasswordChecks.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QVariantMap>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>
#include <vector>

namespace kv::sim {

namespace {

QMutex g_gateMutex;
std::function<void()> g_gate;

// Copies the gate under the lock and calls it outside, so a gate that blocks a worker does not
// keep a test from setting or clearing it.
void passGate()
{
    std::function<void()> gate;
    {
        QMutexLocker locker(&g_gateMutex);
        gate = g_gate;
    }
    if (gate)
        gate();
}

// The wait goes into the data as a number as well, so a client need not read it out of the
// message.
HttpResponse refusal(int code, const QString &message, qint64 retryAfterSeconds)
{
    QVariantMap answer;
    answer.insert(QStringLiteral("error_code"), code);
    answer.insert(QStringLiteral("msg"), message);
    answer.insert(QStringLiteral("data"), QVariantMap{{QStringLiteral("retry_after"), retryAfterSeconds}});
    return HttpResponse::json(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact));
}

HttpResponse busy()
{
    return refusal(SimBoxPasswordChecks::kErrorBusy, QStringLiteral("the box is checking other passwords: try again in a moment"), 1);
}

} // namespace

namespace passwordbook {

using Outcome = SimBoxPasswordChecks::Outcome;
constexpr int kFreeWrongAttempts = SimBoxPasswordChecks::kFreeWrongAttempts;
constexpr int kLongestWaitSeconds = SimBoxPasswordChecks::kLongestWaitSeconds;
constexpr int kUnknownBooks = SimBoxPasswordChecks::kUnknownBooks;
constexpr int kMostAccounts = SimBoxPasswordChecks::kMostAccounts;
constexpr qsizetype kMostAccountBytes = SimBoxPasswordChecks::kMostAccountBytes;
constexpr int kMostUnderWay = SimBoxPasswordChecks::kMostUnderWay;
constexpr int kMostAtOnce = SimBoxPasswordChecks::kMostAtOnce;
constexpr int kWorkers = SimBoxPasswordChecks::kWorkers;

// The counts and queues behind the checks. Once the holder thread runs, they change only under
// `mutex`; attempts and callbacks run without it. roomFor(), admit() and pick() expect the caller
// to hold it.
struct Book
{
    // Attempts of one turn: one account's, all unknown names', or the new digests.
    struct Lane
    {
        std::deque<std::function<void()>> jobs;
        bool listed = false; // in `ready`
        bool unknown = false;
    };
    struct Entry
    {
        // Wrong answers in a row; a right one sets it back to 0.
        int wrong = 0;
        qint64 until = 0; // a wrong answer is held until this
        int open = 0;     // admitted and not yet answered
        std::shared_ptr<Lane> lane;
    };
    struct Held
    {
        // The entry's `until` as it was before this attempt raised it.
        qint64 due = 0;
        std::shared_ptr<Entry> entry;
        std::function<void(bool right)> done;
    };
    // An admitted attempt, before it is queued.
    struct Ticket
    {
        std::shared_ptr<Entry> entry;
        QString account; // empty for an unknown name
    };

    // Standard ones, not Qt's: the thread checker sees the lock a wait gives up inside them.
    std::mutex mutex;
    // Signalled when an answer is held, when the clock is replaced and when the checks stop, so
    // the holder looks again at how long to sleep.
    std::condition_variable heldChanged;
    std::function<qint64()> now;
    QHash<QString, std::shared_ptr<Entry>> accounts;
    // The sum of bytesOf() over the keys of `accounts`. Whatever inserts or removes an account has
    // to change it too, or roomFor() judges by a wrong total.
    qsizetype nameBytes = 0;
    // A fixed set of entries that unknown names share by hash, so made-up names never make the
    // book grow. Two names that meet in one entry share its count and its wait.
    std::array<std::shared_ptr<Entry>, kUnknownBooks> unknown;
    size_t seed = 0;
    std::shared_ptr<Lane> unknownLane = std::make_shared<Lane>();
    std::shared_ptr<Lane> makeLane = std::make_shared<Lane>();
    // Lanes with a job waiting, in order of turn. A lane is in here at most once, which `listed`
    // ensures.
    std::deque<std::shared_ptr<Lane>> ready;
    std::vector<Held> held;
    int runners = 0;
    int unknownRunning = 0;
    // Unknown names' attempts admitted and not yet tried to the end. One whose answer is held no
    // longer counts.
    int unknownUnderWay = 0;
    int making = 0;
    bool stopping = false;

    // How long an account waits after its `wrong`-th wrong attempt in a row.
    static qint64 waitMs(int wrong)
    {
        if (wrong < kFreeWrongAttempts)
            return 0;
        // The first wrong attempt past the free ones waits 1 s, the next 2 s, then 4 s and 8 s.
        // Six doublings, 64 s, is the most before the limit below applies, which also keeps the
        // shift small however long the row gets.
        const int doublings = std::min(wrong - kFreeWrongAttempts, 6);
        return std::min<qint64>(1000LL << doublings, kLongestWaitSeconds * 1000LL);
    }

    // Counts UTF-16 units of two bytes: "admin" is 10.
    static qsizetype bytesOf(const QString &account) { return account.size() * qsizetype(sizeof(QChar)); }

    // Room for one more account booked by name: the ones with nothing admitted whose wait is
    // over and no wrong attempt past the free ones are forgotten first, then any whose wait is
    // over.
    bool roomFor(const QString &account, qint64 at)
    {
        const auto fits = [&] {
            return accounts.size() < kMostAccounts && nameBytes + bytesOf(account) <= kMostAccountBytes;
        };
        if (fits())
            return true;
        for (const bool anyWrong : {false, true}) {
            for (auto it = accounts.begin(); it != accounts.end();) {
                const Entry &entry = *it.value();
                // An entry with an open attempt has to stay: the attempt would go on counting in
                // it while a new entry began at zero. The second pass also drops entries past the
                // free attempts, and those accounts start again from no wrong answers.
                if (entry.open == 0 && entry.until <= at && (anyWrong || entry.wrong < kFreeWrongAttempts)) {
                    nameBytes -= bytesOf(it.key());
                    it = accounts.erase(it);
                } else {
                    ++it;
                }
            }
            if (fits())
                return true;
        }
        return false;
    }

    // A refusal, or the attempt counted as admitted.
    std::variant<Outcome, Ticket> admit(const QString &account, bool known)
    {
        const qint64 at = now();
        std::shared_ptr<Entry> entry;
        if (!known) {
            // Unknown names have one limit for them all together, besides the one per entry below.
            if (unknownUnderWay >= kMostUnderWay)
                return Outcome{Outcome::Kind::Busy, 1};
            entry = unknown[qHash(account, seed) % kUnknownBooks];
        } else {
            entry = accounts.value(account);
            if (!entry) {
                if (!roomFor(account, at))
                    return Outcome{Outcome::Kind::Busy, 1};
                entry = std::make_shared<Entry>();
                entry->lane = std::make_shared<Lane>();
                accounts.insert(account, entry);
                nameBytes += bytesOf(account);
            }
        }
        // The wait is rounded up and is at least a second: 7200 ms left gives (7200 + 999) / 1000
        // = 8, and a wait already over gives 1.
        if (entry->open >= kMostAtOnce)
            return Outcome{Outcome::Kind::Slowed, std::max<qint64>(1, (entry->until - at + 999) / 1000)};
        // Lowered again in attemptJob() when the answer goes out, or in holdLoop() if it was held.
        ++entry->open;
        if (!known)
            ++unknownUnderWay;
        return Ticket{entry, known ? account : QString()};
    }

    // The next job in turn: the first listed lane that may run one, which goes to the back.
    std::function<void()> pick(bool *fromUnknown)
    {
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            // A copy of the pointer, since the erase below destroys the one in the queue. A lane
            // passed over keeps its place.
            const std::shared_ptr<Lane> lane = *it;
            // Unknown names never hold all the workers.
            if (lane->unknown && unknownRunning >= kWorkers - 1)
                continue;
            ready.erase(it);
            // A listed lane has at least one job: enqueue() lists it after adding one, and it is
            // unlisted here once empty.
            std::function<void()> job = std::move(lane->jobs.front());
            lane->jobs.pop_front();
            if (lane->jobs.empty())
                lane->listed = false;
            else
                ready.push_back(lane);
            *fromUnknown = lane->unknown;
            unknownRunning += lane->unknown ? 1 : 0;
            return job;
        }
        return {};
    }
};


// Queues `job` in `lane`'s turn and sees that a worker takes it.
void enqueue(const std::shared_ptr<QThreadPool> &workers, const std::shared_ptr<Book> &book,
             const std::shared_ptr<Book::Lane> &lane, std::function<void()> job)
{
    std::unique_lock<std::mutex> locker(book->mutex);
    lane->jobs.push_back(std::move(job));
    // However many jobs a lane has, it takes one place in the turn, so an account with many
    // attempts does not push back the others.
    if (!lane->listed) {
        lane->listed = true;
        book->ready.push_back(lane);
    }
    // With all workers going, one of them finds this job on its next round. While stopping, the
    // job stays in its lane for the destructor to drop.
    if (book->stopping || book->runners >= SimBoxPasswordChecks::kWorkers)
        return;
    ++book->runners;
    // A worker takes jobs in turn while there are any it may run, then leaves.
    workers->start([book] {
        for (;;) {
            bool fromUnknown = false;
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> locker(book->mutex);
                if (!book->stopping)
                    job = book->pick(&fromUnknown);
                // Looking for a job and leaving happen under one lock, so a job added meanwhile
                // either is seen here or finds the lower count and starts a worker.
                if (!job) {
                    --book->runners;
                    return;
                }
            }
            job();
            // Frees what the job captured before the lock is taken, as that may run a caller's own
            // destructors.
            job = nullptr;
            std::unique_lock<std::mutex> locker(book->mutex);
            book->unknownRunning -= fromUnknown ? 1 : 0;
        }
    });
}

// The work of an admitted attempt: tried, counted, and answered at once or held.
std::function<void()> attemptJob(const std::shared_ptr<Book> &book, Book::Ticket ticket, std::function<bool()> attempt,
                                 std::function<void(bool right)> done)
{
    return [book, ticket = std::move(ticket), attempt = std::move(attempt), done = std::move(done)] {
        passGate();
        // The slow part, run without the lock so that other attempts can be admitted and counted
        // meanwhile.
        const bool right = attempt();
        {
            std::unique_lock<std::mutex> locker(book->mutex);
            Book::Entry &entry = *ticket.entry;
            const qint64 at = book->now();
            if (ticket.account.isEmpty())
                --book->unknownUnderWay;
            if (right) {
                // A right answer is not held, even while a wait is on, and it clears the count and
                // the wait for the account.
                entry.wrong = 0;
                entry.until = 0;
                --entry.open;
                // Removes the entry once nothing else is open on it. The comparison leaves the
                // unknown names' entries alone: their tickets carry an empty account, and they are
                // not kept in `accounts`.
                if (entry.open == 0 && book->accounts.value(ticket.account) == ticket.entry) {
                    book->accounts.remove(ticket.account);
                    book->nameBytes -= Book::bytesOf(ticket.account);
                }
            } else {
                // Held until the wait the earlier wrong ones set is over; this one's own wait
                // holds the next.
                const qint64 due = entry.until;
                ++entry.wrong;
                // Say the attempt that earns 1 s ends at 10000: it is answered at once and sets
                // 11000. The next wrong one ends at 10200: it is held until 11000 and moves the
                // wait to 10200 + 2000 = 12200.
                entry.until = std::max(entry.until, at + Book::waitMs(entry.wrong));
                if (due > at) {
                    // The attempt stays open while it is held, so it still counts towards
                    // kMostAtOnce. holdLoop() lowers the count and calls `done`.
                    book->held.push_back({due, ticket.entry, done});
                    book->heldChanged.notify_all();
                    return;
                }
                --entry.open;
            }
        }
        // Called outside the lock, so the callback may take its time or start another check.
        done(right);
    };
}

} // namespace passwordbook

using passwordbook::attemptJob;
using passwordbook::enqueue;

SimBoxPasswordChecks::SimBoxPasswordChecks()
    : m_book(std::make_shared<Book>())
    , m_workers(std::make_shared<QThreadPool>())
{
    m_workers->setMaxThreadCount(kWorkers);
    m_workers->setObjectName(QStringLiteral("box password checks"));
    // A monotonic clock, so setting the system time neither ends a wait nor stretches it.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    m_book->now = [clock] { return clock->elapsed(); };
    m_book->seed = size_t(QRandomGenerator::system()->generate64());
    m_book->unknownLane->unknown = true;
    // The entries for unknown names share one lane, so together they get one turn where each known
    // account has its own.
    for (std::shared_ptr<Book::Entry> &entry : m_book->unknown) {
        entry = std::make_shared<Book::Entry>();
        entry->lane = m_book->unknownLane;
    }
    // Started last, because the loop reads the clock and the lists set up above.
    m_holder = std::thread([this] { holdLoop(); });
}

SimBoxPasswordChecks::~SimBoxPasswordChecks()
{
    {
        std::unique_lock<std::mutex> locker(m_book->mutex);
        // Set under the lock, so the holder cannot miss the signal between testing the flag and
        // going to sleep.
        m_book->stopping = true;
        m_book->heldChanged.notify_all();
    }
    // The holder ends first, then the workers finish the jobs they are in and take no more. After
    // that nothing of this object adds to the lists emptied below.
    m_holder.join();
    m_workers->waitForDone();
    // Dropped outside the lock: a caller that waits hears busy once its promise goes.
    std::vector<std::function<void()>> jobs;
    std::vector<Book::Held> held;
    {
        std::unique_lock<std::mutex> locker(m_book->mutex);
        for (const std::shared_ptr<Book::Lane> &lane : m_book->ready) {
            for (std::function<void()> &job : lane->jobs)
                jobs.push_back(std::move(job));
            // Queued jobs refer to the book and the book to its lanes; emptying them breaks that
            // circle so the book can be freed.
            lane->jobs.clear();
        }
        m_book->ready.clear();
        held.swap(m_book->held);
    }
}

// Sends held wrong answers when their time comes. Each round collects the ones due and the
// earliest time among the rest, then either calls the callbacks or sleeps. Waking early does no
// harm, as the list is gone through again.
void SimBoxPasswordChecks::holdLoop()
{
    Book &book = *m_book;
    std::unique_lock<std::mutex> locker(book.mutex);
    while (!book.stopping) {
        const qint64 at = book.now();
        std::vector<std::function<void(bool)>> due;
        qint64 next = -1;
        for (auto it = book.held.begin(); it != book.held.end();) {
            if (it->due <= at) {
                --it->entry->open;
                due.push_back(std::move(it->done));
                it = book.held.erase(it);
            } else {
                next = next < 0 ? it->due : std::min(next, it->due);
                ++it;
            }
        }
        if (!due.empty()) {
            // The callbacks run without the lock, so the list may have changed by the time it is
            // taken again. The loop therefore starts over instead of sleeping on an old `next`.
            locker.unlock();
            for (const auto &done : due)
                done(false);
            locker.lock();
            continue;
        }
        // With nothing held it sleeps until signalled. Otherwise it looks again after kHeldLookMs
        // at the latest, since a clock set by a test can jump ahead without a signal.
        if (next < 0)
            book.heldChanged.wait(locker);
        else
            book.heldChanged.wait_for(locker, std::chrono::milliseconds(std::min<qint64>(next - at, kHeldLookMs)));
    }
}

// The clock is called with the book's lock held, so it must not call back into the checks. Times
// already booked are kept and compared with the new clock.
void SimBoxPasswordChecks::setClockForTests(std::function<qint64()> nowMs)
{
    std::unique_lock<std::mutex> locker(m_book->mutex);
    m_book->now = std::move(nowMs);
    m_book->heldChanged.notify_all();
}

SimBoxPasswordChecks::Booked SimBoxPasswordChecks::bookedForTests() const
{
    std::unique_lock<std::mutex> locker(m_book->mutex);
    return {int(m_book->accounts.size()), m_book->nameBytes, int(m_book->held.size())};
}

// No value means the attempt was admitted, and `done` then runs on a worker or, for a held answer,
// on the holder thread. If a refusal is returned, neither function is called.
std::optional<SimBoxPasswordChecks::Outcome> SimBoxPasswordChecks::submit(const QString &account, bool known,
                                                                           std::function<bool()> attempt,
                                                                           std::function<void(bool right)> done)
{
    std::variant<Outcome, Book::Ticket> admitted;
    {
        std::unique_lock<std::mutex> locker(m_book->mutex);
        admitted = m_book->admit(account, known);
    }
    if (const Outcome *refused = std::get_if<Outcome>(&admitted))
        return *refused;
    Book::Ticket ticket = std::get<Book::Ticket>(std::move(admitted));
    // Taken out beforehand because the call below moves the ticket, and the order in which
    // arguments are evaluated is not fixed.
    const std::shared_ptr<Book::Lane> lane = ticket.entry->lane;
    enqueue(m_workers, m_book, lane, attemptJob(m_book, std::move(ticket), std::move(attempt), std::move(done)));
    return std::nullopt;
}

HttpResponse SimBoxPasswordChecks::check(const QString &account, bool known, std::function<bool()> attempt,
                                         std::function<HttpResponse(bool right)> then)
{
    // No account has such a name: nothing to try, nothing to book.
    if (account.size() > kMostNameChars)
        return then(false);
    std::variant<Outcome, Book::Ticket> admitted;
    {
        std::unique_lock<std::mutex> locker(m_book->mutex);
        // Admitted here and now, while the work is queued once the server starts the later answer.
        // The place is thus taken before any other request can claim it.
        admitted = m_book->admit(account, known);
    }
    if (const Outcome *refused = std::get_if<Outcome>(&admitted)) {
        if (refused->kind == Outcome::Kind::Busy)
            return busy();
        return refusal(kErrorSlowed,
                       QStringLiteral("too many wrong passwords for this account: try again in %1 s").arg(refused->retryAfterSeconds),
                       refused->retryAfterSeconds);
    }
    // Holds the workers and the book themselves rather than `this`, so the answer can be started
    // without reaching into this object.
    return HttpResponse::later([workers = m_workers, book = m_book, ticket = std::get<Book::Ticket>(std::move(admitted)),
                                attempt = std::move(attempt), then = std::move(then)](HttpResponse::Reply reply) {
        enqueue(workers, book, ticket.entry->lane,
                attemptJob(book, ticket, attempt, [then, reply](bool right) { reply(then(right)); }));
    });
}

// Blocks the calling thread until the answer is out, including the time a wrong one is held.
SimBoxPasswordChecks::Outcome SimBoxPasswordChecks::await(const QString &account, bool known, std::function<bool()> attempt)
{
    if (account.size() > kMostNameChars)
        return Outcome{Outcome::Kind::Wrong, 0};
    // The promise goes with the work: work dropped before it began, or an answer held when the
    // checks go, breaks it, and the caller hears busy rather than waiting for ever.
    auto promise = std::make_shared<std::promise<bool>>();
    // Fetched before the promise is moved into the callback, which then is its only owner.
    std::future<bool> outcome = promise->get_future();
    if (const std::optional<Outcome> refused =
            submit(account, known, std::move(attempt), [promise = std::move(promise)](bool right) { promise->set_value(right); }))
        return *refused;
    try {
        return Outcome{outcome.get() ? Outcome::Kind::Right : Outcome::Kind::Wrong, 0};
    } catch (const std::future_error &) {
        // Thrown when the promise was destroyed without a value, that is, when its work was
        // dropped.
        return Outcome{Outcome::Kind::Busy, 1};
    }
}

HttpResponse SimBoxPasswordChecks::make(std::function<HttpResponse()> work)
{
    const std::shared_ptr<Book> book = m_book;
    {
        std::unique_lock<std::mutex> locker(book->mutex);
        // A count of its own: many password attempts do not use up the places here, nor the other
        // way round.
        if (book->making >= kMostUnderWay)
            return busy();
        ++book->making;
    }
    return HttpResponse::later([workers = m_workers, book, work = std::move(work)](HttpResponse::Reply reply) {
        enqueue(workers, book, book->makeLane, [book, work, reply] {
            passGate();
            HttpResponse answer = work();
            {
                std::unique_lock<std::mutex> locker(book->mutex);
                // Lowered before the reply, so a client that asks again on getting its answer is
                // not refused on account of this one.
                --book->making;
            }
            reply(std::move(answer));
        });
    });
}

SimBoxPasswordChecks::GateForTests::GateForTests(std::function<void()> gate)
{
    QMutexLocker locker(&g_gateMutex);
    g_gate = std::move(gate);
}

// Clears the gate rather than bringing back an earlier one, so two of these should not overlap. A
// worker already inside the gate goes on with its own copy.
SimBoxPasswordChecks::GateForTests::~GateForTests()
{
    QMutexLocker locker(&g_gateMutex);
    g_gate = nullptr;
}

} // namespace kv::sim
