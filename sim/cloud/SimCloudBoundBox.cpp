/*
 * Joins a further box to a cloud whose services already answer for the account's first one.
 * Starting it runs the box, attaches it to the gateway under its device id and then wraps the
 * binding service's handlers. Each wrapper calls the handler it found in place and reads the code
 * of that answer: the bound list gains an entry, and the other calls are answered for this box
 * only where the earlier handler did not know it. The wrappers therefore depend on the exact codes
 * the earlier handlers give for an unknown box.
 */
#include "sim/cloud/SimCloudBoundBox.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv::sim {

using namespace cloudrequest;

namespace {

// The code of a cloud answer; -1 when it is no JSON object with one.
int answerCode(const HttpResponse &response)
{
    const QJsonObject object = QJsonDocument::fromJson(response.body).object();
    // A "code" that is not a number also gives -1, so it can't be mistaken for the success code 0.
    return object.contains(QStringLiteral("code")) ? object.value(QStringLiteral("code")).toInt(-1) : -1;
}

} // namespace

// The box holds its source token as decimal text while the record holds a number: a kid of 42
// becomes "42". Both come from the same record, so the token handed out by "devAccessToken" is the
// one the box was given.
SimCloudBoundBox::SimCloudBoundBox(SimCloud &cloud, const QString &storageRoot, const SimCloudAccount::Box &record)
    : m_cloud(cloud)
    , m_box(storageRoot)
    , m_record(record)
{
    m_box.setDeviceId(record.deviceId);
    m_box.setSourceToken(QString::number(record.kid));
}

SimCloudBoundBox::~SimCloudBoundBox()
{
    stop();
}

bool SimCloudBoundBox::start(const QHostAddress &address)
{
    // A box that fails to start leaves the gateway and the routes untouched.
    if (!m_box.start(address))
        return false;
    // The identity is read, changed in its address only and written back, so its other fields,
    // such as the device id, are kept.
    auto identity = m_box.state()->identity();
    identity.ip = address.toString();
    m_box.state()->setIdentity(identity);
    SimCloud::GatewayBox gateway;
    gateway.rest = [this](const QString &operation, const HttpRequest &request) {
        return m_box.handleRest(operation, request);
    };
    gateway.functionList = [this] { return m_box.functionList(); };
    m_cloud.attachBox(m_record.deviceId, std::move(gateway));
    m_attached = true;
    // Wrapping needs the cloud's own handlers to be registered by now, as wrapRoutes() skips a
    // path that has none.
    wrapRoutes();
    return true;
}

void SimCloudBoundBox::stop()
{
    // Detaching comes before the box stops, so the gateway no longer forwards to it while it shuts
    // down. The flag keeps a second stop(), such as the destructor's, or one after a failed start,
    // from detaching again.
    if (m_attached)
        m_cloud.detachBox(m_record.deviceId);
    m_attached = false;
    m_box.stop();
}

void SimCloudBoundBox::wrapRoutes()
{
    SimHttpServer &http = m_cloud.http();
    const SimCloudAccount::Box record = m_record;
    const auto isThisBox = [record](const HttpRequest &request) {
        const auto body = jsonObject(request);
        return body && text(*body, QStringLiteral("deviceId")) == record.deviceId;
    };
    const auto wrap = [&http](const QString &path, auto handler) {
        // The handler is fetched before the new one is registered; looked up at request time, it
        // would be the wrapper itself and call itself without end. With several further boxes,
        // each wraps the one before, so a request passes through all of them.
        const SimHttpServer::Handler first = http.handlerFor("POST", path);
        if (!first)
            return;
        http.route("POST", path, [first, handler](const HttpRequest &request) { return handler(first, request); });
    };

    // The bound list names both boxes.
    wrap(QStringLiteral("/app/api/korvi/v2/accountBindList"), [record](const SimHttpServer::Handler &first,
                                                                        const HttpRequest &request) {
        HttpResponse response = first(request);
        QJsonObject object = QJsonDocument::fromJson(response.body).object();
        // A refused request keeps its answer as it is, without this box's entry.
        if (object.value(QStringLiteral("code")).toInt(-1) != 0)
            return response;
        QJsonObject data = object.value(QStringLiteral("data")).toObject();
        QJsonArray devices = data.value(QStringLiteral("devices")).toArray();
        devices.append(QJsonObject{{QStringLiteral("deviceId"), record.deviceId},
                                   {QStringLiteral("status"), record.status},
                                   {QStringLiteral("bc"), record.bc},
                                   {QStringLiteral("deviceName"), record.deviceName},
                                   {QStringLiteral("deviceType"), record.deviceType},
                                   {QStringLiteral("mac"), record.mac},
                                   {QStringLiteral("uuid"), record.uuid},
                                   {QStringLiteral("deviceNickName"), record.deviceNickName}});
        // QJsonObject hands out copies, so the longer array has to be put back into "data", and
        // "data" into the answer, before the body is written again.
        data.insert(QStringLiteral("devices"), devices);
        object.insert(QStringLiteral("data"), data);
        response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        return response;
    });

    // Bind status: the first route answers "not bound" for any box but its own once the
    // request is otherwise good; for this box with the account's user it is this box's code.
    const auto bindStatus = [this, record, isThisBox](const SimHttpServer::Handler &first, const HttpRequest &request) {
        HttpResponse response = first(request);
        const auto body = jsonObject(request);
        // An answer other than "not bound" stands, as does one for another user or device type.
        // For a good request the 28009 of the earlier handler is replaced by the record's
        // bindCode, which is 28011 by default.
        if (!isThisBox(request) || answerCode(response) != SimCloudAccount::kUnbound || !body
            || text(*body, QStringLiteral("userId")) != m_cloud.account().account().userId
            || text(*body, QStringLiteral("deviceType")) != record.deviceType)
            return response;
        return SimCloud::answer(record.bindCode, QStringLiteral("bind status"));
    };
    wrap(QStringLiteral("/app/api/korvi/v2/accountIsBind"), bindStatus);
    wrap(QStringLiteral("/app/api/korvi/v3/accountIsBind"), bindStatus);

    // The device token: this box's source token.
    wrap(QStringLiteral("/app/api/korvi/v3/devAccessToken"), [record, isThisBox](const SimHttpServer::Handler &first,
                                                                                 const HttpRequest &request) {
        HttpResponse response = first(request);
        const auto body = jsonObject(request);
        // Only the unknown-box refusal is replaced; a bad token or parameter has another code and
        // is passed on.
        if (!isThisBox(request) || answerCode(response) != SimCloud::kErrorNoSuchDevice || !body
            || text(*body, QStringLiteral("deviceType")) != record.deviceType)
            return response;
        // The kid goes out as a JSON number, not as the text the box itself holds.
        const QJsonObject object{{QStringLiteral("code"), 0}, {QStringLiteral("msg"), QStringLiteral("success")},
                                 {QStringLiteral("data"), QJsonObject{{QStringLiteral("kid"), QJsonValue(record.kid)}}}};
        return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
    });

    // Online state: the first route answers offline for boxes it does not know.
    wrap(QStringLiteral("/app/api/korvi/v3/devOnlineStatus"), [record, isThisBox](const SimHttpServer::Handler &first,
                                                                                  const HttpRequest &request) {
        HttpResponse response = first(request);
        // Here an unknown box is a success with "online" 0, so the wrapper looks for code 0 and
        // not for an error.
        if (!isThisBox(request) || answerCode(response) != 0)
            return response;
        // The state comes from the record given at construction: status 1 is online, and every
        // other value is offline.
        return SimCloud::answer(0, QStringLiteral("success"),
                                QVariantMap{{QStringLiteral("online"), record.status == 1 ? 1 : 0}});
    });

    // Disk status, from this box's own state.
    wrap(QStringLiteral("/app/api/korvi/v3/devStatus"), [this, isThisBox](const SimHttpServer::Handler &first,
                                                                          const HttpRequest &request) {
        HttpResponse response = first(request);
        if (!isThisBox(request) || answerCode(response) != SimCloud::kErrorNoSuchDevice)
            return response;
        // The disk status is read from the running box at each request, unlike the values copied
        // from the record.
        return SimCloud::answer(0, QStringLiteral("success"),
                                QVariantMap{{QStringLiteral("disk_status"),
                                             QVariantMap{{QStringLiteral("status"), m_box.state()->status()}}}});
    });
}

} // namespace kv::sim
