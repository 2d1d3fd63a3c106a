#include "sim/common/SimPeerOwner.h"

#include "sim/common/SimRefusalCloser.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kv::sim {

namespace {

std::atomic<bool> g_ownUserOnly{true};
// Whether the socket diagnostics have named a socket in this process: from then on, a socket
// they do not know is gone, and the tables are not read for it.
std::atomic<bool> g_diagnosticsAnswer{false};

// What the listeners say of the connections they close unread, each on its own count.
struct RefusalLogs
{
    explicit RefusalLogs(const SimRefusalLog::Clock &clock)
        : refused(clock)
        , gone(clock)
    {
    }
    // Connections of another account, or of nobody the kernel names while their peers are
    // still there.
    SimRefusalLog refused;
    // Connections whose peers had closed them before they were looked at.
    SimRefusalLog gone;
};

// Replaced whole by setRefusalClock; the listeners' threads read it under the lock.
std::mutex g_refusalLogMutex;
std::shared_ptr<RefusalLogs> g_refusalLogs = std::make_shared<RefusalLogs>(SimRefusalLog::Clock());

std::shared_ptr<RefusalLogs> currentRefusalLogs()
{
    std::lock_guard lock(g_refusalLogMutex);
    return g_refusalLogs;
}

// More pairs than a machine has accounts times listeners: only then are the old ones dropped.
constexpr size_t kMostRefusalPairs = 1024;

constexpr int kListenState = 10; // TCP_LISTEN, as the kernel numbers the states

// An address as the kernel keeps it: four bytes (IPv4) or sixteen, in network order.
struct RawAddress
{
    int family = AF_UNSPEC;
    std::array<quint8, 16> bytes{};

    bool operator==(const RawAddress &) const = default;
};

std::optional<RawAddress> ipv4Of(const QHostAddress &address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok); // also the IPv4 of a v4-mapped address
    if (!ok)
        return std::nullopt;
    RawAddress raw;
    raw.family = AF_INET;
    qToBigEndian(value, raw.bytes.data());
    return raw;
}

std::optional<RawAddress> ipv6Of(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    RawAddress raw;
    raw.family = AF_INET6;
    const Q_IPV6ADDR value = address.toIPv6Address();
    std::memcpy(raw.bytes.data(), value.c, 16);
    return raw;
}

// An IPv4 address in its v4-mapped IPv6 form (::ffff:a.b.c.d).
RawAddress mappedOf(const RawAddress &ipv4)
{
    RawAddress raw;
    raw.family = AF_INET6;
    raw.bytes[10] = 0xff;
    raw.bytes[11] = 0xff;
    std::memcpy(raw.bytes.data() + 12, ipv4.bytes.data(), 4);
    return raw;
}

// The forms in which the peer's socket may exist: IPv4 (also behind a v4-mapped address, when
// the peer used an IPv4 socket), the v4-mapped IPv6 form of an IPv4 connection (a dual-stack
// peer that asked for "::ffff:a.b.c.d" keeps an IPv6 socket), then IPv6.
QList<std::pair<RawAddress, RawAddress>> formsOf(const SimPeerOwner::Ends &ends)
{
    QList<std::pair<RawAddress, RawAddress>> forms;
    const auto add = [&forms](const RawAddress &peer, const RawAddress &local) {
        if (!forms.contains(std::pair{peer, local}))
            forms.append({peer, local});
    };
    const auto peer4 = ipv4Of(ends.peer);
    const auto local4 = ipv4Of(ends.local);
    if (peer4 && local4) {
        add(*peer4, *local4);
        add(mappedOf(*peer4), mappedOf(*local4));
    }
    const auto peer6 = ipv6Of(ends.peer);
    const auto local6 = ipv6Of(ends.local);
    if (peer6 && local6)
        add(*peer6, *local6);
    return forms;
}

// What the kernel says of the peer's socket: whether it knows one of these ends, and its owner
// while a process holds it. A socket it knows that no process holds (closed before the world
// accepted it) is an answer of its own: nobody; no other way is asked then, so a flood of
// such connections costs no reading of the tables.
struct PeerSocket
{
    bool known = false;
    std::optional<uid_t> owner;
};

// One exact-socket question: the socket whose own end is `source` and whose other end is
// `destination`.
struct Question
{
    RawAddress source;
    quint16 sourcePort = 0;
    RawAddress destination;
    quint16 destinationPort = 0;
};

// A socket to the kernel's socket diagnostics. The questions of a batch of connections
// accepted together go out together, several to a message, and their answers come back
// together: a flood costs the world a few system calls per batch, not several per connection.
class Diagnostics
{
public:
    Diagnostics()
        : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {
        // The kernel answers at once; the limit only keeps a wedged answer from holding a listener.
        const timeval limit{1, 0};
        if (m_fd >= 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Diagnostics()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

    std::vector<PeerSocket> ask(const std::vector<Question> &questions);

private:
    // At most this many questions go out before their answers are read: the answers then
    // fit the socket's receive buffer, which drops what does not.
    static constexpr size_t kAtOnce = 32;
    // Room for one answer: the socket's record and the few attributes sent unasked.
    static constexpr size_t kAnswerRoom = 2048;

    void askTogether(const Question *questions, size_t count, PeerSocket *answers, bool again);
    static PeerSocket read(const nlmsghdr &header, const char *payload, const Question &question);

    int m_fd;
    quint32 m_sequence = 0;
    std::vector<char> m_room;
};

std::vector<PeerSocket> Diagnostics::ask(const std::vector<Question> &questions)
{
    std::vector<PeerSocket> answers(questions.size());
    if (m_fd < 0)
        return answers;
    for (size_t first = 0; first < questions.size(); first += kAtOnce)
        askTogether(questions.data() + first, std::min(kAtOnce, questions.size() - first), answers.data() + first,
                    true);
    return answers;
}

void Diagnostics::askTogether(const Question *questions, size_t count, PeerSocket *answers, bool again)
{
    struct Request
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    };
    // Each question has its own number: an answer that came too late for an earlier one is
    // passed over, never taken for another's.
    const quint32 first = m_sequence + 1;
    m_sequence += quint32(count);
    std::array<Request, kAtOnce> requests{};
    for (size_t i = 0; i < count; ++i) {
        const Question &question = questions[i];
        Request &message = requests[i];
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = first + quint32(i);
        message.request.sdiag_family = static_cast<quint8>(question.source.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0U;
        message.request.id.idiag_sport = qToBigEndian(question.sourcePort);
        message.request.id.idiag_dport = qToBigEndian(question.destinationPort);
        const size_t length = question.source.family == AF_INET ? 4 : 16;
        std::memcpy(message.request.id.idiag_src, question.source.bytes.data(), length);
        std::memcpy(message.request.id.idiag_dst, question.destination.bytes.data(), length);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t size = ssize_t(count * sizeof(Request));
    if (::sendto(m_fd, requests.data(), size_t(size), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        != size)
        return;

    // One answer comes back for each question, each in a datagram of its own.
    m_room.resize(kAtOnce * kAnswerRoom);
    std::array<iovec, kAtOnce> pieces{};
    std::array<mmsghdr, kAtOnce> datagrams{};
    std::array<bool, kAtOnce> answered{};
    size_t got = 0;
    bool overrun = false;
    while (got < count) {
        for (size_t i = 0; i < count; ++i) {
            pieces[i] = {m_room.data() + i * kAnswerRoom, kAnswerRoom};
            datagrams[i] = {};
            datagrams[i].msg_hdr.msg_iov = &pieces[i];
            datagrams[i].msg_hdr.msg_iovlen = 1;
        }
        // After answers were dropped, only those already waiting are read.
        const int received = ::recvmmsg(m_fd, datagrams.data(), unsigned(count - got),
                                        overrun ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS && !overrun) {
                overrun = true;
                continue;
            }
            break;
        }
        for (int d = 0; d < received; ++d) {
            const char *answer = m_room.data() + size_t(d) * kAnswerRoom;
            const size_t length = std::min<size_t>(datagrams[size_t(d)].msg_len, kAnswerRoom);
            size_t offset = 0;
            while (offset + sizeof(nlmsghdr) <= length) {
                nlmsghdr header;
                std::memcpy(&header, answer + offset, sizeof header);
                if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > length)
                    break;
                const quint32 index = header.nlmsg_seq - first;
                if (index < count && !answered[index]) {
                    answered[index] = true;
                    ++got;
                    answers[index] = read(header, answer + offset + NLMSG_HDRLEN, questions[index]);
                }
                offset += NLMSG_ALIGN(header.nlmsg_len);
            }
        }
    }
    // Those whose answers the socket dropped are asked once more, one at a time.
    for (size_t i = 0; again && overrun && i < count; ++i) {
        if (!answered[i])
            askTogether(questions + i, 1, answers + i, false);
    }
}

PeerSocket Diagnostics::read(const nlmsghdr &header, const char *payload, const Question &question)
{
    // Anything but the socket's record is the kernel's error: no such socket.
    PeerSocket peerSocket;
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return peerSocket;
    inet_diag_msg found;
    std::memcpy(&found, payload, sizeof found);
    const size_t length = question.source.family == AF_INET ? 4 : 16;
    // Only the connected socket of exactly these ends counts, never a listener, and its owner
    // only while a process still holds it: one closed before the world accepted it
    // (orphaned, waiting out its close) has no inode, and older kernels report it as root's,
    // which a world running as root would take for its own user.
    if (found.idiag_state != kListenState && qFromBigEndian(found.id.idiag_sport) == question.sourcePort
        && qFromBigEndian(found.id.idiag_dport) == question.destinationPort
        && std::memcmp(found.id.idiag_src, question.source.bytes.data(), length) == 0
        && std::memcmp(found.id.idiag_dst, question.destination.bytes.data(), length) == 0) {
        g_diagnosticsAnswer.store(true, std::memory_order_relaxed);
        peerSocket.known = true;
        if (found.idiag_inode != 0)
            peerSocket.owner = found.idiag_uid;
    }
    return peerSocket;
}

// An end as /proc/net/tcp{,6} writes it: each 32-bit word of the address as the machine
// reads it, in hexadecimal, then the port.
QByteArray procEnd(const RawAddress &address, quint16 port)
{
    QByteArray text;
    const int words = address.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        quint32 word = 0;
        std::memcpy(&word, address.bytes.data() + 4 * i, 4);
        text += QByteArray::number(word, 16).rightJustified(8, '0').toUpper();
    }
    return text + ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

PeerSocket askProcTable(QIODevice &table, const RawAddress &source, quint16 sourcePort, const RawAddress &destination,
                        quint16 destinationPort)
{
    const QByteArray own = procEnd(source, sourcePort);
    const QByteArray other = procEnd(destination, destinationPort);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    // The table says its size is 0, so QFile::atEnd() turns true whenever its buffer runs
    // dry: on a machine with many sockets the rows past the first buffer would go unread.
    // The table ends where a read brings nothing.
    table.readLine();
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A listener never counts; a socket no process holds any more (inode 0: closed
        // before the accept, its owner then may read as root) names nobody.
        if (fields.size() < 10 || fields.at(1) != own || fields.at(2) != other || fields.at(3) == "0A")
            continue;
        bool ok = false;
        const uint uid = fields.at(7).toUInt(&ok);
        if (!ok)
            continue;
        PeerSocket answer{true, std::nullopt};
        if (fields.at(9) != "0")
            answer.owner = static_cast<uid_t>(uid);
        return answer;
    }
    return {};
}

} // namespace

SimRefusalLog::SimRefusalLog(Clock clock)
    : m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
}

std::optional<quint64> SimRefusalLog::note(const char *listener, quint16 port, std::optional<uid_t> owner)
{
    const qint64 now = m_clock();
    const Key key{reinterpret_cast<quintptr>(listener), port, owner ? qint64(*owner) : qint64(-1)};
    std::lock_guard lock(m_mutex);
    const auto found = m_said.find(key);
    if (found != m_said.end() && now - found->second.at < kPeriodMs) {
        ++found->second.unsaid;
        return std::nullopt;
    }
    const quint64 unsaid = found != m_said.end() ? found->second.unsaid : 0;
    if (found == m_said.end() && m_said.size() >= kMostRefusalPairs)
        m_said.clear();
    m_said[key] = Said{now, 0};
    return unsaid;
}

namespace {

// An address and port as the kernel gives them; none for another family.
std::optional<std::pair<QHostAddress, quint16>> endOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, &address, sizeof ipv4);
        return std::pair{QHostAddress(reinterpret_cast<const sockaddr *>(&ipv4)), qFromBigEndian(ipv4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, &address, sizeof ipv6);
        return std::pair{QHostAddress(reinterpret_cast<const sockaddr *>(&ipv6)), qFromBigEndian(ipv6.sin6_port)};
    }
    return std::nullopt;
}

} // namespace

std::optional<SimPeerOwner::Ends> SimPeerOwner::endsOf(qintptr descriptor)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&local), &localLength) != 0
        || ::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return std::nullopt;
    const auto localEnd = endOf(local);
    const auto peerEnd = endOf(peer);
    if (!localEnd || !peerEnd)
        return std::nullopt;
    return Ends{localEnd->first, localEnd->second, peerEnd->first, peerEnd->second};
}

namespace {

PeerSocket peerBySocketDiagnostics(Diagnostics &diagnostics, const SimPeerOwner::Ends &ends)
{
    for (const auto &[peer, local] : formsOf(ends)) {
        const PeerSocket found = diagnostics.ask({{peer, ends.peerPort, local, ends.localPort}}).front();
        if (found.known)
            return found;
    }
    return {};
}

PeerSocket peerByProcTables(const SimPeerOwner::Ends &ends)
{
    for (const auto &[peer, local] : formsOf(ends)) {
        QFile table(peer.family == AF_INET ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        if (const PeerSocket found = askProcTable(table, peer, ends.peerPort, local, ends.localPort); found.known)
            return found;
    }
    return {};
}

// The owners of the peers of many connections (none for a connection without ends, or whose
// peer neither way names): each form of the ends is asked of the diagnostics for all still
// unknown together; the tables are read only where the diagnostics cannot answer at all,
// since they are slow to read on a machine with many sockets, and a flood of connections
// gone before the accept would make each refusal cost a reading of them.
std::vector<std::optional<uid_t>> ownersThrough(Diagnostics &diagnostics,
                                                const std::vector<std::optional<SimPeerOwner::Ends>> &ends)
{
    const size_t count = ends.size();
    std::vector<std::optional<uid_t>> owners(count);
    std::vector<QList<std::pair<RawAddress, RawAddress>>> forms(count);
    std::vector<bool> known(count, false);
    for (size_t i = 0; i < count; ++i) {
        if (ends[i])
            forms[i] = formsOf(*ends[i]);
    }
    for (qsizetype form = 0;; ++form) {
        std::vector<size_t> asked;
        std::vector<Question> questions;
        for (size_t i = 0; i < count; ++i) {
            if (known[i] || form >= forms[i].size())
                continue;
            asked.push_back(i);
            const auto &[peer, local] = forms[i].at(form);
            questions.push_back({peer, ends[i]->peerPort, local, ends[i]->localPort});
        }
        if (questions.empty())
            break;
        const std::vector<PeerSocket> answers = diagnostics.ask(questions);
        for (size_t k = 0; k < asked.size(); ++k) {
            if (answers[k].known) {
                known[asked[k]] = true;
                owners[asked[k]] = answers[k].owner;
            }
        }
    }
    if (!g_diagnosticsAnswer.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < count; ++i) {
            if (!known[i] && ends[i])
                owners[i] = peerByProcTables(*ends[i]).owner;
        }
    }
    return owners;
}

} // namespace

std::optional<uid_t> SimPeerOwner::ownerBySocketDiagnostics(const Ends &ends)
{
    Diagnostics diagnostics;
    return peerBySocketDiagnostics(diagnostics, ends).owner;
}

std::optional<uid_t> SimPeerOwner::ownerByProcTables(const Ends &ends)
{
    return peerByProcTables(ends).owner;
}

std::optional<uid_t> SimPeerOwner::ownerInProcTable(QIODevice &table, const Ends &ends)
{
    // A row of the other family never matches: its addresses have another width.
    for (const auto &[peer, local] : formsOf(ends)) {
        if (!table.reset())
            return std::nullopt;
        if (const PeerSocket found = askProcTable(table, peer, ends.peerPort, local, ends.localPort); found.known)
            return found.owner;
    }
    return std::nullopt;
}

std::optional<uid_t> SimPeerOwner::ownerOf(const Ends &ends)
{
    Diagnostics diagnostics;
    return ownersThrough(diagnostics, {ends}).front();
}

void SimPeerOwner::setOwnUserOnly(bool ownUserOnly)
{
    g_ownUserOnly.store(ownUserOnly);
}

bool SimPeerOwner::ownUserOnly()
{
    return g_ownUserOnly.load();
}

namespace {

// Whether the peer has closed its end of an accepted connection: its closing, or its reset,
// has come. Not a TCP socket: no.
bool peerHasClosed(qintptr descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info.tcpi_state)
        return false;
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

// Says a refusal, when its line is due; the connection is closed by the caller.
void refuse(const char *listener, quint16 port, std::optional<uid_t> owner, uid_t self, SimRefusalLog &refusals)
{
    if (const auto unsaid = refusals.note(listener, port, owner)) {
        const QByteArray more = *unsaid == 0 ? QByteArray()
                                             : " (" + QByteArray::number(*unsaid)
                                                   + " more of its connections were closed since the last such line)";
        if (owner)
            qWarning("simulated world: the %s on port %u closed a connection from user id %u; it serves only user "
                     "id %u%s",
                     listener, unsigned(port), unsigned(*owner), unsigned(self), more.constData());
        else
            qWarning("simulated world: the %s on port %u closed a connection whose user the kernel does not name; "
                     "it serves only user id %u%s",
                     listener, unsigned(port), unsigned(self), more.constData());
    }
}

// Says, when its line is due, that a connection its peer had closed before it was looked at
// is dropped unread. Nobody is there to be refused: the kernel no longer names the socket's
// owner once its process has let go of it (or names root, on older kernels), so a request
// the user's own side gave up on (a cancelled request, a probe that gave up waiting) would
// otherwise read as another account's. The connection is closed by the caller, unserved all
// the same: whose it was cannot be proved.
void dropGone(const char *listener, quint16 port, SimRefusalLog &gone)
{
    if (const auto unsaid = gone.note(listener, port, std::nullopt)) {
        const QByteArray more =
            *unsaid == 0 ? QByteArray() : " (" + QByteArray::number(*unsaid) + " more since the last such line)";
        qInfo("simulated world: the %s on port %u dropped unread a connection its peer had already closed%s", listener,
              unsigned(port), more.constData());
    }
}

} // namespace

QList<qintptr> SimPeerOwner::admitWaiting(qintptr first, qintptr listener, int most, const char *name, int *taken)
{
    // A refused connection is reset, not closed in turn: under a flood the world would
    // otherwise keep a closing connection for each refusal, and the other account's end would
    // linger as well. Accepted connections take the listener's setting, which saves a call per
    // refusal; each one served gets the ordinary close back below.
    const linger reset{1, 0};
    ::setsockopt(int(listener), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);

    // Where the listener has an address of its own, every connection's own end is that
    // address and port: only the peer's end, which the accept gives, is asked for each.
    std::optional<std::pair<QHostAddress, quint16>> listening;
    // The listener's port, said in its lines also for a connection that has lost its ends.
    quint16 listeningPort = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(int(listener), reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        listening = endOf(address);
        if (listening)
            listeningPort = listening->second;
        if (listening && (listening->first.isNull() || listening->first == QHostAddress::AnyIPv4
                          || listening->first == QHostAddress::AnyIPv6))
            listening.reset();
    }

    QList<qintptr> descriptors{first};
    std::vector<std::optional<Ends>> ends{endsOf(first)};
    // Only a listening socket that never blocks is drained: an accept on an empty one that
    // blocks would hold its thread until someone connects.
    const int flags = ::fcntl(int(listener), F_GETFL);
    for (int attempt = 0; flags >= 0 && (flags & O_NONBLOCK) && descriptors.size() < most && attempt < 2 * most;
         ++attempt) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int accepted = ::accept4(int(listener), reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (accepted < 0) {
            // A connection that went away while it waited is passed over; anything else
            // (none waiting, no descriptor left) ends the turn.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        descriptors.append(accepted);
        const auto peerEnd = endOf(peer);
        if (listening && peerEnd)
            ends.push_back(Ends{listening->first, listening->second, peerEnd->first, peerEnd->second});
        else
            ends.push_back(endsOf(accepted));
    }

    if (taken)
        *taken = int(descriptors.size());
    const bool everyone = !ownUserOnly();
    const uid_t self = ::geteuid();
    Diagnostics diagnostics;
    const std::vector<std::optional<uid_t>> owners =
        everyone ? std::vector<std::optional<uid_t>>(ends.size()) : ownersThrough(diagnostics, ends);
    const std::shared_ptr<RefusalLogs> logs = currentRefusalLogs();
    QList<qintptr> admitted;
    std::vector<int> refused;
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        const std::optional<uid_t> owner = owners[size_t(i)];
        if (everyone || (owner && *owner == self)) {
            const linger ordinary{0, 0};
            ::setsockopt(int(descriptors.at(i)), SOL_SOCKET, SO_LINGER, &ordinary, sizeof ordinary);
            admitted.append(descriptors.at(i));
        } else {
            // Nothing of it is read. The line, when one is due, is said before the close, so
            // whoever sees the connection end finds it said; the rest cost no formatting at all.
            // One the kernel names no owner of is asked whether its peer is still there.
            const quint16 port = ends[size_t(i)] ? ends[size_t(i)]->localPort : listeningPort;
            if (!owner && peerHasClosed(descriptors.at(i)))
                dropGone(name, port, logs->gone);
            else
                refuse(name, port, owner, self, logs->refused);
            refused.push_back(int(descriptors.at(i)));
        }
    }
    SimRefusalCloser::instance().close(refused);
    return admitted;
}

int SimPeerOwner::largestListenBacklog()
{
    // The kernel caps a listener's queue at this value whatever is asked, and reads it anew
    // for each listen.
    QFile limit(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (limit.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int value = limit.readAll().trimmed().toInt(&ok);
        if (ok && value > 0)
            return value;
    }
    return SOMAXCONN;
}

void SimPeerOwner::setRefusalClock(SimRefusalLog::Clock clock)
{
    auto fresh = std::make_shared<RefusalLogs>(clock);
    std::lock_guard lock(g_refusalLogMutex);
    g_refusalLogs = std::move(fresh);
}

} // namespace kv::sim
