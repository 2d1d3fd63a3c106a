/*
 * Answers the WeChat and Apple sign-in routes and keeps whether each is bound to the simulated
 * account. A WeChat login first gets a state by a signed request, then trades it with a known code
 * for tokens; an Apple login first gets a session id for its identity token, then trades it with
 * the phone's code. The constructor's route helper checks the access token where one is needed,
 * parses the body and holds m_mutex while the handler runs. Handlers therefore use the members
 * directly and must not call the public methods, which lock the same non-recursive mutex.
 */
#include "sim/cloud/SimCloudThirdParty.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using namespace cloudrequest;

// How far a signed timestamp may lie from the service's clock.
constexpr qint64 kClockSkewSeconds = 300;

// The default passes an empty map to the answer, not an invalid QVariant.
HttpResponse ok(const QVariant &data = QVariantMap())
{
    return SimCloud::answer(0, QStringLiteral("success"), data);
}

} // namespace

// Handlers hold this pointer and copies of the local helpers, so the object must outlive the
// cloud's use of its routes.
SimCloudThirdParty::SimCloudThirdParty(SimCloud &cloud)
    : m_cloud(cloud)
{
    const auto route = [this](const QByteArray &method, const QString &path, Signing signing, bool signedIn,
                              auto handler) {
        m_cloud.route(method, path, signing, [this, method, signedIn, handler](const HttpRequest &request) -> HttpResponse {
            // The token test comes first, so a signed-in route refuses a bad token before it looks
            // at the body.
            if (signedIn && !m_cloud.isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
                return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
            QJsonObject body;
            // An empty POST body is let through as an empty object, since unbindAppleId is called
            // without one. Routes that need members refuse it in their own checks.
            if (method == "POST" && !request.body.isEmpty()) {
                const auto object = jsonObject(request);
                if (!object)
                    return badParameter(QStringLiteral("the body is not a JSON object"));
                body = *object;
            }
            // Held until the handler returns, which makes a check and the change that follows it
            // one step. The helpers below rely on this lock and take none themselves.
            QMutexLocker locker(&m_mutex);
            return handler(request, body);
        });
    };
    // One leading "+" is dropped, so "+86" and "86" name the same area. No digit test is needed,
    // because the rest must equal the account's area.
    const auto isOwner = [this](const QJsonObject &body) {
        const SimCloudAccount::Account owner = m_cloud.account().account();
        const QString area = text(body, QStringLiteral("areaCode"));
        return (area.startsWith(u'+') ? area.mid(1) : area) == owner.area
            && text(body, QStringLiteral("phone")) == owner.phone;
    };
    // Has to run under the lock of route, as it moves m_serial. States use the same counter: after
    // "wx-state-1" the next login gets "ak-third-2" and "rt-third-2". Both tokens are registered
    // before they are answered.
    const auto tokens = [this] {
        const QString serial = QString::number(++m_serial);
        const QString accessToken = QStringLiteral("ak-third-") + serial;
        m_cloud.addAccessToken(accessToken);
        const QString refreshToken = QStringLiteral("rt-third-") + serial;
        m_cloud.account().addRefreshToken(refreshToken);
        return ok(QVariantMap{{QStringLiteral("accessToken"), accessToken}, {QStringLiteral("refreshToken"), refreshToken}});
    };

    // Registered without the helper for two reasons: wechatState locks m_mutex itself, and a body
    // that is not JSON must count as a refused state request and not end as a plain parameter
    // error.
    m_cloud.route("POST", QStringLiteral("/user/v1/getWechatState"), Signing::None,
                  [this](const HttpRequest &request) { return wechatState(request); });
    route("POST", QStringLiteral("/user/v1/getRefreshToken"), Signing::None, false,
          [this, tokens](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"code", "state"}))
                  return badParameter(QStringLiteral("code or state"));
              // The state is taken out before the code is checked, so a wrong code uses it up and
              // the client has to ask for a new one. The code is just looked up and stays usable.
              if (!m_states.remove(text(body, QStringLiteral("state"))))
                  return SimCloud::answer(kErrorState, QStringLiteral("state unknown"));
              if (!m_wechatCodes.contains(text(body, QStringLiteral("code"))))
                  return SimCloud::answer(kErrorCode, QStringLiteral("code invalid"));
              return tokens();
          });
    route("POST", QStringLiteral("/user/v1/sendSMSVerifyCode"), Signing::None, false,
          [](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"areaCode", "phone"}) || !isInteger(body, QStringLiteral("operateType"))
                  || text(body, QStringLiteral("phone")).isEmpty())
                  return badParameter(QStringLiteral("areaCode, phone or operateType"));
              // Nothing is stored: the binding routes compare with the account's verifyCode,
              // whether or not this route was called before.
              return ok();
          });
    route("POST", QStringLiteral("/user/v1/bindWechatBeforeLogin"), Signing::None, false,
          [this, isOwner, tokens](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"areaCode", "phone", "verifyCode", "openId"})
                  || !isInteger(body, QStringLiteral("operateType")) || text(body, QStringLiteral("openId")).isEmpty())
                  return badParameter(QStringLiteral("areaCode, phone, operateType, verifyCode or openId"));
              if (!isOwner(body) || text(body, QStringLiteral("verifyCode")) != m_cloud.account().account().verifyCode)
                  return SimCloud::answer(SimCloudAccount::kErrorVerifyCode, QStringLiteral("verify code wrong"));
              // The binding is a single flag for the one account, so the openId is checked for
              // presence and not kept. The flag is set after the phone and code have passed, so a
              // refused request leaves it alone.
              m_wechatBound = true;
              return tokens();
          });
    route("GET", QStringLiteral("/user/v1/hasBindWechat"), Signing::None, true,
          [this](const HttpRequest &, const QJsonObject &) { return ok(QVariantMap{{QStringLiteral("bind"), m_wechatBound}}); });
    // Unbinding when nothing is bound succeeds as well, leaving the flag false.
    route("GET", QStringLiteral("/user/v1/unbindWechat"), Signing::None, true, [this](const HttpRequest &, const QJsonObject &) {
        m_wechatBound = false;
        return ok();
    });
    route("POST", QStringLiteral("/user/v1/bindWechatAfterLogin"), Signing::None, true,
          [this](const HttpRequest &, const QJsonObject &body) {
              // A size of one with a text "code" refuses any further member. No phone or SMS code
              // is asked, as the access token already names the account.
              if (body.size() != 1 || !isText(body, QStringLiteral("code")))
                  return badParameter(QStringLiteral("code"));
              if (!m_wechatCodes.contains(text(body, QStringLiteral("code"))))
                  return SimCloud::answer(kErrorCode, QStringLiteral("code invalid"));
              m_wechatBound = true;
              return ok();
          });

    // Shared check of both Apple token routes: a response means refused and nullopt means go on.
    // The return type is spelled out because the two kinds of return would not deduce to one type.
    // It reads m_appleTokens and so needs the lock that route holds.
    const auto appleIdentity = [this](const QJsonObject &body) -> std::optional<HttpResponse> {
        if (body.size() != 3 || !hasTexts(body, {"identityToken", "authorizationCode", "appleId"}))
            return badParameter(QStringLiteral("identityToken, authorizationCode or appleId"));
        if (!m_appleTokens.contains(text(body, QStringLiteral("identityToken"))))
            return SimCloud::answer(kErrorCode, QStringLiteral("identity token invalid"));
        return std::nullopt;
    };
    route("POST", QStringLiteral("/user/v1/appleJWT"), Signing::Header, false,
          [appleIdentity](const HttpRequest &, const QJsonObject &body) {
              if (auto refused = appleIdentity(body))
                  return *refused;
              // An Apple ID not yet tied to an account gets a session to bind with.
              return ok(QVariantMap{{QStringLiteral("sessionId"), QStringLiteral("apple-session")}});
          });
    route("POST", QStringLiteral("/user/v1/bindAppleId"), Signing::Header, false,
          [this, isOwner, tokens](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"phone", "areaCode", "sessionId", "verifyCode"})
                  || !isInteger(body, QStringLiteral("operateType")))
                  return badParameter(QStringLiteral("phone, operateType, areaCode, sessionId or verifyCode"));
              // The session id is one fixed text and not a stored value, so this literal must stay
              // equal to the one appleJWT answers with.
              if (text(body, QStringLiteral("sessionId")) != QLatin1String("apple-session"))
                  return SimCloud::answer(kErrorState, QStringLiteral("session unknown"));
              if (!isOwner(body) || text(body, QStringLiteral("verifyCode")) != m_cloud.account().account().verifyCode)
                  return SimCloud::answer(SimCloudAccount::kErrorVerifyCode, QStringLiteral("verify code wrong"));
              m_appleBound = true;
              return tokens();
          });
    route("POST", QStringLiteral("/user/v1/getUserBindStatus"), Signing::Header, true,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (body.size() != 1 || !isInteger(body, QStringLiteral("userType")))
                  return badParameter(QStringLiteral("userType"));
              // The answer reports both bindings whatever integer userType holds.
              return ok(QVariantMap{{QStringLiteral("wechat"), m_wechatBound}, {QStringLiteral("apple"), m_appleBound}});
          });
    route("POST", QStringLiteral("/user/v1/unbindAppleId"), Signing::Header, true,
          [this](const HttpRequest &request, const QJsonObject &) {
              // The raw body is tested because the parsed one is an empty object both for no body
              // and for "{}"; the latter is refused here.
              if (!request.body.isEmpty())
                  return badParameter(QStringLiteral("the call has no body"));
              m_appleBound = false;
              return ok();
          });
    route("POST", QStringLiteral("/user/v1/appleJWTAfterLogin"), Signing::Header, true,
          [this, appleIdentity](const HttpRequest &, const QJsonObject &body) {
              if (auto refused = appleIdentity(body))
                  return *refused;
              // A signed-in user is bound by the identity token alone, without the session id and
              // phone code that bindAppleId asks for.
              m_appleBound = true;
              return ok();
          });
}

// Checks a signed state request step by step, from shape to signature, and issues a state at the
// end. Every failure goes through refuse, which counts it and gives the reason in the message; the
// lock taken first covers that counter too.
HttpResponse SimCloudThirdParty::wechatState(const HttpRequest &request)
{
    QMutexLocker locker(&m_mutex);
    const auto refuse = [this](const QString &why) {
        ++m_rejectedStates;
        return SimCloud::answer(kErrorState, QStringLiteral("state request refused: ") + why);
    };
    const auto body = jsonObject(request);
    // Three texts under a size of four leave one member over, which the later integer check
    // requires to be the timestamp.
    if (!body || body->size() != 4 || !hasTexts(*body, {"appid", "nonce", "ssig"}))
        return refuse(QStringLiteral("appid, nonce, timestamp and ssig"));
    // Until setWechatApp has given an id every request is refused; without the empty test an empty
    // appid would match the unset one.
    if (m_wechatAppId.isEmpty() || text(*body, QStringLiteral("appid")) != m_wechatAppId)
        return refuse(QStringLiteral("unknown WeChat application"));
    static const QRegularExpression nonceShape(QStringLiteral("^[0-9]{20,40}$"));
    const QString nonce = text(*body, QStringLiteral("nonce"));
    if (!nonceShape.match(nonce).hasMatch())
        return refuse(QStringLiteral("the nonce is not 20 to 40 digits"));
    // The timestamp is a JSON number of whole seconds, near the service's clock.
    if (!isInteger(*body, QStringLiteral("timestamp")))
        return refuse(QStringLiteral("the timestamp is not a number"));
    const qint64 timestamp = integer(*body, QStringLiteral("timestamp"));
    // The limit counts both ways and is inclusive: a timestamp 300 seconds early or late passes,
    // one 301 seconds off does not.
    if (qAbs(timestamp - QDateTime::currentSecsSinceEpoch()) > kClockSkewSeconds)
        return refuse(QStringLiteral("the timestamp is too far from now"));
    // The signed text is the nonce followed directly by the timestamp in decimal: nonce
    // "12345678901234567890" and timestamp 1700000000 give "123456789012345678901700000000". Its
    // HMAC-SHA256 under the application key is compared as Base64. The Qt call takes the message
    // first and the key second.
    const QByteArray expected = QMessageAuthenticationCode::hash((nonce + QString::number(timestamp)).toUtf8(),
                                                                 m_wechatKey.toUtf8(), QCryptographicHash::Sha256)
                                    .toBase64();
    // HMAC also yields a value for an empty key, so an unset key is refused on its own.
    if (m_wechatKey.isEmpty() || expected != text(*body, QStringLiteral("ssig")).toUtf8())
        return refuse(QStringLiteral("the signature does not match"));
    // The state is stored for one getRefreshToken call, which removes it.
    const QString state = QStringLiteral("wx-state-") + QString::number(++m_serial);
    m_states.insert(state);
    return ok(QVariantMap{{QStringLiteral("state"), state}});
}

// Id and key change under one lock, so a request is not checked against a new id with an old key.
// States issued before stay valid.
void SimCloudThirdParty::setWechatApp(const QString &appId, const QString &appKey)
{
    QMutexLocker locker(&m_mutex);
    m_wechatAppId = appId;
    m_wechatKey = appKey;
}

// An added code serves both the login and bindWechatAfterLogin, any number of times.
void SimCloudThirdParty::addWechatCode(const QString &code)
{
    QMutexLocker locker(&m_mutex);
    m_wechatCodes.insert(code);
}

// The token is accepted by both appleJWT and appleJWTAfterLogin and is not used up.
void SimCloudThirdParty::addAppleIdentityToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_appleTokens.insert(token);
}

// Reads the flag under the lock, so a caller waits for a handler that is just changing it.
bool SimCloudThirdParty::isWechatBound() const
{
    QMutexLocker locker(&m_mutex);
    return m_wechatBound;
}

bool SimCloudThirdParty::isAppleBound() const
{
    QMutexLocker locker(&m_mutex);
    return m_appleBound;
}

// Counts the refusals of wechatState alone; an unknown state in getRefreshToken has the same error
// code but does not add to it.
int SimCloudThirdParty::rejectedStates() const
{
    QMutexLocker locker(&m_mutex);
    return m_rejectedStates;
}

} // namespace kv::sim
