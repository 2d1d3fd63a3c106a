/*
 * Registers five routes on the cloud that tell a client program about policy, version checking and
 * error codes, and count one kind of notice. The handlers read and change the object's own
 * members, while the public methods set the answers beforehand or read the count afterwards. Both
 * sides take the same mutex, since requests may arrive while a setter runs. The closures hold a
 * plain pointer to this object, so it must live as long as the cloud can still call its routes.
 */
#include "sim/cloud/SimCloudServices.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudRequests.h"

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using namespace cloudrequest;

} // namespace

SimCloudServices::SimCloudServices(SimCloud &cloud)
    : m_cloud(cloud)
{
    // The answer is constant, so this handler needs neither the object nor the lock.
    m_cloud.route("GET", QStringLiteral("/user/other/v1/policy"), Signing::None, [](const HttpRequest &) {
        return SimCloud::answer(0, QStringLiteral("success"),
                                QVariantMap{{QStringLiteral("policyUrl"), QStringLiteral("https://policy.invalid/")}});
    });
    m_cloud.route("POST", QStringLiteral("/user/v1/versionIsCheking"), Signing::None, [this](const HttpRequest &request) {
        const auto body = jsonObject(request);
        // The body must be exactly a text "version" and "platform" 1, as in
        // {"version":"2.0","platform":1}; the size test refuses any further member. The null test
        // has to come first, because the rest dereferences the body.
        if (!body || !isText(*body, QStringLiteral("version")) || !isInteger(*body, QStringLiteral("platform"))
            || integer(*body, QStringLiteral("platform")) != 1 || body->size() != 2)
            return badParameter(QStringLiteral("version or platform"));
        QMutexLocker locker(&m_mutex);
        // An empty m_checkingVersion means that no version is being checked. Without that test, a
        // client sending an empty version would be told true.
        const bool checking = !m_checkingVersion.isEmpty() && text(*body, QStringLiteral("version")) == m_checkingVersion;
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("isChecking"), checking}});
    });
    m_cloud.route("POST", QStringLiteral("/user/other/v1/weimobOffNotify"), Signing::None,
                  [this](const HttpRequest &request) {
                      if (!m_cloud.isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
                          return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
                      const auto body = jsonObject(request);
                      // Accepts the body {"src":2} and nothing else.
                      if (!body || body->size() != 1 || !isInteger(*body, QStringLiteral("src"))
                          || integer(*body, QStringLiteral("src")) != 2)
                          return badParameter(QStringLiteral("src"));
                      QMutexLocker locker(&m_mutex);
                      // Reached after the token and the body have passed, so refused notices are
                      // not counted.
                      ++m_notices;
                      return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
                  });
    // Registered with header signing, so this handler and the next look at neither an access token
    // nor the request itself.
    m_cloud.route("GET", QStringLiteral("/user/other/v1/latestErrCodeVersion"), Signing::Header,
                  [this](const HttpRequest &) {
                      QMutexLocker locker(&m_mutex);
                      QVariantMap data;
                      // An invalid QVariant leaves the key out altogether; the detail route below
                      // puts it in regardless.
                      if (m_errorCodeVersion.isValid())
                          data.insert(QStringLiteral("version"), m_errorCodeVersion);
                      return SimCloud::answer(0, QStringLiteral("success"), data);
                  });
    m_cloud.route("GET", QStringLiteral("/user/other/v1/latestErrCodeDetail"), Signing::Header,
                  [this](const HttpRequest &) {
                      QMutexLocker locker(&m_mutex);
                      return SimCloud::answer(0, QStringLiteral("success"),
                                              QVariantMap{{QStringLiteral("version"), m_errorCodeVersion},
                                                          {QStringLiteral("list"), m_errorCodes}});
                  });
}

// Both values change under one lock, so the detail route cannot pair a new version with old rows.
void SimCloudServices::setErrorCodeTable(const QVariant &version, const QVariantList &rows)
{
    QMutexLocker locker(&m_mutex);
    m_errorCodeVersion = version;
    m_errorCodes = rows;
}

// Holds one version at a time; an empty string switches the check off.
void SimCloudServices::setCheckingVersion(const QString &version)
{
    QMutexLocker locker(&m_mutex);
    m_checkingVersion = version;
}

int SimCloudServices::notices() const
{
    QMutexLocker locker(&m_mutex);
    return m_notices;
}

} // namespace kv::sim
