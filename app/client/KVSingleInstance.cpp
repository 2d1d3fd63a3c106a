/*
 * Lets a later start of the client hand over to the first one through a local socket.
 * askRunningInstanceToReopen() comes first and blocks briefly: it connects, checks the peer's
 * user, sends one request and waits for the answer. listen() belongs after it has returned false,
 * because it removes whatever socket lies at the path before making its own. Both take the path
 * from serverPath(), so the two processes must use the same name.
 */
#include "app/client/KVSingleInstance.h"

#include "platform/core/SystemLog.h"
#include "platform/flutter/LocalSocketTransport.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also sets how much the server reads from a client: 7 bytes, the newline included.
constexpr QByteArrayView kReopen = "reopen\n";
// Applies to connecting and to the answer separately, so an unresponsive peer can hold up a start
// for about 4 seconds in all.
constexpr int kAnswerTimeoutMs = 2000;

void logWhy(const QString &why)
{
    kv::SystemLog::write(QStringLiteral("kvclient: single instance: ") + why);
}

} // namespace

KVSingleInstance::KVSingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied until it
        // gives null.
        while (QLocalSocket *client = m_server.nextPendingConnection()) {
            QPointer<QLocalSocket> guard(client);
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QString why;
            if (!peerIsSameUser(*client, &why)) {
                // Another account may not bring this client forward.
                logWhy(QStringLiteral("a request from another user refused: ") + why);
                client->abort();
                client->deleteLater();
                continue;
            }
            // The QPointer turns null when the socket is deleted, which keeps the handler from
            // holding a dangling pointer.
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

QString KVSingleInstance::privateFolder(QString *why)
{
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("kvclient-%1").arg(::geteuid()));
    const QByteArray native = QFile::encodeName(folder);
    // A folder that already exists is no failure at this point; its type, owner and mode are
    // checked below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot make %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    // Whoever made it, it is used only as this user's own folder that nobody else may enter:
    // a folder another account made (or a link it put there) could hold its own socket.
    struct stat status {};
    // lstat looks at the entry itself, so a link is refused even when it leads to a proper folder.
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *why = folder + QStringLiteral(" is not a folder");
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 belongs to user %2").arg(folder).arg(status.st_uid);
        return {};
    }
    // 077 covers the group and other bits: mode 0700 leaves 0 and passes, while 0750 leaves 050
    // and is refused.
    if ((status.st_mode & 077) != 0) {
        *why = QStringLiteral("%1 is open to other users (mode %2)").arg(folder).arg(status.st_mode & 07777, 4, 8, QChar(u'0'));
        return {};
    }
    return folder;
}

bool KVSingleInstance::peerIsSameUser(const QLocalSocket &socket, QString *why)
{
    // A socket without a descriptor gives -1 and counts as an unknown peer, which is refused like
    // a foreign one.
    const qintptr fd = socket.socketDescriptor();
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials) {
        *why = QStringLiteral("the peer's user cannot be learned");
        return false;
    }
    if (credentials.uid != ::geteuid()) {
        *why = QStringLiteral("the peer runs as user %1").arg(credentials.uid);
        return false;
    }
    return true;
}

QString KVSingleInstance::serverPath() const
{
    const QString runtime = kv::flutter::LocalSocketTransport::socketPath(m_name);
    if (!runtime.isEmpty())
        return runtime;
    // Reached only without a runtime path. A slash in the name would lead the joined path out of
    // the private folder.
    if (m_name.isEmpty() || m_name.contains(u'/')) {
        m_whyNot = QStringLiteral("\"%1\" is no socket name").arg(m_name);
        return {};
    }
    QString why;
    const QString folder = privateFolder(&why);
    if (folder.isEmpty()) {
        m_whyNot = why;
        return {};
    }
    return QDir(folder).filePath(m_name);
}

bool KVSingleInstance::askRunningInstanceToReopen()
{
    const QString path = serverPath();
    if (path.isEmpty()) {
        logWhy(QStringLiteral("starting without looking for another client: ") + m_whyNot);
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    // The ordinary first start ends here, with no socket or only a dead one at the path, so
    // nothing is logged.
    if (!socket.waitForConnected(kAnswerTimeoutMs))
        return false;
    QString why;
    if (!peerIsSameUser(socket, &why)) {
        // Whatever answers there is not this user's client: start as the first.
        logWhy(QStringLiteral("the socket at %1 is not this user's client (%2); starting anyway").arg(path, why));
        m_whyNot = why;
        return false;
    }
    socket.write(kReopen.data(), kReopen.size());
    socket.flush();
    // True needs both an answer in time and "ok" at its beginning; a connection alone does not
    // make this client leave.
    return socket.waitForReadyRead(kAnswerTimeoutMs) && socket.readAll().startsWith("ok");
}

bool KVSingleInstance::listen()
{
    const QString path = serverPath();
    if (path.isEmpty())
        return false;
    // A socket left by a client that died is no one's: nothing answered it above.
    QLocalServer::removeServer(path);
    return m_server.listen(path);
}
