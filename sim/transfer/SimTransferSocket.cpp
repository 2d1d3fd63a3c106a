/*
 * Serves a WebSocket on the computer's loopback address from a thread of its own and pushes the
 * rows of changed tasks to the clients that named the box they belong to. SimTransferSocket is
 * called from other threads: starting, holding and stopping wait for the worker's result, while
 * rows, notices and raw messages are queued to it. A connection comes in as plain TCP, has its
 * request head screened, becomes a WebSocket and is then known by the identity it sends. A row is
 * merged with others in m_handed, taken over by the worker, paced per task and sent by push(). The
 * worker's lists and sockets are touched on its thread alone; only its atomic counters are read
 * from outside.
 */
#include "sim/transfer/SimTransferSocket.h"

#include "sim/common/SimPeerOwner.h"
#include "sim/common/SimPorts.h"
#include "sim/common/SimThreadCall.h"
#include "sim/transfer/SimPushPacer.h"
#include "sim/transfer/SimTransferTask.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <memory>

namespace kv::sim {

namespace {

// screen() peeks one byte more than this: an unfinished head of 8192 bytes still waits for the
// rest, one of 8193 is refused.
constexpr qsizetype kMaxHandshakeBytes = 8 * 1024;
// Set for single frames and for whole messages, so a message split into many frames cannot grow
// past it either.
constexpr qint64 kMaxFrameBytes = 64 * 1024;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class SimTransferSocketWorker : public QObject
{
public:
    struct Client
    {
        // Becomes null once the socket is destroyed, so every walk over the clients tests it
        // before use.
        QPointer<QWebSocket> socket;
        bool identified = false;
        QString userId;
        QString deviceId;
        // Set as beat() asks, cleared by the answer "korvi"; still set at the next beat, it gets
        // the client closed.
        bool awaitingKorvi = false;
    };

    // The newest row of one task with the pacer that decides when it may go out. `dirty` means the
    // row has not been sent yet.
    struct Pending
    {
        SimPushPacer pacer{SimTransferSocket::kMinPushMs};
        bool dirty = false;
        QString userId;
        QString deviceId;
        QVariantMap row;
    };

    // Written on the worker's thread and read from any other, so the getters of SimTransferSocket
    // need not wait for the worker.
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_identified{0};
    std::atomic<int> m_connected{0};
    // Mirrors the size of m_pending, so it is stored anew wherever entries are added or removed.
    std::atomic<int> m_kept{0};

    // Sends to every connected client, identified or not. A null `text` means `bytes` is sent, so
    // one of the two must be given.
    void sendRaw(const QString *text, const QByteArray *bytes)
    {
        // A copy is walked, since a disconnect reported during a send edits m_clients.
        const QList<Client> clients = m_clients;
        for (const Client &client : clients) {
            if (!client.socket)
                continue;
            if (text)
                client.socket->sendTextMessage(*text);
            else
                client.socket->sendBinaryMessage(*bytes);
        }
    }

    // Port 0 accepts whatever port is held already. With 50123 held, start(0) and start(50123)
    // resume on it, while start(50124) goes through listen(), which drops the old server and its
    // clients first.
    bool start(quint16 port, QString *why)
    {
        // The port it holds already is taken up in place: letting it go for a moment would
        // hand it to whoever binds it first.
        if (m_server && m_server->isListening() && (port == 0 || port == m_server->serverPort())) {
            // No heartbeat is the sign of a port that is only held: hold() pauses accepting and
            // starts no timer. A server already started is left as it runs.
            if (!m_heartbeat) {
                m_server->resumeAccepting();
                startHeartbeat();
            }
            return true;
        }
        if (!listen(port, why))
            return false;
        startHeartbeat();
        return true;
    }

    // Binds the port without serving it yet, so that its number is known and kept until start().
    // Returns 0 on failure. A server already started on a fitting port goes on accepting.
    quint16 hold(quint16 port, QString *why)
    {
        if (m_server && m_server->isListening() && (port == 0 || port == m_server->serverPort()))
            return m_server->serverPort();
        if (!listen(port, why))
            return 0;
        // No event runs between listening and this line, so no connection is taken before the
        // pause; those that come wait until start() resumes.
        m_server->pauseAccepting();
        return m_server->serverPort();
    }

    // Always begins from nothing: stop() drops the clients, the kept rows and the old port, and a
    // failed listen ends in the same empty state.
    bool listen(quint16 port, QString *why)
    {
        stop();
        m_server = new SimOwnUserTcpServer("transfer service's WebSocket", this);
        m_sockets = new QWebSocketServer(QStringLiteral("transfer"), QWebSocketServer::NonSecureMode, this);
        m_sockets->setMaxPendingConnections(64);
        // The two servers share the work: this one listens and yields plain TCP sockets, while
        // m_sockets never listens and only upgrades those screen() hands it.
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                screen(socket);
        });
        QObject::connect(m_sockets, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = m_sockets->nextPendingConnection())
                adopt(socket);
        });
        if (!m_server->listen(QHostAddress::LocalHost, port)) {
            if (why)
                *why = QStringLiteral("the transfer service's WebSocket cannot listen: ")
                    + (port != 0 ? localPortTakenText(port) : localPortsExhaustedText());
            stop();
            return false;
        }
        // Asked of the server, since with port 0 the system picked the number. screen() compares
        // the Host header with it.
        m_port.store(m_server->serverPort());
        return true;
    }

    // Makes a new timer without looking for an old one, so m_heartbeat must be null here: start()
    // calls it only then, or after listen(), which ran stop().
    void startHeartbeat()
    {
        m_heartbeat = new QTimer(this);
        QObject::connect(m_heartbeat, &QTimer::timeout, this, [this] { beat(); });
        m_heartbeat->start(m_heartbeatMs);
    }

    void stop()
    {
        // An abort reports the close at once, and that handler edits the list.
        const QList<Client> clients = std::exchange(m_clients, {});
        for (const Client &client : clients) {
            if (client.socket)
                client.socket->abort();
        }
        // A delayed push may still be due after this; it finds no entry and does nothing.
        m_pending.clear();
        m_kept.store(0);
        m_identified.store(0);
        m_connected.store(0);
        delete m_heartbeat;
        m_heartbeat = nullptr;
        delete m_server;
        m_server = nullptr;
        delete m_sockets;
        m_sockets = nullptr;
        m_port.store(0);
    }

    void setHeartbeatInterval(int intervalMs)
    {
        // Zero or less becomes 1 ms, as a timer of 0 would fire on every turn of the event loop.
        // The value is kept for later starts too.
        m_heartbeatMs = std::max(1, intervalMs);
        if (m_heartbeat)
            m_heartbeat->start(m_heartbeatMs);
    }

    void taskChanged(qint32 taskId, const QString &userId, const QString &deviceId, const QVariantMap &row)
    {
        // Creates the entry, with a fresh pacer, for a task's first row and for one whose entry
        // push() erased when it ended.
        Pending &pending = m_pending[taskId];
        pending.userId = userId;
        pending.deviceId = deviceId;
        pending.row = row;
        // The row is stored before the pacer is asked, so a push already due sends the newest one:
        // if 30 % and then 35 % come during the wait, only 35 % goes out.
        pending.dirty = true;
        m_kept.store(int(m_pending.size()));
        const SimPushPacer::Decision decision
            = pending.pacer.rowChanged(QDateTime::currentMSecsSinceEpoch(), row.value(QStringLiteral("status")).toInt());
        if (decision.sendNow) {
            push(taskId);
            return;
        }
        // A negative wait starts no timer; the row stays stored and dirty.
        if (decision.waitMs >= 0)
            QTimer::singleShot(static_cast<int>(decision.waitMs), this, [this, taskId] { push(taskId); });
    }

    void tasksGone(const QList<qint32> &taskIds)
    {
        for (const qint32 taskId : taskIds)
            m_pending.remove(taskId); // a push still due finds nothing and sends nothing
        m_kept.store(int(m_pending.size()));
    }

    // Tells every identified client, whatever box it named, that the list changed: the message has
    // the error code 0 and, unlike a row's, no "data".
    void listChanged()
    {
        const QString text = compact({{QStringLiteral("error_code"), 0}});
        const QList<Client> clients = m_clients;
        for (const Client &client : clients) {
            if (client.identified && client.socket)
                client.socket->sendTextMessage(text);
        }
    }

private:
    // A handshake is looked at before a WebSocket exists for it.
    void screen(QTcpSocket *socket)
    {
        // Taken from m_server, whose child it was, so that the server no longer owns it.
        socket->setParent(this);
        // Until the handover below, the socket has no other owner to free it when the peer leaves
        // or is refused.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Shared because the handler must cut its own connection, whose handle exists only after
        // the handler was copied into it.
        auto watch = std::make_shared<QMetaObject::Connection>();
        *watch = QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, watch] {
            // Peeked, not read: the bytes must still be in the socket when handleConnection()
            // parses the handshake itself.
            const QByteArray head = socket->peek(kMaxHandshakeBytes + 1);
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head.size() > kMaxHandshakeBytes)
                    refuse(socket, "431 Request Header Fields Too Large");
                return;
            }
            // The head is judged once; bytes that follow belong to the WebSocket.
            QObject::disconnect(*watch);
            const QByteArray portText = QByteArray::number(m_port.load());
            const QList<QByteArray> lines = head.left(end).split('\n');
            // Starts at 1 to pass over the request line. Splitting at '\n' leaves a '\r' on each
            // line, which trimmed() takes off.
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed().toLower();
                if (name == "origin") {
                    refuse(socket, "403 Forbidden"); // a web page is speaking
                    return;
                }
                if (name == "host" && value != "127.0.0.1:" + portText && value != "localhost:" + portText) {
                    refuse(socket, "403 Forbidden");
                    return;
                }
            }
            // From here the WebSocket made of the socket manages it, so the deletion at disconnect
            // must be undone before the handover.
            QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            m_sockets->handleConnection(socket);
        });
    }

    // The disconnect waits until the answer is written; the deleteLater() tied to it in screen()
    // then frees the socket.
    static void refuse(QTcpSocket *socket, const QByteArray &status)
    {
        socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    void adopt(QWebSocket *socket)
    {
        // Taken from m_sockets, so that deleting that server does not delete the client's socket
        // with it.
        socket->setParent(this);
        socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
        Client client;
        client.socket = socket;
        m_clients.append(client);
        countIdentified();
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, socket](const QString &text) { received(socket, text); });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // During stop() the list was emptied beforehand, so this finds nothing and only the
            // recount and the deletion are left.
            m_clients.removeIf([socket](const Client &client) { return client.socket == socket; });
            countIdentified();
            socket->deleteLater();
        });
    }

    // The pointer leads into m_clients and holds only until that list changes.
    Client *clientOf(QWebSocket *socket)
    {
        for (Client &client : m_clients) {
            if (client.socket == socket)
                return &client;
        }
        return nullptr;
    }

    // Understands two messages: the heartbeat's answer and a JSON identity. A later identity
    // replaces the earlier one, so a client can change its box without connecting again.
    void received(QWebSocket *socket, const QString &text)
    {
        Client *client = clientOf(socket);
        if (!client)
            return;
        if (text == QLatin1String("korvi")) {
            client->awaitingKorvi = false;
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        // Text that is not a JSON object gives an empty object here, and the lookups below then
        // find nothing.
        const QJsonObject object = document.object();
        const QJsonValue user = object.value(QStringLiteral("user_id"));
        const QJsonValue device = object.value(QStringLiteral("device_id"));
        // Only a well-formed identity names the client; anything else is passed over.
        if (!document.isObject() || object.value(QStringLiteral("src")) != QJsonValue(4) || !user.isString()
            || !device.isString())
            return;
        // An empty "device_id" is accepted as well: such a client is counted and hears of list
        // changes, but gets no rows.
        client->identified = true;
        client->userId = user.toString();
        client->deviceId = device.toString();
        countIdentified();
    }

    void countIdentified()
    {
        int count = 0;
        for (const Client &client : std::as_const(m_clients))
            count += client.identified ? 1 : 0;
        m_identified.store(count);
        m_connected.store(int(m_clients.size()));
    }

    // Only the box tells clients apart: a client names itself by its cloud account, while
    // tasks belong to the user of the box account they were added under. A client gets the
    // rows of the box it names and nothing else: an empty box names none.
    static bool namesBoxOf(const Client &client, const Pending &pending)
    {
        return !client.deviceId.isEmpty() && client.deviceId == pending.deviceId;
    }

    // Called at once by taskChanged() or later by its timer, by which time the entry may be gone
    // or its row already sent.
    void push(qint32 taskId)
    {
        const auto it = m_pending.find(taskId);
        if (it == m_pending.end())
            return;
        // An earlier push took the row this one was waiting for; the pacer is told that the wait
        // ended without a send.
        if (!it->dirty) {
            it->pacer.disarm();
            return;
        }
        it->dirty = false;
        it->pacer.sent(QDateTime::currentMSecsSinceEpoch(), it->row.value(QStringLiteral("status")).toInt());
        const QString text = compact({{QStringLiteral("error_code"), 0},
                                      {QStringLiteral("data"), QJsonObject::fromVariantMap(it->row)}});
        const QList<Client> clients = m_clients;
        for (const Client &client : clients) {
            if (!client.identified || !client.socket)
                continue;
            if (!namesBoxOf(client, *it))
                continue;
            client.socket->sendTextMessage(text);
        }
        // A finished or failed task's last row has gone out: what is kept of it only paced
        // its progress, and a task that runs again starts with a status change, sent at
        // once. Kept, every task the service ever ran stayed here until it stopped.
        const int status = it->row.value(QStringLiteral("status")).toInt();
        if (status == SimTransferTask::Finished || status == SimTransferTask::Failed) {
            m_pending.erase(it);
            m_kept.store(int(m_pending.size()));
        }
    }

    // Each beat closes the clients that left the last question unanswered and asks the others. At
    // the default 10 s, a client asked at 10 s and silent since is closed at 20 s.
    void beat()
    {
        const QString text = compact({{QStringLiteral("error_code"), 1202}});
        QList<QPointer<QWebSocket>> silent;
        QList<QPointer<QWebSocket>> asked;
        // Walks the list itself, not a copy, because awaitingKorvi must be set in it; sending and
        // closing therefore wait until the walk is done.
        for (Client &client : m_clients) {
            if (!client.socket)
                continue;
            if (client.awaitingKorvi) {
                silent.append(client.socket);
                continue;
            }
            client.awaitingKorvi = true;
            asked.append(client.socket);
        }
        // Closing reports at once and edits the list: only after the walk.
        for (const QPointer<QWebSocket> &socket : std::as_const(silent)) {
            if (socket)
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no korvi"));
        }
        for (const QPointer<QWebSocket> &socket : std::as_const(asked)) {
            if (socket)
                socket->sendTextMessage(text);
        }
    }

    QTcpServer *m_server = nullptr;
    QWebSocketServer *m_sockets = nullptr;
    QTimer *m_heartbeat = nullptr;
    int m_heartbeatMs = 10000;
    QList<Client> m_clients;
    // By task id; an entry lives until its finished or failed row is pushed, the task is gone or
    // the server stops.
    QHash<qint32, Pending> m_pending;
};

SimTransferSocket::SimTransferSocket()
{
    m_thread.setObjectName(QStringLiteral("sim.transfer.socket"));
    // Made without a parent, since an object with one cannot be moved to another thread. Its
    // servers and timer are made later, in calls that run on that thread.
    m_worker = new SimTransferSocketWorker;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

SimTransferSocket::~SimTransferSocket()
{
    // Sockets and timers must be deleted on their own thread while its event loop still runs, so
    // this comes before quit(). Calls still queued to the worker are dropped with it.
    callOnThreadOf(m_worker, [worker = m_worker] {
        worker->stop();
        delete worker;
    });
    m_thread.quit();
    m_thread.wait();
}

bool SimTransferSocket::start(quint16 port, QString *why)
{
    // Capturing by reference holds because the caller stays here until the result is back.
    return callOnThreadOf(m_worker, [&] { return m_worker->start(port, why); });
}

quint16 SimTransferSocket::hold(quint16 port, QString *why)
{
    return callOnThreadOf(m_worker, [&] { return m_worker->hold(port, why); });
}

void SimTransferSocket::stop()
{
    callOnThreadOf(m_worker, [this] { m_worker->stop(); });
}

// 0 while nothing listens.
quint16 SimTransferSocket::port() const
{
    return m_worker->m_port.load();
}

void SimTransferSocket::setHeartbeatInterval(int intervalMs)
{
    callOnThreadOf(m_worker, [&] { m_worker->setHeartbeatInterval(intervalMs); });
}

int SimTransferSocket::identifiedClients() const
{
    return m_worker->m_identified.load();
}

// Hands a row over without waiting for the worker. Rows of one status merge, changes of status do
// not: status 1 at 10 %, status 1 at 20 % and then status 2, handed over before the worker wakes,
// leave two rows, 20 % and the new status.
void SimTransferSocket::taskChanged(qint32 taskId, const QString &userId, const QString &deviceId,
                                    const QVariantMap &row)
{
    const QString status = QStringLiteral("status");
    bool wake = false;
    {
        const std::lock_guard locker(m_handedMutex);
        QList<Handed> &rows = m_handed[taskId];
        // Rows already waiting mean a takeHanded() is queued that will take this one too, so one
        // wake per batch is enough.
        wake = rows.isEmpty();
        // Progress after progress of the same status: only the latest would go out anyway.
        if (!wake && rows.constLast().row.value(status).toInt() == row.value(status).toInt())
            rows.last() = {userId, deviceId, row};
        else
            rows.append({userId, deviceId, row});
    }
    // Posted to the worker: dropped unrun with it, should the socket go first.
    if (wake)
        QMetaObject::invokeMethod(m_worker, [this, taskId] { takeHanded(taskId); }, Qt::QueuedConnection);
}

// Runs on the worker's thread. Taking the whole list out removes the key, so the next row wakes
// the worker again, and sending without the mutex keeps callers of taskChanged() from waiting on
// sockets.
void SimTransferSocket::takeHanded(qint32 taskId)
{
    QList<Handed> rows;
    {
        const std::lock_guard locker(m_handedMutex);
        rows = m_handed.take(taskId);
    }
    for (const Handed &handed : std::as_const(rows))
        m_worker->taskChanged(taskId, handed.userId, handed.deviceId, handed.row);
}

void SimTransferSocket::listChanged()
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->listChanged(); }, Qt::QueuedConnection);
}

void SimTransferSocket::tasksGone(const QList<qint32> &taskIds)
{
    // Runs after whatever was queued earlier, so rows handed over before this call are stored
    // first and then dropped.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, taskIds] { worker->tasksGone(taskIds); }, Qt::QueuedConnection);
}

void SimTransferSocket::sendTextToClients(const QString &text)
{
    // The text is captured by value, as the caller's may be gone when this runs; the pointer given
    // to sendRaw() is to that copy.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, text] { worker->sendRaw(&text, nullptr); }, Qt::QueuedConnection);
}

void SimTransferSocket::sendBinaryToClients(const QByteArray &bytes)
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, bytes] { worker->sendRaw(nullptr, &bytes); }, Qt::QueuedConnection);
}

// Counts clients that have not identified themselves as well.
int SimTransferSocket::connectedClients() const
{
    return m_worker->m_connected.load();
}

int SimTransferSocket::rowsKept() const
{
    return m_worker->m_kept.load();
}

} // namespace kv::sim
