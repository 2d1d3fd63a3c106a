#include "sim/transfer/SimBoxRoad.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr int kPollMs = 50;
constexpr qint64 kChunkBytes = 256 * 1024;
constexpr qint64 kMaxQueuedBytes = 2 * 1024 * 1024;
// An upload's body is read, hashed and handed to the socket a piece at a time. Each piece costs
// a read of the source, a row for the service's page and a turn of the socket, whatever its
// size: at 256 KiB a 64 MiB upload's own thread spent a fifth more time than at 1 MiB (as much
// as the box takes in one read), and on a machine with every processor busy that time is the
// upload's. A piece is counted as moved, and reaches the box, only once it is read whole, so
// the large piece is read only after a read that took under kQuickReadMs: a source slower than
// about 2.5 MiB/s (a network folder, a failing disk) keeps to the small one, as ever. A large
// piece ends at a multiple of its size in the file, where a small one may end too.
constexpr qint64 kUploadPieceBytes = 256 * 1024;
constexpr qint64 kQuickUploadPieceBytes = 1024 * 1024;
constexpr qint64 kQuickReadMs = 100;
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
constexpr qsizetype kMaxSmallBody = 32 * 1024 * 1024;
constexpr qsizetype kMaxRefusalBody = 4096;
// How an interim answer (HTTP/1.1's 1xx) begins.
const QByteArray kInterimStart = QByteArrayLiteral("HTTP/1.1 1");
// How long a request waits before it is asked again on a new connection after the box turned
// one away: a queue that just overflowed has room a moment later.
constexpr int kTurnedAwayPauseMs = 300;

// How long the roads of this process wait for a silent box, unless a test says.
std::atomic<int> g_patienceMs{SimBoxRoad::kStallMs};

// One connection, waited on in short steps so that a raised cancel flag is seen at once.
class Connection
{
public:
    Connection(const std::atomic<bool> &cancel, int stallMs, int connectMs, SimBoxRoad::Waiting *waiting)
        : m_cancel(cancel)
        , m_stallMs(stallMs)
        , m_connectMs(connectMs)
        , m_waiting(waiting)
    {
    }

    // Connected, and the box has sent nothing on it: not even a closing of its own.
    bool silent() const { return !m_heard && m_socket.state() == QAbstractSocket::ConnectedState; }
    // What became of a connection the box answered nothing on, in words; empty when nothing did
    // (silent, or not the box's doing).
    const QString &lost() const { return m_lost; }
    // Whether the box turned the connection away (reset or closed it before any answer) rather
    // than leaving it waiting.
    bool turnedAway() const { return m_turnedAway; }
    // Whether a new connection may find the box answering: not where nothing listens.
    bool worthAnother() const { return m_worthAnother; }

    // Qt's waitForConnected gives the attempt up when its wait runs out, so a handshake slower
    // than one short wait (the box's answer queued behind data on a busy road, a first SYN the
    // box dropped and the kernel sends again a second later) would never complete: the
    // connection is begun here without blocking and waited for in short steps, for as long as
    // the road's patience lasts and no cancel is raised, then handed to the socket.
    SimBoxRoad::Outcome open(const QString &ip, quint16 port)
    {
        const QHostAddress address(ip);
        if (address.isNull() || port == 0)
            return SimBoxRoad::Outcome::Unreachable;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *four = reinterpret_cast<sockaddr_in *>(&storage);
            four->sin_family = AF_INET;
            four->sin_port = htons(port);
            four->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof *four;
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *six = reinterpret_cast<sockaddr_in6 *>(&storage);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&six->sin6_addr, bytes.c, sizeof bytes.c);
            six->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof *six;
        } else {
            return SimBoxRoad::Outcome::Unreachable;
        }
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return SimBoxRoad::Outcome::Unreachable;
        auto closeFd = qScopeGuard([fd] { ::close(fd); });
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS
            && errno != EINTR)
            return notConnected(errno);
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (m_cancel)
                return SimBoxRoad::Outcome::Cancelled;
            pollfd ready{fd, POLLOUT, 0};
            const int count = ::poll(&ready, 1, kPollMs);
            if (count > 0)
                break;
            if (count < 0 && errno != EINTR)
                return SimBoxRoad::Outcome::Unreachable;
            if (waited.elapsed() >= SimBoxRoad::kSayWaitingMs)
                m_waiting->say(true);
            if (waited.elapsed() > m_connectMs) {
                // Each SYN sent again waits twice as long as the one before, so one that met a full
                // queue each time falls behind every connection begun since: a new one is begun
                // afresh (askUntilHeard), its SYNs a second apart again.
                m_lost = QStringLiteral("made no connection in %1 s").arg(m_connectMs / 1000.0, 0, 'f', 1);
                m_worthAnother = true;
                return SimBoxRoad::Outcome::Unreachable;
            }
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return SimBoxRoad::Outcome::Unreachable;
        if (error != 0)
            return notConnected(error);
        if (!m_socket.setSocketDescriptor(fd))
            return SimBoxRoad::Outcome::Unreachable;
        closeFd.dismiss(); // the socket's now
        return SimBoxRoad::Outcome::Done;
    }

    // Queues the bytes and waits until little enough is left queued.
    SimBoxRoad::Outcome write(const QByteArray &bytes, qint64 allowQueued)
    {
        if (m_socket.write(bytes) != bytes.size())
            return SimBoxRoad::Outcome::Broken;
        QElapsedTimer stalled;
        stalled.start();
        while (m_socket.bytesToWrite() > allowQueued) {
            if (m_cancel)
                return SimBoxRoad::Outcome::Cancelled;
            if (m_socket.state() != QAbstractSocket::ConnectedState)
                return closed();
            // A box that says it is still at work (an interim answer, while it reads what it
            // holds of the upload before it takes more) is no stalled one.
            if (m_socket.waitForBytesWritten(kPollMs) || skipInterim())
                stalled.restart();
            else if (stalled.elapsed() > m_stallMs)
                return SimBoxRoad::Outcome::Broken;
        }
        return SimBoxRoad::Outcome::Done;
    }

    // Whether the other end has begun to answer (read while waiting for writes to drain): an
    // interim answer is no answer, nor the first bytes of what may still be one.
    bool answering()
    {
        skipInterim();
        const QByteArray seen = m_socket.peek(kInterimStart.size());
        return !seen.isEmpty() && !kInterimStart.startsWith(seen);
    }

    // Passes over the whole interim answers (1xx) the box sent before its answer: HTTP/1.1 lets
    // a server send any number while it works on a request. Whether any was.
    bool skipInterim()
    {
        bool skipped = false;
        for (;;) {
            const QByteArray seen = m_socket.peek(kMaxHeadBytes + 4);
            const qsizetype end = seen.indexOf("\r\n\r\n");
            if (!seen.startsWith(kInterimStart) || end < 0)
                return skipped;
            m_socket.skip(end + 4);
            m_heard = true;
            m_waiting->say(false);
            if (m_waiting->atWork)
                m_waiting->atWork();
            skipped = true;
        }
    }

    // Waits for more bytes; Done with some in `bytes`, or why none came.
    SimBoxRoad::Outcome read(QByteArray *bytes)
    {
        QElapsedTimer stalled;
        stalled.start();
        while (m_socket.bytesAvailable() == 0) {
            if (m_cancel)
                return SimBoxRoad::Outcome::Cancelled;
            if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
                return closed();
            if (!m_socket.waitForReadyRead(kPollMs) && stalled.elapsed() > m_stallMs)
                return SimBoxRoad::Outcome::Broken;
            if (!m_heard && stalled.elapsed() >= SimBoxRoad::kSayWaitingMs)
                m_waiting->say(true);
        }
        *bytes = m_socket.read(kChunkBytes);
        m_heard = true;
        m_waiting->say(false);
        return SimBoxRoad::Outcome::Done;
    }

    // The answer's status and Content-Length (-1 when absent); body bytes read past the
    // head are left in `rest`, and the head's other fields in `fields` (names in lower case).
    SimBoxRoad::Outcome readHead(int *status, qint64 *length, QByteArray *rest,
                                 QHash<QByteArray, QByteArray> *fields = nullptr)
    {
        QByteArray head;
        for (;;) {
            const qsizetype end = head.indexOf("\r\n\r\n");
            // An interim answer is passed over, each the box speaking: its answer comes after.
            if (end >= 0 && head.startsWith(kInterimStart)) {
                head.remove(0, end + 4);
                if (m_waiting->atWork)
                    m_waiting->atWork();
                continue;
            }
            if (end >= 0) {
                *rest = head.mid(end + 4);
                head.truncate(end);
                break;
            }
            if (head.size() > kMaxHeadBytes)
                return SimBoxRoad::Outcome::Broken;
            QByteArray more;
            const SimBoxRoad::Outcome outcome = read(&more);
            if (outcome != SimBoxRoad::Outcome::Done)
                return outcome;
            head += more;
        }
        const QList<QByteArray> lines = head.split('\n');
        if (!lines.first().startsWith("HTTP/1.1 "))
            return SimBoxRoad::Outcome::Broken;
        bool ok = false;
        *status = lines.first().mid(9, 3).toInt(&ok);
        if (!ok)
            return SimBoxRoad::Outcome::Broken;
        *length = -1;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines.at(i);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return SimBoxRoad::Outcome::Broken;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // A field the answer is judged by, said twice with two values, is not one answer.
            const bool judged = name == "content-length" || name == "content-range" || name == "etag" || name == "repr-digest";
            if (judged && fields && fields->contains(name) && fields->value(name) != value)
                return SimBoxRoad::Outcome::Broken;
            if (fields)
                fields->insert(name, value);
            if (name == "content-length") {
                *length = value.toLongLong(&ok);
                if (!ok || *length < 0)
                    return SimBoxRoad::Outcome::Broken;
            }
        }
        return SimBoxRoad::Outcome::Done;
    }

private:
    // A box whose queue overflowed drops the SYN, or resets the connection the kernel completed
    // (seen here when the reset comes before the handshake is looked at): it never refuses one.
    // A connection refused (nothing listens there) or with no route is not asked again.
    SimBoxRoad::Outcome notConnected(int error)
    {
        const QString why = QString::fromLocal8Bit(std::strerror(error));
        if (error == ECONNRESET) {
            m_lost = QStringLiteral("closed the connection before any answer (%1)").arg(why);
            m_turnedAway = true;
            m_worthAnother = true;
        } else {
            m_lost = QStringLiteral("could not be connected to (%1)").arg(why);
        }
        return SimBoxRoad::Outcome::Unreachable;
    }

    // The box ended the connection: a reset or a close before any byte of answer is a
    // connection turned away; after one, an answer cut short, which is the caller's to judge.
    SimBoxRoad::Outcome closed()
    {
        if (!m_heard && m_socket.bytesAvailable() == 0) {
            m_lost = QStringLiteral("closed the connection before any answer (%1)").arg(m_socket.errorString());
            m_turnedAway = true;
            m_worthAnother = true;
        }
        return SimBoxRoad::Outcome::Broken;
    }

    const std::atomic<bool> &m_cancel;
    const int m_stallMs;
    const int m_connectMs;
    QTcpSocket m_socket;
    bool m_heard = false;
    bool m_turnedAway = false;
    bool m_worthAnother = false;
    QString m_lost;
    SimBoxRoad::Waiting *m_waiting;
};

// Opens a connection and asks (`ask` writes the request and reads the answer's head) until the
// box answers something. A connection the box answers nothing on is given up with a line in the
// log saying what became of it, and one more is made while the request may be asked again
// (`again`): the kernel completes a connection the box's full queue has no room for, and may
// then leave it there longer than any wait; a queue that overflowed may reset one; and a
// connection whose SYNs met a full queue for the kernel's whole schedule never completes. A new
// one is queued afresh each time. The last given up, or one refused, fails the request as
// Unreachable.
template <typename Ask>
SimBoxRoad::Outcome askUntilHeard(std::optional<Connection> &connection, const std::atomic<bool> &cancel, int stallMs,
                                  int connectMs, SimBoxRoad::Waiting *waiting, const SimBoxRoad::Route &route, const char *what,
                                  const QString &boxPath, bool again, const Ask &ask)
{
    for (int attempt = 1;; ++attempt) {
        connection.emplace(cancel, stallMs, connectMs, waiting);
        SimBoxRoad::Outcome outcome = connection->open(route.ip, route.port);
        if (outcome == SimBoxRoad::Outcome::Done)
            outcome = ask(*connection);
        const bool unanswered = (outcome == SimBoxRoad::Outcome::Broken || outcome == SimBoxRoad::Outcome::Unreachable)
                                && (connection->silent() || !connection->lost().isEmpty());
        if (!unanswered || cancel)
            return outcome;
        const bool more = again && (connection->silent() || connection->worthAnother())
                          && attempt < SimBoxRoad::kMostConnections;
        const QByteArray next = more ? QByteArray(", and the request made again on a new one")
                                     : ": " + QByteArray(what) + ' ' + boxPath.toUtf8() + " fails, the box unreachable";
        if (connection->silent()) {
            qWarning("transfer service: the box at %s:%u took the connection for %s %s but answered nothing in %.1f s: "
                     "the connection is given up%s",
                     qUtf8Printable(route.ip), unsigned(route.port), what, qUtf8Printable(boxPath), stallMs / 1000.0,
                     next.constData());
        } else {
            qWarning("transfer service: the box at %s:%u %s for %s %s: the connection is given up%s",
                     qUtf8Printable(route.ip), unsigned(route.port), qUtf8Printable(connection->lost()), what,
                     qUtf8Printable(boxPath), next.constData());
        }
        if (!more)
            return SimBoxRoad::Outcome::Unreachable;
        if (connection->turnedAway()) {
            for (int waited = 0; waited < kTurnedAwayPauseMs && !cancel; waited += kPollMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }
}

} // namespace

void SimBoxRoad::setPatienceMsForTests(int ms)
{
    g_patienceMs.store(ms > 0 ? ms : kStallMs, std::memory_order_relaxed);
}

int SimBoxRoad::patienceMs()
{
    return g_patienceMs.load(std::memory_order_relaxed);
}

SimBoxRoad::SimBoxRoad(Route route, const std::atomic<bool> &cancel)
    : m_route(std::move(route))
    , m_cancel(cancel)
{
}

QByteArray SimBoxRoad::requestHead(const QByteArray &method, const QString &route, const QString &boxPath,
                                   const QString &extraQuery, qint64 contentLength, const QByteArray &extra) const
{
    QByteArray target = route.toUtf8() + "?path=" + QUrl::toPercentEncoding(boxPath);
    if (!extraQuery.isEmpty())
        target += '&' + extraQuery.toUtf8();
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + m_route.ip.toUtf8() + ':'
                      + QByteArray::number(m_route.port) + "\r\nkid: " + m_route.kid.toUtf8()
                      + "\r\nConnection: close\r\n" + extra;
    if (contentLength >= 0)
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    return head + "\r\n";
}

SimBoxRoad::Outcome SimBoxRoad::exchange(const QByteArray &method, const QString &route, const QString &boxPath,
                                         const QString &extraQuery, QByteArray *body, const QByteArray &extraHead,
                                         QHash<QByteArray, QByteArray> *fields)
{
    qint64 length = -1;
    QByteArray answer;
    QHash<QByteArray, QByteArray> head;
    std::optional<Connection> asked;
    // A question that changes nothing on the box may be asked again.
    const bool again = method == "GET" || method == "HEAD";
    // Waiting no more once the exchange is over, however it ended.
    const auto over = qScopeGuard([this] { m_waiting.say(false); });
    Outcome outcome = askUntilHeard(asked, m_cancel, m_stallMs, m_connectMs, &m_waiting, m_route, method.constData(),
                                    boxPath, again, [&](Connection &connection) {
        head.clear();
        const Outcome wrote = connection.write(
            requestHead(method, route, boxPath, extraQuery, method == "PUT" ? 0 : -1, extraHead), 0);
        return wrote == Outcome::Done ? connection.readHead(&m_status, &length, &answer, &head) : wrote;
    });
    if (outcome != Outcome::Done)
        return outcome;
    Connection &connection = *asked;
    if (fields)
        *fields = head;
    if (length < 0 || length > kMaxSmallBody)
        return Outcome::Broken;
    while (answer.size() < length) {
        QByteArray more;
        outcome = connection.read(&more);
        if (outcome != Outcome::Done)
            return outcome;
        answer += more;
    }
    answer.truncate(length);
    if (body)
        *body = answer;
    return m_status / 100 == 2 ? Outcome::Done : Outcome::Refused;
}

bool SimBoxRoad::isRangeValidator(const QByteArray &validator)
{
    // A strong entity tag, '"' then visible ASCII other than '"' then '"': one token of a
    // request's head, kept byte for byte through the journal.
    if (validator.size() < 2 || !validator.startsWith('"') || !validator.endsWith('"'))
        return false;
    for (qsizetype i = 1; i + 1 < validator.size(); ++i) {
        const auto c = static_cast<unsigned char>(validator.at(i));
        if (c < 0x21 || c > 0x7e || c == '"')
            return false;
    }
    return true;
}

namespace {

// "bytes first-last/total" of a 206 answer; false when it is not that.
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    if (!value.startsWith("bytes "))
        return false;
    const QByteArray spec = value.mid(6);
    const qsizetype dash = spec.indexOf('-');
    const qsizetype slash = spec.indexOf('/');
    if (dash <= 0 || slash <= dash + 1 || slash + 1 >= spec.size())
        return false;
    const auto count = [](const QByteArray &digits, qint64 *out) {
        if (digits.isEmpty() || digits.size() > 18)
            return false;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
        }
        *out = digits.toLongLong();
        return true;
    };
    return count(spec.left(dash), first) && count(spec.mid(dash + 1, slash - dash - 1), last)
           && count(spec.mid(slash + 1), total);
}

} // namespace

SimBoxRoad::Outcome SimBoxRoad::download(const QString &boxPath, qint64 offset, const QByteArray &validator,
                                         Answered *answered, const std::function<bool(const QByteArray &)> &sink)
{
    // A range is never asked without the version it must be of: with no validator that can
    // be sent, the whole file is asked for.
    if (!isRangeValidator(validator))
        offset = 0;
    const QByteArray range =
        offset > 0 ? "Range: bytes=" + QByteArray::number(offset) + "-\r\nIf-Range: " + validator + "\r\n"
                   : QByteArray();
    qint64 length = -1;
    QByteArray piece;
    QHash<QByteArray, QByteArray> fields;
    std::optional<Connection> asked;
    // Nothing reached the sink before the first byte of the answer: the download may be asked again.
    const auto over = qScopeGuard([this] { m_waiting.say(false); });
    Outcome outcome = askUntilHeard(asked, m_cancel, m_stallMs, m_connectMs, &m_waiting, m_route, "GET", boxPath, true,
                                    [&](Connection &connection) {
        fields.clear();
        const Outcome wrote = connection.write(requestHead("GET", QStringLiteral("/transfer/file"), boxPath, {}, -1, range), 0);
        return wrote == Outcome::Done ? connection.readHead(&m_status, &length, &piece, &fields) : wrote;
    });
    if (outcome != Outcome::Done)
        return outcome;
    Connection &connection = *asked;
    // 206: the range asked; 200: the whole file, as a box answers when its file is no longer
    // the version the range was asked of.
    if (m_status != 206 && m_status != 200)
        return m_status / 100 == 2 ? Outcome::Broken : Outcome::Refused;
    if (length < 0)
        return Outcome::Broken;
    const QByteArray tag = fields.value("etag");
    qint64 from = 0;
    qint64 total = length;
    if (m_status == 206) {
        // Nothing was asked but the whole file: a part of it is no answer.
        if (offset == 0)
            return Outcome::Broken;
        // A road that drops "If-Range" lets a box whose file changed answer a range of its
        // new version, and a box may answer another range than asked: the answer is taken only
        // when it names the version the range was asked of (compared strongly) and runs from
        // the byte asked to the end of the file (a part already whole: the empty range at
        // the end, "bytes total-(total-1)/total").
        qint64 first = -1;
        qint64 last = -1;
        if (tag != validator || !parseContentRange(fields.value("content-range"), &first, &last, &total)
            || first != offset || last != total - 1 || total < first || length != total - first)
            return Outcome::Mismatched;
        from = first;
    }
    *answered = {from, total, tag, fields.value("repr-digest")};
    qint64 left = length;
    for (;;) {
        if (piece.size() > left)
            return Outcome::Broken; // more than the box announced
        if (!piece.isEmpty()) {
            left -= piece.size();
            if (!sink(piece))
                return Outcome::Broken;
        }
        if (left == 0)
            return Outcome::Done;
        outcome = connection.read(&piece);
        if (outcome != Outcome::Done)
            return outcome;
    }
}

SimBoxRoad::Outcome SimBoxRoad::upload(const QString &boxPath, qint64 offset, qint64 total,
                                       const std::function<qint64(char *, qint64)> &source, const QString &extraQuery,
                                       QByteArray *refusal)
{
    const auto over = qScopeGuard([this] { m_waiting.say(false); });
    Connection connection(m_cancel, m_stallMs, m_connectMs, &m_waiting);
    Outcome outcome = connection.open(m_route.ip, m_route.port);
    QString range = QStringLiteral("offset=%1&total=%2").arg(offset).arg(total);
    if (!extraQuery.isEmpty())
        range += u'&' + extraQuery;
    qint64 left = total - offset;
    if (outcome == Outcome::Done)
        outcome = connection.write(requestHead("PUT", QStringLiteral("/transfer/file"), boxPath, range, left, {}),
                                   kMaxQueuedBytes);
    // A box that answers before the body ends (a token it refuses, a path it will not take)
    // wants no more of it: the rest is not sent, and the answer read.
    bool quick = false;
    QElapsedTimer reading;
    while (outcome == Outcome::Done && left > 0 && !connection.answering()) {
        // Each piece is read into an array of its own, which the socket keeps until it is sent:
        // filling one buffer again would have every piece copied on its way to the socket.
        const qint64 pieceBytes =
            quick ? kQuickUploadPieceBytes - (total - left) % kQuickUploadPieceBytes : kUploadPieceBytes;
        QByteArray piece(std::min<qint64>(pieceBytes, left), Qt::Uninitialized);
        reading.start();
        const qint64 got = source(piece.data(), piece.size());
        quick = reading.elapsed() < kQuickReadMs;
        if (got <= 0)
            return Outcome::Broken; // the caller knows why its source stopped
        left -= got;
        piece.truncate(got);
        outcome = connection.write(piece, left > 0 ? kMaxQueuedBytes : 0);
    }
    qint64 length = -1;
    QByteArray rest;
    if (outcome == Outcome::Done)
        outcome = connection.readHead(&m_status, &length, &rest);
    // Not asked again: the box may have begun to take the body.
    if (outcome == Outcome::Broken && connection.silent() && !m_cancel) {
        qWarning("transfer service: the box at %s:%u took the connection for PUT %s but answered nothing in %.1f s: "
                 "the connection is given up",
                 qUtf8Printable(m_route.ip), unsigned(m_route.port), qUtf8Printable(boxPath), m_stallMs / 1000.0);
    } else if (outcome != Outcome::Done && !connection.lost().isEmpty() && !m_cancel) {
        qWarning("transfer service: the box at %s:%u %s for PUT %s: the connection is given up",
                 qUtf8Printable(m_route.ip), unsigned(m_route.port), qUtf8Printable(connection.lost()),
                 qUtf8Printable(boxPath));
    }
    if (outcome != Outcome::Done)
        return outcome;
    if (m_status / 100 == 2)
        return left > 0 ? Outcome::Broken : Outcome::Done; // no box takes half a body
    // A refusal's few words, as far as they come: the refusal stands without them.
    if (refusal && length >= 0 && length <= kMaxRefusalBody) {
        QByteArray more;
        while (rest.size() < length && connection.read(&more) == Outcome::Done)
            rest += more;
        *refusal = rest.left(length);
    }
    return Outcome::Refused;
}

} // namespace kv::sim
