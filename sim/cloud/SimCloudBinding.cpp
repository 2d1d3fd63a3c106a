/*
 * Answers the cloud's binding calls for the one box the account holds, and remembers their
 * outcome. The constructor registers the routes through two helpers: one for account calls, which
 * share the body, access token and device checks, and one for look-ups, which take a single key.
 * Both fetch the box from the account service on each request, so a box set later is seen at once.
 * Bindings, invitations and the operator device id are kept here under the mutex, while the
 * nickname is written back into the account's box. The handlers hold this object's address, so it
 * must outlive the requests they serve.
 */
#include "sim/cloud/SimCloudBinding.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudRequests.h"

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using namespace cloudrequest;

// The data of a look-up answer. It leaves out the binding code, tunnel identifier and source
// token, since the look-ups name no account.
QVariantMap boxRecord(const SimCloudAccount::Box &box)
{
    return {{QStringLiteral("deviceId"), box.deviceId},
            {QStringLiteral("deviceType"), box.deviceType},
            {QStringLiteral("deviceName"), box.deviceName},
            {QStringLiteral("mac"), box.mac}};
}

} // namespace

SimCloudBinding::SimCloudBinding(SimCloud &cloud)
    : m_cloud(cloud)
{
    // Account calls: every named key a text, "ak" an access token the cloud gave out, and
    // "deviceId" the simulated box.
    const auto accountCall = [this](const QString &path, std::initializer_list<const char *> keys, auto handler) {
        // The keys are copied because the array behind an initializer_list is gone once the
        // registering call returns, while the handler runs later. The pointers themselves stay
        // valid, as they point to string literals.
        const QList<const char *> required(keys);
        m_cloud.route("POST", path, Signing::Query, [this, required, handler](const HttpRequest &request) -> HttpResponse {
            const auto body = jsonObject(request);
            if (!body)
                return badParameter(QStringLiteral("the body is not a JSON object"));
            for (const char *key : required) {
                if (!isText(*body, QString::fromLatin1(key)))
                    return badParameter(QString::fromLatin1(key));
            }
            // The order of the checks decides the error: a missing key is reported before a bad
            // token, and a bad token before a wrong device.
            if (!m_cloud.isAccessToken(text(*body, QStringLiteral("ak"))))
                return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
            const SimCloudAccount::Box box = m_cloud.account().box();
            // An account without a box is refused here; otherwise an empty "deviceId" in the
            // request would equal the empty stored one.
            if (box.deviceId.isEmpty() || text(*body, QStringLiteral("deviceId")) != box.deviceId)
                return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
            return handler(*body, box);
        });
    };
    const auto bind = [this](int version) {
        return [this, version](const QJsonObject &, const SimCloudAccount::Box &box) {
            QMutexLocker locker(&m_mutex);
            // Inserting replaces an earlier entry, so binding by v3 and then by v1 leaves version
            // 1. The account's own box record, with its bindCode, is not changed.
            m_bound.insert(box.deviceId, version);
            return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
        };
    };
    accountCall(QStringLiteral("/app/api/korvi/v3/accountBind"), {"ak", "deviceId", "deviceType"}, bind(3));
    accountCall(QStringLiteral("/app/api/korvi/v1/accountBind"), {"ak", "deviceId", "deviceType"}, bind(1));
    accountCall(QStringLiteral("/app/api/korvi/v3/accountUnBind"), {"ak", "deviceId"},
                [this](const QJsonObject &, const SimCloudAccount::Box &box) {
                    QMutexLocker locker(&m_mutex);
                    // remove() reports whether an entry was there, so a second unbind in a row
                    // answers kUnbound.
                    if (!m_bound.remove(box.deviceId))
                        return SimCloud::answer(SimCloudAccount::kUnbound, QStringLiteral("not bound"));
                    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
                });
    accountCall(QStringLiteral("/app/api/korvi/v3/submitInviteBindMsg"), {"ak", "deviceId", "deviceType", "userName"},
                [this](const QJsonObject &body, const SimCloudAccount::Box &) {
                    if (text(body, QStringLiteral("userName")).isEmpty())
                        return badParameter(QStringLiteral("userName"));
                    QMutexLocker locker(&m_mutex);
                    // Repeated invitations of the same user are all kept, in the order they came.
                    m_invitations.append(text(body, QStringLiteral("userName")));
                    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
                });
    accountCall(QStringLiteral("/app/api/korvi/v3/updateDeviceNickName"),
                {"ak", "deviceId", "deviceType", "deviceNickName"},
                [this](const QJsonObject &body, SimCloudAccount::Box box) {
                    // The handler takes the box by value so that it can change the nickname and
                    // hand the whole record back to the account.
                    box.deviceNickName = text(body, QStringLiteral("deviceNickName"));
                    m_cloud.account().setBox(box);
                    return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
                });
    accountCall(QStringLiteral("/app/api/korvi/v3/getDeviceNickName"), {"ak", "deviceId", "deviceType"},
                [](const QJsonObject &, const SimCloudAccount::Box &box) {
                    return SimCloud::answer(0, QStringLiteral("success"),
                                            QVariantMap{{QStringLiteral("deviceNickName"), box.deviceNickName}});
                });

    const auto lookUp = [this](const QString &path, const QString &key, auto matches) {
        m_cloud.route("POST", path, Signing::Header, [this, key, matches](const HttpRequest &request) {
            const auto body = jsonObject(request);
            // The key must be the only one in the body; one extra key is refused as a bad
            // parameter.
            if (!body || body->size() != 1 || text(*body, key).isEmpty())
                return badParameter(key);
            const SimCloudAccount::Box box = m_cloud.account().box();
            if (box.deviceId.isEmpty() || !matches(text(*body, key), box))
                return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
            return SimCloud::answer(0, QStringLiteral("success"), boxRecord(box));
        });
    };
    lookUp(QStringLiteral("/app/api/korvi/v1/getDeviceInfoByMac"), QStringLiteral("mac"),
           [](const QString &mac, const SimCloudAccount::Box &box) { return mac == box.mac; });
    lookUp(QStringLiteral("/app/api/korvi/v1/getDeviceInfoByDvid"), QStringLiteral("dvid"),
           [this](const QString &dvid, const SimCloudAccount::Box &) {
               QMutexLocker locker(&m_mutex);
               // Until setDvid() gives an id, this look-up matches no request.
               return !m_dvid.isEmpty() && dvid == m_dvid;
           });
}

void SimCloudBinding::setDvid(const QString &dvid)
{
    QMutexLocker locker(&m_mutex);
    m_dvid = dvid;
}

int SimCloudBinding::boundVersion(const QString &deviceId) const
{
    QMutexLocker locker(&m_mutex);
    // A box without an entry yields the hash's default value for int, which is the 0 that means
    // not bound.
    return m_bound.value(deviceId);
}

QStringList SimCloudBinding::invitations() const
{
    QMutexLocker locker(&m_mutex);
    return m_invitations;
}

} // namespace kv::sim
