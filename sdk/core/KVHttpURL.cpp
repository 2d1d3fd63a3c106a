/*
 * Works out the addresses, query pieces and signatures that REST requests are built from. The base
 * address depends on the route to the current box: the cloud gateway, an open tunnel on the local
 * host, or the box's own address. The option separator and the token query follow the same gateway
 * check, so the three belong together only when read under the same route. Signing goes one of
 * three ways: canonical resource and request text through the engine, JSON body through the SDK
 * tools, or a key derived from device id, timestamp and nonce. Route, environment and keys are
 * looked up on every call.
 */
#include "sdk/core/KVHttpURL.h"

#include "config/KVConfig.h"
#include "platform/core/ObjCValue.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>

namespace {

// The characters a query signature must not carry as they are.
constexpr char16_t kSignatureEscapes[] = u"?!@#$^&%*+,:;='\"`<>()[]{}/\\| ";

// Only the characters listed above are replaced, each by "%" and its uppercase hex code: "a+b="
// becomes "a%2Bb%3D". Since "%" is itself listed, text that is already encoded gets encoded a
// second time, so this must run exactly once per signature.
QString percentEncodeSignature(const QString &signature)
{
    static const QString escapes = QString::fromUtf16(kSignatureEscapes);
    QString out;
    out.reserve(signature.size() * 3);
    for (const QChar c : signature) {
        if (escapes.contains(c)) {
            out += u'%';
            out += QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0');
        } else {
            out += c;
        }
    }
    return out;
}

// The tunnel ports of the SDK variant in use.
quint16 normalPort(const KVDeviceManager &manager)
{
    return KVSDKTools::getSdkVersion() != 0 ? manager.deviceNormalPort_2() : manager.deviceNormalPort();
}

quint16 fastPort(const KVDeviceManager &manager)
{
    return KVSDKTools::getSdkVersion() != 0 ? manager.deviceFastPort_2() : manager.deviceFastPort();
}

// No device manager counts as no gateway, the same rule restApiProtocalAndDomain() and
// pathQueryString() apply.
bool throughGateway()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportNetworkApi();
}

QString encodedQueryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// PBKDF2-HMAC-SHA256, (timestamp mod 99) + 1 rounds, 64 bytes, Base64 with "-" and "_".
QString deriveSignature(const QByteArray &password, const QByteArray &salt, qint64 timestamp)
{
    // Gives 1 to 99 rounds for any timestamp from 0 up: 1700000000 leaves 17, so 18 rounds. The
    // remainder of a negative timestamp can be negative too, which the next check turns into an
    // empty signature.
    const qint64 rounds = timestamp % 99 + 1;
    if (rounds < 1)
        return QStringLiteral("");
    const QByteArray key =
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, static_cast<int>(rounds), 64);
    if (key.size() != 64)
        return QStringLiteral("");
    // 64 bytes give 88 Base64 characters, the last two being "=" padding, which stays in the
    // result.
    QString text = QString::fromLatin1(key.toBase64());
    text.replace(u'+', u'-');
    text.replace(u'/', u'_');
    return text;
}

} // namespace

KVHttpURL::KVHttpURL() = default;
KVHttpURL::~KVHttpURL() = default;

// The function-local static is initialised once even when threads race for the first call. The
// object is never deleted, so code running during process exit can still use it.
KVHttpURL *KVHttpURL::shareInstance()
{
    static KVHttpURL *instance = new KVHttpURL; // lives for the whole process
    return instance;
}

QString KVHttpURL::appID() const
{
    return KVConfig::instance().appID();
}

QString KVHttpURL::appKey() const
{
    return KVConfig::instance().appKey();
}

// Any other domanType() gives an empty string, and addresses built on it, such as
// acquireJsonFile(), then start at the path without a host.
QString KVHttpURL::proServersDomen() const
{
    const bool production = KVSDKTools::getEnvironment() != 0;
    switch (domanType()) {
    case 0:
        return KVConfig::instance().string(production ? QStringLiteral("servers/maker.app.production")
                                                      : QStringLiteral("servers/maker.app.test"));
    case 1:
        return KVConfig::instance().string(production ? QStringLiteral("servers/operator.stream.production")
                                                      : QStringLiteral("servers/operator.stream.test"));
    default:
        return QStringLiteral("");
    }
}

QString KVHttpURL::webDomain() const
{
    const bool production = KVSDKTools::getEnvironment() != 0;
    switch (domanType()) {
    case 0:
        return KVConfig::instance().string(production ? QStringLiteral("servers/maker.web.production")
                                                      : QStringLiteral("servers/maker.web.test"));
    case 1:
        return proServersDomen();
    default:
        return QStringLiteral("");
    }
}

// The first match wins: gateway, normal tunnel, fast tunnel, then the box's own address. Both
// tunnels are reached through a port on the local host.
QString KVHttpURL::restApiProtocalAndDomain() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (manager && manager->isSupportNetworkApi())
        return proServersDomen() + QStringLiteral("/gateway/api");
    // The normal tunnel takes precedence over the fast one for REST.
    if (manager && manager->isOpenNormalTutk())
        return QStringLiteral("http://127.0.0.1:%1/cloud").arg(normalPort(*manager));
    if (manager && manager->isOpenFastTutk())
        return QStringLiteral("http://127.0.0.1:%1/cloud").arg(fastPort(*manager));
    // Without an address of the current box the host stays empty; the request then fails
    // as unreachable rather than going anywhere else.
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    const QString ip = device ? device->ip : QString();
    const double setting = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
    // A setting outside 1 to 65535 falls back to 80, and a fraction is cut off. The range is
    // checked before the cast, because converting a double that does not fit an int is undefined.
    const int port = setting >= 1 && setting <= 65535 ? static_cast<int>(setting) : 80;
    return QStringLiteral("http://") + ip + u':' + QString::number(port) + QStringLiteral("/cloud");
}

// What follows becomes a path segment on the gateway but the value of "opt" on the box. This is
// why pathQueryString(), which opens with its own "?", has text only for the gateway.
QString KVHttpURL::optionString() const
{
    return throughGateway() ? QStringLiteral("/") : QStringLiteral("?opt=");
}

QString KVHttpURL::pathQueryString() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (!manager || !manager->isSupportNetworkApi())
        return QStringLiteral("");
    const auto device = manager->currentConnectDevice();
    return QStringLiteral("?accessToken=") + encodedQueryValue(KVLoginHandle::loginHandle()->accessToken())
        + QStringLiteral("&deviceId=") + encodedQueryValue(device ? device->device_id : QString());
}

// Turns a null token, or a missing manager, into an empty string that is not null.
QString KVHttpURL::srcToken() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const QString token = manager ? manager->getSrcToken() : QString();
    return token.isNull() ? QStringLiteral("") : token;
}

QString KVHttpURL::ssig() const
{
    return QStringLiteral("57064");
}

QString KVHttpURL::acquireJsonFile() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/devFunc");
}

// Builds eight digits. The first is drawn from 1 to 9, so the text never starts with a zero and
// keeps its length if read as a number.
QString KVHttpURL::sixNumberRandomStr() const
{
    QString nonce;
    nonce.reserve(8);
    nonce += QString::number(getRandomNumber(1, 9));
    for (int i = 1; i < 8; ++i)
        nonce += QString::number(getRandomNumber(0, 9));
    return nonce;
}

// Both ends are included: for 1 and 9 the span is 9, the remainder 0 to 8 and the result 1 to 9. A
// span that wraps to 0 must skip the remainder, which would divide by zero.
quint32 KVHttpURL::getRandomNumber(quint32 from, quint32 to) const
{
    const quint32 span = to - from + 1; // 0 only for the full 32-bit range
    const quint32 random = QRandomGenerator::global()->generate();
    return from + (span == 0 ? random : random % span);
}

QString KVHttpURL::canonicalizedResourceWithURLParameter(const QVariantMap &parameters, const QString &urlStr) const
{
    QStringList keys = parameters.keys();
    std::stable_sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    QString pairs;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (keys[i] == QLatin1String("ssig"))
            continue;
        pairs += keys[i] + u'=' + kv::objc::description(parameters.value(keys[i]));
        if (i != keys.size() - 1)
            pairs += u'&';
    }
    const QString afterScheme = urlStr.split(QStringLiteral("://")).constLast();
    QStringList pieces = afterScheme.split(u'/');
    pieces.removeFirst(); // host and port
    return u'/' + pieces.join(u'/') + u'?' + pairs;
}

// The order and the blank-line separators are part of what is signed. A null MD5 or date drops out
// together with its separator, while an empty one keeps the separator, so null and "" give
// different signatures. The headers run straight into the resource with nothing between them.
QString KVHttpURL::acquireSignFromRequestType(const QString &requestType, const QString &contentMd5,
                                              const QString &contentType, const QString &dateStr,
                                              const QString &canonicalizedAmzHeadersStr,
                                              const QString &canonicalizedResource) const
{
    QString stringToSign = requestType;
    if (!contentMd5.isNull())
        stringToSign += QStringLiteral("\n\n") + contentMd5;
    stringToSign += QStringLiteral("\n\n") + contentType;
    if (!dateStr.isNull())
        stringToSign += QStringLiteral("\n\n") + dateStr;
    stringToSign += QStringLiteral("\n\n");
    if (!canonicalizedAmzHeadersStr.isNull())
        stringToSign += canonicalizedAmzHeadersStr;
    stringToSign += canonicalizedResource;
    return percentEncodeSignature(getServiceSsig(stringToSign));
}

QString KVHttpURL::getServiceSsig(const QString &stringToSign) const
{
    return KVPPCEngine::getServiceSsigWithRequestHeader(stringToSign, appKey());
}

QString KVHttpURL::signWithParams(const QVariant &params, qint64 timestamp) const
{
    // The signed text is exactly the body the sender puts on the wire for these
    // parameters: the kit's JSON of the dictionary, or nothing.
    const QString body = KVSDKTools::dicToJsonString(params);
    return KVSDKTools::signRequestParaWithAppSecret(appKey(), body.isNull() ? QStringLiteral("") : body, timestamp);
}

// The app key is the salt, and the password is the three values joined without separators: "D1",
// timestamp 100 and nonce "12345678" give "D110012345678". The timestamp counts twice, as text and
// as the round count, here 100 % 99 + 1 = 2.
QString KVHttpURL::signWithDeviceId(const QString &deviceId, const QString &nonce, qint64 timestamp) const
{
    const QByteArray password = (deviceId + QString::number(timestamp) + nonce).toUtf8();
    return deriveSignature(password, appKey().toUtf8(), timestamp);
}

// The fixed en_US locale keeps day and month names English whatever the system language. The day
// has no leading zero, and "GMT" is quoted so that it is copied as text and not read as format
// letters.
QString KVHttpURL::currentDateStr() const
{
    // Formatted in GMT directly; the process's time zone is left alone.
    return QLocale(QStringLiteral("en_US"))
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, d MMM yyyy HH:mm:ss 'GMT'"));
}
