#pragma once

#include "sim/common/SimHttpServer.h"

#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

namespace kv::sim {

// Where the box tries a password against its kept digest, and makes a digest of a new one: on
// workers of its own, never on the thread that answers the box's calls, since each digest takes
// about a second of a core and that thread answers every other call meanwhile.
//
// Wrong attempts for one account are slowed after a few: once kFreeWrongAttempts were wrong
// (or are under way beside the wrong ones), the next is refused at once with kErrorSlowed and
// the seconds it must wait ("retry_after"), a wait that doubles with each further wrong one up
// to kLongestWaitSeconds, so guessing costs the guesser time and the box no work. A right
// password forgives the account's wrong ones. Digests waiting or under way are bounded for the
// whole of what this checks (kMostUnderWay): past it a password is refused with kErrorBusy,
// so many accounts tried at once cannot queue the workers up for minutes either.
class SimBoxPasswordChecks
{
public:
    SimBoxPasswordChecks();
    // Drops digests not begun (their connections are gone with the box) and waits for those
    // under way.
    ~SimBoxPasswordChecks();
    SimBoxPasswordChecks(const SimBoxPasswordChecks &) = delete;
    SimBoxPasswordChecks &operator=(const SimBoxPasswordChecks &) = delete;

    // The answer of a call that tries `account`'s password: later, once `attempt` (which tries
    // it, true when right) ran on a worker and `then` made the answer there from its outcome;
    // or a refusal (slowed, busy) at once. `then` may make digests too (a new password, one
    // remade at more rounds): it runs on the worker.
    HttpResponse check(const QString &account, std::function<bool()> attempt, std::function<HttpResponse(bool right)> then);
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
    // waits for it, taking no digest's time itself; a refusal comes at once.
    Outcome await(const QString &account, std::function<bool()> attempt);

    static constexpr int kFreeWrongAttempts = 3;
    static constexpr int kLongestWaitSeconds = 60;
    static constexpr int kWorkers = 2;
    static constexpr int kMostUnderWay = 8;
    // Accounts with wrong attempts remembered; past it those whose wait is over are forgotten.
    static constexpr int kMostAccounts = 1024;
    static constexpr int kErrorSlowed = 10415; // "retry_after": seconds
    static constexpr int kErrorBusy = 10416;

    // The clock the waits are kept by, in milliseconds (a monotonic one unless a test sets one).
    void setClockForTests(std::function<qint64()> nowMs);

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
    struct Book;
    // A refusal at once, or nothing once `account`'s attempt is counted under way.
    std::optional<Outcome> admit(const QString &account);
    // Runs an admitted attempt on a worker and counts its outcome; `done` gets it there.
    static void run(const std::shared_ptr<QThreadPool> &workers, const std::shared_ptr<Book> &book,
                    const QString &account, std::function<bool()> attempt, std::function<void(bool right)> done);

    std::shared_ptr<Book> m_book;
    // Shared with the answers not yet begun, never with the work itself, so the last holder is
    // never one of its own workers.
    std::shared_ptr<QThreadPool> m_workers;
};

} // namespace kv::sim
