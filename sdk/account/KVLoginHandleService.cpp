// Calls about the client program rather than an account: the service policy, the update
// and version checks, the notice to the account server, the error-code table and the
// upload of a client log file.

#include "sdk/account/KVLoginHandle.h"

#include "config/KVConfig.h"
#include "platform/core/ObjCValue.h"
#include "sdk/account/LoginCallSupport.h"
#include "sdk/core/KVSDKTools.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkRequest>

using kv::login::failLocally;
using kv::login::orEmpty;
using kv::login::queryValue;

namespace {

// The update check and the log upload name different products, so the two constants must not be
// merged. This one travels in a URL and is encoded there; the other is a plain form field.
const QString kUpdateProduct = QStringLiteral("ZEZER-iZE(R.08)");
const QString kLogProduct = QStringLiteral("VUREZ-Ade(R.08)");
// Used both in the Content-Type header and between the parts, which must agree. The same text
// after a line break and two dashes inside an uploaded file would be taken as the end of that
// part.
const QByteArray kLogBoundary = QByteArrayLiteral("pvVxBBmqRTV2N03386xpW2634X");

// A file name inside a quoted header parameter: a quote or a line break would end the
// parameter or the header early.
QByteArray quotedParameter(const QString &text)
{
    // Working on the UTF-8 bytes is sound because every byte of a multi-byte character is 0x80 or
    // above and cannot be mistaken for one of these three. A name such as a"b.log becomes a_b.log.
    QByteArray bytes = text.toUtf8();
    for (char &c : bytes) {
        if (c == '"' || c == '\r' || c == '\n')
            c = '_';
    }
    return bytes;
}

QString mimeTypeOf(const QString &fileName)
{
    // Judges by the extension alone and does not open the file, which suits the caller:
    // logUploadBody passes a bare name without its folder. An unknown extension gives the
    // database's default type and ends in the fallback.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

} // namespace

// Returns the host without scheme or path; the callers add both. Any environment other than 0
// reads the production entry.
QString KVLoginHandle::updateHost()
{
    return KVConfig::instance().string(KVSDKTools::getEnvironment() != 0 ? QStringLiteral("servers/update.production")
                                                                         : QStringLiteral("servers/update.test"));
}

void KVLoginHandle::getPolicyWithCompletion(KVResponseBlock completion)
{
    requestURL(QUrl(KVHttpURL::shareInstance()->proServersDomen() + QStringLiteral("/user/other/v1/policy")), 1,
               QVariantMap(), std::move(completion));
}

void KVLoginHandle::checkAppUpdateWithVersion(const QString &version, const QString &language,
                                              KVResponseBlock completion)
{
    // Every value is encoded before it is joined in, because strict parsing repairs nothing: a raw
    // space would make the whole QUrl invalid, and a raw "&" would start a new parameter.
    const QString address = QStringLiteral("http://") + updateHost() + QStringLiteral("/ota/latestVersion?productId=")
        + queryValue(kUpdateProduct) + QStringLiteral("&version=") + queryValue(version)
        + QStringLiteral("&language=") + queryValue(language);
    requestURL(QUrl(address, QUrl::StrictMode), 1, QVariantMap(), std::move(completion));
}

void KVLoginHandle::versionIsChecking(const QString &version, KVResponseBlock responseBlock)
{
    requestURL(QUrl(loginURL()->versionChecking()), 0,
               {{QStringLiteral("version"), orEmpty(version)}, {QStringLiteral("platform"), 1}},
               std::move(responseBlock));
}

void KVLoginHandle::weimobOffNotifyResponseBlock(KVResponseBlock responseBlock)
{
    // The token is encoded because characters such as "+" or "&" would change their meaning inside
    // a query. No token test precedes the call.
    requestURL(QUrl(loginURL()->weimobOffNotify() + QStringLiteral("?accessToken=") + queryValue(accessToken())), 0,
               {{QStringLiteral("src"), 2}}, std::move(responseBlock));
}

// Wraps the caller's block so that on success it receives the version value itself instead of the
// dictionary around it. The response object is changed in place before it is passed on.
void KVLoginHandle::getLatestErrCodeVersionResponseBlock(KVResponseBlock responseBlock)
{
    sendHeaderSigned(loginURL()->latestErrCodeVersion(), 1, QVariantMap(),
                     [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                         // A failed response keeps its data as it came, so the caller can still
                         // read the details.
                         if (response->responseCode == 0) {
                             const QVariant data = response->responseData;
                             // Data that is no dictionary, or one without "version", leaves an
                             // invalid QVariant while the code stays 0. A caller must therefore
                             // check the value as well as the code.
                             response->responseData = kv::objc::isDictionary(data)
                                 ? data.toMap().value(QStringLiteral("version"))
                                 : QVariant();
                         }
                         if (responseBlock)
                             responseBlock(response);
                     });
}

// Delivers the response as it arrives; unlike the version call, nothing is unpacked.
void KVLoginHandle::getLatestErrCodeDetailResponseBlock(KVResponseBlock responseBlock)
{
    sendHeaderSigned(loginURL()->latestErrCodeDetail(), 1, QVariantMap(), std::move(responseBlock));
}

// Builds a multipart body: one part for each field in the order given, then the file, then the
// closing delimiter. The boundary must be the one announced in the request's Content-Type header.
QByteArray KVLoginHandle::logUploadBody(const QList<QPair<QString, QString>> &fields, const QString &fileName,
                                        const QByteArray &file)
{
    QByteArray body;
    // The extra 1024 bytes are an estimate for the fields and part headers. Longer ones merely
    // cause another allocation.
    body.reserve(file.size() + 1024);
    for (const auto &[name, value] : fields) {
        body += "--" + kLogBoundary + "\r\n";
        // The empty line after the header is what separates it from the value.
        body += "Content-Disposition: form-data; name=\"" + quotedParameter(name) + "\"\r\n\r\n";
        body += value.toUtf8() + "\r\n";
    }
    body += "--" + kLogBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedParameter(fileName)
        + "\";Content-Type=" + mimeTypeOf(fileName).toUtf8() + "\r\n\r\n";
    // The line break after the file belongs to the delimiter that follows, so the receiver does
    // not count it as file content.
    body += file + "\r\n";
    // The two trailing dashes mark the end of the whole body; without them the receiver would
    // expect another part.
    body += "--" + kLogBoundary + "--\r\n";
    return body;
}

void KVLoginHandle::sendAppLogWithPath(const QString &path, const QString &version, const QString &descri,
                                       KVResponseBlock responseBlock)
{
    QFile file(path);
    // The tests run from left to right, so a directory or a missing path is turned away before
    // open is tried.
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return failLocally(responseBlock);
    // The whole file is held in memory, and again inside the body. readAll cannot report a failure
    // itself and may return just part of the file, hence the error test after it.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failLocally(responseBlock);

    RawRequest raw;
    raw.request = QNetworkRequest(QUrl(QStringLiteral("https://") + updateHost()
                                       + QStringLiteral("/service/UploadLogServlet")));
    // Manual keeps the network manager's cookie jar out of this request: no stored cookies are
    // added and none from the answer are saved.
    raw.request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    raw.request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    raw.request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + kLogBoundary);
    raw.body = logUploadBody({{QStringLiteral("productId"), kLogProduct},
                              {QStringLiteral("version"), orEmpty(version)},
                              {QStringLiteral("descrypt"), orEmpty(descri)}},
                             QFileInfo(path).fileName(), bytes);
    // Must follow the building of the body, since the length includes the delimiters and part
    // headers as well as the file.
    raw.request.setRawHeader("Content-Length", QByteArray::number(raw.body->size()));
    raw.post = true;
    raw.timeoutMs = kv::login::timeoutMs(QStringLiteral("rest/postTimeout"));
    // Only the status counts; the answer's body is not read.
    sendRaw(std::move(raw),
            [](const Exchange &exchange) {
                auto response = std::make_shared<KVResponseInfo>();
                // Nothing but a completed exchange with status 200 counts as success; a 204 or a
                // 302 gives -10001 just as a network failure does.
                response->responseCode =
                    exchange.failure == Exchange::Failure::None && exchange.httpStatus == 200 ? 0 : -10001;
                return response;
            },
            std::move(responseBlock));
}
