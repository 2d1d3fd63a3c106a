/*
 * Carries a messenger's traffic over a local socket, one client at a time. accept() attaches the
 * client to the messenger with a function that frames outgoing messages and files their replies in
 * m_awaiting. readClient() passes incoming messages to the messenger and incoming replies to the
 * function waiting under their id. m_generation changes whenever a client comes or goes, so work
 * begun for one client can tell that it has been replaced.
 */
#include "platform/flutter/LocalSocketTransport.h"

#include "config/KVConfig.h"
#include "platform/core/SystemLog.h"

#include <QDir>
#include <QLocalSocket>

namespace kv::flutter {

LocalSocketTransport::LocalSocketTransport(std::shared_ptr<BinaryMessenger> messenger, QObject *parent)
    : QObject(parent)
    , m_messenger(std::move(messenger))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.setMaxPendingConnections(1);
    connect(&m_server, &QLocalServer::newConnection, this, &LocalSocketTransport::accept);
}

LocalSocketTransport::~LocalSocketTransport()
{
    // The function attached in accept() captures this, and the shared messenger may outlive the
    // transport.
    if (m_client)
        m_messenger->detachInterface();
    m_server.close();
}

QString LocalSocketTransport::socketPath(const QString &name)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The two dot names hold no slash but mean folders, so they need their own test.
    if (runtime.isEmpty() || name.isEmpty() || name.contains(u'/') || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return {};
    return QDir(runtime).filePath(name);
}

std::unique_ptr<LocalSocketTransport> LocalSocketTransport::startConfigured(std::shared_ptr<BinaryMessenger> messenger)
{
    const QString name = KVConfig::instance().string(QStringLiteral("flutter/socket"));
    if (name.isEmpty())
        return nullptr;
    auto transport = std::make_unique<LocalSocketTransport>(std::move(messenger));
    if (!transport->listen(name))
        return nullptr;
    return transport;
}

bool LocalSocketTransport::listen(const QString &name)
{
    const QString path = socketPath(name);
    if (path.isEmpty()) {
        SystemLog::write(QStringLiteral("flutter socket: \"%1\" is no name in the runtime folder").arg(name));
        return false;
    }
    // A socket file left behind by an earlier run would otherwise make listening fail with the
    // address in use.
    QLocalServer::removeServer(path);
    if (!m_server.listen(path)) {
        SystemLog::write(QStringLiteral("flutter socket: cannot listen at %1: %2").arg(path, m_server.errorString()));
        return false;
    }
    return true;
}

void LocalSocketTransport::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        if (m_client) {
            // One interface at a time: a second one is turned away.
            SystemLog::write(QStringLiteral("flutter socket: a second client refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_client = socket;
        ++m_generation;
        // A partial frame or an error left from the previous client must not carry over into this
        // stream.
        m_reader = FlutterFrameReader();
        connect(socket, &QLocalSocket::readyRead, this, &LocalSocketTransport::readClient);
        connect(socket, &QLocalSocket::disconnected, this, &LocalSocketTransport::dropClient);
        m_messenger->attachInterface([this](const QString &channel, const QByteArray &message, BinaryReply reply) {
            FlutterFrame frame{FlutterFrame::Message, 0, channel, message};
            if (reply) {
                frame.replyId = m_nextReplyId++;
                // Id 0 asks for no reply, so after 4294967295 the counter goes on at 1.
                if (m_nextReplyId == 0)
                    m_nextReplyId = 1;
                m_awaiting.insert(frame.replyId, std::move(reply));
            }
            write(frame);
        });
        // Bytes that arrived before readyRead was connected may raise no new signal, so they are
        // read here.
        readClient();
    }
}

void LocalSocketTransport::readClient()
{
    if (!m_client)
        return;
    const auto frames = m_reader.feed(m_client->readAll());
    const quint64 generation = m_generation;
    for (const FlutterFrame &frame : frames) {
        if (frame.kind == FlutterFrame::Reply) {
            // take() removes the entry before the call, so a repeated or unknown id yields an
            // empty function and is ignored.
            if (auto reply = m_awaiting.take(frame.replyId))
                reply(frame.payload);
            continue;
        }
        BinaryReply respond;
        if (frame.replyId != 0) {
            QPointer<LocalSocketTransport> self(this);
            respond = [self, generation, id = frame.replyId, channel = frame.channel](const QByteArray &answer) {
                // The other side picks these ids, so a later client may use the same one. The
                // generation keeps a late answer from reaching it.
                if (self && self->m_client && self->m_generation == generation)
                    self->write({FlutterFrame::Reply, id, channel, answer});
            };
        }
        m_messenger->receive(frame.channel, frame.payload, std::move(respond));
        // The handler may have caused the client to be dropped; the remaining frames are then
        // void.
        if (!m_client || m_generation != generation)
            return;
    }
    // Handled last, so the good frames that came before the malformed one are still delivered.
    if (m_reader.failed()) {
        SystemLog::write(QStringLiteral("flutter socket: client dropped: %1").arg(m_reader.error()));
        dropClient();
    }
}

void LocalSocketTransport::dropClient()
{
    if (!m_client)
        return;
    QLocalSocket *socket = m_client;
    // Cleared before anything else, so a nested call returns at the check above and write() sends
    // nothing more.
    m_client = nullptr;
    ++m_generation;
    m_messenger->detachInterface();
    m_awaiting.clear();
    // Disconnected first because abort() can emit disconnected and call back into this method.
    // Deletion is deferred because this may be running inside one of the socket's own signals.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LocalSocketTransport::write(const FlutterFrame &frame)
{
    if (m_client)
        m_client->write(frame.encode());
}

} // namespace kv::flutter
