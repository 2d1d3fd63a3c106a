// A password set on the kept box is made a digest of on the store's own worker. The save the
// client's window calls every two seconds returns while the digest is being made, and writes
// nothing meanwhile: the file keeps what it held, the account's earlier digest with it, never
// the password; a save after the digest is made writes it. A save that waits, as at the quit,
// writes it too, made off its caller's thread, and so does the load of a box that needs one.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxStore.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include "tests/support/SeededProperty.h"

#include <rapidcheck.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace boxstoredigests {
namespace {

using kv::sim::SimBox;
using kv::sim::SimBoxState;
using kv::sim::SimBoxStore;
using Waiting = SimBoxStore::Waiting;

// A guard against a hang, not a measure: a digest of the box's own rounds takes seconds under
// the sanitizers on a busy machine.
constexpr int kGuardMs = 120000;

QByteArray slurp(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each account's digest as a state file holds it.
QHash<QString, QString> digestsIn(const QByteArray &text)
{
    QHash<QString, QString> digests;
    const SimBoxStore::Reading reading = SimBoxStore::read(text);
    if (reading.state && reading.state->accounts) {
        for (const SimBoxState::Account &account : *reading.state->accounts)
            digests.insert(account.userName, account.passwordDigest);
    }
    return digests;
}

// Holds each digest on the store's worker until the test lets it go. Were it reached on the
// saving thread, the save would stand still there: the guard then lets it go by itself and
// says so.
struct DigestGate
{
    QSemaphore begun;
    QSemaphore let;
    std::atomic<int> count{0};
    std::atomic<bool> ranOut{false};
    std::atomic<QThread *> thread{nullptr};

    std::function<void()> gate()
    {
        return [this] {
            thread = QThread::currentThread();
            ++count;
            begun.release();
            if (!let.tryAcquire(1, kGuardMs))
                ranOut = true;
        };
    }
};

TEST(SimBoxStoreDigests, TheWindowsSaveReturnsWhileADigestIsMadeAndWritesItOnceMade)
{
    // The box's own rounds: the cost the window must not wait for.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    DigestGate gate; // outlives the store, whose worker calls it
    SimBox box(folder.filePath(QStringLiteral("box-storage")));
    SimBoxStore store(folder.filePath(QStringLiteral("box-state.json")));
    store.setDigestGate(gate.gate());
    store.load(box);
    const QString file = store.stateFile();
    QString why;

    // A new box: its administrator's password is to be made a digest of.
    ASSERT_TRUE(store.save(box, &why, Waiting::Never)) << why.toStdString();
    ASSERT_TRUE(gate.begun.tryAcquire(1, kGuardMs)) << "no digest was begun";
    EXPECT_FALSE(gate.ranOut) << "the save waited for the digest";
    EXPECT_NE(gate.thread.load(), QThread::currentThread());
    EXPECT_FALSE(QFileInfo::exists(file)) << "written before its password's digest was made";
    // Saved again meanwhile: the digest under way is the one waited for, none is begun again.
    ASSERT_TRUE(store.save(box, &why, Waiting::Never)) << why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
    gate.let.release();
    ASSERT_TRUE(kv::test::waitUntil([&] { return store.save(box, &why, Waiting::Never) && QFileInfo::exists(file); }, kGuardMs))
        << why.toStdString();
    const QByteArray first = slurp(file);
    const QString firstDigest = digestsIn(first).value(QStringLiteral("admin"));
    EXPECT_EQ(SimBoxState::roundsOf(firstDigest), SimBoxState::kSecretRounds) << firstDigest.toStdString();
    EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("simadmin"), firstDigest));
    EXPECT_FALSE(first.contains("simadmin"));

    // The password changed: the file keeps the earlier digest until the new one is made.
    ASSERT_TRUE(box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("ann's new secret")));
    ASSERT_TRUE(store.save(box, &why, Waiting::Never)) << why.toStdString();
    ASSERT_TRUE(gate.begun.tryAcquire(1, kGuardMs)) << "no digest was begun";
    EXPECT_FALSE(gate.ranOut) << "the save waited for the digest";
    EXPECT_EQ(slurp(file), first);
    gate.let.release();
    ASSERT_TRUE(kv::test::waitUntil([&] { return store.save(box, &why, Waiting::Never) && slurp(file) != first; }, kGuardMs))
        << why.toStdString();
    const QByteArray second = slurp(file);
    const QString secondDigest = digestsIn(second).value(QStringLiteral("admin"));
    EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("ann's new secret"), secondDigest)) << secondDigest.toStdString();
    EXPECT_FALSE(second.contains("ann's new secret"));
    EXPECT_EQ(gate.count, 2);
    EXPECT_FALSE(gate.ranOut);
}

TEST(SimBoxStoreDigests, ASaveThatWaitsAndALoadMakeTheDigestOffTheirThread)
{
    SimBoxState::FewerRoundsForTests fewerRounds(1000);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("box-state.json"));
    DigestGate gate;
    {
        // The quit's save: it waits, and the digest is made on the store's worker meanwhile.
        gate.let.release();
        SimBox box(folder.filePath(QStringLiteral("box-storage")));
        SimBoxStore store(file);
        store.setDigestGate(gate.gate());
        store.load(box);
        ASSERT_TRUE(box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("at the quit")));
        QString why;
        ASSERT_TRUE(store.save(box, &why, Waiting::ForDigests)) << why.toStdString();
        EXPECT_EQ(gate.count, 1);
        EXPECT_NE(gate.thread.load(), QThread::currentThread());
        EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("at the quit"), digestsIn(slurp(file)).value(QStringLiteral("admin"))));
    }

    // A state an earlier box wrote without its accounts: the box's own administrator, whose
    // password the load begins to make a digest of, and returns meanwhile.
    {
        QFile earlier(file);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(earlier.write("{\"format\":1}"), 12);
    }
    SimBox box(folder.filePath(QStringLiteral("box-storage-2")));
    SimBoxStore store(file);
    store.setDigestGate(gate.gate());
    store.load(box);
    ASSERT_TRUE(gate.begun.tryAcquire(2, kGuardMs)) << "no digest was begun";
    EXPECT_FALSE(gate.ranOut) << "the load waited for the digest";
    EXPECT_NE(gate.thread.load(), QThread::currentThread());
    gate.let.release();
    ASSERT_TRUE(store.save(box));
    EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("simadmin"), digestsIn(slurp(file)).value(QStringLiteral("admin"))));
    EXPECT_EQ(gate.count, 2) << "the digest the load began was made again";
}

// Any sequence of password changes and saves, waiting or not, with the digests made as the
// worker gets to them: the file never holds a password, each account's digest in it is of a
// password the account had, and a save that waits writes the passwords the accounts have.
struct Step
{
    int kind = 0;  // 0, 1: sets ann's or the administrator's password; 2: a save that does not wait; 3: one that does
    int which = 0; // of the passwords
};

TEST(SimBoxStoreDigestsProperty, NoSaveWritesAPasswordOrADigestOfNoPasswordItsAccountHad)
{
    SimBoxState::FewerRoundsForTests fewerRounds(1000);
    const rc::detail::TestParams params = kv::test::propertyParams(30);
    const auto property = [] {
        const auto steps = *rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
            rc::gen::set(&Step::kind, rc::gen::inRange(0, 4)), rc::gen::set(&Step::which, rc::gen::inRange(0, 4))));
        const QStringList passwords{QStringLiteral("first-secret"), QStringLiteral("second-secret"),
                                    QStringLiteral("third-secret"), QStringLiteral("fourth-secret")};
        QTemporaryDir folder;
        RC_ASSERT(folder.isValid());
        SimBox box(folder.filePath(QStringLiteral("box-storage")));
        SimBoxStore store(folder.filePath(QStringLiteral("box-state.json")));
        store.load(box);
        SimBoxState::Account ann = *box.state()->account(QStringLiteral("admin"));
        ann.userId = 2;
        ann.userName = QStringLiteral("ann");
        ann.isAdmin = false;
        ann.password = passwords.at(0);
        QList<SimBoxState::Account> accounts = box.state()->accounts();
        accounts.append(ann);
        box.state()->setAccounts(accounts);
        QHash<QString, QSet<QString>> had{{QStringLiteral("admin"), {QStringLiteral("simadmin")}},
                                          {QStringLiteral("ann"), {passwords.at(0)}}};
        const auto check = [&] {
            const QByteArray text = slurp(store.stateFile());
            if (text.isEmpty())
                return;
            for (const QString &password : passwords + QStringList{QStringLiteral("simadmin")})
                RC_ASSERT(!text.contains(password.toUtf8()));
            const QHash<QString, QString> digests = digestsIn(text);
            RC_ASSERT(digests.size() == 2);
            for (auto it = digests.cbegin(); it != digests.cend(); ++it) {
                const QSet<QString> theirs = had.value(it.key());
                RC_ASSERT(std::any_of(theirs.cbegin(), theirs.cend(),
                                      [&](const QString &password) { return SimBoxState::matchesKept(password, it.value()); }));
            }
        };
        for (const Step &step : steps) {
            const QString user = step.kind == 0 ? QStringLiteral("ann") : QStringLiteral("admin");
            switch (step.kind) {
            case 0:
            case 1:
                RC_ASSERT(box.state()->setPassword(user, passwords.at(step.which)));
                had[user].insert(passwords.at(step.which));
                break;
            default:
                RC_ASSERT(store.save(box, nullptr, step.kind == 2 ? Waiting::Never : Waiting::ForDigests));
                check();
                break;
            }
        }
        RC_ASSERT(store.save(box));
        check();
        const QHash<QString, QString> digests = digestsIn(slurp(store.stateFile()));
        for (const QString &user : {QStringLiteral("admin"), QStringLiteral("ann")})
            RC_ASSERT(SimBoxState::matchesKept(box.state()->account(user)->password, digests.value(user)));
    };
    kv::test::checkProperty("SimBoxStoreDigestsProperty/NoSaveWritesAPasswordOrADigestOfNoPasswordItsAccountHad", property, params);
}

} // namespace
} // namespace boxstoredigests
