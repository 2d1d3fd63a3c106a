#include "sim/transfer/SimBoxRoad.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

namespace kv::sim {

namespace {

constexpr int kPollMs = 50;
constexpr qint64 kChunkBytes = 256 * 1024;
constexpr qint64 kMaxQueuedBytes = 2 * 1024 * 1024;
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
constexpr qsizetype kMaxSmallBody = 32 * 1024 * 1024;

// One connection, waited on in short steps so that a raised cancel flag is seen at once.
class Connection
{
public:
    explicit Connection(const std::atomic<bool> &cancel)
        : m_cancel(cancel)
    {
    }

    SimBoxRoad::Outcome open(const QString &ip, quint16 port)
    {
        const QHostAddress address(ip);
        if (address.isNull() || port == 0)
            return SimBoxRoad::Outcome::Unreachable;
        m_socket.connectToHost(address, port);
        QElapsedTimer waited;
        waited.start();
        while (m_socket.state() != QAbstractSocket::ConnectedState) {
            if (m_cancel)
                return SimBoxRoad::Outcome::Cancelled;
            if (m_socket.state() == QAbstractSocket::UnconnectedState || waited.elapsed() > SimBoxRoad::kStallMs)
                return SimBoxRoad::Outcome::Unreachable;
            m_socket.waitForConnected(kPollMs);
        }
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
                return SimBoxRoad::Outcome::Broken;
            if (m_socket.waitForBytesWritten(kPollMs))
                stalled.restart();
            else if (stalled.elapsed() > SimBoxRoad::kStallMs)
                return SimBoxRoad::Outcome::Broken;
        }
        return SimBoxRoad::Outcome::Done;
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
                return SimBoxRoad::Outcome::Broken;
            if (!m_socket.waitForReadyRead(kPollMs) && stalled.elapsed() > SimBoxRoad::kStallMs)
                return SimBoxRoad::Outcome::Broken;
        }
        *bytes = m_socket.read(kChunkBytes);
        return SimBoxRoad::Outcome::Done;
    }

    // The answer's status and Content-Length (-1 when absent); body bytes read past the
    // head are left in `rest`.
    SimBoxRoad::Outcome readHead(int *status, qint64 *length, QByteArray *rest, QByteArray *tag = nullptr,
                                 QByteArray *digest = nullptr)
    {
        QByteArray head;
        for (;;) {
            const qsizetype end = head.indexOf("\r\n\r\n");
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
        for (const QByteArray &line : lines) {
            if (tag && line.toLower().startsWith("etag:"))
                *tag = line.mid(5).trimmed();
            if (digest && line.toLower().startsWith("repr-digest:"))
                *digest = line.mid(12).trimmed();
            if (line.toLower().startsWith("content-length:")) {
                *length = line.mid(15).trimmed().toLongLong(&ok);
                if (!ok || *length < 0)
                    return SimBoxRoad::Outcome::Broken;
            }
        }
        return SimBoxRoad::Outcome::Done;
    }

private:
    const std::atomic<bool> &m_cancel;
    QTcpSocket m_socket;
};

} // namespace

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
                                         const QString &extraQuery, QByteArray *body, const QByteArray &extraHead)
{
    Connection connection(m_cancel);
    Outcome outcome = connection.open(m_route.ip, m_route.port);
    if (outcome == Outcome::Done)
        outcome = connection.write(requestHead(method, route, boxPath, extraQuery, method == "PUT" ? 0 : -1, extraHead), 0);
    qint64 length = -1;
    QByteArray answer;
    if (outcome == Outcome::Done)
        outcome = connection.readHead(&m_status, &length, &answer);
    if (outcome != Outcome::Done)
        return outcome;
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

SimBoxRoad::Outcome SimBoxRoad::download(const QString &boxPath, qint64 offset, const QByteArray &validator,
                                         Answered *answered, const std::function<bool(const QByteArray &)> &sink)
{
    Connection connection(m_cancel);
    Outcome outcome = connection.open(m_route.ip, m_route.port);
    QByteArray range = "Range: bytes=" + QByteArray::number(offset) + "-\r\n";
    // A validator is one token of the answer's head; anything else is not sent back.
    if (offset > 0 && !validator.isEmpty() && !validator.contains('\r') && !validator.contains('\n'))
        range += "If-Range: " + validator + "\r\n";
    if (outcome == Outcome::Done)
        outcome = connection.write(requestHead("GET", QStringLiteral("/transfer/file"), boxPath, {}, -1, range), 0);
    qint64 length = -1;
    QByteArray piece;
    QByteArray tag;
    QByteArray digest;
    if (outcome == Outcome::Done)
        outcome = connection.readHead(&m_status, &length, &piece, &tag, &digest);
    if (outcome != Outcome::Done)
        return outcome;
    // 206: the range asked; 200: the whole file, as a box answers when its file is no longer
    // the version the range was asked of.
    if (m_status != 206 && m_status != 200)
        return m_status / 100 == 2 ? Outcome::Broken : Outcome::Refused;
    if (length < 0)
        return Outcome::Broken;
    *answered = {m_status == 206 ? offset : 0, (m_status == 206 ? offset : 0) + length, tag, digest};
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
                                       const std::function<qint64(char *, qint64)> &source, const QString &extraQuery)
{
    Connection connection(m_cancel);
    Outcome outcome = connection.open(m_route.ip, m_route.port);
    QString range = QStringLiteral("offset=%1&total=%2").arg(offset).arg(total);
    if (!extraQuery.isEmpty())
        range += u'&' + extraQuery;
    qint64 left = total - offset;
    if (outcome == Outcome::Done)
        outcome = connection.write(requestHead("PUT", QStringLiteral("/transfer/file"), boxPath, range, left, {}),
                                   kMaxQueuedBytes);
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    while (outcome == Outcome::Done && left > 0) {
        const qint64 got = source(buffer.data(), std::min<qint64>(buffer.size(), left));
        if (got <= 0)
            return Outcome::Broken; // the caller knows why its source stopped
        left -= got;
        // A copy: the socket keeps the array it is given, and the buffer is filled again.
        outcome = connection.write(QByteArray(buffer.constData(), got), left > 0 ? kMaxQueuedBytes : 0);
    }
    qint64 length = -1;
    QByteArray rest;
    if (outcome == Outcome::Done)
        outcome = connection.readHead(&m_status, &length, &rest);
    if (outcome != Outcome::Done)
        return outcome;
    return m_status / 100 == 2 ? Outcome::Done : Outcome::Refused;
}

} // namespace kv::sim
