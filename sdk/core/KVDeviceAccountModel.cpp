/*
 * Archives an account and rebuilds it, splitting its data between two places: ordinary fields go
 * into the archive, while the fields in kSecrets go to the secret store. Both directions derive
 * the store keys through secretKey(), so reading needs the boxKey that was used for writing.
 * archivedData() and unarchive() wrap the two coder methods with the conversion to and from bytes,
 * using the shared record templates.
 */
#include "sdk/core/KVDeviceAccountModel.h"

#include "sdk/core/ArchivedRecord.h"

namespace {

// The fields that hold secrets; they live in the secret store, never in the archive.
constexpr kv::records::SecretField<KVDeviceAccountModel> kSecrets[] = {
    {u"userPassword", &KVDeviceAccountModel::userPassword},
    {u"hiddenPassword", &KVDeviceAccountModel::hiddenPassword},
    {u"accessToken", &KVDeviceAccountModel::accessToken},
    {u"refreshToken", &KVDeviceAccountModel::refreshToken},
};

} // namespace

// For boxKey "a/b", userId 7, userName "tom" and field "accessToken" the key is
// "KVDeviceAccountModel/a%2Fb/7/tom/accessToken". The field needs no encoding, as it comes from
// kSecrets. A changed userId or userName gives new keys, under which secrets stored earlier are
// not found.
QString KVDeviceAccountModel::secretKey(const QString &boxKey, const QString &field) const
{
    // Every component is percent-encoded so that names containing "/" cannot collide.
    return QStringLiteral("KVDeviceAccountModel/") + kv::records::secretKeyComponent(boxKey) + u'/'
        + QString::number(userId) + u'/' + kv::records::secretKeyComponent(userName) + u'/' + field;
}

// Not a pure conversion although it is const: it also updates the secret store, where a nil secret
// removes its entry. A failed store write is logged and does not stop the encoding.
void KVDeviceAccountModel::encodeWithCoder(kv::ArchiveWriter &coder, const QString &boxKey) const
{
    // These key texts are the stored format, odd spellings included, and must match those in
    // initWithCoder(). A key changed on one side only makes its field read back as the default.
    coder.encodeText(QStringLiteral("userName"), userName);
    coder.encodeText(QStringLiteral("userNickname"), userNickname);
    coder.encodeText(QStringLiteral("userImage"), userImage);
    coder.encodeBool(QStringLiteral("isAllowSamba"), isAllowSamba);
    coder.encodeBool(QStringLiteral("isAllowWeb"), isAllowWeb);
    coder.encodeBool(QStringLiteral("isAllowPublic"), isAllowPublic);
    coder.encodeBool(QStringLiteral("isFreeze"), isFreeze);
    coder.encodeBool(QStringLiteral("isHiddenEnBle"), isHiddenEnBle);
    coder.encodeBool(QStringLiteral("isAdmin"), isAdmin);
    coder.encodeBool(QStringLiteral("isAutoLogin"), isAutoLogin);
    coder.encodeBool(QStringLiteral("isSavePassword"), isSavePassword);
    coder.encodeInteger(QStringLiteral("userId"), userId);
    coder.encodeInteger(QStringLiteral("bucketId"), bucketId);
    coder.encodeInteger(QStringLiteral("hiddenBucketId"), hiddenBucketId);
    coder.encodeBool(QStringLiteral("isOnline"), isOnline);
    coder.encodeBool(QStringLiteral("isDelete"), isDelete);
    // Times keep all 64 bits: a 32-bit coder would corrupt every time from 2^31 on.
    coder.encodeInt64(QStringLiteral("ctime"), static_cast<qint64>(ctime));
    coder.encodeInt64(QStringLiteral("lastTime"), static_cast<qint64>(lastTime));
    // Unsigned values travel as signed ones with the same bits, and the reader casts them back:
    // 2^64 - 1 is written as -1 and returns as 2^64 - 1.
    coder.encodeInt64(QStringLiteral("capacity"), static_cast<qint64>(capacity));
    coder.encodeText(QStringLiteral("clientModel"), clientModel);
    coder.encodeBool(QStringLiteral("videoSubTitleEnable"), videoSubTitleEnable);
    coder.encodeFloat(QStringLiteral("videoubTitleSize"), videoubTitleSize);
    coder.encodeInteger(QStringLiteral("videosubTitlePosiztion"), videosubTitlePosiztion);
    coder.encodeVariant(QStringLiteral("videoHistoryPlayDic"), videoHistoryPlayDic);
    coder.encodeBool(QStringLiteral("subtitlesEnable"), subtitlesEnable);
    coder.encodeInteger(QStringLiteral("subtitlesFont"), subtitlesFont);
    coder.encodeFloat(QStringLiteral("subtitlsPos"), subtitlsPos);
    coder.encodeBool(QStringLiteral("backupPhoto"), backupPhoto);
    coder.encodeBool(QStringLiteral("backupVideo"), backupVideo);
    coder.encodeBool(QStringLiteral("backupPhotoAndVideo"), backupPhotoAndVideo);
    coder.encodeText(QStringLiteral("lastBackupTime"), lastBackupTime);
    coder.encodeText(QStringLiteral("backupPath"), backupPath);
    // archivedList() drops null entries, so the list may come back shorter than it was.
    coder.encodeObjectList(QStringLiteral("backupPathList"), kv::records::archivedList(backupPathList));
    coder.encodeBool(QStringLiteral("cellularUploadDownload"), cellularUploadDownload);
    coder.encodeBool(QStringLiteral("cellularBackup"), cellularBackup);
    coder.encodeBool(QStringLiteral("lowBatteryPauseBackup"), lowBatteryPauseBackup);
    coder.encodeBool(QStringLiteral("compatibleUploadBackup"), compatibleUploadBackup);
    coder.encodeBool(QStringLiteral("saveLog"), saveLog);
    coder.encodeBool(QStringLiteral("logoutToPrice"), logoutToPrice);

    kv::records::storeSecretFields(*this, kSecrets, [&](const QString &field) { return secretKey(boxKey, field); });
}

// The boxKey has no part in reading the archive; it only locates the secrets. With a different one
// the ordinary fields still load, but the secrets are looked up under other keys.
KVDeviceAccountModelPtr KVDeviceAccountModel::initWithCoder(const kv::ArchiveReader &coder, const QString &boxKey)
{
    // Checked before anything else, so a record of another class causes no secret store lookups.
    if (coder.className() != kClassName)
        return nullptr;
    auto model = std::make_shared<KVDeviceAccountModel>();
    KVDeviceAccountModel &m = *model;
    // The four readers turn an absent value into a null text, false or zero, so an archive lacking
    // some keys still loads. A caller cannot tell such a default from a stored one.
    const auto text = [&coder](const char16_t *key) { return coder.decodeText(QString::fromUtf16(key)).value_or(QString()); };
    const auto flag = [&coder](const char16_t *key) { return coder.decodeBool(QString::fromUtf16(key)).value_or(false); };
    // Serves the fields written with encodeInteger() as well as those written with encodeInt64().
    const auto integer = [&coder](const char16_t *key) { return coder.decodeInt64(QString::fromUtf16(key)).value_or(0); };
    const auto real = [&coder](const char16_t *key) { return coder.decodeFloat(QString::fromUtf16(key)).value_or(0.0f); };

    m.userName = text(u"userName");
    m.userNickname = text(u"userNickname");
    m.userImage = text(u"userImage");
    m.isAllowSamba = flag(u"isAllowSamba");
    m.isAllowWeb = flag(u"isAllowWeb");
    m.isAllowPublic = flag(u"isAllowPublic");
    m.isFreeze = flag(u"isFreeze");
    m.isHiddenEnBle = flag(u"isHiddenEnBle");
    m.isAdmin = flag(u"isAdmin");
    m.isAutoLogin = flag(u"isAutoLogin");
    m.isSavePassword = flag(u"isSavePassword");
    m.userId = integer(u"userId");
    m.bucketId = integer(u"bucketId");
    m.hiddenBucketId = integer(u"hiddenBucketId");
    m.isOnline = flag(u"isOnline");
    m.isDelete = flag(u"isDelete");
    // Integers of any width are accepted, so archives holding 32-bit times read too.
    m.ctime = static_cast<quint64>(integer(u"ctime"));
    m.lastTime = static_cast<quint64>(integer(u"lastTime"));
    m.capacity = static_cast<quint64>(integer(u"capacity"));
    m.clientModel = text(u"clientModel");
    m.videoSubTitleEnable = flag(u"videoSubTitleEnable");
    m.videoubTitleSize = real(u"videoubTitleSize");
    m.videosubTitlePosiztion = integer(u"videosubTitlePosiztion");
    const QVariant history = coder.decodeVariant(QStringLiteral("videoHistoryPlayDic"));
    // The type is checked first, so a missing value or one of another type becomes an empty map.
    m.videoHistoryPlayDic = history.typeId() == QMetaType::QVariantMap ? history.toMap() : QVariantMap();
    m.subtitlesEnable = flag(u"subtitlesEnable");
    m.subtitlesFont = integer(u"subtitlesFont");
    m.subtitlsPos = real(u"subtitlsPos");
    m.backupPhoto = flag(u"backupPhoto");
    m.backupVideo = flag(u"backupVideo");
    m.backupPhotoAndVideo = flag(u"backupPhotoAndVideo");
    m.lastBackupTime = text(u"lastBackupTime");
    m.backupPath = text(u"backupPath");
    if (const auto paths = coder.decodeObjectList(QStringLiteral("backupPathList"))) {
        for (const kv::ArchiveReader &element : *paths) {
            // An element of another class yields nullptr and is skipped, so the rest of the list
            // survives and no null entry is added. An absent list leaves backupPathList empty.
            if (auto path = KVBackupPathModel::initWithCoder(element))
                m.backupPathList.append(std::move(path));
        }
    }
    m.cellularUploadDownload = flag(u"cellularUploadDownload");
    m.cellularBackup = flag(u"cellularBackup");
    m.lowBatteryPauseBackup = flag(u"lowBatteryPauseBackup");
    m.compatibleUploadBackup = flag(u"compatibleUploadBackup");
    m.saveLog = flag(u"saveLog");
    m.logoutToPrice = flag(u"logoutToPrice");

    // The secret key names the account, so the name and id are read first.
    kv::records::restoreSecretFields(m, kSecrets, [&](const QString &field) { return m.secretKey(boxKey, field); });
    return model;
}

// The bytes do not contain the secrets, so they restore a complete account only together with the
// secret store. The boxKey is passed through the template to encodeWithCoder().
QByteArray KVDeviceAccountModel::archivedData(const QString &boxKey) const
{
    return kv::records::archivedData(*this, boxKey);
}

// Gives nullptr when the bytes are no archive or hold another class. Secrets are read from the
// store at this moment, so if a token was replaced after the bytes were made, the account returns
// with the newer token.
KVDeviceAccountModelPtr KVDeviceAccountModel::unarchive(const QByteArray &data, const QString &boxKey)
{
    return kv::records::unarchive<KVDeviceAccountModel>(data, boxKey);
}
