/*
 * Sends requests to the cloud account server and turns what comes back into a KVResponseInfo.
 * startRequestURL shapes the request and hands it to the inherited sendRaw together with
 * responseForLoginExchange, which sorts the exchange into failure, JSON, picture or unreadable
 * data. That mapping also feeds the shared state: tokens and cookies found in answers are stored
 * through the locking setters, where later calls read them. The accessors take a non-recursive
 * mutex, so none of them may be called with it already held.
 */
#include "sdk/account/KVLoginHandle.h"

#include "config/KVConfig.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/PictureCodec.h"
#include "platform/core/SystemLog.h"
#include "sdk/account/LoginCallSupport.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QDateTime>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

namespace {

using Failure = KVHttpHandle::Exchange::Failure;

// One constant serves both the JSON header and contentType(), so a caller that signs over the type
// signs exactly what is sent.
const QString kContentType = QStringLiteral("application/json;charset=UTF-8");
// multipartBody and the Content-Type header of the upload must use the same boundary, or the
// server cannot split the body.
const QByteArray kBoundary = QByteArrayLiteral("AaB03x");
const QString kNoLogPath = QStringLiteral("other/v1/latestErrCodeDetail");

// Only a null text becomes "(null)"; an empty one stays empty in the log.
QString orNull(const QString &text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

// Scheme, host, port and path of an address: what names a service, whatever its query.
QString serviceOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString(QUrl::FullyEncoded);
}

// An empty service address matches nothing; without the check it would equal an empty request
// address.
bool isService(const QUrl &url, const QString &address)
{
    return !address.isEmpty() && serviceOf(url) == serviceOf(QUrl(address));
}

// The message is always derived from the code, so the two cannot disagree. The cookie field is
// left alone.
void fill(KVResponseInfo &response, qint64 code, const QVariant &data)
{
    response.responseCode = code;
    response.responseMessage = KVEnumFile::kv_errMsgFromErrCode(code);
    response.responseData = data;
}

// With no codec installed nothing counts as a picture, and image bytes then end up as unreadable
// data in responseForLoginExchange.
bool isPicture(const QByteArray &data)
{
    const std::shared_ptr<kv::PictureCodec> codec = kv::PictureCodec::installed();
    return codec && codec->pictureSize(data).has_value();
}

// The token under `key` of a successful answer's data object; null when there is none.
QString tokenOf(const KVResponseInfo &response, const QString &key)
{
    if (response.responseCode != 0 || !kv::objc::isDictionary(response.responseData))
        return {};
    const QString token = kv::objc::stringValue(response.responseData.toMap().value(key));
    // An empty token is turned into a null one, so callers need to test only isNull() before
    // replacing the token they hold.
    return token.isEmpty() ? QString() : token;
}

} // namespace

// The address object exists from the start because responseForLoginExchange dereferences
// loginURL() without a check. For the same reason setLoginURL must not be given null.
KVLoginHandle::KVLoginHandle()
    : m_loginURL(std::make_shared<KVLoginURL>())
{
}

KVLoginHandle *KVLoginHandle::loginHandle()
{
    // Initialisation of a function-local static is thread-safe. As the object is never deleted,
    // the `this` captured by requests still in flight stays valid.
    static KVLoginHandle *handle = new KVLoginHandle; // lives for the whole process
    return handle;
}

QString KVLoginHandle::accessToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_accessToken;
}

void KVLoginHandle::setAccessToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_accessToken = token;
}

QString KVLoginHandle::refreshToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_refreshToken;
}

void KVLoginHandle::setRefreshToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_refreshToken = token;
}

QString KVLoginHandle::cookie() const
{
    QMutexLocker locker(&m_mutex);
    return m_cookie;
}

void KVLoginHandle::setCookie(const QString &cookie)
{
    QMutexLocker locker(&m_mutex);
    m_cookie = cookie;
}

std::shared_ptr<KVLoginURL> KVLoginHandle::loginURL() const
{
    // The caller gets its own shared reference, so a setLoginURL on another thread cannot destroy
    // the object while it is in use.
    QMutexLocker locker(&m_mutex);
    return m_loginURL;
}

void KVLoginHandle::setLoginURL(std::shared_ptr<KVLoginURL> loginURL)
{
    QMutexLocker locker(&m_mutex);
    m_loginURL = std::move(loginURL);
}

QString KVLoginHandle::contentType() const
{
    return kContentType;
}

QByteArray KVLoginHandle::multipartBody(const QByteArray &data, const QString &fileName)
{
    QByteArray body;
    // The extra 256 bytes are room for the part headers and boundaries; this is only an allocation
    // hint, not a limit.
    body.reserve(data.size() + 256);
    body += "--" + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8() + "\"\r\n";
    body += "Content-Type: image/jpg\r\n\r\n";
    body += data;
    // The line break before the closing boundary belongs to the delimiter, not to the picture, so
    // the bytes arrive unchanged.
    body += "\r\n--" + kBoundary + "--";
    return body;
}

void KVLoginHandle::startRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &dateStr,
                                    const QString &contentMD5, const QString &cookie, KVResponseBlock responseBlock)
{
    // The null signature means that no "X-API-SIGN" header is set.
    startRequestURL(url, method, params, dateStr, contentMD5, cookie, QString(), std::move(responseBlock));
}

// For any method other than 0 `params` is ignored, so a GET must bring its parameters in the
// address.
void KVLoginHandle::startRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &dateStr,
                                    const QString &contentMD5, const QString &cookie, const QString &sign,
                                    KVResponseBlock responseBlock)
{
    RawRequest raw;
    raw.request = QNetworkRequest(url);
    QNetworkRequest &request = raw.request;
    // Cookies travel only as the caller passes them; the session's own jar stays out.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    if (method == 0 && kv::objc::isDictionary(params)) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setRawHeader("Content-Type", kContentType.toUtf8());
        // The test is for null, not empty: an empty but non-null text still sets the header. The
        // other optional headers follow the same rule.
        if (!contentMD5.isNull())
            request.setRawHeader("Content-MD5", contentMD5.toUtf8());
        if (!sign.isNull())
            request.setRawHeader("X-API-SIGN", sign.toUtf8());
        raw.post = true;
        raw.timeoutMs = kv::login::timeoutMs(QStringLiteral("rest/postTimeout"));
        const QVariantMap dictionary = params.toMap();
        if (!dictionary.isEmpty()) {
            raw.body = KVSDKTools::jsonDictionaryToData(dictionary);
            // The log copy is parsed back from the encoded bytes, so it shows what was really sent
            // rather than what the caller passed.
            if (raw.body)
                raw.requestBody = KVSDKTools::jsonDataToDictionary(*raw.body).value_or(QVariantMap());
        }
    } else if (method == 0) {
        // The file name is the local time to the second, fourteen digits followed by ".jpg".
        const QString fileName =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral(".jpg");
        QByteArray body = multipartBody(params.typeId() == QMetaType::QByteArray ? params.toByteArray() : QByteArray(),
                                        fileName);
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + kBoundary);
        // The length covers the whole multipart body, boundaries included, and must be read before
        // the body is moved into the request below.
        request.setRawHeader("Content-Length", QByteArray::number(body.size()));
        raw.post = true;
        raw.timeoutMs = kv::login::timeoutMs(QStringLiteral("rest/postTimeout"));
        raw.body = std::move(body);
    } else {
        if (!sign.isNull())
            request.setRawHeader("X-API-SIGN", sign.toUtf8());
        raw.timeoutMs = kv::login::timeoutMs(QStringLiteral("rest/getTimeout"));
    }
    if (!dateStr.isNull())
        request.setRawHeader("Date", dateStr.toUtf8());
    if (!cookie.isNull())
        request.setRawHeader("Cookie", cookie.toUtf8());

    // The mapping runs before the completion, so tokens and cookies from an answer are already
    // stored when the caller sees it.
    sendRaw(std::move(raw), [this](const Exchange &exchange) { return responseForLoginExchange(exchange); },
            std::move(responseBlock));
}

KVResponseInfoPtr KVLoginHandle::responseForLoginExchange(const Exchange &exchange)
{
    auto response = std::make_shared<KVResponseInfo>();
    const QString address = exchange.url.toString(QUrl::FullyEncoded);
    const QString body = kv::objc::description(exchange.requestBody);

    // An empty answer counts as a failure even with HTTP status 200. This branch returns early,
    // leaving the held tokens and cookie untouched.
    if (exchange.failure != Failure::None || exchange.data.isEmpty()) {
        qint64 code = -10001;
        if (exchange.failure == Failure::TimedOut) {
            code = -10005;
        } else if (exchange.failure == Failure::None || exchange.failure == Failure::Other) {
            // A refused certificate or an oversized answer is a failure of its own, never
            // "no network".
            const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
            // Network status 0 or 1 turns the failure into -10006, any other value into -10001. A
            // missing manager counts as 0, so it also gives -10006.
            const qint64 status = manager ? manager->networkStatus() : 0;
            code = status == 0 || status == 1 ? -10006 : -10001;
        }
        fill(*response, code, QVariant());
        KVSDKTools::writeFileToDownloadDir(
            QStringLiteral("KVLoginHandle requestURL = %1\n, requestBody = %2\n, error.code = %3 - %4 \n\n")
                .arg(address, body, QString::number(exchange.errorCode), orNull(exchange.errorText)));
        return response;
    }

    const bool failedStatus = exchange.httpStatus >= 400;
    const std::optional<QVariantMap> dictionary = KVSDKTools::jsonDataToDictionary(exchange.data);
    // Only this log of answers is skipped for the error-table address; the failure log above is
    // written for every address.
    if (!address.contains(kNoLogPath)) {
        const QString answer = dictionary ? kv::objc::description(*dictionary) : QStringLiteral("(null)");
        kv::SystemLog::write(
            QStringLiteral("requestURL = %1, requestBody = %2, responseDict = %3").arg(address, body, answer));
        KVSDKTools::writeFileToDownloadDir(
            QStringLiteral("KVLoginHandle requestURL = %1\n, requestBody = %2\n, responseDict = %3 \n\n")
                .arg(address, body, answer));
    }

    if (dictionary) {
        const auto errorCode = dictionary->constFind(QStringLiteral("error_code"));
        const auto code = dictionary->constFind(QStringLiteral("code"));
        const auto data = dictionary->constFind(QStringLiteral("data"));
        const bool hasCode = errorCode != dictionary->constEnd() || code != dictionary->constEnd();
        // "error_code" takes precedence over "code", and an answer with neither counts as 0. For
        // example, {"error_code":5,"code":0} gives 5.
        const qint64 value = errorCode != dictionary->constEnd() ? kv::objc::integerValue(*errorCode)
                             : code != dictionary->constEnd()    ? kv::objc::integerValue(*code)
                                                                 : 0;
        // Without this case a status 500 answer such as {"msg":"x"} would take the default 0 and
        // read as success.
        if (failedStatus && !hasCode) {
            fill(*response, -10001, *dictionary);
        } else if (data != dictionary->constEnd() && kv::objc::isNull(*data)) {
            // A "data" that is present but null gives -1 whatever code came with it:
            // {"code":0,"data":null} becomes -1.
            fill(*response, -1, QVariant());
        } else if (data != dictionary->constEnd()) {
            if (errorCode != dictionary->constEnd() && value != 0)
                kv::SystemLog::write(QStringLiteral("error_msg==")
                                     + kv::objc::description(dictionary->value(QStringLiteral("error_msg"))));
            // With a "data" entry the caller receives only that value; without one, in the branch
            // below, the whole dictionary.
            fill(*response, value, *data);
        } else {
            fill(*response, value, *dictionary);
        }

        // Only a successful answer that carries a token replaces the one held.
        const std::shared_ptr<KVLoginURL> urls = loginURL();
        // This must follow the fill calls, since tokenOf reads the code and data they set.
        // Comparing by service ignores the signing query on the request address.
        if (isService(exchange.url, urls->oauth2AccessToken())) {
            const QString token = tokenOf(*response, QStringLiteral("accessToken"));
            if (!token.isNull())
                setAccessToken(token);
        } else if (isService(exchange.url, urls->loginByUserPhoneNumber())) {
            const QString token = tokenOf(*response, QStringLiteral("refreshToken"));
            if (!token.isNull())
                setRefreshToken(token);
        }
    } else if (isPicture(exchange.data)) {
        // A picture sent with a status of 400 or above is dropped, so an error image is not handed
        // on as the requested one.
        if (failedStatus)
            fill(*response, -10001, QVariant());
        else
            response->responseData = exchange.data;
    } else {
        // Data that is neither JSON nor a picture is passed on as raw bytes with a code of its
        // own, so the caller can still inspect it.
        fill(*response, 123400002, exchange.data);
        return response;
    }

    // The last cookie of the answer wins; an answer without one keeps the cookie held.
    for (const QNetworkCookie &cookie : exchange.cookies)
        setCookie(QString::fromUtf8(cookie.name()) + u'=' + QString::fromUtf8(cookie.value()));
    // The response gets the cookie now held, which may come from an earlier answer if this one set
    // none.
    response->cookie = cookie();
    return response;
}
