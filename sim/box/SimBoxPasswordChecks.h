#pragma once

#include "sim/common/SimHttpServer.h"

#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

namespace kv::sim {

namespace passwordbook {
struct Book;
}

// Where the box tries a password against its kept digest, and makes a digest of a new one: on
// workers of its own, never on the thread that answers the box's calls, since each digest takes
// about a second of a core and that thread answers every other call meanwhile.
//
// Wrong attempts for one account are slowed after a few, but a right one never waits for them:
// every attempt admitted is tried at its turn, and a right one is answered at once and forgives
// the account's wrong ones. What waits is the answer of a wrong one: once kFreeWrongAttempts were
// wrong, the answer of the next wrong one is held until the account's wait is over, a wait that
// doubles with each further wrong one up to kLongestWaitSeconds. An account has at most
// kMostAtOnce attempts admitted and not yet answered; past them the next is refused at once with
// kErrorSlowed and the seconds until the wait is over ("retry_after"). So a guesser gets at most
// kMostAtOnce guesses per wait, and one that sends its next guess once the last is answered
// holds one place of the account, never the place the right password takes.
//
// The workers take the accounts in turns (one attempt of each account that has one waiting, then
// the next round), so many accounts tried at once never hold one account's attempt back for more
// than a round. A name no account has is never booked by name: it is tried against a digest of
// nothing, at the cost of a real one, and counted in one of kUnknownBooks books chosen by a
// keyed hash of it, so its answers (wrong, then held, then refused) come as a real account's do
// and timing tells nothing of which accounts exist; these names share one turn and never hold
// more than one of the workers, with at most kMostUnderWay under way (past it kErrorBusy). A name
// longer than an account's may be (kMostNameChars) is answered wrong at once, booked nowhere.
// Digests of new passwords take a turn of their own, kMostUnderWay at once (past it kErrorBusy).
class SimBoxPasswordChecks
{
public:
    SimBoxPasswordChecks();
    // Drops attempts not begun and the answers held (their connections are gone with the box),
    // and waits for those under way.
    ~SimBoxPasswordChecks();
    SimBoxPasswordChecks(const SimBoxPasswordChecks &) = delete;
    SimBoxPasswordChecks &operator=(const SimBoxPasswordChecks &) = delete;

    // The answer of a call that tries `account`'s password: later, once `attempt` (which tries
    // it, true when right) ran on a worker and `then` made the answer from its outcome (on the
    // worker, or once a wrong one's wait is over); or a refusal (slowed, busy) at once. `known`
    // says whether an account of that name exists: when not, `attempt` must cost what a real
    // one costs and be false. `then` may make digests too (a new password, one remade at more
    // rounds): it runs on the worker.
    HttpResponse check(const QString &account, bool known, std::function<bool()> attempt,
                       std::function<HttpResponse(bool right)> then);
    // The answer of a call that makes a digest without trying a password (a password set): later,
    // `work` run on a worker; or kErrorBusy at once.
    HttpResponse make(std::function<HttpResponse()> work);

    // How a password tried for a caller that waits for it came out.
    struct Outcome
    {
        enum class Kind { Right, Wrong, Slowed, Busy };
        Kind kind = Kind::Busy;
        qint64 retryAfterSeconds = 0; // Slowed and Busy: when to try again
    };
    // As check(), for a caller whose answer is due only once it knows (the peer engine's
    // sign-in): `attempt` runs on a worker under the same book, and the calling thread only
    // waits for it (and for a wrong one's wait), taking no digest's time itself; a refusal
    // comes at once.
    Outcome await(const QString &account, bool known, std::function<bool()> attempt);

    static constexpr int kFreeWrongAttempts = 3;
    static constexpr int kLongestWaitSeconds = 60;
    static constexpr int kMostAtOnce = 4;
    static constexpr int kWorkers = 2;
    static constexpr int kMostUnderWay = 8;
    static constexpr qsizetype kMostNameChars = 255;
    static constexpr int kUnknownBooks = 64;
    // Accounts booked by name, and the bytes of their names: past them those with nothing
    // admitted and their wait over are forgotten, and a name still without room is busy.
    static constexpr int kMostAccounts = 128;
    static constexpr qsizetype kMostAccountBytes = 64 * 1024;
    static constexpr int kErrorSlowed = 10415; // "retry_after": seconds
    static constexpr int kErrorBusy = 10416;

    // The clock the waits are kept by, in milliseconds (a monotonic one unless a test sets one).
    // Held answers are looked at again at least every kHeldLookMs, so a test's clock moved on
    // releases them within that.
    void setClockForTests(std::function<qint64()> nowMs);
    static constexpr int kHeldLookMs = 20;
    // What the book holds by name (how many accounts, the bytes of their names), and how many
    // wrong answers are held.
    struct Booked
    {
        int accounts = 0;
        qsizetype nameBytes = 0;
        int held = 0;
    };
    Booked bookedForTests() const;

    // While one lives, every digest of these checks waits for `gate` on its worker before it
    // runs: a test holds one under way.
    class GateForTests
    {
    public:
        explicit GateForTests(std::function<void()> gate);
        ~GateForTests();
        GateForTests(const GateForTests &) = delete;
        GateForTests &operator=(const GateForTests &) = delete;
    };

private:
    using Book = passwordbook::Book;
    // A refusal at once, or nothing once the attempt was queued on a worker; `done` gets its
    // outcome (on a worker, or where a held answer is let go).
    std::optional<Outcome> submit(const QString &account, bool known, std::function<bool()> attempt,
                                  std::function<void(bool right)> done);
    void holdLoop();

    std::shared_ptr<Book> m_book;
    std::shared_ptr<QThreadPool> m_workers;
    std::thread m_holder;
};

} // namespace kv::sim
