/*
 * Registers two POST handlers on the box, one storing the client information it is sent and one
 * answering a source path with a plug-in address. Each handler checks the method, then the
 * signature, then whatever it needs of the body, and records a call only once all checks have
 * passed. The accessors read those records back under the same mutex.
 */
#include "sim/box/SimBoxThirdParty.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxRequests.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QMutex>
#include <QUrl>

namespace kv::sim {

struct SimBoxThirdParty::Shared
{
    mutable QMutex mutex;
    QVariantMap clientInfo;
    int syncs = 0;
    QStringList switchedPaths;
};

SimBoxThirdParty::SimBoxThirdParty(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    using Request = SimBox::RestRequest;
    // The handlers capture this pointer by value rather than the object itself, so the state lives
    // as long as either holds it.
    const std::shared_ptr<Shared> shared = m_shared;

    box.restRoute(QStringLiteral("/v1/users/user/sync_client_info"), [shared](const Request &request) {
        if (request.http.method != "POST")
            return SimBox::errorAnswer(kErrorMethod, QStringLiteral("POST only"));
        // On the box's own interface the sync is signed; through the gateway it comes unsigned.
        if (auto refusal = boxrequest::signatureRefusal(request, boxrequest::GatewaySignature::Omitted))
            return *refusal;
        QVariantMap info = request.body;
        info.remove(QStringLiteral("kid"));
        info.remove(QStringLiteral("ssig"));
        QMutexLocker locker(&shared->mutex);
        // Replaced whole, not merged: a key absent from this sync is gone even if an earlier one
        // sent it.
        shared->clientInfo = info;
        ++shared->syncs;
        return boxrequest::ok();
    });

    box.restRoute(QStringLiteral("/v1/plugin/xunlei/switch"), [shared](const Request &request) {
        if (request.http.method != "POST")
            return SimBox::errorAnswer(kErrorMethod, QStringLiteral("POST only"));
        // An unsigned box call: the placeholder in the body, nothing in the query.
        if (!boxrequest::rawQueryValues(request.http.rawQuery, QStringLiteral("ssig")).isEmpty()
            || !request.body.contains(QStringLiteral("ssig")))
            return SimBox::errorAnswer(kErrorNotSigned, QStringLiteral("unexpected signature"));
        const QVariant url = request.body.value(QStringLiteral("url"));
        // The type is checked first because toString() would turn a number such as 42 into "42"
        // and let it pass.
        if (url.typeId() != QMetaType::QString || url.toString().isEmpty())
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("url missing"));
        const QString path = url.toString();
        {
            QMutexLocker locker(&shared->mutex);
            shared->switchedPaths.append(path);
        }
        const QString host = QString::fromLatin1(request.http.header("Host"));
        // Encoding keeps the path one query value: "/a&b" becomes "%2Fa%26b", where a bare "&"
        // would end it early.
        const QString address = QStringLiteral("https://") + host + QStringLiteral("/plugin/xunlei/source?path=")
            + QString::fromLatin1(QUrl::toPercentEncoding(path));
        return boxrequest::ok(QVariantMap{{QStringLiteral("url"), address}});
    });
}

QVariantMap SimBoxThirdParty::clientInfo() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->clientInfo;
}

int SimBoxThirdParty::syncs() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->syncs;
}

QStringList SimBoxThirdParty::switchedPaths() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->switchedPaths;
}

} // namespace kv::sim
