#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <mutex>

namespace kv::sim {

class SimTransferSocketWorker;

// The local transfer service's WebSocket on 127.0.0.1, on a thread of its own. A client
// first names itself with a text frame holding a JSON object {"src": 4, "user_id": text,
// "device_id": text}; from then on it gets, as text frames:
//   {"error_code":0,"data":row}  when a task of the box it names changed (an empty or
//                                unknown box gets none): a change of state at once, progress
//                                at most once per kMinPushMs for one task, the latest row
//                                always last;
//   {"error_code":0}             when tasks came or went;
//   {"error_code":1202}          every heartbeat; a client that has not answered the text
//                                "korvi" by the next one is closed.
// Like the service's HTTP side it takes only handshakes addressed to 127.0.0.1 or
// localhost on its own port and refuses any that carries an Origin header (a page in a
// browser always sends one), answering 403 before any WebSocket exists.
class SimTransferSocket
{
public:
    static constexpr int kMinPushMs = 250;

    SimTransferSocket();
    ~SimTransferSocket(); // stops

    SimTransferSocket(const SimTransferSocket &) = delete;
    SimTransferSocket &operator=(const SimTransferSocket &) = delete;

    // Listens on `port` (0: one the system chooses) and takes clients from then on. A port
    // held by hold() is taken up as it is, never let go in between, so no other account can
    // take it meanwhile. False, with the reason in `why` (the port and who holds it), when it
    // cannot listen.
    bool start(quint16 port, QString *why = nullptr);
    // Listens on `port` (0: one the system chooses) without taking clients yet: the port is
    // this socket's from now on, and the clients that come wait in the kernel's queue until
    // start() on it. The port held, or 0 with the reason in `why`.
    quint16 hold(quint16 port = 0, QString *why = nullptr);
    void stop();
    quint16 port() const; // 0 while none listens
    // How often the 1202 check goes out, in ms (10 s unless told).
    void setHeartbeatInterval(int intervalMs);
    int identifiedClients() const;

    // Thread-safe: called from the transfer threads.
    void taskChanged(qint32 taskId, const QString &userId, const QString &deviceId, const QVariantMap &row);
    void listChanged();
    // Thread-safe: tasks taken off the list (deleted, cleared) whatever their state. What is
    // kept of their rows goes, a row still waiting for its pacing with it: such a task ends
    // without the finished or failed row that would let go of it.
    void tasksGone(const QList<qint32> &taskIds);
    // Test hooks: a frame of the test's own to every connected client, identified or not.
    void sendTextToClients(const QString &text);
    void sendBinaryToClients(const QByteArray &bytes);
    // Clients connected now, identified or not.
    int connectedClients() const;
    // Tasks whose latest row is still kept for its pacing: none finished or failed once its
    // last row went out, none taken off the list.
    int rowsKept() const;

private:
    // A row handed over by a transfer thread, not yet taken by the socket's thread.
    struct Handed
    {
        QString userId;
        QString deviceId;
        QVariantMap row;
    };
    // Takes what was handed over of the task, on the socket's thread.
    void takeHanded(qint32 taskId);

    QThread m_thread;
    SimTransferSocketWorker *m_worker = nullptr; // lives on m_thread
    // A run tells of its progress for every piece it moves, hundreds a second: each handed
    // over on its own woke the socket's thread as often, to keep the latest under its pacing,
    // which on a busy machine took turns from the very threads moving the bytes. The rows of
    // a task wait here until the thread takes them, those of one status collapsed into the
    // latest, so a change of state is never lost and the thread is woken once for the lot.
    std::mutex m_handedMutex;
    QHash<qint32, QList<Handed>> m_handed;
};

} // namespace kv::sim
