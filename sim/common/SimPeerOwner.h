#pragma once

#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QSslServer>
#include <QTcpServer>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <sys/types.h>

namespace kv::sim {

// How often the world's refusals reach the log. Another account may open connections as
// fast as it likes; each costs the world only its accept, and the log one line per account
// and listener a minute, which carries how many more were closed unsaid since the last.
class SimRefusalLog
{
public:
    // Milliseconds on a clock that never goes back.
    using Clock = std::function<qint64()>;
    static constexpr qint64 kPeriodMs = 60 * 1000;

    // No clock: the steady clock.
    explicit SimRefusalLog(Clock clock = {});

    // A refusal by the listener `listener` (the name it always passes) on `port` of a
    // connection owned by `owner` (none: the kernel did not name one). The number of the
    // same pair's refusals that went unsaid since its last line when this one is to be
    // written; none when it is not (the pair had its line less than a minute ago).
    std::optional<quint64> note(const char *listener, quint16 port, std::optional<uid_t> owner);

private:
    struct Said
    {
        qint64 at = 0;
        quint64 unsaid = 0;
    };
    // The listener by the address of its name (each passes the same one every time).
    using Key = std::tuple<quintptr, quint16, qint64>;

    Clock m_clock;
    std::mutex m_mutex;
    std::map<Key, Said> m_said; // guarded by m_mutex
};

// Who is on the other end of a loopback connection. The world runs inside the user's own
// process (or as kv-sim for that user) and serves the user's box, tokens and files, so it
// accepts a connection only from a process of the same user: the kernel knows the owner of
// the peer's socket, since both ends of a connection on this machine are its own. It is asked
// once per accepted connection (NETLINK_SOCK_DIAG for the peer's exact socket, else the
// tables /proc/net/tcp and /proc/net/tcp6, read only while the diagnostics have not yet
// answered in this process); a connection whose owner it does not name is refused as well,
// and so is one whose peer's socket no process holds any more (closed before the accept).
class SimPeerOwner
{
public:
    // The ends of a connection as the accepting side sees them.
    struct Ends
    {
        QHostAddress local;
        quint16 localPort = 0;
        QHostAddress peer;
        quint16 peerPort = 0;
    };

    // The ends of an accepted socket; none when it has none (not a TCP socket).
    static std::optional<Ends> endsOf(qintptr descriptor);

    // The user id owning the peer's end, through the socket diagnostics, then the tables;
    // none when neither names it (the peer is on another machine, or already gone).
    static std::optional<uid_t> ownerOf(const Ends &ends);
    // Each way on its own.
    static std::optional<uid_t> ownerBySocketDiagnostics(const Ends &ends);
    static std::optional<uid_t> ownerByProcTables(const Ends &ends);
    // The owner a table in the form of /proc/net/tcp or /proc/net/tcp6 names (its heading
    // line first), read from its start.
    static std::optional<uid_t> ownerInProcTable(QIODevice &table, const Ends &ends);

    // Whether the world serves only its own user's processes (the default) or any local
    // account, for the whole process.
    static void setOwnUserOnly(bool ownUserOnly);
    static bool ownUserOnly();

    // Whether a freshly accepted connection may be served. A refused one is closed at once
    // (reset: neither end is left waiting out a close) and logged with the listener's name
    // and the peer's user id (nothing it carries), at most once a minute per account and
    // listener (SimRefusalLog).
    static bool admit(qintptr descriptor, const char *listener);
    // The same for freshly accepted connections taken together, in one exchange with the
    // kernel's socket diagnostics: those that may be served, in their order.
    static QList<qintptr> admitAll(const QList<qintptr> &descriptors, const char *listener);

    // The longest queue of connections waiting for their accept that the kernel grants a
    // listener (net.core.somaxconn, else SOMAXCONN): a flood from another account must not
    // fill the queue in front of the user's own connections.
    static int largestListenBacklog();
    // The connections waiting on the listening socket `listener`, taken off the kernel's
    // queue without waiting, at most `most`; none when it holds none (or on any error:
    // whatever is left waits for the next accept).
    static QList<qintptr> acceptWaiting(qintptr listener, int most);

    // The clock the refusals are counted by, for the whole process; what was said before is
    // forgotten. No clock: the steady clock.
    static void setRefusalClock(SimRefusalLog::Clock clock);
};

// A listener of the world: a connection is looked at before anything is read from it or
// written to it, and one from another account is closed at once. Its queue is the longest the
// kernel grants, and every connection waiting in it is taken off at once before any is looked
// at, so another account's flood leaves room for the user's own connections: the kernel
// queues the user's connection instead of dropping its opening packet, which the user's
// side would only send again a second later.
template <class Server>
class SimOwnUserServer : public Server
{
public:
    // How many connections one turn takes off the queue: enough that the exchange with the
    // kernel costs little per connection, few enough that the descriptors held meanwhile
    // never crowd a process's limit.
    static constexpr int kMostAtOnce = 128;

    explicit SimOwnUserServer(const char *name, QObject *parent = nullptr)
        : Server(parent)
        , m_name(name)
    {
        this->setListenBacklogSize(SimPeerOwner::largestListenBacklog());
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QList<qintptr> waiting{descriptor};
        waiting += SimPeerOwner::acceptWaiting(this->socketDescriptor(), kMostAtOnce - 1);
        for (const qintptr admitted : SimPeerOwner::admitAll(waiting, m_name))
            Server::incomingConnection(admitted);
    }

private:
    const char *m_name;
};

using SimOwnUserTcpServer = SimOwnUserServer<QTcpServer>;
using SimOwnUserSslServer = SimOwnUserServer<QSslServer>;

} // namespace kv::sim
