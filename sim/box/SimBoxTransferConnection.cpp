#include "sim/box/SimBoxTransferConnection.h"

#include "sim/common/SimFileVersion.h"
#include "sim/common/SimHttpServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFutureWatcher>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr qint64 kChunkBytes = 256 * 1024;
constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr qint64 kWriteBehindBytes = 8 * 1024 * 1024;
// An upload's body is taken off the socket's descriptor in reads of up to this much, each
// hashed and written to the partial in one call, and the port's thread is woken for it only
// once this much has arrived (or the rest of the body, or the sender's end): woken for every
// few dozen KiB, as bytes come over loopback, the thread spent as much on waking, on Qt's
// copy of them out of its buffer and on each write's own cost as on the bytes.
constexpr qint64 kBodyReadBytes = 1024 * 1024;
constexpr int kBodyWakeBytes = 256 * 1024;
// At most this much of one body on one wake: the port's thread goes on with the other
// connections between two.
constexpr qint64 kBodyTurnBytes = 4 * 1024 * 1024;
// What a sender that pauses part way through a piece has sent, fewer bytes than wake the
// thread, is written to the partial this long after the last bytes were taken.
constexpr int kBodyPauseMs = 10;
// How long an empty file must be left alone before its version is called settled.
constexpr qint64 kEmptyQuietNs = qint64(1000) * 1000 * 1000;

// How often a connection that proves a partial's head before it reads the body says so to
// its sender: a third of the sender's patience (SimBoxRoad::kStallMs), unless a test says.
constexpr int kInterimMs = 5000;
std::atomic<int> g_interimMs{kInterimMs};

const QList<QByteArray> kTransferStarts = {"GET /transfer/", "PUT /transfer/", "POST /transfer/", "DELETE /transfer/"};

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
    }
}

// A decimal count of the text, or -1 when it is not one.
qint64 countOf(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value >= 0 && !text.startsWith(u'+') ? value : -1;
}

// Whether a write failed because the disk (or the account's share of it) has no room left.
bool isNoRoom(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// Writes all of `length` bytes at the descriptor's position; the count written, which is short
// of the whole only with `*error` set.
qint64 writeAll(int fd, const char *bytes, qint64 length, int *error)
{
    qint64 written = 0;
    while (written < length) {
        const ssize_t got = ::write(fd, bytes + written, size_t(length - written));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = got < 0 ? errno : EIO;
            break;
        }
        written += got;
    }
    return written;
}

// The version of the open file a download is answered with. An empty one is the moment every
// truncate-and-write passes through, and a writer held there (a busy machine, a program that
// makes its bytes between the cut and the write) leaves it untouched past the clock's step:
// settled by its times alone, it would be handed out, digest and all, as the file. So an empty
// version is settled only once nothing changed it for a while; a file that is honestly empty
// is still answered as settled, that moment later.
SimFileVersion answeredVersion(int fd)
{
    SimFileVersion version = SimFileVersion::of(fd);
    if (version.settled && version.size == 0) {
        const SimFileStamp::Time now = SimFileStamp::now();
        const qint64 quietNs = (now.seconds - version.changed.seconds) * 1000 * 1000 * 1000
                               + (now.nanoseconds - version.changed.nanoseconds);
        version.settled = quietNs >= kEmptyQuietNs;
    }
    return version;
}

// What may be an upload's token, one per upload, naming its partial: the box gives them
// (SimBoxUploadRegistry), and takes only those it gave.
bool isUploadToken(const QString &token)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{16,64}$"));
    return form.match(token).hasMatch();
}

} // namespace

bool SimBoxTransferConnection::looksLikeTransfer(const QByteArray &start, bool *decided)
{
    for (const QByteArray &prefix : kTransferStarts) {
        const qsizetype common = std::min(start.size(), prefix.size());
        if (start.left(common) != prefix.left(common))
            continue;
        *decided = start.size() >= prefix.size();
        return true;
    }
    *decided = true;
    return false;
}

SimBoxTransferConnection::SimBoxTransferConnection(QTcpSocket *socket, Storage storage, SimBoxTransferDrain *drain,
                                                   QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_storage(std::move(storage))
    , m_drain(drain)
{
    socket->setParent(this);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { readMore(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        pumpDownload();
        shutSendingSideWhenSent();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this] {
        // An upload cut short keeps what arrived, to be taken up again from there.
        if (m_part.isOpen())
            m_part.close();
        releaseUpload();
        deleteLater();
    });
    readMore();
}

SimBoxTransferConnection::~SimBoxTransferConnection()
{
    releaseUpload();
    if (m_drain)
        m_drain->leave(this);
    if (m_drainFd >= 0)
        ::close(m_drainFd);
}

void SimBoxTransferConnection::releaseUpload()
{
    if (m_upload) {
        m_upload.reset();
        m_storage.state->uploadRegistry().release(m_uploadKey);
    }
}

void SimBoxTransferConnection::readMore()
{
    if (m_lingering) {
        // Answered already, the answer not yet all out: what the sender still sends is dropped.
        m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    if (m_hashingHead)
        return; // the body waits until the partial's head is known
    const QByteArray incoming = m_socket->readAll();
    if (m_headDone)
        m_bodyLeft -= incoming.size();
    m_buffer += incoming;
    if (!m_headDone) {
        if (!takeHead())
            return;
        serve();
        return;
    }
    if (m_part.isOpen())
        receiveUpload();
    else
        m_buffer.clear(); // nothing more is expected
}

bool SimBoxTransferConnection::takeHead()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxHeadBytes)
            answer(431);
        return false;
    }
    if (end > kMaxHeadBytes) {
        answer(431);
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    m_headDone = true;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine.at(2) != "HTTP/1.1") {
        answer(400);
        return false;
    }
    m_method = requestLine.at(0);
    m_target = requestLine.at(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon <= 0) {
            answer(400);
            return false;
        }
        m_headers.append({lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed()});
        if (m_headers.last().first == "content-length")
            m_bodyLeft = std::max<qint64>(0, countOf(QString::fromLatin1(m_headers.last().second)) - m_buffer.size());
    }
    return true;
}

void SimBoxTransferConnection::serve()
{
    auto header = [this](const QByteArray &name) {
        for (const auto &[key, value] : std::as_const(m_headers)) {
            if (key == name)
                return value;
        }
        return QByteArray();
    };
    // As on the box's other ports, only requests addressed to this machine.
    if (const QByteArray host = header("host"); !host.isEmpty() && !SimHttpServer::isLocalHost(host)) {
        answer(400);
        return;
    }
    const QString token = m_storage.sourceToken ? m_storage.sourceToken() : QString();
    if (token.isEmpty() || QString::fromUtf8(header("kid")) != token) {
        answer(401);
        return;
    }
    const QUrl url(QString::fromUtf8(m_target));
    const QUrlQuery query(url.query());
    const QString boxPath = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    const QString route = url.path();
    if (!url.isValid() || boxPath.isEmpty() || !boxPath.startsWith(u'/')) {
        answer(400);
        return;
    }
    // A link at one of the path's folders is refused wherever a link at the path itself is, with
    // the same answer: the box reaches no item through a link, wherever it leads.
    const SimBoxFiles::Place place = m_storage.state->files().place(boxPath);
    const std::optional<QString> &local = place.local;
    m_linkOnTheWay = place.linkOnTheWay;
    const QStringList components = boxPath.split(u'/', Qt::SkipEmptyParts);
    if (!local || components.isEmpty()) {
        // An upload's name (a file's, or a folder it makes) that is a link leading out of the box,
        // or nowhere, is refused as any link there is, in words the sender reads: its folder lies
        // inside, only the name leads out.
        const bool upload = (m_method == "PUT" && route == QLatin1String("/transfer/file"))
                            || (m_method == "PUT" && route == QLatin1String("/transfer/folder"))
                            || (m_method == "POST" && route == QLatin1String("/transfer/token"));
        const std::optional<QString> folder =
            upload && !local && !components.isEmpty()
                ? m_storage.state->files().localPath(u'/' + components.mid(0, components.size() - 1).join(u'/'))
                : std::nullopt;
        if ((upload && m_linkOnTheWay) || (folder && QFileInfo(*folder + u'/' + components.last()).isSymLink()))
            answer(409, kLinkAtPath);
        else
            answer(403);
        return;
    }
    if (m_method == "GET" && route == QLatin1String("/transfer/file")) {
        serveDownload(boxPath);
    } else if (m_method == "GET" && route == QLatin1String("/transfer/list")) {
        serveList(boxPath);
    } else if (m_method == "POST" && route == QLatin1String("/transfer/token")) {
        answer(200, m_storage.state->uploadRegistry().giveToken().toLatin1());
    } else if (m_method == "GET" && route == QLatin1String("/transfer/part")) {
        // Only the upload that holds the token learns what its partial holds.
        const QString uploadToken = query.queryItemValue(QStringLiteral("token"));
        if (!isUploadToken(uploadToken)) {
            answer(400);
            return;
        }
        const QString part = partPath(boxPath, uploadToken);
        if (!m_storage.state->uploadRegistry().mayTake(uploadToken, part, QFileInfo::exists(part))) {
            answer(409); // put in place or dropped already, or no token of this box: it lands nothing
            return;
        }
        answer(200, QByteArray::number(QFileInfo(part).size()));
    } else if (m_method == "DELETE" && route == QLatin1String("/transfer/part")) {
        dropUpload(boxPath, query.queryItemValue(QStringLiteral("token")));
    } else if (m_method == "PUT" && route == QLatin1String("/transfer/folder")) {
        const QFileInfo info(*local);
        // A link at the path is not made through, wherever it leads (a folder of the box's own
        // included: the folder's files would land under another name than the one sent), and a
        // file there is the user's and stays: each said apart, as no retry mends either. The
        // folders are made one by one, none through a link that came meanwhile.
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        int made = -1;
        if (info.isSymLink() || m_linkOnTheWay)
            answer(409, kLinkAtPath);
        else if (info.isDir()
                 || (!info.exists() && (made = m_storage.state->files().openFolder(boxPath, true, &way)) >= 0))
            answer(200);
        else
            answer(409, way == SimBoxFiles::Way::Link ? QByteArray(kLinkAtPath)
                        : info.isFile()                ? QByteArray(kFileAtPath)
                                                       : QByteArray());
        if (made >= 0)
            ::close(made);
    } else if (m_method == "PUT" && route == QLatin1String("/transfer/file")) {
        if (!header("transfer-encoding").isEmpty()) {
            answer(400); // the body's length is always told
            return;
        }
        startUpload(boxPath, *local);
    } else {
        answer(404);
    }
}

void SimBoxTransferConnection::serveDownload(const QString &boxPath)
{
    // The path was looked at as the request came; what is served is what stands there as it is
    // opened, component by component and through no link, and every byte comes from that one
    // descriptor: a folder on the way swapped for a link meanwhile is refused, never read through.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int opened = m_linkOnTheWay ? -1 : m_storage.state->files().openItem(boxPath, &way);
    struct stat status {};
    if (opened < 0 || ::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)
        || !m_source.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (opened >= 0)
            ::close(opened);
        answer(404);
        return;
    }
    m_askedVersion = SimFileVersion::of(m_source.handle());
    // The digest of the whole file as it is now, whatever range is sent: its reader puts the
    // file in place only when what it wrote has the same. A file not hashed before is read
    // whole on a worker of the digest cache, so this connection's thread goes on carrying the
    // others' bytes meanwhile; the answer follows once the digest is known.
    const QFuture<QByteArray> digest = m_storage.state->digestCache().digestLater(m_source.handle());
    if (digest.isFinished()) {
        answerDownload(digest.result());
        return;
    }
    auto *watcher = new QFutureWatcher<QByteArray>(this);
    QObject::connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher] {
        watcher->deleteLater();
        answerDownload(watcher->result());
    });
    watcher->setFuture(digest);
}

void SimBoxTransferConnection::answerDownload(const QByteArray &digest)
{
    if (m_finished || !m_source.isOpen())
        return; // the reader went away meanwhile
    const qint64 size = m_source.size();
    // The validator of the open file: its version (SimFileVersion), so a file replaced by
    // another or written again in place answers another one, even at the same size; a weak
    // one while the version is not settled, which no range is ever asked of.
    SimFileVersion version = answeredVersion(m_source.handle());
    // A strong validator says that this answer's digest proves this version: so only when the
    // file was one settled version from the moment it was asked for until now, and no writer
    // holds it. A file written all the while it was hashed has no digest to give, and one
    // changed after it was hashed has the digest of another version: either is answered weak,
    // and its reader asks again once it had time to settle.
    if (digest.isEmpty() || !m_askedVersion.settled || !version.sameAs(m_askedVersion)
        || SimFileVersion::heldByAWriter(m_source.handle()))
        version.settled = false;
    const QByteArray tag = version.entityTag();
    qint64 from = 0;
    QByteArray range;
    QByteArray ifRange;
    bool askedIfRange = false;
    for (const auto &[key, value] : std::as_const(m_headers)) {
        if (key == "range")
            range = value;
        if (key == "if-range") {
            ifRange = value;
            askedIfRange = true;
        }
    }
    // A range of another version of the file is worth nothing to its reader: unless the
    // validator it sends is this very file's (compared strongly, as HTTP's If-Range is: a weak
    // validator matches nothing), the whole file is answered instead.
    if (askedIfRange && (tag.isEmpty() || tag.startsWith("W/") || ifRange != tag))
        range.clear();
    if (!range.isEmpty()) {
        if (!range.startsWith("bytes=") || !range.endsWith('-')) {
            answer(416);
            return;
        }
        from = countOf(QString::fromLatin1(range.mid(6, range.size() - 7)));
        if (from < 0 || from > size) {
            answer(416, QByteArray(), "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
            return;
        }
    }
    m_source.seek(from);
    m_sendLeft = size - from;
    QByteArray head = "HTTP/1.1 " + QByteArray(range.isEmpty() ? "200 OK" : "206 Partial Content")
                      + "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: "
                      + QByteArray::number(m_sendLeft) + "\r\n";
    if (!tag.isEmpty())
        head += "ETag: " + tag + "\r\n";
    if (!digest.isEmpty())
        head += "Repr-Digest: " + SimFileDigest::field(digest) + "\r\n";
    if (!range.isEmpty())
        head += "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/'
                + QByteArray::number(size) + "\r\n";
    m_socket->write(head + "\r\n");
    m_finished = true;
    pumpDownload();
}

void SimBoxTransferConnection::pumpDownload()
{
    if (!m_source.isOpen() || !m_finished)
        return; // nothing answered yet: the digest is still being made
    while (m_sendLeft > 0 && m_socket->bytesToWrite() < kMaxQueuedBytes) {
        const QByteArray chunk = m_source.read(std::min(kChunkBytes, m_sendLeft));
        if (chunk.isEmpty()) {
            m_socket->abort(); // the file shrank under us: the short answer tells the reader
            return;
        }
        m_sendLeft -= chunk.size();
        m_socket->write(chunk);
    }
    if (m_sendLeft == 0) {
        m_source.close();
        m_socket->disconnectFromHost();
    }
}

void SimBoxTransferConnection::serveList(const QString &boxPath)
{
    // Walked by descriptors from the folder opened as it stands (see serveDownload()), each
    // folder below opened from the one above it through no link: a folder swapped for a link
    // while the walk goes on is not walked into, and nothing where a link leads is listed.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int top = m_linkOnTheWay ? -1 : m_storage.state->files().openItem(boxPath, &way);
    struct stat status {};
    if (top < 0 || ::fstat(top, &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (top >= 0)
            ::close(top);
        answer(404);
        return;
    }
    // A folder's descriptor, opened from the top down one component at a time as the box opens
    // every item (only folders of text names are walked into): one at a time is held, however
    // deep the tree, besides the top's.
    const auto openBelow = [top](const QList<QByteArray> &names) {
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        return SimBoxFiles::openBelow(top, QFile::decodeName(names.join('/')), &way);
    };
    QJsonArray files;
    // Names no text names (bytes that are not UTF-8) are listed apart, by the nearest text of
    // their path, so a reader says it could not have them rather than end done without them;
    // no folder of such a name is walked into.
    QJsonArray unnamed;
    QList<QList<QByteArray>> folders{{}};
    bool tooMany = false;
    while (!folders.isEmpty() && !tooMany) {
        const QList<QByteArray> names = folders.takeLast();
        const int folder = openBelow(names);
        DIR *listing = folder >= 0 ? ::fdopendir(folder) : nullptr;
        if (!listing) {
            if (folder >= 0)
                ::close(folder);
            continue; // gone, or no longer a folder, since it was seen
        }
        const QByteArray relative = names.join('/');
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            if (::fstatat(::dirfd(listing), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const QByteArray path = relative.isEmpty() ? name : relative + '/' + name;
            const bool text = QFile::encodeName(QFile::decodeName(name)) == name;
            if (text && S_ISDIR(status.st_mode)) {
                folders.append(names + QList<QByteArray>{name});
                continue;
            }
            // The box serves no links, pipes or devices.
            if (!S_ISREG(status.st_mode) && (text || !S_ISDIR(status.st_mode)))
                continue;
            if (files.size() + unnamed.size() >= kMaxListEntries) {
                tooMany = true;
                break;
            }
            const QJsonObject listed{{QStringLiteral("path"), QFile::decodeName(path)},
                                     {QStringLiteral("size"), S_ISREG(status.st_mode) ? qint64(status.st_size) : 0}};
            (text ? files : unnamed).append(listed);
        }
        ::closedir(listing);
    }
    ::close(top);
    if (tooMany) {
        answer(409);
        return;
    }
    QJsonObject listed{{QStringLiteral("files"), files}};
    if (!unnamed.isEmpty())
        listed.insert(QStringLiteral("unnamed"), unnamed);
    answer(200, QJsonDocument(listed).toJson(QJsonDocument::Compact), "Content-Type: application/json\r\n");
}

namespace {

// The file system and the mount a path (links followed) is on, as a rename tells them apart:
// none when it cannot be looked at.
std::optional<std::pair<quint64, quint64>> mountOf(const QString &path)
{
    struct statx found {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_MNT_ID, &found) != 0)
        return std::nullopt;
    const quint64 device = (quint64(found.stx_dev_major) << 32) | found.stx_dev_minor;
    return std::pair<quint64, quint64>(device, (found.stx_mask & STATX_MNT_ID) != 0 ? found.stx_mnt_id : 0);
}

} // namespace

int SimBoxTransferConnection::interimMs()
{
    return g_interimMs.load(std::memory_order_relaxed);
}

void SimBoxTransferConnection::setInterimMsForTests(int ms)
{
    g_interimMs.store(ms > 0 ? ms : kInterimMs, std::memory_order_relaxed);
}

QString SimBoxTransferConnection::partialFolder(const QString &storageRoot)
{
    const QString root = QDir::cleanPath(storageRoot);
    const QString beside = root + QStringLiteral(".partial");
    // The finished upload is renamed into the storage, which no rename does from another file
    // system or mount: beside the storage only where that is the storage's own (a storage that
    // is a disk of its own, or that the link at its name leads to another disk, is not).
    const auto storage = mountOf(root);
    const auto there = QFileInfo::exists(beside) ? mountOf(beside) : mountOf(QFileInfo(root).path());
    return !storage || storage == there ? beside : root + u'/' + QLatin1String(SimBoxFiles::kPartialsInside);
}

void SimBoxTransferConnection::dropStalePartials(const QString &storageRoot, int days)
{
    if (storageRoot.isEmpty())
        return;
    const QString folder = partialFolder(storageRoot);
    const QString beside = QDir::cleanPath(storageRoot) + QStringLiteral(".partial");
    const QDateTime before = QDateTime::currentDateTimeUtc().addDays(-days);
    for (const QString &held : folder == beside ? QStringList{folder} : QStringList{folder, beside}) {
        // Partials left beside a storage on another file system (by a box that put them there)
        // can never be put in place: all go, not only the stale.
        const bool stranded = held != folder;
        QDirIterator it(held, QDir::Files | QDir::Hidden | QDir::System);
        while (it.hasNext()) {
            const QString path = it.next();
            // Touched last when its last byte arrived, or when it was taken up.
            if (stranded && QFile::remove(path))
                qInfo("box: an upload's partial beside a storage on another disk, which it could never be put in "
                      "place from, is dropped: %s",
                      qUtf8Printable(path));
            else if (!stranded && it.fileInfo().lastModified() < before && QFile::remove(path))
                qInfo("box: an upload's partial untouched for %d days or more is dropped: %s", days, qUtf8Printable(path));
        }
    }
}

QString SimBoxTransferConnection::partPath(const QString &boxPath, const QString &token) const
{
    // One partial per upload: two uploads to one name never write into each other's bytes.
    const QByteArray name = token.toUtf8() + '\n' + QDir::cleanPath(boxPath).toUtf8();
    const QByteArray key = QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex();
    return partialFolder(m_storage.state->files().storageRoot()) + u'/' + QString::fromLatin1(key);
}

void SimBoxTransferConnection::dropUpload(const QString &boxPath, const QString &uploadToken)
{
    // An upload its sender gave up: what the box holds of it would otherwise stay, unseen, for
    // ever, since no other upload is given it. Only its own token names it.
    if (!isUploadToken(uploadToken)) {
        answer(400);
        return;
    }
    const QString part = partPath(boxPath, uploadToken);
    SimBoxUploadRegistry &uploads = m_storage.state->uploadRegistry();
    m_uploadKey = part;
    m_upload = uploads.claim(part);
    if (!m_upload) {
        answer(423); // a connection still writes to it
        return;
    }
    const bool live = uploads.mayTake(uploadToken, part, QFileInfo::exists(part));
    if (!QFile::remove(part) && QFileInfo::exists(part)) {
        answer(500);
        return;
    }
    uploads.forget(part);
    // Spent: a request of its sender still on the road (one the box reads only now, after
    // the drop) writes nothing, or it would leave a partial nobody will ever drop again. A
    // token the box would not take anyway has nothing to spend.
    if (live)
        uploads.spend(uploadToken, part);
    answer(200);
}

void SimBoxTransferConnection::startUpload(const QString &boxPath, const QString &local)
{
    const QUrlQuery query(QUrl(QString::fromUtf8(m_target)).query());
    const qint64 offset = countOf(query.queryItemValue(QStringLiteral("offset")));
    const qint64 total = countOf(query.queryItemValue(QStringLiteral("total")));
    const QString uploadToken = query.queryItemValue(QStringLiteral("token"));
    qint64 length = -1;
    bool digestNamed = false;
    for (const auto &[key, value] : std::as_const(m_headers)) {
        if (key == "content-length")
            length = countOf(QString::fromLatin1(value));
        if (key == "repr-digest") {
            digestNamed = true;
            m_sentDigest = SimFileDigest::fromField(value);
        }
    }
    if (offset < 0 || total < 0 || length < 0 || offset + length > total || !isUploadToken(uploadToken)) {
        answer(400);
        return;
    }
    const QFileInfo target(local);
    // Said before the token is looked at: whatever the token, the box writes through no link (one
    // may lead anywhere, and which of its ends the user meant no upload can tell), and a file
    // never replaces a folder.
    if (target.isSymLink() || m_linkOnTheWay) {
        answer(409, kLinkAtPath);
        return;
    }
    if (target.isDir()) {
        answer(409, kFolderAtPath);
        return;
    }
    m_boxPath = boxPath;
    const QString part = partPath(boxPath, uploadToken);
    // An upload lands once: a request of its token that comes after its file was put in place
    // (a road that replays it) would put its bytes over whatever the name holds by then, and
    // one naming another path would land them there. Nor is one taken whose token the box did
    // not give, or whose spending it may no longer remember (given before its start or its
    // oldest remembered, with no partial left). A token taken is its path's from now on.
    if (!m_storage.state->uploadRegistry().take(uploadToken, part, QFileInfo::exists(part))) {
        answer(409);
        return;
    }
    m_uploadToken = uploadToken;
    // One writer to a partial at a time: a second one would mix its bytes into the first's.
    m_uploadKey = part;
    m_upload = m_storage.state->uploadRegistry().claim(part);
    if (!m_upload) {
        answer(423);
        return;
    }
    errno = 0;
    if (!QDir().mkpath(QFileInfo(part).path()) && answerNoRoom(errno, 0))
        return; // no room for the folder the partials wait in
    if (offset > QFileInfo(part).size()) {
        answer(409); // a gap: the box holds fewer bytes than the sender thinks
        return;
    }
    m_part.setFileName(part);
    // Unbuffered: what the partial holds on disk is what arrived, for whoever asks. A partial
    // that already ends where the request begins is not cut: the file system takes a file cut
    // to its own length (to nothing, for a new one) as one being replaced, and writes all of
    // it out when it is closed, with the answer waiting.
    errno = 0;
    if (!m_part.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || (m_part.size() != offset && !m_part.resize(offset))
        || !m_part.seek(offset)) {
        const int error = errno;
        m_part.close();
        if (!answerNoRoom(error, QFileInfo(part).size()))
            answer(500);
        return;
    }
    m_writtenBehind = offset;
    m_boxPath = boxPath;
    m_receiveLeft = length;
    m_completes = offset + length == total;
    // The request that is to put the file in place: one that names the sender's digest, or
    // the one with no body at the end of the file.
    m_finishing = m_completes && (digestNamed || length == 0);
    // A body still to come is read off the socket's descriptor (receiveUpload()).
    if (length > m_buffer.size())
        readBodyDirectly();
    // The digest runs over the bytes as they arrive.
    if (m_upload->digest.length() == offset) {
        receiveUpload();
        return;
    }
    // A partial taken up anywhere else than where it last ended (or after the box's restart)
    // has its head hashed once, on a worker: gigabytes take seconds, which the port's one
    // thread spends on the others' transfers meanwhile. The body waits on the road until then
    // (Qt reads no more than a piece of it).
    m_upload->digest.reset();
    m_hashingHead = true;
    m_socket->setReadBufferSize(kChunkBytes);
    // Meanwhile the sender hears from the box a few times within its patience (an interim
    // answer, which HTTP/1.1 lets come before the answer any number of times), or it would
    // give up a head longer to read than its patience lasts at every try.
    auto *interim = new QTimer(this);
    interim->setInterval(interimMs());
    QObject::connect(interim, &QTimer::timeout, this, [this] {
        if (!m_finished && m_hashingHead)
            m_socket->write(kInterimAnswer);
    });
    interim->start();
    auto *watcher = new QFutureWatcher<std::shared_ptr<SimFileDigest>>(this);
    QObject::connect(watcher, &QFutureWatcher<std::shared_ptr<SimFileDigest>>::finished, this, [this, watcher, interim] {
        watcher->deleteLater();
        interim->deleteLater();
        interim->stop();
        m_hashingHead = false;
        m_socket->setReadBufferSize(m_bodyDirect ? 1 : 0);
        const std::shared_ptr<SimFileDigest> head = watcher->result();
        if (!head || !m_part.isOpen()) {
            m_part.close();
            answer(500);
            return;
        }
        m_upload->digest = std::move(*head);
        readMore(); // what waited, and the rest as it comes
    });
    watcher->setFuture(m_storage.state->digestCache().headLater(m_part.handle(), offset));
}

bool SimBoxTransferConnection::takeBody(const char *bytes, qint64 length)
{
    int error = 0;
    if (const qint64 written = length == 0 ? 0 : writeAll(m_part.handle(), bytes, length, &error); written != length) {
        if (isNoRoom(error)) {
            // The disk took what it had room for: the partial holds those bytes and its digest
            // covers them, so a later request takes it up where it ended once there is room.
            m_upload->digest.update(bytes, written);
            const qint64 held = m_part.size();
            m_part.close();
            answerNoRoom(error, held);
            return false;
        }
        m_part.close();
        m_upload->digest.reset(); // what the partial holds is not known: hashed again when taken up
        answer(500);
        return false;
    }
    // Written through its descriptor: the file's own position moves on too, as the writing out reads it.
    if (length > 0)
        m_part.seek(m_part.pos() + length);
    m_upload->digest.update(bytes, length);
    m_receiveLeft -= length;
    writeBehind(false);
    return true;
}

void SimBoxTransferConnection::bodyWakes(int bytes)
{
    // The socket is readable for the port's thread once this many bytes are in (its end, or an
    // error, always wakes it). At most a quarter of what the socket may hold as yet (the
    // kernel lets that grow as the bytes come): asked for more, the kernel would narrow the
    // sender's window to the count itself, and the sender would wait on every wake.
    if (m_socket->socketDescriptor() < 0)
        return;
    const int fd = static_cast<int>(m_socket->socketDescriptor());
    int room = 0;
    socklen_t size = sizeof room;
    if (bytes > 1 && ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &size) == 0)
        bytes = std::max(1, std::min(bytes, room / 4));
    if (bytes != m_bodyWake && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
        m_bodyWake = bytes;
}

void SimBoxTransferConnection::endBodyReads()
{
    if (m_bodyPause)
        m_bodyPause->stop();
    bodyWakes(1);
    if (m_bodyDirect) {
        m_bodyDirect = false;
        m_socket->setReadBufferSize(0);
    }
}

void SimBoxTransferConnection::readBodyDirectly()
{
    if (m_socket->socketDescriptor() < 0)
        return;
    m_bodyDirect = true;
    m_socket->setReadBufferSize(1);
    m_bodyPause = new QTimer(this);
    m_bodyPause->setSingleShot(true);
    m_bodyPause->setInterval(kBodyPauseMs);
    QObject::connect(m_bodyPause, &QTimer::timeout, this, [this] { readMore(); });
}

void SimBoxTransferConnection::receiveUpload()
{
    // What Qt read of the body (with the head, or the byte that told of more), then the rest
    // straight off the socket: Qt reads no more than a byte of it at a time meanwhile.
    {
        const QByteArray bytes = m_buffer.left(m_receiveLeft);
        m_buffer.clear();
        if (!takeBody(bytes.constData(), bytes.size()))
            return;
    }
    if (m_bodyDirect && m_receiveLeft > 0 && m_socket->socketDescriptor() >= 0) {
        const int fd = static_cast<int>(m_socket->socketDescriptor());
        for (qint64 taken = 0; m_receiveLeft > 0 && taken < kBodyTurnBytes;) {
            const qint64 asked = std::min(kBodyReadBytes, m_receiveLeft);
            if (m_bodyBytes.size() < asked)
                m_bodyBytes.resize(asked);
            const ssize_t got = ::recv(fd, m_bodyBytes.data(), size_t(asked), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            // Nothing more now; the sender's end, or an error, is Qt's to see when it reads next.
            if (got <= 0)
                break;
            m_bodyLeft -= got;
            taken += got;
            if (!takeBody(m_bodyBytes.constData(), got))
                return;
            if (got < asked)
                break;
        }
    }
    if (m_receiveLeft > 0) {
        if (m_bodyDirect) {
            bodyWakes(int(std::min<qint64>(kBodyWakeBytes, m_receiveLeft)));
            m_bodyPause->start();
        }
        return;
    }
    endBodyReads();
    writeBehind(true);
    if (!m_finishing) {
        // A piece, whole or not: the file goes in place only with the sender's digest of it.
        const qint64 held = m_part.size();
        m_part.close();
        answer(200, QByteArray::number(held));
        return;
    }
    if (m_sentDigest.isEmpty()) {
        // A last word that proves nothing (its digest lost on the road, or one this box cannot
        // read) is never taken as one that does: the partial stays, for the sender to prove.
        qWarning("box: the upload to %s reached its end without a digest of the whole file the box can read: "
                 "nothing is put in place, and the %lld bytes received wait for one",
                 qUtf8Printable(m_boxPath), static_cast<long long>(m_part.size()));
        m_part.close();
        answer(400, "no Repr-Digest of the whole file");
        return;
    }
    SimBoxUploadRegistry &uploads = m_storage.state->uploadRegistry();
    const QByteArray received = m_upload->digest.result();
    if (received != m_sentDigest) {
        // Not the file its sender read: what the name holds stays, and the partial goes.
        m_part.close();
        QFile::remove(m_part.fileName());
        uploads.forget(m_uploadKey);
        answer(422, SimFileDigest::field(received));
        return;
    }
    // The target was checked when the upload began; look again, a link may have come, at the
    // name or at a folder on its way: the folders are opened (those missing made) one by one,
    // none through a link, and the file is put in the one opened last. A file already there is
    // replaced by the one rename that puts the new one in place, never removed before it.
    const QStringList components = m_boxPath.split(u'/', Qt::SkipEmptyParts);
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int folder = m_storage.state->files().openFolder(
        u'/' + components.mid(0, components.size() - 1).join(u'/'), true, &way);
    const int unopened = folder < 0 ? errno : 0;
    const QByteArray targetName = QFile::encodeName(components.last());
    struct stat standing {};
    const bool seen = folder >= 0 && ::fstatat(folder, targetName.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    const bool link = way == SimBoxFiles::Way::Link || (seen && S_ISLNK(standing.st_mode));
    const bool isFolder = seen && S_ISDIR(standing.st_mode);
    // The file replaced is held until the rename is done, and let go on a worker: the last
    // hold of a file of gigabytes frees its blocks, which takes the file system a while that
    // the answer does not wait for.
    const int replaced = folder >= 0 ? ::openat(folder, targetName.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    const auto letGo = [replaced, folder] {
        if (folder >= 0)
            ::close(folder);
        if (replaced >= 0)
            QThreadPool::globalInstance()->start([replaced] { ::close(replaced); });
    };
    errno = 0;
    if (!m_part.flush() || folder < 0 || link || isFolder
        || ::renameat(AT_FDCWD, QFile::encodeName(m_part.fileName()).constData(), folder, targetName.constData()) != 0) {
        const int error = folder < 0 && !link ? unopened : errno;
        const bool stranded = error == EXDEV;
        letGo();
        m_part.close();
        if (stranded) {
            // Another file system than the storage's now (the storage was moved or mounted
            // while the upload went on): no rename ever puts it in place, so it is not kept.
            qWarning("box: the upload to %s waited on another disk than the storage's and cannot be put in place: "
                     "its partial is dropped",
                     qUtf8Printable(m_boxPath));
            QFile::remove(m_part.fileName());
            uploads.forget(m_uploadKey);
        }
        if (link || isFolder || stranded) {
            answer(409, link ? QByteArray(kLinkAtPath) : isFolder ? QByteArray(kFolderAtPath) : QByteArray());
            return;
        }
        // Nothing the token did: the storage not there a moment (moved, a link put at its name
        // after), no room for the name, a failing disk. A bare 409 would tell the sender the
        // token lands no more, and it would send the file again under a new one, leaving this
        // partial to nobody: the partial and the token stay, for the sender's next try.
        const qint64 held = QFileInfo(m_part.fileName()).size();
        if (answerNoRoom(error, held))
            return;
        qWarning("box: the upload to %s could not be put in place (%s): its partial of %lld bytes is kept",
                 qUtf8Printable(m_boxPath), std::strerror(error), static_cast<long long>(held));
        answer(500);
        return;
    }
    letGo();
    uploads.spend(m_uploadToken, m_uploadKey);
    // Received whole: its digest is known for whoever asks for this version, once settled.
    m_storage.state->digestCache().remember(m_part.handle(), received);
    uploads.forget(m_uploadKey);
    const qint64 size = m_part.size();
    m_part.close();
    // What was put in place, for the sender to compare with what it read.
    answer(200, QByteArray::number(size), "Repr-Digest: " + SimFileDigest::field(received) + "\r\n");
}

// What arrived of an upload goes on to the disk as it comes, a few MiB at a time, rather than
// all at once when the file is put in place: a rename over a file has the file system write
// out the new one's data first, on this port's one thread, with the answer waiting. The
// writing out is begun on a worker, with a descriptor of its own: mapping the new blocks
// and sending them off takes the file system a tenth of what receiving them takes this
// thread, which has the next bytes to take meanwhile.
void SimBoxTransferConnection::writeBehind(bool all)
{
    const qint64 written = m_part.pos();
    if (written - m_writtenBehind < (all ? 1 : kWriteBehindBytes))
        return;
    const int own = ::fcntl(m_part.handle(), F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
        const qint64 from = m_writtenBehind;
        const qint64 length = written - from;
        QThreadPool::globalInstance()->start([own, from, length] {
            ::sync_file_range(own, from, length, SYNC_FILE_RANGE_WRITE);
            ::close(own);
        });
    }
    m_writtenBehind = written;
}

bool SimBoxTransferConnection::answerNoRoom(int error, qint64 held)
{
    if (!isNoRoom(error))
        return false;
    // Told apart from any other refusal, so its sender can say the box is full; the body, the
    // count the partial holds, is how far the upload's bytes really came.
    qWarning("box: no room on the disk for the upload to %s: its partial holds %lld bytes",
             qUtf8Printable(m_boxPath), static_cast<long long>(held));
    answer(507, QByteArray::number(held));
    return true;
}

void SimBoxTransferConnection::answer(int status, const QByteArray &body, const QByteArray &extraHeaders)
{
    if (m_finished)
        return;
    m_finished = true;
    endBodyReads();
    // The partial is free for the next request the moment this one is answered.
    releaseUpload();
    m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status)
                    + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
                    + extraHeaders + "\r\n" + body);
    if (m_bodyLeft > 0 && m_socket->state() == QAbstractSocket::ConnectedState)
        linger();
    else
        m_socket->disconnectFromHost();
}

void SimBoxTransferConnection::linger()
{
    // Closed now, with the rest of the body unread, the connection would be reset, and a
    // reset can take the answer away before its sender reads it: a refused upload's sender
    // would learn only that the road broke. So the sending side is shut once the answer is
    // out, and the rest read and dropped until the sender, told, closes its side.
    m_lingering = true;
    m_buffer.clear();
    // Until the answer is out, Qt reads no more than this at a time of what is dropped anyway.
    m_socket->setReadBufferSize(SimBoxTransferDrain::kStepBytes);
    m_lingerIdle = new QTimer(this);
    m_lingerIdle->setSingleShot(true);
    m_lingerIdle->setInterval(kLingerIdleMs);
    QObject::connect(m_lingerIdle, &QTimer::timeout, this, [this] { giveUpDraining(); });
    m_lingerIdle->start();
    m_lingerEnd = new QTimer(this);
    m_lingerEnd->setSingleShot(true);
    QObject::connect(m_lingerEnd, &QTimer::timeout, this, [this] { giveUpDraining(); });
    m_lingerEnd->start(kLingerMaxMs);
    if (!m_drain) {
        giveUpDraining();
        return;
    }
    m_drain->enter(this);
    m_socket->flush();
    shutSendingSideWhenSent();
}

void SimBoxTransferConnection::shutSendingSideWhenSent()
{
    if (!m_lingering || m_drainFd >= 0 || m_socket->bytesToWrite() > 0 || m_socket->socketDescriptor() < 0)
        return;
    // The answer is out: the connection goes on on a descriptor of its own, its sending side
    // shut, and Qt's socket is let go (its descriptor closed, the connection kept by ours).
    m_drainFd = ::fcntl(static_cast<int>(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (m_drainFd < 0) {
        giveUpDraining();
        return;
    }
    ::shutdown(m_drainFd, SHUT_WR);
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    m_drainReady = new QSocketNotifier(m_drainFd, QSocketNotifier::Read, this);
    QObject::connect(m_drainReady, &QSocketNotifier::activated, this, [this] { drainMore(); });
    drainMore();
}

void SimBoxTransferConnection::drainMore()
{
    if (m_drainFd < 0 || !m_drain)
        return;
    const qint64 allowed = m_drain->take(this);
    if (allowed == 0) {
        // Its turn comes again (mayDrain); meanwhile its sender waits on the full road, which
        // is no pause of its own.
        m_drainReady->setEnabled(false);
        m_lingerIdle->stop();
        return;
    }
    // Dropped in the kernel, never copied: one step at a time, so the port's thread goes on
    // with the others between two.
    const ssize_t got = ::recv(m_drainFd, nullptr, size_t(allowed), MSG_TRUNC | MSG_DONTWAIT);
    m_drain->giveBack(allowed - std::max<ssize_t>(got, 0));
    if (got == 0) {
        // The sender closed its side having read the answer: nothing is left unread, and
        // the close resets nothing.
        ::close(m_drainFd);
        m_drainFd = -1;
        m_drainReady->setEnabled(false);
        deleteLater();
        return;
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        giveUpDraining();
        return;
    }
    m_drainReady->setEnabled(true);
    if (got > 0) {
        m_drained += got;
        m_lingerIdle->start();
        if (m_drained > SimBoxTransferDrain::kMostBytes)
            giveUpDraining();
    }
}

void SimBoxTransferConnection::mayDrain()
{
    if (m_drainFd < 0)
        return;
    m_lingerIdle->start();
    drainMore();
}

void SimBoxTransferConnection::giveUpDraining()
{
    // Past the bounds: closed outright, the rest unread.
    if (m_drain)
        m_drain->leave(this);
    if (m_drainFd >= 0) {
        ::close(m_drainFd);
        m_drainFd = -1;
        if (m_drainReady)
            m_drainReady->setEnabled(false);
    } else {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    if (m_lingerIdle)
        m_lingerIdle->stop();
    if (m_lingerEnd)
        m_lingerEnd->stop();
    deleteLater();
}

} // namespace kv::sim
