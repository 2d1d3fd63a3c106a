// Disks, their cloud tasks and the box's network state.

#include "sdk/core/KVDiskInfo.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

#include <QList>

using namespace kv::devicerest;
using kv::objc::intValue;
using kv::objc::stringValue;

void KVDeviceRestApiHandle::getDeviceStorageListComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getDeviceStorage(), 0, {}, std::move(complation), &parseDiskList);
}

// Spaces are the same list as the disks: the request and the parser are shared, so a change to
// parseDiskList changes this answer too.
void KVDeviceRestApiHandle::getDeviceSpaceListComplation(KVResponseBlock complation)
{
    getDeviceStorageListComplation(std::move(complation));
}

// Turns "disk_list" into a list of mounted disks, in the order the box sent them, and stores it in
// the same response. Without a usable object the response goes back untouched, so responseData
// holds a disk list only after a successful answer.
KVResponseInfoPtr KVDeviceRestApiHandle::parseDiskList(const KVResponseInfoPtr &response)
{
    QVariantMap data;
    if (!successObject(response, &data))
        return response;
    QList<KVDiskInfoPtr> disks;
    const QVariant list = data.value(QStringLiteral("disk_list"));
    // A missing or malformed "disk_list" is not an error: the loop is skipped and the caller gets
    // an empty list.
    if (kv::objc::isArray(list)) {
        for (const QVariant &item : list.toList()) {
            // One malformed entry is passed over without losing the rest of the list.
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap entry = item.toMap();
            // Only a mounted disk can be browsed.
            if (intValue(entry.value(QStringLiteral("is_mount"))) != 1)
                continue;
            auto disk = std::make_shared<KVDiskInfo>();
            // The check above lets only the value 1 through, so the constant equals what the box
            // sent.
            disk->is_mounted = 1;
            disk->dev = stringValue(entry.value(QStringLiteral("dev")));
            disk->diskType = intValue(entry.value(QStringLiteral("disk_type")));
            disk->free_size = kibToBytes<quint64>(entry.value(QStringLiteral("free_capacity")));
            disk->total_size = kibToBytes<quint64>(entry.value(QStringLiteral("total_capacity")));
            disk->fsType = stringValue(entry.value(QStringLiteral("fs_type")));
            disk->diskId = stringValue(entry.value(QStringLiteral("id")));
            disk->isExtDisk = intValue(entry.value(QStringLiteral("is_external_disk")));
            disk->isSysDisk = intValue(entry.value(QStringLiteral("is_system_disk")));
            disk->is_format = intValue(entry.value(QStringLiteral("is_format")));
            disk->nickname = stringValue(entry.value(QStringLiteral("nick_name")));
            disk->disk_name = stringValue(entry.value(QStringLiteral("name")));
            disk->disk_path = stringValue(entry.value(QStringLiteral("path")));
            disk->rw = intValue(entry.value(QStringLiteral("rw_status")));
            disk->rdev = stringValue(entry.value(QStringLiteral("rdev")));
            disk->model = stringValue(entry.value(QStringLiteral("model")));
            // A disk shows as a top-level folder; the signed sizes hold what they can.
            disk->availableSize = static_cast<qint64>(qMin<quint64>(disk->free_size, std::numeric_limits<qint64>::max()));
            // The cap comes before the cast because a larger unsigned value would turn negative:
            // 9223372036854775808 is stored as 9223372036854775807. The unsigned total_size keeps
            // the full figure.
            disk->size = static_cast<qint64>(qMin<quint64>(disk->total_size, std::numeric_limits<qint64>::max()));
            disk->name = disk->nickname;
            disk->isDir = true;
            // The path is built from the disk id, not from the nickname or the box's own "path",
            // so renaming a disk does not move it. An id of "d1" gives "/d1".
            disk->path = QStringLiteral("/") + orEmpty(disk->diskId);
            disks.append(disk);
        }
    }
    // The variant holds a QList<KVDiskInfoPtr>; a reader has to ask for exactly that type,
    // otherwise QVariant hands back an empty list.
    response->responseData = QVariant::fromValue(disks);
    return response;
}

void KVDeviceRestApiHandle::renameDiskNickName(const QString &nickname, const QString &diskDev,
                                               KVResponseBlock complation)
{
    // Both texts are needed, so either one being null refuses the call before any address is asked
    // for.
    if (nickname.isNull() || diskDev.isNull())
        return refuse(std::move(complation));
    send(deviceRestApiURL()->renameDisk(), 0,
         {{QStringLiteral("disk_nickname"), nickname}, {QStringLiteral("disk_dev"), diskDev}},
         std::move(complation));
}

void KVDeviceRestApiHandle::setSystemDiskWithDev(const QString &dev, KVResponseBlock complation)
{
    // The null parser only fills its place so that the last argument can select the shared HTTP
    // handle. The answer therefore reaches the completion unparsed.
    send(deviceRestApiURL()->setSysDisk(), 0, {{QStringLiteral("disk_dev"), orEmpty(dev)}}, std::move(complation),
         nullptr, true);
}

void KVDeviceRestApiHandle::repairDiskWithDev(const QString &dev, qint32 isSys, KVResponseBlock complation)
{
    QVariantMap body;
    body.insert(QStringLiteral("dev"), orEmpty(dev));
    body.insert(QStringLiteral("isSystem"), isSys);
    // The source token is read from the address table, the same object that gives the address.
    // Eject, format and the firmware update send it under the same key.
    body.insert(QStringLiteral("kid"), deviceRestApiURL()->srcToken());
    send(deviceRestApiURL()->repairDisk(), 0, body, std::move(complation), nullptr, true);
}

void KVDeviceRestApiHandle::ejectDiskWithDev(const QString &dev, KVResponseBlock complation)
{
    QVariantMap body;
    body.insert(QStringLiteral("dev"), orEmpty(dev));
    body.insert(QStringLiteral("kid"), deviceRestApiURL()->srcToken());
    send(deviceRestApiURL()->ejectDisk(), 0, body, std::move(complation), nullptr, true);
}

void KVDeviceRestApiHandle::formatDiskWithComplation(KVResponseBlock complation)
{
    // The body names no disk, only the source token, so a caller cannot choose here which disk is
    // meant.
    send(deviceRestApiURL()->formatDisk(), 0, {{QStringLiteral("kid"), deviceRestApiURL()->srcToken()}},
         std::move(complation), nullptr, true);
}

// Asks once and does not repeat itself; a caller that wants to follow a task has to call again
// with the same id.
void KVDeviceRestApiHandle::queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock complation)
{
    send(deviceRestApiURL()->queryTaskProgress(), 0, {{QStringLiteral("taskId"), orEmpty(taskId)}},
         std::move(complation), nullptr, true);
}

void KVDeviceRestApiHandle::queryDiskSysProgressWithDiskType(qint32 diskTaskType, KVResponseBlock complation)
{
    send(deviceRestApiURL()->queryDiskSysProgress(), 0, {{QStringLiteral("diskTaskType"), diskTaskType}},
         std::move(complation), nullptr, true);
}

void KVDeviceRestApiHandle::getDeviceNetworkStatusComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getDeviceNetworkStatus(), 0, {}, std::move(complation), &parseNetworkState);
}

// Reduces the answer's object to a single bool. After a failed call responseData is left as it
// came, so responseCode must be checked before the value is read as a bool.
KVResponseInfoPtr KVDeviceRestApiHandle::parseNetworkState(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    response->responseData = QVariant(kv::objc::boolValue(data.value(QStringLiteral("can_access_network"))));
    return response;
}
