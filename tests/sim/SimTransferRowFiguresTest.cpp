// What a row's figures say of its bytes: its speed counts only the bytes its run carries, never
// those an earlier run left, and a failed row shows how far it came after a restart as before.

#include "tests/sim/SimTransferSourceFixture.h"

#include <QThread>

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

} // namespace
} // namespace sim_transfer_row_figures_test
