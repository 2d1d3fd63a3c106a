// How far an add may run ahead of the transfer service's journal: while the journal's writer
// is held up (its snapshot waits, as on a loaded machine), adds of up to kMostUnwrittenAdds
// tasks in all are answered at once, and the add that would leave more unwritten is answered
// only once the journal holds it; a kill then loses at most that many acknowledged tasks.

#include "sim/transfer/SimTransferJournal.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace sim_transfer_journal_adds_test {
namespace {

using kv::sim::SimTransferJournal;
using namespace std::chrono_literals;

// A generous bound on anything that should come at once: a hang guard, never a measure.
constexpr auto kHangGuard = 60s;

SimTransferJournal::Entry upload(qint32 task)
{
    SimTransferJournal::Entry entry;
    entry.taskId = task;
    entry.upload = true;
    entry.rank = SimTransferJournal::rankOf(true, false, false);
    entry.src = QStringLiteral("/home/u/up%1.bin").arg(task);
    entry.des = QStringLiteral("/");
    entry.state = QStringLiteral("cut");
    entry.text = entry.toText();
    return entry;
}

// The tasks added so far, which the journal's writer takes as its snapshot; while `held`, the
// snapshot waits.
struct Tasks
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int snapshotsWaiting = 0;
    std::vector<SimTransferJournal::Entry> entries;
};

TEST(SimTransferJournalAdds, AnAddPastTheBoundOfUnwrittenTasksWaitsForItsAppend)
{
    constexpr int kBound = int(SimTransferJournal::kMostUnwrittenAdds);
    struct Case
    {
        const char *name;
        std::vector<int> atOnce; // adds answered while the writer is held, by their tasks
        int waits;               // the add that has to wait for its append
    };
    const Case cases[] = {
        {"one task at a time", std::vector<int>(size_t(kBound), 1), 1},
        {"the bound in one add, then one more", {kBound}, 1},
        {"a few adds up to the bound, then a large one", {kBound / 2, kBound - kBound / 2}, 40},
        {"one add past the bound", {}, kBound + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        Tasks tasks;
        SimTransferJournal journal;
        ASSERT_TRUE(journal.open(folder.path()));
        journal.setSnapshot([&tasks](const SimTransferJournal::Known &) {
            std::unique_lock lock(tasks.mutex);
            ++tasks.snapshotsWaiting;
            tasks.changed.notify_all();
            tasks.changed.wait(lock, [&tasks] { return !tasks.held; });
            --tasks.snapshotsWaiting;
            return SimTransferJournal::Changes{.all = true, .tasks = {}, .entries = tasks.entries};
        });
        journal.begin();
        journal.flush();
        qint32 next = 1;
        const auto add = [&](int count) {
            return std::async(std::launch::async, [&, count, first = next] {
                {
                    std::lock_guard lock(tasks.mutex);
                    for (qint32 task = first; task < first + count; ++task)
                        tasks.entries.push_back(upload(task));
                }
                journal.changed();
                journal.added(count);
            });
        };
        {
            std::lock_guard lock(tasks.mutex);
            tasks.held = true;
        }
        // Within the bound: each add is answered though the journal holds none of it yet.
        for (const int count : c.atOnce) {
            std::future<void> answered = add(count);
            next += count;
            ASSERT_EQ(answered.wait_for(kHangGuard), std::future_status::ready) << "an add of " << count << " waited";
        }
        // Past it: not answered while the writer is held (it is in its snapshot by now).
        std::future<void> waiting = add(c.waits);
        next += c.waits;
        {
            std::unique_lock lock(tasks.mutex);
            ASSERT_TRUE(tasks.changed.wait_for(lock, kHangGuard, [&tasks] { return tasks.snapshotsWaiting > 0; }));
        }
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout)
            << "an add leaving " << next - 1 << " tasks unwritten was answered before its append";
        {
            std::lock_guard lock(tasks.mutex);
            tasks.held = false;
        }
        tasks.changed.notify_all();
        ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
        // Answered: the file holds every task added, the last add's among them.
        QFile file(journal.path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const SimTransferJournal::Reading reading = SimTransferJournal::read(file.readAll(), journal.limit());
        EXPECT_EQ(reading.entries.size(), next - 1);
        EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
        journal.stop();
    }
}

// With the writer keeping up, adds never wait on one another: a few hundred adds of one task
// each, none held, all answered and all in the journal once flushed.
TEST(SimTransferJournalAdds, AddsOfAJournalThatKeepsUpAreAllKept)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Tasks tasks;
    SimTransferJournal journal;
    ASSERT_TRUE(journal.open(folder.path()));
    journal.setSnapshot([&tasks](const SimTransferJournal::Known &) {
        std::lock_guard lock(tasks.mutex);
        return SimTransferJournal::Changes{.all = true, .tasks = {}, .entries = tasks.entries};
    });
    journal.begin();
    constexpr qint32 kAdds = 300;
    for (qint32 task = 1; task <= kAdds; ++task) {
        {
            std::lock_guard lock(tasks.mutex);
            tasks.entries.push_back(upload(task));
        }
        journal.changed();
        journal.added(1);
    }
    journal.flush(false);
    QFile file(journal.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(SimTransferJournal::read(file.readAll(), journal.limit()).entries.size(), kAdds);
}

} // namespace
} // namespace sim_transfer_journal_adds_test
