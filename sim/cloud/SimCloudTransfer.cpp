/*
 * Registers three POST routes on the cloud, all with Signing::None, so the checks seen here are
 * made by the handlers themselves. A download request passes the X-API-SIGN check and then the
 * checks on its JSON body, and gets one address per file; it changes no state. The two identity
 * routes share the lambda identityKey, which turns a body into a table key or a refusal. They then
 * work on m_identities under m_mutex, where one adds an entry and the other removes it, and
 * identities() hands out a copy of that table.
 */
#include "sim/cloud/SimCloudTransfer.h"

#include "sim/cloud/SimCloud.h"
#include "sim/common/SimSigning.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <optional>

namespace kv::sim {

namespace {

// A query value as sent, only its percent-encoding undone.
QString queryValue(const HttpRequest &request, const QString &name)
{
    // Splits before decoding, so an encoded "&" stays inside its value: "appId=x%26y" gives "x&y".
    // A "+" also stays a "+". The first item with the name wins, and a name without "=" gives the
    // same null string as a missing one.
    for (const QString &raw : request.rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = raw.indexOf(u'=');
        const QString key = QUrl::fromPercentEncoding((equals < 0 ? raw : raw.left(equals)).toUtf8());
        if (key == name)
            return equals < 0 ? QString() : QUrl::fromPercentEncoding(raw.mid(equals + 1).toUtf8());
    }
    return {};
}

// The header signature of the download address, keyed by the application in the query.
bool signedForDownload(const SimCloud &cloud, const HttpRequest &request)
{
    const SimCloud::Credentials app = cloud.credentials();
    const QString appId = queryValue(request, QStringLiteral("appId"));
    // An unknown application yields an empty key, so it fails the next test just like one whose
    // key is set but empty.
    const QString key = app.downloadKeys.value(appId);
    if (appId.isEmpty() || key.isEmpty())
        return false;
    bool ok = false;
    const QString timestampText = queryValue(request, QStringLiteral("timestamp"));
    const qint64 timestamp = timestampText.toLongLong(&ok);
    // The signature is computed from the number, not from the text, so only the plain decimal form
    // is let through: "007" parses as 7 but is not written back as "007", and is refused.
    if (!ok || timestamp < 0 || timestampText != QString::number(timestamp))
        return false;
    const QByteArray signature = request.header("X-API-SIGN");
    // Signs the body bytes exactly as received; a body parsed and written out again could differ
    // in spacing or key order and no longer match.
    return !signature.isEmpty()
        && SimSigning::sameBytes(SimSigning::headerSignature(app.signPrefix, request.body, key, timestamp), signature);
}

} // namespace

// The handlers capture this, so the object must stay alive at the same address as long as the
// cloud can call them.
SimCloudTransfer::SimCloudTransfer(SimCloud &cloud)
    : m_cloud(cloud)
{
    using Signing = SimCloud::Signing;
    m_cloud.route("POST", QStringLiteral("/albumh5/api/v1/downloadUrl"), Signing::None, [this](const HttpRequest &request) {
        // Comes before any parsing, so a badly signed request gets the signature error even if its
        // body is malformed too.
        if (!signedForDownload(m_cloud, request))
            return SimCloud::answer(SimCloud::kErrorSignature, QStringLiteral("signature rejected"));
        // Malformed JSON turns into an empty object here and is refused below for its missing
        // shareKey.
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString shareKey = body.value(QStringLiteral("shareKey")).toString();
        const QJsonArray files = body.value(QStringLiteral("files")).toArray();
        if (shareKey.isEmpty() || files.isEmpty())
            return SimCloud::answer(kErrorParameter, QStringLiteral("shareKey and files are required"));
        QVariantList urls;
        // One bad entry refuses the whole request; the addresses built up to then are dropped.
        for (const QJsonValue &file : files) {
            const QString path = file.toObject().value(QStringLiteral("path")).toString();
            const QString name = file.toObject().value(QStringLiteral("name")).toString();
            if (path.isEmpty() || name.isEmpty())
                return SimCloud::answer(kErrorParameter, QStringLiteral("every file needs a path and a name"));
            // The address names the share by a token of its own, never by its key: whoever sees an
            // address (a log, a history) must not learn the key that opens the whole share.
            const QString token = QString::fromLatin1(
                QCryptographicHash::hash(shareKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
            // Slashes in the path are kept, and the path brings the one that follows the token:
            // "/a b.txt" ends the address with "/a%20b.txt".
            const QString url = m_cloud.http().baseUrl() + QStringLiteral("/albumh5/file/") + token
                + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
            urls.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("url"), url}});
        }
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("urls"), urls}});
    });

    // Reads the three fields of a PC-NAS call; a box's token or signature has no place here.
    const auto identityKey = [](const HttpRequest &request, QString *key) -> std::optional<HttpResponse> {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return SimCloud::answer(kErrorParameter, QStringLiteral("the body is not a JSON object"));
        const QJsonObject body = document.object();
        if (body.contains(QStringLiteral("kid")) || body.contains(QStringLiteral("ssig")))
            return SimCloud::answer(kErrorParameter, QStringLiteral("unexpected box fields"));
        QStringList parts;
        // The order of this list fixes both the layout of the key and the index used for deviceId
        // below. The values "pc", "d1" and "mac" become "pc/d1/mac".
        for (const char *field : {"deviceType", "deviceId", "uuidType"}) {
            const QJsonValue value = body.value(QLatin1String(field));
            if (!value.isString())
                return SimCloud::answer(kErrorParameter, QStringLiteral("%1 is required").arg(QLatin1String(field)));
            parts.append(value.toString());
        }
        // Only deviceId must be non-empty; the other two have to be strings but may be empty.
        if (parts[1].isEmpty())
            return SimCloud::answer(kErrorParameter, QStringLiteral("deviceId is required"));
        *key = parts.join(u'/');
        return std::nullopt;
    };
    m_cloud.route("POST", QStringLiteral("/product/device/auth/v1/authDeviceUUIDForPCNAS"), Signing::None,
                  [this, identityKey](const HttpRequest &request) {
                      QString key;
                      if (auto refused = identityKey(request, &key))
                          return *refused;
                      QMutexLocker locker(&m_mutex);
                      // A known device gets its earlier uuid again. The first new one is
                      // "PCNAS000000000000001", the number padded to 15 digits. The lock spans the
                      // test, the insert and the read, so two requests for one new device cannot
                      // each use up a number.
                      if (!m_identities.contains(key))
                          m_identities.insert(key, QStringLiteral("PCNAS%1").arg(m_next++, 15, 10, QLatin1Char('0')));
                      return SimCloud::answer(0, QStringLiteral("success"),
                                              QVariantMap{{QStringLiteral("uuid"), m_identities.value(key)}});
                  });
    m_cloud.route("POST", QStringLiteral("/product/device/auth/v1/recycleDeviceUUIDForPCNAS"), Signing::None,
                  [this, identityKey](const HttpRequest &request) {
                      QString key;
                      if (auto refused = identityKey(request, &key))
                          return *refused;
                      QMutexLocker locker(&m_mutex);
                      // Recycling the same device twice gives kErrorNotGiven the second time.
                      // m_next is not turned back, so a device that asks again after recycling
                      // gets a new uuid.
                      if (!m_identities.remove(key))
                          return SimCloud::answer(kErrorNotGiven, QStringLiteral("no identity for the device"));
                      return SimCloud::answer(0, QStringLiteral("success"));
                  });
}

QHash<QString, QString> SimCloudTransfer::identities() const
{
    QMutexLocker locker(&m_mutex);
    return m_identities;
}

} // namespace kv::sim
