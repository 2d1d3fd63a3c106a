/*
 * Turns a box record into a keyed archive and back, and derives the name under which its accounts'
 * secrets are stored. Writing and reading use the same literal keys, so a key changed on one side
 * must be changed on the other. Accounts are nested records that receive the box key from
 * secretBoxKey(), which depends on three identity fields; reading must therefore restore those
 * fields before the accounts.
 */
#include "sdk/core/KVDeviceInfo.h"

#include "sdk/core/ArchivedRecord.h"

namespace {

// Tests for null, not empty: a null text becomes "(null)", while an empty but non-null one stays
// empty.
QString orNull(const QString &text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

} // namespace

void KVDeviceInfo::encodeWithCoder(kv::ArchiveWriter &coder) const
{
    coder.encodeText(QStringLiteral("ip"), ip);
    coder.encodeText(QStringLiteral("mac"), mac);
    coder.encodeText(QStringLiteral("dev_name"), dev_name);
    coder.encodeText(QStringLiteral("device_nick_name"), device_nick_name);
    coder.encodeText(QStringLiteral("device_id"), device_id);
    coder.encodeText(QStringLiteral("device_type"), device_type);
    coder.encodeBool(QStringLiteral("online"), online);
    coder.encodeText(QStringLiteral("device_shortMac"), device_shortMac);
    coder.encodeText(QStringLiteral("device_tutk_uuid"), device_tutk_uuid);
    coder.encodeText(QStringLiteral("bc_code"), bc_code);
    QList<kv::ArchiveWriter> accounts;
    // Computed once for the whole list, so every account of this box files its secrets under the
    // same box name.
    const QString boxKey = secretBoxKey();
    for (const KVDeviceAccountModelPtr &account : deviceAccountList) {
        // Null entries are dropped, so a list of three with one null is archived as two.
        if (!account)
            continue;
        kv::ArchiveWriter element(KVDeviceAccountModel::kClassName);
        account->encodeWithCoder(element, boxKey);
        accounts.append(element);
    }
    coder.encodeObjectList(QStringLiteral("deviceAccountList"), accounts);
    coder.encodeInt64(QStringLiteral("totalCapacity"), totalCapacity);
    coder.encodeInt64(QStringLiteral("availableCapacity"), availableCapacity);
    coder.encodeBool(QStringLiteral("isLastDevice"), isLastDevice);
    coder.encodeText(QStringLiteral("fwVersion"), fwVersion);
    coder.encodeBool(QStringLiteral("isHideRecentRecord"), isHideRecentRecord);
    coder.encodeBool(QStringLiteral("isHideBackup"), isHideBackup);
    coder.encodeBool(QStringLiteral("isHideBaidu"), isHideBaidu);
    coder.encodeBool(QStringLiteral("isHideXunlei"), isHideXunlei);
    coder.encodeBool(QStringLiteral("isHideSambaPwd"), isHideSambaPwd);
}

KVDeviceInfoPtr KVDeviceInfo::initWithCoder(const kv::ArchiveReader &coder)
{
    // The class name is checked before any field is read, so a foreign record yields nullptr
    // rather than a box full of defaults.
    if (coder.className() != kClassName)
        return nullptr;
    auto info = std::make_shared<KVDeviceInfo>();
    KVDeviceInfo &d = *info;
    // These three helpers turn an absent key into a null text, false or 0, so a record lacking
    // some keys still loads.
    const auto text = [&coder](const char16_t *key) { return coder.decodeText(QString::fromUtf16(key)).value_or(QString()); };
    const auto flag = [&coder](const char16_t *key) { return coder.decodeBool(QString::fromUtf16(key)).value_or(false); };
    const auto integer = [&coder](const char16_t *key) { return coder.decodeInt64(QString::fromUtf16(key)).value_or(0); };

    d.ip = text(u"ip");
    d.mac = text(u"mac");
    d.dev_name = text(u"dev_name");
    d.device_nick_name = text(u"device_nick_name");
    d.device_id = text(u"device_id");
    d.device_type = text(u"device_type");
    d.online = flag(u"online");
    d.device_shortMac = text(u"device_shortMac");
    d.device_tutk_uuid = text(u"device_tutk_uuid");
    d.bc_code = text(u"bc_code");
    if (const auto accounts = coder.decodeObjectList(QStringLiteral("deviceAccountList"))) {
        // The box key is made of fields read above, as it was when the record was written.
        const QString boxKey = d.secretBoxKey();
        // An element of another class comes back as nullptr and is skipped; the remaining accounts
        // still load, in their archived order.
        for (const kv::ArchiveReader &element : *accounts) {
            if (auto account = KVDeviceAccountModel::initWithCoder(element, boxKey))
                d.deviceAccountList.append(std::move(account));
        }
    }
    d.totalCapacity = integer(u"totalCapacity");
    d.availableCapacity = integer(u"availableCapacity");
    d.isLastDevice = flag(u"isLastDevice");
    d.fwVersion = text(u"fwVersion");
    d.isHideRecentRecord = flag(u"isHideRecentRecord");
    d.isHideBackup = flag(u"isHideBackup");
    d.isHideBaidu = flag(u"isHideBaidu");
    d.isHideXunlei = flag(u"isHideXunlei");
    d.isHideSambaPwd = flag(u"isHideSambaPwd");
    return info;
}

QByteArray KVDeviceInfo::archivedData() const
{
    return kv::records::archivedData(*this);
}

KVDeviceInfoPtr KVDeviceInfo::unarchive(const QByteArray &data)
{
    return kv::records::unarchive<KVDeviceInfo>(data);
}

QString KVDeviceInfo::secretBoxKey() const
{
    // Changing this order or the prefixes changes the names under which secrets are looked up, so
    // accounts archived earlier would load without their passwords and tokens. The fallbacks carry
    // a prefix that tells which field was used: with no device_id and mac "AA:BB" the result is
    // "mac:AA:BB".
    if (!device_id.isEmpty())
        return device_id;
    if (!mac.isEmpty())
        return QStringLiteral("mac:") + mac;
    // Reached when both other identifiers are empty; if this one is empty too, the result is just
    // "p2p:".
    return QStringLiteral("p2p:") + device_tutk_uuid;
}

QString KVDeviceInfo::description() const
{
    // The labels are fixed log text and differ from the archive keys: device_nick_name is printed
    // as "dev_nick_name".
    return QStringLiteral("id=") + orNull(device_id) + QStringLiteral(",ip==") + orNull(ip) + QStringLiteral(",mac==")
        + orNull(mac) + QStringLiteral(",dev_name==") + orNull(dev_name) + QStringLiteral(",dev_nick_name==")
        + orNull(device_nick_name);
}
