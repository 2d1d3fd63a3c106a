// A transfer taken up again after a pause or a kill goes on from the byte reached only while
// its source is the file those bytes came from: a box file replaced or written again, or a
// local file rewritten in place at the same size, starts the transfer afresh, and what lands
// is the new file whole, never the old one's head on the new one's tail.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/common/SimFileVersion.h"

#include <QScopeGuard>
#include <QTcpSocket>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

enum class Change { None, Replaced, RewrittenInPlace, TimesPutBack };

const char *nameOf(Change change)
{
    switch (change) {
    case Change::None:
        return "unchanged";
    case Change::Replaced:
        return "replaced by another file";
    case Change::RewrittenInPlace:
        return "written again in place";
    case Change::TimesPutBack:
        return "written again in place, its times put back";
    }
    return "";
}

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Gives `path` the other content at the same size, as `change` says: a new file moved over it
// (a new inode), or the same file written again (same inode; a second later, as a tool that
// rewrites disk images or databases does; or with its access and modification times put back
// to the nanosecond, as `touch -d`, `cp -p` and `rsync -t --inplace` do).
void change(const QString &path, const QByteArray &content, Change how)
{
    if (how == Change::None)
        return;
    if (how == Change::TimesPutBack) {
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        return;
    }
    const QDateTime before = QFileInfo(path).lastModified();
    const ino_t inode = inodeOf(path);
    if (how == Change::Replaced) {
        QFile next(path + QStringLiteral(".next"));
        ASSERT_TRUE(next.open(QIODevice::WriteOnly));
        ASSERT_EQ(next.write(content), content.size());
        next.close();
        ASSERT_EQ(::rename(QFile::encodeName(next.fileName()).constData(), QFile::encodeName(path).constData()), 0);
        ASSERT_NE(inodeOf(path), inode);
        return;
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)); // no truncation: the same inode, written over
    ASSERT_EQ(file.write(content), content.size());
    ASSERT_TRUE(file.flush()); // written before the time is set, which a later write would move
    ASSERT_TRUE(file.setFileTime(before.addSecs(1), QFileDevice::FileModificationTime));
    file.close();
    ASSERT_EQ(inodeOf(path), inode);
    ASSERT_EQ(QFileInfo(path).size(), content.size());
}

class SimTransferSourceTest : public TransferServiceTest
{
};

TEST_F(SimTransferSourceTest, ADownloadTakesUpItsPartOnlyWhileTheBoxFileIsTheOneItCameFrom)
{
    const QByteArray before = pattern(4 * 1024 * 1024, 7);
    const QByteArray after = pattern(before.size(), 11);
    ASSERT_NE(before, after);
    struct Case
    {
        bool kill;
        Change change;
    };
    const Case cases[] = {{false, Change::None},         {false, Change::Replaced},         {false, Change::RewrittenInPlace},
                          {false, Change::TimesPutBack}, {true, Change::None},              {true, Change::Replaced},
                          {true, Change::RewrittenInPlace}, {true, Change::TimesPutBack}};
    const quint16 boxPort = privatePort.port();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kill ? "after a kill, " : "after a pause, ") + nameOf(c.change));
        SourceLog log;
        write(boxFile(QStringLiteral("big.bin")), before);
        auto first = life();
        first->call("init", initBody());
        // Cut off as its first bytes come: stopped by the user, or the process killed; the box
        // goes away meanwhile, so that nothing more arrives.
        cutAsFirstBytesCome(*first, !c.kill, true);
        const int id = first->add(0, QStringLiteral("/big.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(waitCutOff(*first, id, QStringLiteral("big.bin"), c.kill));

        std::unique_ptr<ServiceLife> second;
        qint64 reached = -1;
        if (c.kill) {
            const QByteArray journal = first->journalNow();
            first.reset();
            reached = QFileInfo(partOf(QStringLiteral("big.bin"))).size();
            restoreJournal(journal);
            second = life();
        }
        ServiceLife &resumed = c.kill ? *second : *first;
        change(boxFile(QStringLiteral("big.bin")), after, c.change);
        const QByteArray expected = c.change == Change::None ? before : after;
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));

        // Taken up again: where does it go on from?
        std::atomic<qint64> goesOnFrom{-1};
        watchWhereItGoesOn(resumed, goesOnFrom);
        const int resumedId = resumed.onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_NO_FATAL_FAILURE(takeUpAgain(resumed, resumedId, c.kill, initBody()));
        ASSERT_NO_FATAL_FAILURE(endsDone(resumed, resumedId));
        EXPECT_TRUE(read(home() + QStringLiteral("/big.bin")) == expected);
        if (c.change != Change::None)
            EXPECT_EQ(goesOnFrom.load(), 0);
        else if (c.kill)
            EXPECT_EQ(goesOnFrom.load(), reached);
        else
            EXPECT_GT(goesOnFrom.load(), 0);
        EXPECT_EQ(SourceLog::count({QStringLiteral("/big.bin"), QStringLiteral("changed on the box")}),
                  c.change == Change::None ? 0 : 1);
        EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});

        resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/big.bin")));
    }
}

TEST_F(SimTransferSourceTest, AnUploadTakesUpWhatTheBoxHoldsOnlyWhileTheLocalFileIsTheOneItCameFrom)
{
    const QByteArray before = pattern(8 * 1024 * 1024 + 5, 13);
    const QByteArray after = pattern(before.size(), 17);
    ASSERT_NE(before, after);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    struct Case
    {
        bool kill;
        Change change;
    };
    const Case cases[] = {{false, Change::None},         {false, Change::RewrittenInPlace}, {false, Change::Replaced},
                          {false, Change::TimesPutBack}, {true, Change::None},              {true, Change::RewrittenInPlace},
                          {true, Change::Replaced},      {true, Change::TimesPutBack}};
    // Past what the road keeps queued (2 MiB), so the box surely holds some of the file.
    constexpr qint64 kHeldAt = 5 * 1024 * 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kill ? "after a kill, " : "after a pause, ") + nameOf(c.change));
        SourceLog log;
        const QString film = home() + QStringLiteral("/film.bin");
        write(film, before);
        auto first = life();
        first->call("init", initBody());
        int id = 0;
        ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*first, film, QStringLiteral("/in"), kHeldAt, id));
        std::unique_ptr<ServiceLife> second;
        if (c.kill) {
            const QByteArray journal = first->journalNow();
            // The process dies here: nothing more of the file is read.
            failHeldReadsPast(kHeldAt);
            first.reset();
            readsFailNoMore();
            restoreJournal(journal);
            second = life();
        } else {
            ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*first, id, kHeldAt));
            readsFailNoMore();
        }
        ASSERT_NE(read(boxFile(QStringLiteral("in/film.bin"))), before); // not there whole yet
        ServiceLife &resumed = c.kill ? *second : *first;
        change(film, after, c.change);
        const QByteArray expected = c.change == Change::None ? before : after;

        const int resumedId = resumed.onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_NO_FATAL_FAILURE(takeUpAgain(resumed, resumedId, c.kill, initBody()));
        ASSERT_NO_FATAL_FAILURE(endsDone(resumed, resumedId));
        EXPECT_TRUE(read(boxFile(QStringLiteral("in/film.bin"))) == expected);
        EXPECT_EQ(SourceLog::count({film, QStringLiteral("is sent again from byte 0")}), c.change == Change::None ? 0 : 1);

        resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
        ASSERT_TRUE(QFile::remove(boxFile(QStringLiteral("in/film.bin"))));
    }
}

TEST_F(SimTransferSourceTest, ADownloadWhoseBoxFileIsNowEmptyLandsEmptyNeverItsPart)
{
    const QByteArray before = pattern(4 * 1024 * 1024, 5);
    SourceLog log;
    write(boxFile(QStringLiteral("gone.bin")), before);
    auto service = life();
    service->call("init", initBody());
    // Stopped as its first bytes come, the box gone meanwhile: a part with a validator stays.
    cutAsFirstBytesCome(*service, true, true);
    const quint16 boxPort = privatePort.port();
    const int id = service->add(0, QStringLiteral("/gone.bin"), home());
    ASSERT_GT(id, 0);
    ASSERT_NO_FATAL_FAILURE(waitCutOff(*service, id, QStringLiteral("gone.bin"), false));

    // Written again as an empty file: the box answers the whole of it, not one byte.
    write(boxFile(QStringLiteral("gone.bin")), {});
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
    ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_TRUE(QFileInfo::exists(home() + QStringLiteral("/gone.bin")));
    EXPECT_EQ(read(home() + QStringLiteral("/gone.bin")).size(), 0);
    EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("gone.bin")});
}

TEST_F(SimTransferSourceTest, AResumedUploadPassingOverWhatTheBoxHoldsIsProgressAndStopsWhenTold)
{
    const QByteArray content = pattern(16 * 1024 * 1024 + 3, 19);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString film = home() + QStringLiteral("/long.bin");
    write(film, content);
    // Past what the road keeps queued (2 MiB), so the box surely holds megabytes of it.
    constexpr qint64 kHeldAt = 12 * 1024 * 1024;
    auto service = life();
    service->call("init", initBody());
    int id = 0;
    ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*service, film, QStringLiteral("/in"), kHeldAt, id));
    ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*service, id, kHeldAt));

    // Taken up again from a disk whose first read hangs until the task is stopped once more:
    // no byte more is read of what the box already holds.
    std::atomic<bool> released{false};
    std::atomic<bool> reached{false};
    std::atomic<int> readsAfter{0};
    {
        QMutexLocker locker(&disk().mutex);
        disk().failAfter = -1;
        disk().beforeRead = [&](qint64) {
            if (released) {
                ++readsAfter;
                return;
            }
            reached = true;
            while (!released)
                QThread::msleep(2);
        };
    }
    ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
    ASSERT_TRUE(kv::test::waitUntil([&] { return reached.load(); }));
    service->stop(id);
    released = true;
    ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
    EXPECT_EQ(readsAfter.load(), 0);

    // Taken up again from a slow disk, with a stall watch that fails a run moving nothing for
    // a second: passing over the box's megabytes is work done, and the upload lands whole.
    service->module.setStallLimit({1024, 1000});
    {
        QMutexLocker locker(&disk().mutex);
        disk().beforeRead = [](qint64) { QThread::msleep(50); };
    }
    ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id, 60000));
    EXPECT_TRUE(read(boxFile(QStringLiteral("in/long.bin"))) == content);
}

// An unfinished upload deleted while the box cannot be reached: what the box holds of it,
// which the box gives to no other upload, is dropped at the next init, by the same life of
// the service or, after a kill, by the next one.
TEST_F(SimTransferSourceTest, ADeletedUploadsPartialTheBoxCouldNotBeAskedToDropGoesAtTheNextInit)
{
    const QByteArray content = pattern(8 * 1024 * 1024 + 5, 13);
    const QString film = home() + QStringLiteral("/gone.bin");
    write(film, content);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    constexpr qint64 kHeldAt = 5 * 1024 * 1024;
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "a new life of the service by the next init" : "the same life");
        SourceLog log;
        auto service = life();
        service->call("init", initBody());
        int id = 0;
        ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*service, film, QStringLiteral("/in"), kHeldAt, id));
        ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*service, id, kHeldAt));
        readsFailNoMore();
        ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().size() == 1; }));
        const quint16 boxPort = privatePort.port();
        privatePort.stop();
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(kv::test::waitUntil(
            [] { return SourceLog::count({QStringLiteral("/in/gone.bin"), QStringLiteral("next init")}) == 1; }));
        if (killed) {
            service->module.flushJournal();
            service.reset();
            service = life();
        }
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
        EXPECT_EQ(boxPartials().size(), 1);
        service->call("init", initBody());
        EXPECT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty(); })) << boxPartials().join(u' ').toStdString();
        // Nothing more is owed: the next life asks for none.
        EXPECT_TRUE(kv::test::waitUntil([&] {
            return QDir(data()).entryList({QStringLiteral("*.owed")}, QDir::Files | QDir::Hidden).isEmpty();
        }));
    }
}

// ---- the box's side: a range only of the version it was asked of

class SimTransferSourceBoxTest : public TransferServiceTest
{
protected:
    struct Answer
    {
        int status = 0;
        QByteArray tag;
        QByteArray body;
    };

    Answer get(const QByteArray &extraHeaders)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, privatePort.port());
        if (!socket.waitForConnected(5000))
            return {};
        socket.write("GET /transfer/file?path=" + QUrl::toPercentEncoding(QStringLiteral("/doc.bin"))
                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\nkid: box-token\r\n" + extraHeaders + "\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (!answer.startsWith("HTTP/1.1 ") || end < 0)
            return {};
        Answer parsed{answer.mid(9, 3).toInt(), {}, answer.mid(end + 4)};
        for (const QByteArray &line : answer.left(end).split('\n'))
            if (line.toLower().startsWith("etag:"))
                parsed.tag = line.mid(5).trimmed();
        return parsed;
    }
};

TEST_F(SimTransferSourceBoxTest, TheBoxAnswersARangeOnlyOfTheVersionItWasAskedOf)
{
    const QString doc = boxFile(QStringLiteral("doc.bin"));
    write(doc, "0123456789");
    const Answer whole = get({});
    ASSERT_EQ(whole.status, 200);
    ASSERT_FALSE(whole.tag.isEmpty());
    EXPECT_EQ(whole.body, "0123456789");

    struct Case
    {
        const char *name;
        QByteArray ifRange; // null: none sent
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {"no validator", QByteArray(), 206, "456789"},
        {"the file's own validator", whole.tag, 206, "456789"},
        {"another version's", "\"1-a-0.0\"", 200, "0123456789"},
        {"a weak one, never a match for a range", "W/" + whole.tag, 200, "0123456789"},
        {"a date, which this box never gave", "Mon, 14 Dec 2026 20:00:00 GMT", 200, "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = get("Range: bytes=4-\r\n" + (c.ifRange.isNull() ? QByteArray() : "If-Range: " + c.ifRange + "\r\n"));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.tag, whole.tag);
    }

    // Written again at the same size, or replaced by another file: the old validator no longer
    // holds, and the whole new file comes back.
    for (const Change how : {Change::RewrittenInPlace, Change::Replaced, Change::TimesPutBack}) {
        SCOPED_TRACE(nameOf(how));
        ASSERT_TRUE(kv::test::waitUntil([&] { return settled(doc); }));
        const Answer now = get({});
        ASSERT_FALSE(now.tag.startsWith("W/"));
        change(doc, how == Change::Replaced ? "abcdefghij" : "ABCDEFGHIJ", how);
        const Answer stale = get("Range: bytes=4-\r\nIf-Range: " + now.tag + "\r\n");
        EXPECT_EQ(stale.status, 200);
        EXPECT_EQ(stale.body, read(doc));
        EXPECT_NE(stale.tag, now.tag);
    }

    // A file whose change time is not a clock step older than now is named by a weak
    // validator, which no range is asked of, even sent back as it came. Its times cut to whole
    // seconds (a file system that keeps no finer ones), that step is a second wide, so the
    // answer comes within it unless the machine stalls: then the file is touched again.
    kv::sim::SimFileVersion::setWholeSecondTimes(true);
    const auto fineTimes = qScopeGuard([] { kv::sim::SimFileVersion::setWholeSecondTimes(false); });
    Answer recent;
    for (int tries = 0; tries < 20 && !recent.tag.startsWith("W/\""); ++tries) {
        timespec ahead[2];
        ::clock_gettime(CLOCK_REALTIME, &ahead[0]);
        ahead[0].tv_sec += 3600; // its modification time ahead of the clock changes nothing
        ahead[1] = ahead[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(doc).constData(), ahead, 0), 0);
        recent = get({});
    }
    EXPECT_TRUE(recent.tag.startsWith("W/\"")) << recent.tag.constData();
    const Answer asked = get("Range: bytes=4-\r\nIf-Range: " + recent.tag + "\r\n");
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body, read(doc));
}

} // namespace
