// The transfer service's journal as an object of its own: one holder of a folder's lock at a
// time, what it writes read back the same (appended changes and whole writes alike), a folder
// of many files costing each write what landed, and a text cut short or malformed giving back
// what can be read.

#include "sim/transfer/SimTransferJournal.h"
#include "tests/support/QtMessageCapture.h"
#include "tests/support/SeededProperty.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <rapidcheck.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim_transfer_journal_file_test {
namespace {

using kv::sim::SimTransferJournal;
using Log = kv::test::QtMessageCapture;

SimTransferJournal::Entry download(qint32 task, const QString &folder, const QString &part)
{
    SimTransferJournal::Entry entry;
    entry.taskId = task;
    entry.rank = SimTransferJournal::rankOf(false, false, !part.isEmpty());
    entry.src = QStringLiteral("/box/file%1.bin").arg(task);
    entry.des = folder;
    entry.total = 1000 + task;
    entry.part = part;
    entry.text = entry.toText();
    return entry;
}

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

// The entries a test hands the journal's writer, changed between flushes.
struct Tasks
{
    QMutex mutex;
    std::vector<SimTransferJournal::Entry> entries;

    SimTransferJournal::Snapshot snapshot()
    {
        return [this](const SimTransferJournal::Known &written) {
            QMutexLocker locker(&mutex);
            SimTransferJournal::Changes changes{.all = true, .tasks = {}, .entries = entries};
            for (SimTransferJournal::Entry &entry : changes.entries) {
                const auto known = written.find(entry.taskId);
                if (known == written.end())
                    continue;
                for (const SimTransferJournal::Entry &before : known->second) {
                    if (before.part == entry.part && before.sameAs(entry))
                        entry.unchanged = true;
                }
            }
            return changes;
        };
    }
};

QList<qint64> tasksOf(const SimTransferJournal::Reading &reading)
{
    QList<qint64> tasks;
    for (const QJsonObject &entry : reading.entries)
        tasks.append(entry.value(QStringLiteral("task")).toInteger());
    return tasks;
}

TEST(SimTransferJournalFile, OneHolderOfAFoldersLockAtATime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SimTransferJournal first;
    ASSERT_TRUE(first.open(dir.path()));
    EXPECT_TRUE(first.open(dir.path())) << "the holder asking again keeps it";
    {
        SimTransferJournal second;
        EXPECT_FALSE(second.open(dir.path()));
        second.begin();
        EXPECT_TRUE(second.path().isEmpty()) << "a journal whose lock another holds is never kept";
    }
    first.begin();
    EXPECT_EQ(first.path(), dir.filePath(SimTransferJournal::kJournalName));
}

TEST(SimTransferJournalFile, WhatIsWrittenIsReadBackAppendedOrWhole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Tasks tasks;
    const QString part = dir.filePath(QStringLiteral(".a.bin.12345678.kvpart"));
    tasks.entries = {download(1, dir.path(), part), upload(2), download(3, dir.path(), QString())};
    SimTransferJournal journal;
    journal.setSnapshot(tasks.snapshot());
    ASSERT_TRUE(journal.open(dir.path()));
    journal.begin();
    journal.flush();
    const auto readBack = [&] {
        QFile file(journal.path());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return SimTransferJournal::read(file.readAll(), journal.limit());
    };
    SimTransferJournal::Reading reading = readBack();
    EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
    // Downloads first, as the journal writes them whole.
    EXPECT_EQ(tasksOf(reading), (QList<qint64>{1, 3, 2}));
    EXPECT_EQ(reading.entries.at(0).value(QStringLiteral("part")).toString(), part);

    // A change of one task and a task gone are appended, and read back applied.
    const qint64 before = journal.bytesWritten();
    {
        QMutexLocker locker(&tasks.mutex);
        tasks.entries.erase(tasks.entries.begin() + 1);
        tasks.entries.back().total = 77;
        tasks.entries.back().text = tasks.entries.back().toText();
    }
    journal.changed();
    journal.flush(false);
    EXPECT_GT(journal.bytesWritten(), before);
    QFile file(journal.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_GT(text.count('\n'), 1) << "the changes are appended after the entries";
    reading = SimTransferJournal::read(text, journal.limit());
    EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
    ASSERT_EQ(tasksOf(reading), (QList<qint64>{1, 3}));
    EXPECT_EQ(reading.entries.at(1).value(QStringLiteral("total")).toInteger(), 77);

    // Written whole, the same entries.
    journal.flush(true);
    reading = readBack();
    EXPECT_EQ(tasksOf(reading), (QList<qint64>{1, 3}));
}

// ---- any sequence of changes, handed to the writer task by task (or, now and then, every
// entry at once): the file, appended to or written whole, reads back as the tasks are.

enum class Act { Download, Upload, Total, Remove, Write, WriteWhole, WriteAll, Place };

struct Step
{
    Act act = Act::Write;
    qint32 task = 1;
    int value = 0;
};

void showValue(const Step &step, std::ostream &out)
{
    static const char *const names[] = {"Download", "Upload", "Total", "Remove", "Write", "WriteWhole", "WriteAll", "Place"};
    out << "{Act::" << names[int(step.act)] << ", " << step.task << ", " << step.value << "}";
}

// The tasks of an owner that says which of them changed since the journal's last snapshot.
struct MarkedTasks
{
    QMutex mutex;
    std::map<qint32, std::vector<SimTransferJournal::Entry>> tasks;
    std::map<qint32, QStringList> placed; // of a download's folder, as the module keeps them
    std::set<qint32> marked;
    bool all = true;

    SimTransferJournal::Snapshot snapshot()
    {
        return [this](const SimTransferJournal::Known &written) {
            QMutexLocker locker(&mutex);
            SimTransferJournal::Changes changes;
            changes.all = std::exchange(all, false);
            for (const auto &[task, entries] : tasks) {
                if (changes.all || marked.contains(task))
                    changes.entries.insert(changes.entries.end(), entries.begin(), entries.end());
            }
            changes.tasks.assign(marked.begin(), marked.end());
            marked.clear();
            qint32 previous = -1;
            for (SimTransferJournal::Entry &entry : changes.entries) {
                const auto known = written.find(entry.taskId);
                // The first entry of a task carries the files placed since the writer's last,
                // as the module hands them.
                const bool first = std::exchange(previous, entry.taskId) != entry.taskId;
                const QStringList list = !entry.upload ? placed[entry.taskId] : QStringList();
                const qsizetype held = known != written.end() && !known->second.empty() ? known->second.front().placed.size() : 0;
                entry.placedFrom = held <= list.size() ? held : 0;
                entry.placed = first ? list.mid(entry.placedFrom) : QStringList();
                if (known == written.end())
                    continue;
                for (const SimTransferJournal::Entry &before : known->second)
                    entry.unchanged = entry.unchanged || (before.part == entry.part && before.sameAs(entry));
            }
            return changes;
        };
    }

    // Each entry as (task, part, total, upload), in one order.
    std::vector<std::tuple<qint64, QString, qint64, bool>> shown()
    {
        QMutexLocker locker(&mutex);
        std::vector<std::tuple<qint64, QString, qint64, bool>> all;
        for (const auto &[task, entries] : tasks) {
            for (const SimTransferJournal::Entry &entry : entries)
                all.emplace_back(task, entry.part, entry.total, entry.upload);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    // Each download's placed files, in the order they landed.
    std::map<qint64, QStringList> shownPlaced()
    {
        QMutexLocker locker(&mutex);
        std::map<qint64, QStringList> all;
        for (const auto &[task, entries] : tasks) {
            if (!entries.front().upload && !placed[task].isEmpty())
                all[task] = placed[task];
        }
        return all;
    }
};

std::vector<std::tuple<qint64, QString, qint64, bool>> shown(const SimTransferJournal::Reading &reading)
{
    std::vector<std::tuple<qint64, QString, qint64, bool>> all;
    for (const QJsonObject &entry : reading.entries)
        all.emplace_back(entry.value(QStringLiteral("task")).toInteger(), entry.value(QStringLiteral("part")).toString(),
                         entry.value(QStringLiteral("total")).toInteger(), entry.value(QStringLiteral("upload")).toBool());
    std::sort(all.begin(), all.end());
    return all;
}

// Each task's placed files as read back: the service takes every entry's, each file once.
std::map<qint64, QStringList> shownPlaced(const SimTransferJournal::Reading &reading)
{
    std::map<qint64, QStringList> all;
    for (const QJsonObject &entry : reading.entries) {
        for (const QJsonValue &file : entry.value(QStringLiteral("placed")).toArray()) {
            QStringList &list = all[entry.value(QStringLiteral("task")).toInteger()];
            if (!list.contains(file.toString()))
                list.append(file.toString());
        }
    }
    return all;
}

TEST(SimTransferJournalFile, ChangesHandedTaskByTaskReadBackAsTheTasksAre)
{
#if defined(KV_ADDRESS_SANITIZER)
    const rc::detail::TestParams params = kv::test::propertyParams(8);
#else
    const rc::detail::TestParams params = kv::test::propertyParams(25);
#endif
    const auto property = [] {
        const auto steps = *rc::gen::resize(
            40, rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
                    rc::gen::set(&Step::act, rc::gen::element(Act::Download, Act::Download, Act::Upload, Act::Total, Act::Total,
                                                              Act::Remove, Act::Write, Act::Write, Act::WriteWhole, Act::WriteAll,
                                                              Act::Place, Act::Place)),
                    rc::gen::set(&Step::task, rc::gen::element(1, 2, 3, 5, 8, 13, 21)),
                    rc::gen::set(&Step::value, rc::gen::element(0, 1, 2, 3, 7, 100, 4000)))));
        QTemporaryDir dir;
        RC_ASSERT(dir.isValid());
        MarkedTasks owner;
        SimTransferJournal journal;
        journal.setSnapshot(owner.snapshot());
        RC_ASSERT(journal.open(dir.path()));
        journal.begin();
        const auto readsBack = [&] {
            QFile file(journal.path());
            RC_ASSERT(file.open(QIODevice::ReadOnly));
            const SimTransferJournal::Reading reading = SimTransferJournal::read(file.readAll(), journal.limit());
            RC_ASSERT(reading.damage.isEmpty());
            RC_ASSERT(shown(reading) == owner.shown());
            RC_ASSERT(shownPlaced(reading) == owner.shownPlaced());
        };
        for (const Step &step : steps) {
            if (step.act == Act::Write || step.act == Act::WriteWhole || step.act == Act::WriteAll) {
                if (step.act == Act::WriteAll) {
                    QMutexLocker locker(&owner.mutex);
                    owner.all = true;
                }
                journal.changed();
                journal.flush(step.act == Act::WriteWhole);
                readsBack();
                continue;
            }
            {
                QMutexLocker locker(&owner.mutex);
                std::vector<SimTransferJournal::Entry> &entries = owner.tasks[step.task];
                switch (step.act) {
                case Act::Download: // its parts now: none (one entry of no part) to a few
                    entries.clear();
                    for (int part = 0; part <= step.value % 3; ++part)
                        entries.push_back(download(step.task, dir.path(),
                                                   part == 0 ? QString() : dir.filePath(QStringLiteral(".f%1.%2.kvpart").arg(step.task).arg(part))));
                    break;
                case Act::Upload:
                    entries = {upload(step.task)};
                    owner.placed.erase(step.task);
                    break;
                case Act::Place: // files of its folder land (a download's, else none)
                    if (entries.empty() || entries.front().upload)
                        break;
                    for (int file = 0; file <= step.value % 4; ++file)
                        owner.placed[step.task].append(QStringLiteral("f/%1-\"%2\".bin").arg(owner.placed[step.task].size()).arg(step.value));
                    break;
                case Act::Total:
                    for (SimTransferJournal::Entry &entry : entries) {
                        entry.total = step.value;
                        entry.text = entry.toText();
                    }
                    break;
                default:
                    entries.clear();
                    break;
                }
                if (entries.empty()) {
                    owner.tasks.erase(step.task);
                    owner.placed.erase(step.task);
                }
                owner.marked.insert(step.task);
            }
            journal.changed(); // written at the writer's own moment, or with the next flush
        }
        journal.flush(false);
        readsBack();
    };
    kv::test::checkProperty("SimTransferJournalFile/ChangesHandedTaskByTaskReadBackAsTheTasksAre", property, params);
}

// A folder's download of many small files lands them one by one, a few parts in flight: each
// write of the journal costs the files that landed and the parts that came or went since the
// last, never every file landed so far (nor every part in flight) again, so what the journal
// writes grows with the files, not with their square. Read back as a kill leaves it, it holds
// every file landed, once, in the order they landed; and a journal an older run wrote, each
// entry and change carrying the whole list, reads back the same.
TEST(SimTransferJournalFile, AFolderOfManyFilesCostsEachWriteTheFilesThatLandedNotAllOfThem)
{
    constexpr int kFiles = 1000;
    constexpr int kInFlight = 8;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MarkedTasks owner;
    const auto partOf = [&](int file) { return dir.filePath(QStringLiteral(".f%1.dat.abcd1234.kvpart").arg(file)); };
    const auto nameOf = [](int file) { return QStringLiteral("photos/f%1.dat").arg(file, 5, 10, QChar(u'0')); };
    {
        QMutexLocker locker(&owner.mutex);
        for (int file = 0; file < kInFlight; ++file)
            owner.tasks[7].push_back(download(7, dir.path(), partOf(file)));
        owner.tasks[9] = {upload(9)};
    }
    SimTransferJournal journal;
    journal.setSnapshot(owner.snapshot());
    ASSERT_TRUE(journal.open(dir.path()));
    journal.begin();
    journal.flush();
    const qint64 before = journal.bytesWritten();
    for (int file = 0; file < kFiles; ++file) {
        {
            // The file lands: its part goes, the next file's part comes.
            QMutexLocker locker(&owner.mutex);
            std::vector<SimTransferJournal::Entry> &entries = owner.tasks[7];
            entries.erase(entries.begin());
            entries.push_back(download(7, dir.path(), partOf(file + kInFlight)));
            owner.placed[7].append(nameOf(file));
            owner.marked.insert(7);
        }
        journal.changed();
        journal.flush(false); // a write for each file, as on a machine slow to batch them
    }
    const double perFile = double(journal.bytesWritten() - before) / kFiles;
    EXPECT_LT(perFile, 1000) << "the journal wrote " << perFile << " bytes a file";

    QFile file(journal.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    SimTransferJournal::Reading reading = SimTransferJournal::read(text, journal.limit());
    EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
    EXPECT_TRUE(shown(reading) == owner.shown());
    const std::map<qint64, QStringList> placed = shownPlaced(reading);
    ASSERT_EQ(placed.count(7), 1u);
    EXPECT_EQ(placed.at(7).size(), kFiles);
    EXPECT_TRUE(placed == owner.shownPlaced()) << "every file once, in the order it landed";
    // Only one entry of the task names them: the service reads each file once.
    EXPECT_EQ(std::count_if(reading.entries.cbegin(), reading.entries.cend(),
                            [](const QJsonObject &entry) { return !entry.value(QStringLiteral("placed")).toArray().isEmpty(); }),
              1);

    // An older run's journal: the whole list in every entry of the task, and in every change.
    const auto olderEntry = [&](int part, int landed) {
        QJsonObject entry = QJsonDocument::fromJson(download(7, dir.path(), partOf(part)).toText()).object();
        QJsonArray list;
        for (int i = 0; i < landed; ++i)
            list.append(nameOf(i));
        entry.insert(QStringLiteral("placed"), list);
        return QJsonDocument(entry).toJson(QJsonDocument::Compact);
    };
    const QByteArray older = "[" + olderEntry(3, 3) + "," + olderEntry(4, 3) + "]\n{\"task\":7,\"entries\":["
                             + olderEntry(4, 4) + "," + olderEntry(5, 4) + "]}\n";
    reading = SimTransferJournal::read(older, journal.limit());
    EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
    ASSERT_EQ(reading.entries.size(), 2);
    EXPECT_EQ(shownPlaced(reading)[7], (QStringList{nameOf(0), nameOf(1), nameOf(2), nameOf(3)}));
}

TEST(SimTransferJournalFile, ATextCutShortOrMalformedGivesBackWhatCanBeRead)
{
    const QByteArray head = "[" + download(1, QStringLiteral("/d"), QStringLiteral("/d/.x.kvpart")).toText() + ","
                            + upload(2).toText() + "]\n";
    const QByteArray change = "{\"task\":2,\"entries\":[]}\n";
    const QByteArray torn = "{\"task\":1,\"entries\":[{\"src\":\"/a\",\"des\":\"/d\",\"part\":\"/d/.y.kvpart\"";
    struct Case
    {
        const char *what;
        QByteArray text;
        QList<qint64> tasks;
        bool torn;
        bool damaged;
    } cases[] = {
        {"whole", head, {1, 2}, false, false},
        {"a change applied", head + change, {1}, false, false},
        {"the last change cut short", head + change + torn, {1}, true, false},
        {"a line of another shape", head + "{\"task\":\"x\"}\n" + change, {1}, false, true},
        {"the older form, an array alone", head.trimmed(), {1, 2}, false, false},
        {"the array cut short in its last entry", head.left(head.size() - 12), {1}, false, true},
        {"cut short in its first entry", head.left(20), {}, false, true},
        {"empty", QByteArray(), {}, false, false},
    };
    for (const Case &one : cases) {
        const SimTransferJournal::Reading reading = SimTransferJournal::read(one.text, SimTransferJournal::kMaxBytes);
        EXPECT_EQ(tasksOf(reading), one.tasks) << one.what;
        EXPECT_EQ(reading.torn, one.torn) << one.what;
        EXPECT_EQ(!reading.damage.isEmpty(), one.damaged) << one.what;
    }
    // The part named by a change cut short is told, so the log can name it.
    const SimTransferJournal::Reading reading = SimTransferJournal::read(head + torn, SimTransferJournal::kMaxBytes);
    EXPECT_EQ(reading.tornParts, QStringList{QStringLiteral("/d/.y.kvpart")});
}

// Another account of the computer: `work` runs on a thread of this process that has taken on
// that account's ids (through the kernel directly, so the thread alone changes), and with
// them its file access; the rest of the process stays as it is. False when it could not.
bool asAccount(uid_t uid, gid_t gid, const std::function<void()> &work)
{
    bool became = false;
    std::thread other([&] {
        if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            return;
        became = true;
        work();
    });
    other.join();
    return became;
}

TEST(SimTransferJournalFile, ALockFileTheUserCannotOpenIsToldFromOneHeld)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root, to leave a lock file of another account and to act as a second one";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString users = dir.filePath(QStringLiteral("users"));  // the user's own data folder
    const QString shared = dir.filePath(QStringLiteral("shared")); // one that is not the user's
    for (const QString &folder : {users, shared})
        ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(QFile::encodeName(users).constData(), uid, gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    // What a run with sudo leaves: the lock file root's, for root alone (0600, as clients made
    // it before) or readable by all (0644, as they make it now).
    const auto rootsLock = [](const QString &folder, mode_t mode) {
        const QString path = QDir(folder).filePath(SimTransferJournal::kLockName);
        QFile::remove(path);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd >= 0)
            ::fchmod(fd, mode);
        ::close(fd);
        return fd >= 0;
    };
    const auto ownerOf = [](const QString &path) {
        struct stat status = {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
    };
    struct Case
    {
        const char *what;
        QString folder;
        mode_t mode;
        bool heldByRoot; // root's client runs and holds it
        bool kept;
        bool held;       // said as held by another client
        QStringList said;
    } cases[] = {
        {"the user's folder, root's readable lock no process holds", users, 0644, false, true, false,
         {QStringLiteral("belonged to user root (0)"), QStringLiteral("a new lock of this user's took its place")}},
        {"the user's folder, root's readable lock root's client holds", users, 0644, true, false, true,
         {QStringLiteral("is held by another client"), QStringLiteral("user root (0)")}},
        // Whether a client of root holds a file the user cannot open cannot be told: it stays,
        // named with its owner and the mend, whether one holds it or not.
        {"the user's folder, root's unreadable lock no process holds", users, 0600, false, false, false,
         {QStringLiteral("is owned by user root (0)"), QStringLiteral("cannot be opened"), QStringLiteral("chown nobody")}},
        {"the user's folder, root's unreadable lock root's client holds", users, 0600, true, false, false,
         {QStringLiteral("is owned by user root (0)"), QStringLiteral("cannot be opened"), QStringLiteral("chown nobody")}},
        {"a folder not the user's", shared, 0644, false, false, false,
         {QStringLiteral("is owned by user root (0)"), QStringLiteral("not yours alone")}},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        ASSERT_TRUE(rootsLock(one.folder, one.mode));
        const QString lockPath = QDir(one.folder).filePath(SimTransferJournal::kLockName);
        SimTransferJournal roots;
        if (one.heldByRoot) {
            ASSERT_TRUE(roots.open(one.folder));
        }
        Log log;
        bool kept = false;
        QString path;
        ASSERT_TRUE(asAccount(uid, gid, [&] {
            SimTransferJournal journal;
            kept = journal.open(one.folder);
            journal.begin();
            path = journal.path();
        }));
        EXPECT_EQ(kept, one.kept);
        EXPECT_EQ(path.isEmpty(), !one.kept);
        EXPECT_EQ(Log::linesWith(QStringLiteral("another client uses this home's transfers")).size(), one.held ? 1 : 0)
            << "a lock file that cannot be opened is not one another client holds";
        for (const QString &said : one.said)
            EXPECT_EQ(Log::linesWith({lockPath, said}).size(), 1) << said.toStdString();
        EXPECT_EQ(ownerOf(lockPath), one.kept ? uid : uid_t(0));
    }
}

TEST(SimTransferJournalFile, WhatWholeWritesAKillCutShortLeftIsRemovedWhenTheLockIsTaken)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString journal = dir.filePath(SimTransferJournal::kJournalName);
    const QStringList leftovers{journal + QStringLiteral(".Ab3xY9"), journal + QStringLiteral(".000000")};
    const QStringList kept{journal, journal + QStringLiteral(".damaged"), journal + QStringLiteral(".damaged.1"),
                           journal + QStringLiteral(".notes"), dir.filePath(QStringLiteral("other.Ab3xY9"))};
    for (const QString &path : leftovers + kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'j'));
    }
    {
        // Another client holds the lock: it may be writing one of them now.
        SimTransferJournal first;
        ASSERT_TRUE(first.open(dir.path()));
        for (const QString &path : leftovers)
            EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
        for (const QString &path : leftovers) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        Log log;
        SimTransferJournal second;
        EXPECT_FALSE(second.open(dir.path()));
        for (const QString &path : leftovers)
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
    Log log;
    SimTransferJournal again;
    ASSERT_TRUE(again.open(dir.path()));
    for (const QString &path : leftovers)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    for (const QString &path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    EXPECT_EQ(Log::linesWith(QStringLiteral("2 unfinished writes of the journal")).size(), 1);
}

} // namespace
} // namespace sim_transfer_journal_file_test
