// What a row's figures say of its bytes: its speed counts only the bytes its run carries, never
// those an earlier run left, a failed row shows how far it came after a restart as before, and a
// transfer taken up again never shows less than where it stopped.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferDownloadRoad.h"
#include "tests/support/SettledFile.h"

#include <QScopeGuard>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

namespace sim_transfer_row_figures_test {
namespace {

class SimTransferRowFiguresTest : public TransferServiceTest
{
protected:
    void hold(const QString &path, qint64 at, qint64 failAfter = -1)
    {
        QMutexLocker locker(&disk().mutex);
        disk().paths.insert(path.toUtf8(), {at, failAfter});
    }
};

// An upload taken up again, in the next life of the client, goes on from what the box holds:
// those bytes show in its amount at once, but none of them moved in this run, so while its reads
// wait its row says no speed, in its first window and in every later one.
TEST_F(SimTransferRowFiguresTest, AnUploadTakenUpCountsNoHeldByteInItsSpeed)
{
    constexpr qint64 kAt = 5 * 1024 * 1024;
    const QString file = home() + QStringLiteral("/film.bin");
    write(file, pattern(12 * 1024 * 1024 + 3, 5));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const auto letGo = qScopeGuard([&] { hold(file, -1); });
    qint64 held = -1;
    {
        auto first = life();
        first->call("init", initBody());
        hold(file, kAt);
        const int id = first->add(1, file, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*first, id) >= kAt && boxPartials().size() == 1; }));
        // Stopped: its held read fails, so the run sends no more; then the client quits.
        first->stop(id);
        hold(file, -1, kAt);
        ASSERT_TRUE(kv::test::waitUntil([&] { return first->row(id).value(QStringLiteral("status")).toInt() == 2; }));
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        // What the box holds once the last bytes on their way have reached it.
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QStringList partials = boxPartials();
            const qint64 now = partials.size() == 1 ? QFileInfo(partials.first()).size() : -1;
            const bool still = now > 0 && now == held;
            held = now;
            QThread::msleep(200);
            return still;
        }));
        first->module.destroyHttpServer();
    }

    // Started again in the next life, its reads past what the box holds wait.
    hold(file, held);
    auto second = life();
    second->call("init", initBody());
    const int id = second->onlyRow().value(QStringLiteral("id")).toInt();
    ASSERT_GT(id, 0);
    ASSERT_NO_FATAL_FAILURE(startAgain(*second, id));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const QJsonObject row = second->row(id);
        return row.value(QStringLiteral("status")).toInt() == 0
               && row.value(QStringLiteral("completed_size")).toInteger() == held;
    })) << QJsonDocument(second->row(id)).toJson().toStdString();
    for (int look = 0; look < 3; ++look) {
        const QJsonObject row = second->row(id);
        ASSERT_EQ(row.value(QStringLiteral("status")).toInt(), 0);
        EXPECT_EQ(row.value(QStringLiteral("speed")).toInteger(-1), 0) << "look " << look;
        QThread::msleep(600); // the next look falls in a later window
    }
    hold(file, -1);
    ASSERT_NO_FATAL_FAILURE(endsDone(*second, id));
}

// A failed upload shows after a restart the bytes it had come to, with its code: its bar stays
// where it stopped rather than falling back to nothing.
TEST_F(SimTransferRowFiguresTest, AFailedRowKeepsItsAmountAcrossARestart)
{
    constexpr qint64 kAt = 3 * 1024 * 1024;
    const QString up = home() + QStringLiteral("/up.bin");
    write(up, pattern(6 * 1024 * 1024 + 1, 3));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    QJsonObject before;
    {
        auto first = life();
        first->call("init", initBody());
        const auto letGo = qScopeGuard([&] { hold(up, -1); });
        // The reading process goes away past its third MiB: the upload fails there.
        hold(up, kAt);
        const int id = first->add(1, up, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*first, id) >= kAt; }));
        hold(up, -1, kAt);
        ASSERT_TRUE(first->module.waitForTask(id, 30000));
        before = first->row(id);
        ASSERT_EQ(before.value(QStringLiteral("status")).toInt(), 4);
        ASSERT_EQ(before.value(QStringLiteral("completed_size")).toInteger(), kAt);
        first->module.destroyHttpServer();
    }
    auto second = life();
    const QJsonObject after = second->onlyRow();
    ASSERT_FALSE(after.isEmpty());
    for (const char *field : {"status", "err_no", "completed_size", "total_size"}) {
        const QString key = QLatin1String(field);
        EXPECT_EQ(after.value(key).toInteger(-1), before.value(key).toInteger(-2)) << field;
    }
    // Taken up again, it counts its bytes anew and lands whole.
    second->call("init", initBody());
    const int id = after.value(QStringLiteral("id")).toInt();
    second->start(id);
    EXPECT_TRUE(kv::test::waitUntil([&] { return second->row(id).value(QStringLiteral("status")).toInt() == 3; }, 30000))
        << QJsonDocument(second->row(id)).toJson().toStdString();
    EXPECT_EQ(second->row(id).value(QStringLiteral("completed_size")).toInteger(), 6 * 1024 * 1024 + 1);
}

// A download stopped part way and taken up again shows at every moment of its next run at least
// what it showed stopped: as the run opens its part, as the part's first new bytes come, and
// after. A single file in the same life and after a restart, and a folder with one file in
// place and one begun; the amount read at the very moment the run opens the part it takes up.
TEST_F(SimTransferRowFiguresTest, ADownloadTakenUpNeverShowsLessThanWhereItStopped)
{
    struct Case
    {
        const char *name;
        bool folder;
        bool restart;
    };
    const Case cases[] = {
        {"a file, in the same life", false, false},
        {"a file, after a restart", false, true},
        {"a folder, a file in place and one begun", true, false},
    };
    const QByteArray big = pattern(4 * 1024 * 1024 + 11, 7);
    const QByteArray small = pattern(300 * 1024 + 5, 9);
    write(boxFile(QStringLiteral("one.bin")), big);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("pack"))));
    write(boxFile(QStringLiteral("pack/a.bin")), small);
    write(boxFile(QStringLiteral("pack/b.bin")), big);
    const auto probeOff = qScopeGuard([] { kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr); });
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString into = home() + QStringLiteral("/into%1").arg(++number);
        ASSERT_TRUE(QDir().mkpath(into));
        const QString landed = into + (c.folder ? QStringLiteral("/pack/b.bin") : QStringLiteral("/one.bin"));
        const QString partFolder = QFileInfo(landed).path();
        const auto partHolds = [&] {
            const QString part = partIn(partFolder, QFileInfo(landed).fileName());
            return part.isEmpty() ? qint64(-1) : QFileInfo(part).size();
        };
        auto service = life();
        service->call("init", initBody());
        // Stopped as the first bytes of the big file come.
        auto stopped = std::make_shared<std::atomic<int>>(0);
        const int needed = c.folder ? 2 : 1;
        std::atomic<int> id{-1};
        service->module.setFreeSpaceProbe([&service, stopped, needed, &id](const QString &) {
            if (stopped->fetch_add(1) + 1 == needed)
                service->stop(id.load());
            return qint64(-1);
        });
        id = c.folder ? service->addFolder(0, QStringLiteral("/pack"), into) : service->add(0, QStringLiteral("/one.bin"), into);
        ASSERT_GT(id.load(), 0);
        ASSERT_TRUE(kv::test::waitUntil([&] {
            return service->row(id).value(QStringLiteral("status")).toInt() == 2 && partHolds() > 0;
        }));
        service->module.setFreeSpaceProbe(nullptr);
        if (c.restart) {
            service->module.destroyHttpServer();
            service.reset();
            service = life();
            service->call("init", initBody());
        }
        const qint64 before = completed(*service, id);
        ASSERT_GT(before, c.folder ? small.size() : 0);
        ASSERT_LT(before, c.folder ? small.size() + big.size() : big.size());

        std::mutex seenMutex;
        std::vector<qint64> seen;
        const auto look = [&] {
            const qint64 now = completed(*service, id);
            std::lock_guard<std::mutex> locker(seenMutex);
            seen.push_back(now);
        };
        kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe([&](const QString &) { look(); });
        service->module.setFreeSpaceProbe([&](const QString &) {
            look();
            return qint64(-1);
        });
        service->start(id);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr);
        service->module.setFreeSpaceProbe(nullptr);
        look();
        EXPECT_EQ(read(landed), big);
        std::lock_guard<std::mutex> locker(seenMutex);
        ASSERT_GE(seen.size(), 3u) << "the run opened no part it took up";
        qint64 last = before;
        for (const qint64 amount : seen) {
            EXPECT_GE(amount, last) << "the amount went back from " << last << " to " << amount;
            last = std::max(last, amount);
        }
        EXPECT_EQ(seen.back(), c.folder ? small.size() + big.size() : big.size());
        service->module.destroyHttpServer();
    }
}

// An upload stopped part way and taken up again counts its bytes again in its next run, reading
// past what the box holds of it, but its row never shows less than that meanwhile: neither while
// those reads go (held part way), nor after. Stopped and started in the same life, and failed and
// started in the next one.
TEST_F(SimTransferRowFiguresTest, AnUploadTakenUpNeverShowsLessThanTheBoxHoldsOfIt)
{
    constexpr qint64 kAt = 4 * 1024 * 1024;
    constexpr qint64 kSkipHeldAt = 512 * 1024; // a few of the reads that pass over the box's bytes
    constexpr qint64 kSize = 8 * 1024 * 1024 + 7;
    // Whether a stream of the file has been read as far as `at`, where it waits.
    const auto readTo = [](qint64 at) {
        QMutexLocker locker(&disk().mutex);
        for (const auto &[content, position] : std::as_const(disk().open))
            if (position >= at)
                return true;
        return false;
    };
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    for (const bool nextLife : {false, true}) {
        SCOPED_TRACE(nextLife ? "failed, started in the next life" : "stopped, started in the same life");
        const QString file = home() + (nextLife ? QStringLiteral("/b.bin") : QStringLiteral("/a.bin"));
        write(file, pattern(kSize, nextLife ? 11 : 7));
        // A file whose versions can be told apart, so its next run goes on from the box's bytes.
        ASSERT_TRUE(kv::test::waitSettled(file));
        const auto letGo = qScopeGuard([&] { hold(file, -1); });
        auto life1 = life();
        life1->call("init", initBody());
        hold(file, kAt);
        const int id = life1->add(1, file, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        const auto boxHolds = [&] {
            const QStringList partials = boxPartials();
            return partials.size() == 1 ? QFileInfo(partials.first()).size() : qint64(-1);
        };
        ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*life1, id) >= kAt && boxHolds() > 2 * kSkipHeldAt; }));
        if (!nextLife)
            life1->stop(id);
        // The read held at the stop fails, so the run sends no more (and fails, unstopped).
        hold(file, -1, kAt);
        const int ended = nextLife ? 4 : 2;
        ASSERT_TRUE(kv::test::waitUntil([&] { return life1->row(id).value(QStringLiteral("status")).toInt() == ended; }));
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        // What the box holds once the last bytes on their way have reached it.
        qint64 held = -1;
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const qint64 now = boxHolds();
            const bool still = now > 0 && now == held;
            held = now;
            QThread::msleep(200);
            return still;
        }));
        std::unique_ptr<ServiceLife> life2;
        if (nextLife) {
            life1->module.destroyHttpServer();
            life1.reset();
            life2 = life();
            life2->call("init", initBody());
        }
        ServiceLife &service = nextLife ? *life2 : *life1;
        ASSERT_GE(completed(service, id), held);
        // Taken up again, its reads wait part way through what the box holds.
        hold(file, kSkipHeldAt);
        if (nextLife)
            service.start(id);
        else
            ASSERT_NO_FATAL_FAILURE(startAgain(service, id));
        ASSERT_TRUE(kv::test::waitUntil([&] { return readTo(kSkipHeldAt); }));
        for (int look = 0; look < 3; ++look) {
            const QJsonObject row = service.row(id);
            EXPECT_GE(row.value(QStringLiteral("completed_size")).toInteger(), held) << "look " << look;
            EXPECT_EQ(row.value(QStringLiteral("total_size")).toInteger(), kSize) << "look " << look;
            QThread::msleep(50);
        }
        hold(file, -1);
        qint64 least = held;
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QJsonObject row = service.row(id);
            least = std::min<qint64>(least, row.value(QStringLiteral("completed_size")).toInteger());
            return row.value(QStringLiteral("status")).toInt() == 3;
        }, 30000));
        EXPECT_GE(least, held);
        EXPECT_EQ(completed(service, id), kSize);
        if (!nextLife)
            life1->module.destroyHttpServer();
    }
}

} // namespace
} // namespace sim_transfer_row_figures_test
