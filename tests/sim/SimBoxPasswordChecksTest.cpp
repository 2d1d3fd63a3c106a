// A password is tried against its slow digest off the thread that answers the box's calls, so
// the box answers everything else meanwhile; wrong attempts for one account are slowed after a
// few, each refusal naming the wait in words; and the encrypted space's digest of fewer rounds
// is made again at its next right password and still opens the space after a restart. A sign-in
// through the peer engine is checked the same way, on the same workers.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/box/SimBoxStore.h"
#include "sim/peer/SimPeerEngine.h"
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

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

    // A digest is under way: the box answers a call beside it, and the attempts past the free
    // ones at once, each told to wait and for how long.
    QNetworkReply *status = http.post(QStringLiteral("/v1/efs/space/get"), {});
    const bool statusAnswered = kv::test::waitUntil([&] { return status->isFinished(); }, 10000);
    const bool slowedAnswered = kv::test::waitUntil([&] {
        return std::count_if(attempts.cbegin(), attempts.cend(), [](QNetworkReply *reply) { return reply->isFinished(); })
               >= kAttempts - SimBoxPasswordChecks::kFreeWrongAttempts;
    }, 10000);
    letGo.release(kAttempts);
    gate.reset();
    letGo.release(kAttempts);
    ASSERT_TRUE(statusAnswered) << "the box did not answer while a password was tried";
    EXPECT_EQ(code(BoxOverHttp::answer(status)), 0);
    EXPECT_TRUE(slowedAnswered) << "the attempts past the free ones were not refused at once";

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
    EXPECT_EQ(wrong, SimBoxPasswordChecks::kFreeWrongAttempts);
    EXPECT_EQ(slowed, kAttempts - SimBoxPasswordChecks::kFreeWrongAttempts);
}

// The schedule, by the checks' own clock: free attempts, then one at a time after a wait that
// doubles, per account, until a right password forgives the wrong ones.
TEST(SimBoxPasswordChecks, WrongAttemptsWaitLongerEachTimeForTheirAccountOnlyUntilARightOne)
{
    SimBoxPasswordChecks checks;
    qint64 now = 0;
    checks.setClockForTests([&now] { return now; });
    int tried = 0;
    const auto attempt = [&](const QString &account, bool right) {
        HttpResponse response = checks.check(
            account, [&tried, right] {
                ++tried;
                return right;
            },
            [](bool ok) { return SimBox::errorAnswer(ok ? 0 : kWrong, QStringLiteral("answered")); });
        if (response.deferred) {
            auto answered = std::make_shared<std::optional<HttpResponse>>();
            auto mutex = std::make_shared<QMutex>();
            response.deferred([answered, mutex](HttpResponse later) {
                QMutexLocker locker(mutex.get());
                *answered = std::move(later);
            });
            EXPECT_TRUE(kv::test::waitUntil([&] {
                QMutexLocker locker(mutex.get());
                return answered->has_value();
            }));
            QMutexLocker locker(mutex.get());
            response = answered->value_or(HttpResponse());
        }
        return QJsonDocument::fromJson(response.body).object();
    };
    struct Step
    {
        qint64 at;
        const char *account;
        bool right;
        int code;        // what the attempt is answered
        int retryAfter;  // seconds, for a slowed one
    };
    const Step steps[] = {
        {0, "ann", false, kWrong, 0},     {0, "ann", false, kWrong, 0},    {0, "ann", false, kWrong, 0},
        {0, "ann", true, kSlowed, 1},     {0, "bob", false, kWrong, 0},    {999, "ann", false, kSlowed, 1},
        {1000, "ann", false, kWrong, 0},  {1000, "ann", true, kSlowed, 2}, {2999, "ann", false, kSlowed, 1},
        {3000, "ann", false, kWrong, 0},  {3001, "ann", false, kSlowed, 4}, {7000, "ann", true, 0, 0},
        {7000, "ann", false, kWrong, 0},  {7000, "ann", false, kWrong, 0}, {7000, "ann", false, kWrong, 0},
        {7000, "ann", true, kSlowed, 1},
    };
    for (const Step &step : steps) {
        now = step.at;
        const int triedBefore = tried;
        const QJsonObject answer = attempt(QLatin1String(step.account), step.right);
        const std::string seen = QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
        SCOPED_TRACE(std::to_string(step.at) + " ms, " + step.account + (step.right ? " right: " : " wrong: ") + seen);
        EXPECT_EQ(code(answer), step.code);
        if (step.code == kSlowed) {
            EXPECT_EQ(tried, triedBefore) << "a slowed attempt was tried";
            EXPECT_EQ(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("retry_after")).toInt(), step.retryAfter);
            EXPECT_TRUE(answer.value(QStringLiteral("msg")).toString().endsWith(QStringLiteral("try again in %1 s").arg(step.retryAfter)));
        }
    }
    // The wait stops doubling at its longest.
    for (int i = 0; i < 12; ++i) {
        now += SimBoxPasswordChecks::kLongestWaitSeconds * 1000;
        EXPECT_EQ(code(attempt(QStringLiteral("ann"), false)), kWrong);
    }
    EXPECT_EQ(attempt(QStringLiteral("ann"), true).value(QStringLiteral("data")).toObject().value(QStringLiteral("retry_after")).toInt(),
              SimBoxPasswordChecks::kLongestWaitSeconds);
}

// Digests waiting or under way are bounded for all accounts together: past the bound, a
// password (tried or set) is refused at once as busy, and taken again once one is done.
TEST(SimBoxPasswordChecks, PastTheDigestsUnderWayTheNextIsRefusedAsBusy)
{
    QSemaphore letGo;
    std::atomic<int> done{0};
    SimBoxPasswordChecks checks;
    auto gate = std::make_unique<SimBoxPasswordChecks::GateForTests>([&] { letGo.acquire(); });
    const auto begin = [&](HttpResponse response) {
        if (response.deferred)
            response.deferred([&done](HttpResponse) { ++done; });
        return QJsonDocument::fromJson(response.body).object();
    };
    const auto wrongFor = [&](const QString &account) {
        return begin(checks.check(account, [] { return false; }, [](bool) { return SimBox::errorAnswer(kWrong, {}); }));
    };
    for (int i = 0; i < SimBoxPasswordChecks::kMostUnderWay; ++i)
        EXPECT_TRUE(wrongFor(QStringLiteral("account %1").arg(i)).isEmpty()) << "attempt " << i << " was not taken";
    EXPECT_EQ(code(wrongFor(QStringLiteral("one more"))), kBusy);
    EXPECT_EQ(code(begin(checks.make([] { return SimBox::errorAnswer(0, {}); }))), kBusy);
    letGo.release(1);
    ASSERT_TRUE(kv::test::waitUntil([&] { return done.load() == 1; }));
    EXPECT_TRUE(wrongFor(QStringLiteral("one more")).isEmpty());
    gate.reset();
    letGo.release(SimBoxPasswordChecks::kMostUnderWay);
    EXPECT_TRUE(kv::test::waitUntil([&] { return done.load() == SimBoxPasswordChecks::kMostUnderWay + 1; }));
}

// A sign-in through the peer engine takes the REST road's checks: its password is tried on the
// box's workers while the calling thread only waits, so the engine answers other calls beside
// it; past the free wrong ones it is refused at once with the slowed code until the wait is over.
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

    // The next wrong one in a row is refused at once with the wait, and so is the right one
    // until the wait is over; then the right one signs in and forgives the wrong ones.
    EXPECT_EQ(signIn(QStringLiteral("wrong again")), SimPeerEngine::kSignInSlowed);
    EXPECT_EQ(signIn(QStringLiteral("right")), SimPeerEngine::kSignInSlowed);
    EXPECT_EQ(engine.srcToken(), 0);
    now += 999;
    EXPECT_EQ(signIn(QStringLiteral("right")), SimPeerEngine::kSignInSlowed);
    now += 1;
    EXPECT_EQ(signIn(QStringLiteral("right")), 0);
    EXPECT_GT(engine.srcToken(), 0);
    EXPECT_EQ(signIn(QStringLiteral("wrong again")), SimPeerEngine::kUnauthorized);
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
