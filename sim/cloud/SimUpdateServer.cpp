/*
 * Serves the update check and the log upload from one HTTP server, with both routes registered in
 * the constructor. The check goes by productId: the application's product is passed to
 * answerAppCheck(), the update product is answered here, and others are refused with 400. An
 * upload goes through parseUpload(), which touches no member, and only a well-formed one is kept
 * in m_uploads. The handlers and setters share the version, the upload status and the list under
 * m_mutex, so an answer can be changed while the server runs.
 */
#include "sim/cloud/SimUpdateServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace kv::sim {

namespace {

HttpResponse refuse(const QString &why)
{
    return HttpResponse::text("bad request: " + why.toUtf8(), 400);
}

} // namespace

SimUpdateServer::SimUpdateServer()
{
    m_http.route("GET", QStringLiteral("/ota/latestVersion"), [this](const HttpRequest &request) {
        const QUrlQuery query = request.query();
        // Branches off before the tests below because answerAppCheck() makes stricter ones of its
        // own. Full decoding lets a product sent as "%28R.08%29" equal one written with plain
        // brackets.
        if (query.queryItemValue(QStringLiteral("productId"), QUrl::FullyDecoded) == QLatin1String(kAppProduct))
            return answerAppCheck(request);
        if (query.queryItemValue(QStringLiteral("productId"), QUrl::FullyDecoded) != QLatin1String(kUpdateProduct))
            return refuse(QStringLiteral("unknown product"));
        // Asks only for presence: "language=" passes, and the empty value is echoed in the answer.
        if (!query.hasQueryItem(QStringLiteral("version")) || !query.hasQueryItem(QStringLiteral("language")))
            return refuse(QStringLiteral("version or language missing"));
        // Must not be taken earlier: answerAppCheck() locks the same mutex, and a QMutex locked
        // twice by one thread deadlocks.
        QMutexLocker locker(&m_mutex);
        QJsonObject data{{QStringLiteral("version"), m_latestVersion},
                         {QStringLiteral("language"), query.queryItemValue(QStringLiteral("language"), QUrl::FullyDecoded)}};
        QJsonObject answer{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}};
        return HttpResponse::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    });
    m_http.route("POST", QStringLiteral("/service/UploadLogServlet"), [this](const HttpRequest &request) {
        QString why;
        const std::optional<Upload> upload = parseUpload(request, &why);
        if (!upload)
            return refuse(why);
        QMutexLocker locker(&m_mutex);
        // Kept whatever status is set, so an upload answered with 500 still appears in uploads(),
        // and a client's retry appears as a second entry.
        m_uploads.append(*upload);
        return HttpResponse::text("OK", m_uploadStatus);
    });
}

void SimUpdateServer::setTlsConfiguration(const QSslConfiguration &configuration)
{
    m_http.setTlsConfiguration(configuration);
}

bool SimUpdateServer::start()
{
    return m_http.start();
}

void SimUpdateServer::stop()
{
    m_http.stop();
}

QString SimUpdateServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_http.port());
}

void SimUpdateServer::setLatestVersion(const QString &version)
{
    QMutexLocker locker(&m_mutex);
    m_latestVersion = version;
}

void SimUpdateServer::setUploadStatus(int status)
{
    // Affects only uploads that parseUpload() accepts; a malformed one is still answered with 400.
    QMutexLocker locker(&m_mutex);
    m_uploadStatus = status;
}

QList<SimUpdateServer::Upload> SimUpdateServer::uploads() const
{
    QMutexLocker locker(&m_mutex);
    return m_uploads;
}

std::optional<SimUpdateServer::Upload> SimUpdateServer::parseUpload(const HttpRequest &request, QString *why)
{
    // Writes through the pointer unchecked, so why must not be null. It is left alone on success.
    const auto fail = [why](const QString &reason) {
        *why = reason;
        return std::optional<Upload>();
    };
    const QByteArray type = request.header("Content-Type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    if (!type.startsWith(prefix) || type.size() == prefix.size())
        return fail(QStringLiteral("not a multipart form"));
    // All that follows the prefix counts as the boundary, including quotes or further parameters,
    // and has to appear literally in the body.
    const QByteArray boundary = type.mid(prefix.size());
    const QByteArray delimiter = "--" + boundary;
    const QByteArray &body = request.body;
    const QByteArray close = "\r\n" + delimiter + "--\r\n";
    if (!body.startsWith(QByteArray(delimiter + "\r\n")) || !body.endsWith(close))
        return fail(QStringLiteral("the form does not open and close with its boundary"));

    // The parts between the opening delimiter and the closing one.
    const QByteArray inner = body.mid(delimiter.size() + 2, body.size() - delimiter.size() - 2 - close.size());
    QList<QByteArray> pieces;
    qsizetype from = 0;
    // Line breaks on both sides belong to the separator, so they do not end up in the data of a
    // part. Boundary text inside a file splits it only when it stands on a line of its own.
    const QByteArray separator = "\r\n" + delimiter + "\r\n";
    while (true) {
        const qsizetype at = inner.indexOf(separator, from);
        if (at < 0) {
            // The remainder is appended even when no separator was found, so pieces has at least
            // one entry.
            pieces.append(inner.mid(from));
            break;
        }
        pieces.append(inner.mid(from, at - from));
        from = at + separator.size();
    }

    static const QRegularExpression fieldHead(QStringLiteral("^Content-Disposition: form-data; name=\"([^\"]+)\"$"));
    // The content type is expected on the same line, after a semicolon. An empty file name matches
    // here so that it can be refused below with its own reason.
    static const QRegularExpression fileHead(
        QStringLiteral("^Content-Disposition: form-data; name=\"file\"; filename=\"([^\"]*)\";Content-Type=(\\S+)$"));
    Upload upload;
    QSet<QString> seen;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QByteArray &piece = pieces[i];
        // The first blank line ends the head; later ones belong to the data.
        const qsizetype headEnd = piece.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return fail(QStringLiteral("a part has no head"));
        const QString head = QString::fromUtf8(piece.left(headEnd));
        const QByteArray data = piece.mid(headEnd + 4);
        // Position decides how a part is read: a file part before the end fails the field pattern,
        // and a field at the end fails the file pattern.
        const bool last = i == pieces.size() - 1;
        if (last) {
            const QRegularExpressionMatch match = fileHead.match(head);
            if (!match.hasMatch())
                return fail(QStringLiteral("the last part is not the file"));
            upload.fileName = match.captured(1);
            upload.contentType = match.captured(2);
            upload.data = data;
        } else {
            const QRegularExpressionMatch match = fieldHead.match(head);
            // A repeated name is refused here, since inserting it would silently replace the
            // earlier value.
            if (!match.hasMatch() || seen.contains(match.captured(1)))
                return fail(QStringLiteral("a field part is not a single named field"));
            seen.insert(match.captured(1));
            upload.fields.insert(match.captured(1), QString::fromUtf8(data));
        }
    }
    // Comparing sets ignores the order but refuses a missing field as well as an extra one.
    if (seen != QSet<QString>{QStringLiteral("productId"), QStringLiteral("version"), QStringLiteral("descrypt")})
        return fail(QStringLiteral("the fields are not productId, version and descrypt"));
    if (upload.fields.value(QStringLiteral("productId")) != QLatin1String(kLogProduct))
        return fail(QStringLiteral("unknown product"));
    if (upload.fileName.isEmpty())
        return fail(QStringLiteral("the file has no name"));
    return upload;
}

} // namespace kv::sim
