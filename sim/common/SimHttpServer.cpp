/*
 * Runs an HTTP or HTTPS server on a thread of its own and answers from scripts and route handlers,
 * keeping a bounded record of what came in and went out. A Worker accepts sockets on that thread
 * and gives each a Connection, which feeds the parser, records the request, finds its script or
 * handler, and sends the answer through a BodyWriter before it reads the next request. The server
 * object, used from other threads, and the connections meet in one shared State, guarded by its
 * mutex; handlers are called with that mutex released. start() waits until the listener is up or
 * has failed, and stop() closes the sockets on their own thread before ending it.
 */
#include "sim/common/SimHttpServer.h"

#include "sim/common/SimThreadCall.h"
#include "sim/common/SimHttpRequestParser.h"
#include "sim/common/SimPeerOwner.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSemaphore>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <future>

namespace kv::sim {

// The first header of that name wins, whatever its case. An absent header and one with an empty
// value both give an empty result, so callers cannot tell them apart.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpResponse HttpResponse::json(const QByteArray &body, int status)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

HttpResponse HttpResponse::text(const QByteArray &body, int status)
{
    HttpResponse response = json(body, status);
    response.contentType = "text/plain; charset=utf-8";
    return response;
}

// Only `deferred` is set: dispatch() looks at it before the rest of the response and calls it with
// the function that takes the real answer.
HttpResponse HttpResponse::later(std::function<void(Reply)> start)
{
    HttpResponse response;
    response.deferred = std::move(start);
    return response;
}

// Held by shared_ptr from the server, the worker and each connection, so it lives until the last
// of them has gone. Routes, scripts and records outlast a stop() and are there again at the next
// start().
struct SimHttpServer::State
{
    struct Route
    {
        QByteArray method;
        QString path;
        Handler handler;
    };
    struct Script
    {
        QString path;
        RouteScript script;
    };

    // Guards the fields of this struct. It is mutable, as is the wait condition, so that they can
    // be used through a const State.
    mutable QMutex mutex;
    mutable QWaitCondition arrived;
    QList<Route> routes;
    QList<Script> scripts;
    QList<HttpRequest> requests;
    qsizetype requestBytes = 0; // what the kept requests hold
    // Counted apart from the list, which drops its oldest entries: a wait for many requests still
    // ends when only the latest of them are kept.
    qint64 arrivedCount = 0;    // requests since the start or the last clear
    quint16 port = 0;
    QHostAddress address;
    bool listening = false;
    QList<SimHttpServer::SentBody> sent;
    quint64 nextSentId = 1;
    int open = 0;
    int maxOpen = 0;
    bool localHostsOnly = false;

    // Must give the same sum when a request is dropped as when it was added, or requestBytes
    // drifts. The path and raw query are not counted, being parts of the target.
    static qsizetype bytesOf(const HttpRequest &request)
    {
        qsizetype bytes = request.method.size() + request.target.size() + request.body.size();
        for (const auto &[name, value] : request.headers)
            bytes += name.size() + value.size();
        return bytes;
    }

    // Keeps `request` and lets the oldest go beyond the bounds; the latest always stays.
    // Called with the mutex held.
    void keep(const HttpRequest &request)
    {
        requests.append(request);
        requestBytes += bytesOf(request);
        ++arrivedCount;
        while (requests.size() > 1
               && (requests.size() > SimHttpServer::kKeptRequests || requestBytes > SimHttpServer::kKeptRequestBytes)) {
            requestBytes -= bytesOf(requests.constFirst());
            requests.removeFirst();
        }
    }

    // Called with the mutex held.
    void keepSent(SimHttpServer::SentBody body)
    {
        sent.append(std::move(body));
        // One entry is added at a time, so removing one is enough to hold the bound.
        if (sent.size() > SimHttpServer::kKeptRequests)
            sent.removeFirst();
    }

    // Takes the mutex itself, so it must not be called with it held. The search starts at the
    // newest entry, where an answer under way is likely to be; if its entry has already been
    // dropped, the bytes go uncounted.
    void addSent(quint64 id, qint64 bytes)
    {
        QMutexLocker locker(&mutex);
        for (qsizetype i = sent.size() - 1; i >= 0; --i) {
            if (sent[i].id == id) {
                sent[i].bytes += bytes;
                return;
            }
        }
    }
    std::optional<QSslConfiguration> tls;

    static bool matches(const QString &pattern, const QString &path)
    {
        if (pattern.endsWith(u'*'))
            return path.startsWith(QStringView(pattern).chopped(1));
        return pattern == path;
    }
};

namespace {

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status line needs some phrase; clients go by the number.
    default: return "Status";
    }
}

// The status line and headers of an answer.
QByteArray serializeHead(const HttpResponse &response, bool keepAlive)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasType = false;
    // A Content-Length set by the handler is skipped, as the length is worked out from the body
    // below. A Content-Type among the headers takes the place of response.contentType, so that it
    // is not sent twice.
    for (const auto &[key, value] : response.headers) {
        if (key.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        hasType = hasType || key.compare("Content-Type", Qt::CaseInsensitive) == 0;
        out += key + ": " + value + "\r\n";
    }
    if (!hasType && !response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    if (!response.delivery.omitContentLength)
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// For an answer written in one piece, as fail() does. Such an answer bypasses BodyWriter and is
// not entered among the sent bodies.
QByteArray serialize(const HttpResponse &response, bool keepAlive)
{
    return serializeHead(response, keepAlive) + response.body;
}

// Reads requests off one connection, one at a time.
class Connection : public QObject
{
public:
    // The connection is a child of its socket and is destroyed with it; the socket deletes itself
    // once disconnected. The count of open connections therefore follows the life of this object,
    // rising here and falling in the destructor.
    Connection(QTcpSocket *socket, std::shared_ptr<SimHttpServer::State> state)
        : QObject(socket)
        , m_socket(socket)
        , m_state(std::move(state))
    {
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadable(); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_mailbox->connection = this;
        QMutexLocker locker(&m_state->mutex);
        m_state->maxOpen = std::max(m_state->maxOpen, ++m_state->open);
    }
    // The mailbox is emptied first, under its own lock, so a reply on another thread either posts
    // its call before this or finds nothing. That lock is released before the state's is taken, so
    // the two are never held together.
    ~Connection() override
    {
        {
            QMutexLocker locker(&m_mailbox->mutex);
            m_mailbox->connection = nullptr;
        }
        QMutexLocker locker(&m_state->mutex);
        --m_state->open;
    }

private:
    // disconnectFromHost() lets the pending bytes go out before it closes. m_waiting then stays
    // set, so anything that still arrives is not parsed.
    void fail(int status)
    {
        m_socket->write(serialize(HttpResponse::text(reasonPhrase(status), status), false));
        m_socket->disconnectFromHost();
        m_waiting = true;
    }

    void onReadable()
    {
        m_pending += m_socket->readAll();
        parse();
    }

    // Hands the parser what arrived, unless a request is being answered: the next one of a
    // pipelined connection is read only after the answer went out.
    void parse()
    {
        if (m_waiting)
            return;
        // May be empty when called after an answer: the parser can already hold the next request
        // from an earlier read, and an empty feed() sets it going.
        const QByteArray bytes = std::exchange(m_pending, QByteArray());
        switch (m_parser.feed(bytes)) {
        case SimHttpRequestParser::Result::NeedMore:
            return;
        case SimHttpRequestParser::Result::Failed:
            return fail(m_parser.failure());
        case SimHttpRequestParser::Result::Ready:
            m_request = m_parser.take();
            m_keepAlive = m_parser.keepAlive();
            dispatch();
            return;
        }
    }

    // A script is looked for before the routes, and in both lists the newest match wins. The
    // choice is made under the mutex, but the handler is copied out and called after it is
    // released, so that it may call back into the server and does not hold up other threads.
    void dispatch()
    {
        m_waiting = true;
        RouteScript script;
        bool scripted = false;
        SimHttpServer::Handler handler;
        bool foreignHost = false;
        {
            QMutexLocker locker(&m_state->mutex);
            // Recorded before it is answered, so waitForRequests() can return while the answer is
            // still to come. A request refused for its host is recorded too.
            m_state->keep(m_request);
            m_state->arrived.wakeAll();
            const QByteArray host = m_request.header("Host");
            // A request without a Host header is not taken as foreign. A foreign one skips the
            // scripts, so it does not use up any of their times.
            foreignHost = m_state->localHostsOnly && !host.isEmpty() && !SimHttpServer::isLocalHost(host);
            if (foreignHost) {
                scripted = true;
                script.response = HttpResponse::text("unknown host", 400);
            }
            for (qsizetype i = m_state->scripts.size() - 1; i >= 0 && !foreignHost; --i) {
                auto &entry = m_state->scripts[i];
                if (!SimHttpServer::State::matches(entry.path, m_request.path))
                    continue;
                script = entry.script;
                scripted = true;
                // The script was copied above, since `entry` refers into the list and is gone
                // after removeAt(). With times 2 the second match removes it; a script added with
                // times 0 stays until cleared.
                if (entry.script.times > 0 && --entry.script.times == 0)
                    m_state->scripts.removeAt(i);
                break;
            }
            if (!scripted) {
                for (qsizetype i = m_state->routes.size() - 1; i >= 0; --i) {
                    const auto &route = m_state->routes[i];
                    if ((route.method.isEmpty() || route.method == m_request.method)
                        && SimHttpServer::State::matches(route.path, m_request.path)) {
                        handler = route.handler;
                        break;
                    }
                }
            }
        }
        if (!scripted) {
            script.response = handler ? handler(m_request) : HttpResponse::text("no such route", 404);
            if (script.response.deferred)
                return startLater(std::move(script.response.deferred));
        }
        respond(script);
    }

    // A later answer: the route's work goes on elsewhere and its reply comes back here through
    // the mailbox, which the connection empties when it goes, so a reply from another thread
    // never reaches a connection that is gone.
    void startLater(std::function<void(HttpResponse::Reply)> start)
    {
        // Shared by all copies of the reply function, so only the first call of any of them
        // counts; later ones are ignored.
        auto once = std::make_shared<std::atomic_bool>(false);
        // May be called from any thread, even before start() returns: the answer is queued to the
        // connection's thread either way. m_waiting stays set until then, so a reply that never
        // comes leaves the connection silent.
        start([mailbox = m_mailbox, once](HttpResponse response) {
            if (once->exchange(true))
                return;
            QMutexLocker locker(&mailbox->mutex);
            Connection *connection = mailbox->connection;
            if (!connection)
                return;
            // Posted while the connection cannot go (its destructor takes this lock); Qt drops
            // the call if it goes before the call runs.
            QMetaObject::invokeMethod(
                connection,
                [connection, response = std::move(response)]() mutable {
                    // A later answer may itself be deferred; its work is then started in turn,
                    // with a fresh reply function.
                    if (response.deferred)
                        return connection->startLater(std::move(response.deferred));
                    RouteScript script;
                    script.response = std::move(response);
                    connection->respond(script);
                },
                Qt::QueuedConnection);
        });
    }

    // Runs on the connection's thread with m_waiting set. Where it returns without an answer,
    // m_waiting stays set and no further request is read.
    void respond(const RouteScript &script)
    {
        switch (script.action) {
        case RouteScript::Action::Hang:
            return; // the connection stays open and silent
        case RouteScript::Action::Close:
            m_socket->abort();
            return;
        case RouteScript::Action::Garbage:
            static const char garbage[] = "\x01\xff garbage \x00\xfe not http\r\n\r\n";
            // The size comes from the array and not from strlen, because the bytes hold a NUL; the
            // 1 taken off is the literal's own terminator.
            m_socket->write(garbage, sizeof garbage - 1);
            m_socket->disconnectFromHost();
            return;
        case RouteScript::Action::Respond:
            break;
        }
        const HttpResponse::Delivery delivery = script.response.delivery;
        if (delivery.hang)
            return;
        if (delivery.omitContentLength)
            m_keepAlive = false; // only the close ends such a body
        quint64 sentId = 0;
        {
            // Entered with 0 bytes before any delay, so a delayed answer already shows among the
            // sent bodies. BodyWriter's progress raises the count through this id.
            QMutexLocker locker(&m_state->mutex);
            sentId = m_state->nextSentId++;
            m_state->keepSent({sentId, m_request.target, 0});
        }
        QPointer<QTcpSocket> socket = m_socket;
        auto send = [this, socket, response = script.response, sentId] {
            if (!socket)
                return;
            socket->write(serializeHead(response, m_keepAlive));
            // The head still gives the full body's length. With headOnly no body follows it, as in
            // an answer to HEAD; with a cut the client gets fewer bytes than announced before the
            // connection closes.
            QByteArray body = response.delivery.headOnly ? QByteArray() : response.body;
            bool cut = false;
            if (response.delivery.closeAfterBodyBytes >= 0 && response.delivery.closeAfterBodyBytes < body.size()) {
                body.truncate(response.delivery.closeAfterBodyBytes);
                cut = true;
            }
            writeBody(socket, body, response.delivery, sentId, cut);
        };
        // The longer of the two delays counts, not their sum: 200 and 500 give 500 ms. With `this`
        // as the timer's context, the call is dropped if the connection goes first.
        const int delayMs = std::max(script.delayMs, delivery.delayMs);
        if (delayMs > 0)
            QTimer::singleShot(delayMs, this, send);
        else
            send();
    }

    // Writes the body as the connection drains (or a few bytes per tick), counting what
    // went out, then closes or reads the next request.
    void writeBody(QPointer<QTcpSocket> socket, const QByteArray &body, const HttpResponse::Delivery &delivery,
                   quint64 sentId, bool cut)
    {
        // The writer reports each piece it hands to the socket, then 0 once at the end. If the
        // connection breaks first, the 0 never comes and no next request is read.
        auto *writer = new BodyWriter(this, socket, body, delivery, [this, socket, cut, sentId](qint64 n) {
            if (n > 0) {
                m_state->addSent(sentId, n);
                return;
            }
            // The whole body is out.
            if (!socket)
                return;
            if (cut || !m_keepAlive) {
                socket->disconnectFromHost();
                return;
            }
            m_waiting = false;
            parse(); // a pipelined request may already be buffered
        });
        writer->pump();
    }

    // One answer's body on its way out; goes away when it is written or the connection ends.
    class BodyWriter : public QObject
    {
    public:
        using Progress = std::function<void(qint64 written)>; // 0 when done
        BodyWriter(QObject *parent, QPointer<QTcpSocket> socket, QByteArray body, HttpResponse::Delivery delivery,
                   Progress progress)
            : QObject(parent)
            , m_socket(std::move(socket))
            , m_body(std::move(body))
            , m_delivery(delivery)
            , m_progress(std::move(progress))
        {
            if (!m_socket)
                return;
            // Without a trickle, each bytesWritten signal tops up the socket; with one, only the
            // timer in pump() sets the pace.
            if (m_delivery.trickleBytes <= 0)
                connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
            connect(m_socket, &QTcpSocket::disconnected, this, [this] { end(); });
        }

        // Hands over as much as the socket's queue should hold, so a large body is not copied into
        // it at once. A trickle writes one step per call: 25 bytes at 10 a step go out as 10, 10
        // and 5, an interval apart. An empty body goes straight to the end.
        void pump()
        {
            if (m_done)
                return;
            if (!m_socket)
                return end();
            constexpr qint64 kChunk = 64 * 1024;
            const qint64 step = m_delivery.trickleBytes > 0 ? m_delivery.trickleBytes : kChunk;
            while (m_offset < m_body.size() && m_socket->bytesToWrite() < kChunk) {
                const qint64 n = std::min<qint64>(step, m_body.size() - m_offset);
                m_socket->write(m_body.constData() + m_offset, n);
                m_offset += n;
                m_progress(n);
                if (m_delivery.trickleBytes > 0)
                    break;
            }
            if (m_offset >= m_body.size()) {
                // Ended before the progress call, which may start the next answer on the same
                // socket: by then this writer no longer hears its signals. deleteLater() keeps the
                // object alive until that call returns.
                end();
                m_progress(0);
                return;
            }
            if (m_delivery.trickleBytes > 0)
                QTimer::singleShot(m_delivery.trickleIntervalMs, this, [this] { pump(); });
        }

    private:
        void end()
        {
            if (m_done)
                return;
            m_done = true;
            if (m_socket)
                m_socket->disconnect(this);
            deleteLater();
        }

        QPointer<QTcpSocket> m_socket;
        QByteArray m_body;
        HttpResponse::Delivery m_delivery;
        Progress m_progress;
        qint64 m_offset = 0;
        bool m_done = false;
    };

    // Where a later reply finds this connection, or nothing once it has gone.
    struct Mailbox
    {
        QMutex mutex;
        Connection *connection = nullptr;
    };

    // The parent of this object, so it outlives it.
    QTcpSocket *m_socket;
    std::shared_ptr<SimHttpServer::State> m_state;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    SimHttpRequestParser m_parser;
    QByteArray m_pending; // arrived while a request was being answered
    bool m_waiting = false;
    HttpRequest m_request;
    // Set from each request, then cleared in respond() if only the close can end the body.
    bool m_keepAlive = true;
};

class Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<SimHttpServer::State> state) : m_state(std::move(state)) {}

    // Must run on the worker's thread, so that the server and its sockets belong to it. The bound
    // port and address are read back from the server, since port 0 lets the system choose one. On
    // failure the state is left as it was.
    bool listen(const QHostAddress &address, quint16 port, const std::optional<QSslConfiguration> &tls)
    {
        const auto accept = [this] {
            // One signal may stand for several connections, so the queue is emptied. The
            // Connection needs no owner here: the socket is its parent.
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                new Connection(socket, m_state);
        };
        if (tls) {
            // A TLS connection is handed over once its handshake is done.
            auto *server = new SimOwnUserSslServer("HTTPS listener", this);
            server->setSslConfiguration(*tls);
            connect(server, &QSslServer::pendingConnectionAvailable, this, accept);
            m_server = server;
        } else {
            m_server = new SimOwnUserTcpServer("HTTP listener", this);
            connect(m_server, &QTcpServer::newConnection, this, accept);
        }
        if (!m_server->listen(address, port))
            return false;
        QMutexLocker locker(&m_state->mutex);
        m_state->port = m_server->serverPort();
        m_state->address = m_server->serverAddress();
        m_state->listening = true;
        return true;
    }

    // Stops accepting first, so that no socket is added after the list is taken. abort() drops
    // each connection at once, unsent bytes included. The port and address stay readable
    // afterwards.
    void close()
    {
        if (m_server)
            m_server->close();
        const auto sockets = m_server ? m_server->findChildren<QTcpSocket *>() : QList<QTcpSocket *>();
        for (QTcpSocket *socket : sockets)
            socket->abort();
        QMutexLocker locker(&m_state->mutex);
        m_state->listening = false;
    }

private:
    std::shared_ptr<SimHttpServer::State> m_state;
    QTcpServer *m_server = nullptr;
};

} // namespace

SimHttpServer::SimHttpServer()
    : m_state(std::make_shared<State>())
{
    // Set before the thread starts, as QThread takes the system thread's name from it at that
    // moment.
    m_thread.setObjectName(QStringLiteral("SimHttpServer"));
}

SimHttpServer::~SimHttpServer()
{
    // A QThread must not be destroyed while it runs, so the thread is ended before the members go.
    stop();
}

bool SimHttpServer::start(const QHostAddress &address, quint16 port)
{
    // A second start() does not bind again, whatever its arguments. After a failed listen the
    // worker is still there, so stop() must come before another try.
    if (m_worker)
        return isListening();
    auto *worker = new Worker(m_state);
    worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    std::optional<QSslConfiguration> tls;
    {
        QMutexLocker locker(&m_state->mutex);
        tls = m_state->tls;
    }
    // The worker listens as its thread starts, before the thread's event loop runs: what is set
    // here happens before the thread exists, and the answer comes back through a promise, so
    // the hand-over is plain to a data-race checker, which cannot see into Qt's event queue.
    std::promise<bool> listening;
    std::future<bool> answer = listening.get_future();
    const QMetaObject::Connection onStart = QObject::connect(
        &m_thread, &QThread::started, worker,
        [&] { listening.set_value(worker->listen(address, port, tls)); }, Qt::DirectConnection);
    m_thread.start();
    const bool ok = answer.get();
    // The slot holds references to this call's locals, so it must not remain connected after the
    // return.
    QObject::disconnect(onStart);
    return ok;
}

// Takes effect at the next start(), which copies the configuration before its thread runs; a
// listener already up keeps the one it has.
void SimHttpServer::setTlsConfiguration(const QSslConfiguration &configuration)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->tls = configuration;
}

void SimHttpServer::stop()
{
    if (!m_worker)
        return;
    auto *worker = static_cast<Worker *>(m_worker);
    // The sockets may be touched only on the thread they live in, so the closing is handed to it
    // while its event loop still runs. The worker is deleted as the thread finishes, through the
    // connection made in start().
    callOnThreadOf(worker, [worker] { worker->close(); });
    m_thread.quit();
    m_thread.wait();
    m_worker = nullptr;
}

bool SimHttpServer::isListening() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->listening;
}

quint16 SimHttpServer::port() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->port;
}

QHostAddress SimHttpServer::address() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->address;
}

QString SimHttpServer::baseUrl() const
{
    QMutexLocker locker(&m_state->mutex);
    QString host = m_state->address.toString();
    // An IPv6 address needs brackets to set it apart from the port: "::1" with port 8080 gives
    // "[::1]:8080".
    if (m_state->address.protocol() == QAbstractSocket::IPv6Protocol)
        host = u'[' + host + u']';
    return QStringLiteral("%1://%2:%3").arg(m_state->tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(m_state->port);
}

// Answers by the routes alone, on the caller's thread: no script applies and nothing is recorded.
// A deferred response is returned as it is, its work not started.
HttpResponse SimHttpServer::answer(const HttpRequest &request) const
{
    Handler handler;
    {
        QMutexLocker locker(&m_state->mutex);
        for (qsizetype i = m_state->routes.size() - 1; i >= 0; --i) {
            const auto &route = m_state->routes[i];
            if ((route.method.isEmpty() || route.method == request.method) && State::matches(route.path, request.path)) {
                handler = route.handler;
                break;
            }
        }
    }
    return handler ? handler(request) : HttpResponse::text("no such route", 404);
}

// Adds without replacing: lookups go from the newest back, so a later route hides an earlier one
// that matches the same request. An empty method matches every method.
void SimHttpServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->routes.append({method, path, std::move(handler)});
}

// Gives an empty function when no route matches. The handler is a copy and stays usable after
// newer routes hide its own.
SimHttpServer::Handler SimHttpServer::handlerFor(const QByteArray &method, const QString &path) const
{
    QMutexLocker locker(&m_state->mutex);
    for (qsizetype i = m_state->routes.size() - 1; i >= 0; --i) {
        const auto &route = m_state->routes[i];
        if ((route.method.isEmpty() || route.method == method) && SimHttpServer::State::matches(route.path, path))
            return route.handler;
    }
    return {};
}

// The newest matching script applies first; once its times are used up, an older one for the same
// path takes over again.
void SimHttpServer::script(const QString &path, RouteScript script)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->scripts.append({path, std::move(script)});
}

void SimHttpServer::clearScripts()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->scripts.clear();
}

// Read at each request, so it also holds for connections already open.
void SimHttpServer::refuseForeignHosts()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->localHostsOnly = true;
}

bool SimHttpServer::isLocalHost(const QByteArray &host)
{
    QByteArray name = host.trimmed().toLower();
    if (name.startsWith('[')) {
        const qsizetype end = name.indexOf(']');
        name = end < 0 ? QByteArray() : name.mid(1, end - 1);
    } else if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0) {
        name = name.left(colon);
    }
    if (name == "localhost")
        return true;
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && address.isLoopback();
}

QList<HttpRequest> SimHttpServer::requests() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->requests;
}

QList<HttpRequest> SimHttpServer::requests(const QString &path) const
{
    QMutexLocker locker(&m_state->mutex);
    QList<HttpRequest> matching;
    for (const HttpRequest &request : m_state->requests) {
        if (State::matches(path, request.path))
            matching.append(request);
    }
    return matching;
}

void SimHttpServer::clearRequests()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->requests.clear();
    // Reset along with the list whose sum it is; otherwise keep() would drop new requests too
    // early. The sent bodies are not cleared here.
    m_state->requestBytes = 0;
    m_state->arrivedCount = 0;
}

// A copy of the moment: the byte count of an answer still being written goes on rising in the
// state.
QList<SimHttpServer::SentBody> SimHttpServer::sentBodies() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->sent;
}

int SimHttpServer::openConnections() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->open;
}

int SimHttpServer::maxOpenConnections() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->maxOpen;
}

void SimHttpServer::resetMaxOpenConnections()
{
    QMutexLocker locker(&m_state->mutex);
    // Not 0: the connections open now count towards the new maximum.
    m_state->maxOpen = m_state->open;
}

// Counts arrivals since the start or the last clearRequests(), so those already in count too. One
// deadline covers all the waits, and the wait releases the mutex so that connections can record.
// Called from a handler it would block the very thread that receives requests.
bool SimHttpServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_state->mutex);
    while (m_state->arrivedCount < count) {
        if (!m_state->arrived.wait(&m_state->mutex, deadline))
            return m_state->arrivedCount >= count;
    }
    return true;
}

} // namespace kv::sim
