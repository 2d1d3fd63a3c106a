#include "app/client/KVSingleInstance.h"

#include "platform/flutter/LocalSocketTransport.h"

#include <QLocalSocket>
#include <QPointer>

namespace {

constexpr QByteArrayView kReopen = "reopen\n";
constexpr int kAnswerTimeoutMs = 2000;

} // namespace

KVSingleInstance::KVSingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server.nextPendingConnection()) {
            QPointer<QLocalSocket> guard(client);
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, guard] {
                if (!guard)
                    return;
                // Only the one request is understood; anything else, or too much, is dropped.
                const QByteArray line = guard->read(kReopen.size());
                if (line == kReopen && m_onReopen)
                    m_onReopen();
                guard->write("ok\n");
                guard->flush();
                guard->disconnectFromServer();
            });
        }
    });
}

QString KVSingleInstance::serverPath() const
{
    const QString path = kv::flutter::LocalSocketTransport::socketPath(m_name);
    return path.isEmpty() ? m_name : path;
}

bool KVSingleInstance::askRunningInstanceToReopen()
{
    QLocalSocket socket;
    socket.connectToServer(serverPath());
    if (!socket.waitForConnected(kAnswerTimeoutMs))
        return false;
    socket.write(kReopen.data(), kReopen.size());
    socket.flush();
    return socket.waitForReadyRead(kAnswerTimeoutMs) && socket.readAll().startsWith("ok");
}

bool KVSingleInstance::listen()
{
    // A socket left by a client that died is no one's: nothing answered it above.
    QLocalServer::removeServer(serverPath());
    return m_server.listen(serverPath());
}
