#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace kv::test {

// A port in front of the box's transfer port that passes what the box sends at a few
// kilobytes a second per connection, so that downloads stay running and waiting while a test
// acts on them; what the transfer service sends goes through as it comes. Lives on the thread
// that makes it (the test's, whose waits run the event loop).
class ThrottledPort : public QObject
{
public:
    ThrottledPort(const QHostAddress &address, quint16 target, qint64 bytesPerSecond)
        : m_address(address), m_target(target), m_chunk(std::max<qint64>(1, bytesPerSecond * kTickMs / 1000))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                pair(socket);
        });
        m_server.listen(address, 0);
    }

    quint16 port() const { return m_server.serverPort(); }

private:
    static constexpr int kTickMs = 50;

    void pair(QTcpSocket *near)
    {
        near->setParent(this);
        auto *far = new QTcpSocket(near);
        auto *held = new QByteArray;
        auto *pace = new QTimer(near);
        QObject::connect(near, &QObject::destroyed, near, [held] { delete held; });
        QObject::connect(near, &QTcpSocket::readyRead, far, [near, far] {
            if (far->state() == QAbstractSocket::ConnectedState)
                far->write(near->readAll());
        });
        QObject::connect(far, &QTcpSocket::connected, near, [near, far] { far->write(near->readAll()); });
        QObject::connect(far, &QTcpSocket::readyRead, near, [far, held] { held->append(far->readAll()); });
        QObject::connect(pace, &QTimer::timeout, near, [this, near, far, held] {
            const QByteArray step = held->left(m_chunk);
            held->remove(0, step.size());
            if (!step.isEmpty())
                near->write(step);
            if (held->isEmpty() && far->state() == QAbstractSocket::UnconnectedState)
                near->disconnectFromHost();
        });
        QObject::connect(near, &QTcpSocket::disconnected, near, [far] { far->abort(); });
        QObject::connect(near, &QTcpSocket::disconnected, near, &QObject::deleteLater);
        pace->start(kTickMs);
        far->connectToHost(m_address, m_target);
    }

    QTcpServer m_server;
    QHostAddress m_address;
    quint16 m_target;
    qint64 m_chunk;
};

} // namespace kv::test
