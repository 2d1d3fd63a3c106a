#pragma once

#include "sim/box/SimBoxState.h"
#include "sim/box/SimBoxTransferLedger.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

namespace kv::sim {

// One connection to the box's private-protocol port that carries transfer data, as the
// local transfer service sends it: plain HTTP/1.1, one request per connection, every
// request carrying the box's source token in a "kid" header and a box path in the query
// ("path", kept inside the box's storage folder like every box path).
//   GET /transfer/file?path=P      the file's bytes; "Range: bytes=N-" gives 206 from byte N;
//                                  every answer names the file's version in "ETag" (inode,
//                                  size, modification and change times; a weak one while
//                                  those times are within a clock step of now) and carries
//                                  the digest of the whole file as it is now in
//                                  "Repr-Digest" (SimFileDigest), whatever range is sent,
//                                  hashed once per version of the file; a range asked with
//                                  "If-Range" of another version than the file's now, or of
//                                  a weak one, gets the whole file (200), as HTTP's If-Range
//                                  does
//   GET /transfer/list?path=P      {"files":[{"path":relative,"size":n}]} of a folder's files
//   GET /transfer/part?path=P&token=K
//                                  the decimal size of what the upload K left of P
//   PUT /transfer/file?path=P&token=K&offset=N&total=T
//                                  a streamed body (Content-Length) written from byte N of
//                                  the upload K (a token its sender made, 16 to 64 of
//                                  [A-Za-z0-9_-]) to P; once byte T is reached, a request that
//                                  carries the sender's "Repr-Digest" of the whole file (with
//                                  the last piece, or alone with no body at offset T) puts
//                                  the file at P, replacing what was there in one rename, when
//                                  the box's digest of what it received is the same; else the
//                                  partial goes, P keeps what it held, and the answer is 422
//                                  with the box's digest in its body
//   PUT /transfer/folder?path=P    makes the folder
// Unfinished uploads wait in a folder beside the storage folder, never inside it, so the
// box never lists half a file: one partial per upload token and path, hashed as its bytes
// arrive (its head once more when it is taken up where the last request did not end), and
// written by one connection at a time. Answers: 401 wrong token, 403 a path the box refuses,
// 404 nothing there, 409 an offset past what the box holds, 423 a partial another connection
// writes now, 400 anything malformed.
class SimBoxTransferConnection : public QObject
{
public:
    struct Storage
    {
        std::shared_ptr<SimBoxState> state;
        std::function<QString()> sourceToken;
    };

    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr int kMaxListEntries = 100000;

    // Whether the first bytes of a connection are (or may still become) a transfer request;
    // `decided` is false while they are too few to tell.
    static bool looksLikeTransfer(const QByteArray &start, bool *decided);

    // Takes the socket over (it becomes a child of this object); deletes itself when done.
    SimBoxTransferConnection(QTcpSocket *socket, Storage storage, QObject *parent);
    ~SimBoxTransferConnection() override;

private:
    void readMore();
    bool takeHead();
    void serve();
    void serveDownload(const QString &local);
    void pumpDownload();
    void serveList(const QString &local);
    void dropUpload(const QString &boxPath, const QString &uploadToken);
    void startUpload(const QString &boxPath, const QString &local);
    void receiveUpload();
    void answer(int status, const QByteArray &body = QByteArray(), const QByteArray &extraHeaders = QByteArray());
    QString partPath(const QString &boxPath, const QString &token) const;
    void releaseUpload();

    QTcpSocket *m_socket;
    Storage m_storage;
    QByteArray m_buffer;
    bool m_headDone = false;
    QByteArray m_method;
    QByteArray m_target;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    // A download in progress.
    QFile m_source;
    qint64 m_sendLeft = 0;
    // An upload in progress.
    QFile m_part;
    QString m_uploadTarget;
    qint64 m_receiveLeft = 0;
    bool m_completes = false;
    QByteArray m_sentDigest; // the sender's digest of the whole file, with its last piece
    QString m_uploadKey;     // the partial this connection writes
    std::shared_ptr<SimBoxTransferLedger::Upload> m_upload; // held while it writes
    bool m_finished = false;
};

} // namespace kv::sim
