/*
 * Accepts TCP connections on a worker thread and pairs each with an outgoing socket to the target,
 * copying bytes both ways. Starting and stopping go through blocking calls queued to that thread,
 * so the shared State is settled whenever one of them returns and needs no lock. For the same
 * reason neither may be called from the worker thread itself, which would wait for its own event
 * loop.
 */
#include "tests/support/PortForward.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kv::test {

struct PortForward::State
{
    QThread thread;
    QTcpServer *server = nullptr; // lives on the thread
    quint16 port = 0;
};

namespace {

// Joins two sockets: what one reads the other writes; either closing closes both.
void join(QTcpSocket *a, QTcpSocket *b)
{
    auto pump = [](QTcpSocket *from, QTcpSocket *to) {
        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] {
            if (to->state() == QAbstractSocket::ConnectedState)
                to->write(from->readAll());
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
        // Deferred, because the socket is still emitting this signal when the slot runs.
        QObject::connect(from, &QTcpSocket::disconnected, from, &QObject::deleteLater);
    };
    pump(a, b);
    pump(b, a);
    // Bytes that arrived before the far side was connected go once it is.
    QObject::connect(b, &QTcpSocket::connected, a, [a, b] { b->write(a->readAll()); });
}

} // namespace

PortForward::PortForward()
    : m_state(std::make_unique<State>())
{
    m_state->thread.start();
}

PortForward::~PortForward()
{
    // The server must go while the event loop still runs: stop() blocks on a queued call that
    // nobody would serve after quit().
    stop();
    m_state->thread.quit();
    m_state->thread.wait();
}

quint16 PortForward::start(const QHostAddress &targetAddress, quint16 targetPort)
{
    State *state = m_state.get();
    // A second start keeps the running server and its first target; changing the target takes a
    // stop() in between.
    if (state->server)
        return state->port;
    // The call runs in the thread of its context object, and no server lives there yet, so an
    // empty object is moved over to carry it.
    auto *anchor = new QObject;
    anchor->moveToThread(&state->thread);
    QMetaObject::invokeMethod(
        anchor,
        [state, anchor, targetAddress, targetPort] {
            auto *server = new QTcpServer;
            // A failed listen leaves server null and port 0, so start() returns 0 and may be tried
            // again.
            if (!server->listen(QHostAddress::LocalHost, 0)) {
                delete server;
                anchor->deleteLater();
                return;
            }
            QObject::connect(server, &QTcpServer::newConnection, server, [server, targetAddress, targetPort] {
                while (QTcpSocket *near = server->nextPendingConnection()) {
                    auto *far = new QTcpSocket(server);
                    join(near, far);
                    far->connectToHost(targetAddress, targetPort);
                }
            });
            state->server = server;
            state->port = server->serverPort();
            anchor->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    return state->port;
}

void PortForward::stop()
{
    State *state = m_state.get();
    if (!state->server)
        return;
    QMetaObject::invokeMethod(
        state->server,
        [state] {
            state->server->close();
            delete state->server; // its sockets with it
            state->server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    state->port = 0;
}

quint16 PortForward::port() const
{
    return m_state->port;
}

} // namespace kv::test
