/*
 * Saves and restores a login form in two places: ordinary fields go into the keyed archive, while
 * password, pin and cookie go to the secret store. Writing and reading both walk the same kSecrets
 * table and build their keys with secretKey, so the two sides stay in step. The secrets are found
 * again through the archived area code and user name, so those two must be read first.
 */
#include "sdk/account/KVCloudAccountLoginModel.h"

#include "sdk/core/ArchivedRecord.h"

namespace {

// Each text becomes the last part of a stored key, so renaming one would put values saved earlier
// out of reach.
constexpr kv::records::SecretField<KVCloudAccountLoginModel> kSecrets[] = {
    {u"password", &KVCloudAccountLoginModel::password},
    {u"pin", &KVCloudAccountLoginModel::pin},
    {u"cookie", &KVCloudAccountLoginModel::cookie},
};

} // namespace

QString KVCloudAccountLoginModel::secretKey(const QString &areaCode, const QString &userName, const QString &field)
{
    return QStringLiteral("KVCloudAccountLoginModel/") + kv::records::secretKeyComponent(areaCode) + u'/'
        + kv::records::secretKeyComponent(userName) + u'/' + field;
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
    // Forms with the same area code and user name share these entries, so the later one archived
    // decides what both read back.
    kv::records::storeSecretFields(*this, kSecrets,
                                   [this](const QString &field) { return secretKey(areaCode, userName, field); });
}

KVCloudAccountLoginModelPtr KVCloudAccountLoginModel::initWithCoder(const kv::ArchiveReader &coder)
{
    if (coder.className() != kClassName)
        return nullptr;
    auto model = std::make_shared<KVCloudAccountLoginModel>();
    KVCloudAccountLoginModel &m = *model;
    // A missing key is no error: a text reads as null and an integer as 0, as in a fresh model.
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
    // Needs areaCode and userName from above; run earlier, it would look up keys built from two
    // null texts.
    kv::records::restoreSecretFields(m, kSecrets,
                                     [&m](const QString &field) { return secretKey(m.areaCode, m.userName, field); });
    return model;
}

QByteArray KVCloudAccountLoginModel::archivedData() const
{
    return kv::records::archivedData(*this);
}

KVCloudAccountLoginModelPtr KVCloudAccountLoginModel::unarchive(const QByteArray &data)
{
    return kv::records::unarchive<KVCloudAccountLoginModel>(data);
}
