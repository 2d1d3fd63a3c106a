/*
 * Registers the cloud's sign-in routes and answers them for the one simulated account. A request
 * passes the body parsing in the constructor's route helper, then a handler that checks member
 * types before session and credentials; successful logins end in loginTokens, which makes new
 * tokens known to the cloud. sendCode must run before the code check, the SMS-code login by
 * loginByPhone and the password reset, since it opens the session they look for. A QR client id
 * must be issued before a scan or a code login can move it on. Sessions, client ids, access codes,
 * password and serial are shared under m_mutex, which is not recursive.
 */
#include "sim/cloud/SimCloudSignIn.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QRegularExpression>

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using namespace cloudrequest;

// The "+" in the pattern demands at least one digit, so an empty text is refused. The static
// expression is built once and shared by later calls.
bool isDigits(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

// The area as the service compares it: digits, with a "+" only where `plusAllowed`.
bool isArea(const QString &area, bool plusAllowed)
{
    // With plusAllowed, "+86" is tested as "86" and passes; without it the sign stays in the text
    // and the digit test refuses it. A lone "+" leaves an empty text and fails either way.
    return isDigits(plusAllowed && area.startsWith(u'+') ? area.mid(1) : area);
}

// Takes off at most one leading "+", so "+86" and "86" compare equal to an account area held as
// digits.
QString plainArea(const QString &area)
{
    return area.startsWith(u'+') ? area.mid(1) : area;
}

// The nested terminal description of password and code logins: four typed members.
bool isTerminal(const QJsonObject &body)
{
    const QJsonValue value = body.value(QStringLiteral("terminalInfo"));
    if (!value.isObject())
        return false;
    const QJsonObject terminal = value.toObject();
    // Three texts and one integer under a size of exactly four leave no room for an unknown
    // member: a fifth one fails the size test, and a missing one fails its own type test.
    return terminal.size() == 4 && hasTexts(terminal, {"terminalId", "terminalTypeName", "terminalName"})
        && isInteger(terminal, QStringLiteral("terminalType"));
}

} // namespace

// The registered handlers keep this pointer, so the object has to live as long as the cloud may
// still call its routes. The local helpers are copied into the handlers because they end with the
// constructor.
SimCloudSignIn::SimCloudSignIn(SimCloud &cloud)
    : m_cloud(cloud)
{
    // Wraps a handler so that it receives a parsed JSON object. A GET skips the parsing and gets
    // an empty object, while a POST without a JSON object is refused here, before the handler
    // runs.
    const auto route = [this](const QByteArray &method, const QString &path, Signing signing, auto handler) {
        m_cloud.route(method, path, signing, [handler](const HttpRequest &request) -> HttpResponse {
            if (request.method == "GET")
                return handler(request, QJsonObject());
            const auto body = jsonObject(request);
            if (!body)
                return badParameter(QStringLiteral("the body is not a JSON object"));
            return handler(request, *body);
        });
    };
    // Which account a phone number and area name: only the simulated one exists.
    const auto isOwner = [this](const QJsonObject &body, const QString &areaKey, bool plusAllowed) {
        // Yields false for a malformed area just as for a foreign phone, so callers answer both
        // with their credential error and not with a parameter error.
        const SimCloudAccount::Account owner = m_cloud.account().account();
        const QString area = text(body, areaKey);
        return isArea(area, plusAllowed) && plainArea(area) == owner.area
            && text(body, QStringLiteral("phone")) == owner.phone;
    };

    // Does not use isOwner, because a malformed area is a parameter error here while an unknown
    // phone is a successful answer with registered false. The area can be compared directly, as
    // isArea has already refused a "+".
    route("POST", QStringLiteral("/account/api/korvi/v1/registeredByPhone"), Signing::Query,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"area", "phone"}) || !isArea(text(body, QStringLiteral("area")), false))
                  return badParameter(QStringLiteral("area or phone"));
              const SimCloudAccount::Account owner = m_cloud.account().account();
              const bool registered = text(body, QStringLiteral("area")) == owner.area
                  && text(body, QStringLiteral("phone")) == owner.phone;
              return SimCloud::answer(0, QStringLiteral("success"),
                                      QVariantMap{{QStringLiteral("registered"), registered}});
          });
    // The parsed body is passed over because sendCode reads it from the request itself.
    route("POST", QStringLiteral("/account/api/korvi/v1/sendVerifyCodeSMS"), Signing::Query,
          [this](const HttpRequest &request, const QJsonObject &) { return sendCode(request); });
    route("POST", QStringLiteral("/account/api/korvi/v1/checkVerifyCodeSMS"), Signing::Query,
          [this, isOwner](const HttpRequest &request, const QJsonObject &body) {
              if (!hasTexts(body, {"area", "phone", "verifyCodeSMS"}) || !isInteger(body, QStringLiteral("operType")))
                  return badParameter(QStringLiteral("area, phone, verifyCodeSMS or operType"));
              // The session is looked up before the code, so a right code without the cookie still
              // gets kErrorNoSession. The lookup does not use the session up: the same cookie can
              // go on to the login or the reset.
              if (!hasSession(request))
                  return SimCloud::answer(kErrorNoSession, QStringLiteral("session cookie missing"));
              if (!isOwner(body, QStringLiteral("area"), true)
                  || text(body, QStringLiteral("verifyCodeSMS")) != m_cloud.account().account().verifyCode)
                  return SimCloud::answer(kErrorVerifyCode, QStringLiteral("verify code wrong"));
              return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
          });
    route("POST", QStringLiteral("/account/api/korvi/v2/loginByPhone"), Signing::Query,
          [this, isOwner](const HttpRequest &request, const QJsonObject &body) {
              if (!hasTexts(body, {"area", "phone"}) || !isInteger(body, QStringLiteral("logintype")))
                  return badParameter(QStringLiteral("area, phone or logintype"));
              // Type 0 logs in by password and needs no session; type 1 logs in by SMS code and
              // does. Each type refuses the other's credential member, so a body carrying both
              // password and verifyCode is a parameter error under either.
              const qint64 type = integer(body, QStringLiteral("logintype"));
              if (type == 0) {
                  if (!isText(body, QStringLiteral("password")) || body.contains(QStringLiteral("verifyCode")))
                      return badParameter(QStringLiteral("password"));
                  // The empty test comes before the comparison because an empty stored password
                  // would otherwise equal an empty one in the body. password() takes m_mutex
                  // itself, so the lock must not be held here.
                  if (!isOwner(body, QStringLiteral("area"), false) || password().isEmpty()
                      || text(body, QStringLiteral("password")) != password())
                      return SimCloud::answer(kErrorPassword, QStringLiteral("phone or password wrong"));
              } else if (type == 1) {
                  if (!isText(body, QStringLiteral("verifyCode")) || body.contains(QStringLiteral("password")))
                      return badParameter(QStringLiteral("verifyCode"));
                  if (!hasSession(request))
                      return SimCloud::answer(kErrorNoSession, QStringLiteral("session cookie missing"));
                  if (!isOwner(body, QStringLiteral("area"), false)
                      || text(body, QStringLiteral("verifyCode")) != m_cloud.account().account().verifyCode)
                      return SimCloud::answer(kErrorVerifyCode, QStringLiteral("verify code wrong"));
              } else {
                  return badParameter(QStringLiteral("logintype"));
              }
              // This login hands out a refresh token without an access token, unlike the three
              // header-signed logins below.
              return loginTokens(false);
          });
    route("POST", QStringLiteral("/account/api/korvi/v1/loginByPwd"), Signing::Header,
          [this, isOwner](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"area", "phone", "password"}) || !isTerminal(body)
                  || !isInteger(body, QStringLiteral("enType")) || integer(body, QStringLiteral("enType")) != 1)
                  return badParameter(QStringLiteral("area, phone, enType, password or terminalInfo"));
              // The area may carry its "+" here, and a wrong phone gets the same answer as a wrong
              // password.
              if (!isOwner(body, QStringLiteral("area"), true) || password().isEmpty()
                  || text(body, QStringLiteral("password")) != password())
                  return SimCloud::answer(kErrorPassword, QStringLiteral("phone or password wrong"));
              return loginTokens(true);
          });
    route("POST", QStringLiteral("/user/v2/checkSMSVerifyCode"), Signing::Header,
          [this, isOwner](const HttpRequest &, const QJsonObject &body) {
              if (!hasTexts(body, {"areaCode", "phone", "verifyCode"}) || !isTerminal(body)
                  || !isInteger(body, QStringLiteral("operateType")))
                  return badParameter(QStringLiteral("areaCode, phone, verifyCode, operateType or terminalInfo"));
              // The client id must be there exactly when the type is 13: type 13 without clientId
              // and, say, type 5 with it are both refused.
              const bool scanLogin = integer(body, QStringLiteral("operateType")) == 13;
              if (scanLogin != body.contains(QStringLiteral("clientId")))
                  return badParameter(QStringLiteral("clientId"));
              if (!isOwner(body, QStringLiteral("areaCode"), true)
                  || text(body, QStringLiteral("verifyCode")) != m_cloud.account().account().verifyCode)
                  return SimCloud::answer(kErrorVerifyCode, QStringLiteral("verify code wrong"));
              if (scanLogin) {
                  // The lock lasts to the end of this block and must be gone before loginTokens,
                  // which locks the same mutex and would otherwise deadlock. An unknown id returns
                  // before any token is made.
                  QMutexLocker locker(&m_mutex);
                  const QString clientId = text(body, QStringLiteral("clientId"));
                  if (!m_clients.contains(clientId))
                      return SimCloud::answer(kErrorClientId, QStringLiteral("client id unknown"));
                  // Status "2" is what lets getAccountAuthCode hand the waiting client its auth
                  // code.
                  m_clients.insert(clientId, QStringLiteral("2"));
              }
              return loginTokens(true);
          });
    route("POST", QStringLiteral("/user/quicklogin/v3/getMobileLogin"), Signing::Header,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (!isText(body, QStringLiteral("accessCode")) || body.size() != 1)
                  return badParameter(QStringLiteral("accessCode"));
              {
                  QMutexLocker locker(&m_mutex);
                  // remove() tells whether the code was there and takes it out in one step under
                  // the lock, so two requests with the same code cannot both log in. The block
                  // then frees the mutex for loginTokens.
                  if (!m_accessCodes.remove(text(body, QStringLiteral("accessCode"))))
                      return SimCloud::answer(kErrorAccessCode, QStringLiteral("access code invalid"));
              }
              return loginTokens(true);
          });
    route("POST", QStringLiteral("/account/api/korvi/v1/resetByPhone"), Signing::Query,
          [this, isOwner](const HttpRequest &request, const QJsonObject &body) {
              if (!hasTexts(body, {"area", "phone", "password", "verifyCode"}))
                  return badParameter(QStringLiteral("area, phone, password or verifyCode"));
              if (!hasSession(request))
                  return SimCloud::answer(kErrorNoSession, QStringLiteral("session cookie missing"));
              if (!isOwner(body, QStringLiteral("area"), false)
                  || text(body, QStringLiteral("verifyCode")) != m_cloud.account().account().verifyCode)
                  return SimCloud::answer(kErrorVerifyCode, QStringLiteral("verify code wrong"));
              // An empty password is refused even with a right code, since storing it would shut
              // out every later password login.
              if (text(body, QStringLiteral("password")).isEmpty())
                  return badParameter(QStringLiteral("password"));
              setPassword(text(body, QStringLiteral("password")));
              return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
          });
    route("GET", QStringLiteral("/account/api/korvi/v1/logout"), Signing::Query,
          [](const HttpRequest &request, const QJsonObject &) {
              // The test reads the raw request, because the helper passes an empty object for a
              // GET whatever the request holds.
              if (!request.body.isEmpty())
                  return badParameter(QStringLiteral("a GET has no body"));
              return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
          });

    route("POST", QStringLiteral("/sl/api/korvi/v2/getAccountClientId"), Signing::Query,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (!isInteger(body, QStringLiteral("platformType")) || !isInteger(body, QStringLiteral("os")))
                  return badParameter(QStringLiteral("platformType or os"));
              QMutexLocker locker(&m_mutex);
              // The serial also numbers sessions and login tokens, so client ids are unique but
              // need not be consecutive: with m_serial at 6 the id is "client-7", and the next
              // session takes 8.
              const QString clientId = QStringLiteral("client-%1").arg(++m_serial);
              m_clients.insert(clientId, QStringLiteral("0"));
              return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("clientId"), clientId}});
          });
    route("POST", QStringLiteral("/sl/api/korvi/v2/getAccountAuthCode"), Signing::Query,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (!isText(body, QStringLiteral("ClientID")) || !isInteger(body, QStringLiteral("platformType"))
                  || !isInteger(body, QStringLiteral("os")))
                  return badParameter(QStringLiteral("ClientID, platformType or os"));
              // Stored statuses are never empty, so an empty one means the id was not issued.
              // clientStatus locks for itself, which is why no locker is held in this handler.
              const QString status = clientStatus(text(body, QStringLiteral("ClientID")));
              if (status.isEmpty())
                  return SimCloud::answer(kErrorClientId, QStringLiteral("client id unknown"));
              QVariantMap data{{QStringLiteral("status"), status.toInt()}};
              // A waiting client polls this route and sees the code once the status is 2:
              // "client-7" then gets "auth-client-7". The QString around the sum turns it into a
              // plain string for QVariant even where QStringBuilder makes "+" yield a builder
              // type.
              if (status == QLatin1String("2"))
                  data.insert(QStringLiteral("authCode"), QString(QStringLiteral("auth-") + text(body, QStringLiteral("ClientID"))));
              return SimCloud::answer(0, QStringLiteral("success"), data);
          });
    route("POST", QStringLiteral("/sl/api/korvi/v2/submitAccountScan"), Signing::Query,
          [this](const HttpRequest &, const QJsonObject &body) {
              if (!isText(body, QStringLiteral("ak")) || !isText(body, QStringLiteral("ClientID"))
                  || !isInteger(body, QStringLiteral("status")))
                  return badParameter(QStringLiteral("ak, ClientID or status"));
              // The token comes from the body's "ak" member, and it is checked before the client
              // id, so a bad token gets its error whether or not the id exists.
              if (!m_cloud.isAccessToken(text(body, QStringLiteral("ak"))))
                  return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
              QMutexLocker locker(&m_mutex);
              const QString clientId = text(body, QStringLiteral("ClientID"));
              if (!m_clients.contains(clientId))
                  return SimCloud::answer(kErrorClientId, QStringLiteral("client id unknown"));
              // The integer is stored as its decimal text, the form clientStatus returns and the
              // auth code route compares with "2".
              m_clients.insert(clientId, QString::number(integer(body, QStringLiteral("status"))));
              return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
          });
}

// Used from outside and by the reset route, which must call it without holding m_mutex. Tokens and
// sessions already given out are untouched.
void SimCloudSignIn::setPassword(const QString &password)
{
    QMutexLocker locker(&m_mutex);
    m_password = password;
}

// Returns a copy made under the lock, so the caller can compare it after the mutex is free.
QString SimCloudSignIn::password() const
{
    QMutexLocker locker(&m_mutex);
    return m_password;
}

// Takes effect with the next sendCode; sessions opened before stay valid.
void SimCloudSignIn::setImageCode(const QString &imageCode)
{
    QMutexLocker locker(&m_mutex);
    m_imageCode = imageCode;
}

// The codes form a set, so adding one twice before its use still allows a single login.
void SimCloudSignIn::addAccessCode(const QString &accessCode)
{
    QMutexLocker locker(&m_mutex);
    m_accessCodes.insert(accessCode);
}

// An unknown id yields an empty string, which callers must tell apart from the status "0" of a
// waiting one.
QString SimCloudSignIn::clientStatus(const QString &clientId) const
{
    QMutexLocker locker(&m_mutex);
    return m_clients.value(clientId);
}

// The whole Cookie header is compared with the stored text, so "SESSION=s5" matches while the same
// cookie sent together with others does not.
bool SimCloudSignIn::hasSession(const HttpRequest &request) const
{
    QMutexLocker locker(&m_mutex);
    return m_sessions.contains(request.header("Cookie"));
}

// Opens a session for any non-empty phone, not just the account's; a foreign phone fails later, at
// the code check. No code is generated here, as later routes compare with the account's
// verifyCode.
HttpResponse SimCloudSignIn::sendCode(const HttpRequest &request)
{
    const auto body = jsonObject(request);
    // The captcha answer is always present, empty when none was asked.
    if (!body || !hasTexts(*body, {"area", "phone", "verifyCodeImage"}) || !isInteger(*body, QStringLiteral("operType"))
        || !isArea(text(*body, QStringLiteral("area")), false) || text(*body, QStringLiteral("phone")).isEmpty())
        return badParameter(QStringLiteral("area, phone, operType or verifyCodeImage"));
    QMutexLocker locker(&m_mutex);
    // A wrong picture answer returns before the serial moves or a session is stored.
    if (text(*body, QStringLiteral("verifyCodeImage")) != m_imageCode)
        return SimCloud::answer(kErrorImageCode, QStringLiteral("picture code wrong"));
    // The set holds the bare pair, for instance "SESSION=s5", because a client sends back the name
    // and value without attributes such as the path added below.
    const QByteArray session = "SESSION=s" + QByteArray::number(++m_serial);
    m_sessions.insert(session);
    HttpResponse response = SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
    response.headers.append({"Set-Cookie", session + "; Path=/"});
    return response;
}

// Makes the tokens of a login and registers them with the cloud before the answer leaves, so the
// client can use them at once. Callers must not hold m_mutex.
HttpResponse SimCloudSignIn::loginTokens(bool withAccessToken)
{
    QString accessToken;
    QString refreshToken;
    {
        // Both tokens take the same number, for instance "ak-login-8" and "rt-login-8". The lock
        // covers just the numbering and is released before the calls into the cloud.
        QMutexLocker locker(&m_mutex);
        ++m_serial;
        accessToken = QStringLiteral("ak-login-%1").arg(m_serial);
        refreshToken = QStringLiteral("rt-login-%1").arg(m_serial);
    }
    m_cloud.account().addRefreshToken(refreshToken);
    QVariantMap data{{QStringLiteral("refreshToken"), refreshToken},
                     {QStringLiteral("userId"), m_cloud.account().account().userId}};
    // Without the flag the access token is neither registered nor sent, so its text is simply
    // dropped.
    if (withAccessToken) {
        m_cloud.addAccessToken(accessToken);
        data.insert(QStringLiteral("accessToken"), accessToken);
    }
    return SimCloud::answer(0, QStringLiteral("success"), data);
}

} // namespace kv::sim
