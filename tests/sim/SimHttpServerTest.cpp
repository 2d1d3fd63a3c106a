/*
 * Drives the scripted HTTP server over loopback, kv-sim as a child process, and the choice of
 * local ports. The fixture starts a fresh server for each of its tests, with an echo route and a
 * prefix route; requests go through QNetworkAccessManager, or through raw sockets where the bytes
 * must be malformed, pipelined or abandoned. Handlers run on the server's own thread, so what they
 * share with a test needs a lock. The process tests wait for kv-sim's announcement before they
 * signal it, then judge how it exits.
 */
#include "sim/common/SimHttpServer.h"
#include "sim/common/SimPorts.h"
#include "tests/support/HeldOutputProcess.h"
#include "tests/support/Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>
#include <optional>
#include <sys/wait.h>

using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimHttpServer;

namespace {

// What a test needs of a QNetworkReply, copied out before that is deleted. A request that did not
// finish within the wait leaves the defaults, status 0 and NoError, so a check of the status tells
// it from an answer.
struct Reply
{
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// A null body makes a GET and a non-null one a POST, so an empty body that is to be posted must be
// given as "" and not as a default QByteArray.
Reply send(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &body = {}, int timeoutMs = 5000)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = body.isNull() ? manager.get(request) : manager.post(request, body);
    // The wait outlasts the request's own transfer timeout by two seconds, 7000 ms against 5000,
    // so that Qt's timeout ends the request first and its error can be read from the finished
    // reply.
    const bool finished = kv::test::waitUntil([&] { return reply->isFinished(); }, timeoutMs + 2000);
    Reply result;
    if (finished) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.error = reply->error();
    }
    reply->deleteLater();
    return result;
}

class SimHttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        ASSERT_NE(server.port(), 0);
        server.route("POST", QStringLiteral("/echo"), [](const kv::sim::HttpRequest &request) {
            return HttpResponse::json(request.body);
        });
        // The answer is the path itself, so a test can tell from a body which request it belongs
        // to.
        server.route("", QStringLiteral("/prefix/*"), [](const kv::sim::HttpRequest &request) {
            return HttpResponse::text(request.path.toUtf8());
        });
    }
    QUrl url(const QString &target) const { return QUrl(server.baseUrl() + target); }

    SimHttpServer server;
    QNetworkAccessManager manager;
};

TEST_F(SimHttpServerTest, RecordsEveryPartOfARequest)
{
    // The length is given because the body holds a zero byte: without it QByteArray would stop
    // there and keep 20 of the 22 bytes. Line ends, the zero and a byte that is not valid UTF-8
    // must come back unchanged.
    const QByteArray body("{\n    \"kid\": \"k\"\n}\r\n\x00\xff", 22);
    const Reply reply = send(manager, url(QStringLiteral("/echo?opt=get_list&x=%2F")), body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    const auto requests = server.requests(QStringLiteral("/echo"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    // The raw query keeps %2F as it was sent; decoding is left to query().
    EXPECT_EQ(requests[0].rawQuery, QStringLiteral("opt=get_list&x=%2F"));
    EXPECT_EQ(requests[0].query().queryItemValue(QStringLiteral("opt")), QStringLiteral("get_list"));
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, body);
}

TEST_F(SimHttpServerTest, PrefixRoutesAndUnknownPaths)
{
    EXPECT_EQ(send(manager, url(QStringLiteral("/prefix/a/b"))).body, "/prefix/a/b");
    EXPECT_EQ(send(manager, url(QStringLiteral("/nothing"))).status, 404);
}

TEST_F(SimHttpServerTest, ScriptsOverrideRoutesForAGivenNumberOfRequests)
{
    RouteScript once;
    once.response = HttpResponse::json("{\"code\":1}", 503);
    // The script is used up by the first request, so "a" gets the 503 and "b" reaches the
    // fixture's echo route again.
    once.times = 1;
    server.script(QStringLiteral("/echo"), once);
    EXPECT_EQ(send(manager, url(QStringLiteral("/echo")), "a").status, 503);
    EXPECT_EQ(send(manager, url(QStringLiteral("/echo")), "b").body, "b");
}

TEST_F(SimHttpServerTest, DelayHangCloseAndGarbage)
{
    RouteScript late;
    late.delayMs = 150;
    server.script(QStringLiteral("/late"), late);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(send(manager, url(QStringLiteral("/late"))).status, 200);
    // The bound lies 10 ms below the scripted 150 to leave room for timer rounding. The path has
    // no route: the script alone makes the answer, with status 200 by default.
    EXPECT_GE(clock.elapsed(), 140);

    RouteScript hang;
    hang.action = RouteScript::Action::Hang;
    server.script(QStringLiteral("/hang"), hang);
    // The server sends nothing, so the client's transfer timeout of 300 ms cancels the request,
    // which Qt reports as OperationCanceledError.
    EXPECT_EQ(send(manager, url(QStringLiteral("/hang")), {}, 300).error, QNetworkReply::OperationCanceledError);

    RouteScript close;
    close.action = RouteScript::Action::Close;
    server.script(QStringLiteral("/close"), close);
    // Which error Qt gives for a dropped connection or an unreadable answer is left open here and
    // below; the request just must not pass for a success.
    EXPECT_NE(send(manager, url(QStringLiteral("/close"))).error, QNetworkReply::NoError);

    RouteScript garbage;
    garbage.action = RouteScript::Action::Garbage;
    server.script(QStringLiteral("/garbage"), garbage);
    EXPECT_NE(send(manager, url(QStringLiteral("/garbage"))).error, QNetworkReply::NoError);
}

TEST_F(SimHttpServerTest, MalformedRequestsGetAnErrorNotACrash)
{
    const QList<QByteArray> cases = {
        "NONSENSE\r\n\r\n",
        "GET / HTTP/1.1\r\nno-colon-header\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    // Raw sockets are used because QNetworkAccessManager would not send such bytes. The status is
    // checked up to its first digit, so 400 and 413 would both do.
    for (const QByteArray &raw : cases) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(raw);
        ASSERT_TRUE(socket.waitForReadyRead(2000)) << raw.constData();
        EXPECT_TRUE(socket.readAll().startsWith("HTTP/1.1 4")) << raw.constData();
    }
    // A chunked body is put together.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    QByteArray answer;
    ASSERT_TRUE(kv::test::waitUntil([&] {
        // The answer may arrive in several pieces. Each short wait lets the socket read, and the
        // pieces are gathered until the two chunks, 3 and 2 bytes, show up joined at the end.
        socket.waitForReadyRead(50);
        answer += socket.readAll();
        return answer.endsWith("abcde");
    }));
}

TEST_F(SimHttpServerTest, StopsCleanlyAndFreesThePort)
{
    const quint16 port = server.port();
    server.stop();
    EXPECT_FALSE(server.isListening());
    SimHttpServer again;
    // Listening on the very same port number succeeds only if stop() has already given it up by
    // the time it returns.
    EXPECT_TRUE(again.start(QHostAddress::LocalHost, port));
}

TEST_F(SimHttpServerTest, ALaterAnswerLeavesTheListenerFreeAndKeepsItsConnectionInOrder)
{
    // Shared by the route's handler on the server's thread and the test's own, hence the mutex.
    // The shared pointer keeps it alive for as long as the route or a stored callback may still
    // use it.
    struct Held
    {
        QMutex mutex;
        QList<HttpResponse::Reply> replies;
    };
    const auto held = std::make_shared<Held>();
    server.route("GET", QStringLiteral("/later"), [held](const kv::sim::HttpRequest &) {
        return HttpResponse::later([held](HttpResponse::Reply reply) {
            QMutexLocker locker(&held->mutex);
            held->replies.append(std::move(reply));
        });
    });
    // An index not yet filled gives an empty Reply, which converts to false; the waits below use
    // that to see that a request has reached its handler. Copying the reply out under the lock
    // lets it be called without holding the mutex.
    const auto heldReply = [held](qsizetype index) -> HttpResponse::Reply {
        QMutexLocker locker(&held->mutex);
        return held->replies.value(index);
    };

    // A reply for a connection that has gone is dropped.
    {
        QTcpSocket gone;
        gone.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(gone.waitForConnected(5000));
        gone.write("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(kv::test::waitUntil([&] { return bool(heldReply(0)); }, 20000));
        ASSERT_EQ(server.openConnections(), 1);
        gone.abort();
    }
    // The server must have noticed the loss before the reply is made, or the answer could still
    // meet an open connection and the dropped case would go untested.
    ASSERT_TRUE(kv::test::waitUntil([&] { return server.openConnections() == 0; }, 20000));
    std::thread([reply = heldReply(0)] { reply(HttpResponse::text("nobody")); }).join();

    // One connection asks for the later answer and, pipelined behind it, for another.
    QTcpSocket pipelined;
    pipelined.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(pipelined.waitForConnected(5000));
    // The second request asks for the connection to be closed. That ends the reading loop below,
    // and it can happen only after both answers, as the first is held back until the reply is
    // called.
    pipelined.write("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                    "GET /prefix/next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Index 1, since the reply of the abandoned connection still holds index 0.
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(heldReply(1)); }, 20000));
    // Meanwhile the listener answers others.
    EXPECT_EQ(send(manager, url(QStringLiteral("/prefix/other"))).body, "/prefix/other");

    // The answer comes from another thread; a second reply is ignored.
    std::thread([reply = heldReply(1)] {
        reply(HttpResponse::text("late"));
        reply(HttpResponse::text("twice"));
    }).join();
    QByteArray answers;
    ASSERT_TRUE(kv::test::waitUntil(
        [&] {
            pipelined.waitForReadyRead(50);
            answers += pipelined.readAll();
            return pipelined.state() != QAbstractSocket::ConnectedState;
        },
        20000));
    answers += pipelined.readAll();
    // Searching for the blank line together with the body finds the start of each answer's body
    // and not a chance match in a header. Comparing the two positions then proves the order of the
    // answers.
    const qsizetype late = answers.indexOf("\r\n\r\nlate");
    const qsizetype next = answers.indexOf("\r\n\r\n/prefix/next");
    EXPECT_GE(late, 0) << answers.constData();
    EXPECT_GT(next, late) << answers.constData();
    EXPECT_FALSE(answers.contains("twice"));

    EXPECT_EQ(send(manager, url(QStringLiteral("/prefix/after"))).body, "/prefix/after");
}

// Posts each body to /echo on one connection, all written at once; answers how many came
// back 200 with their own body.
int echoPipelined(quint16 port, const QList<QByteArray> &bodies)
{
    // A failed connect gives 0 and a wait that runs out gives -1; a connection that closes early
    // gives the number matched until then. Callers therefore compare the result with the full
    // count.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    for (const QByteArray &body : bodies)
        socket.write("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    int echoed = 0;
    QByteArray pending;
    const bool all = kv::test::waitUntil(
        [&] {
            socket.waitForReadyRead(50);
            pending += socket.readAll();
            // One read may bring several answers or part of one. Whole answers are taken off the
            // front of the buffer, and a partial one stays there until more bytes arrive.
            for (;;) {
                const qsizetype headEnd = pending.indexOf("\r\n\r\n");
                if (headEnd < 0)
                    break;
                const QByteArray head = pending.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                if (pending.size() < headEnd + 4 + length)
                    break;
                // The next expected body is bodies[echoed]. A wrong answer does not move that
                // index on, so the answers after it are held against the same body and the count
                // falls short.
                if (head.startsWith("http/1.1 200") && pending.mid(headEnd + 4, length) == bodies.value(echoed))
                    ++echoed;
                pending.remove(0, headEnd + 4 + length);
            }
            return echoed == bodies.size() || socket.state() != QAbstractSocket::ConnectedState;
        },
        60000);
    return all ? echoed : -1;
}

// A server that runs for long keeps only the latest requests and answers, within its bounds
// in count and bytes, the latest always whole, however many came.
TEST_F(SimHttpServerTest, KeepsOnlyTheLatestRequestsWithinItsBounds)
{
    struct Case
    {
        const char *what;
        int count;
        qsizetype bodyBytes;
    };
    // The first case overruns the bound in count by 900 requests. In the last, a single body is 1
    // MiB over the bound in bytes, which shows that the latest request is kept whole even when it
    // alone exceeds it.
    const Case cases[] = {
        {"many small requests", int(SimHttpServer::kKeptRequests) + 900, 16},
        {"large bodies", 40, 1024 * 1024},
        {"one body larger than every bound", 2, SimHttpServer::kKeptRequestBytes + 1024 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        QList<QByteArray> bodies;
        for (int i = 0; i < c.count; ++i) {
            // Number, dot and filling come to exactly bodyBytes, so no two bodies are alike:
            // request 27 of the small ones is "27." and thirteen times 'b'.
            QByteArray body = QByteArray::number(i) + '.';
            body += QByteArray(c.bodyBytes - body.size(), char('a' + i % 26));
            bodies.append(body);
        }
        ASSERT_EQ(echoPipelined(server.port(), bodies), c.count);
        // The count includes requests already dropped from the record: in the first case it is 900
        // more than may be kept.
        EXPECT_TRUE(server.waitForRequests(c.count, 0));

        const QList<kv::sim::HttpRequest> kept = server.requests();
        ASSERT_FALSE(kept.isEmpty());
        EXPECT_LE(kept.size(), SimHttpServer::kKeptRequests);
        qsizetype keptBodies = 0;
        for (const auto &request : kept)
            keptBodies += request.body.size();
        // The bound in bytes yields to the latest request, so it is checked only when more than
        // one was kept.
        if (kept.size() > 1) {
            EXPECT_LE(keptBodies, SimHttpServer::kKeptRequestBytes);
        }
        // The latest ones, in order, each whole.
        const qsizetype first = c.count - kept.size();
        for (qsizetype i = 0; i < kept.size(); ++i) {
            if (kept[i].body != bodies[first + i]) {
                ADD_FAILURE() << "kept request " << i << " is not request " << first + i << " whole";
                break;
            }
        }
        EXPECT_LE(server.sentBodies().size(), SimHttpServer::kKeptRequests);
        EXPECT_EQ(server.sentBodies().constLast().bytes, c.bodyBytes);
    }
}

TEST(KvSimProcess, StartsOnFreePortsAnswersAndStopsOnSignal)
{
    QProcess sim;
    sim.setProgram(QStringLiteral(KV_SIM_BINARY));
    sim.start();
    ASSERT_TRUE(sim.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(kv::test::waitUntil([&] {
        sim.waitForReadyRead(50);
        out += sim.readAllStandardOutput();
        return out.contains("ready\n");
    }, 10000)) << out.constData();
    // The ports are free ones picked at each start, so the address has to be taken from the
    // announcement. A 404 from it is enough to prove that something answers HTTP there.
    const QRegularExpression cloud(QStringLiteral("cloud (http://127\\.0\\.0\\.1:\\d+)"));
    const auto match = cloud.match(QString::fromUtf8(out));
    ASSERT_TRUE(match.hasMatch()) << out.constData();

    QNetworkAccessManager manager;
    EXPECT_EQ(send(manager, QUrl(match.captured(1) + QStringLiteral("/no-such-route"))).status, 404);

    ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
    ASSERT_TRUE(sim.waitForFinished(5000));
    // NormalExit rules out death by the signal itself: SIGTERM was handled, and the process went
    // on to print "stopped" and return 0.
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 0);
    out += sim.readAllStandardOutput();
    EXPECT_TRUE(out.contains("stopped"));
}

// Whoever started kv-sim may stop it the moment it says where it listens. The announcement
// is held in its pipe until the test reads it; at that moment the handlers must be there,
// and a SIGTERM sent then ends it as its handler does, never by the signal's default.
TEST(KvSimProcess, HandlesSignalsFromItsFirstWordOn)
{
    kv::test::HeldOutputProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(KV_SIM_BINARY), {}, QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(sim.waitUntilBlockedWriting()) << sim.output().constData();
    EXPECT_TRUE(sim.catches(SIGTERM));
    EXPECT_TRUE(sim.catches(SIGINT));
    ::kill(sim.pid(), SIGTERM);
    const std::optional<int> status = sim.waitForExit();
    ASSERT_TRUE(status) << sim.output().constData();
    // The exit code can be read from a wait status only when the process exited by itself, so this
    // has to come before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(sim.output().contains("ready\n")) << sim.output().constData();
    EXPECT_TRUE(sim.output().contains("stopped\n")) << sim.output().constData();
}

// kv-sim lays its settings files over each other as the client lays its own: the copy built in,
// the file beside it, and the one named (--config, else KV_CONFIG) last, key by key. A named
// file of a few keys starts it with the shipped application; a key the named file gives
// replaces the shipped one's, even an empty id; a named file that cannot be read stops it.
TEST(KvSimProcess, LaysANamedSettingsFileOverTheShippedOne)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // few.conf has no [app] section and key.conf no id, so a start with either shows that the
    // missing keys came from a layer below. no-id.conf gives the id as empty, which must replace
    // the shipped one and stop the start.
    ASSERT_TRUE(write(QStringLiteral("few.conf"), "[world]\nemptyBox=true\n[flutter]\nsocket=kv-few-keys\n"));
    ASSERT_TRUE(write(QStringLiteral("key.conf"), "[app]\nkey=a-key-of-my-own\n"));
    ASSERT_TRUE(write(QStringLiteral("no-id.conf"), "[app]\nid=\n"));
    const QString missing = folder.filePath(QStringLiteral("missing.conf"));
    struct Case
    {
        const char *name;
        QString environment; // KV_CONFIG; empty: unset
        QString config;      // --config; empty: not given
        bool ready;
        QString said; // on the error stream when it stops
    };
    // Where both are given, KV_CONFIG names the file that would stop the start, so becoming ready
    // proves that --config took its place and was not laid over it.
    const QList<Case> cases{
        {"KV_CONFIG of a few keys", folder.filePath(QStringLiteral("few.conf")), {}, true, {}},
        {"--config of a few keys", {}, folder.filePath(QStringLiteral("few.conf")), true, {}},
        {"the application's key only", folder.filePath(QStringLiteral("key.conf")), {}, true, {}},
        {"--config in the place of KV_CONFIG", folder.filePath(QStringLiteral("no-id.conf")),
         folder.filePath(QStringLiteral("few.conf")), true, {}},
        {"no named file", {}, {}, true, {}},
        {"an empty id named", folder.filePath(QStringLiteral("no-id.conf")), {}, false,
         QStringLiteral("no application id and key")},
        {"a missing file named by KV_CONFIG", missing, {}, false, missing},
        {"a missing file named by --config", {}, missing, false, missing},
        {"a folder named", {}, folder.path(), false, folder.path()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A KV_CONFIG set in the shell that runs the tests would otherwise reach the cases that
        // expect none.
        environment.remove(QStringLiteral("KV_CONFIG"));
        if (!c.environment.isEmpty())
            environment.insert(QStringLiteral("KV_CONFIG"), c.environment);
        QProcess sim;
        sim.setProcessEnvironment(environment);
        sim.setProgram(QStringLiteral(KV_SIM_BINARY));
        if (!c.config.isEmpty())
            sim.setArguments({QStringLiteral("--config"), c.config});
        sim.start();
        ASSERT_TRUE(sim.waitForStarted(30000));
        QByteArray out;
        // Either outcome ends the wait: the announcement of a good start, or the exit of a refused
        // one. A process still running afterwards is told to stop, so that both kinds have an exit
        // code to compare, 0 or 1.
        const bool ended = kv::test::waitUntil([&] {
            sim.waitForReadyRead(50);
            out += sim.readAllStandardOutput();
            return out.contains("ready\n") || sim.state() == QProcess::NotRunning;
        });
        ASSERT_TRUE(ended) << out.constData();
        if (sim.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
            ASSERT_TRUE(sim.waitForFinished(30000));
        }
        const QByteArray errors = sim.readAllStandardError();
        EXPECT_EQ(out.contains("ready\n"), c.ready) << out.constData() << errors.constData();
        EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim.exitCode(), c.ready ? 0 : 1) << errors.constData();
        if (!c.said.isEmpty()) {
            EXPECT_TRUE(QString::fromUtf8(errors).contains(c.said)) << errors.constData();
        }
    }
}

// A world's ports are chosen where no connection's local end is handed out: between the look
// and the bind, another test's connection could otherwise take one of them.
TEST(SimPorts, ARunLiesOutsideTheSystemsEphemeralPorts)
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    ASSERT_TRUE(range.open(QIODevice::ReadOnly));
    // The file holds two numbers separated by a tab; simplified() turns that into one space and
    // drops the line end, so "32768\t60999\n" splits into exactly two fields.
    const QList<QByteArray> fields = range.readAll().simplified().split(' ');
    ASSERT_EQ(fields.size(), 2);
    const int low = fields[0].toInt();
    const int high = fields[1].toInt();
    for (const int count : {1, 12, 13}) {
        SCOPED_TRACE(count);
        const auto [first, end] = kv::sim::localPortRunRange(count);
        EXPECT_LT(first, end);
        // A run takes count ports from its base on, so its far end has to clear the range too.
        // With 13 ports and a range that starts at 32768, end may be at most 32755.
        EXPECT_TRUE(end + count - 1 < low || first > high) << first << ".." << end + count - 1;
        // Twenty picks, since the base may differ from one to the next. 0 would mean that no run
        // was found, and each whole run, base to base + count - 1, is checked.
        for (int i = 0; i < 20; ++i) {
            const int base = kv::sim::freeLocalPortRun(count);
            ASSERT_NE(base, 0);
            EXPECT_TRUE(base + count - 1 < low || base > high) << base;
        }
    }
}

} // namespace
