#pragma once

#include "sim/common/SimPorts.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace kv::test {

// A run of `count` consecutive ports of 127.0.0.1 that were free a moment ago, away from
// the ports the system uses by default, so parallel test runs do not meet. 0 when none
// was found.
inline quint16 freePortRun(int count)
{
    return kv::sim::freeLocalPortRun(count);
}

// Holds ports of 127.0.0.1 taken for as long as it lives.
class PortHolder
{
public:
    bool hold(quint16 port)
    {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, port))
            return false;
        m_servers.push_back(std::move(server));
        return true;
    }

private:
    std::vector<std::unique_ptr<QTcpServer>> m_servers;
};

// One blocking HTTP/1.1 exchange with a server on 127.0.0.1 (no event loop needed): the
// status code and the body, or status 0 when nothing came back.
struct RawHttpAnswer
{
    int status = 0;
    QByteArray body;
    qint64 received = 0; // every byte that came back, its head's too
};

// `headers` are further header lines ("Origin: http://x"); a Content-Type among them
// replaces the JSON one. `waitMs` is how long a silence is waited out before the exchange
// counts as unanswered.
inline RawHttpAnswer rawHttp(quint16 port, const QByteArray &method, const QByteArray &target,
                             const QByteArray &host, const QByteArray &body = QByteArray(),
                             const QList<QByteArray> &headers = {}, int waitMs = 3000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    bool typed = false;
    QByteArray extra;
    for (const QByteArray &header : headers) {
        typed = typed || header.toLower().startsWith("content-type:");
        extra += header + "\r\n";
    }
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n"
                         + (typed ? QByteArray() : QByteArray("Content-Type: application/json\r\n")) + extra
                         + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket.write(request);
    socket.waitForBytesWritten(3000);
    QByteArray answer;
    while (socket.waitForReadyRead(waitMs) || socket.bytesAvailable() > 0) {
        answer += socket.readAll();
        const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            continue;
        const qsizetype lengthAt = answer.toLower().indexOf("content-length:");
        if (lengthAt >= 0 && lengthAt < headerEnd) {
            const qsizetype lineEnd = answer.indexOf("\r\n", lengthAt);
            const qsizetype length = answer.mid(lengthAt + 15, lineEnd - lengthAt - 15).trimmed().toLongLong();
            if (answer.size() >= headerEnd + 4 + length)
                break;
        }
    }
    const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || headerEnd < 0)
        return {};
    return {answer.mid(9, 3).toInt(), answer.mid(headerEnd + 4), answer.size()};
}

} // namespace kv::test
