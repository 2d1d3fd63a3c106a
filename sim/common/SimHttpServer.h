#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

namespace kv::sim {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method;
    QString target;    // path and query as sent
    QString path;      // decoded path, without the query
    QString rawQuery;  // the query as sent, without "?"
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
    QUrlQuery query() const { return QUrlQuery(rawQuery); }
};

struct HttpResponse
{
    int status = 200;
    QByteArray body;
    HttpHeaders headers; // Content-Length is added by the server
    QByteArray contentType = "application/json";

    // How the answer goes out: late, never, without Content-Length (the body ends when the
    // connection closes), cut after some body bytes, or a few bytes at a time. The body is
    // written as the connection drains, so a reader that stops early stops the writing too.
    struct Delivery
    {
        int delayMs = 0;
        bool hang = false;
        bool omitContentLength = false;
        qint64 closeAfterBodyBytes = -1; // -1: the whole body
        qint64 trickleBytes = 0;         // 0: as fast as the connection takes it
        int trickleIntervalMs = 10;
        bool headOnly = false;           // HEAD: the headers of the answer, no body
    };
    Delivery delivery;

    // An answer made later, off the listener's thread. A route that returns later(start) has
    // `start` called on the listener's thread, once, with a reply function; whoever does the
    // work calls that once, from any thread, with the real answer (which may itself be a
    // later one), and the connection sends it on the listener's thread. Meanwhile the
    // connection reads nothing more and every other connection is answered. A reply that comes
    // after the connection ended is dropped; a second reply is ignored.
    using Reply = std::function<void(HttpResponse)>;
    std::function<void(Reply)> deferred;

    static HttpResponse json(const QByteArray &body, int status = 200);
    static HttpResponse text(const QByteArray &body, int status = 200);
    static HttpResponse later(std::function<void(Reply)> start);
};

// What a scripted route does instead of its handler.
struct RouteScript
{
    enum class Action {
        Respond, // answer `response` after `delayMs`
        Hang,    // never answer, keep the connection open
        Close,   // close the connection without answering
        Garbage, // write bytes that are not HTTP, then close
    };
    Action action = Action::Respond;
    HttpResponse response;
    int delayMs = 0;
    int times = -1; // how many requests it applies to; -1 for all
};

// A small HTTP/1.1 server on its own thread for the simulated world and the tests. It
// records every request (method, path, query, headers and the raw body), answers from
// per-route handlers, and can be scripted per route to answer with a given status and body,
// late, never, by closing the connection or with garbage.
class SimHttpServer
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    SimHttpServer();
    ~SimHttpServer();
    SimHttpServer(const SimHttpServer &) = delete;
    SimHttpServer &operator=(const SimHttpServer &) = delete;

    // Serves HTTPS with this configuration's certificate and key (see SimTls); set before
    // start().
    void setTlsConfiguration(const QSslConfiguration &configuration);

    // Listens on the address and port (0 picks a free one); returns once listening.
    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();
    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const;
    QString baseUrl() const; // "http://127.0.0.1:PORT", "https://…" with TLS

    // A path ending in "*" matches every path with that prefix; an empty method any method.
    // Later routes win over earlier ones on the same path.
    void route(const QByteArray &method, const QString &path, Handler handler);
    // The handler that answers a method and path now (the latest matching route); none when
    // no route matches. A later route can wrap it to answer more than it does.
    Handler handlerFor(const QByteArray &method, const QString &path) const;
    void script(const QString &path, RouteScript script);
    void clearScripts();
    // Answers a request whose Host names another machine with 400 before any route or
    // script sees it (a request without Host, as HTTP/1.0 sends, is taken): a web page that
    // had a name of its own resolve to this machine cannot drive the server.
    void refuseForeignHosts();
    // Whether a Host header names this machine: a loopback address or localhost, with any
    // port (a tunnel's local end has its own).
    static bool isLocalHost(const QByteArray &host);
    // What the routes answer a request, as if it had arrived here (neither recorded nor
    // scripted): another listener serves the same routes through it. A later answer comes
    // back as one, for the route that returns it to start.
    HttpResponse answer(const HttpRequest &request) const;

    // The latest requests, oldest first: a server that runs for long (the world inside the
    // client, kv-sim) keeps at most kKeptRequests of them and kKeptRequestBytes of their
    // targets, headers and bodies, always the latest whole, and lets the older go.
    QList<HttpRequest> requests() const;
    QList<HttpRequest> requests(const QString &path) const;
    void clearRequests();
    // Waits (running no event loop of the caller) until `count` requests have arrived since
    // the start or the last clearRequests(), however many of them are still kept.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

    // Body bytes written for each answer, in the order the answers began: the latest
    // kKeptRequests of them.
    struct SentBody
    {
        quint64 id = 0;
        QString target;
        qint64 bytes = 0;
    };
    QList<SentBody> sentBodies() const;
    // Connections open now, and the most open at once since start or the last reset.
    int openConnections() const;
    int maxOpenConnections() const;
    void resetMaxOpenConnections();

    // Bounds on what one request may carry.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 512LL * 1024 * 1024;
    // Bounds on what is kept of past requests and answers.
    static constexpr qsizetype kKeptRequests = 4096;
    static constexpr qsizetype kKeptRequestBytes = 16LL * 1024 * 1024;

    struct State;

private:
    std::shared_ptr<State> m_state;
    QThread m_thread;
    QObject *m_worker = nullptr;
};

} // namespace kv::sim
