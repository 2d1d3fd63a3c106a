#include "sdk/account/KVCloudAccountLoginModel.h"

#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"

#include <QUrl>

namespace {

struct SecretField
{
    const char16_t *name;
    QString KVCloudAccountLoginModel::*field;
};

constexpr SecretField kSecrets[] = {
    {u"password", &KVCloudAccountLoginModel::password},
    {u"pin", &KVCloudAccountLoginModel::pin},
    {u"cookie", &KVCloudAccountLoginModel::cookie},
};

QString component(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

QString KVCloudAccountLoginModel::secretKey(const QString &areaCode, const QString &userName, const QString &field)
{
    return QStringLiteral("KVCloudAccountLoginModel/") + component(areaCode) + u'/' + component(userName) + u'/' + field;
}

void KVCloudAccountLoginModel::encodeWithCoder(kv::ArchiveWriter &coder) const
{
    coder.encodeText(QStringLiteral("areaCode"), areaCode);
    coder.encodeText(QStringLiteral("areaName"), areaName);
    coder.encodeText(QStringLiteral("userName"), userName);
    coder.encodeText(QStringLiteral("pinType"), pinType);
    coder.encodeText(QStringLiteral("imageCode"), imageCode);
    coder.encodeInt32(QStringLiteral("loginType"), loginType);
    coder.encodeInt32(QStringLiteral("emailPinLanguage"), emailPinLanguage);
    coder.encodeInt32(QStringLiteral("authorizeType"), authorizeType);
    for (const SecretField &secret : kSecrets) {
        const QString name = QString::fromUtf16(secret.name);
        if (!kv::SecretStore::current().writeText(secretKey(areaCode, userName, name), this->*secret.field))
            kv::SystemLog::write(QStringLiteral("KVCloudAccountLoginModel: the secret store did not keep the field ")
                                 + name);
    }
}

KVCloudAccountLoginModelPtr KVCloudAccountLoginModel::initWithCoder(const kv::ArchiveReader &coder)
{
    if (coder.className() != kClassName)
        return nullptr;
    auto model = std::make_shared<KVCloudAccountLoginModel>();
    KVCloudAccountLoginModel &m = *model;
    const auto text = [&coder](const char16_t *key) { return coder.decodeText(QString::fromUtf16(key)).value_or(QString()); };
    const auto integer = [&coder](const char16_t *key) { return coder.decodeInt32(QString::fromUtf16(key)).value_or(0); };

    m.areaCode = text(u"areaCode");
    m.areaName = text(u"areaName");
    m.userName = text(u"userName");
    m.pinType = text(u"pinType");
    m.imageCode = text(u"imageCode");
    m.loginType = integer(u"loginType");
    m.emailPinLanguage = integer(u"emailPinLanguage");
    m.authorizeType = integer(u"authorizeType");
    for (const SecretField &secret : kSecrets)
        m.*secret.field =
            kv::SecretStore::current().readText(secretKey(m.areaCode, m.userName, QString::fromUtf16(secret.name)));
    return model;
}

QByteArray KVCloudAccountLoginModel::archivedData() const
{
    kv::ArchiveWriter coder(kClassName);
    encodeWithCoder(coder);
    return coder.toBytes();
}

KVCloudAccountLoginModelPtr KVCloudAccountLoginModel::unarchive(const QByteArray &data)
{
    QString error;
    const auto coder = kv::ArchiveReader::fromBytes(data, &error);
    if (!coder) {
        kv::SystemLog::write(QStringLiteral("KVCloudAccountLoginModel: archive not read: ") + error);
        return nullptr;
    }
    auto model = initWithCoder(*coder);
    if (!model)
        kv::SystemLog::write(QStringLiteral("KVCloudAccountLoginModel: archive holds a record of class ")
                             + coder->className().left(80));
    return model;
}
