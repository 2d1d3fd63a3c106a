/*
 * Forwards loopback ports to target hosts by pairing each accepted client socket with an upstream
 * socket and copying bytes both ways. The servers and sockets live in a worker object on a thread
 * of its own, and the outer class reaches them by handing calls to that thread. An optional byte
 * limit, shared by both directions and by every pair, cuts all connections once traffic would
 * exceed it. A pair is otherwise freed when both of its sockets have ended.
 */
#include "sim/tunnel/SimPortForward.h"

#include "sim/common/SimPeerOwner.h"
#include "sim/common/SimThreadCall.h"
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace kv::sim {

class SimPortForwardWorker : public QObject
{
public:
    explicit SimPortForwardWorker(std::atomic<qint64> &bytes) : m_bytes(bytes) {}

    // Returns one port per target, in the order of the targets, each picked by the system because
    // port 0 is asked for. If one listen fails, the servers opened before it are closed and the
    // result is empty, so a caller gets all the ports or none.
    std::vector<quint16> start(const std::vector<SimPortForward::Target> &targets, qint64 breakAfterBytes)
    {
        m_breakAfter = breakAfterBytes;
        std::vector<quint16> ports;
        for (const auto &target : targets) {
            auto *server = new SimOwnUserTcpServer("tunnel's port forward", this);
            if (!server->listen(QHostAddress::LocalHost, 0)) {
                stop();
                return {};
            }
            // The target is captured by value because the caller's vector need not outlive this
            // call. The loop drains the queue, as several clients may be waiting by the time the
            // signal is handled.
            QObject::connect(server, &QTcpServer::newConnection, this, [this, server, target] {
                while (QTcpSocket *client = server->nextPendingConnection())
                    pipe(client, target);
            });
            m_servers.push_back(server);
            ports.push_back(server->serverPort());
        }
        return ports;
    }

    void stop()
    {
        for (QTcpServer *server : m_servers) {
            server->close();
            delete server;
        }
        m_servers.clear();
        cutAll();
    }

    // The connections carried now (each one a pair of sockets).
    qsizetype connections() const { return qsizetype(m_sockets.size() / 2); }

private:
    void pipe(QTcpSocket *client, const SimPortForward::Target &target)
    {
        // The socket comes as a child of its server, so without a new parent it would be destroyed
        // when stop() deletes the server.
        client->setParent(this);
        auto *upstream = new QTcpSocket(this);
        m_sockets.push_back(client);
        m_sockets.push_back(upstream);
        // Both sockets are listed before this check, so cutAll() aborts and frees the new pair
        // too.
        if (m_broken) {
            cutAll();
            return;
        }
        // Bytes from the client wait in its socket until the box's end is connected.
        QObject::connect(upstream, &QTcpSocket::connected, this, [this, client, upstream] { carry(client, upstream); });
        QObject::connect(client, &QTcpSocket::readyRead, this, [this, client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState)
                carry(client, upstream);
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, this, [this, client, upstream] { carry(upstream, client); });
        const auto closeOther = [](QTcpSocket *other) {
            if (other->state() != QAbstractSocket::UnconnectedState)
                other->disconnectFromHost();
        };
        // Each side that ends lets go of the pair once the other has ended too: a forward
        // carries thousands of short connections (every transfer's exchange with the box),
        // and the ended ones, their sockets and read buffers, would otherwise stay until the
        // tunnel closes.
        QObject::connect(client, &QTcpSocket::disconnected, this, [this, client, upstream, closeOther] {
            // Bytes received before the disconnect can still be read, so they are passed on before
            // the other side is told to close.
            if (upstream->state() == QAbstractSocket::ConnectedState)
                carry(client, upstream);
            closeOther(upstream);
            releaseWhenBothEnded(client, upstream);
        });
        QObject::connect(upstream, &QTcpSocket::disconnected, this, [this, client, upstream, closeOther] {
            carry(upstream, client);
            closeOther(client);
            releaseWhenBothEnded(client, upstream);
        });
        // A connection that is refused gives an error but no disconnected signal, so the pair is
        // ended here as well.
        QObject::connect(upstream, &QTcpSocket::errorOccurred, this, [this, upstream, client, closeOther](QAbstractSocket::SocketError) {
            if (upstream->state() == QAbstractSocket::UnconnectedState) {
                closeOther(client);
                releaseWhenBothEnded(client, upstream);
            }
        });
        upstream->connectToHost(target.host, target.port);
    }

    // The pair goes once neither side holds a connection any more (a side still closing
    // writes what it holds first).
    void releaseWhenBothEnded(QTcpSocket *client, QTcpSocket *upstream)
    {
        if (client->state() != QAbstractSocket::UnconnectedState || upstream->state() != QAbstractSocket::UnconnectedState)
            return;
        const auto before = m_sockets.size();
        std::erase_if(m_sockets, [&](const QPointer<QTcpSocket> &socket) { return socket == client || socket == upstream; });
        // Ending one side can end the other and come back here, and cutAll() empties the list
        // first, so a pair may already be gone.
        if (m_sockets.size() == before)
            return; // let go of already
        QObject::disconnect(client, nullptr, this, nullptr);
        QObject::disconnect(upstream, nullptr, this, nullptr);
        // Deferred, since this runs inside a signal of one of these sockets.
        client->deleteLater();
        upstream->deleteLater();
    }

    void carry(QTcpSocket *from, QTcpSocket *to)
    {
        if (m_broken)
            return;
        QByteArray data = from->readAll();
        if (data.isEmpty())
            return;
        // With a limit of 1000, 900 bytes carried and 150 read, room is 100: those 100 are
        // written, the count reaches 1000 and everything is cut. Data that fits exactly passes,
        // and the next byte then causes the cut.
        if (m_breakAfter >= 0) {
            const qint64 room = m_breakAfter - m_bytes.load();
            if (room < data.size()) {
                if (room > 0) {
                    to->write(data.left(room));
                    // The abort in cutAll() discards unsent buffers, so the last bytes are pushed
                    // out first.
                    to->flush();
                    m_bytes += room;
                }
                m_broken = true;
                cutAll();
                return;
            }
        }
        to->write(data);
        m_bytes += data.size();
    }

    void cutAll()
    {
        // The list is emptied before the loop because abort() can emit disconnected, whose handler
        // calls releaseWhenBothEnded() and would otherwise erase entries during the iteration.
        for (const QPointer<QTcpSocket> &socket : std::exchange(m_sockets, {})) {
            if (socket) {
                socket->abort();
                socket->deleteLater();
            }
        }
    }

    std::atomic<qint64> &m_bytes;
    // Negative means no limit; 0 cuts at the first byte.
    qint64 m_breakAfter = -1;
    // Once set, carry() moves nothing more and pipe() cuts each new pair at once.
    bool m_broken = false;
    std::vector<QTcpServer *> m_servers;
    std::vector<QPointer<QTcpSocket>> m_sockets;
};

SimPortForward::SimPortForward()
{
    m_thread.setObjectName(QStringLiteral("sim.tunnel.forward"));
    // The worker moves before the thread starts, so all it holds is there when the thread is.
    m_worker = new SimPortForwardWorker(m_bytes);
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

SimPortForward::~SimPortForward()
{
    stop();
    // The worker's sockets belong to its thread, so it is deleted there, while the event loop
    // still runs; quitting comes after.
    callOnThreadOf(m_worker, [worker = m_worker] { delete worker; });
    m_thread.quit();
    m_thread.wait();
}

std::vector<quint16> SimPortForward::start(const std::vector<Target> &targets, qint64 breakAfterBytes)
{
    // The lambda holds references to the arguments, so it relies on the call having finished
    // before this returns.
    return callOnThreadOf(m_worker, [&] { return m_worker->start(targets, breakAfterBytes); });
}

qsizetype SimPortForward::connections() const
{
    // Counted on the worker's thread, where the socket list changes.
    return callOnThreadOf(m_worker, [this] { return m_worker->connections(); });
}

void SimPortForward::stop()
{
    callOnThreadOf(m_worker, [this] { m_worker->stop(); });
}

} // namespace kv::sim
