#include "sim/box/SimBoxPrivatePort.h"

#include "sim/box/SimBoxTransferConnection.h"
#include "sim/common/SimHttpServer.h"
#include "sim/common/SimPeerOwner.h"
#include "sim/common/SimThreadCall.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <memory>

namespace kv::sim {

namespace {

// Bytes a browser sent: a request with a Host line that names another machine.
bool carriesForeignHost(const QByteArray &bytes)
{
    for (const QByteArray &line : bytes.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.size() > 5 && trimmed.left(5).toLower() == "host:" && !SimHttpServer::isLocalHost(trimmed.mid(5)))
            return true;
    }
    return false;
}

// Echoes what arrived, unless a web page reached the port under a name of its own.
void echo(QTcpSocket *socket)
{
    const QByteArray bytes = socket->readAll();
    if (carriesForeignHost(bytes)) {
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    socket->write(bytes);
}

} // namespace

class SimBoxPrivatePortWorker : public QObject
{
public:
    bool start(const QHostAddress &address, quint16 port)
    {
        stop();
        m_server = new SimOwnUserTcpServer("box's private port", this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                accept(socket);
        });
        if (!m_server->listen(address, port)) {
            stop();
            return false;
        }
        m_port.store(m_server->serverPort());
        if (m_storage.state && !m_storage.state->files().storageRoot().isEmpty()) {
            const QString root = QDir::cleanPath(m_storage.state->files().storageRoot());
            SimBoxTransferConnection::dropStalePartials(root);
            // Beside the storage, as the partials are: the key of the box's upload tokens.
            m_storage.state->uploadRegistry().keepTokensIn(root + QStringLiteral(".upload-tokens"));
        }
        return true;
    }

    void stop()
    {
        delete m_server;
        m_server = nullptr;
        m_port.store(0);
        for (QTcpSocket *socket : findChildren<QTcpSocket *>())
            socket->abort();
    }

    std::atomic<quint16> m_port{0};
    SimBoxTransferConnection::Storage m_storage;
    // What the connections answered early read of their senders, among them all.
    SimBoxTransferDrain *m_drain = new SimBoxTransferDrain(this);

private:
    // The first bytes tell a transfer request from the private protocol, which is echoed.
    void accept(QTcpSocket *socket)
    {
        socket->setParent(this);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto decide = std::make_shared<QMetaObject::Connection>();
        *decide = QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, decide] {
            bool decided = false;
            const bool transfer = SimBoxTransferConnection::looksLikeTransfer(socket->peek(64), &decided);
            if (!decided)
                return;
            QObject::disconnect(*decide);
            if (transfer && m_storage.state) {
                QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                new SimBoxTransferConnection(socket, m_storage, m_drain, this);
                return;
            }
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { echo(socket); });
            echo(socket);
        });
    }

    QTcpServer *m_server = nullptr;
};

SimBoxPrivatePort::SimBoxPrivatePort()
{
    m_thread.setObjectName(QStringLiteral("sim.box.private"));
    // The worker moves before the thread starts, so all it holds is there when the thread is.
    m_worker = new SimBoxPrivatePortWorker;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

SimBoxPrivatePort::~SimBoxPrivatePort()
{
    callOnThreadOf(m_worker, [worker = m_worker] {
        worker->stop();
        delete worker;
    });
    m_thread.quit();
    m_thread.wait();
}

bool SimBoxPrivatePort::start(const QHostAddress &address, quint16 port)
{
    return callOnThreadOf(m_worker, [&] { return m_worker->start(address, port); });
}

void SimBoxPrivatePort::stop()
{
    callOnThreadOf(m_worker, [this] { m_worker->stop(); });
}

void SimBoxPrivatePort::setStorage(SimBoxTransferConnection::Storage storage)
{
    callOnThreadOf(m_worker, [&] { m_worker->m_storage = std::move(storage); });
}

quint16 SimBoxPrivatePort::port() const
{
    return m_worker->m_port.load();
}

} // namespace kv::sim
