// Firmware version and update, and the automatic update setting.

#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

using namespace kv::devicerest;
using kv::objc::integerValue;
using kv::objc::stringValue;

void KVDeviceRestApiHandle::getFwVersionComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getFWVersion(), 0, {}, std::move(complation), &parseFirmwareVersion);
}

// Replaces the answer's object with the bare "fw_version" value, not converted to text. A
// successful answer that is not an object gives an invalid QVariant, while a failed answer keeps
// its data.
KVResponseInfoPtr KVDeviceRestApiHandle::parseFirmwareVersion(const KVResponseInfoPtr &response)
{
    if (response->responseCode == 0)
        response->responseData = kv::objc::isDictionary(response->responseData)
            ? response->responseData.toMap().value(QStringLiteral("fw_version"))
            : QVariant();
    return response;
}

void KVDeviceRestApiHandle::getDeviceLastFWVersionWithDeviceIp(const QString &, const QString &language,
                                                               KVResponseBlock completion)
{
    if (language.isNull())
        return refuse(std::move(completion));
    // The address table gives this address as text, so it is turned into a QUrl here.
    send(QUrl(deviceRestApiURL()->acquireDeviceLastFWVersion()), 0, {{QStringLiteral("language"), language}},
         std::move(completion), &parseLatestFirmware);
}

// Builds one status record from two levels of the answer: the flags and the size from the outer
// object, the texts from "version_info". After a failed call the response goes back without a
// record.
KVResponseInfoPtr KVDeviceRestApiHandle::parseLatestFirmware(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    const QVariant infoValue = data.value(QStringLiteral("version_info"));
    // If "version_info" is missing or not an object, an empty map stands in, so the record is
    // still delivered with its flags and size.
    const QVariantMap info = kv::objc::isDictionary(infoValue) ? infoValue.toMap() : QVariantMap();
    auto status = std::make_shared<KVDeviceStatusInfo>();
    // Only the value 1 counts as yes, here and for "force"; a status of 2, for example, reads as
    // no new version.
    status->isHaveNewVersion = integerValue(data.value(QStringLiteral("status"))) == 1;
    status->isNeedForceUpdate = integerValue(data.value(QStringLiteral("force"))) == 1;
    status->product = stringValue(info.value(QStringLiteral("product_id")));
    status->otaDescription = stringValue(info.value(QStringLiteral("description")));
    status->version = stringValue(info.value(QStringLiteral("version")));
    // The size sits beside "version_info", not inside it.
    status->fileSize = integerValue(data.value(QStringLiteral("size")));
    response->responseData = QVariant::fromValue(status);
    return response;
}

void KVDeviceRestApiHandle::updateDeviceFW2WithToken(const QString &token, const QString &deviceId,
                                                     const QString &deviceType, KVResponseBlock complation)
{
    // The device type alone can refuse this call; a null device id goes through orEmpty and the
    // request is still sent.
    if (deviceType.isNull())
        return refuse(std::move(complation));
    QVariantMap body;
    body.insert(QStringLiteral("deviceId"), orEmpty(deviceId));
    body.insert(QStringLiteral("deviceType"), deviceType);
    body.insert(QStringLiteral("kid"), deviceRestApiURL()->srcToken());
    // The token comes from the caller, not from the login handle as in the online status call, and
    // goes in the query while the rest goes in the body.
    const QUrl url(deviceRestApiURL()->updateFW2() + QStringLiteral("?accessToken=") + encoded(token));
    send(url, 0, body, std::move(complation), nullptr, true);
}

// Reads the progress of an update without starting one. No parser is set, so the completion gets
// the answer's data as it came and must interpret it itself.
void KVDeviceRestApiHandle::updateDeviceFW2ProgressWithToken(const QString &token, const QString &deviceId,
                                                             KVResponseBlock complation)
{
    const QUrl url(deviceRestApiURL()->updateFW2Progress() + QStringLiteral("?accessToken=") + encoded(token));
    send(url, 0, {{QStringLiteral("deviceId"), orEmpty(deviceId)}}, std::move(complation), nullptr, true);
}

void KVDeviceRestApiHandle::getAutoUpSettingWithComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getAutoUpSetting(), 1, {}, std::move(complation));
}

void KVDeviceRestApiHandle::updateAutoUpWithStatus(bool status, const QString &deviceId, KVResponseBlock complation)
{
    if (deviceId.isNull())
        return refuse(std::move(complation));
    // The flag is sent as a number, true as 1 and false as 0, unlike the remote assistance call,
    // which sends a bool.
    send(deviceRestApiURL()->updateAutoUp(), 0,
         {{QStringLiteral("status"), status ? 1 : 0}, {QStringLiteral("deviceId"), deviceId}}, std::move(complation));
}
