#pragma once

#include "sim/box/SimBoxState.h"
#include "sim/box/SimBoxTransferDrain.h"
#include "sim/box/SimBoxUploadRegistry.h"
#include "sim/common/SimFileVersion.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace kv::sim {

// One connection to the box's private-protocol port that carries transfer data, as the
// local transfer service sends it: plain HTTP/1.1, one request per connection, every
// request carrying the box's source token in a "kid" header and a box path in the query
// ("path", kept inside the box's storage folder like every box path).
//   GET /transfer/file?path=P      the file's bytes; "Range: bytes=N-" gives 206 from byte N;
//                                  every answer names the file's version in "ETag"
//                                  (SimFileVersion: inode, size, modification and change
//                                  times; a weak one while the version is not settled, a
//                                  writer holds the file open, or the digest sent is not
//                                  sure to be of that very version) and
//                                  carries the digest of the whole file as it is now in
//                                  "Repr-Digest" (SimFileDigest), whatever range is sent,
//                                  hashed on a worker of SimBoxDigestCache, once per
//                                  settled version of the file; a range asked with
//                                  "If-Range" of another version than the file's now, or of
//                                  a weak one, gets the whole file (200), as HTTP's If-Range
//                                  does; a file that shrinks under its answer cuts the
//                                  answer short
//   GET /transfer/list?path=P      {"files":[{"path":relative,"size":n}]} of a folder's files
//   POST /transfer/token?path=P    a new upload token (SimBoxUploadRegistry: 43 of
//                                  [A-Za-z0-9_-], signed by the box): the box takes no other;
//                                  409 with kLinkAtPath for a P that is a link leading out
//                                  of the box or nowhere (its PUT too), where other paths
//                                  the box refuses are 403
//   GET /transfer/part?path=P&token=K
//                                  the decimal size of what the upload K left of P; 409 once
//                                  K's file is in place or it was dropped (at P or any other
//                                  path), once K was written to another path, or for a token
//                                  the box did not give or can no longer tell unspent
//   PUT /transfer/file?path=P&token=K&offset=N&total=T
//                                  a streamed body (Content-Length) written from byte N of
//                                  the upload K (a token the box gave) to P; the request that
//                                  is to put the file in place (one that names a
//                                  "Repr-Digest", with the last piece, or one with no body at
//                                  offset T) does so, replacing
//                                  what was there in one rename, only when the sender's digest
//                                  of the whole file can be read and the box's digest of what
//                                  it received is the same: its answer, 200, gives the size
//                                  put in place in its body and the box's digest of it in
//                                  "Repr-Digest"; a digest that differs drops the partial, P
//                                  keeps what it held, and the answer is 422 with the box's
//                                  digest in its body; none that can be read is 400, the
//                                  partial kept and the box's log saying why. A piece without
//                                  a digest, even the last, is answered 200 with the count
//                                  the partial holds, and puts nothing in place. A token
//                                  lands once: once its file is in place, each request of it
//                                  is 409, at P or any other path, whatever the file's size,
//                                  however many uploads come after and however often the box
//                                  starts again; one written to P is 409 at any other; a
//                                  folder at P is 409 too, its body kFolderAtPath, and so is
//                                  a link at P, its body kLinkAtPath: no other token would
//                                  land there either, and P is left as it is
//   DELETE /transfer/part?path=P&token=K
//                                  drops what the upload K left of P; the token is spent, and
//                                  a request of it the box reads only after (one still on the
//                                  road) is 409 and writes nothing; the drop of a spent one
//                                  is 200, nothing being held under it
//   PUT /transfer/folder?path=P    makes the folder; 409 when something else stands at P, its
//                                  body kFileAtPath for a file, kLinkAtPath for a link
//                                  (wherever it leads, or nowhere: none is made through),
//                                  either left as it is
// Unfinished uploads wait in a folder beside the storage folder (partialFolder()), or on a
// storage that is a disk of its own in a folder of the box's own inside it that no listing
// tells, so the box never lists half a file: one partial per upload token and path, hashed
// as its bytes arrive (its head once more, on a worker, when it is taken up where the last
// request did not end: the sender is sent kInterimAnswer every interimMs() meanwhile), and
// written by one connection at a time; partials untouched for kStalePartialDays are dropped
// as the port starts. Answers: 401 wrong token, 403 a path the box refuses,
// 404 nothing there, 409 an offset past what the box holds, 423 a partial another connection
// writes now, 507 no room left on the box's disk for the upload's bytes (ENOSPC or EDQUOT;
// the body the count its partial holds, which stays for a later request to take up), 500 a
// failure of the box's own (its disk; its storage not there a moment, as it is moved: an upload
// that cannot be put in place for it keeps its partial and its token, for the next try), 400
// anything malformed.
class SimBoxTransferConnection : public QObject
{
public:
    struct Storage
    {
        std::shared_ptr<SimBoxState> state;
        std::function<QString()> sourceToken;
    };

    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    // How long a connection answered before its body ended keeps reading what its sender
    // still sends: a pause this long, or this long in all, and it is closed outright; and the
    // port's drain bounds how many do so and how much they read (SimBoxTransferDrain).
    static constexpr int kLingerIdleMs = 5000;
    static constexpr int kLingerMaxMs = 30000;
    static constexpr int kMaxListEntries = 100000;
    // The body of the 409 an upload meets when a folder stands at its path: told apart from a
    // token the box takes no more (whose 409 has no body), which a new token mends and this
    // does not.
    static constexpr char kFolderAtPath[] = "folder at the path";
    // Likewise for a link at an upload's path, and for a file where a folder is to be made.
    static constexpr char kLinkAtPath[] = "link at the path";
    static constexpr char kFileAtPath[] = "file at the path";

    // What a connection that proves the head of a partial taken up sends its sender every
    // interimMs() until it answers: an interim answer (HTTP/1.1's 1xx, which a client passes
    // over to the answer), so a head longer to read than the sender's patience is no stall.
    static constexpr char kInterimAnswer[] = "HTTP/1.1 102 Processing\r\n\r\n";
    static int interimMs();
    // Tests: how often the interim answer goes out (0: as the box sends it).
    static void setInterimMsForTests(int ms);

    // Whether the first bytes of a connection are (or may still become) a transfer request;
    // `decided` is false while they are too few to tell.
    static bool looksLikeTransfer(const QByteArray &start, bool *decided);

    // Unfinished uploads nobody took up for `days`: their senders gave them up and could not
    // say so (the box was out of reach as they were deleted). Dropped as the port starts.
    static constexpr int kStalePartialDays = 7;
    // Partials left beside a storage that is on another file system now are dropped too,
    // whatever their age: none of them can ever be put in place.
    static void dropStalePartials(const QString &storageRoot, int days = kStalePartialDays);
    // The folder the unfinished uploads to the storage at `storageRoot` wait in: beside it
    // ("<root>.partial") where that is on the storage's own file system and mount, and
    // otherwise (a storage that is a disk of its own, or that the link at its name leads to
    // another disk) the box's own SimBoxFiles::kPartialsInside folder inside it, so that the
    // finished upload's rename never crosses file systems.
    static QString partialFolder(const QString &storageRoot);

    // Takes the socket over (it becomes a child of this object); deletes itself when done.
    // `drain`, the port's, bounds what the connections answered early read of their senders.
    SimBoxTransferConnection(QTcpSocket *socket, Storage storage, SimBoxTransferDrain *drain, QObject *parent);
    ~SimBoxTransferConnection() override;

private:
    friend class SimBoxTransferDrain;
    void readMore();
    bool takeHead();
    void serve();
    void serveDownload(const QString &boxPath);
    void answerDownload(const QByteArray &digest);
    void pumpDownload();
    void serveList(const QString &boxPath);
    void dropUpload(const QString &boxPath, const QString &uploadToken);
    void startUpload(const QString &boxPath, const QString &local);
    void readBodyDirectly();
    void receiveUpload();
    // Writes and hashes bytes of the body; false when they could not all be written (answered).
    bool takeBody(const char *bytes, qint64 length);
    void bodyWakes(int bytes);
    void endBodyReads();
    void writeBehind(bool all);
    void answer(int status, const QByteArray &body = QByteArray(), const QByteArray &extraHeaders = QByteArray());
    // Answers 507 with the count the partial holds when `error` (errno) says the disk has no
    // room; false, answering nothing, for any other error.
    bool answerNoRoom(int error, qint64 held);
    void linger();
    void shutSendingSideWhenSent();
    void drainMore();
    // The drain's word: its turn to read came again, or it drains no more.
    void mayDrain();
    void giveUpDraining();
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
    SimFileVersion m_askedVersion; // the file's as its digest was asked for
    qint64 m_sendLeft = 0;
    // An upload in progress.
    QFile m_part;
    qint64 m_receiveLeft = 0;
    bool m_completes = false;
    bool m_finishing = false; // the request that is to put the file in place
    QString m_boxPath;
    // A link stands at a folder on the request's way: refused as one at its path would be.
    bool m_linkOnTheWay = false;
    QByteArray m_sentDigest; // the sender's digest of the whole file, with its last piece
    QString m_uploadKey;     // the partial this connection writes
    QString m_uploadToken;   // the token of its upload
    std::shared_ptr<SimBoxUploadRegistry::Upload> m_upload; // held while it writes
    bool m_hashingHead = false; // a worker hashes what the partial held when taken up
    qint64 m_writtenBehind = 0; // where the partial's data was last sent on to the disk
    // The body read off the socket's descriptor itself, in large reads, Qt reading a byte at
    // most at a time meanwhile; the socket wakes the thread for this many bytes.
    bool m_bodyDirect = false;
    int m_bodyWake = 1;
    QByteArray m_bodyBytes;
    QTimer *m_bodyPause = nullptr;
    bool m_finished = false;
    // What the request's body still has to bring (its Content-Length less what arrived).
    qint64 m_bodyLeft = 0;
    // Answered before its body ended: the answer is sent, the sending side shut, and what
    // still comes is read and dropped until the sender closes, so that no reset takes the
    // answer with it (the staged close of HTTP/1.1). Once the answer is out, the connection
    // goes on on a descriptor of its own (Qt's socket let go), read only as the drain allows
    // and dropped in the kernel, never copied.
    QPointer<SimBoxTransferDrain> m_drain;
    bool m_lingering = false;
    int m_drainFd = -1;
    qint64 m_drained = 0;
    QSocketNotifier *m_drainReady = nullptr;
    QTimer *m_lingerIdle = nullptr;
    QTimer *m_lingerEnd = nullptr;
};

} // namespace kv::sim
