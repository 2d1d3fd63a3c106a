// An upload carries one version of its file or none: the service notes the file's version
// before its first byte is read and looks again once its last one was, and a file written
// meanwhile (in place, at its size or another, its time put back or not, once or many times)
// is read and sent again from its first byte once, then fails with its own code. The file is
// read from the disk as it goes, as the client's own callbacks read it, so every write
// reaches the service.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/common/SimFileStamp.h"

#include <QScopeGuard>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes `content` over the file in place (same inode, cut or grown to its size); with `timeBack`, its
// access and modification times are put back to the nanosecond, as `cp -p` or `rsync -t
// --inplace` do.
void rewriteInPlace(const QString &path, const QByteArray &content, bool timeBack)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat before {};
    ASSERT_EQ(::stat(local.constData(), &before), 0);
    const int fd = ::open(local.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (qint64 written = 0; written < content.size();) {
        const ssize_t got = ::pwrite(fd, content.constData() + written, static_cast<size_t>(content.size() - written), written);
        ASSERT_GT(got, 0);
        written += got;
    }
    if (content.size() != before.st_size) {
        ASSERT_EQ(::ftruncate(fd, content.size()), 0);
    }
    if (timeBack) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
    }
    ::close(fd);
}

class SimTransferChangingSourceTest : public TransferServiceTest
{
};

TEST_F(SimTransferChangingSourceTest, AnUploadIsDoneOnlyOverOneVersionOfItsFile)
{
    constexpr qsizetype kSize = 20 * 1024 * 1024;
    constexpr qint64 kMiB = 1024 * 1024;
    const QByteArray kept = "what the box held at the name before";
    struct Case
    {
        const char *name;
        qsizetype size;          // of the file as the first try begins
        QList<qint64> firstTry;  // where the file is written again as the first try reads it
        QList<qint64> secondTry; // and as the second does
        bool timeBack;
        qint64 grows; // how much longer each version written is than the one before
        bool lands;   // else it fails with kLocalFileChanged
    };
    constexpr qsizetype kSmall = 8 * kMiB;
    const Case cases[] = {
        {"written again once as it is read, its time put back", kSize, {8 * kMiB}, {}, true, 0, true},
        {"written again once as it is read", kSize, {8 * kMiB}, {}, false, 0, true},
        {"written again three times as it is read, its time put back", kSize, {3 * kMiB, 9 * kMiB, 15 * kMiB}, {},
         true, 0, true},
        {"written again as its last bytes are read", kSize, {kSize - kMiB / 4}, {}, false, 0, true},
        {"written again as each try is read, its time put back", kSize, {8 * kMiB}, {8 * kMiB}, true, 0, false},
        {"written again many times as each try is read", kSize, {2 * kMiB, 10 * kMiB, 18 * kMiB}, {6 * kMiB, 16 * kMiB},
         false, 0, false},
        // Another size: the stream gives more or fewer bytes than the file had as it began.
        {"written again longer as it is read", kSmall, {3 * kMiB}, {}, false, 3 * kMiB + 7, true},
        {"written again shorter than what was read", kSmall, {7 * kMiB}, {}, true, -2 * kMiB - 5, true},
        {"written again longer as each try is read", kSmall, {3 * kMiB}, {3 * kMiB}, false, 3 * kMiB + 7, false},
        {"written again shorter as each try is read", kSmall, {5 * kMiB}, {4 * kMiB}, false, -kMiB - 1, false},
    };
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString film = home() + QStringLiteral("/film.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray versions[] = {pattern(c.size, 3),
                                       pattern(c.size + c.grows, 5),
                                       pattern(c.size + 2 * c.grows, 9),
                                       pattern(c.size + 3 * c.grows, 13),
                                       pattern(c.size + 4 * c.grows, 17),
                                       pattern(c.size + 5 * c.grows, 19)};
        SourceLog log;
        write(film, versions[0]);
        write(boxFile(QStringLiteral("in/film.bin")), kept);
        // Called on the service's thread before each read, with the stream's position: each
        // try begins at byte 0, and the file is written again as the try reads past a point.
        struct Plan
        {
            int tries = 0;
            int written = 0;
            qsizetype next = 0; // the next point of this try
        };
        auto plan = std::make_shared<Plan>();
        {
            QMutexLocker locker(&disk().mutex);
            disk().live = true;
            disk().beforeRead = [&, plan](qint64 position) {
                if (position == 0) {
                    ++plan->tries;
                    plan->next = 0;
                }
                const QList<qint64> &points = plan->tries == 1 ? c.firstTry : plan->tries == 2 ? c.secondTry : QList<qint64>();
                if (plan->next < points.size() && position >= points.at(plan->next)) {
                    ++plan->next;
                    rewriteInPlace(film, versions[++plan->written], c.timeBack);
                }
            };
        }
        auto service = life();
        service->call("init", initBody());
        const int id = service->add(1, film, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        const auto done = service->module.waitForTask(id, 60000);
        ASSERT_TRUE(done);
        const QByteArray onBox = read(boxFile(QStringLiteral("in/film.bin")));
        if (c.lands) {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(onBox == versions[plan->written]) << "not the file as it is now";
        } else {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kLocalFileChanged);
            EXPECT_EQ(onBox, kept);
        }
        // Whatever the end, the name holds one whole version: what it held, or one the file had.
        EXPECT_TRUE(onBox == kept || std::find(std::begin(versions), std::end(versions), onBox) != std::end(versions))
            << "the box holds " << onBox.size() << " bytes that were never the file";
        // Each try that read a changing file says so, naming it.
        EXPECT_EQ(SourceLog::count({film, QStringLiteral("changed while it was read")}), c.lands ? 1 : 2);
        {
            QMutexLocker locker(&disk().mutex);
            disk().beforeRead = nullptr;
        }
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); })) << boxPartials().join(u' ').toStdString();
    }
}

// An upload waits for its file to settle before it reads a byte of it: a file written a moment
// ago (its change time moved each moment for a while) is sent once it is left alone, and one
// written all the while fails with the words of a file that changed, none of it read or sent.
// A file its writer holds open half way through its bytes, its times put back and left to
// settle (a program held on a busy machine), is no version either: it is sent whole once its
// writer wrote the rest and let it go.
TEST_F(SimTransferChangingSourceTest, AnUploadWaitsForItsFileToSettleOrFailsWithoutReadingIt)
{
    const QByteArray content = pattern(2 * 1024 * 1024 + 3, 7);
    enum class Writer {
        Touches,     // its times moved every moment
        HeldHalfWay, // half its bytes, its times put back, held open; the rest later
    };
    struct Case
    {
        const char *name;
        Writer writer;
        int settlesAfterMs; // -1: written all the while
    };
    const Case cases[] = {
        {"written a moment before, then left alone", Writer::Touches, 500},
        {"written all the while", Writer::Touches, -1},
        {"held open half way through its bytes, its times put back", Writer::HeldHalfWay, 700},
    };
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString source = home() + QStringLiteral("/busy.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(source, content);
        std::atomic<bool> stop{false};
        std::thread writer;
        const auto stepBack = qScopeGuard([] { kv::sim::SimFileStamp::setLeastStepNanoseconds(0); });
        if (c.writer == Writer::Touches) {
            // While the writer below writes, no version settles, whatever the machine's load does
            // to it (a writer held off the processor for a clock step would leave one); once it
            // stops, the file settles as any file does.
            kv::sim::SimFileStamp::setLeastStepNanoseconds(qint64(3600) * 1000 * 1000 * 1000);
            writer = std::thread([&] {
                QElapsedTimer since;
                since.start();
                const QByteArray path = QFile::encodeName(source);
                while (!stop && (c.settlesAfterMs < 0 || since.elapsed() < c.settlesAfterMs)) {
                    ::utimensat(AT_FDCWD, path.constData(), nullptr, 0);
                    ::usleep(300);
                }
                kv::sim::SimFileStamp::setLeastStepNanoseconds(0);
            });
        } else {
            const QByteArray path = QFile::encodeName(source);
            struct stat before {};
            ASSERT_EQ(::stat(path.constData(), &before), 0);
            const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const qsizetype half = content.size() / 2;
            ASSERT_EQ(::pwrite(fd, content.constData(), size_t(half), 0), half);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
            // By its times alone the half is now a settled version.
            ASSERT_TRUE(kv::test::waitSettled(source));
            writer = std::thread([&, fd, half] {
                ::usleep(useconds_t(c.settlesAfterMs) * 1000);
                EXPECT_EQ(::pwrite(fd, content.constData() + half, size_t(content.size() - half), half),
                          content.size() - half);
                ::close(fd);
            });
        }
        int opened = 0;
        {
            QMutexLocker locker(&disk().mutex);
            opened = disk().opened;
        }
        auto service = life();
        service->call("init", initBody());
        const int id = service->add(1, source, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        const auto ended = service->module.waitForTask(id, 60000);
        stop = true;
        writer.join();
        ASSERT_TRUE(ended);
        if (c.settlesAfterMs >= 0) {
            EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 3) << ended->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(read(boxFile(QStringLiteral("in/busy.bin"))) == content);
        } else {
            EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kLocalFileChanged);
            QMutexLocker locker(&disk().mutex);
            EXPECT_EQ(disk().opened, opened) << "a file that never settled was read";
            EXPECT_FALSE(QFileInfo::exists(boxFile(QStringLiteral("in/busy.bin"))));
            EXPECT_TRUE(boxPartials().isEmpty());
        }
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        QFile::remove(boxFile(QStringLiteral("in/busy.bin")));
    }
}

} // namespace

// An upload paused or failed part way whose file becomes another version (longer, shorter, or
// the same size with other bytes and its times put back: only its change time tells), while it
// waits or as the start or retry that takes it up reads it, is sent as the file now is: what
// lands is that version whole, never held to the size the file had before, never the old
// version's head on the new one's tail; or it fails with the words of a file that changed.
TEST_F(SimTransferChangingSourceTest, AnUploadTakenUpAgainOverAnotherVersionOfItsFileSendsThatVersion)
{
    constexpr qint64 kMiB = 1024 * 1024;
    const QByteArray before = pattern(8 * kMiB + 5, 13);
    // Past what the road keeps queued (2 MiB), so the box surely holds some of the file.
    constexpr qint64 kHeldAt = 5 * kMiB;
    enum class How { Paused, Failed };
    enum class Change { Longer, ShorterThanHeld, ShorterPastHeld, SameSizeTimesBack };
    enum class When { Waiting, AsTakenUp };
    const QByteArray versions[] = {before + pattern(3 * kMiB + 7, 29), pattern(3 * kMiB + 1, 23),
                                   pattern(7 * kMiB + 3, 23), pattern(before.size(), 31)};
    const char *changeNames[] = {"longer", "shorter than the box holds", "shorter, still past what the box holds",
                                 "other bytes at its size, its times put back"};
    struct Case
    {
        How how;
        Change change;
        When when;
    };
    QList<Case> cases;
    for (const How how : {How::Paused, How::Failed})
        for (const When when : {When::Waiting, When::AsTakenUp})
            for (const Change change :
                 {Change::Longer, Change::ShorterThanHeld, Change::ShorterPastHeld, Change::SameSizeTimesBack})
                cases.append({how, change, when});
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString film = home() + QStringLiteral("/film.bin");
    const QByteArray local = QFile::encodeName(film);
    for (const Case &c : cases) {
        const QByteArray &now = versions[int(c.change)];
        SCOPED_TRACE(std::string(c.how == How::Paused ? "paused" : "failed") + ", then "
                     + changeNames[int(c.change)] + (c.when == When::Waiting ? " while it waited" : " as it is taken up"));
        SourceLog log;
        write(film, before);
        {
            QMutexLocker locker(&disk().mutex);
            disk().live = true;
        }
        auto service = life();
        service->call("init", initBody());
        int id = 0;
        ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*service, film, QStringLiteral("/in"), kHeldAt, id));
        // What the service has read is not yet what the box holds: on a busy machine all of it
        // can still sit in the sockets' buffers, and a failed run's connection is reset, which
        // drops them. The change is played over bytes the box holds.
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QStringList partials = boxPartials();
            return std::any_of(partials.cbegin(), partials.cend(),
                               [](const QString &partial) { return QFileInfo(partial).size() > 0; });
        })) << "the box was sent nothing of the file";
        if (c.how == How::Paused) {
            ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*service, id, kHeldAt));
        } else {
            // The client's read fails: the upload fails where it was.
            failHeldReadsPast(kHeldAt);
            const auto failed = service->module.waitForTask(id, 30000);
            ASSERT_TRUE(failed);
            ASSERT_EQ(failed->value(QStringLiteral("taskStatus")).toInt(), 4);
            ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        }
        readsFailNoMore();
        ASSERT_TRUE(kv::test::waitUntil([&] { return !boxPartials().isEmpty(); }))
            << "the box holds nothing of the file to take up";

        // In place: the same inode, cut or grown to the new version's size.
        const auto change = [&] { rewriteInPlace(film, now, c.change == Change::SameSizeTimesBack); };
        if (c.when == When::Waiting) {
            change();
            ASSERT_TRUE(kv::test::waitSettled(film));
        } else {
            // Once, as the run taking it up has read 1 MiB of the file (the box's bytes passed
            // over included).
            auto changed = std::make_shared<bool>(false);
            QMutexLocker locker(&disk().mutex);
            disk().beforeRead = [change, changed](qint64 position) {
                if (position >= kMiB && !std::exchange(*changed, true))
                    change();
            };
        }

        if (c.how == How::Paused) {
            ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
        } else {
            service->call("retry", {{QStringLiteral("task_list"), QJsonArray{id}}});
        }
        const auto ended = service->module.waitForTask(id, 30000);
        ASSERT_TRUE(ended);
        {
            QMutexLocker locker(&disk().mutex);
            disk().beforeRead = nullptr;
        }
        const QByteArray onBox = read(boxFile(QStringLiteral("in/film.bin")));
        EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 3) << ended->value(QStringLiteral("errorCode")).toInt();
        EXPECT_TRUE(onBox == now) << "the box holds " << onBox.size() << " bytes, not the file of " << now.size();
        const QJsonObject row = service->row(id);
        EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), now.size());
        EXPECT_EQ(row.value(QStringLiteral("total_size")).toInteger(), now.size());
        // A start takes up the box's bytes only over the version they came from, and a run
        // reading a file that changes under it reads it once more: each says so.
        if (c.when == When::AsTakenUp) {
            EXPECT_EQ(SourceLog::count({film, QStringLiteral("changed while it was read")}), 1);
        } else if (c.how == How::Paused) {
            EXPECT_EQ(SourceLog::count({film, QStringLiteral("is sent again from byte 0")}), 1);
        }

        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); })) << boxPartials().join(u' ').toStdString();
        QFile::remove(boxFile(QStringLiteral("in/film.bin")));
    }
}

// An upload added as a file whose name holds a folder by the time it runs (the folder holding
// files or none) fails as a source that cannot be read, not as a file unlike what the client
// described of it, and nothing of it lands on the box.
TEST_F(SimTransferChangingSourceTest, AnUploadOfAFileThatBecameAFolderFailsAsUnreadable)
{
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    {
        QMutexLocker locker(&disk().mutex);
        disk().live = true; // the client's callbacks open the name as it is now, a folder too
    }
    const QString name = home() + QStringLiteral("/was-a-file");
    for (const bool holdsAFile : {false, true}) {
        SCOPED_TRACE(holdsAFile ? "the folder holds a file" : "the folder is empty");
        ASSERT_TRUE(QDir(name).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(name));
        if (holdsAFile)
            write(name + QStringLiteral("/inner.bin"), pattern(100, 3));
        auto service = life();
        service->call("init", initBody());
        const int id = service->add(1, name, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        const auto ended = service->module.waitForTask(id, 60000);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 4);
        EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kStreamReadFailed);
        EXPECT_FALSE(QFileInfo::exists(boxFile(QStringLiteral("in/was-a-file"))));
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
        ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); })) << boxPartials().join(u' ').toStdString();
    }
}
