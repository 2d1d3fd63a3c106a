// The transfer service's journal as a user with a second client, a long list and a kill
// meets it: one client's at a time, tasks back in the order they were added and in the state
// they were left in, and what is written grows with what changed, not with the list.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/QtMessageCapture.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <sys/stat.h>

// A namespace of its own: the unity builds put this file beside others with helpers of the
// same names.
namespace sim_transfer_journal_test {
namespace {

using kv::sim::SimTransferJournal;
using kv::sim::SimTransferModule;

// Local files handed to the service through the C callbacks, straight from the disk. Reads
// wait while `hold` is set, so the uploads that run stay running; every open is written down.
struct Streams
{
    QMutex mutex;
    QHash<QByteArray, QByteArray> open; // key -> what is left to read
    QStringList opened;                 // paths, in the order they were opened
    QString refused;                    // a path the application refuses to open
    std::atomic<bool> hold{false};
    std::atomic<int> held{0}; // reads waiting now
    int nextKey = 0;
};

Streams &streams()
{
    static Streams kept;
    return kept;
}

const char *openStream(const char *path)
{
    static thread_local QByteArray key;
    QMutexLocker locker(&streams().mutex);
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    streams().opened.append(file.fileName());
    key = QByteArray(path) + "#" + QByteArray::number(++streams().nextKey);
    streams().open.insert(key, file.readAll());
    return key.constData();
}

int64_t readStream(const char *key, char *buffer, uint64_t length)
{
    if (streams().hold.load()) {
        ++streams().held;
        while (streams().hold.load())
            QThread::msleep(2);
        --streams().held;
    }
    QMutexLocker locker(&streams().mutex);
    const auto it = streams().open.find(QByteArray(key));
    if (it == streams().open.end())
        return -1;
    const qsizetype count = qsizetype(std::min<uint64_t>(length, uint64_t(it->size())));
    std::memcpy(buffer, it->constData(), size_t(count));
    it->remove(0, count);
    return count;
}

void closeStream(const char *key)
{
    QMutexLocker locker(&streams().mutex);
    streams().open.remove(QByteArray(key));
}

uint64_t childInfo(const char *path)
{
    const QFileInfo info(QString::fromUtf8(path));
    if (!info.isFile())
        return 0;
    return ppc_pro_task_child_info_transform(info.fileName().toUtf8().constData(), 0, uint64_t(info.size()));
}

bool openPermission(const char *path)
{
    QMutexLocker locker(&streams().mutex);
    return streams().refused.isEmpty() || QString::fromUtf8(path) != streams().refused;
}

bool grant(const char *)
{
    return true;
}

void notifyNone(bool, const char *) {}

// What reaches the log while it lives (the service logs through Qt's messages, from any thread).
using Log = kv::test::QtMessageCapture;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject source(const QString &path)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("is_dir"), 0}};
}

// One life of a client's transfer service, its journal in `data`.
struct Life
{
    Life(std::shared_ptr<kv::sim::SimBoxState> box, const QString &boxFolder, const QString &data)
        : module(std::move(box))
    {
        module.setBoxFolder(boxFolder);
        port = kv::test::freePortRun(1);
        started = port != 0 && module.initHttpServer(port, data) == 0;
    }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body) { return kv::test::taskCall(port, opt, body); }
    QJsonArray add(int type, const QString &des, const QJsonArray &sources)
    {
        return call("add", {{QStringLiteral("task_type"), type}, {QStringLiteral("des_path"), des},
                            {QStringLiteral("task_list"), sources}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
    }
    int addOne(int type, const QString &des, const QString &path) { return add(type, des, {source(path)}).at(0).toInt(-1); }
    QJsonArray rows()
    {
        return call("get_list", {{QStringLiteral("task_status"), 0}, {QStringLiteral("len"), 100000}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
    }
    QJsonObject rowOf(int id)
    {
        for (const QJsonValue &row : rows()) {
            if (row.toObject().value(QStringLiteral("id")).toInt() == id)
                return row.toObject();
        }
        return {};
    }
    QJsonObject rowOf(const QString &srcEnd)
    {
        for (const QJsonValue &row : rows()) {
            if (row.toObject().value(QStringLiteral("src")).toString().endsWith(srcEnd))
                return row.toObject();
        }
        return {};
    }
    // The file names of the listed sources, in the list's order.
    QStringList names()
    {
        QStringList found;
        for (const QJsonValue &row : rows())
            found.append(row.toObject().value(QStringLiteral("src")).toString().section(u'/', -1));
        return found;
    }
    // What the journal holds, written whole.
    QJsonArray journal()
    {
        module.flushJournal();
        QFile file(module.partJournalPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
    }

    SimTransferModule module;
    quint16 port = 0;
    bool started = false;
};

class SimTransferJournalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        {
            QMutexLocker locker(&streams().mutex);
            streams().open.clear();
            streams().opened.clear();
            streams().refused.clear();
            streams().hold = false;
        }
        ppc_set_permission_callback(openPermission, grant, grant);
        ppc_transfer_set_stream_callback(openStream, readStream, closeStream, childInfo);
        ppc_transfer_set_notify_callback(notifyNone);
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
        ASSERT_TRUE(QDir().mkpath(data));
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(QDir().mkpath(boxFolder + QStringLiteral("/in")));
    }

    void TearDown() override { streams().hold = false; }

    QJsonObject initBody() const
    {
        return {{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), privatePort.port()},
                {QStringLiteral("kid"), QStringLiteral("box-token")}};
    }

    std::unique_ptr<Life> life() { return std::make_unique<Life>(boxState, boxFolder, data); }

    static void write(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Reads held are let go before the service closes, however the test ends: one of these
    // stands after the service.
    struct LetGo
    {
        ~LetGo() { streams().hold = false; }
    };

    // Every read held from now on, and `sources` added as uploads into /in: as many as may run
    // are taken up and wait in their reads, the rest wait their turn.
    void addHeldUploads(Life &service, const QJsonArray &sources) const
    {
        service.call("init", initBody());
        streams().hold = true;
        ASSERT_EQ(service.add(1, QStringLiteral("/in"), sources).size(), sources.size());
    }

    QTemporaryDir folder;
    const QString data = folder.filePath(QStringLiteral("data"));
    const QString home = folder.filePath(QStringLiteral("home"));
    const QString boxFolder = folder.filePath(QStringLiteral("box"));
    const QString journalPath = data + QStringLiteral("/kv-transfer-parts.json");
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
};

// ---- one client's journal at a time

TEST_F(SimTransferJournalTest, ASecondServiceOnTheSameHomeNeitherTakesNorDropsTheFirstOnesTasks)
{
    auto first = life();
    ASSERT_TRUE(first->started);
    ASSERT_GE(first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/first.bin")), 0);
    ASSERT_EQ(first->journal().size(), 1);

    // Another login of the same user, with the same data folder: it says so once, and keeps
    // no journal of its own.
    std::unique_ptr<Life> second;
    {
        Log log;
        second = life();
        ASSERT_TRUE(second->started);
        EXPECT_EQ(Log::linesWith(QStringLiteral("another client uses this home's transfers")).size(), 1);
    }
    EXPECT_TRUE(second->module.partJournalPath().isEmpty());
    EXPECT_TRUE(second->rows().isEmpty()) << "the second client took up the first one's task";
    ASSERT_GE(second->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/second.bin")), 0);
    second->module.flushJournal();
    // The first client's journal still holds its own task, and only that.
    const QJsonArray kept = first->journal();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(kept.at(0).toObject().value(QStringLiteral("src")).toString().endsWith(QStringLiteral("/first.bin")));

    // Once both are gone, the next client takes the journal up, with the first one's task.
    second.reset();
    first.reset();
    Log log;
    auto third = life();
    ASSERT_TRUE(third->started);
    EXPECT_EQ(third->names(), QStringList{QStringLiteral("first.bin")});
    EXPECT_FALSE(third->module.partJournalPath().isEmpty());
    EXPECT_TRUE(Log::linesWith(QStringLiteral("another client")).isEmpty());
}

// ---- tasks keep the state they were left in

TEST_F(SimTransferJournalTest, StopAllLeavesFailedAndFinishedTasksAsTheyAreThroughARestart)
{
    write(home + QStringLiteral("/done.bin"), QByteArray(1000, 'd'));
    write(home + QStringLiteral("/refused.bin"), QByteArray(1000, 'r'));
    {
        QMutexLocker locker(&streams().mutex);
        streams().refused = home + QStringLiteral("/refused.bin");
    }
    struct Expected
    {
        QString name;
        int status;
        int code;
    };
    QList<Expected> expected;
    {
        auto first = life();
        ASSERT_TRUE(first->started);
        first->call("init", initBody());
        const int done = first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/done.bin"));
        const int refused = first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/refused.bin"));
        // A download of a file the box does not have.
        const int missing = first->addOne(0, home, QStringLiteral("/missing.bin"));
        for (const int id : {done, refused, missing})
            ASSERT_TRUE(first->module.waitForTask(id, 30000)) << id;
        const QJsonObject missingRow = first->rowOf(missing);
        ASSERT_EQ(missingRow.value(QStringLiteral("status")).toInt(), 4);
        const int missingCode = missingRow.value(QStringLiteral("err_no")).toInt();
        ASSERT_NE(missingCode, 0);
        expected = {{QStringLiteral("done.bin"), 3, 0},
                    {QStringLiteral("refused.bin"), 4, SimTransferModule::kPermissionRefused},
                    {QStringLiteral("missing.bin"), 4, missingCode}};
        // "Pause all", as the page and a quitting client send it.
        ASSERT_EQ(first->call("stop", {{QStringLiteral("task_list"), QJsonArray{}}}).value(QStringLiteral("error_code")).toInt(-1), 0);
        for (const Expected &task : std::as_const(expected)) {
            const QJsonObject row = first->rowOf(task.name);
            EXPECT_EQ(row.value(QStringLiteral("status")).toInt(-1), task.status) << qPrintable(task.name);
            EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(-1), task.code) << qPrintable(task.name);
        }
        first->module.destroyHttpServer();
    }
    // The next life lists the failed ones failed, with their causes, and the finished one
    // finished, and the road named again leaves them so.
    auto second = life();
    ASSERT_TRUE(second->started);
    second->call("init", initBody());
    for (const Expected &task : std::as_const(expected)) {
        const QJsonObject row = second->rowOf(task.name);
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(-1), task.status) << qPrintable(task.name);
        EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(-1), task.code) << qPrintable(task.name);
    }
}

// ---- finished transfers are kept until the user clears them

// A finished download and upload come back after a restart (and a kill) as they were: the
// download names the file as it landed beside the user's own of that name, in the folder it
// went to, so the row opens that file and shows its folder; sizes, file counts and the time
// it finished as before. "clear" of the finished takes them off for good, and "del" one alone.
TEST_F(SimTransferJournalTest, FinishedTransfersComeBackAsTheyWereUntilCleared)
{
    write(home + QStringLiteral("/up.bin"), QByteArray(3000, 'u'));
    write(boxFolder + QStringLiteral("/song.bin"), QByteArray(5000, 's'));
    write(boxFolder + QStringLiteral("/clip.bin"), QByteArray(2000, 'c'));
    write(home + QStringLiteral("/song.bin"), "the user's own");
    const QStringList rowKeys{QStringLiteral("task_name"), QStringLiteral("src"),         QStringLiteral("des"),
                              QStringLiteral("is_dir"),    QStringLiteral("status"),      QStringLiteral("err_no"),
                              QStringLiteral("type"),      QStringLiteral("total_size"),  QStringLiteral("completed_size"),
                              QStringLiteral("total_files"), QStringLiteral("completed_files"),
                              QStringLiteral("completed_date")};
    const auto shown = [&rowKeys](const QJsonObject &row) {
        QJsonObject kept;
        for (const QString &key : rowKeys)
            kept.insert(key, row.value(key));
        return kept;
    };
    QList<QJsonObject> finished;
    QByteArray killed;
    {
        auto first = life();
        ASSERT_TRUE(first->started);
        first->call("init", initBody());
        const int up = first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/up.bin"));
        const int song = first->addOne(0, home, QStringLiteral("/song.bin"));
        const int clip = first->addOne(0, home, QStringLiteral("/clip.bin"));
        for (const int id : {up, song, clip}) {
            ASSERT_TRUE(first->module.waitForTask(id, 30000)) << id;
            const QJsonObject row = first->rowOf(id);
            ASSERT_EQ(row.value(QStringLiteral("status")).toInt(-1), 3) << QJsonDocument(row).toJson().constData();
            finished.append(shown(row));
        }
        ASSERT_EQ(finished.at(1).value(QStringLiteral("task_name")).toString(), QStringLiteral("song(1).bin"));
        // A kill: nothing but what the journal holds by now, as its changes appended.
        first->module.flushJournal(false);
        killed = readAll(journalPath);
    }
    write(journalPath, killed);
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart == 0 ? "after a kill" : "after a restart of the restarted");
        auto next = life();
        ASSERT_TRUE(next->started);
        QList<QJsonObject> rows;
        for (const QJsonValue &row : next->rows())
            rows.append(shown(row.toObject()));
        EXPECT_EQ(rows, finished);
        // What the row opens is the landed file, not the user's own.
        const QJsonObject song = next->rowOf(QStringLiteral("/song.bin"));
        EXPECT_EQ(readAll(song.value(QStringLiteral("des")).toString() + u'/' + song.value(QStringLiteral("task_name")).toString()),
                  QByteArray(5000, 's'));
        // The road named again takes none of them up.
        next->call("init", initBody());
        EXPECT_EQ(next->rowOf(QStringLiteral("/clip.bin")).value(QStringLiteral("status")).toInt(-1), 3);
    }
    {
        auto third = life();
        ASSERT_TRUE(third->started);
        const int clip = third->rowOf(QStringLiteral("/clip.bin")).value(QStringLiteral("id")).toInt(-1);
        ASSERT_EQ(third->call("del", {{QStringLiteral("task_list"), QJsonArray{clip}}}).value(QStringLiteral("error_code")).toInt(-1), 0);
        EXPECT_EQ(third->names(), (QStringList{QStringLiteral("up.bin"), QStringLiteral("song.bin")}));
    }
    {
        auto fourth = life();
        ASSERT_TRUE(fourth->started);
        EXPECT_EQ(fourth->names(), (QStringList{QStringLiteral("up.bin"), QStringLiteral("song.bin")}));
        ASSERT_EQ(fourth->call("clear", {{QStringLiteral("task_status"), 2}, {QStringLiteral("task_type"), 2}})
                      .value(QStringLiteral("error_code")).toInt(-1),
                  0);
        EXPECT_TRUE(fourth->rows().isEmpty());
    }
    auto fifth = life();
    ASSERT_TRUE(fifth->started);
    EXPECT_TRUE(fifth->rows().isEmpty());
    // The user's own file and the landed one both stay: clearing a row removes no file.
    EXPECT_EQ(readAll(home + QStringLiteral("/song.bin")), QByteArray("the user's own"));
    EXPECT_EQ(readAll(home + QStringLiteral("/song(1).bin")), QByteArray(5000, 's'));
}

// The journal keeps the latest finished transfers only: given more than it keeps, it writes
// back those that finished last, each as it was, and the earliest are left out of it (they
// stay listed while the service runs); each that finishes later drops the earliest then kept.
TEST_F(SimTransferJournalTest, OnlyTheLatestFinishedTransfersAreKept)
{
    constexpr qsizetype kMost = SimTransferJournal::kMostFinished;
    constexpr qsizetype kOver = 5;
    QJsonArray entries;
    for (qsizetype i = 0; i < kMost + kOver; ++i) {
        // Finished in an order other than the one they were added in.
        const qint64 doneAt = 1'700'000'000 + (i * 7919) % (kMost + kOver);
        entries.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/f%1.bin").arg(i)},
                                   {QStringLiteral("des"), home},
                                   {QStringLiteral("is_dir"), false},
                                   {QStringLiteral("user_id"), QString()},
                                   {QStringLiteral("device_id"), QString()},
                                   {QStringLiteral("total"), 10},
                                   {QStringLiteral("task"), i + 1},
                                   {QStringLiteral("state"), QStringLiteral("done")},
                                   {QStringLiteral("done_at"), doneAt},
                                   {QStringLiteral("files"), 1},
                                   {QStringLiteral("part"), QString()},
                                   {QStringLiteral("part_id"), QString()},
                                   {QStringLiteral("placed"), QJsonArray{}},
                                   {QStringLiteral("landed"), QStringLiteral("f%1.bin").arg(i)}});
    }
    ASSERT_TRUE(QDir().mkpath(data));
    write(journalPath, QJsonDocument(entries).toJson(QJsonDocument::Compact) + '\n');
    auto one = life();
    ASSERT_TRUE(one->started);
    EXPECT_EQ(one->rows().size(), kMost + kOver);
    const QJsonArray kept = one->journal();
    ASSERT_EQ(kept.size(), kMost);
    qint64 earliestKept = std::numeric_limits<qint64>::max();
    for (const QJsonValue &entry : kept)
        earliestKept = std::min(earliestKept, entry.toObject().value(QStringLiteral("done_at")).toInteger());
    EXPECT_EQ(earliestKept, 1'700'000'000 + kOver);

    // Downloads that finish later take their places one write at a time: appended, each
    // write drops as many of the earliest as came in (a kill finds the journal so).
    one->call("init", initBody());
    QList<int> later;
    for (qsizetype i = 0; i < kOver; ++i) {
        write(boxFolder + QStringLiteral("/later%1.bin").arg(i), QByteArray(100 + int(i), 'l'));
        later.append(one->addOne(0, home, QStringLiteral("/later%1.bin").arg(i)));
        ASSERT_TRUE(one->module.waitForTask(later.last(), 30000));
        one->module.flushJournal(false);
    }
    const SimTransferJournal::Reading reading = SimTransferJournal::read(readAll(journalPath), SimTransferJournal::kMaxBytes);
    EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
    ASSERT_EQ(reading.entries.size(), kMost);
    QSet<QString> laterKept;
    earliestKept = std::numeric_limits<qint64>::max();
    for (const QJsonObject &entry : reading.entries) {
        EXPECT_EQ(entry.value(QStringLiteral("state")).toString(), QStringLiteral("done"));
        const QString src = entry.value(QStringLiteral("src")).toString();
        if (src.startsWith(QStringLiteral("/later")))
            laterKept.insert(src);
        else
            earliestKept = std::min(earliestKept, entry.value(QStringLiteral("done_at")).toInteger());
    }
    EXPECT_EQ(laterKept.size(), kOver);
    EXPECT_EQ(earliestKept, 1'700'000'000 + 2 * kOver);
}

// ---- the order the tasks were added in

TEST_F(SimTransferJournalTest, ARunningTransferKeepsItsPlaceInLineThroughARoadChange)
{
    constexpr int kUploads = 2 * SimTransferModule::kMaxRunningTransfers;
    QJsonArray sources;
    QStringList paths;
    for (int i = 0; i < kUploads; ++i) {
        paths.append(home + QStringLiteral("/u%1.bin").arg(i));
        write(paths.last(), QByteArray(256 * 1024, char('a' + i)));
        sources.append(source(paths.last()));
    }
    auto one = life();
    ASSERT_TRUE(one->started);
    const LetGo letGo;
    ASSERT_NO_FATAL_FAILURE(addHeldUploads(*one, sources));
    const auto opened = [] {
        QMutexLocker locker(&streams().mutex);
        return streams().opened;
    };
    ASSERT_TRUE(kv::test::waitUntil([&] { return opened().size() == SimTransferModule::kMaxRunningTransfers; }));
    const QStringList firstRun = opened();
    // The road goes away while the first ones run, and comes back.
    one->call("deinit", {});
    streams().hold = false;
    ASSERT_TRUE(kv::test::waitUntil([&] {
        int paused = 0;
        for (const QJsonValue &row : one->rows())
            paused += row.toObject().value(QStringLiteral("status")).toInt() == 2 ? 1 : 0;
        QMutexLocker locker(&streams().mutex);
        return paused == SimTransferModule::kMaxRunningTransfers && streams().open.isEmpty();
    }));
    {
        QMutexLocker locker(&streams().mutex);
        streams().opened.clear();
    }
    streams().hold = true;
    one->call("init", initBody());
    ASSERT_TRUE(kv::test::waitUntil([&] { return opened().size() == SimTransferModule::kMaxRunningTransfers; }));
    // Those that were running go on first, not behind everything that waited.
    QStringList again = opened();
    again.sort();
    QStringList before = firstRun;
    before.sort();
    EXPECT_EQ(again, before);
    streams().hold = false;
    for (const QJsonValue &row : one->rows())
        ASSERT_TRUE(one->module.waitForTask(row.toObject().value(QStringLiteral("id")).toInt(), 30000));
    for (int i = 0; i < kUploads; ++i) {
        QFile landed(boxFolder + QStringLiteral("/in/u%1.bin").arg(i));
        ASSERT_TRUE(landed.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(landed.readAll(), QByteArray(256 * 1024, char('a' + i))) << i;
    }
}

TEST_F(SimTransferJournalTest, TasksComeBackInTheOrderTheyWereAddedIn)
{
    const QStringList added{QStringLiteral("u0.bin"), QStringLiteral("d0.bin"), QStringLiteral("u1.bin"),
                            QStringLiteral("d1.bin"), QStringLiteral("u2.bin")};
    {
        // No road yet: every one waits, and the process ends.
        auto first = life();
        ASSERT_TRUE(first->started);
        for (const QString &name : added) {
            if (name.startsWith(u'u'))
                ASSERT_GE(first->addOne(1, QStringLiteral("/in"), home + u'/' + name), 0);
            else
                ASSERT_GE(first->addOne(0, home, u'/' + name), 0);
        }
        ASSERT_EQ(first->names(), added);
    }
    auto second = life();
    ASSERT_TRUE(second->started);
    EXPECT_EQ(second->names(), added);
    // And once more, through a journal the second life wrote.
    second.reset();
    auto third = life();
    ASSERT_TRUE(third->started);
    EXPECT_EQ(third->names(), added);
}

// ---- what is written grows with what changed

TEST_F(SimTransferJournalTest, AChangeOfALongListAppendsOnlyItselfAndTheFileIsWrittenWholeWhenDoubled)
{
    // Uploads waiting for the road, with long names so that a few hundred make a journal of
    // some hundreds of KiB.
    constexpr int kUploads = 200;
    const QString longName = QStringLiteral("p/").repeated(1000);
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i)
        sources.append(source(home + u'/' + longName + QStringLiteral("IMG_%1.JPG").arg(i)));
    auto one = life();
    ASSERT_TRUE(one->started);
    const QJsonArray ids = one->add(1, QStringLiteral("/in"), sources);
    ASSERT_EQ(ids.size(), kUploads);
    one->module.flushJournal();
    const auto stat = [&](struct stat &status) { return ::stat(QFile::encodeName(journalPath).constData(), &status) == 0; };
    struct stat was = {};
    ASSERT_TRUE(stat(was));
    qint64 whole = was.st_size;
    ASSERT_GT(whole, kUploads * 2000);

    // Each stop and start of one task appends that task's change alone; once the changes
    // have doubled the file, it is written whole again (a new file put in its place).
    int wholeWrites = 0;
    for (int round = 0; round < 2 * kUploads; ++round) {
        const int id = ids.at(round % kUploads).toInt();
        const qint64 before = one->module.journalBytesWritten();
        one->call(round < kUploads ? "stop" : "start", {{QStringLiteral("task_list"), QJsonArray{id}}});
        one->module.flushJournal(false);
        const qint64 wrote = one->module.journalBytesWritten() - before;
        struct stat now = {};
        ASSERT_TRUE(stat(now));
        if (now.st_ino != was.st_ino) {
            ++wholeWrites;
            EXPECT_EQ(wrote, now.st_size);
            whole = now.st_size;
        } else {
            ASSERT_GT(wrote, 0) << "round " << round;
            EXPECT_LT(wrote, 3 * 1024) << "round " << round << ": one change wrote " << wrote << " bytes";
            EXPECT_EQ(now.st_size, was.st_size + wrote);
            EXPECT_LE(now.st_size, 2 * whole);
        }
        was = now;
    }
    EXPECT_GE(wholeWrites, 1);
    EXPECT_LE(wholeWrites, 3);

    // Whatever the file holds then, the next life reads the list as it was: the stopped ones
    // stopped (the next "init" leaves them), those started again taken up.
    one->call("del", {{QStringLiteral("task_list"), QJsonArray{ids.at(0)}}});
    one->call("stop", {{QStringLiteral("task_list"), QJsonArray{ids.at(1)}}});
    one.reset();
    auto next = life();
    ASSERT_TRUE(next->started);
    const QJsonArray rows = next->rows();
    ASSERT_EQ(rows.size(), kUploads - 1);
    EXPECT_TRUE(rows.at(0).toObject().value(QStringLiteral("src")).toString().endsWith(QStringLiteral("/IMG_1.JPG")));
    next->call("init", initBody());
    EXPECT_EQ(next->rowOf(QStringLiteral("/IMG_1.JPG")).value(QStringLiteral("status")).toInt(-1), 2);
    EXPECT_NE(next->rowOf(QStringLiteral("/IMG_2.JPG")).value(QStringLiteral("status")).toInt(-1), 2);
}

// ---- a journal the process ended in the middle of writing

TEST_F(SimTransferJournalTest, AChangeCutShortIsLeftOutAndTheRestComesBack)
{
    QByteArray written;
    {
        // Three uploads, then one deleted: the file holds them and that change after them.
        auto first = life();
        ASSERT_TRUE(first->started);
        QJsonArray ids;
        for (const char *name : {"a.bin", "b.bin", "c.bin"})
            ids.append(first->addOne(1, QStringLiteral("/in"), home + u'/' + QLatin1String(name)));
        first->module.flushJournal();
        first->call("del", {{QStringLiteral("task_list"), QJsonArray{ids.at(1)}}});
        first->module.flushJournal(false);
        QFile file(journalPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        written = file.readAll();
    }
    const QString part = home + QStringLiteral("/.late.bin.kvpart");
    write(part, "half of it");
    const QByteArray cutChange = "{\"task\":9,\"entries\":[{\"part\":\"" + part.toUtf8() + "\",\"src\":\"/late.bin\",\"des";
    const struct
    {
        const char *name;
        QByteArray text;
        QStringList names;
        bool damaged;
    } cases[] = {
        {"as written", written, {QStringLiteral("a.bin"), QStringLiteral("c.bin")}, false},
        {"a change cut short", written + cutChange, {QStringLiteral("a.bin"), QStringLiteral("c.bin")}, false},
        {"zeros where a change was", written + QByteArray(64, '\0'), {QStringLiteral("a.bin"), QStringLiteral("c.bin")}, false},
        {"the older form, one line", "[" + QJsonDocument(QJsonObject{{QStringLiteral("upload"), true},
                                                                   {QStringLiteral("src"), QString(home + QStringLiteral("/old.bin"))},
                                                                   {QStringLiteral("des"), QStringLiteral("/in")}})
                                               .toJson(QJsonDocument::Compact) + "]",
         {QStringLiteral("old.bin")}, false},
        {"a change of another shape before the last", written + "{\"task\":\"x\"}\n" + cutChange,
         {QStringLiteral("a.bin"), QStringLiteral("c.bin")}, true},
    };
    ASSERT_EQ(written.count('\n'), 2) << written.constData();
    for (const auto &journal : cases) {
        SCOPED_TRACE(journal.name);
        QFile::remove(journalPath + QStringLiteral(".damaged"));
        {
            QFile file(journalPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(journal.text);
        }
        Log log;
        auto again = life();
        ASSERT_TRUE(again->started);
        EXPECT_EQ(again->names(), journal.names);
        EXPECT_EQ(QFile::exists(journalPath + QStringLiteral(".damaged")), journal.damaged);
        if (journal.text.endsWith(cutChange)) {
            EXPECT_EQ(Log::linesWith(part).size(), 1);
        }
        EXPECT_TRUE(QFile::exists(part));
        // What came back is what the journal holds now.
        EXPECT_EQ(again->journal().size(), journal.names.size());
    }
}

// ---- two tasks of one source and folder stay two

TEST_F(SimTransferJournalTest, TwoDownloadsOfOneFileIntoOneFolderComeBackAsTwoWithTheirParts)
{
    QByteArray content(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 + (i >> 11));
    write(boxFolder + QStringLiteral("/big.bin"), content);
    const quint16 boxPort = privatePort.port();
    const QString kept = folder.filePath(QStringLiteral("journal-at-the-kill"));
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "after a kill" : "after a quit");
        QDir(home).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home));
        QFile::remove(journalPath);
        {
            // Both begin their parts, and the box goes away as their first bytes come.
            auto first = life();
            ASSERT_TRUE(first->started);
            std::atomic<int> asked{0};
            first->module.setFreeSpaceProbe([&](const QString &) {
                if (++asked == 2)
                    privatePort.stop();
                kv::test::waitUntil([&] { return asked.load() >= 2; }, 10000);
                return qint64(-1);
            });
            first->call("init", initBody());
            const QJsonArray ids = first->add(0, home, {source(QStringLiteral("/big.bin")), source(QStringLiteral("/big.bin"))});
            ASSERT_EQ(ids.size(), 2);
            for (const QJsonValue &id : ids) {
                const auto failed = first->module.waitForTask(id.toInt(), 30000);
                ASSERT_TRUE(failed);
                ASSERT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
            }
            const QJsonArray entries = first->journal();
            ASSERT_EQ(entries.size(), 2);
            ASSERT_NE(entries.at(0).toObject().value(QStringLiteral("part")).toString(),
                      entries.at(1).toObject().value(QStringLiteral("part")).toString());
            if (kill) {
                // What the file held the moment the process was killed: a change appended.
                first->call("stop", {{QStringLiteral("task_list"), QJsonArray{ids.at(0)}}});
                first->module.flushJournal(false);
                QFile::remove(kept);
                ASSERT_TRUE(QFile::copy(journalPath, kept));
            } else {
                first->module.destroyHttpServer();
            }
        }
        if (kill) {
            QFile::remove(journalPath);
            ASSERT_TRUE(QFile::copy(kept, journalPath));
        }
        ASSERT_EQ(QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).size(), 2);
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
        auto second = life();
        ASSERT_TRUE(second->started);
        const QJsonArray rows = second->rows();
        ASSERT_EQ(rows.size(), 2) << "one task took the other's place";
        second->call("init", initBody());
        QJsonArray ids;
        for (const QJsonValue &row : rows)
            ids.append(row.toObject().value(QStringLiteral("id")));
        // The one stopped before the kill stays stopped until started.
        second->call("start", {{QStringLiteral("task_list"), ids}});
        for (const QJsonValue &id : ids) {
            const auto done = second->module.waitForTask(id.toInt(), 30000);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
        }
        for (const char *name : {"/big.bin", "/big(1).bin"}) {
            QFile landed(home + QLatin1String(name));
            ASSERT_TRUE(landed.open(QIODevice::ReadOnly)) << name;
            EXPECT_TRUE(landed.readAll() == content) << name;
        }
        EXPECT_TRUE(QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());
    }
}

// ---- a data folder that takes no new file

TEST_F(SimTransferJournalTest, AReadOnlyDataFolderStillGivesItsTransfersBack)
{
    {
        auto first = life();
        ASSERT_TRUE(first->started);
        ASSERT_GE(first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/kept.bin")), 0);
        ASSERT_EQ(first->journal().size(), 1);
    }
    kv::test::ReadOnlyFolder readOnly(data);
    if (!readOnly.ready())
        GTEST_SKIP() << "the data folder could not be made read-only here";
    Log log;
    auto second = life();
    ASSERT_TRUE(second->started);
    EXPECT_EQ(second->names(), QStringList{QStringLiteral("kept.bin")});
    EXPECT_TRUE(second->module.partJournalPath().isEmpty());
    ASSERT_GE(second->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/more.bin")), 0);
    second->module.flushJournal();
    // Said once, and not taken for a lock another client holds.
    EXPECT_EQ(Log::linesWith(QStringLiteral("changes to them will not be kept")).size(), 1);
    EXPECT_TRUE(Log::linesWith(QStringLiteral("another client")).isEmpty());
    EXPECT_TRUE(Log::linesWith(QStringLiteral("cannot be taken")).isEmpty());
}

// ---- a quit starts nothing

TEST_F(SimTransferJournalTest, AStopOfEveryTaskStartsNoneOfThoseWaiting)
{
    constexpr int kUploads = 3 * SimTransferModule::kMaxRunningTransfers;
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i) {
        const QString path = home + QStringLiteral("/q%1.bin").arg(i);
        write(path, QByteArray(64 * 1024, char('a' + i)));
        sources.append(source(path));
    }
    std::atomic<int> threadsStarted{0};
    auto one = life();
    ASSERT_TRUE(one->started);
    const LetGo letGo;
    ASSERT_NO_FATAL_FAILURE(addHeldUploads(*one, sources));
    // Every running one waits in its read, none still between its open and its first read (in
    // an ask of the box, say), whence a stop or a delete would bring its thread back at once:
    // the thread that then drops a deleted upload's bytes from the box is no task begun.
    ASSERT_TRUE(kv::test::waitUntil([&] { return streams().held.load() == SimTransferModule::kMaxRunningTransfers; }));
    // The threads of the running ones are held in their reads: a task started now needs a
    // thread of its own, and is counted.
    one->module.setWorkerStarter([&](std::function<void()> run) {
        ++threadsStarted;
        return std::thread(std::move(run));
    });
    // The client quits: every task stopped at once.
    ASSERT_EQ(one->call("stop", {{QStringLiteral("task_list"), QJsonArray{}}}).value(QStringLiteral("error_code")).toInt(-1), 0);
    EXPECT_EQ(threadsStarted.load(), 0) << "a task was started just to be stopped";
    for (const QJsonValue &row : one->rows())
        EXPECT_EQ(row.toObject().value(QStringLiteral("status")).toInt(), 2);
    {
        QMutexLocker locker(&streams().mutex);
        EXPECT_EQ(streams().opened.size(), SimTransferModule::kMaxRunningTransfers);
    }
    // Started again and deleted all at once, likewise: nothing starts to be deleted.
    ASSERT_EQ(one->call("del", {{QStringLiteral("task_list"), QJsonArray{}}}).value(QStringLiteral("error_code")).toInt(-1), 0);
    EXPECT_EQ(threadsStarted.load(), 0);
    EXPECT_TRUE(one->rows().isEmpty());
    streams().hold = false;
    one.reset();
}

// ---- sizes known before a transfer runs

TEST_F(SimTransferJournalTest, StoppedAndWaitingTransfersComeBackWithTheirSizes)
{
    write(home + QStringLiteral("/up.bin"), QByteArray(5000, 'u'));
    write(boxFolder + QStringLiteral("/down.bin"), QByteArray(7000, 'd'));
    {
        // No road yet: neither has run, and one is stopped as the client quits.
        auto first = life();
        ASSERT_TRUE(first->started);
        const int up = first->addOne(1, QStringLiteral("/in"), home + QStringLiteral("/up.bin"));
        ASSERT_GE(first->addOne(0, home, QStringLiteral("/down.bin")), 0);
        first->call("stop", {{QStringLiteral("task_list"), QJsonArray{up}}});
        first->module.destroyHttpServer();
    }
    auto second = life();
    ASSERT_TRUE(second->started);
    EXPECT_EQ(second->rowOf(QStringLiteral("/up.bin")).value(QStringLiteral("status")).toInt(-1), 2);
    EXPECT_EQ(second->rowOf(QStringLiteral("/up.bin")).value(QStringLiteral("total_size")).toInteger(), 5000);
    EXPECT_EQ(second->rowOf(QStringLiteral("/down.bin")).value(QStringLiteral("total_size")).toInteger(), 7000);
}

// ---- a second client leaves nothing hidden

TEST_F(SimTransferJournalTest, ASecondClientRunningWithoutAJournalLeavesNoPartBehind)
{
    QByteArray content(4 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + (i >> 10));
    write(boxFolder + QStringLiteral("/big.bin"), content);
    const quint16 boxPort = privatePort.port();
    auto first = life();
    ASSERT_TRUE(first->started);
    const QString elsewhere = folder.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    {
        Log log;
        auto second = life();
        ASSERT_TRUE(second->started);
        ASSERT_TRUE(second->module.partJournalPath().isEmpty());
        std::atomic<bool> cut{false};
        second->module.setFreeSpaceProbe([&](const QString &) {
            if (!cut.exchange(true))
                privatePort.stop();
            return qint64(-1);
        });
        second->call("init", initBody());
        const int id = second->addOne(0, elsewhere, QStringLiteral("/big.bin"));
        ASSERT_TRUE(second->module.waitForTask(id, 30000));
        const QStringList parts = QDir(elsewhere).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(parts.size(), 1);
        // It quits: nothing would ever take its part up, so it goes, named in the log.
        second->module.destroyHttpServer();
        second.reset();
        EXPECT_TRUE(QDir(elsewhere).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_EQ(Log::linesWith({elsewhere + u'/' + parts.at(0), QStringLiteral("removed")}).size(), 1);
    }
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
}

} // namespace
} // namespace sim_transfer_journal_test
