#pragma once

#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>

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
// and so is one whose peer's socket no process holds any more (closed before the accept):
// whose that was cannot be proved, though nobody is left there to be refused.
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

    // Which connections of a listener may be served: `first`, just accepted from the
    // listening socket `listener` (one that never blocks), and those waiting behind it,
    // taken off the kernel's queue without waiting (at most `most` in all) and looked at
    // together, in one exchange with the kernel's socket diagnostics. Those that may be
    // served, in their order; each refused one is closed at once (reset: neither end is left
    // waiting out a close) and logged with the listener's name and the peer's user id
    // (nothing it carries), at most once a minute per account and listener (SimRefusalLog).
    // One whose peer had closed it before it was looked at, and whose owner the kernel no
    // longer names, is closed unread all the same, but said as information, not as a
    // refusal: the user's own side gives up on requests too (a cancelled one, a probe out of
    // patience), and nobody waits on it any more.
    // `taken` (when given) is set to how many connections were looked at.
    static QList<qintptr> admitWaiting(qintptr first, qintptr listener, int most, const char *name,
                                       int *taken = nullptr);

    // The longest queue of connections waiting for their accept that the kernel grants a
    // listener (net.core.somaxconn, else SOMAXCONN): a flood from another account must not
    // fill the queue in front of the user's own connections.
    static int largestListenBacklog();

    // The clock the refusals are counted by, for the whole process; what was said before is
    // forgotten. No clock: the steady clock.
    static void setRefusalClock(SimRefusalLog::Clock clock);
};

// A listener of the world: a connection is looked at before anything is read from it or
// written to it, and one from another account is closed at once. Its queue is the longest the
// kernel grants, and the connections waiting in it are taken off in batches, each batch whole
// before any of it is looked at, so another account's flood leaves room in the queue for the
// user's own connections: the kernel queues the user's connection instead of dropping its
// opening packet, which the user's side would only send again a second later.
template <class Server>
class SimOwnUserServer : public Server
{
public:
    // How many connections one turn takes off the queue: enough that the exchange with the
    // kernel costs little per connection, few enough that the descriptors held meanwhile
    // never crowd a process's limit.
    static constexpr int kMostAtOnce = 128;
    // How long a listener out of descriptors waits before it accepts again.
    static constexpr int kRetryMs = 100;

    explicit SimOwnUserServer(const char *name, QObject *parent = nullptr)
        : Server(parent)
        , m_name(name)
    {
        this->setListenBacklogSize(SimPeerOwner::largestListenBacklog());
        // A server whose accept fails (no descriptor left: the process at its limit, as a
        // flood may bring it) stops accepting for good; the world's listeners try again a
        // moment later instead, the connection still waiting in the queue.
        QObject::connect(this, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(kRetryMs, this, [this] { this->resumeAccepting(); });
        });
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        int taken = 0;
        for (const qintptr admitted :
             SimPeerOwner::admitWaiting(descriptor, this->socketDescriptor(), kMostAtOnce, m_name, &taken))
            Server::incomingConnection(admitted);
        if (taken >= kMostAtOnce)
            yieldTurn();
    }

private:
    // More connections may be waiting. The server's accept loop runs until none are left,
    // so under a flood it would never end, and the connections it has handed over (the
    // user's among them) would never be read: it stops for this turn of the event loop and
    // takes up again in the next. The loop stops where it holds as many pending connections
    // as it may, and for this turn it may hold none. (A server its owner pauses meanwhile
    // takes up again all the same; the world's listeners are never paused.)
    void yieldTurn()
    {
        if (m_yielding)
            return;
        m_yielding = true;
        m_mostPending = this->maxPendingConnections();
        this->setMaxPendingConnections(0);
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_yielding = false;
                this->setMaxPendingConnections(m_mostPending);
                this->resumeAccepting();
            },
            Qt::QueuedConnection);
    }

    const char *m_name;
    bool m_yielding = false;
    int m_mostPending = 0;
};

using SimOwnUserTcpServer = SimOwnUserServer<QTcpServer>;
using SimOwnUserSslServer = SimOwnUserServer<QSslServer>;

} // namespace kv::sim
