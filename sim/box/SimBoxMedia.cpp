/*
 * Answers HTTP requests for files in the simulated box, whole, in part or as thumbnails. The
 * constructor routes two URL forms here; serve() and serveQuery() each reduce theirs to a box path
 * and a thumbnail kind, and both end in serveFile(), which finds the local file, applies a script
 * if one is set and builds the answer. A thumbnail that has not been made yet is answered later,
 * from a callback. Scripts and given thumbnails are shared between the callers that set them and
 * the requests that read them, under m_mutex.
 */
#include "sim/box/SimBoxMedia.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxThumbnails.h"
#include "sim/box/SimThumbnailMaker.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <optional>

namespace kv::sim {

namespace {

HttpResponse plain(int status, const QByteArray &text)
{
    return HttpResponse::text(text, status);
}

// Goes by the last extension alone, in any case, and never looks into the file: clip.MP4 is
// video/mp4, while a name without a known extension is sent as plain bytes.
QByteArray contentTypeOf(const QString &path)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    static const QHash<QString, QByteArray> types = {
        {QStringLiteral("jpg"), "image/jpeg"}, {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("png"), "image/png"},  {QStringLiteral("gif"), "image/gif"},
        {QStringLiteral("bmp"), "image/bmp"},  {QStringLiteral("mp3"), "audio/mpeg"},
        {QStringLiteral("flac"), "audio/flac"}, {QStringLiteral("wav"), "audio/wav"},
        {QStringLiteral("mp4"), "video/mp4"},  {QStringLiteral("mkv"), "video/x-matroska"},
        {QStringLiteral("srt"), "text/plain"}, {QStringLiteral("txt"), "text/plain"},
    };
    return types.value(extension, "application/octet-stream");
}

struct Range
{
    // `first` and `last` are both inclusive, as in Content-Range, and have a meaning only when the
    // kind is Satisfiable.
    enum class Kind { None, Satisfiable, Unsatisfiable } kind = Kind::None;
    qint64 first = 0;
    qint64 last = 0;
};

// Eighteen digits always fit a qint64, so the toLongLong() calls that follow this check cannot
// overflow. It also turns away signs, which toLongLong() would accept, and the empty string.
bool digitsOnly(const QByteArray &text)
{
    return !text.isEmpty() && text.size() <= 18
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One "bytes=" range of a file of `size` bytes. A header this server does not read (another
// unit, several ranges, a malformed one) counts as none: the whole file is served.
Range parseRange(const QByteArray &header, qint64 size)
{
    Range range;
    const QByteArray value = header.trimmed();
    if (!value.toLower().startsWith("bytes="))
        return range;
    const QByteArray spec = value.mid(6).trimmed();
    if (spec.contains(','))
        return range;
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return range;
    const QByteArray from = spec.left(dash).trimmed();
    const QByteArray to = spec.mid(dash + 1).trimmed();
    if (from.isEmpty()) { // the last n bytes
        if (!digitsOnly(to))
            return range;
        const qint64 suffix = to.toLongLong();
        // Neither the last 0 bytes nor an end part of an empty file names a byte that could be
        // sent.
        if (suffix == 0 || size == 0) {
            range.kind = Range::Kind::Unsatisfiable;
            return range;
        }
        range.kind = Range::Kind::Satisfiable;
        // Of 1000 bytes, "bytes=-200" gives 800 to 999. "bytes=-5000" would start below zero, so
        // it starts at 0 and covers the whole file, still as a range.
        range.first = std::max<qint64>(0, size - suffix);
        range.last = size - 1;
        return range;
    }
    if (!digitsOnly(from) || (!to.isEmpty() && !digitsOnly(to)))
        return range;
    const qint64 first = from.toLongLong();
    const qint64 last = to.isEmpty() ? size - 1 : to.toLongLong();
    if (last < first)
        return range; // malformed
    // Positions count from 0, so "bytes=1000-1200" of a 1000-byte file starts one past its last
    // byte, 999.
    if (first >= size) {
        range.kind = Range::Kind::Unsatisfiable;
        return range;
    }
    range.kind = Range::Kind::Satisfiable;
    range.first = first;
    // An end past the file is cut to it: "bytes=900-5000" of 1000 bytes gives 900 to 999, which is
    // 100 bytes.
    range.last = std::min(last, size - 1);
    return range;
}

// The one answer for a file that cannot be pictured, whether that shows before the making, from a
// kept result or after a new attempt.
HttpResponse noThumbnail()
{
    return plain(404, "no thumbnail for this file");
}

// The answer to a range the file does not reach, shaped as the answer would have been.
HttpResponse unsatisfiable(const HttpResponse &response, qint64 size)
{
    HttpResponse refused = plain(416, "");
    refused.headers.append({QByteArray("Content-Range"), "bytes */" + QByteArray::number(size)});
    // Keeps the scripted delays and the HEAD flag, so a script shapes a 416 too. The type and
    // headers set for the file are left behind.
    refused.delivery = response.delivery;
    return refused;
}

// Sets the status and the header; the caller has to cut the body to the same inclusive range.
void markPartial(HttpResponse &response, qint64 first, qint64 last, qint64 size)
{
    response.status = 206;
    response.headers.append({QByteArray("Content-Range"), "bytes " + QByteArray::number(first) + '-'
                                                              + QByteArray::number(last) + '/' + QByteArray::number(size)});
}

// An answer whose whole is `whole` (a thumbnail), or the range of it the header asks for.
HttpResponse withBytes(HttpResponse response, const QByteArray &rangeHeader, const QByteArray &whole)
{
    const qint64 size = whole.size();
    const Range range = rangeHeader.isEmpty() ? Range{} : parseRange(rangeHeader, size);
    if (range.kind == Range::Kind::Unsatisfiable)
        return unsatisfiable(response, size);
    if (range.kind == Range::Kind::Satisfiable) {
        markPartial(response, range.first, range.last, size);
        // Both ends are included, hence the 1: 0 to 99 is 100 bytes.
        response.body = whole.mid(range.first, range.last - range.first + 1);
    } else {
        response.body = whole;
    }
    return response;
}

} // namespace

// The routes call back into this object through `this`, so it has to be there as long as the
// server may call them. GET and HEAD share a handler, and the bare "/file" has its own for the
// query form.
SimBoxMedia::SimBoxMedia(SimBox &box)
    : m_box(box)
    , m_made(std::make_unique<SimBoxThumbnails>())
{
    const auto handler = [this](const HttpRequest &request) { return serve(request); };
    m_box.http().route("GET", QStringLiteral("/file/*"), handler);
    m_box.http().route("HEAD", QStringLiteral("/file/*"), handler);
    const auto byQuery = [this](const HttpRequest &request) { return serveQuery(request); };
    m_box.http().route("GET", QStringLiteral("/file"), byQuery);
    m_box.http().route("HEAD", QStringLiteral("/file"), byQuery);
}

// Defined here because SimBoxThumbnails is a complete type here; the unique_ptr could not delete
// it from the header.
SimBoxMedia::~SimBoxMedia() = default;

QString SimBoxMedia::fileUri(const QString &boxPath)
{
    // Slashes stay and the rest is encoded, so "/a b&c.jpg" becomes "/file/a%20b%26c.jpg". serve()
    // relies on this when it cuts at "?" and "&". The box path has to begin with a slash, as none
    // is added.
    return QStringLiteral("/file") + QString::fromLatin1(QUrl::toPercentEncoding(boxPath, "/"));
}

void SimBoxMedia::script(const QString &boxPath, Script script)
{
    QMutexLocker locker(&m_mutex);
    m_scripts.insert(boxPath, script);
}

void SimBoxMedia::clearScripts()
{
    QMutexLocker locker(&m_mutex);
    m_scripts.clear();
}

void SimBoxMedia::setThumbnail(const QString &boxPath, const QString &kind, const QByteArray &jpeg)
{
    QMutexLocker locker(&m_mutex);
    // Replaces an earlier picture of the same kind and path. Empty bytes count as none given, and
    // serveFile() then goes on to the stored picture.
    m_thumbnails.insert(kind + u':' + boxPath, jpeg);
}

std::optional<SimBoxMedia::Script> SimBoxMedia::takeScript(const QString &boxPath)
{
    QMutexLocker locker(&m_mutex);
    // The path's own script comes before the one for every file, and just one of them is applied,
    // never a mix.
    for (const QString &key : {boxPath, QString()}) {
        auto it = m_scripts.find(key);
        if (it == m_scripts.end())
            continue;
        const Script script = *it;
        // With `times` at 2, the first answer leaves 1 and the second removes the script. Zero and
        // below are not counted down. The copy above is needed because erase() ends the iterator.
        if (it->times > 0 && --it->times == 0)
            m_scripts.erase(it);
        return script;
    }
    return std::nullopt;
}

HttpResponse SimBoxMedia::serveQuery(const HttpRequest &request)
{
    const QByteArray host = request.header("Host");
    if (!host.isEmpty() && !SimHttpServer::isLocalHost(host))
        return plain(400, "unknown host");
    // "/file?path=<encoded box path>&kid=<source token>", then the client's own items.
    const QUrlQuery query(request.rawQuery);
    const QString token = m_box.sourceToken();
    // An empty token refuses everything: without this test a request with no kid would compare
    // equal to it.
    if (token.isEmpty() || query.queryItemValue(QStringLiteral("kid"), QUrl::FullyDecoded) != token)
        return plain(403, "invalid kid");
    if (!query.hasQueryItem(QStringLiteral("path")))
        return plain(400, "no path");
    // Just the form of the type is checked, digits if it is there at all; its value does not
    // change the answer.
    const QString type = query.queryItemValue(QStringLiteral("type"));
    if (query.hasQueryItem(QStringLiteral("type"))
        && (type.isEmpty() || !std::all_of(type.begin(), type.end(), [](QChar c) { return c.isDigit(); })))
        return plain(400, "unknown type");
    return serveFile(request, query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
                     query.queryItemValue(QStringLiteral("THUMBNAIL")));
}

HttpResponse SimBoxMedia::serve(const HttpRequest &request)
{
    const QByteArray host = request.header("Host");
    if (!host.isEmpty() && !SimHttpServer::isLocalHost(host))
        return plain(400, "unknown host");

    // "/file<encoded path>" then parameters after "?" or "&" (an "&" in a name is encoded).
    QString rest = request.target.mid(5);
    QString parameters;
    // The "?" is cut first, then an "&" in what is left. "/a.jpg&THUMBNAIL=small?x=1" ends as the
    // path "/a.jpg" and the parameters "THUMBNAIL=small&x=1".
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        parameters = rest.mid(question + 1);
        rest = rest.left(question);
    }
    if (const qsizetype amp = rest.indexOf(u'&'); amp >= 0) {
        parameters = rest.mid(amp + 1) + (parameters.isEmpty() ? QString() : u'&' + parameters);
        rest = rest.left(amp);
    }
    // Decoded after the cutting, so that an encoded "?" or "&" in a name is not taken for a
    // separator.
    const QString boxPath = QUrl::fromPercentEncoding(rest.toLatin1());
    QString thumbnail;
    // The loop runs to the end, so the last THUMBNAIL item wins here.
    for (const QString &item : parameters.split(u'&', Qt::SkipEmptyParts)) {
        if (item.startsWith(QLatin1String("THUMBNAIL=")))
            thumbnail = item.mid(10);
    }
    return serveFile(request, boxPath, thumbnail);
}

HttpResponse SimBoxMedia::serveFile(const HttpRequest &request, const QString &boxPath, const QString &thumbnail)
{
    if (!thumbnail.isEmpty() && thumbnail != QLatin1String("small") && thumbnail != QLatin1String("median"))
        return plain(400, "unknown thumbnail");

    const auto local = m_box.state()->files().localPath(boxPath);
    if (!local)
        return plain(403, "path refused");
    const QFileInfo info(*local);
    if (!info.exists() || !info.isFile())
        return plain(404, "no such file");

    // Taken after the checks above, so an unknown kind, a refused path or a missing file does not
    // use up a counted script.
    const Script script = takeScript(boxPath).value_or(Script{});
    HttpResponse response;
    response.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});
    response.delivery.delayMs = script.delayMs;
    response.delivery.hang = script.hang;
    response.delivery.closeAfterBodyBytes = script.closeAfterBodyBytes;
    response.delivery.trickleBytes = script.trickleBytes;
    response.delivery.trickleIntervalMs = script.trickleIntervalMs;
    response.delivery.omitContentLength = script.noContentLength;
    // HEAD goes the same way as GET, reading the body too, so both get the same status and headers
    // from here.
    response.delivery.headOnly = request.method == "HEAD";

    QFile file(*local);
    if (!file.open(QIODevice::ReadOnly))
        return plain(403, "unreadable");
    const qint64 size = file.size();
    // The body is held in memory, hence a limit. It is tested against the whole file, even when a
    // small range or a thumbnail is asked for.
    if (size > kMaxServedBytes)
        return plain(413, "too large for the simulation");

    const QByteArray rangeHeader = script.ignoreRange ? QByteArray() : request.header("Range");
    if (!thumbnail.isEmpty()) {
        response.contentType = "image/jpeg";
        QByteArray given;
        {
            QMutexLocker locker(&m_mutex);
            given = m_thumbnails.value(thumbnail + u':' + boxPath);
        }
        if (!given.isEmpty())
            return withBytes(std::move(response), rangeHeader, given);
        // The stored picture itself, scaled: what the box holds is what it shows. Made once
        // per version of the file, on the thumbnail workers, so the listener goes on
        // answering while it is made.
        const int edge = thumbnail == QLatin1String("small") ? kSmallEdge : kMedianEdge;
        const std::optional<SimBoxThumbnails::Job> job =
            size <= SimThumbnailMaker::kMaxPictureBytes ? SimBoxThumbnails::job(*local, edge) : std::nullopt;
        if (!job)
            return noThumbnail();
        // Three outcomes: no value means it has not been made yet, empty bytes mean it was tried
        // and gave no picture, and anything else is the JPEG. A failed try is therefore answered
        // without a new one.
        if (const std::optional<QByteArray> kept = m_made->kept(*job))
            return kept->isEmpty() ? noThumbnail() : withBytes(std::move(response), rangeHeader, *kept);
        // Started on the listener's thread as this answer goes back, while the box stands.
        return HttpResponse::later([made = m_made.get(), job = *job, response, rangeHeader](HttpResponse::Reply reply) {
            // Runs after serveFile() has returned, so the response and the range header are held
            // by copy. The range counts bytes of the JPEG, not of the stored picture.
            made->make(job, [reply, response, rangeHeader](const QByteArray &jpeg) {
                reply(jpeg.isEmpty() ? noThumbnail() : withBytes(response, rangeHeader, jpeg));
            });
        });
    }

    response.contentType = contentTypeOf(*local);
    const Range range = rangeHeader.isEmpty() ? Range{} : parseRange(rangeHeader, size);
    if (range.kind == Range::Kind::Unsatisfiable)
        return unsatisfiable(response, size);
    // For an empty file `last` is -1 and the length 0, so nothing is read and the body stays
    // empty.
    qint64 first = 0;
    qint64 last = size - 1;
    if (range.kind == Range::Kind::Satisfiable) {
        first = range.first;
        last = range.last;
        markPartial(response, first, last, size);
    }
    const qint64 length = last - first + 1;
    if (length > 0) {
        if (!file.seek(first))
            return plain(500, "seek failed");
        response.body = file.read(length);
    }
    return response;
}

} // namespace kv::sim
