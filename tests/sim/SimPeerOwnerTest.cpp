// Who owns the other end of a loopback connection, as the kernel says, and the world's
// listeners closing out every account but their own user's.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/common/SimHttpServer.h"
#include "sim/common/SimPeerOwner.h"
#include "sim/transfer/SimTransferSocket.h"
#include "sim/tunnel/SimPortForward.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <algorithm>
#include <chrono>
#include <future>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kv::sim::SimPeerOwner;

// A connection made and accepted on `address`: the accepted end's descriptor and ends.
struct Connection
{
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> accepted;

    bool open(const QHostAddress &address)
    {
        if (!server.listen(address, 0))
            return false;
        client.connectToHost(address, server.serverPort());
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        accepted.reset(server.nextPendingConnection());
        return accepted != nullptr;
    }
};

TEST(SimPeerOwner, TheKernelNamesThisUserAsThePeerOfALoopbackConnection)
{
    struct Way
    {
        const char *name;
        std::function<std::optional<uid_t>(const SimPeerOwner::Ends &)> ask;
    };
    const Way ways[] = {
        {"socket diagnostics", &SimPeerOwner::ownerBySocketDiagnostics},
        {"proc tables", &SimPeerOwner::ownerByProcTables},
        {"either", &SimPeerOwner::ownerOf},
    };
    int families = 0;
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QStringLiteral("127.0.0.2")),
                                        QHostAddress(QHostAddress::LocalHostIPv6)}) {
        Connection connection;
        if (!connection.open(address)) {
            // Some machines have no IPv6 loopback; IPv4 must work.
            ASSERT_EQ(address.protocol(), QAbstractSocket::IPv6Protocol) << address.toString().toStdString();
            continue;
        }
        ++families;
        const auto ends = SimPeerOwner::endsOf(connection.accepted->socketDescriptor());
        ASSERT_TRUE(ends.has_value());
        EXPECT_EQ(ends->local, address);
        EXPECT_EQ(ends->localPort, connection.server.serverPort());
        EXPECT_EQ(ends->peerPort, connection.client.localPort());
        for (const Way &way : ways) {
            SCOPED_TRACE(std::string(way.name) + " on " + address.toString().toStdString());
            EXPECT_EQ(way.ask(*ends), std::optional<uid_t>(::geteuid()));
            // The same ends turned round name the accepting socket, also this user's; ends no
            // socket has name nobody.
            SimPeerOwner::Ends gone = *ends;
            gone.peerPort = connection.client.localPort() == 1 ? 2 : 1;
            EXPECT_FALSE(way.ask(gone).has_value());
        }
    }
    EXPECT_GE(families, 2);
    // A descriptor that is no TCP connection has no ends.
    EXPECT_FALSE(SimPeerOwner::endsOf(-1).has_value());
}

// On a machine with many sockets the proc tables run far past what one buffered read of
// them brings, and the rows of a connection may lie anywhere in them: every one is found.
TEST(SimPeerOwner, TheProcTablesAreReadToTheirEnd)
{
    constexpr int kConnections = 5000; // 10,000 rows, some megabytes of table
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = 2 * kConnections + 200;
    if (files.rlim_cur < wanted) {
        if (files.rlim_max < wanted)
            GTEST_SKIP() << "this account may not open " << wanted << " descriptors";
        rlimit raised = files;
        raised.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> sockets;
    const auto closeAll = qScopeGuard([&sockets, files] {
        // Reset rather than closed in turn: no connection is left waiting out its close.
        const linger reset{1, 0};
        for (const int fd : sockets) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &files);
    });
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockets.push_back(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    std::vector<int> accepted;
    for (int i = 0; i < kConnections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockets.push_back(client);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        sockets.push_back(server);
        accepted.push_back(server);
    }
    for (int i = 0; i < kConnections; i += kConnections / 20) {
        const auto ends = SimPeerOwner::endsOf(accepted[i]);
        ASSERT_TRUE(ends.has_value());
        EXPECT_EQ(SimPeerOwner::ownerByProcTables(*ends), std::optional<uid_t>(::geteuid())) << "connection " << i;
    }
}

// An IPv6 socket may reach an IPv4 listener through a v4-mapped address (a dual-stack
// client asked for "::ffff:127.0.0.1"); the kernel then keeps the peer as an IPv6 socket
// while the accepted end is plain IPv4, and the peer is still this user's.
TEST(SimPeerOwner, AnIpv6PeerOnAV4MappedAddressIsNamedToo)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        GTEST_SKIP() << "no IPv6 sockets on this machine";
    const int no = 0;
    ::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(server.serverPort());
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &target.sin6_addr), 1);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0;
    const int connectError = errno;
    if (!connected) {
        ::close(client);
        FAIL() << "connect: " << std::strerror(connectError);
    }
    ASSERT_TRUE(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    ASSERT_NE(accepted, nullptr);
    const auto ends = SimPeerOwner::endsOf(accepted->socketDescriptor());
    ASSERT_TRUE(ends.has_value());
    EXPECT_EQ(ends->local, QHostAddress(QHostAddress::LocalHost));
    for (const auto &[name, ask] : {std::pair<const char *, std::optional<uid_t> (*)(const SimPeerOwner::Ends &)>{
                                        "socket diagnostics", &SimPeerOwner::ownerBySocketDiagnostics},
                                    {"proc tables", &SimPeerOwner::ownerByProcTables},
                                    {"either", &SimPeerOwner::ownerOf}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ask(*ends), std::optional<uid_t>(::geteuid()));
    }
    ::close(client);
}

// What reached the log from the world's threads, and which of it as warnings.
QMutex g_logMutex;
QStringList g_log;
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&g_logMutex);
        g_log.append(message);
        if (type != QtDebugMsg && type != QtInfoMsg)
            g_warnings.append(message);
    }
    if (g_previous)
        g_previous(type, context, message);
}

// One listener of the world and what a connector sends it and first gets back.
struct Listener
{
    const char *name;
    quint16 port = 0;
    QByteArray send;
    QByteArray answerStart;
};

// Runs a tiny connector (bash's /dev/tcp) as nobody or as this user against the port: the
// first bytes it got back.
QByteArray connectAs(const QString &setpriv, bool asNobody, const Listener &listener)
{
    const QString script = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3; printf '%b' \"$2\" >&3; "
                                          "head -c %1 <&3")
                               .arg(listener.answerStart.size());
    QStringList arguments{QStringLiteral("60"), QStringLiteral("/bin/bash"), QStringLiteral("-c"), script,
                          QStringLiteral("connector"), QString::number(listener.port),
                          QString::fromLatin1(listener.send).replace(QStringLiteral("\r\n"), QStringLiteral("\\r\\n"))};
    QProcess connector;
    if (asNobody) {
        arguments.prepend(QStringLiteral("/usr/bin/timeout"));
        connector.start(setpriv, QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                             QStringLiteral("--clear-groups"), QStringLiteral("--")}
                                     + arguments);
    } else {
        connector.start(QStringLiteral("/usr/bin/timeout"), arguments);
    }
    if (!connector.waitForFinished(90000))
        return "(the connector hung)";
    return connector.readAllStandardOutput();
}

TEST(SimPeerOwner, AnotherAccountIsClosedOutOfEveryListener)
{
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty() || !::getpwnam("nobody")) {
        if (ci)
            FAIL() << "another user id is needed: run as root with setpriv and the user nobody";
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run a second user id";
    }
    struct Restore
    {
        ~Restore()
        {
            SimPeerOwner::setOwnUserOnly(true);
            SimPeerOwner::setRefusalClock({});
        }
    } restore;
    SimPeerOwner::setOwnUserOnly(true);
    // A clock that stands still and a fresh memory: each listener's one refusal is said.
    SimPeerOwner::setRefusalClock([] { return qint64(0); });

    kv::sim::SimHttpServer http;
    http.route("GET", QStringLiteral("/hello"), [](const kv::sim::HttpRequest &) {
        return kv::sim::HttpResponse::text("hello");
    });
    ASSERT_TRUE(http.start());
    kv::sim::SimBoxPrivatePort privatePort;
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
    kv::sim::SimTransferSocket socket;
    ASSERT_TRUE(socket.start(0));
    kv::sim::SimPortForward forward;
    const std::vector<quint16> forwarded = forward.start({{QHostAddress::LocalHost, privatePort.port()}}, -1);
    ASSERT_EQ(forwarded.size(), 1u);

    const QByteArray get = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const Listener listeners[] = {
        {"HTTP", http.port(), get, "HTTP/1.1 200"},
        {"private port", privatePort.port(), "ping\n", "ping"},
        // A page's handshake is refused with 403 once it is read: only the owner gets that far.
        {"WebSocket", socket.port(),
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(socket.port()) + "\r\nOrigin: http://x\r\n\r\n",
         "HTTP/1.1 403"},
        {"port forward", forwarded.front(), "pong\n", "pong"},
    };

    {
        QMutexLocker locker(&g_logMutex);
        g_log.clear();
        g_warnings.clear();
    }
    g_previous = qInstallMessageHandler(keepLog);
    for (const Listener &listener : listeners) {
        SCOPED_TRACE(listener.name);
        EXPECT_EQ(connectAs(setpriv, false, listener), listener.answerStart);
        EXPECT_EQ(connectAs(setpriv, true, listener), QByteArray());
    }
    qInstallMessageHandler(g_previous);
    EXPECT_EQ(http.requests(QStringLiteral("/hello")).size(), 1);
    {
        // Each refusal is logged with the other account's user id, and nothing it sent.
        QMutexLocker locker(&g_logMutex);
        const QString uid = QString::number(::getpwnam("nobody")->pw_uid);
        int refusals = 0;
        for (const QString &line : std::as_const(g_log)) {
            if (!line.contains(QStringLiteral("closed a connection")))
                continue;
            ++refusals;
            EXPECT_TRUE(line.contains(QStringLiteral("user id ") + uid)) << line.toStdString();
            EXPECT_FALSE(line.contains(QStringLiteral("ping")) || line.contains(QStringLiteral("hello")));
        }
        EXPECT_GE(refusals, int(std::size(listeners)));
    }

    // Told to serve every account, as kv-sim --any-user is, the listeners answer the other
    // account too.
    SimPeerOwner::setOwnUserOnly(false);
    for (const Listener &listener : listeners) {
        SCOPED_TRACE(listener.name);
        EXPECT_EQ(connectAs(setpriv, true, listener), listener.answerStart);
    }
}

// Another account as root's tests need it: setpriv, the user nobody, and root to switch to it.
// The reason it cannot run, or none.
std::optional<QString> secondUserMissing()
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()
        || !::getpwnam("nobody"))
        return QStringLiteral("needs root, setpriv and the user nobody to run a second user id");
    return std::nullopt;
}

#define KV_NEED_SECOND_USER()                                                                                          \
    if (const auto missing = secondUserMissing()) {                                                                    \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                       \
            FAIL() << "another user id is needed: run as root with setpriv and the user nobody";                      \
        GTEST_SKIP() << missing->toStdString();                                                                        \
    }

// Runs a bash script as nobody with the arguments; what it printed, and in `errors` what it
// printed as errors.
QByteArray runAsNobody(const QString &script, const QStringList &arguments, QByteArray *errors = nullptr)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                  QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("/usr/bin/timeout"),
                              QStringLiteral("120"), QStringLiteral("/bin/bash"), QStringLiteral("-c"), script,
                              QStringLiteral("connector")}
                      + arguments);
    if (!process.waitForFinished(150000))
        return "(the connector hung)";
    if (errors)
        *errors = process.readAllStandardError();
    return process.readAllStandardOutput();
}

// The lines the log got since it was cleared that hold `text`; only its warnings when asked.
QStringList linesWith(const QString &text, bool warningsOnly = false)
{
    QMutexLocker locker(&g_logMutex);
    QStringList lines;
    for (const QString &line : std::as_const(warningsOnly ? g_warnings : g_log)) {
        if (line.contains(text))
            lines.append(line);
    }
    return lines;
}

// The refusal lines the log got since it was cleared.
QStringList refusalLines()
{
    return linesWith(QStringLiteral("closed a connection"));
}

// Keeps what reaches the log while it lives.
struct KeptLog
{
    KeptLog()
    {
        {
            QMutexLocker locker(&g_logMutex);
            g_log.clear();
            g_warnings.clear();
        }
        g_previous = qInstallMessageHandler(keepLog);
    }
    ~KeptLog() { qInstallMessageHandler(g_previous); }
};

// A listener on a free loopback port taking `backlog` connections, its port put in `port`; -1
// when none can be made.
int loopbackListener(int backlog, quint16 *port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, backlog) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// A connection whose other end was closed before it was accepted: the kernel still knows the
// peer's socket, orphaned, with no inode and as root's. A world that runs as root must not
// take that for its own user: whoever it was may have sent a whole request before closing.
// Nobody is left to be refused, though: it is said as information, never as a warning.
TEST(SimPeerOwner, APeerClosedBeforeTheAcceptIsNotTheOwnUser)
{
    KV_NEED_SECOND_USER();
    const QString sendAndClose = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3; printf 'add\\n' >&3; "
                                                "exec 3>&-; echo sent");
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    SimPeerOwner::setRefusalClock([] { return qint64(0); });

    // Asked directly, neither way names an owner.
    {
        quint16 port = 0;
        const int listener = loopbackListener(8, &port);
        ASSERT_GE(listener, 0);
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        // The accept waits until the connector has exited, its end closed.
        ASSERT_EQ(runAsNobody(sendAndClose, {QString::number(port)}), QByteArray("sent\n"));
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const auto closeAccepted = qScopeGuard([accepted] { ::close(accepted); });
        const auto ends = SimPeerOwner::endsOf(accepted);
        ASSERT_TRUE(ends.has_value());
        for (const auto &[name, ask] : {std::pair<const char *, std::optional<uid_t> (*)(const SimPeerOwner::Ends &)>{
                                            "socket diagnostics", &SimPeerOwner::ownerBySocketDiagnostics},
                                        {"proc tables", &SimPeerOwner::ownerByProcTables},
                                        {"either", &SimPeerOwner::ownerOf}}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ask(*ends), std::nullopt);
        }
    }

    // A listener of the world whose accept was held until then closes it unread.
    kv::sim::SimOwnUserTcpServer server("test listener");
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    server.pauseAccepting();
    ASSERT_EQ(runAsNobody(sendAndClose, {QString::number(server.serverPort())}), QByteArray("sent\n"));
    const KeptLog kept;
    server.resumeAccepting();
    // Returns once the waiting connection has been taken from the kernel and looked at.
    ASSERT_TRUE(server.waitForNewConnection(10000));
    EXPECT_FALSE(server.hasPendingConnections());
    EXPECT_EQ(linesWith(QStringLiteral("test listener"), true).join(u'\n').toStdString(), "");
    const QStringList dropped = linesWith(QStringLiteral("dropped unread a connection its peer had already closed"));
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_TRUE(dropped.front().contains(QStringLiteral("on port %1").arg(server.serverPort())))
        << dropped.front().toStdString();
}

// A blocking connect to 127.0.0.1 on `port` whose descriptor the caller closes; -1 when it
// was not made.
int connectedTo(quint16 port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// The user's own side gives requests up before the world has looked at them (a cancelled
// request, a probe out of patience): by then the kernel names no owner of their sockets, so
// none is served, but nobody was refused either. No warning; one line of information a
// minute, with the listener's port even for a connection reset before its accept.
TEST(SimPeerOwner, ConnectionsTheUsersSideGaveUpOnAreDroppedWithoutAWarning)
{
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    const struct
    {
        const char *name;
        QByteArray sent;
        bool reset;
    } cases[] = {
        {"closed", {}, false},
        {"closed after a request", "ping\n", false},
        {"reset", {}, true},
        {"reset after a request", "ping\n", true},
    };
    for (const auto &givenUp : cases) {
        SCOPED_TRACE(givenUp.name);
        SimPeerOwner::setRefusalClock([] { return qint64(0); });
        kv::sim::SimOwnUserTcpServer server("test listener");
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        server.pauseAccepting();
        for (int i = 0; i < 3; ++i) {
            const int client = connectedTo(server.serverPort());
            ASSERT_GE(client, 0) << std::strerror(errno);
            if (!givenUp.sent.isEmpty()) {
                ASSERT_EQ(::send(client, givenUp.sent.constData(), size_t(givenUp.sent.size()), MSG_NOSIGNAL),
                          ssize_t(givenUp.sent.size()));
            }
            if (givenUp.reset) {
                const linger reset{1, 0};
                ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
            }
            ::close(client);
        }
        const KeptLog kept;
        server.resumeAccepting();
        ASSERT_TRUE(server.waitForNewConnection(10000));
        EXPECT_FALSE(server.hasPendingConnections());
        EXPECT_EQ(linesWith(QStringLiteral("test listener"), true).join(u'\n').toStdString(), "");
        const QStringList dropped = linesWith(QStringLiteral("dropped unread a connection"));
        ASSERT_EQ(dropped.size(), 1) << linesWith(QStringLiteral("test listener")).join(u'\n').toStdString();
        EXPECT_TRUE(dropped.front().contains(QStringLiteral("test listener on port %1 ").arg(server.serverPort())))
            << dropped.front().toStdString();
    }
}

// A connection whose owner the kernel does not name while its peer may still be there (here
// one that is no TCP connection at all, so it has no ends to ask about) is never served, and
// is said as a refusal, with the listener's port, whether its peer has gone since or not.
TEST(SimPeerOwner, AConnectionWithoutAnOwnerToNameIsRefusedWithTheListenersPort)
{
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    // A listener that blocks: nothing behind the first connection is taken off it.
    quint16 port = 0;
    const int listener = loopbackListener(8, &port);
    ASSERT_GE(listener, 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });

    for (const bool peerGone : {false, true}) {
        SCOPED_TRACE(peerGone ? "peer gone" : "peer there");
        SimPeerOwner::setRefusalClock([] { return qint64(0); });
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const auto closePeer = qScopeGuard([&pair] {
            if (pair[1] >= 0)
                ::close(pair[1]);
        });
        if (peerGone) {
            ::close(pair[1]);
            pair[1] = -1;
        }
        const KeptLog kept;
        int taken = 0;
        EXPECT_EQ(SimPeerOwner::admitWaiting(pair[0], listener, 8, "test listener", &taken), QList<qintptr>());
        EXPECT_EQ(taken, 1);
        const QStringList refusals = linesWith(QStringLiteral("test listener"), true);
        ASSERT_EQ(refusals.size(), 1);
        EXPECT_TRUE(refusals.front().contains(
            QStringLiteral("test listener on port %1 closed a connection whose user the kernel does not name").arg(port)))
            << refusals.front().toStdString();
    }
}

// Another account opening connections as fast as it can grows the log by a line a minute per
// listener, each line with the number closed since the last; the world still answers its user.
TEST(SimPeerOwner, AFloodFromAnotherAccountIsOneLineAMinute)
{
    KV_NEED_SECOND_USER();
    std::atomic<qint64> now{0};
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    SimPeerOwner::setRefusalClock([&now] { return now.load(); });

    kv::sim::SimHttpServer http;
    http.route("GET", QStringLiteral("/hello"), [](const kv::sim::HttpRequest &) {
        return kv::sim::HttpResponse::text("hello");
    });
    ASSERT_TRUE(http.start());
    // The own user's request is answered only after every connection that came before it was
    // looked at: the listener takes them in the order they came.
    const auto ownRequestAnswered = [&http] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, http.port());
        if (!socket.waitForConnected(10000))
            return false;
        socket.write("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (!answer.contains("hello") && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        return answer.startsWith("HTTP/1.1 200");
    };
    // Each connection is held until the world closes it, so the kernel always names its owner
    // (one closed before the accept counts as an account of its own, the unnamed one).
    const QString flood = QStringLiteral("n=0; for i in $(seq $2); do "
                                         "if exec 3<>/dev/tcp/127.0.0.1/$1; then n=$((n+1)); "
                                         "read -r -t 10 -n 1 x <&3; exec 3>&-; fi; done; echo $n");
    constexpr int kConnections = 300;

    const KeptLog kept;
    QByteArray connectorErrors;
    const int first =
        runAsNobody(flood, {QString::number(http.port()), QString::number(kConnections)}, &connectorErrors).trimmed().toInt();
    ASSERT_GT(first, 1);
    ASSERT_TRUE(ownRequestAnswered());
    QStringList refusals = refusalLines();
    ASSERT_EQ(refusals.size(), 1) << refusals.join(u'\n').left(2000).toStdString();
    EXPECT_TRUE(refusals.front().contains(QStringLiteral("user id ") + QString::number(::getpwnam("nobody")->pw_uid)));
    EXPECT_FALSE(refusals.front().contains(QStringLiteral("more of its connections")));

    // A minute on, the next one is said again, with the count of those unsaid.
    now.store(kv::sim::SimRefusalLog::kPeriodMs);
    const int second = runAsNobody(flood, {QString::number(http.port()), QStringLiteral("1")}).trimmed().toInt();
    ASSERT_EQ(second, 1);
    ASSERT_TRUE(ownRequestAnswered());
    refusals = refusalLines();
    ASSERT_EQ(refusals.size(), 2);
    // The world counts every connection that reached it. On a busy machine the world can
    // close one before the connector's connect has returned, which then fails with a reset
    // and is not counted there: the count lies between the connector's own and all it tried.
    const QRegularExpressionMatch unsaid =
        QRegularExpression(QStringLiteral("\\((\\d+) more of its connections were closed since the last such line\\)"))
            .match(refusals.back());
    ASSERT_TRUE(unsaid.hasMatch()) << refusals.back().toStdString();
    const int count = unsaid.captured(1).toInt();
    EXPECT_GE(count, first - 1) << connectorErrors.toStdString();
    EXPECT_LE(count, kConnections - 1) << connectorErrors.toStdString();
}

// Connections of another account: a child of this process that has become the user nobody
// opens `count` connections to 127.0.0.1 on a port all at once, never waiting for an accept,
// says how many the kernel completed, holds them until told to go on, then says how many the
// listener closed without sending a byte. The child makes only system calls on memory set
// aside before the fork, as a child of a process with threads must.
class NobodysConnections
{
public:
    NobodysConnections(quint16 port, int count)
        : m_sockets(size_t(count), -1)
        , m_polls(size_t(count))
        , m_seen(size_t(count))
    {
        const passwd *nobody = ::getpwnam("nobody");
        int results[2];
        int go[2];
        if (!nobody || ::pipe2(results, O_CLOEXEC) != 0)
            return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(results[0]);
            ::close(results[1]);
            return;
        }
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(results[0]);
            ::close(go[1]);
            child(results[1], go[0], uid, gid, port);
        }
        ::close(results[1]);
        ::close(go[0]);
        m_results = results[0];
        m_go = go[1];
        if (m_child < 0) {
            ::close(m_results);
            ::close(m_go);
            m_results = m_go = -1;
        }
    }

    ~NobodysConnections()
    {
        if (m_go >= 0)
            ::close(m_go);
        if (m_results >= 0)
            ::close(m_results);
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }

    NobodysConnections(const NobodysConnections &) = delete;
    NobodysConnections &operator=(const NobodysConnections &) = delete;

    // How many of the connections the kernel completed (the child waits for each at most
    // kGuardSeconds); -1 when the child could not say.
    int connected() { return heard(); }

    // Lets the child go on: how many of its connections the listener closed unread.
    int closedUnread()
    {
        const int word = 1;
        if (m_go < 0 || ::write(m_go, &word, sizeof word) != sizeof word)
            return -1;
        return heard();
    }

private:
    // Only a hang guard: a connection the kernel queues completes at once.
    static constexpr int kGuardSeconds = 10;

    [[noreturn]] void child(int results, int go, uid_t uid, gid_t gid, quint16 port)
    {
        const auto say = [results](int value) {
            [[maybe_unused]] const auto written = ::write(results, &value, sizeof value);
        };
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            say(-1);
            ::_exit(1);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const size_t count = m_sockets.size();
        for (size_t i = 0; i < count; ++i) {
            m_sockets[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            m_polls[i] = {m_sockets[i], POLLOUT, 0};
            if (m_sockets[i] >= 0)
                ::connect(m_sockets[i], reinterpret_cast<const sockaddr *>(&address), sizeof address);
        }
        // Connected ones become writable; one whose opening packet the kernel dropped stays
        // waiting (its second attempt comes a second later, and is dropped as well while the
        // queue is still full).
        // What each socket showed (none: nothing within the guard); poll passes over the
        // sockets with no descriptor in their entry.
        const auto waitAll = [this, count](short events) {
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            size_t done = 0;
            for (size_t i = 0; i < count; ++i) {
                m_polls[i].events = events;
                m_seen[i] = 0;
                if (m_polls[i].fd < 0)
                    ++done;
            }
            while (done < count) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec - start.tv_sec >= kGuardSeconds)
                    break;
                if (::poll(m_polls.data(), count, 100) <= 0)
                    continue;
                for (size_t i = 0; i < count; ++i) {
                    if (m_polls[i].fd >= 0 && m_polls[i].revents != 0) {
                        m_seen[i] = m_polls[i].revents;
                        m_polls[i].fd = -1;
                        ++done;
                    }
                }
            }
        };
        waitAll(POLLOUT);
        int connected = 0;
        for (size_t i = 0; i < count; ++i) {
            int error = 1;
            socklen_t length = sizeof error;
            const bool writable = m_seen[i] & POLLOUT;
            if (writable && ::getsockopt(m_sockets[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                ++connected;
                m_polls[i].fd = m_sockets[i];
            } else {
                m_polls[i].fd = -1;
            }
        }
        say(connected);
        int word = 0;
        [[maybe_unused]] const auto got = ::read(go, &word, sizeof word);
        waitAll(POLLIN);
        int closedUnread = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!(m_seen[i] & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char byte = 0;
            const ssize_t read = ::recv(m_sockets[i], &byte, 1, MSG_DONTWAIT);
            if (read == 0 || (read < 0 && errno == ECONNRESET))
                ++closedUnread;
        }
        say(closedUnread);
        ::_exit(0);
    }

    int heard()
    {
        if (m_results < 0)
            return -1;
        pollfd wait{m_results, POLLIN, 0};
        int value = -1;
        if (::poll(&wait, 1, 3 * kGuardSeconds * 1000) != 1 || ::read(m_results, &value, sizeof value) != sizeof value)
            return -1;
        return value;
    }

    std::vector<int> m_sockets;
    std::vector<pollfd> m_polls;
    std::vector<short> m_seen;
    pid_t m_child = -1;
    int m_results = -1;
    int m_go = -1;
};

// How many connections a flood test may open here: well past the 50 a listener is queued by
// default, within the kernel's largest queue and this process's descriptors; 0 when that is
// not past 50.
int floodConnections()
{
    rlimit files{};
    const int descriptors =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? int(std::min<rlim_t>(files.rlim_cur, 1 << 20)) : 0;
    const int most = std::min({1000, SimPeerOwner::largestListenBacklog(), descriptors - 200});
    return most > 60 ? most : 0;
}

// While a listener of the world takes nothing (its accept held), another account's burst of
// connections waits in the kernel's queue, none dropped: the queue is the longest the kernel
// grants. Then every one is taken off and closed unread, with one line said for them all.
TEST(SimPeerOwner, AListenersQueueHoldsAnotherAccountsBurst)
{
    KV_NEED_SECOND_USER();
    const int count = floodConnections();
    if (count == 0)
        GTEST_SKIP() << "the kernel grants no queue much past 50 here (net.core.somaxconn), or too few descriptors";
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    SimPeerOwner::setRefusalClock([] { return qint64(0); });

    struct Kind
    {
        const char *name;
        std::function<std::unique_ptr<QTcpServer>()> make;
    };
    const Kind kinds[] = {
        {"TCP", [] { return std::make_unique<kv::sim::SimOwnUserTcpServer>("test listener"); }},
        {"TLS", [] { return std::make_unique<kv::sim::SimOwnUserSslServer>("test TLS listener"); }},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::unique_ptr<QTcpServer> server = kind.make();
        EXPECT_EQ(server->listenBacklogSize(), SimPeerOwner::largestListenBacklog());
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        server->pauseAccepting();
        NobodysConnections burst(server->serverPort(), count);
        ASSERT_EQ(burst.connected(), count);

        const KeptLog kept;
        server->resumeAccepting();
        // The listener takes a batch in each turn of the event loop; the turns run until the
        // other account has seen each of its connections closed.
        std::future<int> closedUnread = std::async(std::launch::async, [&burst] { return burst.closedUnread(); });
        while (closedUnread.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(closedUnread.get(), count);
        EXPECT_FALSE(server->hasPendingConnections());
        EXPECT_EQ(refusalLines().size(), 1);
    }
}

// The world's listener is busy with a request of its user's when another account's burst
// arrives, and then the user's next connection: the kernel queues that one too, and once the
// listener is free it takes the whole burst off, closes it, and answers the user.
TEST(SimPeerOwner, TheUsersConnectionBehindABurstIsQueuedAndAnswered)
{
    KV_NEED_SECOND_USER();
    const int count = floodConnections();
    if (count == 0)
        GTEST_SKIP() << "the kernel grants no queue much past 50 here (net.core.somaxconn), or too few descriptors";

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    kv::sim::SimHttpServer http;
    // The first request holds the listener's thread: it accepts nothing until it is let go.
    http.route("GET", QStringLiteral("/hold"), [&entered, released](const kv::sim::HttpRequest &) {
        entered.set_value();
        released.wait();
        return kv::sim::HttpResponse::text("held");
    });
    http.route("GET", QStringLiteral("/hello"), [](const kv::sim::HttpRequest &) {
        return kv::sim::HttpResponse::text("hello");
    });
    ASSERT_TRUE(http.start());
    bool letGo = false;
    const auto letGoAtLast = qScopeGuard([&] {
        if (!letGo)
            release.set_value();
    });

    QTcpSocket holder;
    holder.connectToHost(QHostAddress::LocalHost, http.port());
    ASSERT_TRUE(holder.waitForConnected(10000));
    holder.write("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(holder.waitForBytesWritten(10000));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    NobodysConnections burst(http.port(), count);
    EXPECT_EQ(burst.connected(), count);
    // The user's connection completes while the listener still takes nothing.
    QTcpSocket user;
    user.connectToHost(QHostAddress::LocalHost, http.port());
    ASSERT_TRUE(user.waitForConnected(10000)) << user.errorString().toStdString();
    user.write("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(user.waitForBytesWritten(10000));

    letGo = true;
    release.set_value();
    QByteArray answer;
    while (!answer.contains("hello") && user.waitForReadyRead(10000))
        answer += user.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_EQ(burst.closedUnread(), count);
    EXPECT_EQ(http.requests(QStringLiteral("/hello")).size(), 1);
}

// A listener whose accept fails for want of a descriptor (the process at its limit, as a
// flood may bring it) takes the waiting connection up again once descriptors are free,
// instead of accepting nothing ever after.
TEST(SimPeerOwner, AListenerOutOfDescriptorsAcceptsAgainLater)
{
    KV_NEED_SECOND_USER();
    struct Restore
    {
        ~Restore() { SimPeerOwner::setRefusalClock({}); }
    } restore;
    SimPeerOwner::setRefusalClock([] { return qint64(0); });
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);

    kv::sim::SimOwnUserTcpServer server("test listener");
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    server.pauseAccepting();
    NobodysConnections waiting(server.serverPort(), 1);
    ASSERT_EQ(waiting.connected(), 1);
    int failures = 0;
    QObject::connect(&server, &QTcpServer::acceptError, &server, [&failures] { ++failures; });

    // A new descriptor takes the lowest free number: a limit at that number leaves none.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = files;
    none.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    bool limited = true;
    const auto unlimit = qScopeGuard([&] {
        if (limited)
            ::setrlimit(RLIMIT_NOFILE, &files);
    });
    server.resumeAccepting();
    const QDeadlineTimer guard(10000);
    while (failures == 0 && !guard.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    ASSERT_GT(failures, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    limited = false;

    // The connection (another account's) is taken up after all, and closed unread.
    std::future<int> closedUnread = std::async(std::launch::async, [&waiting] { return waiting.closedUnread(); });
    while (closedUnread.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_EQ(closedUnread.get(), 1);
}

// The rows of the proc tables as the kernel writes them for the peer's end of a connection
// 127.0.0.1:40000 -> 127.0.0.1:8080. A socket no process holds any more (closed before the
// world accepted it) has no inode, and older kernels write root as its owner: it names nobody.
TEST(SimPeerOwner, ATableRowNoProcessHoldsNamesNobody)
{
    const SimPeerOwner::Ends ends{QHostAddress(QHostAddress::LocalHost), 8080, QHostAddress(QHostAddress::LocalHost),
                                  40000};
    struct Row
    {
        const char *state;
        const char *uid;
        const char *inode;
        std::optional<uid_t> owner;
    };
    const Row rows[] = {
        {"01", "1000", "4242", 1000}, // established, held by a process of user 1000
        {"08", "1000", "4242", 1000}, // half closed, still held
        {"05", "0", "0", std::nullopt}, // closed by its process, orphaned (FIN_WAIT2)
        {"06", "0", "0", std::nullopt}, // waiting out its close (TIME_WAIT)
        {"05", "1000", "0", std::nullopt}, // orphaned, its owner kept by a newer kernel
    };
    const QByteArray heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + row.uid + " " + row.inode);
        QByteArray text = heading;
        // The world's own accepted end first (root's), which must never count.
        text += "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 777 1 "
                "0000000000000000 20 4 30 10 -1\n";
        text += QByteArray("   1: 0100007F:9C40 0100007F:1F90 ") + row.state
                + " 00000000:00000000 00:00000000 00000000  " + row.uid + "        0 " + row.inode
                + " 1 0000000000000000 20 4 30 10 -1\n";
        QBuffer table(&text);
        ASSERT_TRUE(table.open(QIODevice::ReadOnly));
        EXPECT_EQ(SimPeerOwner::ownerInProcTable(table, ends), row.owner);
    }
}

// The pairs the refusals are counted by, on a clock of the test's own.
TEST(SimRefusalLog, SaysEachAccountAndListenerOnceAMinute)
{
    static const char listenerA[] = "listener A";
    static const char listenerB[] = "listener B";
    constexpr uid_t other = 65534;
    struct Step
    {
        qint64 at;
        const char *listener;
        quint16 port;
        std::optional<uid_t> owner;
        std::optional<quint64> said; // the unsaid count written, or none
    };
    constexpr qint64 kMinute = kv::sim::SimRefusalLog::kPeriodMs;
    const Step steps[] = {
        {0, listenerA, 1, other, 0},
        {1000, listenerA, 1, other, std::nullopt},
        {kMinute - 1, listenerA, 1, other, std::nullopt},
        {1000, listenerB, 1, other, 0},           // another listener
        {1000, listenerA, 2, other, 0},           // the same name on another port
        {1000, listenerA, 1, 1000, 0},            // another account
        {1000, listenerA, 1, std::nullopt, 0},    // one the kernel did not name
        {2000, listenerA, 1, std::nullopt, std::nullopt},
        {kMinute, listenerA, 1, other, 2},        // a minute after its line, with the two unsaid
        {kMinute + 1, listenerA, 1, other, std::nullopt},
        {10 * kMinute, listenerA, 1, other, 1},
        {10 * kMinute, listenerB, 1, other, 0},
    };
    qint64 now = 0;
    kv::sim::SimRefusalLog log([&now] { return now; });
    int index = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(index++);
        now = step.at;
        EXPECT_EQ(log.note(step.listener, step.port, step.owner), step.said);
    }
}

} // namespace
