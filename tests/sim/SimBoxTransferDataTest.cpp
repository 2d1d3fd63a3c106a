// Transfer data on the box's private-protocol port: the token, the box's folder, ranges,
// uploads that arrive in pieces and appear only whole and proved, one partial per upload, and
// the echo of everything else.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxTransferDrain.h"
#include "sim/common/SimFileDigest.h"
#include "sim/transfer/SimBoxRoad.h"
#include "tests/support/SeededProperty.h"
#include "tests/support/SettledFile.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray digest; // the Repr-Digest the answer carried
    QByteArray tag;    // its ETag
};

using kv::sim::SimFileDigest;

// The last request of an upload: the sender's digest of the whole file.
QByteArray proof(const QByteArray &whole)
{
    return "Repr-Digest: " + SimFileDigest::field(SimFileDigest::of(whole)) + "\r\n";
}

class SimBoxTransferDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        box = std::make_unique<kv::sim::SimBox>(folder.filePath(QStringLiteral("storage")));
        ASSERT_TRUE(box->start());
        box->setSourceToken(QStringLiteral("tok-1"));
        QDir().mkpath(box->storageRoot() + QStringLiteral("/docs"));
        QFile file(box->storageRoot() + QStringLiteral("/docs/a.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("0123456789");
        file.close();
        uploadA = given();
        uploadB = given();
        ASSERT_FALSE(uploadA.isEmpty());
        ASSERT_NE(uploadA, uploadB);
    }

    // A new upload token, as the box gives it, named as a request's query carries it; empty
    // when the box gave none.
    QByteArray given()
    {
        const Answer answer = request("POST", "/transfer/token", QStringLiteral("/up"));
        return answer.status == 200 && !answer.body.isEmpty() ? "&token=" + answer.body : QByteArray();
    }

    // Until the box closes, or `expect` bytes came back.
    QByteArray exchangeRaw(const QByteArray &request, qsizetype expect = -1)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
        if (!socket.waitForConnected(3000))
            return {};
        socket.write(request);
        QByteArray answer;
        while ((expect < 0 || answer.size() < expect) && socket.waitForReadyRead(2000))
            answer += socket.readAll();
        return answer;
    }

    Answer request(const QByteArray &method, const QByteArray &route, const QString &path,
                   const QByteArray &extra = {}, const QByteArray &body = QByteArray(), const QByteArray &kid = "tok-1",
                   const QByteArray &headers = {})
    {
        QByteArray head = method + ' ' + route + "?path=" + QUrl::toPercentEncoding(path) + extra
                          + " HTTP/1.1\r\nHost: 127.0.0.2\r\n" + headers;
        if (!kid.isNull())
            head += "kid: " + kid + "\r\n";
        if (method == "PUT")
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        const QByteArray answer = exchangeRaw(head + "\r\n" + body);
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (!answer.startsWith("HTTP/1.1 ") || end < 0)
            return {};
        Answer parsed{answer.mid(9, 3).toInt(), answer.mid(end + 4), {}, {}};
        for (const QByteArray &line : answer.left(end).split('\n'))
        {
            if (line.toLower().startsWith("repr-digest:"))
                parsed.digest = SimFileDigest::fromField(line.mid(12).trimmed());
            if (line.toLower().startsWith("etag:"))
                parsed.tag = line.mid(5).trimmed();
        }
        return parsed;
    }

    QByteArray stored(const QString &boxPath) const
    {
        QFile file(box->storageRoot() + boxPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir folder;
    std::unique_ptr<kv::sim::SimBox> box;
    QByteArray uploadA; // two uploads' tokens
    QByteArray uploadB;
};

TEST_F(SimBoxTransferDataTest, TheBoxChecksTokenPathAndRange)
{
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray route;
        QString path;
        QByteArray headerOrQuery;
        QByteArray kid;
        int status;
        QByteArray body;
    };
    const QList<Case> cases = {
        {"whole file", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, "tok-1", 200, "0123456789"},
        {"no token", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, QByteArray(), 401, {}},
        {"wrong token", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, "tok-2", 401, {}},
        {"out of the box", "GET", "/transfer/file", QStringLiteral("/docs/../../x"), {}, "tok-1", 403, {}},
        {"relative", "GET", "/transfer/file", QStringLiteral("docs/a.bin"), {}, "tok-1", 400, {}},
        {"the root", "GET", "/transfer/list", QStringLiteral("/"), {}, "tok-1", 403, {}},
        {"missing", "GET", "/transfer/file", QStringLiteral("/docs/none"), {}, "tok-1", 404, {}},
        {"a folder's files", "GET", "/transfer/list", QStringLiteral("/docs"), {}, "tok-1", 200,
         R"({"files":[{"path":"a.bin","size":10}]})"},
        {"unknown", "GET", "/transfer/what", QStringLiteral("/docs/a.bin"), {}, "tok-1", 404, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = request(c.method, c.route, c.path, {}, {}, c.kid);
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(answer.body, c.body);
        }
    }

    // Ranges from a byte on.
    const QList<std::tuple<QByteArray, int, QByteArray>> ranges = {
        {"bytes=4-", 206, "456789"}, {"bytes=10-", 206, ""}, {"bytes=11-", 416, ""}, {"bytes=2-5", 416, ""},
        {"items=1-", 416, ""},
    };
    for (const auto &[range, status, body] : ranges) {
        SCOPED_TRACE(range.constData());
        const QByteArray answer = exchangeRaw("GET /transfer/file?path=%2Fdocs%2Fa.bin HTTP/1.1\r\nkid: tok-1\r\nRange: "
                                              + range + "\r\n\r\n");
        EXPECT_TRUE(answer.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status)))) << answer.left(40).constData();
        EXPECT_EQ(answer.mid(answer.indexOf("\r\n\r\n") + 4), body);
    }
}

TEST_F(SimBoxTransferDataTest, AnUploadInPiecesAppearsOnlyWholeAndProved)
{
    const QString target = box->storageRoot() + QStringLiteral("/up/new.bin");
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=0&total=10" + uploadA, "01234").status, 200);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/new.bin"), uploadA).body, "5");
    // A gap is refused; so is a piece longer than the whole, and an upload that names none.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=7&total=10" + uploadA, "789").status, 409);
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=5&total=10" + uploadA, "56789X").status, 400);
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=5&total=10", "56789").status, 400);
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=5&total=10&token=short", "56789").status, 400);
    // A token the box did not give lands nothing, however well formed.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"),
                      "&offset=0&total=10&token=made-up-by-its-sender-0123456", "01234")
                  .status,
              409);
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/new.bin")).status, 400);
    // Taking up again a little before the end of what arrived: whole, yet not in place
    // without the sender's digest.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=3&total=10" + uploadA, "3456789").body, "10");
    EXPECT_FALSE(QFile::exists(target));
    // The digest's last word, with no body.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=10&total=10" + uploadA, {}, "tok-1",
                      proof("0123456789")).status,
              200);
    EXPECT_EQ(stored(QStringLiteral("/up/new.bin")), "0123456789");
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/new.bin"), uploadA).status, 409);
    // Nothing is written outside the box, and folders are made on request.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/../escape.bin"), "&offset=0&total=1" + uploadA, "x").status, 403);
    EXPECT_EQ(request("PUT", "/transfer/folder", QStringLiteral("/made/here")).status, 200);
    EXPECT_TRUE(QFileInfo(box->storageRoot() + QStringLiteral("/made/here")).isDir());
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/chunked.bin"), "&offset=0&total=1" + uploadA, "x", "tok-0").status,
              401);
}

// Two uploads to one name each have their own partial, which only their token takes up; the
// file goes in place only when the box's digest of what it received is the sender's, and a
// file already at the name stays until then.
TEST_F(SimBoxTransferDataTest, EachUploadHasAPartialOfItsOwnAndLandsOnlyProved)
{
    const QString name = QStringLiteral("/docs/a.bin"); // holds "0123456789"
    struct Case
    {
        const char *name;
        QByteArray other;    // what a second upload to the name sends first, under uploadB
        QByteArray provedAs; // what the digest sent is of
        int status;
        QByteArray landed;   // what the name holds after
    };
    const Case cases[] = {
        {"proved", "zzzzzzzz", "abcdefghij", 200, "abcdefghij"},
        {"another's bytes in between", "zzzzzzzzzz", "abcdefghij", 200, "abcdefghij"},
        {"a digest of other bytes", {}, "abcdefghiX", 422, "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray uploadA = given();
        const QByteArray uploadB = given();
        EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + uploadA, "abcde").status, 200);
        if (!c.other.isEmpty()) {
            // Another upload to the name neither sees nor touches the first one's bytes.
            EXPECT_EQ(request("GET", "/transfer/part", name, uploadB).body, "0");
            EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=5&total=10" + uploadB, "fghij").status, 409);
            EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + uploadB, c.other.left(5)).status, 200);
        }
        EXPECT_EQ(request("GET", "/transfer/part", name, uploadA).body, "5");
        const Answer last = request("PUT", "/transfer/file", name, "&offset=5&total=10" + uploadA, "fghij", "tok-1",
                                    proof(c.provedAs));
        EXPECT_EQ(last.status, c.status);
        if (c.status == 422) { // the box says what it received
            EXPECT_EQ(SimFileDigest::fromField(last.body), SimFileDigest::of("abcdefghij"));
        }
        EXPECT_EQ(stored(name), c.landed);
        // Put in place or dropped, the partial is gone (a token put in place lands nothing more);
        // the other upload's stays its own.
        const Answer part = request("GET", "/transfer/part", name, uploadA);
        EXPECT_EQ(part.status, c.status == 200 ? 409 : 200);
        if (c.status != 200) {
            EXPECT_EQ(part.body, "0");
        }
        if (!c.other.isEmpty()) {
            EXPECT_EQ(request("GET", "/transfer/part", name, uploadB).body, "5");
        }
        QFile restore(box->storageRoot() + name);
        ASSERT_TRUE(restore.open(QIODevice::WriteOnly | QIODevice::Truncate));
        restore.write("0123456789");
    }
}

TEST_F(SimBoxTransferDataTest, APartialHasOneWriterAtATime)
{
    const QString name = QStringLiteral("/up/one.bin");
    // A first writer that has sent part of its body and goes on sending.
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
    ASSERT_TRUE(first.waitForConnected(3000));
    first.write("PUT /transfer/file?path=%2Fup%2Fone.bin&offset=0&total=10" + uploadA
                + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\nContent-Length: 10\r\n\r\n01234");
    ASSERT_TRUE(first.waitForBytesWritten(3000));
    // Taken as soon as the box holds its bytes.
    for (int i = 0; i < 300 && request("GET", "/transfer/part", name, uploadA).body != "5"; ++i)
        QThread::msleep(10);
    ASSERT_EQ(request("GET", "/transfer/part", name, uploadA).body, "5");
    // A second writer to that partial is refused while the first writes; another upload to
    // the name is not.
    EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=5&total=10" + uploadA, "XXXXX").status, 423);
    EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + uploadB, "XXXXX").status, 200);
    first.write("56789");
    ASSERT_TRUE(first.waitForBytesWritten(3000));
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && first.waitForReadyRead(3000))
        answer += first.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.constData();
    // Answered, the partial is free for the next request at once.
    EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=10&total=10" + uploadA, {}, "tok-1", proof("0123456789")).status,
              200);
    EXPECT_EQ(stored(name), "0123456789");
}

// What a sender sent of a body is what the partial holds, however the body stops: the sender
// pausing after a few bytes or after more than the box reads at once, or closing its side; a
// sender that resets the connection loses what had not reached the box, and the box holds
// what had. Each upload is then taken up from what the box holds and lands proved, so the box's
// digest covers exactly the bytes it holds.
TEST_F(SimBoxTransferDataTest, APartialHoldsWhatArrivedHoweverTheBodyStops)
{
    enum class Stop { Pause, Close, Reset };
    struct Case
    {
        const char *what;
        qint64 total;
        qint64 sent;
        Stop stop;
    };
    const qint64 mib = 1024 * 1024;
    const Case cases[] = {
        {"a few bytes, then a pause", 10, 6, Stop::Pause},
        {"more than a read's worth, then a pause", 3 * mib, 2 * mib + 300 * 1024 + 1, Stop::Pause},
        {"several MiB at once, then a close", 9 * mib + 10, 6 * mib + 3, Stop::Close},
        {"part of a read, then a reset", 2 * mib, 700 * 1024 + 1, Stop::Reset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray token = given();
        ASSERT_FALSE(token.isEmpty());
        QByteArray whole(c.total, Qt::Uninitialized);
        for (qsizetype i = 0; i < whole.size(); ++i)
            whole[i] = char((i * 7 + i / 4093) & 0xff);
        const QString name = QStringLiteral("/up/stops.bin");
        const QByteArray query = "path=%2Fup%2Fstops.bin&total=" + QByteArray::number(c.total) + token;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(box->privateProtocolPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const auto sendAll = [fd](const char *bytes, qint64 length) {
            for (qint64 sent = 0; sent < length;) {
                const ssize_t wrote = ::send(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL);
                if (wrote <= 0)
                    return false;
                sent += wrote;
            }
            return true;
        };
        // Held as soon as the box took them (a hang guard, never a measure).
        const auto heldReaches = [&](qint64 count) {
            QByteArray held;
            for (int i = 0; i < 500 && (held = request("GET", "/transfer/part", name, token).body) != QByteArray::number(count); ++i)
                QThread::msleep(10);
            return held;
        };
        // The head and a first byte, taken before the rest comes.
        const QByteArray head = "PUT /transfer/file?offset=0&" + query + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\n"
                                + "Content-Length: " + QByteArray::number(c.total) + "\r\n\r\n";
        ASSERT_TRUE(sendAll(head.constData(), head.size()));
        ASSERT_TRUE(sendAll(whole.constData(), 1));
        ASSERT_EQ(heldReaches(1), "1");
        ASSERT_TRUE(sendAll(whole.constData() + 1, c.sent - 1));
        if (c.stop == Stop::Close) {
            ::shutdown(fd, SHUT_WR);
        } else if (c.stop == Stop::Reset) {
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
        }
        if (c.stop == Stop::Reset) {
            // What the sender's side still held of its bytes goes with the reset; the box keeps
            // what reached it, and is taken up from there once it let the connection go (423
            // until then).
            int status = 423;
            for (int i = 0; i < 500 && status == 423; ++i) {
                const QByteArray held = request("GET", "/transfer/part", name, token).body;
                const qint64 from = held.toLongLong();
                ASSERT_GE(from, 1) << held.constData();
                ASSERT_LE(from, c.sent);
                status = request("PUT", "/transfer/file", name, "&offset=" + held + "&total=" + QByteArray::number(c.total)
                                 + token, whole.mid(from), "tok-1", proof(whole)).status;
                if (status == 423)
                    QThread::msleep(10);
            }
            EXPECT_EQ(status, 200);
        } else if (c.stop == Stop::Close) {
            EXPECT_EQ(heldReaches(c.sent), QByteArray::number(c.sent));
            ::close(fd);
            // Taken up where it stopped, the rest with the digest of the whole.
            EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=" + QByteArray::number(c.sent) + "&total="
                              + QByteArray::number(c.total) + token, whole.mid(c.sent), "tok-1", proof(whole)).status,
                      200);
        } else {
            EXPECT_EQ(heldReaches(c.sent), QByteArray::number(c.sent));
            // The same request goes on to its end: a piece, answered with what the partial holds.
            ASSERT_TRUE(sendAll(whole.constData() + c.sent, c.total - c.sent));
            QByteArray answer;
            char buffer[256];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, got);
            ::close(fd);
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.constData();
            const QByteArray holds = "\r\n\r\n" + QByteArray::number(c.total);
            EXPECT_TRUE(answer.endsWith(holds)) << answer.constData();
            EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=" + QByteArray::number(c.total) + "&total="
                              + QByteArray::number(c.total) + token, {}, "tok-1", proof(whole)).status,
                      200);
        }
        EXPECT_EQ(stored(name), whole);
    }
}

// The box hashes a file once per settled version however often it is asked for (a version
// whose change time is within a clock step of now is hashed at each answer: a write to come
// could leave it looking the same).
TEST_F(SimBoxTransferDataTest, TheBoxHashesAFileOncePerVersion)
{
    kv::sim::SimBoxDigestCache &digests = box->state()->digestCache();
    const QString name = QStringLiteral("/docs/a.bin");
    struct Case
    {
        const char *name;
        std::function<void()> before; // what happens to the file before it is asked for
        qint64 hashes;                // whole-file reads to hash it, for three answers
        QByteArray content;
        // An upload's own digest is remembered when its version had settled by the time it
        // landed, as it may on a busy machine: then no answer needs to read it at all.
        bool mayBeKnown = false;
    };
    const Case cases[] = {
        {"as it is", [] {}, 1, "0123456789"},
        {"written again in place, its time put back",
         [&] {
             const QString local = box->storageRoot() + name;
             const QDateTime modified = QFileInfo(local).lastModified();
             QFile file(local);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write("9876543210");
             file.flush();
             ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
         },
         1, "9876543210"},
        {"uploaded",
         [&] {
             ASSERT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + uploadA, "abcdefghij", "tok-1",
                               proof("abcdefghij")).status,
                       200);
         },
         1, "abcdefghij", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        ASSERT_TRUE(kv::test::waitSettled(box->storageRoot() + name));
        const qint64 before = digests.wholeFileHashes();
        for (const QByteArray &range : {QByteArray(), QByteArray("Range: bytes=4-\r\n"), QByteArray()}) {
            const Answer answer = request("GET", "/transfer/file", name, {}, {}, "tok-1", range);
            EXPECT_EQ(answer.digest, SimFileDigest::of(c.content)) << range.constData();
        }
        if (c.mayBeKnown)
            EXPECT_LE(digests.wholeFileHashes() - before, c.hashes);
        else
            EXPECT_EQ(digests.wholeFileHashes() - before, c.hashes);
    }
}

// The request that is to put an upload in place does so only with a digest the box can read,
// and its answer says what was put in place; a token lands once, whatever its size.
TEST_F(SimBoxTransferDataTest, AnUploadLandsOnceAndOnlyOnALastWordThatProvesIt)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        QByteArray lastWord; // the digest field of the last request
        int status;
    };
    const Case cases[] = {
        {"no digest", "abcdefghij", {}, 400},
        {"a digest that cannot be read", "abcdefghij", "Repr-Digest: xxh3-128=:bm90IGEgZGlnZXN0:\r\n", 400},
        {"a digest of another algorithm alone", "abcdefghij", "Repr-Digest: sha-256=:AAAA:\r\n", 400},
        {"proved", "abcdefghij", proof("abcdefghij"), 200},
        {"an empty file, no digest", {}, {}, 400},
        {"an empty file, proved", {}, proof({}), 200},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("/docs/landing-%1.bin").arg(++row);
        const QByteArray token = given();
        const QByteArray size = QByteArray::number(c.content.size());
        const QByteArray range = "&offset=" + size + "&total=" + size + token;
        if (!c.content.isEmpty()) {
            ASSERT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=" + size + token, c.content).status, 200);
        }
        const Answer last = request("PUT", "/transfer/file", name, range, {}, "tok-1", c.lastWord);
        EXPECT_EQ(last.status, c.status);
        if (c.status != 200) {
            // Nothing in place, and what arrived waits for a last word that proves it.
            EXPECT_FALSE(QFileInfo::exists(box->storageRoot() + name));
            EXPECT_EQ(request("GET", "/transfer/part", name, token).body, size);
            continue;
        }
        // What was put in place: its size and the box's digest of it.
        EXPECT_EQ(last.body, size);
        EXPECT_EQ(last.digest, SimFileDigest::of(c.content));
        EXPECT_EQ(stored(name), c.content);
        // The user writes the file anew; the upload's requests, replayed, change nothing.
        QFile newer(box->storageRoot() + name);
        ASSERT_TRUE(newer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        newer.write("the user's newer file");
        newer.close();
        EXPECT_EQ(request("PUT", "/transfer/file", name, range, {}, "tok-1", c.lastWord).status, 409);
        EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=" + size + token, c.content, "tok-1",
                          c.lastWord).status,
                  409);
        EXPECT_EQ(stored(name), "the user's newer file");
    }
}

// The storage away at the moment an upload is to be put in place (moved, with the link at its
// name still to come): the rename fails for nothing the token did, so the partial and the token
// stay, and the answer is the box's own failure, never the bare 409 that tells the sender the
// token lands no more (it would send the file again under a new token, and the partial would be
// left to nobody until it is a week old). The sender's next try, the storage back behind a link
// at its name, takes the partial up and lands it.
TEST_F(SimBoxTransferDataTest, AnUploadWhoseStorageIsAwayAsItLandsKeepsItsPartialForTheNextTry)
{
    const QString name = QStringLiteral("/up/away.bin");
    const QByteArray content = QByteArray(64 * 1024, 'k') + "the end";
    const QByteArray size = QByteArray::number(content.size());
    const QString storage = box->storageRoot();
    const QString partials = storage + QStringLiteral(".partial");
    const auto held = [&] {
        const QFileInfoList parts = QDir(partials).entryInfoList(QDir::Files | QDir::Hidden);
        return parts.size() == 1 ? parts.first().size() : qint64(-1);
    };

    // The last request, whole but its body's last byte, which is sent once the box holds the
    // rest and the storage is away.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
    ASSERT_TRUE(socket.waitForConnected(3000));
    socket.write("PUT /transfer/file?path=" + QUrl::toPercentEncoding(name) + "&offset=0&total=" + size + uploadA
                 + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\n" + proof(content) + "Content-Length: " + size
                 + "\r\n\r\n" + content.chopped(1));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        socket.waitForBytesWritten(10);
        return held() == content.size() - 1;
    }));
    const QString away = storage + QStringLiteral(".away");
    ASSERT_TRUE(QDir().rename(storage, away));
    socket.write(content.right(1));
    QByteArray answer;
    while (socket.waitForReadyRead(3000))
        answer += socket.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 500 ")) << answer.toStdString();
    EXPECT_EQ(held(), content.size()) << "the partial is kept";

    ASSERT_TRUE(QFile::link(QFileInfo(away).fileName(), storage));
    EXPECT_EQ(request("GET", "/transfer/part", name, uploadA).body, size);
    const Answer landed = request("PUT", "/transfer/file", name, "&offset=" + size + "&total=" + size + uploadA, {},
                                  "tok-1", proof(content));
    EXPECT_EQ(landed.status, 200);
    EXPECT_EQ(landed.digest, SimFileDigest::of(content));
    EXPECT_EQ(stored(name), content);
    EXPECT_TRUE(QDir(partials).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "nothing left beside the storage";
    EXPECT_EQ(request("GET", "/transfer/part", name, uploadA).status, 409);
}

// A token is spent once its file is in place or its partial was dropped: a request of it the
// box reads only after (one still on the road) writes nothing. And a sender the box refuses
// before its body ends reads the refusal, however much body it was still sending: the box
// reads the rest and drops it rather than reset the connection, and the service's road
// stops sending as soon as the answer comes.
TEST_F(SimBoxTransferDataTest, ASpentTokenWritesNothingAndItsSenderIsToldSo)
{
    const QString name = QStringLiteral("/up/late.bin");
    const QString partials = QDir::cleanPath(box->storageRoot()) + QStringLiteral(".partial");
    const auto held = [&] { return QDir(partials).entryList(QDir::Files | QDir::Hidden); };
    const QByteArray dropped = given();
    ASSERT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + dropped, "01234").status, 200);
    ASSERT_EQ(request("DELETE", "/transfer/part", name, dropped).status, 200);
    EXPECT_TRUE(held().isEmpty());
    EXPECT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=10" + dropped, "01234").status, 409);
    EXPECT_EQ(request("GET", "/transfer/part", name, dropped).status, 409);
    EXPECT_TRUE(held().isEmpty()) << held().join(u' ').toStdString();

    const QByteArray landed = given();
    ASSERT_EQ(request("PUT", "/transfer/file", name, "&offset=0&total=3" + landed, "abc", "tok-1", proof("abc")).status,
              200);
    const qint64 big = 24 * 1024 * 1024; // far more than the sockets between hold
    for (const QByteArray &token : {dropped, landed}) {
        SCOPED_TRACE(token.constData());
        // A sender that writes its whole body before it reads.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(box->privateProtocolPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const QByteArray head = "PUT /transfer/file?path=%2Fup%2Flate.bin&offset=0&total=" + QByteArray::number(big) + token
                                + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\nContent-Length: " + QByteArray::number(big)
                                + "\r\n\r\n";
        ASSERT_EQ(::send(fd, head.constData(), head.size(), MSG_NOSIGNAL), head.size());
        const QByteArray chunk(256 * 1024, 'x');
        qint64 sent = 0;
        while (sent < big) {
            const ssize_t wrote = ::send(fd, chunk.constData(), static_cast<size_t>(std::min<qint64>(chunk.size(), big - sent)),
                                         MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += wrote;
        }
        EXPECT_EQ(sent, big) << "the box reset the connection under its sender";
        QByteArray answer;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, got);
        ::close(fd);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 409")) << answer.left(40).constData();

        // The service's road: told, not broken.
        std::atomic<bool> cancel{false};
        kv::sim::SimBoxRoad road({QStringLiteral("127.0.0.1"), box->privateProtocolPort(), QStringLiteral("tok-1")}, cancel);
        const auto outcome = road.upload(
            name, 0, big,
            [](char *into, qint64 length) {
                std::memset(into, 'y', static_cast<size_t>(length));
                return length;
            },
            QString::fromLatin1(token.mid(1)));
        EXPECT_EQ(outcome, kv::sim::SimBoxRoad::Outcome::Refused);
        EXPECT_EQ(road.status(), 409);
    }
    EXPECT_TRUE(held().isEmpty()) << held().join(u' ').toStdString();
    EXPECT_EQ(stored(name), "abc");
}

// What the box reads of senders it answered before their body ended is bounded: at most so
// many senders at once (one more and the one drained longest is given up), and so many bytes
// each; the rest are closed outright, so that such senders never hold the port's one thread.
TEST_F(SimBoxTransferDataTest, WhatTheBoxReadsOfEarlyAnsweredSendersIsBounded)
{
    using kv::sim::SimBoxTransferDrain;
    const QByteArray spent = given();
    ASSERT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/spent.bin"), "&offset=0&total=0" + spent, {}, "tok-1",
                      proof({})).status,
              200);
    // A sender that says its body is far larger than it will ever send, and is told 409.
    const auto refusedSender = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(box->privateProtocolPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const QByteArray head = "PUT /transfer/file?path=%2Fup%2Fspent.bin&offset=0&total=1099511627776" + spent
                                + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\nContent-Length: 1099511627776\r\n\r\n";
        EXPECT_EQ(::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL), head.size());
        QByteArray answer;
        char buffer[256];
        for (ssize_t got; !answer.contains("\r\n\r\n") && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, got);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 409")) << answer.constData();
        return fd;
    };
    // Whether the box closed the connection outright: what is sent next is answered with a
    // reset (a hang guard of five seconds, never a measure).
    const auto givenUp = [](int fd, int waitMs) {
        const char byte = 'x';
        ::send(fd, &byte, 1, MSG_NOSIGNAL);
        pollfd ready{fd, POLLERR | POLLHUP, 0};
        for (int waited = 0; waited <= waitMs; waited += 10) {
            if (::poll(&ready, 1, 10) > 0 && (ready.revents & (POLLERR | POLLHUP)))
                return true;
            ::send(fd, &byte, 1, MSG_NOSIGNAL);
        }
        return false;
    };

    // One more than the bound, a few times over: the longest drained go, the latest stay.
    const int extra = 3;
    std::vector<int> senders;
    for (int i = 0; i < SimBoxTransferDrain::kMostSenders + extra; ++i)
        senders.push_back(refusedSender());
    for (int i = 0; i < extra; ++i)
        EXPECT_TRUE(givenUp(senders[size_t(i)], 5000)) << "sender " << i << " is still drained";
    for (size_t i = extra; i < senders.size(); ++i)
        EXPECT_FALSE(givenUp(senders[i], 0)) << "sender " << i << " was given up among the latest";
    for (const int fd : senders)
        ::close(fd);

    // One that goes on sending as fast as it can is read up to its bound, then closed.
    const int greedy = refusedSender();
    const QByteArray chunk(256 * 1024, 'g');
    qint64 sent = 0;
    const qint64 guard = 16 * SimBoxTransferDrain::kMostBytes;
    while (sent < guard) {
        const ssize_t wrote = ::send(greedy, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (wrote <= 0)
            break;
        sent += wrote;
    }
    ::close(greedy);
    // What it got the box to take: the bound, and what the sockets between hold.
    EXPECT_LT(sent, SimBoxTransferDrain::kMostBytes + 16 * 1024 * 1024);
    EXPECT_GE(sent, SimBoxTransferDrain::kMostBytes);
    // The port still answers.
    EXPECT_EQ(request("GET", "/transfer/file", QStringLiteral("/docs/a.bin")).body, "0123456789");
}

// A spent upload lands nothing, however many uploads came after it and across the box's starts:
// every request of every upload, replayed after the user wrote each file anew, is refused and
// changes no byte. An upload under way goes on all the same, past the bound and across a start.
// (The box remembers a few spent uploads here, so a few hundred pass its bound many times.)
TEST_F(SimBoxTransferDataTest, ASpentUploadLandsNothingAtAnyCountAndAcrossStarts)
{
    const int uploads = 240;
    const qsizetype mostSpent = 16;
    box->state()->uploadRegistry().setMostSpentForTests(mostSpent);
    struct Sent
    {
        QString name;
        QList<std::pair<QByteArray, QByteArray>> requests; // query, body; the last one proves
        QByteArray proof;
    };
    QList<Sent> sent;
    // One begun before all of them and taken up after.
    const QByteArray underWay = given();
    ASSERT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/under-way.bin"), "&offset=0&total=10" + underWay,
                      "01234").status,
              200);
    for (int i = 0; i < uploads; ++i) {
        Sent one{QStringLiteral("/up/spent-%1.bin").arg(i), {}, {}};
        const QByteArray token = given();
        ASSERT_FALSE(token.isEmpty());
        // Empty files, and files of 10 bytes sent in two pieces.
        const QByteArray content = i % 2 == 0 ? QByteArray() : QByteArray("abcdefghij");
        const QByteArray total = "&total=" + QByteArray::number(content.size());
        if (!content.isEmpty()) {
            one.requests.append({"&offset=0" + total + token, content.left(4)});
            one.requests.append({"&offset=4" + total + token, content.mid(4)});
        }
        one.requests.append({"&offset=" + QByteArray::number(content.size()) + total + token, {}});
        one.proof = proof(content);
        for (qsizetype r = 0; r < one.requests.size(); ++r) {
            const bool last = r == one.requests.size() - 1;
            ASSERT_EQ(request("PUT", "/transfer/file", one.name, one.requests[r].first, one.requests[r].second, "tok-1",
                              last ? one.proof : QByteArray())
                          .status,
                      200)
                << i;
        }
        ASSERT_EQ(stored(one.name), content);
        sent.append(one);
    }
    const QByteArray later = "the user's later file!"; // 22 bytes
    const auto replayAll = [&](const char *when) {
        SCOPED_TRACE(when);
        for (const Sent &one : std::as_const(sent)) {
            QFile file(box->storageRoot() + one.name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(later), later.size());
        }
        int refused = 0;
        int requests = 0;
        for (const Sent &one : std::as_const(sent)) {
            for (qsizetype r = 0; r < one.requests.size(); ++r) {
                const bool last = r == one.requests.size() - 1;
                refused += request("PUT", "/transfer/file", one.name, one.requests[r].first, one.requests[r].second, "tok-1",
                                   last ? one.proof : QByteArray())
                                   .status
                           == 409;
                ++requests;
            }
            refused += request("GET", "/transfer/part", one.name, one.requests.last().first.mid(
                                   one.requests.last().first.indexOf("&token="))).status
                       == 409;
            ++requests;
        }
        EXPECT_EQ(refused, requests);
        int changed = 0;
        for (const Sent &one : std::as_const(sent))
            changed += stored(one.name) != later;
        EXPECT_EQ(changed, 0);
        const QString partials = QDir::cleanPath(box->storageRoot()) + QStringLiteral(".partial");
        EXPECT_EQ(QDir(partials).entryList(QDir::Files | QDir::Hidden).size(), 1) << "only the one under way";
    };
    replayAll("past the bound, in the same run");

    // The box starts again on the same folders.
    const QString storage = box->storageRoot();
    box.reset();
    box = std::make_unique<kv::sim::SimBox>(storage);
    ASSERT_TRUE(box->start());
    box->setSourceToken(QStringLiteral("tok-1"));
    box->state()->uploadRegistry().setMostSpentForTests(mostSpent);
    replayAll("after a start");
    // The upload under way goes on where it was.
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/under-way.bin"), underWay).body, "5");
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/under-way.bin"), "&offset=5&total=10" + underWay,
                      "56789", "tok-1", proof("0123456789"))
                  .status,
              200);
    EXPECT_EQ(stored(QStringLiteral("/up/under-way.bin")), "0123456789");
    // A token another box gave lands nothing here.
    QTemporaryDir elsewhere;
    auto other = std::make_unique<kv::sim::SimBox>(elsewhere.filePath(QStringLiteral("storage")));
    ASSERT_TRUE(other->start());
    other->setSourceToken(QStringLiteral("tok-1"));
    std::swap(box, other);
    const QByteArray othersToken = given();
    std::swap(box, other);
    ASSERT_FALSE(othersToken.isEmpty());
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/others.bin"), "&offset=0&total=0" + othersToken, {},
                      "tok-1", proof({}))
                  .status,
              409);
    EXPECT_FALSE(QFileInfo::exists(box->storageRoot() + QStringLiteral("/up/others.bin")));
}

// A spent token is spent whatever path a request of it names: every request under a token whose
// upload was put in place or dropped (a piece, a finishing one with its digest, an empty
// finishing one, a question of what is held) is 409 at its own path and at any other, in the
// run that spent it and after the box starts again, and no byte of the box's files changes.
TEST_F(SimBoxTransferDataTest, EveryRequestOfASpentTokenIs409WhateverItsPath)
{
    enum Request { Piece, Finishing, EmptyFinishing, Ask, Requests };
    static const char *const kRequests[] = {"piece", "finishing", "empty finishing", "ask"};
    static const char *const kPaths[] = {"/up/a.bin", "/up/b.bin", "/docs/a.bin", "/new/c.bin", "/up/A.bin"};
    std::array<int, Requests> drawn{};
    int restarted = 0;
    int dropped = 0;
    const auto restart = [&] {
        const QString storage = box->storageRoot();
        box.reset();
        box = std::make_unique<kv::sim::SimBox>(storage);
        RC_ASSERT(box->start());
        box->setSourceToken(QStringLiteral("tok-1"));
    };
    const rc::detail::TestParams params = kv::test::propertyParams(60);
    const auto property = [&] {
        const int kind = *rc::gen::element<int>(Piece, Finishing, EmptyFinishing, Ask);
        const QString path = QString::fromLatin1(*rc::gen::elementOf(std::vector<const char *>(std::begin(kPaths), std::end(kPaths))));
        const bool drop = *rc::gen::element(false, true);
        const bool again = *rc::gen::element(false, true);
        ++drawn[size_t(kind)];
        restarted += again;
        dropped += drop;
        const QString spentAt = QStringLiteral("/up/a.bin");
        const QByteArray token = given();
        RC_ASSERT(!token.isEmpty());
        if (drop) {
            RC_ASSERT(request("PUT", "/transfer/file", spentAt, "&offset=0&total=4" + token, "abcd").status == 200);
            RC_ASSERT(request("DELETE", "/transfer/part", spentAt, token).status == 200);
        } else {
            RC_ASSERT(request("PUT", "/transfer/file", spentAt, "&offset=0&total=4" + token, "abcd", "tok-1", proof("abcd"))
                          .status
                      == 200);
        }
        if (again)
            restart();
        // What the box holds now, of every path drawn from.
        const auto holds = [&] {
            QStringList all;
            for (const char *one : kPaths)
                all << QString::fromLatin1(stored(QString::fromLatin1(one)).toHex());
            return all;
        };
        const QStringList before = holds();
        Answer answer;
        switch (kind) {
        case Piece:
            answer = request("PUT", "/transfer/file", path, "&offset=0&total=8" + token, "wxyz");
            break;
        case Finishing:
            answer = request("PUT", "/transfer/file", path, "&offset=0&total=4" + token, "wxyz", "tok-1", proof("wxyz"));
            break;
        case EmptyFinishing:
            answer = request("PUT", "/transfer/file", path, "&offset=0&total=0" + token, {}, "tok-1", proof({}));
            break;
        case Ask:
            answer = request("GET", "/transfer/part", path, token);
            break;
        }
        RC_ASSERT(answer.status == 409);
        RC_ASSERT(holds() == before);
        const QString partials = QDir::cleanPath(box->storageRoot()) + QStringLiteral(".partial");
        RC_ASSERT(QDir(partials).entryList(QDir::Files | QDir::Hidden).isEmpty());
    };
    kv::test::checkProperty("SimBoxTransferData/EveryRequestOfASpentTokenIs409WhateverItsPath", property, params,
                            [&] { return std::string(); });
    std::printf("drawn:");
    for (int kind = 0; kind < Requests; ++kind)
        std::printf(" %s %d", kRequests[kind], drawn[size_t(kind)]);
    std::printf("; after a start %d, dropped %d\n", restarted, dropped);
    EXPECT_GT(restarted, 0);
    EXPECT_GT(dropped, 0);
}

// A token is its upload's, at the path it was first written to: written at another path, it is
// refused (409) and writes nothing there, while its own upload goes on and lands, also after the
// box starts again.
TEST_F(SimBoxTransferDataTest, ATokenIsTheUploadOfTheFirstPathItWrote)
{
    const QString partials = QDir::cleanPath(box->storageRoot()) + QStringLiteral(".partial");
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "after a start" : "in the same run");
        const QByteArray token = given();
        ASSERT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/mine.bin"), "&offset=0&total=8" + token, "0123").status,
                  200);
        if (again) {
            const QString storage = box->storageRoot();
            box.reset();
            box = std::make_unique<kv::sim::SimBox>(storage);
            ASSERT_TRUE(box->start());
            box->setSourceToken(QStringLiteral("tok-1"));
        }
        EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/other.bin"), token).status, 409);
        EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/other.bin"), "&offset=0&total=4" + token, "wxyz",
                          "tok-1", proof("wxyz"))
                      .status,
                  409);
        EXPECT_FALSE(QFileInfo::exists(box->storageRoot() + QStringLiteral("/up/other.bin")));
        EXPECT_EQ(QDir(partials).entryList(QDir::Files | QDir::Hidden).size(), 1);
        EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/mine.bin"), "&offset=4&total=8" + token, "4567",
                          "tok-1", proof("01234567"))
                      .status,
                  200);
        EXPECT_EQ(stored(QStringLiteral("/up/mine.bin")), "01234567");
    }
}

// Partials nobody touched for a week are dropped as the box's port starts; others stay.
TEST_F(SimBoxTransferDataTest, StalePartialsAreDroppedAsThePortStarts)
{
    const QString partials = QDir::cleanPath(box->storageRoot()) + QStringLiteral(".partial");
    const auto listed = [&] { return QDir(partials).entryList(QDir::Files | QDir::Hidden); };
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/kept.bin"), "&offset=0&total=10" + uploadA, "01234").status,
              200);
    const QStringList first = listed();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/old.bin"), "&offset=0&total=10" + uploadB, "01234").status,
              200);
    QStringList found = listed();
    ASSERT_EQ(found.size(), 2);
    found.removeAll(first.first());
    const QString old = partials + u'/' + found.first();
    QFile aged(old);
    ASSERT_TRUE(aged.open(QIODevice::ReadWrite));
    ASSERT_TRUE(aged.setFileTime(QDateTime::currentDateTimeUtc().addDays(-8), QFileDevice::FileModificationTime));
    aged.close();
    box->leaveLocalNetwork();
    ASSERT_TRUE(box->rejoinLocalNetwork());
    EXPECT_EQ(listed(), first);
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/kept.bin"), uploadA).body, "5");
}

// A large file the box has not hashed yet is hashed on a worker: a small download beside it
// is answered whole while that hash is held, and the large one follows once it is let go.
TEST_F(SimBoxTransferDataTest, ALargeFileBeingHashedHoldsNoOtherTransfer)
{
    const QByteArray large(8 * 1024 * 1024, 'L');
    {
        QFile file(box->storageRoot() + QStringLiteral("/docs/large.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(large), large.size());
    }
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    box->state()->digestCache().setHashGate([held, reached](qint64 size) {
        if (size < 1024 * 1024)
            return;
        reached->store(true);
        // Held until let go; a hang guard, never a measure.
        for (int i = 0; i < 6000 && held->load(); ++i)
            QThread::msleep(5);
    });
    QTcpSocket largeOne;
    largeOne.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
    ASSERT_TRUE(largeOne.waitForConnected(3000));
    largeOne.write("GET /transfer/file?path=%2Fdocs%2Flarge.bin HTTP/1.1\r\nkid: tok-1\r\n\r\n");
    ASSERT_TRUE(largeOne.waitForBytesWritten(3000));
    for (int i = 0; i < 3000 && !reached->load(); ++i)
        QThread::msleep(5);
    ASSERT_TRUE(reached->load());
    // The small one, whole and proved, while the large one's hash is held.
    const Answer small = request("GET", "/transfer/file", QStringLiteral("/docs/a.bin"));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "0123456789");
    EXPECT_EQ(small.digest, SimFileDigest::of("0123456789"));
    EXPECT_TRUE(held->load());
    EXPECT_EQ(largeOne.bytesAvailable(), 0);
    held->store(false);
    QByteArray answer;
    while (answer.size() < large.size() && largeOne.waitForReadyRead(5000))
        answer += largeOne.readAll();
    box->state()->digestCache().setHashGate({});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(answer.endsWith(large));
    EXPECT_TRUE(answer.contains(SimFileDigest::field(SimFileDigest::of(large))));
}

// A partial taken up where its last request did not end has its head hashed once more, on a
// worker: a small download beside it is answered whole while that hash is held, and the
// upload goes on, and lands proved, once it is let go.
TEST_F(SimBoxTransferDataTest, ATakenUpPartialIsHashedOnAWorker)
{
    QByteArray whole(2 * 1024 * 1024 + 10, Qt::Uninitialized);
    for (qsizetype i = 0; i < whole.size(); ++i)
        whole[i] = char('a' + i % 26);
    const QByteArray total = "&total=" + QByteArray::number(whole.size());
    const qsizetype held = 2 * 1024 * 1024;
    const qsizetype resumed = held - 512 * 1024; // before the end of what the box holds
    ASSERT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/taken.bin"), "&offset=0" + total + uploadA,
                      whole.left(held)).body,
              QByteArray::number(held));
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<qint64>>(-1);
    box->state()->digestCache().setHashGate([release, reached](qint64 size) {
        if (size < 1024 * 1024)
            return; // the small download's own digest
        reached->store(size);
        // Held until let go; a hang guard, never a measure.
        for (int i = 0; i < 6000 && !release->load(); ++i)
            QThread::msleep(5);
    });
    QTcpSocket takeUp;
    takeUp.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
    ASSERT_TRUE(takeUp.waitForConnected(3000));
    const QByteArray rest = whole.mid(resumed);
    takeUp.write("PUT /transfer/file?path=%2Fup%2Ftaken.bin&offset=" + QByteArray::number(resumed) + total + uploadA
                 + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: tok-1\r\nContent-Length: " + QByteArray::number(rest.size())
                 + "\r\n\r\n" + rest);
    for (int i = 0; i < 3000 && reached->load() < 0; ++i) {
        takeUp.waitForBytesWritten(5);
        QThread::msleep(1);
    }
    ASSERT_EQ(reached->load(), resumed) << "the head of the partial taken up was not hashed on a worker";
    const Answer small = request("GET", "/transfer/file", QStringLiteral("/docs/a.bin"));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "0123456789");
    EXPECT_FALSE(release->load());
    EXPECT_EQ(takeUp.bytesAvailable(), 0);
    release->store(true);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && (takeUp.bytesToWrite() > 0 || takeUp.waitForReadyRead(5000))) {
        takeUp.waitForBytesWritten(5);
        answer += takeUp.readAll();
    }
    box->state()->digestCache().setHashGate({});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(40).constData();
    EXPECT_TRUE(answer.endsWith(QByteArray::number(whole.size()))) << answer.constData();
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/taken.bin"),
                      "&offset=" + QByteArray::number(whole.size()) + total + uploadA, {}, "tok-1", proof(whole))
                  .status,
              200);
    EXPECT_EQ(stored(QStringLiteral("/up/taken.bin")), whole);
}

// A strong validator says that the answer's digest proves that very version of the file. A file
// the box cannot hash as one version (written again each time it is read), or one a writer
// holds open part way through its bytes, is answered weak however long its times have stood
// still, so that its reader asks again; left alone, it is answered strong with its digest.
TEST_F(SimBoxTransferDataTest, AnAnswerIsStrongOnlyOverAVersionItsDigestProves)
{
    const QString path = box->storageRoot() + QStringLiteral("/docs/moving.bin");
    const QByteArray local = QFile::encodeName(path);
    const QByteArray content(70001, 'm');
    // Looked at on the hash's worker too, where no events are run; a hang guard, never a measure.
    auto settled = [&] {
        for (int i = 0; i < 5000 && !kv::test::isSettled(path); ++i)
            QThread::usleep(1000);
        return kv::test::isSettled(path);
    };
    auto writeAt = [&](int fd, const QByteArray &bytes, qint64 at) {
        return ::pwrite(fd, bytes.constData(), size_t(bytes.size()), at) == bytes.size();
    };
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Written again in place each time the box reads it whole, then left to settle by its
    // times before the box answers: no look of the box's hash saw one version.
    auto looks = std::make_shared<std::atomic<int>>(0);
    box->state()->digestCache().setHashGate([&, looks](qint64 size) {
        if (size != content.size() || looks->fetch_add(1) >= 3)
            return;
        const int fd = ::open(local.constData(), O_WRONLY | O_CLOEXEC);
        EXPECT_TRUE(writeAt(fd, content, 0));
        ::close(fd);
        EXPECT_TRUE(settled());
    });
    Answer answer = request("GET", "/transfer/file", QStringLiteral("/docs/moving.bin"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(looks->load(), 3);
    EXPECT_TRUE(answer.digest.isEmpty());
    EXPECT_TRUE(answer.tag.startsWith("W/")) << "answered " << answer.tag.constData() << " with no digest";
    box->state()->digestCache().setHashGate({});
    answer = request("GET", "/transfer/file", QStringLiteral("/docs/moving.bin"));
    EXPECT_FALSE(answer.tag.startsWith("W/")) << answer.tag.constData();
    EXPECT_EQ(answer.digest, SimFileDigest::of(content));

    // Cut and half written again, its writer held there past the clock's step; then let go.
    const QByteArray half = content.left(content.size() / 2);
    const int writer = ::open(local.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(writeAt(writer, half, 0));
    ASSERT_TRUE(settled());
    answer = request("GET", "/transfer/file", QStringLiteral("/docs/moving.bin"));
    EXPECT_EQ(answer.body, half);
    EXPECT_TRUE(answer.tag.startsWith("W/")) << "the half a held writer left answered " << answer.tag.constData();
    ::close(writer);
    answer = request("GET", "/transfer/file", QStringLiteral("/docs/moving.bin"));
    EXPECT_FALSE(answer.tag.startsWith("W/")) << answer.tag.constData();
    EXPECT_EQ(answer.digest, SimFileDigest::of(half));
}

TEST_F(SimBoxTransferDataTest, EverythingElseIsEchoed)
{
    for (const QByteArray &bytes : {QByteArray("hello private protocol"), QByteArray("GET /other HTTP/1.1\r\n\r\n"),
                                    QByteArray("\x00\x01GET /transfer/", 16)}) {
        EXPECT_EQ(exchangeRaw(bytes, bytes.size()), bytes);
    }
}

} // namespace
