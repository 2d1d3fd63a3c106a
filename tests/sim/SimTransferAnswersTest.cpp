// What the box answers is checked before a byte of it is written: a range is taken only when
// the answer names the version it was asked of and runs from the byte asked to the end of the
// file, whatever a road between the service and the box did to the request or the answer; a
// validator that cannot be sent back asks no range at all; and a connection whose handshake
// is slow (a first SYN the box dropped) is waited for with the road's patience.

#include "tests/sim/SimTransferSourceFixture.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Filter = std::function<QByteArray(const QByteArray &head)>;

// A road between the service and the box, on a thread of its own, that may rewrite the head of
// each request (as a proxy that drops fields) and of each answer, and may hold its listener's
// queue full: with room for one waiting connection, and that one taken, the kernel drops every
// SYN until the queue is read again.
class MeddlingRoad
{
public:
    MeddlingRoad() { m_thread.start(); }
    ~MeddlingRoad()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_server) {
            QMetaObject::invokeMethod(
                m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        }
        m_thread.quit();
        m_thread.wait();
    }

    // Listens on 127.0.0.1, carrying each connection to the box's port; `held`: with a full
    // queue, accepting nothing until release(). The road's port, 0 when it could not listen.
    quint16 start(quint16 boxPort, Filter onRequest, Filter onAnswer, bool held = false)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, held ? 0 : 64) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return 0;
        }
        const quint16 port = ntohs(address.sin_port);
        auto *anchor = new QObject;
        anchor->moveToThread(&m_thread);
        bool listening = false;
        QMetaObject::invokeMethod(
            anchor,
            [&] {
                auto *server = new QTcpServer;
                listening = server->setSocketDescriptor(fd);
                if (!listening) {
                    delete server;
                    anchor->deleteLater();
                    return;
                }
                if (held)
                    server->pauseAccepting();
                const auto cap = m_answerCap;
                QObject::connect(server, &QTcpServer::newConnection, server, [server, boxPort, onRequest, onAnswer, cap] {
                    while (QTcpSocket *near = server->nextPendingConnection()) {
                        auto *far = new QTcpSocket(server);
                        carry(near, far, onRequest, nullptr);
                        carry(far, near, onAnswer, cap);
                        far->connectToHost(QHostAddress::LocalHost, boxPort);
                    }
                });
                m_server = server;
                anchor->deleteLater();
            },
            Qt::BlockingQueuedConnection);
        if (!listening) {
            ::close(fd);
            return 0;
        }
        if (held) {
            // One connection that is never read fills the queue.
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                return 0;
        }
        return port;
    }

    // Each answer from now on is cut off after `bytes` (negative: carried whole).
    void capAnswers(qint64 bytes) { m_answerCap->store(bytes); }

    // Reads the queue again: the SYNs sent from now on are answered.
    void release()
    {
        QMetaObject::invokeMethod(m_server, [this] { m_server->resumeAccepting(); }, Qt::BlockingQueuedConnection);
    }

private:
    // What `from` reads, `to` writes, the first head rewritten by `filter`; once `cap` bytes
    // (when set, and not negative) have gone, the connection is cut.
    static void carry(QTcpSocket *from, QTcpSocket *to, const Filter &filter,
                      const std::shared_ptr<std::atomic<qint64>> &cap)
    {
        auto pending = std::make_shared<QByteArray>();
        auto passed = std::make_shared<bool>(!filter);
        auto carried = std::make_shared<qint64>(0);
        const auto move = [from, to, filter, pending, passed, cap, carried] {
            if (to->state() != QAbstractSocket::ConnectedState || !from->isOpen())
                return;
            QByteArray bytes = from->readAll();
            if (!*passed) {
                *pending += bytes;
                const qsizetype end = pending->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                bytes = filter(pending->left(end + 4)) + pending->mid(end + 4);
                *passed = true;
                pending->clear();
            }
            const qint64 limit = cap ? cap->load() : -1;
            if (limit >= 0 && *carried + bytes.size() >= limit) {
                to->write(bytes.left(limit - *carried));
                *carried = limit;
                from->abort();
                to->disconnectFromHost(); // what was written goes first
                return;
            }
            *carried += bytes.size();
            to->write(bytes);
        };
        QObject::connect(from, &QTcpSocket::readyRead, to, move);
        QObject::connect(to, &QTcpSocket::connected, from, move);
        QObject::connect(from, &QTcpSocket::disconnected, to, [to, move] {
            move();
            to->disconnectFromHost();
        });
        QObject::connect(from, &QTcpSocket::disconnected, from, &QObject::deleteLater);
    }

    QThread m_thread;
    QTcpServer *m_server = nullptr; // lives on m_thread
    int m_filler = -1;
    std::shared_ptr<std::atomic<qint64>> m_answerCap = std::make_shared<std::atomic<qint64>>(-1);
};

// The head without the field `name` (any case).
QByteArray without(const QByteArray &head, const QByteArray &name)
{
    QList<QByteArray> lines = head.split('\n');
    lines.removeIf([&](const QByteArray &line) { return line.toLower().startsWith(QByteArray(name.toLower() + ':')); });
    return lines.join('\n');
}

// The head with the value of the field `name` passed through `change`.
QByteArray rewritten(const QByteArray &head, const QByteArray &name, const std::function<QByteArray(QByteArray)> &change)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.toLower().startsWith(QByteArray(name.toLower() + ':')))
            line = name + ": " + change(line.mid(name.size() + 1).trimmed()) + '\r';
    }
    return lines.join('\n');
}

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
// kept only for a range of the version they came from.
TEST_F(SimTransferAnswersTest, ARangeIsTakenOnlyOfTheVersionAndFromTheByteItWasAskedOf)
{
    const QByteArray before = pattern(4 * 1024 * 1024, 7);
    const QByteArray after = pattern(before.size(), 11);
    const auto stripIfRange = [](const QByteArray &head) { return without(head, "If-Range"); };
    // Meddles with a range's answer alone: the first run's whole file goes through as it is.
    const auto onRange = [](const std::function<QByteArray(const QByteArray &)> &change) -> Filter {
        return [change](const QByteArray &head) { return head.startsWith("HTTP/1.1 206") ? change(head) : head; };
    };
    struct Case
    {
        const char *name;
        bool kill;
        bool replaced;     // the box's file replaced at the same size meanwhile
        bool breakJournal; // the part's validator broken across lines in the journal
        Filter onRequest;
        Filter onAnswer;
        const char *logged; // what the service says as it begins afresh
    };
    const Case cases[] = {
        {"a road that drops If-Range, the file replaced, paused", false, true, false, stripIfRange, {},
         "is not the range asked"},
        {"a road that drops If-Range, the file replaced, killed", true, true, false, stripIfRange, {},
         "is not the range asked"},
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
        EXPECT_EQ(goesOnFrom.load(), 0);
        EXPECT_EQ(SourceLog::count({QStringLiteral("/big.bin"), QString::fromLatin1(c.logged)}), 1);
        EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});

        resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/big.bin")));
    }
}

// A download whose connection's first SYN the box drops (its queue full for a moment): the
// kernel sends it again about a second later, and the service waits for it.
TEST_F(SimTransferAnswersTest, AConnectionIsWaitedForWithTheRoadsPatience)
{
    const qint64 droppedBefore = listenOverflows();
    if (droppedBefore < 0)
        GTEST_SKIP() << "the kernel does not count the SYNs it drops here";
    const QByteArray content = pattern(1024 * 1024 + 3, 5);
    write(boxFile(QStringLiteral("slow.bin")), content);
    MeddlingRoad road;
    const quint16 roadPort = road.start(privatePort.port(), {}, {}, true);
    ASSERT_NE(roadPort, 0);
    auto service = life();
    service->call("init", initThrough(roadPort));
    const int id = service->add(0, QStringLiteral("/slow.bin"), home());
    ASSERT_GT(id, 0);
    // The service's SYN is dropped; the queue is read again before it is sent once more.
    ASSERT_TRUE(kv::test::waitUntil([&] { return listenOverflows() > droppedBefore; }));
    road.release();
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_TRUE(read(home() + QStringLiteral("/slow.bin")) == content);
}

// A stamp whose times are not a clock step older than the moment it was taken (here a
// modification time ahead of the clock, as a file from a machine whose clock runs fast has;
// on a file system with whole-second times, any file written within the second) could name
// the next version too: a transfer is never taken up on it, either way.
TEST_F(SimTransferAnswersTest, NoTransferIsTakenUpOnAStampTooRecentToTellVersionsApart)
{
    const QByteArray content = pattern(8 * 1024 * 1024 + 5, 13);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const quint16 boxPort = privatePort.port();

    // Downloading: the box names such a file's version with a weak validator.
    {
        SourceLog log;
        write(boxFile(QStringLiteral("ahead.bin")), content);
        setModified(boxFile(QStringLiteral("ahead.bin")), 3600);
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
        EXPECT_EQ(goesOnFrom.load(), 0);
        EXPECT_EQ(SourceLog::count({QStringLiteral("/ahead.bin"), QStringLiteral("cannot be asked of the box again")}), 1);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }

    // Uploading: the service keeps no stamp of such a local file.
    {
        SourceLog log;
        const QString film = home() + QStringLiteral("/ahead-film.bin");
        write(film, content);
        setModified(film, 3600);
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
        EXPECT_EQ(SourceLog::count({film, QStringLiteral("cannot be shown to be the file it was")}), 1);
    }
}

// The rule itself, on the times a file system gives.
TEST(SimFileStampTest, AStampIsSettledOnlyWhenItsTimesAreAClockStepOlderThanItsMoment)
{
    using kv::sim::SimFileStamp;
    using Time = SimFileStamp::Time;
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
        {"a modification time ahead of the clock", {200, 5}, {100, 7}, {150, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SimFileStamp::settled(c.modified, c.changed, c.takenAt), c.settled);
    }
}

} // namespace
