// Monitoring, reboot and shutdown.

#include "sdk/core/KVDeviceDiskSmartInfoModel.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

#include <QList>

using namespace kv::devicerest;
using kv::objc::intValue;
using kv::objc::stringValue;

void KVDeviceRestApiHandle::getMonitorDangerList(KVResponseBlock complation)
{
    // The parser's address is taken by its bare name, which compiles only for a static member. It
    // therefore works on nothing but the response it is given.
    send(deviceRestApiURL()->getMonitorDangerList(), 0, {}, std::move(complation), &parseDangerList);
}

// Narrows the reply to its danger_list value, changing the same response object that came in. An
// unsuccessful reply goes back untouched. The list's type is not checked, and if the key is
// missing responseData becomes an invalid QVariant while the response still counts as a success.
KVResponseInfoPtr KVDeviceRestApiHandle::parseDangerList(const KVResponseInfoPtr &response)
{
    QVariantMap data;
    if (successObject(response, &data))
        response->responseData = data.value(QStringLiteral("danger_list"));
    return response;
}

void KVDeviceRestApiHandle::getMonitorSysDiskCapacity(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getMonitorSysDiskCapacity(), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::getMonitorDiskInfo(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getMonitorDiskInfo(), 0, {}, std::move(complation), &parseDiskHealth);
}

// Replaces the reply's data with typed disk records, again in the same response object. A reply
// that fails successObject keeps its original data, so callers must check the outcome before they
// read the records.
KVResponseInfoPtr KVDeviceRestApiHandle::parseDiskHealth(const KVResponseInfoPtr &response)
{
    QVariantMap data;
    if (!successObject(response, &data))
        return response;
    QList<KVDeviceDiskSmartInfoModelPtr> disks;
    const QVariant list = data.value(QStringLiteral("list"));
    // A missing or non-array "list" is not an error: the loop is skipped and the caller receives
    // an empty list of disks.
    if (kv::objc::isArray(list)) {
        for (const QVariant &item : list.toList()) {
            // Entries of another type are skipped one by one, so the result may be shorter than
            // the list received: a dictionary, a string and a dictionary give two disks.
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap entry = item.toMap();
            auto disk = std::make_shared<KVDeviceDiskSmartInfoModel>();
            // The health list reports its capacities as they are; only details and disks scale.
            disk->available_capacity = unsignedSize(entry.value(QStringLiteral("available_capacity")));
            disk->total_capacity = unsignedSize(entry.value(QStringLiteral("total_capacity")));
            disk->model = stringValue(entry.value(QStringLiteral("model")));
            disk->status = intValue(entry.value(QStringLiteral("status")));
            disk->type = intValue(entry.value(QStringLiteral("type")));
            disk->temperature_status = intValue(entry.value(QStringLiteral("temperature_status")));
            disk->temperature = stringValue(entry.value(QStringLiteral("temperature")));
            disks.append(disk);
        }
    }
    // The variant holds exactly QList<KVDeviceDiskSmartInfoModelPtr>, so a reader has to ask for
    // that same type to get the records back.
    response->responseData = QVariant::fromValue(disks);
    return response;
}

void KVDeviceRestApiHandle::getPerformanceParameter(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getPerformanceParameter(), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::adminRestartDeviceComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->adminRestartDevice(), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::adminShutDownDevice(KVResponseBlock complation)
{
    send(deviceRestApiURL()->adminShutDownDevice(), 0, {}, std::move(complation));
}
