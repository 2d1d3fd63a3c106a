// Device details, online state and nickname.

#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"
#include "sdk/account/KVLoginHandle.h"

using namespace kv::devicerest;
using kv::objc::intValue;
using kv::objc::stringValue;

void KVDeviceRestApiHandle::adminGetDeviceInfoComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getNasDeviceInfo(), 0, {}, std::move(complation), &parseDeviceDetail);
}

// Changes the response in place and returns the same pointer. The record replaces responseData
// after a failed call too, so a caller must go by responseCode, not by the presence of a record,
// to know whether the call succeeded.
KVResponseInfoPtr KVDeviceRestApiHandle::parseDeviceDetail(const KVResponseInfoPtr &response)
{
    // The caller always gets a record, empty when the box did not answer with one.
    auto detail = std::make_shared<KVDeviceDetailInfo>();
    QVariantMap data;
    if (successObject(response, &data)) {
        // The lambda captures data by reference and so must not outlive this block. A key the box
        // left out hands stringValue an invalid QVariant.
        const auto text = [&data](const char *key) { return stringValue(data.value(QLatin1String(key))); };
        detail->customCode = text("custom_code");
        detail->device_id = text("device_id");
        detail->device_model = text("device_model");
        detail->device_name = text("device_name");
        detail->dns1 = text("dns1");
        detail->dns2 = text("dns2");
        detail->fw_version = text("fw_version");
        detail->gateway = text("gateway");
        detail->mac = text("mac");
        detail->stmVer = text("mcu_version");
        detail->model_name = text("model_name");
        // Both capacities pass through kibToBytes before they are stored, here as signed 64-bit
        // values; the disk list uses the unsigned form.
        detail->availableCapacity = kibToBytes<qint64>(data.value(QStringLiteral("free_capacity")));
        detail->totalCapacity = kibToBytes<qint64>(data.value(QStringLiteral("total_capacity")));
        detail->time = intValue(data.value(QStringLiteral("upgrade_time")));
        detail->versionCode = text("version_code");
        detail->version_flag = intValue(data.value(QStringLiteral("version_flag")));
        detail->wan_wired_ip = text("wan_wired_ip");
        detail->wan_wired_mask = text("wan_wired_mask");
        detail->unrealIp = text("virtual_ip");
    }
    response->responseData = QVariant::fromValue(detail);
    return response;
}

void KVDeviceRestApiHandle::getDeviceOnlineStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation)
{
    // The token goes in the query while the device id goes in the body. It is read from the login
    // handle on each call, so a renewed token is picked up by the next request.
    const QUrl url(deviceRestApiURL()->devOnlineStatus() + QStringLiteral("?accessToken=")
                   + encoded(KVLoginHandle::loginHandle()->accessToken()));
    send(url, 0, {{QStringLiteral("deviceId"), orEmpty(deviceId)}}, std::move(complation));
}

void KVDeviceRestApiHandle::getDeviceNicknameComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getDeviceNickname(), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::setDeviceNickname(const QString &nickname, KVResponseBlock complation)
{
    // Only a null nickname is refused; an empty one is sent.
    if (nickname.isNull())
        return refuse(std::move(complation));
    send(deviceRestApiURL()->setDeviceNickname(), 0, {{QStringLiteral("nickName"), nickname}},
         std::move(complation));
}
