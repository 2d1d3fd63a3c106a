/*
 * Plays two WeChat calls over TLS: token() checks an application's id and secret and issues a
 * random access token, and code() returns a fixed picture to a request that carries one. The two
 * meet in m_tokens, where token() appends and code() looks up. A failure set by failNextCode()
 * waits in m_codeFailure and goes ahead of the other checks in code(). m_mutex guards the
 * applications, the tokens and that failure.
 */
#include "sim/cloud/SimWeChat.h"

#include "sim/common/SimTls.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace kv::sim {

namespace {

HttpResponse wechatError(int errcode, const QString &errmsg)
{
    QJsonObject object;
    object.insert(QStringLiteral("errcode"), errcode);
    object.insert(QStringLiteral("errmsg"), errmsg);
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString queryValue(const HttpRequest &request, const QString &name)
{
    return request.query().queryItemValue(name, QUrl::FullyDecoded);
}

// WeChat takes the width as a number, and as the text of one.
bool isWidth(const QJsonValue &value)
{
    // A JSON number may have a fraction, but text must be a whole number: 430.5 and "430" pass,
    // "430.5" and 0 do not.
    if (value.isDouble())
        return value.toDouble() > 0;
    bool ok = false;
    // toInt() has to stand left of the last test, since it is what sets ok.
    return value.isString() && value.toString().toInt(&ok) > 0 && ok;
}

} // namespace

SimWeChat::SimWeChat()
{
    m_http.setTlsConfiguration(SimTls::localhostConfiguration());
    m_http.route("GET", QStringLiteral("/cgi-bin/token"), [this](const HttpRequest &request) { return token(request); });
    m_http.route("POST", QStringLiteral("/wxa/getwxacodeunlimit"),
                 [this](const HttpRequest &request) { return code(request); });
}

SimWeChat::~SimWeChat()
{
    // Stops the server while the other members still exist. m_http is declared first and so
    // destroyed last, after the mutex and the lists its handlers use.
    m_http.stop();
}

bool SimWeChat::start()
{
    // Port 0 lets the system choose a free port, so baseUrl() is of use only once this has
    // succeeded.
    return m_http.start(QHostAddress::LocalHost, 0);
}

void SimWeChat::stop()
{
    m_http.stop();
}

void SimWeChat::setApps(const QList<App> &apps)
{
    QMutexLocker locker(&m_mutex);
    // Replaces the whole list. Tokens issued to an application that is no longer in it keep
    // working, since code() looks only at m_tokens.
    m_apps = apps;
}

QStringList SimWeChat::issuedTokens() const
{
    QMutexLocker locker(&m_mutex);
    return m_tokens;
}

void SimWeChat::failNextCode(int errcode, const QString &errmsg)
{
    QMutexLocker locker(&m_mutex);
    // Holds one failure: a second call before the next code request replaces the first.
    m_codeFailure = qMakePair(errcode, errmsg);
}

QByteArray SimWeChat::codePicture()
{
    // A one-pixel PNG: signature, IHDR, IDAT and IEND with their checksums.
    static const QByteArray picture = QByteArray::fromHex(
        "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415478"
        "9c636068700000014400c1116e973b0000000049454e44ae426082");
    return picture;
}

HttpResponse SimWeChat::token(const HttpRequest &request)
{
    if (queryValue(request, QStringLiteral("grant_type")) != QLatin1String("client_credential"))
        return wechatError(40002, QStringLiteral("invalid grant_type"));
    const QString appId = queryValue(request, QStringLiteral("appid"));
    const QString secret = queryValue(request, QStringLiteral("secret"));
    // Held to the end because app points into m_apps, which setApps() could replace meanwhile.
    QMutexLocker locker(&m_mutex);
    // An empty appid matches nothing, even if an application with an empty id was set; the secret
    // is treated the same way below.
    const auto app = std::find_if(m_apps.cbegin(), m_apps.cend(),
                                  [&](const App &known) { return !appId.isEmpty() && known.appId == appId; });
    if (app == m_apps.cend())
        return wechatError(kErrorAppId, QStringLiteral("invalid appid"));
    if (secret.isEmpty() || app->secret != secret)
        return wechatError(kErrorSecret, QStringLiteral("invalid appsecret"));
    // Two 64-bit numbers, each padded to 16 hexadecimal digits, make a token of "wxat-" and 32
    // digits.
    const QString issued = QStringLiteral("wxat-%1%2")
                               .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                               .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    m_tokens.append(issued);
    QJsonObject object;
    object.insert(QStringLiteral("access_token"), issued);
    object.insert(QStringLiteral("expires_in"), 7200);
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse SimWeChat::code(const HttpRequest &request)
{
    {
        QMutexLocker locker(&m_mutex);
        if (m_codeFailure) {
            // Takes the failure out as it is read, so the code request after this one is judged
            // normally.
            const auto failure = *std::exchange(m_codeFailure, std::nullopt);
            return wechatError(failure.first, failure.second);
        }
        if (!m_tokens.contains(queryValue(request, QStringLiteral("access_token"))))
            return wechatError(kErrorToken, QStringLiteral("invalid credential, access_token is invalid"));
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return wechatError(kErrorParameter, QStringLiteral("data format error"));
    const QJsonObject body = document.object();
    const QString scene = body.value(QStringLiteral("scene")).toString();
    // WeChat takes a scene of 1 to 32 visible characters.
    if (!body.value(QStringLiteral("scene")).isString() || scene.isEmpty() || scene.size() > 32)
        return wechatError(40169, QStringLiteral("invalid length for scene"));
    // The page must be present as a string but may be empty.
    if (!body.value(QStringLiteral("page")).isString() || !isWidth(body.value(QStringLiteral("width"))))
        return wechatError(kErrorParameter, QStringLiteral("data format error"));
    HttpResponse picture;
    picture.body = codePicture();
    picture.contentType = "image/png";
    return picture;
}

} // namespace kv::sim
