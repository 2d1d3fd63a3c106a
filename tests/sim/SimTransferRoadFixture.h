#pragma once

// A road between the transfer service and the box, on a thread of its own, that may rewrite
// the head of each request (as a proxy that drops fields) and of each answer, cut answers
// short, and hold its listener's queue full.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using Filter = std::function<QByteArray(const QByteArray &head)>;

// A road between the service and the box, on a thread of its own, that may rewrite the head of
// each request (as a proxy that drops fields) and of each answer, and may hold its listener's
// queue full: with room for one waiting connection, and that one taken, the kernel drops every
// SYN until the queue is read again.
class MeddlingRoad
{
public:
    MeddlingRoad() { m_thread.start(); }
    ~MeddlingRoad()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_server) {
            QMetaObject::invokeMethod(
                m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        }
        m_thread.quit();
        m_thread.wait();
    }

    // Listens on 127.0.0.1, carrying each connection to the box's port; `held`: with a full
    // queue, accepting nothing until release(). The road's port, 0 when it could not listen.
    quint16 start(quint16 boxPort, Filter onRequest, Filter onAnswer, bool held = false)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, held ? 0 : 64) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return 0;
        }
        const quint16 port = ntohs(address.sin_port);
        auto *anchor = new QObject;
        anchor->moveToThread(&m_thread);
        bool listening = false;
        QMetaObject::invokeMethod(
            anchor,
            [&] {
                auto *server = new QTcpServer;
                listening = server->setSocketDescriptor(fd);
                if (!listening) {
                    delete server;
                    anchor->deleteLater();
                    return;
                }
                if (held)
                    server->pauseAccepting();
                const auto cap = m_answerCap;
                QObject::connect(server, &QTcpServer::newConnection, server, [server, boxPort, onRequest, onAnswer, cap] {
                    while (QTcpSocket *near = server->nextPendingConnection()) {
                        auto *far = new QTcpSocket(server);
                        carry(near, far, onRequest, nullptr);
                        carry(far, near, onAnswer, cap);
                        far->connectToHost(QHostAddress::LocalHost, boxPort);
                    }
                });
                m_server = server;
                anchor->deleteLater();
            },
            Qt::BlockingQueuedConnection);
        if (!listening) {
            ::close(fd);
            return 0;
        }
        if (held) {
            // One connection that is never read fills the queue.
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                return 0;
        }
        return port;
    }

    // Each answer from now on is cut off after `bytes` (negative: carried whole).
    void capAnswers(qint64 bytes) { m_answerCap->store(bytes); }

    // Reads the queue again: the SYNs sent from now on are answered.
    void release()
    {
        QMetaObject::invokeMethod(m_server, [this] { m_server->resumeAccepting(); }, Qt::BlockingQueuedConnection);
    }

private:
    // What `from` reads, `to` writes, the first head rewritten by `filter`; once `cap` bytes
    // (when set, and not negative) have gone, the connection is cut.
    static void carry(QTcpSocket *from, QTcpSocket *to, const Filter &filter,
                      const std::shared_ptr<std::atomic<qint64>> &cap)
    {
        auto pending = std::make_shared<QByteArray>();
        auto passed = std::make_shared<bool>(!filter);
        auto carried = std::make_shared<qint64>(0);
        const auto move = [from, to, filter, pending, passed, cap, carried] {
            if (to->state() != QAbstractSocket::ConnectedState || !from->isOpen())
                return;
            QByteArray bytes = from->readAll();
            if (!*passed) {
                *pending += bytes;
                const qsizetype end = pending->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                bytes = filter(pending->left(end + 4)) + pending->mid(end + 4);
                *passed = true;
                pending->clear();
            }
            const qint64 limit = cap ? cap->load() : -1;
            if (limit >= 0 && *carried + bytes.size() >= limit) {
                to->write(bytes.left(limit - *carried));
                *carried = limit;
                from->abort();
                to->disconnectFromHost(); // what was written goes first
                return;
            }
            *carried += bytes.size();
            to->write(bytes);
        };
        QObject::connect(from, &QTcpSocket::readyRead, to, move);
        QObject::connect(to, &QTcpSocket::connected, from, move);
        QObject::connect(from, &QTcpSocket::disconnected, to, [to, move] {
            move();
            to->disconnectFromHost();
        });
        QObject::connect(from, &QTcpSocket::disconnected, from, &QObject::deleteLater);
    }

    QThread m_thread;
    QTcpServer *m_server = nullptr; // lives on m_thread
    int m_filler = -1;
    std::shared_ptr<std::atomic<qint64>> m_answerCap = std::make_shared<std::atomic<qint64>>(-1);
};

// The head without the field `name` (any case).
inline QByteArray without(const QByteArray &head, const QByteArray &name)
{
    QList<QByteArray> lines = head.split('\n');
    lines.removeIf([&](const QByteArray &line) { return line.toLower().startsWith(QByteArray(name.toLower() + ':')); });
    return lines.join('\n');
}

// The head with the value of the field `name` passed through `change`.
inline QByteArray rewritten(const QByteArray &head, const QByteArray &name, const std::function<QByteArray(QByteArray)> &change)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.toLower().startsWith(QByteArray(name.toLower() + ':')))
            line = name + ": " + change(line.mid(name.size() + 1).trimmed()) + '\r';
    }
    return lines.join('\n');
}

} // namespace
