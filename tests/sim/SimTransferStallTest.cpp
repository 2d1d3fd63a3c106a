// No transfer of the local transfer service holds a place for ever: one the box trickles
// fails with its own code and its place goes to the next in line, and one whose thread hangs
// in a local read or write gives its place back at "stop", "del" and "clear" at once. The
// thread, when it comes back, changes nothing of a task that was deleted or started again.
// A copy on the box is not judged by bytes it never counts, and a road change leaves the
// transfers waiting their turn to go on from the bytes they have.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/common/SimFileDigest.h"
#include "sim/common/SimHttpServer.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferParts.h"
#include "sim/transfer/SimTransferStallWatch.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/SettledFile.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <string>

namespace {

using kv::sim::SimTransferModule;
using kv::sim::SimTransferParts;
using kv::sim::SimTransferStallWatch;

// A scripted box's answer to a download, as the box gives it: the whole file (200), or from
// the byte a range asks (206, with its Content-Range), always of the one version "v1".
kv::sim::HttpResponse fileAnswer(const QByteArray &file, const kv::sim::HttpRequest &request)
{
    const QByteArray range = request.header("Range");
    const qint64 from = range.startsWith("bytes=") ? range.mid(6, range.size() - 7).toLongLong() : 0;
    kv::sim::HttpResponse answer;
    answer.status = range.isEmpty() ? 200 : 206;
    answer.contentType = "application/octet-stream";
    answer.body = file.mid(from);
    // As the box does: the digest of the whole file, whatever range is sent.
    answer.headers = {{"ETag", "\"v1\""},
                      {"Repr-Digest", kv::sim::SimFileDigest::field(kv::sim::SimFileDigest::of(file))}};
    if (!range.isEmpty())
        answer.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                    + QByteArray::number(file.size() - 1) + '/'
                                                    + QByteArray::number(file.size())});
    return answer;
}

// ---- the judgement on its own

TEST(SimTransferStallWatchJudgement, ARunIsStalledOnlyWhenAWholeSpanMovedLessThanTheFloor)
{
    const SimTransferStallWatch::Limit limit{1000, 4000}; // 1000 bytes a second over 4 s
    const struct
    {
        const char *what;
        SimTransferStallWatch::Window window;
        qint64 nowMs;
        quint64 moved;
        SimTransferStallWatch::Limit limit;
        bool stalled;
        SimTransferStallWatch::Window after;
    } cases[] = {
        {"the first look begins a span", {-1, 0}, 500, 70, limit, false, {500, 70}},
        {"nothing moved, the span not over", {0, 0}, 3999, 0, limit, false, {0, 0}},
        {"nothing moved over a span", {0, 0}, 4000, 0, limit, true, {0, 0}},
        {"a byte every ten seconds", {0, 100}, 4000, 100 + 1, limit, true, {0, 100}},
        {"just short of the floor", {0, 0}, 4000, 3999, limit, true, {0, 0}},
        {"the floor met begins the next span", {0, 0}, 4000, 4000, limit, false, {4000, 4000}},
        {"a late look asks the floor of all the time that passed", {0, 0}, 8000, 5000, limit, true, {0, 0}},
        {"a count gone back begins afresh", {0, 9000}, 6000, 10, limit, false, {6000, 10}},
        {"a clock gone back begins afresh", {5000, 0}, 100, 0, limit, false, {100, 0}},
        {"no floor stalls nothing", {0, 0}, 100000, 0, {0, 4000}, false, {0, 0}},
        {"no span stalls nothing", {0, 0}, 100000, 0, {1000, 0}, false, {0, 0}},
        {"a large floor and span do not overflow", {0, 0}, qint64(1) << 40,
         quint64(1) << 62, {qint64(1) << 40, qint64(1) << 30}, true, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimTransferStallWatch::Window window = c.window;
        EXPECT_EQ(SimTransferStallWatch::stalled(window, c.nowMs, c.moved, c.limit), c.stalled);
        EXPECT_EQ(window.startMs, c.after.startMs);
        EXPECT_EQ(window.startBytes, c.after.startBytes);
    }
}

TEST(SimTransferStallWatchThread, LooksWhileSomethingIsWatchedAndSleepsOtherwise)
{
    std::atomic<int> looks{0};
    std::atomic<int> watchedLooks{3};
    SimTransferStallWatch watch([&](qint64) {
        ++looks;
        return --watchedLooks > 0;
    });
    watch.setLimit({1024, 40});
    // Nothing was begun: no thread, no look.
    QThread::msleep(50);
    EXPECT_EQ(looks.load(), 0);
    watch.wake();
    ASSERT_TRUE(kv::test::waitUntil([&] { return looks.load() == 3; }));
    // The check said nothing is left to watch: the watch sleeps until the next wake.
    QThread::msleep(100);
    EXPECT_EQ(looks.load(), 3);
    watchedLooks = 1;
    watch.wake();
    ASSERT_TRUE(kv::test::waitUntil([&] { return looks.load() == 4; }));
    watch.stop();
    watch.wake(); // after stop: nothing starts again
    QThread::msleep(50);
    EXPECT_EQ(looks.load(), 4);
}

// ---- the service

// The client's side of local files: streams read from the disk, where a read of a file whose
// name begins with a held prefix hangs, as a read on a hard-mounted network folder that went
// away does, until the prefix is let go.
struct StallStreams
{
    QMutex mutex;
    QHash<QByteArray, QByteArray> streams; // key -> what is left to read
    QStringList heldPrefixes;
    int hanging = 0;           // reads hanging now
    QStringList permissions;   // "open:", "pause:" and "close:" with the path, in order
    int counter = 0;
};

StallStreams &streams()
{
    static StallStreams instance;
    return instance;
}

const char *stallOpen(const char *path)
{
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QMutexLocker locker(&streams().mutex);
    const QByteArray key = QByteArray(path) + "#" + QByteArray::number(++streams().counter);
    streams().streams.insert(key, file.readAll());
    // The key's text lives as long as its entry.
    return streams().streams.constFind(key).key().constData();
}

bool heldNow(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    for (const QString &prefix : std::as_const(streams().heldPrefixes)) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

int64_t stallRead(const char *key, char *buffer, uint64_t length)
{
    const QString path = QString::fromUtf8(key).section(u'#', 0, 0);
    QMutexLocker locker(&streams().mutex);
    if (heldNow(path)) {
        ++streams().hanging;
        while (heldNow(path)) {
            locker.unlock();
            QThread::msleep(2);
            locker.relock();
        }
        --streams().hanging;
    }
    const auto it = streams().streams.find(QByteArray(key));
    if (it == streams().streams.end())
        return -1;
    const qint64 count = std::min<qint64>(it->size(), static_cast<qint64>(length));
    std::memcpy(buffer, it->constData(), static_cast<size_t>(count));
    it->remove(0, count);
    return count;
}

void stallClose(const char *key)
{
    QMutexLocker locker(&streams().mutex);
    streams().streams.remove(QByteArray(key));
}

uint64_t stallChildInfo(const char *path)
{
    const QFileInfo info(QString::fromUtf8(path));
    if (!info.exists())
        return 0;
    return ppc_pro_task_child_info_transform(info.fileName().toUtf8().constData(),
                                             info.lastModified().toSecsSinceEpoch(),
                                             info.isDir() ? 0 : static_cast<uint64_t>(info.size()));
}

bool stallPermission(const char *kind, const char *path)
{
    QMutexLocker locker(&streams().mutex);
    streams().permissions.append(QLatin1String(kind) + QString::fromUtf8(path));
    return true;
}

bool stallOpenPermission(const char *path) { return stallPermission("open:", path); }
bool stallPausePermission(const char *path) { return stallPermission("pause:", path); }
bool stallClosePermission(const char *path) { return stallPermission("close:", path); }
void stallNotify(bool, const char *) {}

class SimTransferStallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        {
            QMutexLocker locker(&streams().mutex);
            streams().streams.clear();
            streams().heldPrefixes.clear();
            streams().hanging = 0;
            streams().permissions.clear();
        }
        ppc_set_permission_callback(stallOpenPermission, stallPausePermission, stallClosePermission);
        ppc_transfer_set_stream_callback(stallOpen, stallRead, stallClose, stallChildInfo);
        ppc_transfer_set_notify_callback(stallNotify);
        QDir().mkpath(local(QStringLiteral("box")));
        QDir().mkpath(local(QStringLiteral("home")));
        module.setBoxFolder(local(QStringLiteral("box")));
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
        port = kv::test::freePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_EQ(module.initHttpServer(port, local(QStringLiteral("db"))), 0);
    }

    // Every held read and local write is let go however a test ends, so no thread of the
    // service hangs as it closes.
    void TearDown() override
    {
        hold({});
        diskHangs = false;
        module.destroyHttpServer();
    }

    QString local(const QString &relative) const { return folder.filePath(relative); }

    // Written, and waited for until a transfer of it may be taken up later (SettledFile.h).
    static void write(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).path());
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        ASSERT_TRUE(kv::test::waitSettled(path));
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QJsonObject post(const QByteArray &opt, const QJsonObject &body) { return kv::test::taskCall(port, opt, body); }

    int code(const QByteArray &opt, const QJsonObject &body) { return post(opt, body).value(QStringLiteral("error_code")).toInt(-1); }

    // Names the road to the box: the box's own port unless told.
    void init(quint16 boxPort = 0)
    {
        ASSERT_EQ(code("init", {{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                {QStringLiteral("port"), boxPort != 0 ? boxPort : privatePort.port()},
                                {QStringLiteral("kid"), QStringLiteral("box-token")}}),
                  0);
    }

    // Adds transfers of one type (0 download, 1 upload); their ids.
    QList<int> add(int type, const QStringList &paths, const QString &des)
    {
        QJsonArray list;
        for (const QString &path : paths)
            list.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("is_dir"), 0}});
        const QJsonArray ids = post("add", {{QStringLiteral("task_type"), type}, {QStringLiteral("des_path"), des},
                                            {QStringLiteral("task_list"), list}})
                                   .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        QList<int> found;
        for (const QJsonValue &id : ids)
            found.append(id.toInt());
        EXPECT_EQ(found.size(), paths.size());
        return found;
    }

    // The service's rows by task id.
    QHash<int, QJsonObject> rows()
    {
        QHash<int, QJsonObject> found;
        const QJsonArray list = post("get_list", {{QStringLiteral("task_status"), 0}})
                                    .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
        for (const QJsonValue &row : list)
            found.insert(row.toObject().value(QStringLiteral("id")).toInt(), row.toObject());
        return found;
    }

    int statusOf(int id) { return rows().value(id).value(QStringLiteral("status")).toInt(-1); }

    int countWithStatus(const QList<int> &ids, int status)
    {
        const QHash<int, QJsonObject> now = rows();
        return int(std::count_if(ids.cbegin(), ids.cend(), [&](int id) {
            return now.value(id).value(QStringLiteral("status")).toInt(-1) == status;
        }));
    }

    int hanging()
    {
        QMutexLocker locker(&streams().mutex);
        return streams().hanging;
    }

    void hold(const QStringList &prefixes)
    {
        QMutexLocker locker(&streams().mutex);
        streams().heldPrefixes = prefixes;
    }

    // What the application was asked for a path, in order: "open,pause,close".
    std::string permissionsOf(const QString &path)
    {
        QMutexLocker locker(&streams().mutex);
        QStringList found;
        for (const QString &entry : std::as_const(streams().permissions)) {
            if (entry.section(u':', 1) == path)
                found.append(entry.section(u':', 0, 0));
        }
        return found.join(u',').toStdString();
    }

    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    // A download folder's disk that hangs, and how many writes hang on it now; they outlive
    // the service's threads.
    std::atomic<bool> diskHangs{false};
    std::atomic<int> hangingWrites{0};
    SimTransferModule module{boxState};
    quint16 port = 0;
};

constexpr int kPlaces = SimTransferModule::kMaxRunningTransfers;

TEST_F(SimTransferStallTest, DownloadsTheBoxTricklesFailAndTheirPlacesGoToTheNext)
{
    // A box that answers every download at once but trickles the slow files a byte at a time.
    QHash<QString, QByteArray> files;
    for (int i = 0; i < kPlaces; ++i)
        files.insert(QStringLiteral("/slow%1.bin").arg(i), QByteArray(8 * 1024, char('a' + i)));
    files.insert(QStringLiteral("/next.bin"), QByteArray(64 * 1024, 'n'));
    std::atomic<bool> trickle{true};
    kv::sim::SimHttpServer box;
    box.route("GET", QStringLiteral("/transfer/file"), [&](const kv::sim::HttpRequest &request) {
        const QString path = request.query().queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        if (!files.contains(path))
            return kv::sim::HttpResponse::text("no such file", 404);
        kv::sim::HttpResponse answer = fileAnswer(files.value(path), request);
        if (trickle && path.startsWith(QStringLiteral("/slow"))) {
            answer.delivery.trickleBytes = 1;
            answer.delivery.trickleIntervalMs = 100;
        }
        return answer;
    });
    ASSERT_TRUE(box.start(QHostAddress::LocalHost));
    // The floor and span shortened: 1 KiB/s over 400 ms.
    module.setStallLimit({1024, 400});
    init(box.port());

    const QString home = local(QStringLiteral("home"));
    const QList<int> slow = add(0, {QStringLiteral("/slow0.bin"), QStringLiteral("/slow1.bin"), QStringLiteral("/slow2.bin")}, home);
    const QList<int> next = add(0, {QStringLiteral("/next.bin")}, home);
    ASSERT_EQ(slow.size(), kPlaces);
    ASSERT_EQ(next.size(), 1);
    // The slow ones hold every place; the next one waits.
    EXPECT_EQ(countWithStatus(slow, 0), kPlaces);
    EXPECT_EQ(statusOf(next.at(0)), 1);

    // Each slow one fails with the stall code, and the next one gets a place and lands.
    for (const int id : slow) {
        const auto failed = module.waitForTask(id, 30000);
        ASSERT_TRUE(failed) << id;
        EXPECT_EQ(failed->value(QStringLiteral("taskStatus")).toInt(), 4) << id;
        EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kStalled) << id;
        EXPECT_EQ(rows().value(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kStalled) << id;
    }
    // What follows is judged as the service ships: the next download must not fail on a
    // busy machine for a pause of its own.
    module.setStallLimit({});
    const auto landed = module.waitForTask(next.at(0), 30000);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(home + QStringLiteral("/next.bin")), files.value(QStringLiteral("/next.bin")));

    // "retry" takes them up again; once the box sends them at its pace, they land whole.
    trickle = false;
    EXPECT_EQ(code("retry", {{QStringLiteral("task_list"), QJsonArray{slow.at(0), slow.at(1), slow.at(2)}}}), 0);
    for (int i = 0; i < kPlaces; ++i) {
        const auto done = module.waitForTask(slow.at(i), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << i;
        EXPECT_EQ(read(home + QStringLiteral("/slow%1.bin").arg(i)), files.value(QStringLiteral("/slow%1.bin").arg(i)));
    }
    // No part file, and no second copy, of any of them is left.
    EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), kPlaces + 1)
        << QDir(home).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString();
}

TEST_F(SimTransferStallTest, StopDelAndClearGiveTheirPlacesBackWhileAReadHangs)
{
    init();
    const QString home = local(QStringLiteral("home"));
    QStringList stuck;
    QStringList waiting;
    for (int i = 0; i < kPlaces; ++i) {
        stuck.append(home + QStringLiteral("/stuck%1.bin").arg(i));
        write(stuck.last(), QByteArray(300 * 1024, char('s' + i)));
    }
    for (int i = 0; i < 2; ++i) {
        waiting.append(home + QStringLiteral("/next%1.bin").arg(i));
        write(waiting.last(), QByteArray(100 * 1024, char('n' + i)));
    }
    hold({QStringLiteral("stuck"), QStringLiteral("held")});
    const QList<int> stuckIds = add(1, stuck, QStringLiteral("/in"));
    const QList<int> waitingIds = add(1, waiting, QStringLiteral("/in"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return hanging() == kPlaces; }));
    EXPECT_EQ(countWithStatus(waitingIds, 1), 2);

    // "stop": the stopped one's place goes to the first one waiting, which runs to its end.
    EXPECT_EQ(code("stop", {{QStringLiteral("task_list"), QJsonArray{stuckIds.at(0)}}}), 0);
    EXPECT_EQ(statusOf(stuckIds.at(0)), 2);
    auto done = module.waitForTask(waitingIds.at(0), 30000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    // "del": likewise for the second.
    EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{stuckIds.at(1)}}}), 0);
    done = module.waitForTask(waitingIds.at(1), 30000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/next1.bin"))), QByteArray(100 * 1024, char('n' + 1)));
    // "clear" takes the unfinished uploads, the one still running among them.
    EXPECT_EQ(code("clear", {{QStringLiteral("task_status"), 1}, {QStringLiteral("task_type"), 1}}), 0);
    const QHash<int, QJsonObject> left = rows();
    for (const int id : stuckIds)
        EXPECT_FALSE(left.contains(id)) << id;
    // Every thread still hangs, and holds what it reads: a grant is not given back under it.
    EXPECT_EQ(hanging(), kPlaces);
    for (const QString &path : stuck)
        EXPECT_EQ(permissionsOf(path), "open") << path.toStdString();

    // Not one place is held by them: three new uploads run at once, the fourth waits.
    QStringList fresh;
    for (int i = 0; i < kPlaces + 1; ++i) {
        fresh.append(home + QStringLiteral("/held%1.bin").arg(i));
        write(fresh.last(), QByteArray(1024, char('h' + i)));
    }
    const QList<int> freshIds = add(1, fresh, QStringLiteral("/in"));
    EXPECT_EQ(countWithStatus(freshIds, 0), kPlaces);
    EXPECT_EQ(countWithStatus(freshIds, 1), 1);

    // The hung reads come back: the threads end without a trace, what they read given back.
    hold({});
    for (const int id : freshIds) {
        done = module.waitForTask(id, 30000);
        ASSERT_TRUE(done) << id;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << id;
    }
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return std::all_of(stuck.cbegin(), stuck.cend(),
                           [&](const QString &path) { return permissionsOf(path).find("close") != std::string::npos; });
    }));
    for (const QString &path : stuck) {
        EXPECT_EQ(permissionsOf(path), "open,pause,close") << path.toStdString();
        EXPECT_FALSE(QFileInfo::exists(module.boxFilePath(QStringLiteral("/in/") + QFileInfo(path).fileName())))
            << path.toStdString();
    }
    const QHash<int, QJsonObject> after = rows();
    for (const int id : stuckIds)
        EXPECT_FALSE(after.contains(id)) << id;
    // Their threads gave no place back twice: again three run at once and one waits.
    hold({QStringLiteral("held")});
    const QList<int> again = add(1, fresh, QStringLiteral("/again"));
    EXPECT_EQ(countWithStatus(again, 0), kPlaces);
    EXPECT_EQ(countWithStatus(again, 1), 1);
    hold({});
    for (const int id : again) {
        done = module.waitForTask(id, 30000);
        ASSERT_TRUE(done) << id;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << id;
    }
}

TEST_F(SimTransferStallTest, ADownloadStartedAgainWhileItsWriteHangsWaitsForItAndLandsOnce)
{
    // The disk of one download folder stops answering as a download's first bytes come (a
    // hard-mounted network folder gone away): its free-room query hangs.
    const QString stuckFolder = local(QStringLiteral("mounted"));
    const QString home = local(QStringLiteral("home"));
    QDir().mkpath(stuckFolder);
    diskHangs = true;
    module.setFreeSpaceProbe([&](const QString &folder) -> qint64 {
        if (QDir(folder) == QDir(stuckFolder) && diskHangs) {
            ++hangingWrites;
            while (diskHangs)
                QThread::msleep(2);
            --hangingWrites;
        }
        return qint64(1) << 40;
    });
    for (int i = 0; i < kPlaces; ++i)
        write(local(QStringLiteral("box/d%1.bin").arg(i)), QByteArray(64 * 1024, char('0' + i)));
    write(local(QStringLiteral("box/other.bin")), QByteArray(64 * 1024, 'o'));
    init();
    const QList<int> stuck = add(0, {QStringLiteral("/d0.bin"), QStringLiteral("/d1.bin"), QStringLiteral("/d2.bin")}, stuckFolder);
    const QList<int> other = add(0, {QStringLiteral("/other.bin")}, home);
    ASSERT_TRUE(kv::test::waitUntil([&] { return hangingWrites.load() == kPlaces; }));
    EXPECT_EQ(statusOf(other.at(0)), 1);

    // Stopped, it gives its place to the one waiting.
    EXPECT_EQ(code("stop", {{QStringLiteral("task_list"), QJsonArray{stuck.at(0)}}}), 0);
    const auto landed = module.waitForTask(other.at(0), 30000);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->value(QStringLiteral("taskStatus")).toInt(), 3);
    // Started again while its last thread still hangs: it runs once that thread is back.
    EXPECT_EQ(code("start", {{QStringLiteral("task_list"), QJsonArray{stuck.at(0)}}}), 0);
    EXPECT_EQ(statusOf(stuck.at(0)), 0);
    // Deleted while it hangs: its part goes once its thread is back, not under it.
    EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{stuck.at(1)}}}), 0);
    EXPECT_EQ(hangingWrites.load(), kPlaces);

    diskHangs = false;
    for (const int id : {stuck.at(0), stuck.at(2)}) {
        const auto done = module.waitForTask(id, 30000);
        ASSERT_TRUE(done) << id;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << id;
        const QJsonObject row = rows().value(id);
        EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), 64 * 1024) << id;
        EXPECT_EQ(row.value(QStringLiteral("total_size")).toInteger(), 64 * 1024) << id;
    }
    // The deleted one's thread has come back and taken its part along: the folder holds the
    // two downloads, each once and whole, and nothing else.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return QDir(stuckFolder).entryList(QDir::Files | QDir::Hidden | QDir::System).size() == 2;
    })) << QDir(stuckFolder).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString();
    EXPECT_EQ(QDir(stuckFolder).entryList(QDir::Files | QDir::Hidden | QDir::System),
              (QStringList{QStringLiteral("d0.bin"), QStringLiteral("d2.bin")}));
    EXPECT_EQ(read(stuckFolder + QStringLiteral("/d0.bin")), QByteArray(64 * 1024, '0'));
    EXPECT_EQ(read(stuckFolder + QStringLiteral("/d2.bin")), QByteArray(64 * 1024, '2'));
    EXPECT_FALSE(rows().contains(stuck.at(1)));
}

// Bytes that differ from one offset to the next, so a download put together wrongly shows.
QByteArray patterned(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 251);
    return bytes;
}

TEST_F(SimTransferStallTest, TransfersWaitingTheirTurnThroughARoadChangeGoOnFromTheirBytes)
{
    QHash<QString, QByteArray> files;
    for (int i = 0; i < kPlaces; ++i)
        files.insert(QStringLiteral("/slow%1.bin").arg(i), QByteArray(8 * 1024, char('a' + i)));
    files.insert(QStringLiteral("/a.bin"), patterned(4 * 1024 * 1024, 'a'));
    files.insert(QStringLiteral("/dir/x.bin"), QByteArray(1024, 'x'));
    files.insert(QStringLiteral("/dir/y.bin"), patterned(4 * 1024 * 1024, 'y'));
    std::atomic<bool> trickle{true};
    QMutex askedMutex;
    QList<QPair<QString, qint64>> asked; // each file asked for, and from which byte
    kv::sim::SimHttpServer box;
    box.route("GET", QStringLiteral("/transfer/file"), [&](const kv::sim::HttpRequest &request) {
        const QString path = request.query().queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        if (!files.contains(path))
            return kv::sim::HttpResponse::text("no such file", 404);
        const QByteArray range = request.header("Range");
        const qint64 from = range.startsWith("bytes=") ? range.mid(6, range.size() - 7).toLongLong() : 0;
        {
            QMutexLocker locker(&askedMutex);
            asked.append({path, from});
        }
        kv::sim::HttpResponse answer = fileAnswer(files.value(path), request);
        if (trickle) {
            // The blockers a byte at a time, the others slow enough to be stopped half-way.
            const bool blocker = path.startsWith(QStringLiteral("/slow"));
            answer.delivery.trickleBytes = blocker ? 1 : 16 * 1024;
            answer.delivery.trickleIntervalMs = blocker ? 100 : 50;
        }
        return answer;
    });
    box.route("GET", QStringLiteral("/transfer/list"), [&](const kv::sim::HttpRequest &request) {
        if (request.query().queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded) != QStringLiteral("/dir"))
            return kv::sim::HttpResponse::text("no such folder", 404);
        QJsonArray list;
        for (const QString &name : {QStringLiteral("x.bin"), QStringLiteral("y.bin")})
            list.append(QJsonObject{{QStringLiteral("path"), name},
                                    {QStringLiteral("size"), files.value(QStringLiteral("/dir/") + name).size()}});
        return kv::sim::HttpResponse::json(QJsonDocument(QJsonObject{{QStringLiteral("files"), list}}).toJson());
    });
    ASSERT_TRUE(box.start(QHostAddress::LocalHost));
    module.setStallLimit({0, 60000}); // nothing here is judged stalled, however busy the machine
    init(box.port());

    // A file and a folder are stopped half-way: the folder's first file has landed, and each
    // part holds more than the bytes that prove it.
    const QString home = local(QStringLiteral("home"));
    const int file = add(0, {QStringLiteral("/a.bin")}, home).value(0);
    const int folder = post("add", {{QStringLiteral("task_type"), 0},
                                    {QStringLiteral("des_path"), home},
                                    {QStringLiteral("task_list"), QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/dir")},
                                                                                         {QStringLiteral("is_dir"), 1}}}}})
                           .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    const auto completed = [&](int id) { return rows().value(id).value(QStringLiteral("completed_size")).toInteger(); };
    constexpr qint64 kHalfWay = 256 * 1024;
    ASSERT_TRUE(kv::test::waitUntil([&] { return completed(file) >= kHalfWay && completed(folder) >= 1024 + kHalfWay; }, 30000));
    EXPECT_EQ(code("stop", {{QStringLiteral("task_list"), QJsonArray{file, folder}}}), 0);
    EXPECT_EQ(statusOf(file), 2);
    EXPECT_EQ(statusOf(folder), 2);

    // Three downloads take every place; started again, the two wait their turn.
    const QList<int> blockers = add(0, {QStringLiteral("/slow0.bin"), QStringLiteral("/slow1.bin"), QStringLiteral("/slow2.bin")}, home);
    ASSERT_TRUE(kv::test::waitUntil([&] { return countWithStatus(blockers, 0) == kPlaces; }));
    EXPECT_EQ(code("start", {{QStringLiteral("task_list"), QJsonArray{file, folder}}}), 0);
    EXPECT_EQ(statusOf(file), 1);
    EXPECT_EQ(statusOf(folder), 1);

    // The road changes; then every file comes at the box's own pace.
    trickle = false;
    EXPECT_EQ(code("deinit", {}), 0);
    init(box.port());
    for (const int id : QList<int>{file, folder} + blockers) {
        const auto done = module.waitForTask(id, 30000);
        ASSERT_TRUE(done) << id;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << id;
    }

    // Each went on from the bytes its part held, the folder's landed file not fetched again.
    QHash<QString, QList<qint64>> froms;
    {
        QMutexLocker locker(&askedMutex);
        for (const auto &[path, from] : std::as_const(asked))
            froms[path].append(from);
    }
    EXPECT_GE(froms.value(QStringLiteral("/a.bin")).constLast(), kHalfWay);
    EXPECT_GE(froms.value(QStringLiteral("/dir/y.bin")).constLast(), kHalfWay);
    EXPECT_EQ(froms.value(QStringLiteral("/dir/x.bin")).size(), 1);
    EXPECT_EQ(read(home + QStringLiteral("/a.bin")), files.value(QStringLiteral("/a.bin")));
    EXPECT_EQ(read(home + QStringLiteral("/dir/y.bin")), files.value(QStringLiteral("/dir/y.bin")));
    EXPECT_EQ(read(home + QStringLiteral("/dir/x.bin")), files.value(QStringLiteral("/dir/x.bin")));
    // No second copy of anything, and no part left.
    EXPECT_EQ(QDir(home + QStringLiteral("/dir")).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString(),
              "x.bin y.bin");
    EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), kPlaces + 1)
        << QDir(home).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString();
}

TEST_F(SimTransferStallTest, CopiesOnTheBoxSlowerThanTheSpanAreNotFailed)
{
    // Copies of large files on the box, each longer than a span shortened to a millisecond,
    // with a floor no disk meets.
    const QByteArray content = patterned(32 * 1024 * 1024, 'c');
    QStringList sources;
    for (int i = 0; i < kPlaces; ++i) {
        write(local(QStringLiteral("box/big%1.bin").arg(i)), content);
        sources.append(QStringLiteral("/big%1.bin").arg(i));
    }
    module.setStallLimit({qint64(1) << 40, 1});
    init();
    const QJsonArray list{QJsonObject{{QStringLiteral("path"), sources.at(0)}, {QStringLiteral("is_dir"), 0}},
                          QJsonObject{{QStringLiteral("path"), sources.at(1)}, {QStringLiteral("is_dir"), 0}},
                          QJsonObject{{QStringLiteral("path"), sources.at(2)}, {QStringLiteral("is_dir"), 0}}};
    const QJsonArray ids = post("add", {{QStringLiteral("task_type"), 3}, {QStringLiteral("des_path"), QStringLiteral("/copies")},
                                        {QStringLiteral("task_list"), list}})
                               .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
    ASSERT_EQ(ids.size(), kPlaces);
    for (int i = 0; i < kPlaces; ++i) {
        const int id = ids.at(i).toInt();
        const auto done = module.waitForTask(id, 60000);
        ASSERT_TRUE(done) << id;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << id;
        EXPECT_EQ(done->value(QStringLiteral("errorCode")).toInt(), 0) << id;
        EXPECT_EQ(rows().value(id).value(QStringLiteral("err_no")).toInt(), 0) << id;
        EXPECT_TRUE(read(module.boxFilePath(QStringLiteral("/copies") + sources.at(i))) == content) << id;
    }
}


TEST_F(SimTransferStallTest, ADeleteWhosePartLiesOnADiskThatHangsLeavesTheServiceAnswering)
{
    // A download cut off with its part: the box goes away as its first bytes come.
    const QString home = local(QStringLiteral("home"));
    QDir().mkpath(home);
    write(local(QStringLiteral("box/big.bin")), QByteArray(8 * 1024 * 1024, 'b'));
    std::atomic<bool> cut{false};
    module.setFreeSpaceProbe([&](const QString &) {
        if (!cut.exchange(true))
            privatePort.stop();
        return qint64(-1);
    });
    init();
    const int id = add(0, {QStringLiteral("/big.bin")}, home).at(0);
    const auto failed = module.waitForTask(id, 30000);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
    const auto parts = [&] { return QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden); };
    ASSERT_EQ(parts().size(), 1);

    // The disk holding it stops answering: looking at the part before removing it hangs.
    std::atomic<bool> hangs{true};
    std::atomic<int> hanging{0};
    SimTransferParts::setPartRemovalProbe([&](const QString &) {
        ++hanging;
        while (hangs)
            QThread::msleep(2);
        --hanging;
    });
    struct LetGo
    {
        std::atomic<bool> &hangs;
        ~LetGo()
        {
            hangs = false;
            SimTransferParts::setPartRemovalProbe(nullptr);
        }
    } letGo{hangs};
    std::atomic<int> deleted{-2};
    std::thread deleting([&] { deleted = code("del", {{QStringLiteral("task_list"), QJsonArray{id}}}); });
    ASSERT_TRUE(kv::test::waitUntil([&] { return hanging.load() == 1; }));
    // The service answers meanwhile: the list, without the task, and "del" itself.
    std::atomic<bool> listed{false};
    std::thread listing([&] {
        const QJsonObject answer = post("get_list", {{QStringLiteral("task_status"), 0}});
        const QJsonArray list =
            answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
        listed = answer.value(QStringLiteral("error_code")).toInt(-1) == 0
                 && std::none_of(list.begin(), list.end(), [&](const QJsonValue &row) {
                        return row.toObject().value(QStringLiteral("id")).toInt() == id;
                    });
    });
    EXPECT_TRUE(kv::test::waitUntil([&] { return listed.load(); }, 10000)) << "get_list got no answer";
    EXPECT_TRUE(kv::test::waitUntil([&] { return deleted.load() == 0; }, 10000)) << "del got no answer";
    EXPECT_EQ(hanging.load(), 1);
    hangs = false;
    listing.join();
    deleting.join();
    // Once the disk answers, the part goes.
    EXPECT_TRUE(kv::test::waitUntil([&] { return parts().isEmpty(); })) << parts().join(u' ').toStdString();
}

} // namespace
