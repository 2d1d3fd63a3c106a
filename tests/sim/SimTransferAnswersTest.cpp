// What the box answers is checked before a byte of it is written: a range is taken only when
// the answer names the version it was asked of and runs from the byte asked to the end of the
// file, whatever a road between the service and the box did to the request or the answer; a
// validator that cannot be sent back asks no range at all; and a connection whose handshake
// is slow (a first SYN the box dropped) is waited for with the road's patience.

#include "tests/sim/SimTransferRoadFixture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/box/SimBoxDigestCache.h"
#include "sim/common/SimFileDigest.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How many SYNs the kernel has dropped for a full accept queue, in this network namespace;
// -1 when it does not say.
qint64 listenOverflows()
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith("TcpExt:") || !lines.at(i + 1).startsWith("TcpExt:"))
            continue;
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        const QList<QByteArray> values = lines.at(i + 1).simplified().split(' ');
        const qsizetype at = names.indexOf("ListenOverflows");
        return at > 0 && at < values.size() ? values.at(at).toLongLong() : -1;
    }
    return -1;
}

class SimTransferAnswersTest : public TransferServiceTest
{
protected:
    // The file's modification time set to `seconds` from now, to the nanosecond.
    static void setModified(const QString &path, qint64 seconds)
    {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec += seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
};

// A download stopped (or killed) as its first bytes came, then taken up again over a road that
// meddles with what passes: what lands is the box's file now, whole, and the part's bytes are
// kept only for a range of the version they came from; a range of another version under the
// validator asked is found out by the digest of the whole file.
TEST_F(SimTransferAnswersTest, ARangeIsTakenOnlyOfTheVersionAndFromTheByteItWasAskedOf)
{
    const QByteArray before = pattern(4 * 1024 * 1024, 7);
    const QByteArray after = pattern(before.size(), 11);
    const auto stripIfRange = [](const QByteArray &head) { return without(head, "If-Range"); };
    // Meddles with a range's answer alone: the first run's whole file goes through as it is.
    const auto onRange = [](const std::function<QByteArray(const QByteArray &)> &change) -> Filter {
        return [change](const QByteArray &head) { return head.startsWith("HTTP/1.1 206") ? change(head) : head; };
    };
    // A box that does not heed If-Range answers a range of its file as it is now; the road
    // below takes the field away and gives that answer the validator it asked of, so only the
    // bytes' digest can tell.
    auto askedOf = std::make_shared<QByteArray>();
    const auto ifRangeHeededNot = [askedOf](const QByteArray &head) {
        return without(rewritten(head, "If-Range",
                                 [askedOf](const QByteArray &tag) {
                                     *askedOf = tag;
                                     return tag;
                                 }),
                       "If-Range");
    };
    const auto sameValidator = onRange([askedOf](const QByteArray &head) {
        return rewritten(head, "ETag", [askedOf](const QByteArray &tag) { return askedOf->isEmpty() ? tag : *askedOf; });
    });
    struct Case
    {
        const char *name;
        bool kill;
        bool replaced;     // the box's file replaced at the same size meanwhile
        bool breakJournal; // the part's validator broken across lines in the journal
        Filter onRequest;
        Filter onAnswer;
        const char *logged;       // what the service says as it begins afresh
        bool rangeTaken = false;  // the range is written after the part, found out by the digest
    };
    const Case cases[] = {
        {"a road that drops If-Range, the file replaced, paused", false, true, false, stripIfRange, {},
         "is not the range asked"},
        {"a road that drops If-Range, the file replaced, killed", true, true, false, stripIfRange, {},
         "is not the range asked"},
        {"a box that does not heed If-Range, the file replaced, paused", false, true, false, ifRangeHeededNot,
         sameValidator, "where the box's file has", true},
        {"a validator broken across lines in the journal, the file replaced", true, true, true, {}, {},
         "cannot be asked of the box again"},
        {"a range answered without a validator", false, false, false, {},
         onRange([](const QByteArray &head) { return without(head, "ETag"); }), "is not the range asked"},
        {"a range answered with a weak validator", false, false, false, {},
         onRange([](const QByteArray &head) {
             return rewritten(head, "ETag", [](const QByteArray &tag) -> QByteArray { return "W/" + tag; });
         }),
         "is not the range asked"},
        {"a range answered of another version", false, false, false, {},
         onRange([](const QByteArray &head) {
             return rewritten(head, "ETag", [](const QByteArray &) { return QByteArray("\"1-2-3\""); });
         }),
         "is not the range asked"},
        {"a range said to begin elsewhere", false, false, false, {},
         onRange([](const QByteArray &head) {
             return rewritten(head, "Content-Range",
                              [](const QByteArray &range) -> QByteArray { return "bytes 0" + range.mid(range.indexOf('-')); });
         }),
         "is not the range asked"},
        {"a range of a file of another size", false, false, false, {},
         onRange([](const QByteArray &head) {
             return rewritten(head, "Content-Range", [](const QByteArray &range) -> QByteArray { return range + '0'; });
         }),
         "is not the range asked"},
        {"a range with no Content-Range", false, false, false, {},
         onRange([](const QByteArray &head) { return without(head, "Content-Range"); }), "is not the range asked"},
    };
    const quint16 boxPort = privatePort.port();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SourceLog log;
        askedOf->clear();
        write(boxFile(QStringLiteral("big.bin")), before);
        MeddlingRoad road;
        const quint16 roadPort = road.start(boxPort, c.onRequest, c.onAnswer);
        ASSERT_NE(roadPort, 0);
        auto first = life();
        first->call("init", initThrough(roadPort));
        // The first run's answer is cut off after a megabyte: the task fails as the road
        // breaks, or is stopped by the user as its first bytes come.
        road.capAnswers(1024 * 1024);
        cutAsFirstBytesCome(*first, !c.kill, false);
        const int id = first->add(0, QStringLiteral("/big.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(waitCutOff(*first, id, QStringLiteral("big.bin"), c.kill));
        road.capAnswers(-1);

        std::unique_ptr<ServiceLife> second;
        if (c.kill) {
            QByteArray journal = first->journalNow();
            first.reset();
            if (c.breakJournal) {
                ASSERT_TRUE(journal.contains("\"part_src\":\"\\\"")) << journal.constData();
                journal.replace("\"part_src\":\"\\\"", "\"part_src\":\"\\\"\\r\\nX-Other: \\\"");
            }
            restoreJournal(journal);
            second = life();
        }
        ServiceLife &resumed = c.kill ? *second : *first;
        if (c.replaced) {
            QFile next(boxFile(QStringLiteral("big.bin.next")));
            ASSERT_TRUE(next.open(QIODevice::WriteOnly));
            ASSERT_EQ(next.write(after), after.size());
            next.close();
            ASSERT_TRUE(QFile::remove(boxFile(QStringLiteral("big.bin"))));
            ASSERT_TRUE(next.rename(boxFile(QStringLiteral("big.bin"))));
        }
        const QByteArray expected = c.replaced ? after : before;

        std::atomic<qint64> goesOnFrom{-1};
        watchWhereItGoesOn(resumed, goesOnFrom);
        const int resumedId = resumed.onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_NO_FATAL_FAILURE(takeUpAgain(resumed, resumedId, c.kill, initThrough(roadPort)));
        ASSERT_NO_FATAL_FAILURE(endsDone(resumed, resumedId));
        const QByteArray landed = read(home() + QStringLiteral("/big.bin"));
        EXPECT_TRUE(landed == expected) << "landed " << landed.size() << " bytes, "
                                        << (landed.startsWith(before.left(1024)) ? "beginning with the old file's"
                                                                                 : "not beginning with the old file's");
        EXPECT_EQ(goesOnFrom.load() == 0, !c.rangeTaken) << goesOnFrom.load();
        EXPECT_EQ(SourceLog::count({QStringLiteral("/big.bin"), QString::fromLatin1(c.logged)}), 1);
        EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});

        resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/big.bin")));
    }
}

// A download whose connection's SYNs the box drops (its queue full for a while): the kernel
// sends the SYN again 1, 3, 7, 15 and 31 s after the first, and the service waits for the one
// the box takes, even past the fourth.
TEST_F(SimTransferAnswersTest, AConnectionIsWaitedForWithTheRoadsPatience)
{
    const qint64 droppedBefore = listenOverflows();
    if (droppedBefore < 0)
        GTEST_SKIP() << "the kernel does not count the SYNs it drops here";
    const QByteArray content = pattern(1024 * 1024 + 3, 5);
    write(boxFile(QStringLiteral("slow.bin")), content);
    struct Case
    {
        const char *name;
        int heldMs; // how long the queue stays full once the first SYN was dropped
    };
    const Case cases[] = {
        {"the first SYN dropped", 0},
        {"every SYN dropped until past the fourth one sent again", 16000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MeddlingRoad road;
        const quint16 roadPort = road.start(privatePort.port(), {}, {}, true);
        ASSERT_NE(roadPort, 0);
        auto service = life();
        service->call("init", initThrough(roadPort));
        const qint64 dropped = listenOverflows();
        const int id = service->add(0, QStringLiteral("/slow.bin"), home());
        ASSERT_GT(id, 0);
        // The service's SYN is dropped; the queue is read again a while after.
        ASSERT_TRUE(kv::test::waitUntil([&] { return listenOverflows() > dropped; }));
        QThread::msleep(static_cast<unsigned long>(c.heldMs));
        road.release();
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id, 60000));
        EXPECT_TRUE(read(home() + QStringLiteral("/slow.bin")) == content);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/slow.bin")));
    }
}

// A file dated ahead of the clock (a camera's clock, a card from another time zone) is as
// settled as any once its change time is a clock step old, which no program sets: each way, a
// transfer of it stopped half done goes on from the byte reached.
TEST_F(SimTransferAnswersTest, AFileDatedAheadOfTheClockIsTakenUpFromTheByteReached)
{
    const QByteArray content = pattern(8 * 1024 * 1024 + 5, 13);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const quint16 boxPort = privatePort.port();

    // Downloading: the box names such a file's version with a strong validator.
    {
        SourceLog log;
        write(boxFile(QStringLiteral("ahead.bin")), content);
        setModified(boxFile(QStringLiteral("ahead.bin")), 3600);
        ASSERT_TRUE(kv::test::waitSettled(boxFile(QStringLiteral("ahead.bin"))));
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, true);
        const int id = service->add(0, QStringLiteral("/ahead.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(waitCutOff(*service, id, QStringLiteral("ahead.bin"), false));
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
        std::atomic<qint64> goesOnFrom{-1};
        watchWhereItGoesOn(*service, goesOnFrom);
        ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_TRUE(read(home() + QStringLiteral("/ahead.bin")) == content);
        EXPECT_GT(goesOnFrom.load(), 0);
        EXPECT_EQ(SourceLog::count({QStringLiteral("/ahead.bin"), QStringLiteral("afresh")}), 0);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }

    // Uploading: the service keeps the version of such a local file, and takes it up.
    {
        SourceLog log;
        const QString film = home() + QStringLiteral("/ahead-film.bin");
        write(film, content);
        setModified(film, 3600);
        ASSERT_TRUE(kv::test::waitSettled(film));
        constexpr qint64 kHeldAt = 5 * 1024 * 1024;
        auto service = life();
        service->call("init", initBody());
        int id = 0;
        ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*service, film, QStringLiteral("/in"), kHeldAt, id));
        ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*service, id, kHeldAt));
        readsFailNoMore();
        ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_TRUE(read(boxFile(QStringLiteral("in/ahead-film.bin"))) == content);
        EXPECT_EQ(SourceLog::count({film, QStringLiteral("sent again from byte 0")}), 0);
        EXPECT_EQ(SourceLog::count({film, QStringLiteral("cannot be shown to be the file it was")}), 0);
    }
}

// The rule itself, on the times a file system gives: whole seconds (faked) or nanoseconds.
TEST(SimFileVersionTest, AVersionIsSettledOnlyWhenItsChangeTimeIsAClockStepOlderThanItsMoment)
{
    using kv::sim::SimFileVersion;
    using Time = kv::sim::SimFileStamp::Time;
    struct Case
    {
        const char *name;
        Time modified;
        Time changed;
        Time takenAt;
        bool settled;
    };
    const Case cases[] = {
        {"nanosecond times a second old", {100, 5}, {100, 7}, {101, 7}, true},
        {"nanosecond times a microsecond old", {100, 5}, {100, 7}, {100, 1007}, false},
        {"a change time that is now, the modification time put back", {50, 5}, {100, 7}, {100, 1007}, false},
        {"whole-second times, within their second", {100, 0}, {100, 0}, {100, 900000000}, false},
        {"whole-second times, the next second", {100, 0}, {100, 0}, {101, 500000000}, false},
        {"whole-second times, two seconds on", {100, 0}, {100, 0}, {102, 500000000}, true},
        {"whole-second times, the modification time an hour ahead", {3700, 0}, {100, 0}, {102, 500000000}, true},
        {"a modification time an hour ahead of the clock", {3700, 5}, {100, 7}, {150, 0}, true},
        {"a change time ahead of the clock", {100, 5}, {200, 7}, {150, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SimFileVersion version = SimFileVersion::from(1, 2, 3, c.modified, c.changed, c.takenAt);
        EXPECT_EQ(version.settled, c.settled);
        // One rule for all it stands for: the box's validator, and the service's record.
        EXPECT_EQ(version.entityTag().startsWith("W/"), !c.settled);
        EXPECT_EQ(version.stamp().isEmpty(), !c.settled);
    }
}

// On a file system with whole-second times, a file written again within its second keeps
// every field of its version: the box hashes it at each answer until its version is settled,
// never answering the digest of the version before.
TEST(SimFileVersionTest, AFileWrittenAgainWithinItsSecondIsNeverTakenForTheVersionBefore)
{
    using kv::sim::SimFileVersion;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("photo.jpg"));
    SimFileVersion::setWholeSecondTimes(true);
    const auto wholeSecondsEnd = qScopeGuard([] { SimFileVersion::setWholeSecondTimes(false); });
    kv::sim::SimBoxDigestCache digests;
    // Each write begins within a second of the last, its size kept.
    const QByteArray contents[] = {QByteArray(4096, 'a'), QByteArray(4096, 'b'), QByteArray(4096, 'c')};
    for (const QByteArray &content : contents) {
        const timespec start = [] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return now;
        }();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        const SimFileVersion version = SimFileVersion::ofPath(path);
        ASSERT_TRUE(version.valid());
        EXPECT_FALSE(version.settled);
        // Time to look at the file twice within the second it was written in.
        if (SimFileVersion::ofPath(path).changed.seconds == start.tv_sec) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(digests.digestOf(fd), kv::sim::SimFileDigest::of(content));
            EXPECT_EQ(digests.digestOf(fd), kv::sim::SimFileDigest::of(content));
            ::close(fd);
        }
    }
    // Settled (two seconds on), a version is hashed once however often it is asked for.
    ASSERT_TRUE(kv::test::waitUntil([&] { return SimFileVersion::ofPath(path).settled; }, 10000));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const qint64 before = digests.wholeFileHashes();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(digests.digestOf(fd), kv::sim::SimFileDigest::of(contents[2]));
    EXPECT_EQ(digests.wholeFileHashes() - before, 1);
    ::close(fd);
}

} // namespace
