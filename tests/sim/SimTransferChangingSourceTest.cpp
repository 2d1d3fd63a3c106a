// An upload carries one version of its file or none: the service notes the file's version
// before its first byte is read and looks again once its last one was, and a file written
// meanwhile (in place, its time put back or not, once or many times) is read and sent again
// from its first byte once, then fails with its own code. The file is read from the disk as
// it goes, as the client's own callbacks read it, so every write reaches the service.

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

// Writes `content` over the file in place (same inode, same size); with `timeBack`, its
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
    const QByteArray versions[] = {pattern(kSize, 3),  pattern(kSize, 5),  pattern(kSize, 9),
                                   pattern(kSize, 13), pattern(kSize, 17), pattern(kSize, 19)};
    const QByteArray kept = "what the box held at the name before";
    struct Case
    {
        const char *name;
        QList<qint64> firstTry;  // where the file is written again as the first try reads it
        QList<qint64> secondTry; // and as the second does
        bool timeBack;
        bool lands; // else it fails with kLocalFileChanged
    };
    const Case cases[] = {
        {"written again once as it is read, its time put back", {8 * kMiB}, {}, true, true},
        {"written again once as it is read", {8 * kMiB}, {}, false, true},
        {"written again three times as it is read, its time put back", {3 * kMiB, 9 * kMiB, 15 * kMiB}, {}, true, true},
        {"written again as its last bytes are read", {kSize - kMiB / 4}, {}, false, true},
        {"written again as each try is read, its time put back", {8 * kMiB}, {8 * kMiB}, true, false},
        {"written again many times as each try is read", {2 * kMiB, 10 * kMiB, 18 * kMiB}, {6 * kMiB, 16 * kMiB}, false,
         false},
    };
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString film = home() + QStringLiteral("/film.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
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
