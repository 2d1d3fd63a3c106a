/*
 * Runs the simulated cloud on one HTTP server: signed service routes, plus a gateway that passes
 * calls on to attached boxes. Services register handlers through route(), which checks the
 * signature before the handler runs; the gateway and the function list go straight onto the server
 * and check an access token instead, then find their box by device id and run one of its
 * callbacks. Credentials, tokens and boxes sit behind one mutex and are copied out under it, so
 * signature checks and box callbacks run with the mutex free.
 */
#include "sim/cloud/SimCloud.h"

#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudBinding.h"
#include "sim/cloud/SimCloudMessages.h"
#include "sim/cloud/SimCloudServices.h"
#include "sim/cloud/SimCloudSignIn.h"
#include "sim/cloud/SimCloudThirdParty.h"
#include "sim/cloud/SimCloudTransfer.h"
#include "sim/common/SimSigning.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

namespace kv::sim {

namespace {

// Serves both as the route pattern and as the length gateway() cuts off the path, so the two
// cannot drift apart.
const QString kGatewayPrefix = QStringLiteral("/gateway/api");

using QueryItem = SimSigning::QueryItem;

// Lets a check note its reason and return false in one statement; a null `reason` is fine, as the
// public checks default to it.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

// The services come last because they get *this and may call route() while being built, as the
// account service does.
SimCloud::SimCloud()
{
    m_http.route({}, kGatewayPrefix + u'*', [this](const HttpRequest &request) { return gateway(request); });
    m_http.route("POST", QStringLiteral("/app/api/korvi/v3/devFunc"),
                 [this](const HttpRequest &request) { return deviceFunctions(request); });
    m_account = std::make_unique<SimCloudAccount>(*this);
    m_signIn = std::make_unique<SimCloudSignIn>(*this);
    m_binding = std::make_unique<SimCloudBinding>(*this);
    m_services = std::make_unique<SimCloudServices>(*this);
    m_messages = std::make_unique<SimCloudMessages>(*this);
    m_thirdParty = std::make_unique<SimCloudThirdParty>(*this);
    m_transfer = std::make_unique<SimCloudTransfer>(*this);
}

// Members go in reverse order of declaration, so without this stop the services would be destroyed
// while m_http could still call their handlers.
SimCloud::~SimCloud()
{
    m_http.stop(); // no handler may run into the services as they go
}

bool SimCloud::start(const QHostAddress &address, quint16 port)
{
    return m_http.start(address, port);
}

void SimCloud::stop()
{
    m_http.stop();
}

void SimCloud::setCredentials(const Credentials &credentials)
{
    QMutexLocker locker(&m_mutex);
    m_credentials = credentials;
}

// Returns a copy, so one check works with an id, key and prefix that belong together even if
// setCredentials() runs meanwhile.
SimCloud::Credentials SimCloud::credentials() const
{
    QMutexLocker locker(&m_mutex);
    return m_credentials;
}

void SimCloud::addAccessToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_accessTokens.insert(token);
}

void SimCloud::removeAccessToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_accessTokens.remove(token);
}

// An empty token is refused even if one was added, so a request whose token reads as empty cannot
// pass.
bool SimCloud::isAccessToken(const QString &token) const
{
    QMutexLocker locker(&m_mutex);
    return !token.isEmpty() && m_accessTokens.contains(token);
}

void SimCloud::attachBox(const QString &deviceId, GatewayBox box)
{
    QMutexLocker locker(&m_mutex);
    m_boxes.insert(deviceId, std::move(box));
}

void SimCloud::detachBox(const QString &deviceId)
{
    QMutexLocker locker(&m_mutex);
    m_boxes.remove(deviceId);
}

// Hands out a copy of the callbacks: a call under way survives detachBox(), and a callback may use
// the cloud again without meeting a held mutex.
std::optional<SimCloud::GatewayBox> SimCloud::box(const QString &deviceId) const
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_boxes.constFind(deviceId);
    if (it == m_boxes.constEnd())
        return std::nullopt;
    return *it;
}

// An invalid `data` leaves the member out, while an empty QVariantMap is valid and is written as
// "data":{}.
HttpResponse SimCloud::answer(int code, const QString &message, const QVariant &data)
{
    QJsonObject object;
    object.insert(QStringLiteral("code"), code);
    object.insert(QStringLiteral("msg"), message);
    if (data.isValid())
        object.insert(QStringLiteral("data"), QJsonValue::fromVariant(data));
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void SimCloud::route(const QByteArray &method, const QString &path, Signing signing, SimHttpServer::Handler handler)
{
    m_http.route(method, path, [this, signing, handler = std::move(handler)](const HttpRequest &request) {
        QString reason;
        const bool ok = signing == Signing::None                                 ? true
                        : signing == Signing::Query ? verifyQuerySignature(request, &reason)
                                                    : verifyHeaderSignature(request, &reason);
        // A refusal is still a normal JSON answer, with the cause in "msg"; the counter is atomic
        // because m_mutex is not held here.
        if (!ok) {
            ++m_rejected;
            return answer(kErrorSignature, QStringLiteral("signature rejected: ") + reason);
        }
        return handler(request);
    });
}

bool SimCloud::verifyQuerySignature(const HttpRequest &request, QString *reason) const
{
    const Credentials app = credentials();
    if (app.appId.isEmpty() || app.appKey.isEmpty())
        return fail(reason, QStringLiteral("the cloud knows no application"));
    return SimSigning::verifyQuerySigned(request, app.appId, app.appKey, reason);
}

bool SimCloud::verifyHeaderSignature(const HttpRequest &request, QString *reason) const
{
    const Credentials app = credentials();
    if (app.appId.isEmpty() || app.appKey.isEmpty())
        return fail(reason, QStringLiteral("the cloud knows no application"));
    const QList<QueryItem> items = SimSigning::queryItems(request.rawQuery);
    if (SimSigning::itemValue(items, QStringLiteral("appId")) != app.appId)
        return fail(reason, QStringLiteral("unknown application"));
    bool ok = false;
    const QString timestampText = SimSigning::itemValue(items, QStringLiteral("timestamp"));
    const qint64 timestamp = timestampText.toLongLong(&ok);
    // The text must be the number's own plain form: "007" parses to 7, prints as "7" and is
    // refused.
    if (!ok || timestampText != QString::number(timestamp))
        return fail(reason, QStringLiteral("no timestamp"));
    // The round count is (timestamp mod 99) + 1: 1000 gives 11, but -50 would give -49, as % keeps
    // the sign in C++.
    if (timestamp < 0)
        return fail(reason, QStringLiteral("a timestamp before 1970"));
    const QByteArray signature = request.header("X-API-SIGN");
    if (signature.isEmpty())
        return fail(reason, QStringLiteral("no signature"));

    // The body is taken as the bytes that arrived.
    const QByteArray expected = SimSigning::headerSignature(app.signPrefix, request.body, app.appKey, timestamp);
    if (!SimSigning::sameBytes(expected, signature))
        return fail(reason, QStringLiteral("the signature does not match"));
    return true;
}

HttpResponse SimCloud::gateway(const HttpRequest &request) const
{
    const QList<QueryItem> items = SimSigning::queryItems(request.rawQuery);
    if (!isAccessToken(SimSigning::itemValue(items, QStringLiteral("accessToken"))))
        return answer(kErrorAccessToken, QStringLiteral("access token invalid"));
    const auto target = box(SimSigning::itemValue(items, QStringLiteral("deviceId")));
    if (!target || !target->rest)
        return answer(kErrorNoSuchDevice, QStringLiteral("device offline"));

    // The box sees the call as it would on its own interface: the operation path and the
    // rest of the query, the same headers and body.
    HttpRequest forwarded = request;
    // "/gateway/api/v1/list" becomes "/v1/list".
    const QString operation = request.path.mid(kGatewayPrefix.size());
    QStringList rest;
    // The raw items keep the client's own encoding and order: "accessToken=t&a=%20&deviceId=d&b=1"
    // becomes "a=%20&b=1".
    for (const QueryItem &item : items) {
        if (item.name != QLatin1String("accessToken") && item.name != QLatin1String("deviceId"))
            rest.append(item.raw);
    }
    forwarded.path = operation;
    forwarded.rawQuery = rest.join(u'&');
    // Only the path is encoded here, with its slashes kept; the query is still in raw form, and
    // "?" appears only if items remain.
    forwarded.target = QString::fromUtf8(QUrl::toPercentEncoding(operation, "/"))
        + (rest.isEmpty() ? QString() : u'?' + forwarded.rawQuery);
    return target->rest(operation, forwarded);
}

// The token comes from the query but the device id from the JSON body; a body that is no JSON
// object gives an empty id, which is looked up like any other.
HttpResponse SimCloud::deviceFunctions(const HttpRequest &request) const
{
    if (!isAccessToken(SimSigning::itemValue(SimSigning::queryItems(request.rawQuery), QStringLiteral("accessToken"))))
        return answer(kErrorAccessToken, QStringLiteral("access token invalid"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const auto target = box(body.value(QStringLiteral("deviceId")).toString());
    if (!target || !target->functionList)
        return answer(kErrorNoSuchDevice, QStringLiteral("no such device"));
    return answer(0, QStringLiteral("success"), target->functionList());
}

} // namespace kv::sim
