#include "sim/box/SimBoxPasswordChecks.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QVariantMap>

#include <algorithm>
#include <future>

namespace kv::sim {

namespace {

QMutex g_gateMutex;
std::function<void()> g_gate;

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

struct SimBoxPasswordChecks::Book
{
    struct Account
    {
        int wrong = 0;
        int underWay = 0;
        qint64 until = 0; // no attempt before this
    };

    QMutex mutex;
    QHash<QString, Account> accounts;
    int underWay = 0;
    std::function<qint64()> now;

    // How long an account waits after its `wrong`-th wrong attempt in a row.
    static qint64 waitMs(int wrong)
    {
        if (wrong < kFreeWrongAttempts)
            return 0;
        const int doublings = std::min(wrong - kFreeWrongAttempts, 6);
        return std::min<qint64>(1000LL << doublings, kLongestWaitSeconds * 1000LL);
    }

    // Room for one more account remembered: the ones with nothing under way whose wait is over
    // and no wrong attempt past the free ones are forgotten first, then any whose wait is over.
    bool roomFor(const QString &account, qint64 at)
    {
        if (accounts.contains(account) || accounts.size() < kMostAccounts)
            return true;
        accounts.removeIf([at](const auto &item) {
            return item.value().underWay == 0 && item.value().until <= at && item.value().wrong < kFreeWrongAttempts;
        });
        if (accounts.size() < kMostAccounts)
            return true;
        accounts.removeIf([at](const auto &item) { return item.value().underWay == 0 && item.value().until <= at; });
        return accounts.size() < kMostAccounts;
    }
};

SimBoxPasswordChecks::SimBoxPasswordChecks()
    : m_book(std::make_shared<Book>())
    , m_workers(std::make_shared<QThreadPool>())
{
    m_workers->setMaxThreadCount(kWorkers);
    m_workers->setObjectName(QStringLiteral("box password checks"));
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    m_book->now = [clock] { return clock->elapsed(); };
}

SimBoxPasswordChecks::~SimBoxPasswordChecks()
{
    m_workers->clear();
    m_workers->waitForDone();
}

void SimBoxPasswordChecks::setClockForTests(std::function<qint64()> nowMs)
{
    QMutexLocker locker(&m_book->mutex);
    m_book->now = std::move(nowMs);
}

std::optional<SimBoxPasswordChecks::Outcome> SimBoxPasswordChecks::admit(const QString &account)
{
    QMutexLocker locker(&m_book->mutex);
    const qint64 at = m_book->now();
    if (!m_book->roomFor(account, at))
        return Outcome{Outcome::Kind::Busy, 1};
    Book::Account &entry = m_book->accounts[account];
    // After the free wrong attempts, one at a time and only once the wait is over.
    const bool slowed = entry.wrong < kFreeWrongAttempts ? entry.wrong + entry.underWay >= kFreeWrongAttempts
                                                         : entry.underWay > 0 || entry.until > at;
    if (slowed)
        return Outcome{Outcome::Kind::Slowed, std::max<qint64>(1, (entry.until - at + 999) / 1000)};
    if (m_book->underWay >= kMostUnderWay) {
        if (entry.wrong == 0 && entry.underWay == 0)
            m_book->accounts.remove(account);
        return Outcome{Outcome::Kind::Busy, 1};
    }
    ++entry.underWay;
    ++m_book->underWay;
    return std::nullopt;
}

void SimBoxPasswordChecks::run(const std::shared_ptr<QThreadPool> &workers, const std::shared_ptr<Book> &book,
                               const QString &account, std::function<bool()> attempt,
                               std::function<void(bool right)> done)
{
    workers->start([book, account, attempt = std::move(attempt), done = std::move(done)] {
        passGate();
        const bool right = attempt();
        {
            QMutexLocker locker(&book->mutex);
            --book->underWay;
            Book::Account &entry = book->accounts[account];
            --entry.underWay;
            if (right) {
                entry.wrong = 0;
                entry.until = 0;
                if (entry.underWay == 0)
                    book->accounts.remove(account);
            } else {
                ++entry.wrong;
                entry.until = std::max(entry.until, book->now() + Book::waitMs(entry.wrong));
            }
        }
        done(right);
    });
}

HttpResponse SimBoxPasswordChecks::check(const QString &account, std::function<bool()> attempt,
                                         std::function<HttpResponse(bool right)> then)
{
    if (const std::optional<Outcome> refused = admit(account)) {
        if (refused->kind == Outcome::Kind::Busy)
            return busy();
        return refusal(kErrorSlowed,
                       QStringLiteral("too many wrong passwords for this account: try again in %1 s").arg(refused->retryAfterSeconds),
                       refused->retryAfterSeconds);
    }
    return HttpResponse::later([workers = m_workers, book = m_book, account, attempt = std::move(attempt),
                                then = std::move(then)](HttpResponse::Reply reply) {
        run(workers, book, account, attempt, [then, reply](bool right) { reply(then(right)); });
    });
}

SimBoxPasswordChecks::Outcome SimBoxPasswordChecks::await(const QString &account, std::function<bool()> attempt)
{
    if (const std::optional<Outcome> refused = admit(account))
        return *refused;
    // The promise goes with the work: work dropped before it began (the checks going) breaks
    // it, and the caller hears busy rather than waiting for ever.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = promise->get_future();
    run(m_workers, m_book, account, std::move(attempt),
        [promise = std::move(promise)](bool right) { promise->set_value(right); });
    try {
        return Outcome{outcome.get() ? Outcome::Kind::Right : Outcome::Kind::Wrong, 0};
    } catch (const std::future_error &) {
        return Outcome{Outcome::Kind::Busy, 1};
    }
}

HttpResponse SimBoxPasswordChecks::make(std::function<HttpResponse()> work)
{
    const std::shared_ptr<Book> book = m_book;
    {
        QMutexLocker locker(&book->mutex);
        if (book->underWay >= kMostUnderWay)
            return busy();
        ++book->underWay;
    }
    return HttpResponse::later([workers = m_workers, book, work = std::move(work)](HttpResponse::Reply reply) {
        workers->start([book, work, reply] {
            passGate();
            HttpResponse answer = work();
            {
                QMutexLocker locker(&book->mutex);
                --book->underWay;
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

SimBoxPasswordChecks::GateForTests::~GateForTests()
{
    QMutexLocker locker(&g_gateMutex);
    g_gate = nullptr;
}

} // namespace kv::sim
