#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace kv::sim {

// The transfer service's road to the box: the address and port "init" named (the box's
// private-protocol port on the local network, or a tunnel's tcp port on 127.0.0.1) and
// the source token every request carries. Each call is one blocking HTTP/1.1 exchange on a
// connection of its own, made on the calling transfer thread; it gives up as soon as the
// task's cancel flag is raised, and when the box falls silent for kStallMs. A connection is
// waited for kConnectMs, however slow its handshake: past the kernel's schedule of SYNs sent
// again (1, 3, 7, 15 and 31 s after the first), so that a box whose queue was full for a
// while is reached by the last one sent. A box whose queue stays full answers nothing on a
// connection in several ways: the kernel completes one the box then never takes up (no byte of
// answer in kStallMs), or it resets one before any answer, or the SYNs of one meet the full
// queue every time (no connection in kConnectMs), while connections begun later, their SYNs
// closer together, take each place it makes. Each such connection is given up with a line in
// the log saying which, and a download or a question (nothing of them sent to the box yet) is
// asked again on a new one, up to kMostConnections connections in all, then fails as
// Unreachable; an upload, whose body the box may have begun to take, is not asked again. A
// connection refused (nothing listens on the port) fails at once, said in the log.
class SimBoxRoad
{
public:
    struct Route
    {
        QString ip;
        quint16 port = 0;
        QString kid;
    };

    enum class Outcome {
        Done,
        Cancelled,   // the task's cancel flag was raised
        Unreachable, // nothing answers on the road
        Refused,     // the box said no (its status in `status`)
        Broken,      // the answer stopped short, or made no sense
        Mismatched,  // a range answered of another version of the file, or another range than asked
    };

    static constexpr int kStallMs = 15000;
    static constexpr int kConnectMs = 34000;
    static constexpr int kMostConnections = 4;
    // How long the box may keep a request waiting (no connection yet, or no byte of its answer)
    // before the road says it waits for the box: a late answer is waited for up to
    // kMostConnections times kStallMs, and a row must not stand that long saying nothing.
    static constexpr int kSayWaitingMs = 5000;

    SimBoxRoad(Route route, const std::atomic<bool> &cancel);

    // A request without a body worth streaming; the answer's body in `body`, the fields of its
    // head in `fields` (names in lower case).
    Outcome exchange(const QByteArray &method, const QString &route, const QString &boxPath,
                     const QString &extraQuery, QByteArray *body, const QByteArray &extraHead = {},
                     QHash<QByteArray, QByteArray> *fields = nullptr);
    // What the answer to a download says of the file; filled before its first piece reaches
    // the sink.
    struct Answered
    {
        qint64 from = 0;      // the byte the answer begins at: 0 when the box sent the whole file
        qint64 total = 0;     // the file's size
        QByteArray validator; // the version of the file the box names ("ETag"); empty when none
        QByteArray digest;    // the box's digest of the whole file ("Repr-Digest"); empty when none
    };
    // The file from byte `offset` on, every piece to `sink` as it arrives. The range is asked
    // only of the version of the file `validator` names ("If-Range"): a box whose file changed
    // since answers the whole file, from byte 0, which `answered` tells; a range answered of
    // another version or from another byte (a road that dropped "If-Range") is Mismatched,
    // and nothing of it reaches the sink. Without a validator that can be sent
    // (isRangeValidator) the whole file is asked for.
    Outcome download(const QString &boxPath, qint64 offset, const QByteArray &validator, Answered *answered,
                     const std::function<bool(const QByteArray &piece)> &sink);
    // Bytes `offset` up to `total` of an upload, taken from `source` (which fills the
    // buffer and answers the count, 0 at the end, -1 on failure) and streamed as one body.
    // `extraQuery` names the upload (its token); `refusal`, when given, gets the body of an
    // answer that refused it (a full box names there what it holds of the upload).
    Outcome upload(const QString &boxPath, qint64 offset, qint64 total,
                   const std::function<qint64(char *buffer, qint64 length)> &source, const QString &extraQuery = {},
                   QByteArray *refusal = nullptr);

    int status() const { return m_status; }
    // How long a box that has sent nothing is waited for: kStallMs unless a test makes it short.
    void setStallMs(int stallMs) { m_stallMs = stallMs; }
    // Tests: how long every road of this process made from now on waits for a silent box (0:
    // kStallMs), so a trial of a box slower than the service's patience costs seconds, not minutes.
    static void setPatienceMsForTests(int ms);
    static int patienceMs();
    // How long a connection is waited for: kConnectMs unless a test makes it short.
    void setConnectMs(int connectMs) { m_connectMs = connectMs; }
    // Told true once a request has waited kSayWaitingMs for the box (its connection, or the
    // first byte of its answer, on this connection or on one made again), and false when the
    // box's bytes come.
    void setWaitingWatch(std::function<void(bool waiting)> watch) { m_waiting.watch = std::move(watch); }
    // Told at each interim answer: the box says it is at work on the request (reading what it
    // holds of an upload taken up before it takes more), though no byte moves meanwhile.
    void setAtWorkWatch(std::function<void()> watch) { m_waiting.atWork = std::move(watch); }

    struct Waiting
    {
        std::function<void(bool)> watch;
        std::function<void()> atWork;
        bool said = false;
        void say(bool waiting)
        {
            if (watch && said != waiting) {
                said = waiting;
                watch(waiting);
            }
        }
    };

    // Whether a range may be asked of the version `validator` names: a strong entity tag that
    // is one token of a request's head. A weak one, or one with a line break (from a damaged
    // journal or a box), is no proof of a version.
    static bool isRangeValidator(const QByteArray &validator);

private:
    QByteArray requestHead(const QByteArray &method, const QString &route, const QString &boxPath,
                           const QString &extraQuery, qint64 contentLength, const QByteArray &extra) const;

    Route m_route;
    const std::atomic<bool> &m_cancel;
    int m_status = 0;
    int m_stallMs = patienceMs();
    int m_connectMs = kConnectMs;
    Waiting m_waiting;
};

} // namespace kv::sim
