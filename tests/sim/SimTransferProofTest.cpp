// Every transfer of the service proves its bytes end to end before anything is called done:
// the digest of the whole file the box gives with each answer is compared with the one of what
// was written, and the box compares the sender's digest with the one of what it received. A
// change no other check sees (a file written again in place at its size, its time put back;
// bytes damaged on the road) lands the new file whole or fails with its own code, never "done"
// over mixed bytes.

#include "tests/sim/SimTransferRoadFixture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/common/SimFileStamp.h"
#include "sim/common/SimFileVersion.h"

#include <QScopeGuard>

#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes `content` over the file in place (same inode, same size) and puts its access and
// modification times back to the nanosecond, as `cp -p`, `rsync -t --inplace` or `touch -d` do.
void rewriteInPlace(const QString &path, const QByteArray &content)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat before {};
    ASSERT_EQ(::stat(local.constData(), &before), 0);
    ASSERT_EQ(before.st_size, content.size());
    const int fd = ::open(local.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t got = ::pwrite(fd, content.constData() + written, static_cast<size_t>(content.size() - written), written);
        ASSERT_GT(got, 0);
        written += got;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(local.constData(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A road between the service and the box that changes one byte of what passes one way, at a
// byte of the connection, for as many connections as it is told.
class DamagingRoad
{
public:
    enum class Way { ToBox, FromBox };

    DamagingRoad(quint16 boxPort, Way way, qint64 at, int times)
        : m_boxPort(boxPort)
        , m_way(way)
        , m_at(at)
        , m_left(times)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { acceptLoop(); });
    }

    ~DamagingRoad()
    {
        m_stop = true;
        if (m_accepting.joinable())
            m_accepting.join();
        for (std::thread &thread : m_connections)
            thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    int damaged() const { return m_damaged; }

private:
    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptLoop()
    {
        while (!m_stop) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            m_connections.emplace_back([this, client] { carry(client); });
        }
    }

    static bool writeAll(int fd, const char *bytes, ssize_t length)
    {
        while (length > 0) {
            const ssize_t sent = ::send(fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= sent;
        }
        return true;
    }

    void carry(int client)
    {
        const int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(m_boxPort);
        if (::connect(box, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(box);
            ::close(client);
            return;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {box, POLLIN, 0}};
        qint64 passed[2] = {0, 0}; // bytes carried to the box, and from it
        bool open[2] = {true, true};
        char buffer[64 * 1024];
        while ((open[0] || open[1]) && !m_stop) {
            ends[0].fd = open[0] ? client : -1;
            ends[1].fd = open[1] ? box : -1;
            if (::poll(ends, 2, 20) <= 0)
                continue;
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || !(ends[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? client : box;
                const int to = side == 0 ? box : client;
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    open[side] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                const bool damaging = (side == 0) == (m_way == Way::ToBox);
                if (damaging && passed[side] <= m_at && m_at < passed[side] + got && m_left.fetch_sub(1) > 0) {
                    buffer[m_at - passed[side]] ^= 0x20;
                    ++m_damaged;
                }
                passed[side] += got;
                if (!writeAll(to, buffer, got)) {
                    open[0] = open[1] = false;
                }
            }
        }
        ::close(box);
        ::close(client);
    }

    quint16 m_boxPort;
    Way m_way;
    qint64 m_at;
    std::atomic<int> m_left;
    std::atomic<int> m_damaged{0};
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepting;
    std::list<std::thread> m_connections; // only the accepting thread adds to it
};

class SimTransferProofTest : public TransferServiceTest
{
};

TEST_F(SimTransferProofTest, ADownloadLandsOnlyTheBoxFileItsDigestProves)
{
    // Past what the box, the road and the service's socket hold queued, so that a file written
    // again as its first bytes arrive reaches the service as the old head on the new tail.
    constexpr qsizetype kSize = 40 * 1024 * 1024;
    const QByteArray versions[] = {pattern(kSize, 3), pattern(kSize, 5), pattern(kSize, 9)};
    enum class Road { Direct, DamagesOnce, DamagesAlways };
    struct Case
    {
        const char *name;
        int rewrites;      // written again in place as the first bytes of that many tries arrive
        bool stopped;      // stopped as its first bytes arrive, written again, and started again
        Road road;
        bool folder;       // the file is one of a folder download
        bool lands;        // else it fails with kBoxFileChanged
    };
    const Case cases[] = {
        {"written again in place as it is sent, its time put back", 1, false, Road::Direct, false, true},
        {"written again in place as each try is sent", 2, false, Road::Direct, false, false},
        {"stopped, written again in place with its time put back, started again", 0, true, Road::Direct, false, true},
        {"a road that damages a byte of one answer", 0, false, Road::DamagesOnce, false, true},
        {"a road that damages a byte of every answer", 0, false, Road::DamagesAlways, false, false},
        {"a folder's file written again in place as it is sent", 1, false, Road::Direct, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SourceLog log;
        ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("dir"))));
        const QString boxPath = c.folder ? QStringLiteral("/dir/big.bin") : QStringLiteral("/big.bin");
        const QString onBox = boxFile(boxPath.mid(1));
        write(onBox, versions[0]);
        std::optional<DamagingRoad> road;
        if (c.road != Road::Direct)
            road.emplace(privatePort.port(), DamagingRoad::Way::FromBox, 1024 * 1024, c.road == Road::DamagesOnce ? 1 : 1000);
        auto service = life();
        service->call("init", initThrough(road ? road->port() : privatePort.port()));
        std::atomic<int> tries{0};
        ServiceLife *running = service.get();
        // Called as the first bytes of each try arrive, before they are written.
        service->module.setFreeSpaceProbe([&](const QString &) {
            const int now = ++tries;
            if (now <= c.rewrites)
                rewriteInPlace(onBox, versions[now]);
            if (c.stopped && now == 1)
                running->stop(running->onlyRow().value(QStringLiteral("id")).toInt());
            return qint64(-1);
        });
        const int id = c.folder ? service->addFolder(0, QStringLiteral("/dir"), home()) : service->add(0, boxPath, home());
        ASSERT_GT(id, 0);
        if (c.stopped) {
            ASSERT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
            ASSERT_TRUE(kv::test::waitUntil([&] { return QFileInfo(partOf(QStringLiteral("big.bin"))).size() > 0; }));
            rewriteInPlace(onBox, versions[1]);
            ASSERT_TRUE(kv::test::waitUntil([&] {
                service->start(id);
                return service->row(id).value(QStringLiteral("status")).toInt() != 2;
            }));
        }
        const auto done = service->module.waitForTask(id, 60000);
        ASSERT_TRUE(done);
        const QString landed = home() + (c.folder ? QStringLiteral("/dir/big.bin") : QStringLiteral("/big.bin"));
        if (c.lands) {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(read(landed) == read(onBox)) << "not the box's file as it is now";
        } else {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kBoxFileChanged);
            EXPECT_FALSE(QFileInfo::exists(landed));
        }
        // The log names the file and both digests of each try that did not match. A file
        // written again while its download was stopped has a new change time, which its
        // validator names: the box sends it whole, and no try mismatches.
        const int mismatches = c.lands ? (c.rewrites + (c.road == Road::DamagesOnce ? 1 : 0)) : 2;
        EXPECT_EQ(SourceLog::count({boxPath, QStringLiteral("has the digest")}), mismatches);
        if (c.stopped) {
            EXPECT_EQ(SourceLog::count({boxPath, QStringLiteral("changed on the box")}), 1);
        }
        // No part file is left, whatever the end.
        const QString folder = c.folder ? home() + QStringLiteral("/dir") : home();
        EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());

        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        QDir(home()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home()));
    }
}

TEST_F(SimTransferProofTest, AnUploadLandsOnlyWhatTheBoxReceivedAsItWasRead)
{
    const QByteArray before = pattern(8 * 1024 * 1024 + 5, 13);
    const QByteArray after = pattern(before.size(), 17);
    const QByteArray kept = "what the box held at the name before";
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    enum class Road { Direct, DamagesOnce, DamagesAlways };
    struct Case
    {
        const char *name;
        bool cut;    // cut off once the box holds some of it, written again, taken up
        bool kill;   // cut off by a kill (else by "stop"), taken up by the next life
        Road road;
        bool lands;  // else it fails with kLocalFileChanged
    };
    const Case cases[] = {
        {"stopped, written again in place with its time put back, started again", true, false, Road::Direct, true},
        {"killed, written again in place with its time put back, taken up", true, true, Road::Direct, true},
        {"a road that damages a byte of one upload", false, false, Road::DamagesOnce, true},
        {"a road that damages a byte of every upload", false, false, Road::DamagesAlways, false},
    };
    // Past what the road keeps queued (2 MiB), so the box surely holds some of the file.
    constexpr qint64 kHeldAt = 5 * 1024 * 1024;
    const QString film = home() + QStringLiteral("/film.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SourceLog log;
        write(film, before);
        write(boxFile(QStringLiteral("in/film.bin")), kept);
        std::optional<DamagingRoad> road;
        if (c.road != Road::Direct)
            road.emplace(privatePort.port(), DamagingRoad::Way::ToBox, 1024 * 1024, c.road == Road::DamagesOnce ? 1 : 1000);
        auto first = life();
        first->call("init", initThrough(road ? road->port() : privatePort.port()));
        if (c.cut) {
            QMutexLocker locker(&disk().mutex);
            disk().holdAt = kHeldAt;
        }
        const int id = first->add(1, film, QStringLiteral("/in"));
        ASSERT_GT(id, 0);
        std::unique_ptr<ServiceLife> second;
        if (c.cut) {
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return first->row(id).value(QStringLiteral("completed_size")).toInteger() >= kHeldAt;
            }));
            QByteArray journal;
            if (c.kill) {
                journal = first->journalNow();
                // The box keeps the upload's bytes under its token: the next life needs it.
                EXPECT_TRUE(journal.contains("\"up_token\"")) << journal.constData();
            } else
                first->stop(id);
            {
                // The read held at the cut fails, so the run sends no more.
                QMutexLocker locker(&disk().mutex);
                disk().failAfter = kHeldAt;
                disk().holdAt = -1;
            }
            if (c.kill)
                first.reset();
            ASSERT_TRUE(kv::test::waitUntil([&] {
                QMutexLocker locker(&disk().mutex);
                return disk().open.isEmpty();
            }));
            {
                QMutexLocker locker(&disk().mutex);
                disk().failAfter = -1;
            }
            rewriteInPlace(film, after);
            if (c.kill) {
                restoreJournal(journal);
                second = life();
            }
        }
        ServiceLife &resumed = c.kill ? *second : *first;
        const int resumedId = c.kill ? resumed.onlyRow().value(QStringLiteral("id")).toInt() : id;
        if (c.kill) {
            resumed.call("init", initBody());
        } else if (c.cut) {
            ASSERT_TRUE(kv::test::waitUntil([&] {
                resumed.start(resumedId);
                return resumed.row(resumedId).value(QStringLiteral("status")).toInt() != 2;
            }));
        }
        const auto done = resumed.module.waitForTask(resumedId, 60000);
        ASSERT_TRUE(done);
        if (c.lands) {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(read(boxFile(QStringLiteral("in/film.bin"))) == read(film)) << "not the local file as it is now";
        } else {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(resumed.row(resumedId).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kLocalFileChanged);
            // The box keeps what the name held.
            EXPECT_EQ(read(boxFile(QStringLiteral("in/film.bin"))), kept);
            EXPECT_EQ(SourceLog::count({film, QStringLiteral("has the digest")}), 2);
        }
        if (road) {
            EXPECT_GE(road->damaged(), 1);
        }
        // Nothing of it waits on the box.
        EXPECT_TRUE(boxPartials().isEmpty()) << boxPartials().join(u' ').toStdString();

        resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
    }
}

// A road that drops one field of every request the service sends (or the digest of every
// answer the box gives): whatever it drops, no row is done while the name is empty or holds
// other bytes than the source's, and an answer that proves nothing says so in its own words.
TEST_F(SimTransferProofTest, NoRowIsDoneOverARoadThatDropsAField)
{
    const QByteArray content = pattern(3 * 1024 * 1024 + 7, 21);
    const QByteArray kept = "what the box held at the name before";
    struct Case
    {
        const char *field;
        bool fromAnswers;    // dropped from the box's answers, else from the service's requests
        qint32 uploadCode;   // how the upload ends: 0 done, else its code; -1 either way
        qint32 downloadCode; // likewise the download
    };
    const Case cases[] = {
        {"Repr-Digest", false, SimTransferModule::kBoxUnproved, 0},
        // Refused as its head arrives, while the body is still being sent: refused, or broken off.
        {"Content-Length", false, -1, 0},
        {"kid", false, -1, SimTransferModule::kBoxRefused},
        {"Host", false, 0, 0},
        {"Connection", false, 0, 0},
        {"Repr-Digest", true, SimTransferModule::kBoxUnproved, SimTransferModule::kBoxUnproved},
    };
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    const QString film = home() + QStringLiteral("/film.bin");
    const quint16 boxPort = privatePort.port();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.fromAnswers ? " dropped from answers" : " dropped from requests"));
        const QByteArray field = c.field;
        const Filter drop = [field](const QByteArray &head) { return without(head, field); };
        MeddlingRoad road;
        const quint16 roadPort = road.start(boxPort, c.fromAnswers ? Filter() : drop, c.fromAnswers ? drop : Filter());
        ASSERT_NE(roadPort, 0);
        for (const bool up : {true, false}) {
            SCOPED_TRACE(up ? "upload" : "download");
            SourceLog log;
            write(film, content);
            write(boxFile(QStringLiteral("in/film.bin")), up ? kept : content);
            ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/got")));
            auto service = life();
            service->call("init", initThrough(roadPort));
            const int id = up ? service->add(1, film, QStringLiteral("/in"))
                              : service->add(0, QStringLiteral("/in/film.bin"), home() + QStringLiteral("/got"));
            ASSERT_GT(id, 0);
            const auto done = service->module.waitForTask(id, 90000);
            ASSERT_TRUE(done);
            const bool isDone = done->value(QStringLiteral("taskStatus")).toInt() == 3;
            const qint32 code = isDone ? 0 : service->row(id).value(QStringLiteral("err_no")).toInt();
            const qint32 expected = up ? c.uploadCode : c.downloadCode;
            if (expected >= 0) {
                EXPECT_EQ(code, expected);
            }
            const QString destination = up ? boxFile(QStringLiteral("in/film.bin")) : home() + QStringLiteral("/got/film.bin");
            // Done means the destination holds the source's bytes; anything else leaves it as it was.
            if (isDone) {
                EXPECT_TRUE(read(destination) == content) << "done over " << read(destination).size() << " other bytes";
            } else if (up) {
                // What it held, or the file the box put in place and could not prove it had.
                EXPECT_TRUE(read(destination) == kept || read(destination) == content);
            } else {
                EXPECT_FALSE(QFileInfo::exists(destination));
                // An answer that proved nothing leaves no part behind: a retry begins clean.
                EXPECT_TRUE(QDir(home() + QStringLiteral("/got"))
                                .entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden)
                                .isEmpty());
            }
            if (code == SimTransferModule::kBoxUnproved) {
                EXPECT_GE(SourceLog::count({QStringLiteral("film.bin"), QStringLiteral("prove")})
                              + SourceLog::count({QStringLiteral("film.bin"), QStringLiteral("no digest")}),
                          1);
            }
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
            service.reset();
            QDir(home() + QStringLiteral("/got")).removeRecursively();
        }
    }
}

// A box file truncated and written again under its download: the box's answer stops short
// where the file now ends. Asked again, the box answers the file as it is now, whole: it lands
// when that is the last change, and the download fails saying the file changed on the box when
// it changes so under each try, never that the box could not be reached.
TEST_F(SimTransferProofTest, ABoxFileTruncatedAndWrittenAgainUnderItsDownloadIsSaidToHaveChanged)
{
    constexpr qsizetype kSize = 40 * 1024 * 1024;
    // Shorter than what the box reads ahead of the road at once (4 MiB), and than the last.
    const QByteArray versions[] = {pattern(kSize, 3), pattern(24 * 1024 * 1024 + 3, 5), pattern(1024 * 1024 + 5, 9)};
    struct Case
    {
        const char *name;
        int rewrites; // truncated and written again as the first bytes of that many tries arrive
        bool lands;
    };
    const Case cases[] = {
        {"truncated and written again once", 1, true},
        {"truncated and written again under each try", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SourceLog log;
        const QString onBox = boxFile(QStringLiteral("big.bin"));
        write(onBox, versions[0]);
        auto service = life();
        service->call("init", initBody());
        std::atomic<int> tries{0};
        service->module.setFreeSpaceProbe([&](const QString &) {
            const int now = ++tries;
            if (now <= c.rewrites) {
                QFile file(onBox);
                EXPECT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
                EXPECT_EQ(file.write(versions[now]), versions[now].size());
            }
            return qint64(-1);
        });
        const int id = service->add(0, QStringLiteral("/big.bin"), home());
        ASSERT_GT(id, 0);
        const auto done = service->module.waitForTask(id, 60000);
        ASSERT_TRUE(done);
        const QString landed = home() + QStringLiteral("/big.bin");
        if (c.lands) {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(read(landed) == versions[1]) << "not the box's file as it is now";
        } else {
            EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kBoxFileChanged);
            EXPECT_FALSE(QFileInfo::exists(landed));
        }
        EXPECT_GE(SourceLog::count({QStringLiteral("/big.bin"), QStringLiteral("stopped short")}), 1);
        EXPECT_TRUE(QDir(home()).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        QDir(home()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home()));
    }
}

// A download is done only over a version of the box's file the box held settled: an answer of
// a file written a moment ago (caught truncated, not yet written again: empty, with the digest
// of nothing) is asked again once the file has settled, and a file written all the while fails
// the download with the words of a box file that changed.
TEST_F(SimTransferProofTest, ADownloadIsDoneOnlyOverAVersionTheBoxHeldSettled)
{
    const QByteArray content = pattern(3 * 1024 * 1024 + 7, 11);
    struct Case
    {
        const char *name;
        int settlesAfterMs; // how long the box's file is written under the download; -1: all the while
    };
    const Case cases[] = {
        {"truncated, and written again a moment later", 400},
        {"written all the while", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString onBox = boxFile(QStringLiteral("busy.bin"));
        write(onBox, content);
        auto service = life();
        service->call("init", initBody());
        // The file is truncated now and kept fresh (its change time moved each moment) until
        // it is written whole again: each answer meanwhile is of a version not settled.
        std::atomic<bool> stop{false};
        {
            QFile file(onBox);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        }
        // Written all the while: no version settles, whatever the machine's load does to the
        // writer below (a writer held off the processor for a clock step would leave one).
        const auto stepBack = qScopeGuard([] { kv::sim::SimFileStamp::setLeastStepNanoseconds(0); });
        if (c.settlesAfterMs < 0)
            kv::sim::SimFileStamp::setLeastStepNanoseconds(qint64(3600) * 1000 * 1000 * 1000);
        std::thread writer([&] {
            QElapsedTimer since;
            since.start();
            const QByteArray path = QFile::encodeName(onBox);
            while (!stop && (c.settlesAfterMs < 0 || since.elapsed() < c.settlesAfterMs)) {
                ::utimensat(AT_FDCWD, path.constData(), nullptr, 0);
                ::usleep(300);
            }
            QFile file(onBox);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(content);
        });
        const int id = service->add(0, QStringLiteral("/busy.bin"), home());
        ASSERT_GT(id, 0);
        const auto ended = service->module.waitForTask(id, 60000);
        stop = true;
        writer.join();
        ASSERT_TRUE(ended);
        const QString landed = home() + QStringLiteral("/busy.bin");
        if (c.settlesAfterMs >= 0) {
            EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 3) << ended->value(QStringLiteral("errorCode")).toInt();
            EXPECT_TRUE(read(landed) == content) << "landed " << QFileInfo(landed).size() << " bytes";
        } else {
            EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 4);
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kBoxFileChanged);
            EXPECT_FALSE(QFileInfo::exists(landed)) << "landed " << QFileInfo(landed).size() << " bytes";
        }
        EXPECT_TRUE(QDir(home()).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        QDir(home()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home()));
    }
}

// No moment of a truncate-and-write is a version of the file, however long past the clock's step
// its writer is held there (a busy machine; a program making its bytes between the cut and the
// write, or half way through them), and the box answering while it is written says so rather
// than answer without a digest: a download asked meanwhile lands the file as it is written after
// it. A file left empty is one, and lands, empty.
TEST_F(SimTransferProofTest, ADownloadNeverLandsTheEmptyMomentOfARewrite)
{
    const QByteArray content = pattern(256 * 1024 + 3, 17);
    enum class Writer {
        HeldAfterTheCut, // the cut, then its bytes 300 ms later
        LeftEmpty,       // the cut alone
        HeldMidWrite,    // the cut and the first half, the rest 300 ms later
        WritesAsHashed,  // the box's file written again in place each time the box hashes it, three times
    };
    struct Case
    {
        const char *name;
        Writer writer;
    };
    const Case cases[] = {
        {"its writer held between the cut and the write", Writer::HeldAfterTheCut},
        {"left empty", Writer::LeftEmpty},
        {"its writer held half way through its bytes", Writer::HeldMidWrite},
        {"written again each time the box hashes it", Writer::WritesAsHashed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString onBox = boxFile(QStringLiteral("rewrite.bin"));
        write(onBox, content);
        auto service = life();
        service->call("init", initBody());
        std::thread writer;
        std::atomic<int> hashedWhileWritten{0};
        if (c.writer == Writer::WritesAsHashed) {
            // Each look of the box's hash finds the file written since it began, and the last
            // rewrite is let settle by its times before the box answers.
            boxState->digestCache().setHashGate([&](qint64 size) {
                if (size != content.size() || hashedWhileWritten.fetch_add(1) >= 3)
                    return;
                rewriteInPlace(onBox, content);
                // Looked at on the hash's worker, where no events are run; a hang guard.
                for (int i = 0; i < 5000 && !kv::sim::SimFileVersion::ofPath(onBox).settled; ++i)
                    ::usleep(1000);
            });
        } else {
            // One writer, as a program saving the file: the cut, and its bytes a while later.
            const int fd = ::open(QFile::encodeName(onBox).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const qsizetype first = c.writer == Writer::HeldMidWrite ? content.size() / 2 : 0;
            ASSERT_EQ(::pwrite(fd, content.constData(), size_t(first), 0), first);
            writer = std::thread([&, fd, first] {
                if (c.writer != Writer::LeftEmpty) {
                    ::usleep(300 * 1000);
                    EXPECT_EQ(::pwrite(fd, content.constData() + first, size_t(content.size() - first), first),
                              content.size() - first);
                }
                ::close(fd);
            });
        }
        const int id = service->add(0, QStringLiteral("/rewrite.bin"), home());
        ASSERT_GT(id, 0);
        const auto ended = service->module.waitForTask(id, 30000);
        if (writer.joinable())
            writer.join();
        boxState->digestCache().setHashGate({});
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 3) << ended->value(QStringLiteral("errorCode")).toInt();
        const QString landed = home() + QStringLiteral("/rewrite.bin");
        EXPECT_TRUE(QFileInfo(landed).isFile());
        EXPECT_TRUE(read(landed) == (c.writer != Writer::LeftEmpty ? content : QByteArray()))
            << "landed " << QFileInfo(landed).size() << " bytes";
        if (c.writer == Writer::WritesAsHashed) {
            EXPECT_GE(hashedWhileWritten.load(), 3);
        }
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        QDir(home()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home()));
    }
}

// A folder download whose file was written again at another size after the folder was listed
// counts that file at the size of the version that landed: its done row's bar is full, neither
// short of its total nor past it.
TEST_F(SimTransferProofTest, AFolderDownloadCountsAFileWrittenAgainAtTheSizeThatLanded)
{
    const QByteArray first = pattern(64 * 1024 + 7, 3);
    struct Case
    {
        const char *name;
        qsizetype size; // of the version written as the file's download is asked for
    };
    const Case cases[] = {{"written again empty", 0}, {"written again larger", 2 * 1024 * 1024 + 1}};
    int folder = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("sub%1").arg(folder++);
        ASSERT_TRUE(QDir().mkpath(boxFile(name)));
        write(boxFile(name + QStringLiteral("/a.bin")), first);
        write(boxFile(name + QStringLiteral("/b.bin")), pattern(1024 * 1024 + 3, 7));
        const QByteArray again = pattern(c.size, 9);
        std::atomic<bool> rewritten{false};
        MeddlingRoad road;
        const quint16 roadPort = road.start(
            privatePort.port(),
            [&](const QByteArray &head) {
                // The folder is listed by now: b.bin changes before the box answers for it.
                if (head.contains("b.bin") && !rewritten.exchange(true))
                    write(boxFile(name + QStringLiteral("/b.bin")), again);
                return head;
            },
            {});
        ASSERT_NE(roadPort, 0);
        auto service = life();
        service->call("init", initThrough(roadPort));
        const int id = service->addFolder(0, u'/' + name, home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_TRUE(rewritten.load());
        EXPECT_TRUE(read(home() + u'/' + name + QStringLiteral("/b.bin")) == again);
        const QJsonObject row = service->row(id);
        EXPECT_EQ(row.value(QStringLiteral("total_size")).toInteger(), first.size() + c.size);
        EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), first.size() + c.size);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

// An answer that breaks off right after its head, before its first byte (as the box's does when
// its file shrank as it began to send it, truncated to be written again), is asked again: a
// download fails "box unreachable" only when the box is, and lands the box's file whole.
TEST_F(SimTransferProofTest, AnAnswerCutBeforeItsFirstByteIsAskedAgain)
{
    const QByteArray content = pattern(2 * 1024 * 1024 + 5, 13);
    for (const bool settledFirst : {true, false}) {
        SCOPED_TRACE(settledFirst ? "of a version the box held settled" : "of a version written a moment ago");
        const QString onBox = boxFile(QStringLiteral("cut.bin"));
        write(onBox, content);
        if (settledFirst) {
            ASSERT_TRUE(kv::test::waitUntil([&] { return settled(onBox); }));
        }
        SourceLog log;
        MeddlingRoad road;
        // The first answer is carried up to the end of its head, and cut there.
        std::atomic<int> answers{0};
        const quint16 roadPort = road.start(privatePort.port(), {}, [&](const QByteArray &head) {
            road.capAnswers(answers++ == 0 ? head.size() : -1);
            return head;
        });
        ASSERT_NE(roadPort, 0);
        auto service = life();
        service->call("init", initThrough(roadPort));
        const int id = service->add(0, QStringLiteral("/cut.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_GE(answers.load(), 2);
        EXPECT_TRUE(read(home() + QStringLiteral("/cut.bin")) == content);
        if (settledFirst) {
            EXPECT_EQ(SourceLog::count({QStringLiteral("/cut.bin"), QStringLiteral("stopped short at byte 0")}), 1);
        }
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/cut.bin")));
    }
}

// A transfer that goes back to its file's first byte because the file changed (on the box
// under a download, on the computer under an upload) says so in its row while it goes again,
// since its bar went back: the code it would have failed with the second time.
TEST_F(SimTransferProofTest, ATransferThatBeganAgainSaysWhyInItsRow)
{
    constexpr qsizetype kSize = 40 * 1024 * 1024;
    const QByteArray versions[] = {pattern(kSize, 3), pattern(kSize, 5)};
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "an upload" : "a download");
        const QString source = upload ? home() + QStringLiteral("/film.bin") : boxFile(QStringLiteral("film.bin"));
        write(source, versions[0]);
        auto service = life();
        service->call("init", initBody());
        ServiceLife *running = service.get();
        // The rows as the first try goes and as the second one does.
        QJsonObject before;
        QJsonObject again;
        std::atomic<int> tries{0};
        if (upload) {
            QMutexLocker locker(&disk().mutex);
            disk().live = true;
            disk().beforeRead = [&](qint64 position) {
                if (position == 0)
                    ++tries;
                const int now = tries;
                if (now == 1 && position >= 8 * 1024 * 1024 && before.isEmpty()) {
                    before = running->onlyRow();
                    rewriteInPlace(source, versions[1]);
                } else if (now == 2 && position >= 2 * 1024 * 1024 && again.isEmpty()) {
                    again = running->onlyRow();
                }
            };
        } else {
            service->module.setFreeSpaceProbe([&](const QString &) {
                const int now = ++tries;
                if (now == 1) {
                    before = running->onlyRow();
                    rewriteInPlace(source, versions[1]);
                } else if (now == 2) {
                    again = running->onlyRow();
                }
                return qint64(-1);
            });
        }
        const int id = upload ? service->add(1, source, QStringLiteral("/in")) : service->add(0, QStringLiteral("/film.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id, 60000));
        {
            QMutexLocker locker(&disk().mutex);
            disk().beforeRead = nullptr;
        }
        EXPECT_FALSE(before.contains(QStringLiteral("began_again")));
        EXPECT_EQ(again.value(QStringLiteral("status")).toInt(), 0);
        EXPECT_EQ(again.value(QStringLiteral("began_again")).toInt(),
                  upload ? SimTransferModule::kLocalFileChanged : SimTransferModule::kBoxFileChanged)
            << QJsonDocument(again).toJson().toStdString();
        // Done, it says nothing of it any more.
        EXPECT_FALSE(service->row(id).contains(QStringLiteral("began_again")));
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        QDir(home()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home()));
    }
}

} // namespace
