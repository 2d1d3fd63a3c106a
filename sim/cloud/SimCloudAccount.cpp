/*
 * Answers the account and device-binding calls of the cloud for one account and one box, both set
 * from outside. The constructor registers the routes; a request passes the signature check in
 * SimCloud::route(), then, on most routes, a check of its access token, then its handler, and the
 * answer gets the session cookies on the way out. A service token or a refresh token buys new
 * access tokens, which are handed to SimCloud so that its gateway accepts them too. Account, box,
 * tokens and cookies share one non-recursive mutex, so a handler must have released it before
 * calling a method that locks it.
 */
#include "sim/cloud/SimCloudAccount.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using cloudrequest::badParameter;
using cloudrequest::isText;
using cloudrequest::jsonBody;
using cloudrequest::text;

// The serial keeps tokens of one kind distinct within this object, and the random part makes them
// differ between runs: kind "ak" with serial 3 gives "ak-3-" and a random number in base 36.
QString freshToken(const char *kind, quint64 serial)
{
    return QString::fromLatin1(kind) + u'-' + QString::number(serial) + u'-'
        + QString::number(QRandomGenerator::global()->generate64(), 36);
}

// The one part of a picture upload: name "file", a ".jpg" file name, "image/jpg", and the
// bytes of a JPEG picture; empty when the form is not that.
QByteArray jpegPart(const HttpRequest &request, QString *why)
{
    const QByteArray type = request.header("Content-Type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    // The match is exact, so another parameter ahead of the boundary is refused; a type as long as
    // the prefix has an empty boundary.
    if (!type.startsWith(prefix) || type.size() == prefix.size()) {
        *why = QStringLiteral("not a multipart form");
        return {};
    }
    const QByteArray boundary = type.mid(prefix.size());
    // For the boundary "X" the form must open with "--X" and a line break and close with a line
    // break and "--X--".
    const QByteArray open = "--" + boundary + "\r\n";
    const QByteArray close = "\r\n--" + boundary + "--";
    const QByteArray &body = request.body;
    // A line break after the closing boundary is accepted but not required.
    if (!body.startsWith(open) || !(body.endsWith(close) || body.endsWith(QByteArray(close + "\r\n")))) {
        *why = QStringLiteral("the form is not closed by its boundary");
        return {};
    }
    // The search starts behind the opening line; the blank line found ends the part's head, and
    // the picture starts 4 bytes further on.
    const qsizetype headEnd = body.indexOf("\r\n\r\n", open.size());
    if (headEnd < 0) {
        *why = QStringLiteral("the part has no head");
        return {};
    }
    const QByteArray head = body.mid(open.size(), headEnd - open.size());
    // The closing boundary, and the 2 bytes of a line break after it, do not belong to the
    // picture. With boundary "X" the closing text has 7 bytes, so a body of 100 bytes ends its
    // data at 93, or at 91 with the extra line break; a head ending at 40 then leaves 93 - 40 - 4
    // = 49 bytes.
    const qsizetype dataEnd = body.endsWith(close) ? body.size() - close.size() : body.size() - close.size() - 2;
    const QByteArray data = body.mid(headEnd + 4, dataEnd - headEnd - 4);
    // The closing boundary is already cut off, so one found here starts a further part.
    if (data.contains(QByteArray("\r\n--" + boundary))) {
        *why = QStringLiteral("more than one part");
        return {};
    }
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes.
    // The two required lines may come in either order, and other head lines are ignored.
    const QList<QByteArray> lines = head.split('\n');
    bool disposition = false;
    bool jpegType = false;
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("Content-Disposition: form-data; name=\"file\"; filename=\"") && line.endsWith(".jpg\""))
            disposition = true;
        else if (line == "Content-Type: image/jpg")
            jpegType = true;
    }
    if (!disposition || !jpegType) {
        *why = QStringLiteral("the part is not a \"file\" of type image/jpg named .jpg");
        return {};
    }
    // A JPEG starts with the start-of-image marker and the first byte of the next marker, and ends
    // with the end-of-image marker. Empty data fails here as well, so an empty result can only
    // mean a refusal.
    if (!data.startsWith("\xff\xd8\xff") || !data.endsWith("\xff\xd9")) {
        *why = QStringLiteral("the part is not a JPEG picture");
        return {};
    }
    return data;
}

} // namespace

// Registers the routes by nesting wrappers: the signature check outermost, then the cookies, then
// the access token, then the handler. An answer refusing a token therefore carries the cookies,
// while one refusing a signature does not.
SimCloudAccount::SimCloudAccount(SimCloud &cloud)
    : m_cloud(cloud)
{
    // The handler has returned, and so dropped its locks, before withCookies() takes the mutex.
    const auto post = [this](const QString &path, Signing signing, auto handler) {
        m_cloud.route("POST", path, signing, [this, handler](const HttpRequest &request) {
            return withCookies(handler(request));
        });
    };
    // Calls named by their access token ("ak") in the body; an unknown one is refused.
    const auto withAccount = [this](auto handler) {
        // The handler gets the body already parsed, so it need not repeat the JSON or token
        // checks.
        return [this, handler](const HttpRequest &request) -> HttpResponse {
            const auto body = jsonBody(request);
            if (!body)
                return badParameter(QStringLiteral("the body is not a JSON object"));
            if (!m_cloud.isAccessToken(text(*body, QStringLiteral("ak"))))
                return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
            return handler(request, *body);
        };
    };

    post(QStringLiteral("/user/v1/tarn/getToken"), Signing::Header, [this](const HttpRequest &request) {
        const auto body = jsonBody(request);
        if (!body || !isText(*body, QStringLiteral("token")))
            return badParameter(QStringLiteral("token"));
        {
            // The block releases the mutex before issueTokens() locks it again; holding it on
            // would deadlock. The service token stays in the set and can be used again.
            QMutexLocker locker(&m_mutex);
            if (!m_serviceTokens.contains(text(*body, QStringLiteral("token"))))
                return SimCloud::answer(kErrorServiceToken, QStringLiteral("service token invalid"));
        }
        return issueTokens();
    });
    post(QStringLiteral("/OAuth/api/korvi/v1/getAccessToken"), Signing::Query, [this](const HttpRequest &request) {
        const auto body = jsonBody(request);
        if (!body || !isText(*body, QStringLiteral("refreshToken")))
            return badParameter(QStringLiteral("refreshToken"));
        // Held to the end, so the check, the serial and the last token change together. The
        // refresh token stays valid, and access tokens given out earlier are not withdrawn.
        QMutexLocker locker(&m_mutex);
        if (!m_refreshTokens.contains(text(*body, QStringLiteral("refreshToken"))))
            return SimCloud::answer(kErrorRefreshToken, QStringLiteral("refresh token invalid"));
        m_lastAccess = freshToken("ak", ++m_issued);
        m_cloud.addAccessToken(m_lastAccess);
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("accessToken"), m_lastAccess}});
    });
    post(QStringLiteral("/account/app/korvi/v1/getUserInfo"), Signing::None,
         withAccount([this](const HttpRequest &, const QVariantMap &body) { return userInfo(body); }));
    post(QStringLiteral("/account/app/korvi/v1/updateUserInfo"), Signing::None,
         withAccount([this](const HttpRequest &, const QVariantMap &body) { return updateUserInfo(body); }));
    // Not wrapped in withAccount(), which needs a JSON body: this body is a multipart form, so
    // uploadImage() reads the token from the query.
    post(QStringLiteral("/account/app/korvi/v1/uploadImage"), Signing::None,
         [this](const HttpRequest &request) { return uploadImage(request); });
    post(QStringLiteral("/account/app/korvi/v1/updateUserPhone"), Signing::None,
         withAccount([this](const HttpRequest &request, const QVariantMap &body) { return updateUserPhone(request, body); }));

    post(QStringLiteral("/app/api/korvi/v1/getDeviceInfoByBC"), Signing::Query, [this](const HttpRequest &request) {
        const auto body = jsonBody(request);
        const Box target = box();
        if (!body || text(*body, QStringLiteral("bc")).isEmpty())
            return badParameter(QStringLiteral("bc"));
        // A box without a bc matches nothing; an empty bc in the request was already answered as a
        // bad parameter.
        if (target.bc.isEmpty() || text(*body, QStringLiteral("bc")) != target.bc)
            return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
        return SimCloud::answer(0, QStringLiteral("success"),
                                QVariantMap{{QStringLiteral("uuid"), target.uuid},
                                            {QStringLiteral("deviceId"), target.deviceId},
                                            {QStringLiteral("deviceType"), target.deviceType}});
    });
    post(QStringLiteral("/app/api/korvi/v1/deviceOnlineStatus"), Signing::Query, [this](const HttpRequest &request) {
        const auto body = jsonBody(request);
        if (!body || body->value(QStringLiteral("device_list")).typeId() != QMetaType::QVariantList)
            return badParameter(QStringLiteral("device_list"));
        const Box target = box();
        QVariantList states;
        // An entry may be an object with a "deviceId" or the bare id. The answer keeps the order
        // and any duplicates, and an id other than the box's gets status 0: with box "d1" at
        // status 1, the list ["d1", "d2"] gives 1 and 0.
        for (const QVariant &entry : body->value(QStringLiteral("device_list")).toList()) {
            const QString id = entry.typeId() == QMetaType::QVariantMap
                ? entry.toMap().value(QStringLiteral("deviceId")).toString()
                : entry.toString();
            states.append(QVariantMap{{QStringLiteral("deviceId"), id},
                                      {QStringLiteral("status"), id == target.deviceId ? target.status : 0}});
        }
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("devices"), states}});
    });
    post(QStringLiteral("/app/api/korvi/v2/accountBindList"), Signing::Query,
         withAccount([this](const HttpRequest &, const QVariantMap &) {
             // An empty device id stands for no box and gives an empty list, not an error.
             const QVariantList devices = box().deviceId.isEmpty() ? QVariantList() : QVariantList{boxEntry()};
             return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("devices"), devices}});
         }));
    post(QStringLiteral("/app/api/korvi/v2/accountIsBind"), Signing::Query,
         withAccount([this](const HttpRequest &, const QVariantMap &body) { return accountIsBind(body, true); }));
    post(QStringLiteral("/app/api/korvi/v3/accountIsBind"), Signing::Query,
         withAccount([this](const HttpRequest &, const QVariantMap &body) { return accountIsBind(body, false); }));
    post(QStringLiteral("/app/api/korvi/v3/devBindList"), Signing::Query,
         withAccount([this](const HttpRequest &, const QVariantMap &body) {
             const Box target = box();
             // The second test matters when no box is set: an empty id in the request would
             // otherwise equal the box's empty one.
             if (text(body, QStringLiteral("deviceId")) != target.deviceId || target.deviceId.isEmpty())
                 return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
             const Account owner = account();
             const QVariantList accounts{QVariantMap{{QStringLiteral("userId"), owner.userId},
                                                     {QStringLiteral("phone"), owner.phone},
                                                     {QStringLiteral("nickName"), owner.nickName}}};
             return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("accounts"), accounts}});
         }));
    post(QStringLiteral("/app/api/korvi/v3/devAccessToken"), Signing::Query,
         withAccount([this](const HttpRequest &, const QVariantMap &body) {
             const Box target = box();
             if (text(body, QStringLiteral("client_unique_key")).isEmpty())
                 return badParameter(QStringLiteral("client_unique_key"));
             // The device type has to match as well, unlike in accountIsBind(), which only wants
             // it to be text.
             if (text(body, QStringLiteral("deviceId")) != target.deviceId || target.deviceId.isEmpty()
                 || text(body, QStringLiteral("deviceType")) != target.deviceType)
                 return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
             // The source token is a 64-bit integer and goes as a JSON integer, whatever its size.
             QJsonObject data{{QStringLiteral("kid"), QJsonValue(target.kid)}};
             // This repeats the layout of SimCloud::answer(), so a change to the code, msg and
             // data members there has to be made here too.
             QJsonObject object{{QStringLiteral("code"), 0}, {QStringLiteral("msg"), QStringLiteral("success")},
                                {QStringLiteral("data"), data}};
             return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
         }));
}

// Replaces the whole account, including a nickname or picture address that updateUserInfo() stored
// before.
void SimCloudAccount::setAccount(const Account &account)
{
    QMutexLocker locker(&m_mutex);
    m_account = account;
}

SimCloudAccount::Account SimCloudAccount::account() const
{
    QMutexLocker locker(&m_mutex);
    return m_account;
}

// A box with an empty deviceId counts as no box in the binding calls.
void SimCloudAccount::setBox(const Box &box)
{
    QMutexLocker locker(&m_mutex);
    m_box = box;
}

SimCloudAccount::Box SimCloudAccount::box() const
{
    QMutexLocker locker(&m_mutex);
    return m_box;
}

void SimCloudAccount::addServiceToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_serviceTokens.insert(token);
}

// Tokens added here are accepted by getAccessToken just like those from issueTokens(), which go
// into the same set.
void SimCloudAccount::addRefreshToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_refreshTokens.insert(token);
}

// Give the cookies as bare name=value pairs, since withCookies() adds the path. The last in the
// list is the one updateUserPhone() asks for, so the order matters.
void SimCloudAccount::setAnswerCookies(const QList<QByteArray> &cookies)
{
    QMutexLocker locker(&m_mutex);
    m_cookies = cookies;
}

// Set by both ways of getting an access token, the service token and the refresh token; empty
// before the first.
QString SimCloudAccount::lastAccessToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastAccess;
}

QString SimCloudAccount::lastRefreshToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastRefresh;
}

QByteArray SimCloudAccount::lastAvatar() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastAvatar;
}

// Each cookie gets a Set-Cookie header of its own, as HTTP clients do not split a joined one
// reliably. Takes the mutex, so it must not be called with it held.
HttpResponse SimCloudAccount::withCookies(HttpResponse response) const
{
    QMutexLocker locker(&m_mutex);
    for (const QByteArray &cookie : m_cookies)
        response.headers.append({"Set-Cookie", cookie + "; Path=/"});
    return response;
}

// Makes an access token and a refresh token under one serial, such as "ak-4-…" and "rt-4-…".
// SimCloud's mutex is taken while this one is held, so code holding that one must not call in
// here. The user id is read from m_account directly, because account() would lock again.
HttpResponse SimCloudAccount::issueTokens()
{
    QMutexLocker locker(&m_mutex);
    m_lastAccess = freshToken("ak", ++m_issued);
    m_lastRefresh = freshToken("rt", m_issued);
    m_refreshTokens.insert(m_lastRefresh);
    m_cloud.addAccessToken(m_lastAccess);
    return SimCloud::answer(0, QStringLiteral("success"),
                            QVariantMap{{QStringLiteral("token"), m_lastAccess},
                                        {QStringLiteral("refreshToken"), m_lastRefresh},
                                        {QStringLiteral("userId"), m_account.userId}});
}

HttpResponse SimCloudAccount::userInfo(const QVariantMap &body) const
{
    const Account owner = account();
    // The user id is optional, but one that is given must be the account's.
    if (body.contains(QStringLiteral("userId")) && text(body, QStringLiteral("userId")) != owner.userId)
        return badParameter(QStringLiteral("userId"));
    return SimCloud::answer(0, QStringLiteral("success"),
                            QVariantMap{{QStringLiteral("userId"), owner.userId},
                                        {QStringLiteral("phone"), owner.phone},
                                        {QStringLiteral("area"), owner.area},
                                        {QStringLiteral("nickName"), owner.nickName},
                                        {QStringLiteral("userImage"), owner.userImage}});
}

// Goes through the whole body before changing anything, so a refused request leaves the account as
// it was. Keys that are absent keep their stored values.
HttpResponse SimCloudAccount::updateUserInfo(const QVariantMap &body)
{
    for (const QString &key : body.keys()) {
        // The picture's key is matched literally, here and where it is stored below, so both
        // places must be changed together; userInfo() returns the value as "userImage".
        if (key != QLatin1String("ak") && key != QLatin1String("nickname") && key != QLatin1String("uesrImage"))
            return badParameter(key);
        if (!isText(body, key))
            return badParameter(key);
    }
    QMutexLocker locker(&m_mutex);
    if (body.contains(QStringLiteral("nickname")))
        m_account.nickName = text(body, QStringLiteral("nickname"));
    if (body.contains(QStringLiteral("uesrImage")))
        m_account.userImage = text(body, QStringLiteral("uesrImage"));
    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
}

HttpResponse SimCloudAccount::uploadImage(const HttpRequest &request)
{
    if (!m_cloud.isAccessToken(request.query().queryItemValue(QStringLiteral("ak"), QUrl::FullyDecoded)))
        return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
    QString why;
    const QByteArray picture = jpegPart(request, &why);
    if (picture.isEmpty())
        return badParameter(why);
    // Only the newest picture is kept. Its address takes the next number of the counter the tokens
    // use, so after serial 4 it ends in "/avatar/5.jpg" and numbers may skip. The account's
    // picture address stays as it is until updateUserInfo() sets one.
    QMutexLocker locker(&m_mutex);
    m_lastAvatar = picture;
    const QString address = m_cloud.http().baseUrl() + QStringLiteral("/avatar/") + QString::number(++m_issued)
        + QStringLiteral(".jpg");
    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("avatar"), address}});
}

// Checks the session, the area, the phone and the code in that order, so the first failure decides
// the answer. It is const and leaves the stored phone number unchanged.
HttpResponse SimCloudAccount::updateUserPhone(const HttpRequest &request, const QVariantMap &body) const
{
    QByteArray expected;
    Account owner;
    {
        // Cookie and account are copied under one lock, so they belong together, and the checks
        // then run without it.
        QMutexLocker locker(&m_mutex);
        expected = m_cookies.isEmpty() ? QByteArray() : m_cookies.constLast();
        owner = m_account;
    }
    // The code was sent in the session the cookie names.
    if (expected.isEmpty() || request.header("Cookie") != expected)
        return SimCloud::answer(kErrorCookie, QStringLiteral("session cookie missing"));
    const QString area = text(body, QStringLiteral("area"));
    // "86" passes and "+86" does not; an empty area passes, since the loop has nothing to look at.
    for (const QChar c : area) {
        if (!c.isDigit())
            return badParameter(QStringLiteral("area"));
    }
    if (text(body, QStringLiteral("phone")).isEmpty())
        return badParameter(QStringLiteral("phone"));
    if (text(body, QStringLiteral("verifyCode")) != owner.verifyCode)
        return SimCloud::answer(kErrorVerifyCode, QStringLiteral("verify code wrong"));
    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
}

// Serves both versions of the call, which share the three text parameters and differ in the rest:
// version 2 wants the userName "admin" and no bindType, version 3 a numeric bindType.
HttpResponse SimCloudAccount::accountIsBind(const QVariantMap &body, bool version2) const
{
    for (const QString &key : {QStringLiteral("userId"), QStringLiteral("deviceId"), QStringLiteral("deviceType")}) {
        if (!isText(body, key))
            return badParameter(key);
    }
    if (version2 && (text(body, QStringLiteral("userName")) != QLatin1String("admin") || body.contains(QStringLiteral("bindType"))))
        return badParameter(QStringLiteral("userName"));
    if (!version2) {
        // Several types are allowed because a JSON number may arrive as an integer or a double;
        // the text "1" is refused. The value itself is not looked at.
        const QMetaType::Type type = static_cast<QMetaType::Type>(body.value(QStringLiteral("bindType")).typeId());
        if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::Double)
            return badParameter(QStringLiteral("bindType"));
    }
    const Box target = box();
    // A wrong device, a wrong user and no box at all get the same answer.
    if (text(body, QStringLiteral("deviceId")) != target.deviceId || target.deviceId.isEmpty()
        || text(body, QStringLiteral("userId")) != account().userId)
        return SimCloud::answer(kUnbound, QStringLiteral("not bound"));
    // The bind state travels as the answer's "code" itself, so a code other than 0 here need not
    // mean an error.
    return SimCloud::answer(target.bindCode, QStringLiteral("bind status"));
}

// Reads the box through box(), which locks, so the caller must not hold the mutex.
QVariantMap SimCloudAccount::boxEntry() const
{
    const Box target = box();
    return {{QStringLiteral("deviceId"), target.deviceId},   {QStringLiteral("status"), target.status},
            {QStringLiteral("bc"), target.bc},               {QStringLiteral("deviceName"), target.deviceName},
            {QStringLiteral("deviceType"), target.deviceType}, {QStringLiteral("mac"), target.mac},
            {QStringLiteral("uuid"), target.uuid},           {QStringLiteral("deviceNickName"), target.deviceNickName}};
}

} // namespace kv::sim
