// Failed transfers as the log and the console hear of them: one rule for what a failure is,
// each told once in words, and a mass or steady failure told in full for its first few a
// minute and counted by kind and code past them. Time is a fake clock; the log and the console
// are lists of the test's own.

#include "app/device/KVFailedTransfers.h"

#include "tests/support/FakeClock.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QVariantMap row(qint64 id, int status, qint64 code, int type = 1)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("task_name"), QStringLiteral("IMG_%1.jpg").arg(id)},
            {QStringLiteral("des"), QStringLiteral("/Photos")},
            {QStringLiteral("status"), status},
            {QStringLiteral("err_no"), code},
            {QStringLiteral("type"), type}};
}

class FailedTransfers : public ::testing::Test
{
protected:
    kv::test::FakeClock clock;
    QStringList log;
    QStringList console;
    std::unique_ptr<KVFailedTransfers> failures = std::make_unique<KVFailedTransfers>(
        [this](const QString &line) { log << line; }, [this](const QString &line) { console << line; },
        [](qint64 code, const QString &folder) { return QStringLiteral("words of %1 in %2").arg(code).arg(folder); });
};

// A row is a failure by its state alone: a paused or stopped row carrying the code of its
// stop is none, nor a waiting one that still carries its last failure's code; a failed row is
// one whatever its code. Each failure is told on the console once, with its words.
TEST_F(FailedTransfers, APauseIsNoFailureAndEachFailureIsToldOnce)
{
    const struct
    {
        const char *name;
        int status;
        qint64 code;
        bool failure;
    } cases[] = {
        {"paused by the user", 2, 10313, false}, {"waiting after a failure", 1, 10320, false},
        {"running", 0, 0, false},                {"finished", 3, 0, false},
        {"failed", 4, 10322, true},              {"failed without a code", 4, 0, true},
        {"failed, no thread to run it", 4, 10330, true},
    };
    qint64 id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        const QVariantMap task = row(++id, c.status, c.code);
        EXPECT_EQ(KVFailedTransfers::isFailure(task), c.failure);
        EXPECT_EQ(failures->take(task), c.failure) << "the log hears of it as a failure";
        EXPECT_EQ(console, c.failure ? QStringList{QStringLiteral("IMG_%1.jpg: words of %2 in /Photos").arg(id).arg(c.code)}
                                     : QStringList{});
        // Pushed again unchanged: in the log as before (it folds repeats), said once.
        EXPECT_EQ(failures->take(task), c.failure);
        EXPECT_EQ(console.size(), c.failure ? 1 : 0);
    }
    // Taken up again and failing for another cause is a new failure, told; so is another
    // task's.
    console.clear();
    failures->take(row(5, 0, 0));
    EXPECT_TRUE(failures->take(row(5, 4, 10324)));
    EXPECT_TRUE(failures->take(row(6, 4, 10324)));
    EXPECT_EQ(console, (QStringList{QStringLiteral("IMG_5.jpg: words of 10324 in /Photos"),
                                    QStringLiteral("IMG_6.jpg: words of 10324 in /Photos")}));
    EXPECT_TRUE(log.isEmpty()) << "nothing was counted";
}

// A user presses Retry on a failure that stays (the disk is full) every second or so: its
// first failure is told in words, each time it comes back within the burst it is counted,
// and the count is said once a minute while it goes on and once it stops; after a quiet
// spell the same failure is news again and told.
TEST_F(FailedTransfers, AFailureRetriedAtAUsersPaceIsToldOnceAndCountedAMinuteAtATime)
{
    constexpr int kTries = 5 * 60;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        EXPECT_FALSE(failures->take(row(7, 0, 0))) << "running is no failure";
        EXPECT_EQ(failures->take(row(7, 4, 10322, 0)), attempt == 0) << attempt;
        EXPECT_EQ(failures->take(row(7, 4, 10322, 0)), attempt == 0) << "its row pushed again, as it went";
        clock.advance(1s);
    }
    clock.advance(KVFailedTransfers::kQuiet + 1s);
    EXPECT_EQ(console.value(0), QStringLiteral("IMG_7.jpg: words of 10322 in /Photos"));
    // A line a minute on each, and together they count every try but the first.
    EXPECT_LE(log.size(), 6) << log.join(u'\n').toStdString();
    EXPECT_EQ(console.size(), log.size() + 1);
    qint64 counted = 0;
    for (const QString &line : std::as_const(log)) {
        EXPECT_TRUE(line.endsWith(QStringLiteral(" downloads with 10322")) || line.endsWith(QStringLiteral(" download with 10322")))
            << line.toStdString();
        counted += line.section(u' ', 0, 0).toLongLong();
    }
    EXPECT_EQ(counted, kTries - 1);

    console.clear();
    failures->take(row(7, 0, 0));
    EXPECT_TRUE(failures->take(row(7, 4, 10322, 0))) << "after a quiet spell it is told again";
    EXPECT_EQ(console, QStringList{QStringLiteral("IMG_7.jpg: words of 10322 in /Photos")});
}

// Tens of thousands of uploads failing at once (and a few downloads among them): the first few
// are told in full, the rest counted by kind and code and said in one line on each side once
// the burst is over; its repeats are not counted again. A failure soon after is counted too,
// and said a minute after that line; one a minute after the first is told in full again.
TEST_F(FailedTransfers, AMassFailureIsToldInFullForItsFirstFewAndCountedPastThem)
{
    constexpr int kRows = 42609;
    int inFull = 0;
    int downloads = 0;
    for (int i = 0; i < kRows; ++i) {
        const bool download = i % 100 == 99;
        downloads += download && i >= KVFailedTransfers::kMostInFull ? 1 : 0;
        inFull += failures->take(row(1000 + i, 4, download ? 10322 : 10330, download ? 0 : 1)) ? 1 : 0;
        if (i % 1000 == 0)
            clock.advance(10ms);
    }
    // Its rows pushed again as the page reads its list.
    for (int i = kRows - 1000; i < kRows; ++i) {
        const bool download = i % 100 == 99;
        inFull += failures->take(row(1000 + i, 4, download ? 10322 : 10330, download ? 0 : 1)) ? 1 : 0;
    }
    EXPECT_EQ(inFull, KVFailedTransfers::kMostInFull);
    EXPECT_EQ(console.size(), KVFailedTransfers::kMostInFull);
    EXPECT_TRUE(log.isEmpty()) << "not while the burst goes on";

    clock.advance(KVFailedTransfers::kQuiet + 1s);
    const int counted = kRows - KVFailedTransfers::kMostInFull;
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log.first(), QStringLiteral("%1 more transfers failed, counted rather than written one by one: %2 uploads "
                                          "with 10330, %3 downloads with 10322")
                               .arg(counted)
                               .arg(counted - downloads)
                               .arg(downloads));
    ASSERT_EQ(console.size(), KVFailedTransfers::kMostInFull + 1);
    EXPECT_EQ(console.last(), QStringLiteral("%1 more transfers failed: %2 uploads: words of 10330 in /Photos; %3 "
                                             "downloads: words of 10322 in /Photos")
                                  .arg(counted)
                                  .arg(counted - downloads)
                                  .arg(downloads));

    // Within the minute the next failure is counted, and said a minute after the last count.
    EXPECT_FALSE(failures->take(row(900000, 4, 10320, 3)));
    clock.advance(KVFailedTransfers::kQuiet + 1s);
    EXPECT_EQ(log.size(), 1);
    clock.advance(KVFailedTransfers::kCountPeriod - KVFailedTransfers::kQuiet - 1s);
    EXPECT_EQ(log.size(), 2);
    EXPECT_EQ(log.last(), QStringLiteral("1 more transfer failed, counted rather than written one by one: 1 copy with 10320"));
    // A minute on, the first failures are news again.
    EXPECT_TRUE(failures->take(row(900001, 4, 10320, 3)));
    EXPECT_EQ(console.last(), QStringLiteral("IMG_900001.jpg: words of 10320 in /Photos"));
}

// A count not yet said is held where the process's last words find it, as it grows, so a
// process that ends without its destructors still writes it; once said it is held no more.
TEST_F(FailedTransfers, ACountNotYetSaidIsHeldForTheLastWords)
{
    QStringList held;
    KVFailedTransfers failing([this](const QString &line) { log << line; }, [](const QString &) {},
                              [](qint64 code, const QString &) { return QString::number(code); },
                              [&held](const QString &line) { held << line; });
    for (int i = 0; i < KVFailedTransfers::kMostInFull; ++i)
        EXPECT_TRUE(failing.take(row(1 + i, 4, 10322)));
    EXPECT_TRUE(held.isEmpty()) << "nothing is counted yet";
    EXPECT_FALSE(failing.take(row(100, 4, 10320)));
    EXPECT_FALSE(failing.take(row(101, 4, 10322)));
    const QString count = QStringLiteral("2 more transfers failed, counted rather than written one by one: 1 upload "
                                         "with 10320, 1 upload with 10322");
    ASSERT_FALSE(held.isEmpty());
    EXPECT_EQ(held.last(), count);
    EXPECT_TRUE(log.isEmpty());
    clock.advance(KVFailedTransfers::kQuiet + 1s);
    EXPECT_EQ(log, QStringList{count});
    EXPECT_EQ(held.last(), QString()) << "said, and still held";
}

// Hundreds of transfers that fail again on every Start all (the disk is full, the box cannot be
// reached, the folder is read-only), pressed at several paces, for ten minutes: the log and the
// console each hold at most the first few failures in full and two counts in any minute,
// whatever the pace; the counts account for every failure; the first failures are named with
// their file and code.
TEST_F(FailedTransfers, ManyTransfersFailingAgainAndAgainWriteAFewLinesAMinute)
{
    constexpr int kTasks = 300;
    for (const std::chrono::milliseconds pace : std::initializer_list<std::chrono::milliseconds>{1500ms, 6s, 30s}) {
        SCOPED_TRACE(pace.count());
        failures = std::make_unique<KVFailedTransfers>(
            [this](const QString &line) { log << QStringLiteral("%1 ").arg(clock.now().count(), 9) + line; },
            [this](const QString &line) { console << QStringLiteral("%1 ").arg(clock.now().count(), 9) + line; },
            [](qint64 code, const QString &folder) { return QStringLiteral("words of %1 in %2").arg(code).arg(folder); });
        log.clear();
        console.clear();
        const std::chrono::milliseconds began = clock.now();
        qint64 failed = 0;
        int inFull = 0;
        while (clock.now() - began < 10min) {
            // Start all: each task's row running, then failed, a few milliseconds apart.
            for (int task = 1; task <= kTasks; ++task) {
                failures->take(row(task, 0, 0, 0));
                inFull += failures->take(row(task, 4, task % 3 == 0 ? 10320 : 10322, 0)) ? 1 : 0;
                ++failed;
                if (task % 10 == 0)
                    clock.advance(3ms);
            }
            clock.advance(pace - 90ms);
        }
        clock.advance(KVFailedTransfers::kCountPeriod + KVFailedTransfers::kQuiet);
        failures.reset();
        // Each line by the minute it was said in.
        for (const QStringList *lines : {&log, &console}) {
            QHash<qint64, int> perMinute;
            for (const QString &line : *lines)
                ++perMinute[(line.left(9).trimmed().toLongLong() - began.count()) / 60000];
            for (auto minute = perMinute.cbegin(); minute != perMinute.cend(); ++minute)
                EXPECT_LE(minute.value(), KVFailedTransfers::kMostInFull + 2)
                    << "minute " << minute.key() << ":\n" << lines->join(u'\n').toStdString();
        }
        EXPECT_GE(inFull, KVFailedTransfers::kMostInFull);
        EXPECT_EQ(console.value(0).mid(10), QStringLiteral("IMG_1.jpg: words of 10322 in /Photos"));
        qint64 counted = 0;
        for (const QString &line : std::as_const(log)) {
            EXPECT_TRUE(line.contains(QStringLiteral(" downloads with 10322")) && line.contains(QStringLiteral(" downloads with 10320")))
                << line.toStdString();
            counted += line.mid(10).section(u' ', 0, 0).toLongLong();
        }
        EXPECT_EQ(counted + inFull, failed);
    }
}

// A mass failure that never stops says its count every minute and tells its first few a
// minute in full, so the log and the console stay a few lines a minute while it lasts and lose
// nothing of it; what is still held when the client goes is said then.
TEST_F(FailedTransfers, AFailureThatNeverStopsSaysItsCountEveryMinute)
{
    qint64 id = 0;
    for (int second = 0; second < 3 * 60 + 30; ++second) {
        for (int i = 0; i < 20; ++i)
            failures->take(row(++id, 4, 10330));
        clock.advance(1s);
    }
    EXPECT_EQ(console.size(), 4 * KVFailedTransfers::kMostInFull + 3);
    EXPECT_EQ(log.size(), 3);
    failures.reset();
    ASSERT_EQ(log.size(), 4);
    qint64 counted = 0;
    for (const QString &line : log)
        counted += line.section(u' ', 0, 0).toLongLong();
    EXPECT_EQ(counted, id - 4 * KVFailedTransfers::kMostInFull);
}

// The page reads its list again and again: the failed rows it pushes anew are no new failures
// and keep no burst going, so the count is said once the failures themselves pause. A service
// started again (a sign-out and in) numbers its tasks from 1: its task 1 failing with the code
// of the last service's task 1 is a failure of its own.
TEST_F(FailedTransfers, ARowPushedAgainKeepsNoBurstAndTheNextServicesTasksAreFailuresOfTheirOwn)
{
    for (int i = 1; i <= KVFailedTransfers::kMostInFull; ++i)
        EXPECT_TRUE(failures->take(row(i, 4, 10320)));
    EXPECT_FALSE(failures->take(row(100, 4, 10320)));
    for (int poll = 0; poll < 30; ++poll) {
        clock.advance(1s);
        for (int i = 1; i <= KVFailedTransfers::kMostInFull; ++i)
            failures->take(row(i, 4, 10320));
        failures->take(row(100, 4, 10320));
        if (poll == 5) {
            EXPECT_EQ(log, QStringList{QStringLiteral("1 more transfer failed, counted rather than written one by one: 1 upload with 10320")})
                << "said once the failures paused, the rows pushed again notwithstanding";
        }
    }
    EXPECT_EQ(log.size(), 1);

    failures->forgetTasks();
    clock.advance(KVFailedTransfers::kCountPeriod);
    console.clear();
    EXPECT_TRUE(failures->take(row(1, 4, 10320)));
    EXPECT_EQ(console, QStringList{QStringLiteral("IMG_1.jpg: words of 10320 in /Photos")});
}

// A connection that closes ends its burst and says what it counted, though the next one opens
// at once: a task of the next failing as one of the last did is no repeat, but a failure
// counted anew.
TEST_F(FailedTransfers, AClosedConnectionEndsItsBurst)
{
    for (int i = 1; i <= KVFailedTransfers::kMostInFull; ++i)
        EXPECT_TRUE(failures->take(row(i, 4, 10322)));
    EXPECT_FALSE(failures->take(row(1000, 4, 10322))) << "past the first few, counted";
    failures->endBurst();
    EXPECT_EQ(log, QStringList{QStringLiteral("1 more transfer failed, counted rather than written one by one: 1 upload with 10322")})
        << log.join(u'\n').toStdString();
    failures->take(row(1000, 0, 0));
    EXPECT_FALSE(failures->take(row(1000, 4, 10322)));
    clock.advance(KVFailedTransfers::kCountPeriod);
    EXPECT_EQ(log.size(), 2) << log.join(u'\n').toStdString();
}

} // namespace
