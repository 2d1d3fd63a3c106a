/*
 * Keeps the cloud accounts, and the devices remembered under each, as one archived list in the
 * user defaults. Reads run synchronously on the storage queue; changes are queued as barriers that
 * read the list afresh, alter it and write the whole of it back. Order carries meaning: the
 * last-login account goes to the end of the list, while an account's last device goes to the front
 * of its devices.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/KeyedArchive.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/ArchivedRecord.h"

namespace {

// The stored list is one keyed archive whose root is an array record of the accounts.
const QString kArrayClass = QStringLiteral("NSArray");
const QString kArrayObjects = QStringLiteral("NS.objects");

} // namespace

QList<KVCloudAccountModelPtr> KVFunctionTools::readStoredAccountList() const
{
    const QVariant stored = kv::UserDefaults::standard().value(kCloudAccountListKey);
    // Nothing stored is an ordinary state and goes unlogged, unlike an archive that cannot be
    // read.
    if (!stored.isValid())
        return {};
    const QByteArray data = stored.toByteArray();
    QString error;
    const auto root = kv::ArchiveReader::fromBytes(data, &error);
    if (!root || root->className() != kArrayClass) {
        kv::SystemLog::write(QStringLiteral("stored account list unreadable, read as empty: %1")
                                 .arg(root ? QStringLiteral("root is a %1").arg(root->className()) : error));
        return {};
    }
    QList<KVCloudAccountModelPtr> list;
    const auto elements = root->decodeObjectList(kArrayObjects);
    if (!elements) {
        kv::SystemLog::write(QStringLiteral("stored account list holds no accounts, read as empty"));
        return {};
    }
    for (const kv::ArchiveReader &element : *elements) {
        // Elements that do not decode are skipped, so the result holds no null accounts;
        // upDataCloudAccount dereferences its entries relying on that.
        if (auto account = KVCloudAccountModel::initWithCoder(element))
            list.append(std::move(account));
    }
    return list;
}

void KVFunctionTools::storeAccountList(const QList<KVCloudAccountModelPtr> &list)
{
    // Encoding an account puts its tokens and password in the secret store, never the archive.
    kv::ArchiveWriter root(kArrayClass);
    root.encodeObjectList(kArrayObjects, kv::records::archivedList(list));
    kv::UserDefaults::standard().setValue(kCloudAccountListKey, root.toBytes());
    kv::UserDefaults::standard().synchronize();
}

QList<KVCloudAccountModelPtr> KVFunctionTools::acquireCloudAccountList()
{
    QList<KVCloudAccountModelPtr> list;
    // Filling a local by reference works because sync returns only after the lambda has run. The
    // queued writes call readStoredAccountList directly, being on the queue already.
    m_safeStorageQueue.sync([this, &list] { list = readStoredAccountList(); });
    return list;
}

KVCloudAccountModelPtr KVFunctionTools::lastLoginAccountInList(const QList<KVCloudAccountModelPtr> &list)
{
    for (const KVCloudAccountModelPtr &account : list) {
        if (account && account->isLastLoginAccount)
            return account;
    }
    return nullptr;
}

void KVFunctionTools::upDataCloudAccount(const KVCloudAccountModelPtr &account)
{
    if (!account)
        return;
    // The record is copied now, so later changes by the caller do not reach the write.
    auto record = std::make_shared<KVCloudAccountModel>(*account);
    // The write starts from the list as stored when it runs, not as it was when queued, so
    // two writes queued together never lose one another.
    m_safeStorageQueue.barrierAsync([this, record] {
        QList<KVCloudAccountModelPtr> list = readStoredAccountList();
        // With A, B, C stored, updating A removes it here and appends it below, giving B, C, A
        // with only A marked as last login.
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (list.at(i)->accountName == record->accountName) {
                list.removeAt(i);
                break;
            }
        }
        for (const KVCloudAccountModelPtr &entry : list)
            entry->isLastLoginAccount = false;
        record->isLastLoginAccount = true;
        list.append(record);
        storeAccountList(list);
    });
}

void KVFunctionTools::updateDevice(const KVDeviceInfoPtr &device)
{
    if (!device)
        return;
    // Leaves early when no account could take the device. The queued write checks again, since
    // writes ahead of it may change the list.
    if (!lastLoginAccountInList(acquireCloudAccountList()))
        return;
    auto record = std::make_shared<KVDeviceInfo>(*device);
    m_safeStorageQueue.barrierAsync([this, record] {
        QList<KVCloudAccountModelPtr> list = readStoredAccountList();
        const KVCloudAccountModelPtr account = lastLoginAccountInList(list);
        if (!account)
            return;
        QList<KVDeviceInfoPtr> devices = account->deviceList;
        // -1 means the device is new and nothing is removed. With X, Y, Z stored and Y updated,
        // the index is 1 and the result is Y, X, Z.
        qsizetype remembered = -1;
        for (qsizetype i = 0; i < devices.size(); ++i) {
            if (!devices.at(i))
                continue;
            devices.at(i)->isLastDevice = false;
            if (devices.at(i)->device_id == record->device_id)
                remembered = i; // the last match in order is the one replaced
        }
        if (remembered >= 0)
            devices.removeAt(remembered);
        record->isLastDevice = true;
        devices.insert(0, record);
        // The devices were edited in a separate list, so they must be put back; account points
        // into the list, which is then stored with the change.
        account->deviceList = devices;
        storeAccountList(list);
    });
}

KVDeviceInfoPtr KVFunctionTools::lastLoginDeviceWithAccountModel(const KVCloudAccountModelPtr &account)
{
    if (!account)
        return nullptr;
    KVDeviceInfoPtr found;
    // Searches the caller's own account object, not the stored list, and hands out the first
    // marked device itself rather than a copy; null when none is marked.
    m_safeStorageQueue.sync([&account, &found] {
        for (const KVDeviceInfoPtr &device : account->deviceList) {
            if (device && device->isLastDevice) {
                found = device;
                return;
            }
        }
    });
    return found;
}
