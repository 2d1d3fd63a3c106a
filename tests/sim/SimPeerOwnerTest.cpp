// Who owns the other end of a loopback connection, as the kernel says, and the world's
// listeners closing out every account but their own user's.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/common/SimHttpServer.h"
#include "sim/common/SimPeerOwner.h"
#include "sim/transfer/SimTransferSocket.h"
#include "sim/tunnel/SimPortForward.h"

#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// What reached the log from the world's threads.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&g_logMutex);
        g_log.append(message);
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
        ~Restore() { SimPeerOwner::setOwnUserOnly(true); }
    } restore;
    SimPeerOwner::setOwnUserOnly(true);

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

} // namespace
