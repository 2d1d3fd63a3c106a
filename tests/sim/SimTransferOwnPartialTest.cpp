// Two uploads of different files under one name into one box folder (two camera cards, two
// machines' backups) never share what the box holds of them: each has its own partial there,
// under a token of its own, so whichever way they interleave, a row says done only while the
// box holds that row's bytes at the name, and no upload removes another's finished file.

#include "tests/sim/SimTransferSourceFixture.h"

namespace {

class SimTransferOwnPartialTest : public TransferServiceTest
{
protected:
    void hold(const QString &path, qint64 at, qint64 failAfter = -1)
    {
        QMutexLocker locker(&disk().mutex);
        disk().paths.insert(path.toUtf8(), {at, failAfter});
    }

    // Stops the upload of `path` held at `at`: its held read fails, so the run sends no more.
    void stopHeld(ServiceLife &service, int id, const QString &path, qint64 at)
    {
        service.stop(id);
        hold(path, -1, at);
        const QByteArray streamsOf = path.toUtf8() + '#';
        ASSERT_TRUE(kv::test::waitUntil([&] {
            QMutexLocker locker(&disk().mutex);
            for (auto it = disk().open.cbegin(); it != disk().open.cend(); ++it)
                if (it.key().startsWith(streamsOf))
                    return false;
            return true;
        }));
        hold(path, -1);
        ASSERT_TRUE(kv::test::waitUntil([&] { return service.row(id).value(QStringLiteral("status")).toInt() == 2; }));
    }
};

TEST_F(SimTransferOwnPartialTest, TwoUploadsOfOneNameNeverShareWhatTheBoxHolds)
{
    const QByteArray first = pattern(12 * 1024 * 1024 + 1, 3);
    const QByteArray second = pattern(first.size(), 7);
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/cardA")));
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/cardB")));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString a = home() + QStringLiteral("/cardA/IMG_0001.bin");
    const QString b = home() + QStringLiteral("/cardB/IMG_0001.bin");
    const QString onBox = boxFile(QStringLiteral("in/IMG_0001.bin"));
    // Past what the road keeps queued (2 MiB), so the box surely holds some of each.
    constexpr qint64 kFirstAt = 5 * 1024 * 1024;
    constexpr qint64 kSecondAt = 9 * 1024 * 1024;
    struct Case
    {
        const char *name;
        bool sideBySide;
    };
    const Case cases[] = {
        {"one stopped, the other run and stopped, the first started again", false},
        {"side by side, one ending while the other still runs", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(a, first);
        write(b, second);
        auto service = life();
        service->call("init", initBody());
        const auto landsAsItsOwn = [&](int id, const QByteArray &source) {
            ASSERT_NO_FATAL_FAILURE(endsDone(*service, id, 60000));
            // Said done: the box holds this upload's bytes at the name now.
            EXPECT_TRUE(read(onBox) == source) << "the box holds " << read(onBox).size() << " bytes, not this upload's";
        };
        if (!c.sideBySide) {
            hold(a, kFirstAt);
            const int idA = service->add(1, a, QStringLiteral("/in"));
            ASSERT_GT(idA, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*service, idA) >= kFirstAt; }));
            stopHeld(*service, idA, a, kFirstAt);
            hold(b, kSecondAt);
            const int idB = service->add(1, b, QStringLiteral("/in"));
            ASSERT_GT(idB, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*service, idB) >= kSecondAt; }));
            stopHeld(*service, idB, b, kSecondAt);
            // The first goes on from its own bytes, never from the other's.
            startAgain(*service, idA);
            landsAsItsOwn(idA, first);
            startAgain(*service, idB);
            landsAsItsOwn(idB, second);
        } else {
            hold(a, kFirstAt);
            hold(b, kSecondAt);
            const int idA = service->add(1, a, QStringLiteral("/in"));
            const int idB = service->add(1, b, QStringLiteral("/in"));
            ASSERT_GT(idA, 0);
            ASSERT_GT(idB, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return completed(*service, idA) >= kFirstAt && completed(*service, idB) >= kSecondAt;
            }));
            hold(a, -1);
            landsAsItsOwn(idA, first);
            EXPECT_EQ(service->row(idB).value(QStringLiteral("status")).toInt(), 0); // still running
            hold(b, -1);
            landsAsItsOwn(idB, second);
        }
        // Nothing of either waits on the box.
        EXPECT_TRUE(boxPartials().isEmpty()) << boxPartials().join(u' ').toStdString();
        service.reset();
        ASSERT_TRUE(QFile::remove(onBox));
    }
}

// An unfinished upload taken off the list leaves nothing on the box, however it was taken off:
// what the box held of it is given to no other upload, so nothing else would ever remove it.
TEST_F(SimTransferOwnPartialTest, AnUploadTakenOffTheListLeavesNothingOnTheBox)
{
    const QByteArray source = pattern(12 * 1024 * 1024 + 1, 5);
    ASSERT_TRUE(QDir().mkpath(home()));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString file = home() + QStringLiteral("/big.bin");
    const QString onBox = boxFile(QStringLiteral("in/big.bin"));
    write(file, source);
    constexpr qint64 kAt = 5 * 1024 * 1024;
    enum class Off { DeletedStopped, DeletedAsItRuns, Cleared, DeletedAfterARestart };
    const struct
    {
        const char *name;
        Off off;
    } cases[] = {
        {"deleted while stopped", Off::DeletedStopped},
        {"deleted as it runs", Off::DeletedAsItRuns},
        {"cleared with the unfinished tasks", Off::Cleared},
        {"deleted after a restart, before it ran again", Off::DeletedAfterARestart},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: what an earlier one may have left counts for none.
        QDir(QDir::cleanPath(boxFolder()) + QStringLiteral(".partial")).removeRecursively();
        auto service = life();
        // Whatever fails, no read stays held: the service's end waits for its threads.
        const auto letGo = qScopeGuard([&] { hold(file, -1, 0); });
        service->call("init", initBody());
        hold(file, kAt);
        const int id = service->add(1, file, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return completed(*service, id) >= kAt; }));
        // What was sent may still be on its way: the box makes the partial as the request comes.
        ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().size() == 1; }));
        const QJsonArray ids{id};
        switch (c.off) {
        case Off::DeletedStopped:
            ASSERT_NO_FATAL_FAILURE(stopHeld(*service, id, file, kAt));
            service->call("del", {{QStringLiteral("task_list"), ids}});
            break;
        case Off::DeletedAsItRuns:
            service->call("del", {{QStringLiteral("task_list"), ids}});
            hold(file, -1, kAt); // the held read fails: the run's thread comes back
            break;
        case Off::Cleared:
            ASSERT_NO_FATAL_FAILURE(stopHeld(*service, id, file, kAt));
            service->call("clear", {{QStringLiteral("task_status"), 1}, {QStringLiteral("task_type"), 2}});
            break;
        case Off::DeletedAfterARestart:
            ASSERT_NO_FATAL_FAILURE(stopHeld(*service, id, file, kAt));
            service.reset();
            ASSERT_EQ(boxPartials().size(), 1); // a quit keeps it: the task may go on
            service = life();
            service->call("init", initBody());
            ASSERT_FALSE(service->row(id).isEmpty());
            service->call("del", {{QStringLiteral("task_list"), ids}});
            break;
        }
        EXPECT_TRUE(service->row(id).isEmpty());
        EXPECT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); }, 30000))
            << boxPartials().join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(onBox));
        hold(file, -1);
        service.reset();
    }
}

// Each file of a folder upload goes under the folder task's one token: what the box took of a
// file that failed part-way is given up as the next file begins, so neither the task's end nor
// its deletion leaves it on the box, where nothing would name it again.
TEST_F(SimTransferOwnPartialTest, AFolderUploadLeavesNothingOnTheBoxOfAFileThatFailedPartWay)
{
    const QString pics = home() + QStringLiteral("/pics");
    ASSERT_TRUE(QDir().mkpath(pics));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString failing = pics + QStringLiteral("/a.bin");
    write(failing, pattern(8 * 1024 * 1024 + 1, 2));
    const QByteArray second = pattern(64 * 1024 + 3, 4);
    write(pics + QStringLiteral("/b.bin"), second);
    auto service = life();
    service->call("init", initBody());
    // The reading process of a.bin goes away past its fifth MiB, which the box already took.
    constexpr qint64 kAt = 5 * 1024 * 1024;
    const auto letGo = qScopeGuard([&] { hold(failing, -1); });
    hold(failing, kAt);
    const int id = service->addFolder(1, pics, QStringLiteral("/in"));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().size() == 1; }))
        << QJsonDocument(service->row(id)).toJson().toStdString();
    hold(failing, -1, kAt);
    const auto ended = service->module.waitForTask(id, 30000);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kStreamReadFailed);
    EXPECT_TRUE(read(boxFile(QStringLiteral("in/pics/b.bin"))) == second);
    EXPECT_FALSE(QFileInfo::exists(boxFile(QStringLiteral("in/pics/a.bin"))));
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    EXPECT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); }, 30000))
        << boxPartials().join(u' ').toStdString();
}

// A folder upload stopped while the box holds part of its second file begins its next run at
// the first file, which landed under the task's token in the run before: the box refuses that
// token for it, and the run goes on under a new one. What the box held of the second file under
// the old token is given up then, not left on the box, named nowhere, once the task is done.
TEST_F(SimTransferOwnPartialTest, AFolderUploadTakenUpAgainLeavesNothingOnTheBoxOfItsEarlierRun)
{
    const QString pics = home() + QStringLiteral("/again");
    ASSERT_TRUE(QDir().mkpath(pics));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QByteArray first = pattern(64 * 1024 + 3, 4);
    const QByteArray second = pattern(8 * 1024 * 1024 + 1, 2);
    write(pics + QStringLiteral("/a.bin"), first);
    const QString held = pics + QStringLiteral("/b.bin");
    write(held, second);
    auto service = life();
    service->call("init", initBody());
    // The box has taken a.bin whole and the first MiBs of b.bin when the user stops the task.
    constexpr qint64 kAt = 5 * 1024 * 1024;
    const auto letGo = qScopeGuard([&] { hold(held, -1); });
    hold(held, kAt);
    const int id = service->addFolder(1, pics, QStringLiteral("/in"));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        // One look at the box's partials: a second may find none, as the box writes them.
        const QStringList partials = boxPartials();
        return partials.size() == 1 && QFileInfo(partials.first()).size() > 0
               && completed(*service, id) == first.size() + kAt;
    })) << QJsonDocument(service->row(id)).toJson().toStdString();
    ASSERT_TRUE(read(boxFile(QStringLiteral("in/again/a.bin"))) == first);
    ASSERT_NO_FATAL_FAILURE(stopHeld(*service, id, held, kAt));
    readsFailNoMore();
    ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_TRUE(read(boxFile(QStringLiteral("in/again/b.bin"))) == second);
    EXPECT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); }, 30000))
        << boxPartials().join(u' ').toStdString();
}

} // namespace
