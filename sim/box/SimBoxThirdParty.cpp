#include "sim/box/SimBoxThirdParty.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxRequests.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QUrl>

namespace kv::sim {

namespace {

// The raw values of a query item, as sent.
QStringList rawValues(const QString &rawQuery, const QString &name)
{
    QStringList values;
    for (const QString &pair : rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(u'=');
        if ((equals < 0 ? pair : pair.left(equals)) == name)
            values.append(equals < 0 ? QString() : pair.mid(equals + 1));
    }
    return values;
}

// A query signature as the box accepts it: the Base64 of an HMAC-SHA256, with "+", "/"
// and "=" percent-encoded (a bare "+" would read as a blank).
bool wellFormedSignature(const QString &raw)
{
    static const QRegularExpression shape(QStringLiteral("^(?:[A-Za-z0-9]|%2[BbFf]|%3[Dd])+$"));
    if (!shape.match(raw).hasMatch())
        return false;
    const QByteArray text = QUrl::fromPercentEncoding(raw.toLatin1()).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == text;
}

// The box's own interface is under "/cloud"; the gateway hands over the bare operation path.
bool throughGateway(const SimBox::RestRequest &request)
{
    return !request.http.path.startsWith(QLatin1String("/cloud/"));
}

} // namespace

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
    const std::shared_ptr<Shared> shared = m_shared;

    box.restRoute(QStringLiteral("/v1/users/user/sync_client_info"), [shared](const Request &request) {
        if (request.http.method != "POST")
            return SimBox::errorAnswer(kErrorMethod, QStringLiteral("POST only"));
        const QStringList signatures = rawValues(request.http.rawQuery, QStringLiteral("ssig"));
        const bool signedCall = !signatures.isEmpty();
        if (signatures.size() > 1 || (signedCall && request.body.contains(QStringLiteral("ssig"))))
            return SimBox::errorAnswer(kErrorNotSigned, QStringLiteral("signature given twice"));
        if (!signedCall && !throughGateway(request))
            return SimBox::errorAnswer(kErrorNotSigned, QStringLiteral("not signed"));
        if (signedCall && !wellFormedSignature(signatures.constFirst()))
            return SimBox::errorAnswer(kErrorNotSigned, QStringLiteral("signature malformed"));
        QVariantMap info = request.body;
        info.remove(QStringLiteral("kid"));
        info.remove(QStringLiteral("ssig"));
        QMutexLocker locker(&shared->mutex);
        shared->clientInfo = info;
        ++shared->syncs;
        return boxrequest::ok();
    });

    box.restRoute(QStringLiteral("/v1/plugin/xunlei/switch"), [shared](const Request &request) {
        if (request.http.method != "POST")
            return SimBox::errorAnswer(kErrorMethod, QStringLiteral("POST only"));
        // An unsigned box call: the placeholder in the body, nothing in the query.
        if (!rawValues(request.http.rawQuery, QStringLiteral("ssig")).isEmpty()
            || !request.body.contains(QStringLiteral("ssig")))
            return SimBox::errorAnswer(kErrorNotSigned, QStringLiteral("unexpected signature"));
        const QVariant url = request.body.value(QStringLiteral("url"));
        if (url.typeId() != QMetaType::QString || url.toString().isEmpty())
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("url missing"));
        const QString path = url.toString();
        {
            QMutexLocker locker(&shared->mutex);
            shared->switchedPaths.append(path);
        }
        const QString host = QString::fromLatin1(request.http.header("Host"));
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
