/*
 * Carries TCP connections between a local client and the box through a port of its own, and harms
 * them as told: it drops a header field, flips a byte, cuts, stalls, refuses connects for a while
 * or sends a landed upload again. arm() writes the plan, the accept thread hands a copy to each
 * new connection's thread, and that thread spends it once the planned byte passes; field drops and
 * replays are decided from the heads it reads. The plan and the record of what was done share one
 * mutex, which methods take for short moments and never while sending or sleeping. Each thread
 * polls with short timeouts, so a stop is noticed soon.
 */
#include "tests/sim/SimTransferTrialRoad.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QUrl>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace kv::test::trial {

namespace trial_road {

// `port` is in host order; 0 leaves the choice of a free port to the kernel.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The head without the field `name` (any case); false when it held none.
bool dropField(QByteArray &head, const QByteArray &name)
{
    // Splitting at the newline alone leaves each line its carriage return, so joining gives back
    // the same CRLF endings and the empty line that ends the head.
    QList<QByteArray> lines = head.split('\n');
    // The colon belongs to the prefix, so dropping "Range" takes "range: bytes=5-" but neither
    // "Range-X:" nor "If-Range:".
    const QByteArray prefix = name.toLower() + ':';
    const qsizetype before = lines.size();
    lines.removeIf([&](const QByteArray &line) { return line.toLower().startsWith(prefix); });
    if (lines.size() == before)
        return false;
    head = lines.join('\n');
    return true;
}

// True once the whole length is handed to the kernel, at once for a length of 0. send() may take
// less than it is given, so it goes on from where the last call stopped.
bool writeAll(int fd, const char *bytes, qint64 length)
{
    while (length > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the other end has closed would raise
        // SIGPIPE and end the process; with it the call just fails.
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

} // namespace trial_road

using trial_road::dropField;
using trial_road::loopback;
using trial_road::writeAll;

// meddle() picks by place modulo the size, so the order counts: with six fields, place 1 and place
// 7 both drop If-Range.
const QList<QByteArray> TrialRoad::kRequestFields = {"Repr-Digest", "If-Range", "Range", "Content-Length", "kid", "Host"};
// As many of each as there are places, so each place of a drop drops a field of its own: the
// box's every answer names how it ends its connection, and what its body is.
const QList<QByteArray> TrialRoad::kAnswerFields = {"Repr-Digest", "ETag", "Content-Range", "Content-Length",
                                                    "Connection", "Content-Type"};

// Where a step fails it returns before any thread is started and leaves m_port unset here; the
// destructor copes with that half-made state.
TrialRoad::TrialRoad(quint16 boxPort)
    : m_boxPort(boxPort)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    // Bound to port 0, so the real port is known only after getsockname. It must be set before the
    // accept thread starts, which connects to it when it holds connects.
    m_port = ntohs(address.sin_port);
    m_accepting = std::thread([this] { acceptLoop(); });
}

TrialRoad::~TrialRoad()
{
    // The order matters: the flag first, so the loops end; then the accept thread, which alone
    // adds to and removes from m_carried; only then the carried threads, and last the sockets the
    // accept thread was using.
    m_stop = true;
    if (m_accepting.joinable())
        m_accepting.join();
    for (Carried &carried : m_carried)
        carried.thread.join();
    if (m_filler >= 0)
        ::close(m_filler);
    if (m_listener >= 0)
        ::close(m_listener);
}

// Held connects and a replay have state of their own, so each can stand beside one fault of a
// place; arming another fault of a place replaces the one before, with what was left of it. The
// number returned is what played() is asked with.
int TrialRoad::arm(RoadFault fault, int place, int times)
{
    QMutexLocker locker(&m_mutex);
    const int armed = ++m_arms;
    if (fault == RoadFault::HoldConnect) {
        m_holdArm = armed;
        // Place 0 holds for 150 ms from now and each place after it 150 ms longer, starting over
        // at kPlaceCount.
        m_holdUntilMs = QDateTime::currentMSecsSinceEpoch() + (place % kPlaceCount + 1) * 150;
        return armed;
    }
    if (fault == RoadFault::Replay) {
        m_replayArm = armed;
        m_replayArmed = true;
        // The delay runs from the landing of an upload, not from now: carry() turns it into a
        // time. Place 0 waits 300 ms.
        m_replayDelayMs = (place % kPlaceCount + 1) * 300;
        m_replayKeeping.clear();
        m_replayKept.clear();
        return armed;
    }
    m_placeArm = armed;
    m_fault = fault;
    m_place = place;
    m_left = times;
    return armed;
}

bool TrialRoad::played(int armed) const
{
    QMutexLocker locker(&m_mutex);
    return m_played.contains(armed);
}

// Takes back what is planned and lets stalled connections go, but keeps the record: harms done,
// arms played, uploads seen and the last landed upload stay.
void TrialRoad::clear()
{
    QMutexLocker locker(&m_mutex);
    m_replayArmed = false;
    m_replayAtMs = 0;
    m_replayKeeping.clear();
    m_replayKept.clear();
    // Connections already given a harm need no telling: spend() refuses once nothing is left, and
    // they pass unharmed.
    m_left = 0;
    m_holdUntilMs = 0;
    m_slowUs = 0;
    // A count and not a flag: each stall compares it with the value at its own start, so this
    // frees those held now and leaves later ones alone.
    ++m_stallRelease;
}

// The wait is for each chunk read, in either direction, and is looked up anew each time, so
// connections already open slow down too.
void TrialRoad::setSlow(int microsecondsPerChunk)
{
    QMutexLocker locker(&m_mutex);
    m_slowUs = microsecondsPerChunk;
}

bool TrialRoad::armed() const
{
    QMutexLocker locker(&m_mutex);
    // A stall has spent its arm by the time it holds a connection, hence the count of stalled
    // ones. A replay being sent at this moment does not count here; replayWaits() tells of it.
    return m_left > 0 || m_holdUntilMs > QDateTime::currentMSecsSinceEpoch() || m_slowUs > 0 || m_replayArmed
           || m_replayAtMs > 0 || m_stalled.load() > 0;
}

bool TrialRoad::placeArmed() const
{
    QMutexLocker locker(&m_mutex);
    return m_left > 0;
}

// True from the arming until the requests were sent again. replayDue() leaves out the first part,
// where no upload has landed yet and one may never do so.
bool TrialRoad::replayWaits() const
{
    QMutexLocker locker(&m_mutex);
    return m_replayArmed || m_replayAtMs > 0 || m_replaying;
}

bool TrialRoad::replayDue() const
{
    QMutexLocker locker(&m_mutex);
    return m_replayAtMs > 0 || m_replaying;
}

int TrialRoad::harmsDone() const
{
    QMutexLocker locker(&m_mutex);
    return m_harms;
}

std::pair<QString, QString> TrialRoad::uploadOf(const QByteArray &requestLine)
{
    // "PUT /transfer/file?path=…&…&token=… HTTP/1.1", and the drops of what a token left.
    const QList<QByteArray> words = requestLine.split(' ');
    // A flipped byte can spoil the line itself: a space becomes a zero byte, two words are left,
    // and the answer is an empty pair.
    if (words.size() != 3 || !words.at(1).startsWith("/transfer/"))
        return {};
    const QUrlQuery query(QUrl(QString::fromUtf8(words.at(1))).query());
    const QString token = query.queryItemValue(QStringLiteral("token"));
    const QString path = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    if (token.isEmpty() || path.isEmpty())
        return {};
    return {token, path};
}

// Unlike uploadOf() it asks for no token, so a request without one still gives its path.
QString TrialRoad::boxPathOf(const QByteArray &requestLine)
{
    const QList<QByteArray> words = requestLine.split(' ');
    if (words.size() != 3 || !words.at(1).startsWith("/transfer/"))
        return {};
    return QUrlQuery(QUrl(QString::fromUtf8(words.at(1))).query()).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
}

// The line is read before the field drop or flip, so what is kept is what the client sent. A set,
// so an upload's many requests make one entry.
void TrialRoad::noteUpload(const QByteArray &requestLine)
{
    const std::pair<QString, QString> upload = uploadOf(requestLine);
    if (upload.first.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    m_uploads.insert(upload);
}

QSet<std::pair<QString, QString>> TrialRoad::uploads() const
{
    QMutexLocker locker(&m_mutex);
    return m_uploads;
}

QSet<std::pair<QString, QString>> TrialRoad::flippedUploads() const
{
    QMutexLocker locker(&m_mutex);
    return m_flippedUploads;
}

QList<TrialRoad::Harm> TrialRoad::takeDone()
{
    QMutexLocker locker(&m_mutex);
    // Each harm is handed out once; the count in harmsDone() goes on growing.
    return std::exchange(m_done, {});
}

// One turn serves a hold, joins ended threads, starts a replay that is due and takes at most one
// connection. m_filler and m_carried are touched here without a lock, since no other thread uses
// them before this one is joined.
void TrialRoad::acceptLoop()
{
    bool holding = false;
    while (!m_stop) {
        qint64 holdUntil = 0;
        {
            QMutexLocker locker(&m_mutex);
            holdUntil = m_holdUntilMs;
        }
        const bool hold = QDateTime::currentMSecsSinceEpoch() < holdUntil;
        if (hold && !holding) {
            // A queue of one, taken by a connection never read: the kernel drops each SYN
            // until the queue is read again, and the service's connect waits as on a
            // road slow to accept.
            holding = true;
            ::listen(m_listener, 0);
            if (m_filler >= 0)
                ::close(m_filler); // the last hold's, never taken
            // Not blocking, as this thread itself must come back to take connections: a connect
            // waiting on its own full queue would hang it.
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = loopback(m_port);
            ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            sockaddr_in own{};
            socklen_t length = sizeof own;
            ::getsockname(m_filler, reinterpret_cast<sockaddr *>(&own), &length);
            // The port the filler connects from is how its connection is known when it comes out
            // of the queue after the hold.
            m_fillerPort = ntohs(own.sin_port);
            // note() takes the mutex itself, so it goes before the locker below.
            note(RoadFault::HoldConnect, QStringLiteral("held its connects"));
            QMutexLocker locker(&m_mutex);
            m_played.insert(m_holdArm);
        }
        // Nothing else is done during a hold: a replay falling due waits for its end.
        if (hold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (holding) {
            holding = false;
            ::listen(m_listener, 64);
        }
        reap();
        QList<QByteArray> again;
        {
            QMutexLocker locker(&m_mutex);
            if (m_replayAtMs > 0 && QDateTime::currentMSecsSinceEpoch() >= m_replayAtMs) {
                again = std::exchange(m_replayKept, {});
                m_replayAtMs = 0;
                // Can be empty: arming a replay anew forgets the kept requests but not the time
                // set for the ones before.
                if (!again.isEmpty()) {
                    m_played.insert(m_replayArm);
                    // Set under the same lock that cleared the time, so replayDue() sees no gap
                    // between waiting and sending.
                    m_replaying = true;
                }
            }
        }
        if (!again.isEmpty()) {
            // Shared by the thread and its entry in the list. The thread sets it as its last act,
            // so reap() joins without a wait worth the name.
            auto ended = std::make_shared<std::atomic<bool>>(false);
            m_carried.push_back({std::thread([this, again, ended] {
                                     replay(again);
                                     *ended = true;
                                 }),
                                 ended});
        }
        // Ten milliseconds at most, so that a stop, a new hold or a due replay is seen even when
        // nobody connects.
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10) <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client = ::accept4(m_listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // The filler's own connection: both ends are closed here, and nothing of it reaches the
        // box.
        if (m_filler >= 0 && ntohs(peer.sin_port) == m_fillerPort) {
            ::close(client);
            ::close(m_filler);
            m_filler = -1;
            continue;
        }
        Planned harm;
        {
            QMutexLocker locker(&m_mutex);
            // Dropped fields are left to meddle(), which looks at the plan when a head has come
            // in.
            const bool byPlace = m_fault != RoadFault::DropRequestField && m_fault != RoadFault::DropAnswerField;
            // Spent only by a connection that carries its place (spend()), as a dropped field
            // is only by a head that holds it: a cut near the end of the largest file is not lost
            // on a question of a few hundred bytes.
            if (m_left > 0 && byPlace) {
                harm.fault = m_fault;
                harm.at = kPlaces[m_place % kPlaceCount];
            }
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Counted before the thread exists, so the count never lags behind a connection taken.
        ++m_carrying;
        m_carried.push_back({std::thread([this, client, harm, ended] {
                                 carry(client, harm);
                                 --m_carrying;
                                 *ended = true;
                             }),
                             ended});
    }
}

// Joins the threads of connections that ended.
void TrialRoad::reap()
{
    // Called from the accept thread alone. Without it, ended threads would pile up unjoined until
    // the destructor.
    for (auto it = m_carried.begin(); it != m_carried.end();) {
        if (*it->ended) {
            it->thread.join();
            it = m_carried.erase(it);
        } else {
            ++it;
        }
    }
}

// `harm.fault` must hold a value. Several connections may carry the same plan: with one time left,
// the first to reach its byte gets true, and the others find nothing left.
bool TrialRoad::spend(const Planned &harm)
{
    QMutexLocker locker(&m_mutex);
    // Another connection may have spent the last of it, or the road been armed again since.
    if (m_left <= 0 || m_fault != *harm.fault || kPlaces[m_place % kPlaceCount] != harm.at)
        return false;
    --m_left;
    m_played.insert(m_placeArm);
    return true;
}

// Must be called without the mutex held. meddle(), which holds it, writes its entry itself.
void TrialRoad::note(RoadFault fault, const QString &words, const QByteArray &field, const QString &boxPath)
{
    QMutexLocker locker(&m_mutex);
    m_done.append({fault, field, words, boxPath});
    ++m_harms;
}

// The first head going one way, with a field dropped when one is to be; the bytes read
// past it stay in `pending`.
QByteArray TrialRoad::meddle(QByteArray head, bool toBox, const QByteArray &requestLine)
{
    QMutexLocker locker(&m_mutex);
    const RoadFault kind = toBox ? RoadFault::DropRequestField : RoadFault::DropAnswerField;
    if (m_left <= 0 || m_fault != kind)
        return head;
    const QList<QByteArray> &fields = toBox ? kRequestFields : kAnswerFields;
    const QByteArray field = fields.at(m_place % fields.size());
    // A head without the field costs nothing: the drop waits for a later one that has it.
    if (dropField(head, field)) {
        --m_left;
        ++m_harms;
        m_played.insert(m_placeArm);
        m_done.append({kind, field,
                        QStringLiteral("dropped %1 from %2")
                            .arg(QString::fromLatin1(field), toBox ? QStringLiteral("a request") : QStringLiteral("an answer")),
                        boxPathOf(requestLine)});
    }
    return head;
}

// Side 0 is client to box, side 1 box to client. Each side holds back its bytes until its head is
// whole, then passes chunks on as they come, with at most one planned harm in the connection's
// life.
void TrialRoad::carry(int client, Planned harm)
{
    const int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(m_boxPort);
    if (::connect(box, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(box);
        ::close(client);
        return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {box, POLLIN, 0}};
    // Counts bytes as sent on, head included and after a field was dropped; interim answers are
    // left out. A harm's place is measured on this count.
    qint64 passed[2] = {0, 0};       // bytes carried to the box, and from it
    bool open[2] = {true, true};
    bool headDone[2] = {false, false};
    QByteArray pending[2];
    char buffer[16 * 1024];
    bool cut = false;
    bool stalled = false;
    // A request of the upload whose requests are kept for a replay, as it went to the box; and
    // whether it was the last word (the one with the digest) and the box put the file in place.
    bool keeping = false;
    bool lastWord = false;
    bool landed = false;
    QString keptToken;
    QByteArray kept;
    // The first line of the request it carries (one request a connection), as it was sent.
    QByteArray requestLine;
    while ((open[0] || open[1]) && !m_stop && !cut && !stalled) {
        // poll() skips a negative descriptor. Left in, a side that has ended would report its
        // hangup at once each time and spin the loop.
        ends[0].fd = open[0] ? client : -1;
        ends[1].fd = open[1] ? box : -1;
        if (::poll(ends, 2, 20) <= 0)
            continue;
        for (int side = 0; side < 2 && !cut && !stalled; ++side) {
            if (!open[side] || !(ends[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = side == 0 ? client : box;
            const int to = side == 0 ? box : client;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // The sender ended before its head was whole: what came is passed on as it is,
                // rather than lost.
                if (!headDone[side] && !pending[side].isEmpty())
                    writeAll(to, pending[side].constData(), pending[side].size());
                // Only this direction ends. The shutdown passes the end on, while the answer to a
                // finished request can still come the other way.
                open[side] = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            if (side == 0)
                m_takenIn += got;
            QByteArray bytes(buffer, got);
            if (!headDone[side]) {
                pending[side] += bytes;
                // Interim answers the box sends while it works (1xx) go through as they are: the
                // head meddled with and judged is the answer's.
                for (qsizetype interim = pending[side].indexOf("\r\n\r\n");
                     side == 1 && interim >= 0 && pending[side].startsWith("HTTP/1.1 1");
                     interim = pending[side].indexOf("\r\n\r\n")) {
                    writeAll(to, pending[side].constData(), interim + 4);
                    pending[side].remove(0, interim + 4);
                }
                if (pending[side].isEmpty())
                    continue;
                const qsizetype end = pending[side].indexOf("\r\n\r\n");
                // Past 64 KiB without an empty line it stops waiting and passes the bytes on
                // unmeddled, so the held part cannot grow without end.
                if (end < 0 && pending[side].size() < 64 * 1024)
                    continue;
                headDone[side] = true;
                if (side == 0) {
                    const QByteArray line = pending[side].left(pending[side].indexOf("\r\n"));
                    requestLine = line;
                    noteUpload(line);
                    const QString token = QUrlQuery(QUrl(QString::fromUtf8(line.split(' ').value(1))).query())
                                              .queryItemValue(QStringLiteral("token"));
                    QMutexLocker locker(&m_mutex);
                    // Kept whether a replay is armed or not: the last to land goes again after a
                    // restart of the box (sendLastLandedAgain).
                    if (line.startsWith("PUT /transfer/file?") && !token.isEmpty()) {
                        keptToken = token;
                        keeping = true;
                        // Read from the head as the client sent it, before meddle() may drop this
                        // very field.
                        lastWord = pending[side].left(end).toLower().contains("\r\nrepr-digest:");
                    }
                } else if (keeping && lastWord) {
                    // An upload counts as landed only where the request with the digest was
                    // answered 200; a 200 to an earlier piece does not count.
                    landed = pending[side].startsWith("HTTP/1.1 200");
                }
                // The head goes in with its empty line (the four bytes after `end`), and body
                // bytes read along with it follow unchanged.
                bytes = end < 0 ? pending[side]
                                : meddle(pending[side].left(end + 4), side == 0, requestLine) + pending[side].mid(end + 4);
                pending[side].clear();
            }
            int slow = 0;
            bool paced = m_stalled.load() > 0;
            {
                QMutexLocker locker(&m_mutex);
                slow = m_slowUs;
                // While a stall is armed or holding, the other connections are paced as well, by
                // kPaceBesideAStall bytes a second: a chunk of half that size waits half a second.
                paced = paced || (m_left > 0 && m_fault == RoadFault::Stall);
            }
            if (slow > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(slow));
            if (paced)
                std::this_thread::sleep_for(std::chrono::microseconds(bytes.size() * 1000000 / kPaceBesideAStall));
            const bool toBox = side == 0;
            // A harm fits one direction only, and a stall is a matter of the box's answers.
            const bool harmed = harm.fault
                                && ((toBox && (*harm.fault == RoadFault::FlipToBox || *harm.fault == RoadFault::CutToBox))
                                    || (!toBox
                                        && (*harm.fault == RoadFault::FlipFromBox || *harm.fault == RoadFault::CutFromBox
                                            || *harm.fault == RoadFault::Stall)));
            // With 16384 bytes passed and a chunk of 16384, place 20000 lies in this chunk, at
            // index 3616. spend() comes last in the test, so a time is used only when the byte is
            // really here.
            if (harmed && passed[side] <= harm.at && harm.at < passed[side] + bytes.size() && spend(harm)) {
                const qint64 at = harm.at - passed[side];
                if (*harm.fault == RoadFault::FlipToBox || *harm.fault == RoadFault::FlipFromBox) {
                    // A byte of a request's first line (one request a connection: the head is
                    // written whole, first): the token or the box file the box reads there may
                    // not be the ones sent.
                    const qsizetype lineEnd = toBox && passed[side] == 0 ? bytes.indexOf("\r\n") : -1;
                    // Without a line to look at, `lineEnd` is -1 and this is false.
                    const bool inLine = at < lineEnd;
                    const std::pair<QString, QString> sent = inLine ? uploadOf(bytes.left(lineEnd)) : std::pair<QString, QString>();
                    // Turns one bit and keeps the length: "a" becomes "A", and "A" becomes "a".
                    bytes[at] = char(bytes.at(at) ^ 0x20);
                    if (inLine) {
                        const std::pair<QString, QString> read = uploadOf(bytes.left(lineEnd));
                        QMutexLocker locker(&m_mutex);
                        // A flip in another part of the line leaves token and path equal, and one
                        // that makes the line unreadable leaves no token; neither is kept.
                        // Otherwise both pairs are, the one sent and the one the box reads.
                        if (!read.first.isEmpty() && read != sent) {
                            m_flippedUploads.insert(read);
                            if (!sent.first.isEmpty())
                                m_flippedUploads.insert(sent);
                        }
                    }
                    // Which request it harmed, by its method and route, for the story.
                    const QByteArray request = toBox && passed[side] == 0 ? bytes.left(bytes.indexOf('?')) : QByteArray();
                    // Outside the block above on purpose, since its locker must be gone before
                    // note() locks.
                    note(*harm.fault, QStringLiteral("flipped byte %1 %2%3%4")
                                          .arg(harm.at)
                                          .arg(toBox ? QStringLiteral("to the box") : QStringLiteral("from the box"),
                                               request.isEmpty() || request.contains('\n') ? QString() : QStringLiteral(" (%1)").arg(QString::fromLatin1(request)),
                                               inLine ? QStringLiteral(", in its request line") : QString()),
                         {}, boxPathOf(requestLine));
                } else if (*harm.fault == RoadFault::Stall) {
                    // The bytes up to its place go, then nothing.
                    bytes.truncate(at);
                    stalled = true;
                    // Keeps armed() true and the other connections paced after the arm itself is
                    // spent; lowered again when holdStalled() returns.
                    ++m_stalled;
                    note(*harm.fault, QStringLiteral("stalled a connection at byte %1 from the box").arg(harm.at), {},
                         boxPathOf(requestLine));
                } else {
                    bytes.truncate(at);
                    cut = true;
                    note(*harm.fault, QStringLiteral("cut at byte %1 %2").arg(harm.at).arg(toBox ? QStringLiteral("to the box") : QStringLiteral("from the box")),
                         {}, boxPathOf(requestLine));
                }
            }
            passed[side] += bytes.size();
            if (keeping && side == 0)
                kept += bytes;
            // A receiver that is gone ends both ways, but is no cut: the sockets are closed in the
            // ordinary manner.
            if (!writeAll(to, bytes.constData(), bytes.size()))
                open[0] = open[1] = false;
        }
    }
    if (stalled) {
        holdStalled(client);
        --m_stalled;
    }
    if (cut) {
        // The bytes before the cut reach the other end first: an abortive close drops what the
        // kernel has not sent yet, so the cut would fall wherever the sender's queue stood (a
        // cut at 3 MiB reached the service at 300 KiB). Then both ways end at once, as a road
        // that breaks.
        const auto sent = [](int socket) {
            // SIOCOUTQ tells how many bytes the socket's send queue still holds. A failing call
            // counts as sent, so an error cannot hold the thread.
            int queued = 0;
            return ::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued == 0;
        };
        // An end that stops reading never lets its queue drain, hence the limit of two seconds.
        const QDeadlineTimer patience(2000);
        while ((!sent(client) || !sent(box)) && !patience.hasExpired() && !m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // order.
        const linger abortive{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::setsockopt(box, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(box);
    ::close(client);
    if (keeping) {
        QMutexLocker locker(&m_mutex);
        // A request that was cut is left out, as only part of it was kept. The rest are gathered
        // by token, in the order their connections ended.
        if (!cut) {
            m_landingKeeping[keptToken].append(kept);
            if (landed) {
                m_lastLanded = m_landingKeeping.take(keptToken);
                // Requests of other uploads still under way are forgotten too, which keeps this
                // from growing with uploads that never land.
                m_landingKeeping.clear();
            }
        }
        // A second gathering, begun at the arming: requests that ended before it are not in the
        // replay, though sendLastLandedAgain() may have them.
        if (m_replayArmed && !cut) {
            m_replayKeeping[keptToken].append(kept);
            if (landed) {
                m_replayKept = m_replayKeeping.take(keptToken);
                m_replayKeeping.clear();
                // Disarmed and given its time under one lock, so replayWaits() stays true
                // throughout. The first upload to land is the one replayed.
                m_replayArmed = false;
                m_replayAtMs = QDateTime::currentMSecsSinceEpoch() + m_replayDelayMs;
            }
        }
    }
}

// Keeps the connection open and silent towards the client, reading and discarding what it sends.
// It ends when the client closes, at clear(), at a stop, or after kLongestStallMs.
void TrialRoad::holdStalled(int client)
{
    const int release = m_stallRelease.load();
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + kLongestStallMs;
    char buffer[4096];
    while (!m_stop && m_stallRelease.load() == release && QDateTime::currentMSecsSinceEpoch() < until) {
        pollfd end{client, POLLIN, 0};
        if (::poll(&end, 1, 20) <= 0)
            continue;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return; // the service gave it up
        m_takenIn += got;
    }
}

// Sends in the caller's thread and returns when the last answer is in or given up. Each landed
// upload can be sent once this way; false when none is kept.
bool TrialRoad::sendLastLandedAgain()
{
    QList<QByteArray> again;
    {
        QMutexLocker locker(&m_mutex);
        again = std::exchange(m_lastLanded, {});
        if (again.isEmpty())
            return false;
        m_replaying = true;
    }
    replay(again);
    return true;
}

// One connection for each request, in the order kept, the next opened only after the one before
// was answered or given up. The caller must have set m_replaying, which is lowered here.
void TrialRoad::replay(const QList<QByteArray> &requests)
{
    QStringList answers;
    for (const QByteArray &request : requests) {
        const int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(m_boxPort);
        QByteArray answer;
        if (::connect(box, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && writeAll(box, request.constData(), request.size())) {
            // The box's answer, read until it closes (a hang guard: a few seconds).
            pollfd end{box, POLLIN, 0};
            char buffer[4096];
            // Up to 150 turns of at most 20 ms each. It stops at the end of the answer's head, as
            // the status is all that is used.
            for (int waited = 0; waited < 3000 && !m_stop && !answer.contains("\r\n\r\n"); waited += 20) {
                if (::poll(&end, 1, 20) <= 0)
                    continue;
                const ssize_t got = ::recv(box, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                answer.append(buffer, got);
            }
        }
        ::close(box);
        // From "HTTP/1.1 200 OK" this takes the three characters at index 9, "200".
        answers.append(answer.startsWith("HTTP/1.1 ") ? QString::fromLatin1(answer.mid(9, 3)) : QStringLiteral("none"));
    }
    note(RoadFault::Replay,
         QStringLiteral("sent a landed upload's %1 request(s) again, answered %2")
             .arg(requests.size())
             .arg(answers.join(QStringLiteral(", "))),
         {}, requests.isEmpty() ? QString() : boxPathOf(requests.constFirst().left(requests.constFirst().indexOf("\r\n"))));
    // Lowered after the note, so whoever sees the replay over also finds it among the harms done.
    QMutexLocker locker(&m_mutex);
    m_replaying = false;
}


} // namespace kv::test::trial
