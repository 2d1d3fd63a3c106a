#include "sim/box/SimBoxPrivatePort.h"

#include "sim/common/SimThreadCall.h"
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>

namespace kv::sim {

class SimBoxPrivatePortWorker : public QObject
{
public:
    bool start(const QHostAddress &address, quint16 port)
    {
        stop();
        m_server = new QTcpServer(this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        if (!m_server->listen(address, port)) {
            stop();
            return false;
        }
        m_port.store(m_server->serverPort());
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

private:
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

quint16 SimBoxPrivatePort::port() const
{
    return m_worker->m_port.load();
}

} // namespace kv::sim
