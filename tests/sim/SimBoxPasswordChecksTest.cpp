// A password is tried against its slow digest off the thread that answers the box's calls, so
// the box answers everything else meanwhile; wrong attempts for one account are slowed after a
// few (their answers held, and past a few at once refused with the wait in words), while a right
// one is tried at once whatever a guesser sends; the workers take the accounts in turns; a name no
// account has costs a digest and is never booked, one longer than an account's is refused before
// anything; and the encrypted space's digest of fewer rounds is made again at its next right
// password and still opens the space after a restart. A sign-in through the peer engine is
// checked the same way, on the same workers.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/box/SimBoxStore.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/SeededProperty.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace simboxpasswordchecks {
namespace {

using kv::sim::HttpResponse;
using kv::sim::SimBox;
using kv::sim::SimBoxEncryptSpace;
using kv::sim::SimBoxPasswordChecks;
using kv::sim::SimBoxState;
using kv::sim::SimPeerEngine;

constexpr int kWrong = SimBoxEncryptSpace::kErrorPassword;
constexpr int kSlowed = SimBoxPasswordChecks::kErrorSlowed;
constexpr int kBusy = SimBoxPasswordChecks::kErrorBusy;

// A started box with its encrypted space open, and its REST interface over HTTP.
class BoxOverHttp
{
public:
    explicit BoxOverHttp(const QString &folder)
        : box(folder + QStringLiteral("/box-storage"))
    {
        box.setSourceToken(QStringLiteral("kid-1"));
    }

    // A call under way: "/v1/efs/space/login" reaches "/cloud/v1/efs/space?opt=login".
    QNetworkReply *post(const QString &operation, QJsonObject body)
    {
        body.insert(QStringLiteral("kid"), box.sourceToken());
        const qsizetype slash = operation.lastIndexOf(u'/');
        QNetworkRequest request{QUrl(box.http().baseUrl() + QStringLiteral("/cloud") + operation.left(slash)
                                     + QStringLiteral("?opt=") + operation.mid(slash + 1))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    // The answer of a call, once it came.
    static QJsonObject answer(QNetworkReply *reply)
    {
        EXPECT_TRUE(kv::test::waitUntil([reply] { return reply->isFinished(); }, 20000)) << "no answer";
        return QJsonDocument::fromJson(reply->readAll()).object();
    }
    QJsonObject call(const QString &operation, const QJsonObject &body) { return answer(post(operation, body)); }
    QJsonObject login(const QString &plainPassword)
    {
        return call(QStringLiteral("/v1/efs/space/login"), {{QStringLiteral("pwd"), SimBoxEncryptSpace::encryptedPassword(plainPassword)}});
    }
    QStringList spaceNames()
    {
        const QJsonObject listed = call(QStringLiteral("/v1/efs/file/querydir"), {{QStringLiteral("path"), QStringLiteral("/")},
                                                                                   {QStringLiteral("offset"), 0},
                                                                                   {QStringLiteral("len"), 100},
                                                                                   {QStringLiteral("sort_type"), 0}});
        QStringList names;
        for (const QJsonValue &row : listed.value(QStringLiteral("data")).toObject().value(QStringLiteral("file_list")).toArray())
            names << row.toObject().value(QStringLiteral("name")).toString();
        return names;
    }

    SimBox box;
    QNetworkAccessManager network;
};

int code(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("error_code")).toInt(-1);
}

TEST(SimBoxPasswordChecks, WhileAPasswordIsTriedTheBoxAnswersItsOtherCallsAndSlowsTheRest)
{
    const SimBoxState::FewerRoundsForTests fewerRounds(1000);
    std::atomic<int> held{0};
    QSemaphore letGo;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    BoxOverHttp http(folder.path());
    ASSERT_TRUE(http.box.start());
    http.box.encryptSpace().openWithPassword(QStringLiteral("right"));

    // Every digest waits on its worker until the test lets it go.
    auto gate = std::make_unique<SimBoxPasswordChecks::GateForTests>([&] {
        ++held;
        letGo.acquire();
    });
    constexpr int kAttempts = 8;
    QList<QNetworkReply *> attempts;
    for (int i = 0; i < kAttempts; ++i)
        attempts << http.post(QStringLiteral("/v1/efs/space/login"),
                              {{QStringLiteral("pwd"), SimBoxEncryptSpace::encryptedPassword(QStringLiteral("wrong %1").arg(i))}});
    ASSERT_TRUE(kv::test::waitUntil([&] { return held.load() > 0; })) << "no digest began";

    // A digest is under way: the box answers a call beside it, and the attempts past those the
    // account takes at once at once, each told to wait and for how long.
    QNetworkReply *status = http.post(QStringLiteral("/v1/efs/space/get"), {});
    const bool statusAnswered = kv::test::waitUntil([&] { return status->isFinished(); }, 10000);
    const bool slowedAnswered = kv::test::waitUntil([&] {
        return std::count_if(attempts.cbegin(), attempts.cend(), [](QNetworkReply *reply) { return reply->isFinished(); })
               >= kAttempts - SimBoxPasswordChecks::kMostAtOnce;
    }, 10000);
    letGo.release(kAttempts);
    gate.reset();
    letGo.release(kAttempts);
    ASSERT_TRUE(statusAnswered) << "the box did not answer while a password was tried";
    EXPECT_EQ(code(BoxOverHttp::answer(status)), 0);
    EXPECT_TRUE(slowedAnswered) << "the attempts past those an account takes at once were not refused at once";

    int wrong = 0;
    int slowed = 0;
    for (QNetworkReply *reply : attempts) {
        const QJsonObject answer = BoxOverHttp::answer(reply);
        if (code(answer) == kWrong) {
            ++wrong;
        } else {
            ++slowed;
            EXPECT_EQ(code(answer), kSlowed);
            EXPECT_GE(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("retry_after")).toInt(), 1);
            EXPECT_TRUE(answer.value(QStringLiteral("msg")).toString().contains(QLatin1String("try again in"))) << answer.value(QStringLiteral("msg")).toString().toStdString();
        }
    }
    EXPECT_EQ(wrong, SimBoxPasswordChecks::kMostAtOnce);
    EXPECT_EQ(slowed, kAttempts - SimBoxPasswordChecks::kMostAtOnce);
}

// Attempts begun through the checks' REST form, their answers gathered as they come: some at
// once, some from a worker, some only once the checks' clock is past their wait.
class Tries
{
public:
    explicit Tries(SimBoxPasswordChecks &checks)
        : m_checks(checks)
    {
    }

    // Begins an attempt of `account`'s password, right or wrong; its number.
    int begin(const QString &account, bool right, bool known = true)
    {
        const std::shared_ptr<Shared> shared = m_shared;
        int index = 0;
        {
            QMutexLocker locker(&shared->mutex);
            index = shared->begun++;
        }
        HttpResponse response = m_checks.check(
            account, known,
            [shared, account, right] {
                QMutexLocker locker(&shared->mutex);
                shared->tried << account;
                return right;
            },
            [](bool ok) { return SimBox::errorAnswer(ok ? 0 : kWrong, QStringLiteral("answered")); });
        const auto keep = [shared, index](const QByteArray &body) {
            QMutexLocker locker(&shared->mutex);
            shared->answers[index] = QJsonDocument::fromJson(body).object();
        };
        if (response.deferred)
            response.deferred([keep](HttpResponse later) { keep(later.body); });
        else
            keep(response.body);
        return index;
    }
    bool answered(int index) const
    {
        QMutexLocker locker(&m_shared->mutex);
        return m_shared->answers.count(index) > 0;
    }
    // The attempt's answer, once it came.
    QJsonObject wait(int index) const
    {
        EXPECT_TRUE(kv::test::waitUntil([&] { return answered(index); }, 20000)) << "attempt " << index << " got no answer";
        QMutexLocker locker(&m_shared->mutex);
        return m_shared->answers[index];
    }
    // The accounts whose passwords were tried, in the order the workers tried them.
    QStringList tried() const
    {
        QMutexLocker locker(&m_shared->mutex);
        return m_shared->tried;
    }

private:
    struct Shared
    {
        QMutex mutex;
        int begun = 0;
        std::map<int, QJsonObject> answers;
        QStringList tried;
    };
    SimBoxPasswordChecks &m_checks;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

int retryAfter(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("retry_after")).toInt();
}

// Long enough for the checks to let a held answer go, had they wrongly done so.
void letTheHolderLook()
{
    QThread::msleep(5 * SimBoxPasswordChecks::kHeldLookMs);
}

// The schedule, by the checks' own clock: free wrong attempts, then wrong ones told only once a
// wait that doubles is over, kMostAtOnce of them at once and the next refused with the seconds;
// a right password is tried and answered at once whatever the wait, and forgives the wrong ones.
TEST(SimBoxPasswordChecks, ARightPasswordIsTriedAtOnceWhileWrongOnesWaitLongerEachTime)
{
    SimBoxPasswordChecks checks;
    std::atomic<qint64> now{0};
    checks.setClockForTests([&now] { return now.load(); });
    Tries tries(checks);
    const QString ann = QStringLiteral("ann");
    const auto heldAre = [&](int count) {
        return kv::test::waitUntil([&] { return checks.bookedForTests().held == count; }, 20000);
    };

    for (int i = 0; i < SimBoxPasswordChecks::kFreeWrongAttempts; ++i)
        EXPECT_EQ(code(tries.wait(tries.begin(ann, false))), kWrong);
    // The third one's wait runs: a right password is tried all the same, and forgives them.
    EXPECT_EQ(code(tries.wait(tries.begin(ann, true))), 0);
    for (int i = 0; i < SimBoxPasswordChecks::kFreeWrongAttempts; ++i)
        EXPECT_EQ(code(tries.wait(tries.begin(ann, false))), kWrong);

    // The next wrong one is tried, but told only once the wait is over; another account's are
    // not held by it.
    const int fourth = tries.begin(ann, false);
    ASSERT_TRUE(heldAre(1));
    EXPECT_EQ(code(tries.wait(tries.begin(QStringLiteral("bob"), false))), kWrong);
    now = 999;
    letTheHolderLook();
    EXPECT_FALSE(tries.answered(fourth)) << "a wrong answer was let go before its wait was over";
    now = 1000;
    EXPECT_EQ(code(tries.wait(fourth)), kWrong);

    // Its own wait (2 s from 0) holds the next ones, kMostAtOnce at once, each held until the
    // wait the one before set (2, 5, 9 and 17 s); the one past them is refused at once, right
    // or not, with the seconds of the longest.
    std::vector<int> held;
    for (int i = 0; i < SimBoxPasswordChecks::kMostAtOnce; ++i)
        held.push_back(tries.begin(ann, false));
    ASSERT_TRUE(heldAre(SimBoxPasswordChecks::kMostAtOnce));
    const qsizetype triedBefore = tries.tried().size();
    const QJsonObject refused = tries.wait(tries.begin(ann, true));
    EXPECT_EQ(code(refused), kSlowed);
    EXPECT_EQ(retryAfter(refused), 32) << "the fifth to eighth wrong ones wait 4, 8, 16 and 32 s";
    EXPECT_TRUE(refused.value(QStringLiteral("msg")).toString().endsWith(QStringLiteral("try again in 32 s")));
    EXPECT_EQ(tries.tried().size(), triedBefore) << "a refused attempt was tried";
    now = 1999;
    letTheHolderLook();
    for (const int one : held)
        EXPECT_FALSE(tries.answered(one));
    now = 17000;
    for (const int one : held)
        EXPECT_EQ(code(tries.wait(one)), kWrong);
    // The right one is tried while the wait of 32 s runs, and forgives.
    EXPECT_EQ(code(tries.wait(tries.begin(ann, true))), 0);
    EXPECT_EQ(code(tries.wait(tries.begin(ann, false))), kWrong);

    // The wait stops doubling at its longest.
    for (int i = 0; i < 12; ++i) {
        now += SimBoxPasswordChecks::kLongestWaitSeconds * 1000;
        EXPECT_EQ(code(tries.wait(tries.begin(ann, false))), kWrong);
    }
    for (int i = 0; i < SimBoxPasswordChecks::kMostAtOnce; ++i)
        tries.begin(ann, false);
    ASSERT_TRUE(heldAre(SimBoxPasswordChecks::kMostAtOnce));
    EXPECT_EQ(retryAfter(tries.wait(tries.begin(ann, true))), SimBoxPasswordChecks::kLongestWaitSeconds);
}

// For any schedule of a guesser of the user's own account (who sends a wrong password whenever
// fewer than it keeps waiting are, at any moment of the checks' clock, so also the moment a wait
// is over), of wrong attempts for other accounts, and of made-up names: the user's right
// password, sent at any moment, is tried and accepted at its first try, the clock not moving.
TEST(SimBoxPasswordChecksProperty, TheRightPasswordIsAcceptedAtItsFirstTryWhateverAGuesserAndMadeUpNamesSend)
{
    enum class Kind { Advance, Guess, OtherAccounts, MadeUpNames, User };
    struct Step
    {
        Kind kind = Kind::Advance;
        int amount = 0;
    };
    const auto property = [] {
        // The guesser keeps fewer attempts waiting than an account takes at once.
        const int keeps = *rc::gen::element(1, 2, SimBoxPasswordChecks::kMostAtOnce - 1);
        const auto steps = *rc::gen::resize(
            40, rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
                    rc::gen::set(&Step::kind, rc::gen::element(Kind::Advance, Kind::Advance, Kind::Guess, Kind::Guess,
                                                               Kind::OtherAccounts, Kind::MadeUpNames, Kind::User)),
                    rc::gen::set(&Step::amount, rc::gen::element(0, 1, 3, 999, 1000, 4000, 60000)))));
        SimBoxPasswordChecks checks;
        std::atomic<qint64> now{0};
        checks.setClockForTests([&now] { return now.load(); });
        Tries tries(checks);
        const QString ann = QStringLiteral("ann");
        std::vector<int> guesses;
        int madeUp = 0;
        for (const Step &step : steps) {
            switch (step.kind) {
            case Kind::Advance:
                now += step.amount;
                break;
            case Kind::Guess: {
                const auto waiting = std::count_if(guesses.cbegin(), guesses.cend(), [&](int one) { return !tries.answered(one); });
                if (waiting < keeps)
                    guesses.push_back(tries.begin(ann, false));
                break;
            }
            case Kind::OtherAccounts:
                // Twelve accounts, each as many attempts as it takes at once and more.
                for (int i = 0; i < 12 * (SimBoxPasswordChecks::kMostAtOnce + 1); ++i)
                    tries.begin(QStringLiteral("account %1").arg(i % 12), false);
                break;
            case Kind::MadeUpNames:
                for (int i = 0; i < 64 + step.amount % 1024; ++i)
                    tries.begin(QStringLiteral("made-up %1").arg(madeUp++), false, false);
                break;
            case Kind::User: {
                const QJsonObject answer = tries.wait(tries.begin(ann, true));
                RC_ASSERT(code(answer) == 0);
                break;
            }
            }
        }
        RC_ASSERT(checks.bookedForTests().accounts <= 13);
    };
    kv::test::checkProperty("SimBoxPasswordChecksProperty/TheRightPasswordIsAcceptedAtItsFirstTryWhateverAGuesserAndMadeUpNamesSend",
                            property, kv::test::propertyParams(30));
}

// The workers take the accounts in turns: whatever is queued for other accounts and made-up
// names before it, the user's right password (behind one guess of its own account) is tried
// within two rounds of the accounts; and made-up names never hold both workers, so a real
// account's attempt begins beside them at once.
TEST(SimBoxPasswordChecks, TheWorkersTakeAccountsInTurnsAndMadeUpNamesNeverHoldThemAll)
{
    std::atomic<int> held{0};
    QSemaphore letGo;
    SimBoxPasswordChecks checks;
    Tries tries(checks);
    auto gate = std::make_unique<SimBoxPasswordChecks::GateForTests>([&] {
        ++held;
        letGo.acquire();
    });
    for (int i = 0; i < SimBoxPasswordChecks::kMostUnderWay; ++i)
        tries.begin(QStringLiteral("made-up %1").arg(i), false, false);
    ASSERT_TRUE(kv::test::waitUntil([&] { return held.load() == 1; }));
    letTheHolderLook();
    EXPECT_EQ(held.load(), 1) << "made-up names held both workers";
    // Past those under way, a made-up name is busy; a real account is not.
    EXPECT_EQ(code(tries.wait(tries.begin(QStringLiteral("made-up, one more"), false, false))), kBusy);
    constexpr int kOthers = 12;
    for (int round = 0; round < SimBoxPasswordChecks::kMostAtOnce; ++round) {
        for (int i = 0; i < kOthers; ++i)
            tries.begin(QStringLiteral("account %1").arg(i), false);
    }
    ASSERT_TRUE(kv::test::waitUntil([&] { return held.load() == 2; })) << "no real account's attempt began beside made-up names";
    tries.begin(QStringLiteral("ann"), false);
    const int right = tries.begin(QStringLiteral("ann"), true);
    gate.reset();
    letGo.release(1000);
    EXPECT_EQ(code(tries.wait(right)), 0);
    const QStringList tried = tries.tried();
    // Accounts with attempts: the others, made-up names (one turn for all) and ann.
    constexpr int kRound = kOthers + 2;
    const qsizetype at = tried.lastIndexOf(QStringLiteral("ann"));
    EXPECT_LE(at, 2 + 2 * kRound) << "tried before the right password: " << tried.mid(0, at).join(u',').toStdString();
}

// A password held as it was set (the box's first account's, one set in this run, none at all) is
// tried through a digest of it as a kept one is: after the digest of the password itself is made
// once, every attempt costs one digest whatever it sends, so no answer's time tells how far a
// guess matched; what is accepted is what was before, and nothing else, a guess one character
// off included.
TEST(SimBoxPasswordChecks, APasswordHeldAsItWasSetIsTriedThroughADigestAsAKeptOneIs)
{
    const SimBoxState::FewerRoundsForTests fewerRounds(1000);
    auto state = std::make_shared<SimBoxState>();
    QList<SimBoxState::Account> accounts = state->accounts();
    ASSERT_EQ(accounts.size(), 1);
    ASSERT_FALSE(accounts[0].password.isEmpty()) << "the first account's password is no longer held as it was set";
    const QString first = accounts[0].password;
    SimBoxState::Account none = accounts[0];
    none.userId = 2;
    none.userName = QStringLiteral("none");
    none.password.clear();
    none.passwordDigest.clear();
    none.isAdmin = false;
    SimBoxState::Account later = none;
    later.userId = 3;
    later.userName = QStringLiteral("later");
    accounts << none << later;
    ASSERT_TRUE(state->setAccounts(accounts));
    ASSERT_TRUE(state->setPassword(QStringLiteral("later"), QStringLiteral("set in this run")));

    struct Attempt
    {
        QString user;
        QString password;
        bool accepted;
    };
    const QString admin = accounts[0].userName;
    const Attempt attempts[] = {
        {admin, first, true},
        {admin, first.chopped(1), false},
        {admin, first + u'x', false},
        {admin, first.chopped(1) + QChar(first.back().unicode() + 1), false},
        {admin, first.toUpper(), false},
        {admin, QString(), false},
        {QStringLiteral("later"), QStringLiteral("set in this run"), true},
        {QStringLiteral("later"), QStringLiteral("set in this ru"), false},
        {QStringLiteral("later"), QStringLiteral("set in this run "), false},
        {QStringLiteral("none"), QString(), true},
        {QStringLiteral("none"), QStringLiteral(" "), false},
    };
    // The digest of each account's own password is made at its first attempt.
    for (const QString &user : {admin, QStringLiteral("later"), QStringLiteral("none")})
        state->authenticate(user, QStringLiteral("warm"));
    for (const Attempt &attempt : attempts) {
        SCOPED_TRACE(QString(attempt.user + QStringLiteral(" / \"") + attempt.password + u'"').toStdString());
        const quint64 before = SimBoxState::digestsForTests();
        EXPECT_EQ(state->authenticate(attempt.user, attempt.password).has_value(), attempt.accepted);
        EXPECT_EQ(SimBoxState::digestsForTests() - before, 1U) << "not tried through a digest";
    }
    // A password changed is tried as the new one, through its own digest.
    ASSERT_TRUE(state->setPassword(QStringLiteral("later"), QStringLiteral("changed")));
    EXPECT_FALSE(state->authenticate(QStringLiteral("later"), QStringLiteral("set in this run")));
    EXPECT_TRUE(state->authenticate(QStringLiteral("later"), QStringLiteral("changed")));
}

// A name no account has is never booked and costs a digest as a real one does; a name longer
// than an account's may be is answered wrong at once and booked nowhere; names booked are
// bounded in count and bytes. 1,024 made-up names leave the real account's right password
// taken.
TEST(SimBoxPasswordChecks, MadeUpAndOverlongNamesAreNeverBookedAndCostWhatARealOneCosts)
{
    const SimBoxState::FewerRoundsForTests fewerRounds(1000);
    auto state = std::make_shared<SimBoxState>();
    QList<SimBoxState::Account> accounts = state->accounts();
    ASSERT_FALSE(accounts.isEmpty());
    const QString user = accounts[0].userName;
    accounts[0].password.clear();
    accounts[0].passwordDigest = SimBoxState::keptSecret(QStringLiteral("right"));
    ASSERT_TRUE(state->setAccounts(accounts));

    // A made-up name costs one digest, as a real account's wrong password does.
    quint64 before = SimBoxState::digestsForTests();
    EXPECT_FALSE(state->authenticate(user, QStringLiteral("wrong")));
    const quint64 real = SimBoxState::digestsForTests() - before;
    before = SimBoxState::digestsForTests();
    EXPECT_FALSE(state->authenticate(QStringLiteral("nobody"), QStringLiteral("wrong")));
    EXPECT_EQ(SimBoxState::digestsForTests() - before, real);
    EXPECT_EQ(real, 1U);

    // 1,024 made-up names' wrong sign-ins through the peer engine, many at once, by a clock
    // that moves a minute at each look, so no wrong answer waits long.
    std::atomic<qint64> now{0};
    state->passwordChecks().setClockForTests([&now] { return now += 60000; });
    SimPeerEngine engine(state);
    const auto signIn = [&](const QString &name, const QString &password) {
        return engine.ppcLoginDeviceAccountWithDeviceIp(QStringLiteral("127.0.0.1"), name, password, {}, {}, {}, {});
    };
    std::vector<std::thread> guessers;
    std::atomic<int> refusedOtherwise{0};
    for (int t = 0; t < 16; ++t) {
        guessers.emplace_back([&, t] {
            for (int i = t; i < 1024; i += 16) {
                const int answer = signIn(QStringLiteral("made-up %1").arg(i), QStringLiteral("guess"));
                if (answer != SimPeerEngine::kUnauthorized && answer != SimPeerEngine::kSignInSlowed
                    && answer != SimPeerEngine::kSignInBusy)
                    ++refusedOtherwise;
            }
        });
    }
    // The real account's right password is taken beside them.
    EXPECT_EQ(signIn(user, QStringLiteral("right")), 0);
    for (std::thread &guesser : guessers)
        guesser.join();
    EXPECT_EQ(refusedOtherwise.load(), 0);
    EXPECT_EQ(state->passwordChecks().bookedForTests().accounts, 0) << "a made-up name was booked";

    // A name longer than an account's may be: refused as wrong, never tried, never booked; an
    // account of such a name is never made either.
    const QString overlong(4 * 1024 * 1024, u'n');
    before = SimBoxState::digestsForTests();
    EXPECT_EQ(signIn(overlong, QStringLiteral("guess")), SimPeerEngine::kUnauthorized);
    SimBoxPasswordChecks checks;
    Tries tries(checks);
    EXPECT_EQ(code(tries.wait(tries.begin(QString(SimBoxPasswordChecks::kMostNameChars + 1, u'n'), false))), kWrong);
    EXPECT_TRUE(tries.tried().isEmpty());
    EXPECT_EQ(SimBoxState::digestsForTests(), before);
    EXPECT_EQ(state->passwordChecks().bookedForTests().nameBytes, 0);
    accounts.append(accounts[0]);
    accounts.back().userId = 77;
    accounts.back().isAdmin = false;
    accounts.back().userName = QString(SimBoxState::kMostNameChars + 1, u'a');
    EXPECT_FALSE(state->setAccounts(accounts));
    accounts.back().userName.chop(1);
    EXPECT_TRUE(state->setAccounts(accounts));

    // Names booked at their longest, far more of them than the box has accounts: within the
    // book's bounds.
    for (int i = 0; i < 1000; ++i) {
        QString name = QString::number(i);
        name += QString(SimBoxPasswordChecks::kMostNameChars - name.size(), u'x');
        tries.wait(tries.begin(name, false));
        const SimBoxPasswordChecks::Booked booked = checks.bookedForTests();
        ASSERT_LE(booked.accounts, SimBoxPasswordChecks::kMostAccounts);
        ASSERT_LE(booked.nameBytes, SimBoxPasswordChecks::kMostAccountBytes);
    }
}

// A sign-in through the peer engine takes the REST road's checks: its password is tried on the
// box's workers while the calling thread only waits, so the engine answers other calls beside
// it; a right password is taken while the wrong ones' wait runs, and a wrong one's answer waits
// for it.
TEST(SimBoxPasswordChecks, ASignInThroughThePeerEngineIsTriedOnTheBoxsWorkersAndSlowedAlike)
{
    const SimBoxState::FewerRoundsForTests fewerRounds(1000);
    std::atomic<qint64> now{1000};
    auto state = std::make_shared<SimBoxState>();
    QList<SimBoxState::Account> accounts = state->accounts();
    ASSERT_FALSE(accounts.isEmpty());
    const QString user = accounts[0].userName;
    accounts[0].password.clear();
    accounts[0].passwordDigest = SimBoxState::keptSecret(QStringLiteral("right"));
    ASSERT_TRUE(state->setAccounts(accounts));
    state->passwordChecks().setClockForTests([&now] { return now.load(); });
    SimPeerEngine engine(state);
    const auto signIn = [&](const QString &password) {
        return engine.ppcLoginDeviceAccountWithDeviceIp(QStringLiteral("127.0.0.1"), user, password, {}, {}, {}, {});
    };

    std::atomic<int> held{0};
    QSemaphore letGo;
    auto gate = std::make_unique<SimBoxPasswordChecks::GateForTests>([&] {
        ++held;
        letGo.acquire();
    });
    constexpr int kFree = SimBoxPasswordChecks::kFreeWrongAttempts;
    std::atomic<int> ended{0};
    std::vector<int> codes(kFree, -1);
    std::vector<std::thread> signIns;
    for (int i = 0; i < kFree; ++i)
        signIns.emplace_back([&, i] {
            codes[i] = signIn(QStringLiteral("wrong %1").arg(i));
            ++ended;
        });
    const bool began = kv::test::waitUntil(
        [&] { return held.load() == std::min(kFree, SimBoxPasswordChecks::kWorkers); }, 10000);
    // While the wrong ones are held on the workers, a cheap call is answered.
    const bool statusAnswered = engine.ppcAcquireAdminPasswordStatusWithDeviceIp(QStringLiteral("127.0.0.1")).result == 0;
    const int endedBeside = ended.load();
    gate.reset();
    letGo.release(kFree);
    for (std::thread &thread : signIns)
        thread.join();
    EXPECT_TRUE(began) << "no sign-in's password was tried on the box's workers (answers: " << codes[0] << ")";
    EXPECT_TRUE(statusAnswered);
    EXPECT_EQ(endedBeside, 0) << "a sign-in ended while its password was held on a worker";
    EXPECT_EQ(codes, std::vector<int>(kFree, SimPeerEngine::kUnauthorized));

    // The wait of the third runs: the right password signs in all the same and forgives them.
    EXPECT_EQ(signIn(QStringLiteral("right")), 0);
    EXPECT_GT(engine.srcToken(), 0);
    for (int i = 0; i < kFree; ++i)
        EXPECT_EQ(signIn(QStringLiteral("wrong again")), SimPeerEngine::kUnauthorized);
    // The next wrong one is told only once the wait is over.
    std::atomic<int> late{-1};
    std::thread waiting([&] { late = signIn(QStringLiteral("wrong once more")); });
    EXPECT_TRUE(kv::test::waitUntil([&] { return state->passwordChecks().bookedForTests().held == 1; }, 20000));
    letTheHolderLook();
    EXPECT_EQ(late.load(), -1) << "a wrong sign-in was told before its wait was over";
    now += 1000;
    waiting.join();
    EXPECT_EQ(late.load(), SimPeerEngine::kUnauthorized);
}

TEST(SimBoxPasswordChecks, TheEncryptedSpacesOlderDigestIsMadeAgainAtItsNextRightPasswordAndStillOpensIt)
{
    QString older;
    {
        const SimBoxState::FewerRoundsForTests earlierBox(10000);
        older = SimBoxState::keptSecret(SimBoxEncryptSpace::encryptedPassword(QStringLiteral("space secret")));
    }
    ASSERT_EQ(SimBoxState::roundsOf(older), 10000);
    // The box now makes digests of more rounds (fewer than its own, so the test stays quick).
    constexpr int kNow = 20000;
    const SimBoxState::FewerRoundsForTests now(kNow);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString stateFile = folder.filePath(QStringLiteral("box-state.json"));
    {
        BoxOverHttp http(folder.path());
        ASSERT_TRUE(QDir().mkpath(http.box.storageRoot() + QStringLiteral("/.efs")));
        QFile kept(http.box.storageRoot() + QStringLiteral("/.efs/kept.txt"));
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly) && kept.write("kept") == 4);
        kept.close();
        ASSERT_TRUE(http.box.encryptSpace().restorePassword(older));
        ASSERT_TRUE(http.box.start());

        EXPECT_EQ(code(http.login(QStringLiteral("not it"))), kWrong);
        EXPECT_EQ(http.box.encryptSpace().keptPassword(), older) << "a wrong password changed the digest";
        EXPECT_EQ(code(http.login(QStringLiteral("space secret"))), 0);
        EXPECT_EQ(SimBoxState::roundsOf(http.box.encryptSpace().keptPassword()), kNow);
        EXPECT_EQ(http.spaceNames(), QStringList{QStringLiteral("kept.txt")});
        kv::sim::SimBoxStore store(stateFile);
        QString why;
        ASSERT_TRUE(store.save(http.box, &why)) << why.toStdString();
    }
    BoxOverHttp http(folder.path());
    kv::sim::SimBoxStore store(stateFile);
    ASSERT_EQ(store.load(http.box).outcome, kv::sim::SimBoxStore::Outcome::Whole);
    ASSERT_TRUE(http.box.start());
    EXPECT_EQ(SimBoxState::roundsOf(http.box.encryptSpace().keptPassword()), kNow);
    EXPECT_EQ(code(http.login(QStringLiteral("not it"))), kWrong);
    EXPECT_EQ(code(http.login(QStringLiteral("space secret"))), 0);
    EXPECT_EQ(http.spaceNames(), QStringList{QStringLiteral("kept.txt")});
}

} // namespace
} // namespace simboxpasswordchecks
