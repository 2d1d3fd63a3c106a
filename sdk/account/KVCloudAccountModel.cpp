/*
 * Turns a remembered cloud account into archive bytes and back, keeping its password and tokens
 * out of those bytes. The plain fields and the nested device records go into the archive, and the
 * three fields of kSecrets go to the secret store under keys made from the account name. Reading
 * runs the other way: the account name comes out of the archive first and then leads to the
 * secrets. Archive bytes alone therefore restore an account without its secrets if the store no
 * longer holds them.
 */
#include "sdk/account/KVCloudAccountModel.h"

#include "sdk/core/ArchivedRecord.h"

namespace {

constexpr kv::records::SecretField<KVCloudAccountModel> kSecrets[] = {
    {u"accountPassword", &KVCloudAccountModel::accountPassword},
    {u"accessToken", &KVCloudAccountModel::accessToken},
    {u"refreshToken", &KVCloudAccountModel::refreshToken},
};

} // namespace

// The account name alone picks the entry, with no area code as in the login form's keys, so
// records of equal name share one set of secrets. Changing the layout would cut off secrets
// already stored.
QString KVCloudAccountModel::secretKey(const QString &accountName, const QString &field)
{
    return QStringLiteral("KVCloudAccountModel/") + kv::records::secretKeyComponent(accountName) + u'/'
        + field;
}

void KVCloudAccountModel::encodeWithCoder(kv::ArchiveWriter &coder) const
{
    // The key texts must match those in initWithCoder exactly: a mismatch raises no error there
    // and just yields the default value.
    coder.encodeText(QStringLiteral("accountName"), accountName);
    coder.encodeText(QStringLiteral("areaCode"), areaCode);
    coder.encodeBool(QStringLiteral("isRemindPassword"), isRemindPassword);
    coder.encodeBool(QStringLiteral("isAutoLogin"), isAutoLogin);
    coder.encodeBool(QStringLiteral("isLastLoginAccount"), isLastLoginAccount);
    coder.encodeText(QStringLiteral("userId"), userId);
    coder.encodeText(QStringLiteral("nickName"), nickName);
    coder.encodeText(QStringLiteral("userHeaderPath"), userHeaderPath);
    // The enumeration value goes with the 64-bit coder, zero-extended.
    coder.encodeInt64(QStringLiteral("lastLoginType"), static_cast<qint64>(lastLoginType));
    coder.encodeBool(QStringLiteral("hasAgreeProtocal"), hasAgreeProtocal);
    coder.encodeBool(QStringLiteral("appIsLock"), appIsLock);
    coder.encodeBool(QStringLiteral("needReStopTask"), needReStopTask);
    coder.encodeObjectList(QStringLiteral("deviceList"), kv::records::archivedList(deviceList));

    kv::records::storeSecretFields(*this, kSecrets, [this](const QString &field) { return secretKey(accountName, field); });
}

KVCloudAccountModelPtr KVCloudAccountModel::initWithCoder(const kv::ArchiveReader &coder)
{
    // Checked before anything is read, because missing keys are tolerated below and a foreign
    // record would otherwise come back as a blank account.
    if (coder.className() != kClassName)
        return nullptr;
    auto model = std::make_shared<KVCloudAccountModel>();
    KVCloudAccountModel &m = *model;
    const auto text = [&coder](const char16_t *key) { return coder.decodeText(QString::fromUtf16(key)).value_or(QString()); };
    const auto flag = [&coder](const char16_t *key) { return coder.decodeBool(QString::fromUtf16(key)).value_or(false); };

    m.accountName = text(u"accountName");
    m.areaCode = text(u"areaCode");
    m.isRemindPassword = flag(u"isRemindPassword");
    m.isAutoLogin = flag(u"isAutoLogin");
    m.isLastLoginAccount = flag(u"isLastLoginAccount");
    m.userId = text(u"userId");
    m.nickName = text(u"nickName");
    m.userHeaderPath = text(u"userHeaderPath");
    // Cut back to 32 bits, as it was written from a 32-bit value.
    m.lastLoginType = static_cast<quint32>(coder.decodeInt64(QStringLiteral("lastLoginType")).value_or(0));
    m.hasAgreeProtocal = flag(u"hasAgreeProtocal");
    m.appIsLock = flag(u"appIsLock");
    m.needReStopTask = flag(u"needReStopTask");
    // An archive without a device list leaves the list empty. An element that KVDeviceInfo rejects
    // is dropped and the rest keep their order, so the list can be shorter than the one stored and
    // never holds a null pointer.
    if (const auto devices = coder.decodeObjectList(QStringLiteral("deviceList"))) {
        for (const kv::ArchiveReader &element : *devices) {
            if (auto device = KVDeviceInfo::initWithCoder(element))
                m.deviceList.append(std::move(device));
        }
    }
    // Comes after accountName is read, since the lambda builds every key from it.
    kv::records::restoreSecretFields(m, kSecrets, [&m](const QString &field) { return secretKey(m.accountName, field); });
    return model;
}

QByteArray KVCloudAccountModel::archivedData() const
{
    return kv::records::archivedData(*this);
}

KVCloudAccountModelPtr KVCloudAccountModel::unarchive(const QByteArray &data)
{
    return kv::records::unarchive<KVCloudAccountModel>(data);
}
