/*
 * Builds request addresses as text from a base, a path and a query, and turns most of them into a
 * QUrl as the last step. Box addresses all take their base and query from the inherited route
 * functions, while cloud addresses start from the cloud server and add whichever query the service
 * needs, or none. Nothing is cached: the route, the access token and the connected device are read
 * at each call, so the same function can return a different address later. Functions that return
 * text leave the query, signing or conversion to their caller.
 */
#include "sdk/device/KVDeviceRestApiURL.h"

#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

namespace {

// These resource prefixes end without a slash because deviceAddress puts the route's separator
// between them and the operation. A slash added here would end up in front of that separator.
const QString kDev = QStringLiteral("/v1/device/dev");
const QString kDisk = QStringLiteral("/v1/device/disk");
const QString kUser = QStringLiteral("/v1/users/user");

// Values put into a query are percent-encoded so that a token or id holding "&" or "#"
// cannot cut the query short.
QString encoded(const QString &value)
{
    // Percent-encoding yields plain ASCII, so the Latin-1 conversion loses nothing even for
    // non-Latin text, which is encoded from its UTF-8 bytes. For example "a&b#c" becomes
    // "a%26b%23c".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl url(const QString &text)
{
    // Strict mode gives an invalid QUrl for malformed text, where the default tolerant mode would
    // try to repair it. Parts that come from outside must therefore be encoded before they get
    // here.
    return QUrl(text, QUrl::StrictMode);
}

} // namespace

// The order of the parts is fixed. For kDisk and "get_list" the result is the base,
// "/v1/device/disk", the route's separator, "get_list" and then the route's query. The query comes
// last, so no further path can be appended to the result.
QString KVDeviceRestApiURL::deviceAddress(const QString &resource, const QString &operation) const
{
    return restApiProtocalAndDomain() + resource + optionString() + operation + pathQueryString();
}

// Adds neither a separator nor a query. Each path passed in must start with its own slash, and the
// caller appends any query itself.
QString KVDeviceRestApiURL::cloudAddress(const QString &path) const
{
    return proServersDomen() + path;
}

// Opens the query with "?", so it must directly follow the path; further parameters are joined
// with "&", as setLogReport does. The token is read from the login handle at each call, so a
// renewed one is picked up by the next address.
QString KVDeviceRestApiURL::cloudTokenQuery() const
{
    return QStringLiteral("?accessToken=") + encoded(KVLoginHandle::loginHandle()->accessToken());
}

QUrl KVDeviceRestApiURL::getNasDeviceInfo() const { return url(deviceAddress(kDev, QStringLiteral("get_info"))); }
QUrl KVDeviceRestApiURL::getDeviceNickname() const { return url(deviceAddress(kDev, QStringLiteral("get_nick"))); }
QUrl KVDeviceRestApiURL::setDeviceNickname() const
{
    return url(deviceAddress(kDev, QStringLiteral("admin_set_nick")));
}
QUrl KVDeviceRestApiURL::getMonitorDangerList() const
{
    return url(deviceAddress(kDev, QStringLiteral("get_monitor_danger_list")));
}
QUrl KVDeviceRestApiURL::getMonitorSysDiskCapacity() const
{
    return url(deviceAddress(kDev, QStringLiteral("get_monitor_sys_disk_capacity")));
}
QUrl KVDeviceRestApiURL::getMonitorDiskInfo() const
{
    return url(deviceAddress(kDev, QStringLiteral("get_monitor_disk_info")));
}
QUrl KVDeviceRestApiURL::getPerformanceParameter() const
{
    return url(deviceAddress(kDev, QStringLiteral("get_performance_parameter")));
}
QUrl KVDeviceRestApiURL::adminRestartDevice() const { return url(deviceAddress(kDev, QStringLiteral("admin_reboot"))); }
QUrl KVDeviceRestApiURL::adminShutDownDevice() const
{
    return url(deviceAddress(kDev, QStringLiteral("admin_shutdown")));
}
QUrl KVDeviceRestApiURL::getLedStatus() const { return url(deviceAddress(kDev, QStringLiteral("get_led_control"))); }
QUrl KVDeviceRestApiURL::setLedStatus() const { return url(deviceAddress(kDev, QStringLiteral("set_led_control"))); }
QUrl KVDeviceRestApiURL::getFanStartTemperature() const
{
    return url(deviceAddress(kDev, QStringLiteral("get_fan_start_temperature")));
}
QUrl KVDeviceRestApiURL::setFanStartTemperature() const
{
    return url(deviceAddress(kDev, QStringLiteral("set_fan_start_temperature")));
}
QUrl KVDeviceRestApiURL::getFWVersion() const { return url(deviceAddress(kDev, QStringLiteral("get_version"))); }

// Picks the operation name from the current manager. With no manager, gateway is false and the
// box's own name, get_latest_version, is used.
QString KVDeviceRestApiURL::acquireDeviceLastFWVersion() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const bool gateway = manager && manager->isSupportNetworkApi();
    return deviceAddress(kDev, gateway ? QStringLiteral("get_latest_fw_version") : QStringLiteral("get_latest_version"));
}

QUrl KVDeviceRestApiURL::getDeviceNetworkStatus() const
{
    return url(deviceAddress(QStringLiteral("/v1/device/network"), QStringLiteral("get_status")));
}
QUrl KVDeviceRestApiURL::getDeviceStorage() const { return url(deviceAddress(kDisk, QStringLiteral("get_list"))); }
QUrl KVDeviceRestApiURL::renameDisk() const { return url(deviceAddress(kDisk, QStringLiteral("rename"))); }
QUrl KVDeviceRestApiURL::setSysDisk() const
{
    // Bypasses deviceAddress, which would insert the route's separator, and writes the slash
    // itself. The base and the query still follow the current route.
    return url(restApiProtocalAndDomain() + kDisk + QStringLiteral("/set_sys_disk") + pathQueryString());
}
QString KVDeviceRestApiURL::getSmbInfo() const { return deviceAddress(kUser, QStringLiteral("get_smb_info")); }
QString KVDeviceRestApiURL::setSmb() const { return deviceAddress(kUser, QStringLiteral("set_smb")); }
QUrl KVDeviceRestApiURL::adminGetGserLoginHistoryList() const
{
    return url(deviceAddress(kUser, QStringLiteral("admin_get_login_history")));
}
QUrl KVDeviceRestApiURL::refreshToken() const { return url(deviceAddress(kUser, QStringLiteral("refresh_token"))); }
QUrl KVDeviceRestApiURL::getLoginUserInfo() const { return url(deviceAddress(kUser, QStringLiteral("get_info"))); }
QUrl KVDeviceRestApiURL::getUserImage() const { return url(deviceAddress(kUser, QStringLiteral("get_image"))); }
QString KVDeviceRestApiURL::adminGetUnbindCloudAccountUserInfoList() const
{
    return deviceAddress(kUser, QStringLiteral("admin_get_no_bind_user_list"));
}
// In spite of the prefix in its name, this address goes to the box over the current route and not
// to the cloud server.
QString KVDeviceRestApiURL::cloudGetUsedCapacity() const
{
    return deviceAddress(kUser, QStringLiteral("cloud_get_user_capacity"));
}
QUrl KVDeviceRestApiURL::adminDeleteUser() const { return url(deviceAddress(kUser, QStringLiteral("admin_delete"))); }
QString KVDeviceRestApiURL::acquireSpaceList() const
{
    return deviceAddress(QStringLiteral("/v1/basic/file"), QStringLiteral("get_space_list"));
}

QString KVDeviceRestApiURL::devOnlineStatus() const
{
    return cloudAddress(QStringLiteral("/app/api/korvi/v3/devOnlineStatus"));
}
// Has no query of its own, so the caller opens one; getDeviceStatusWithCloudAccountAccessToken
// does this with the token it was given.
QString KVDeviceRestApiURL::acquireDeviceStatus() const
{
    return cloudAddress(QStringLiteral("/app/api/korvi/v3/devStatus"));
}
// Goes to the cloud server but ends with pathQueryString, the query box addresses use, and not
// with the account token. The disk and progress calls below are built the same way, so their query
// too is only as fresh as the moment of the call.
QUrl KVDeviceRestApiURL::repairDisk() const
{
    return url(cloudAddress(QStringLiteral("/ota/v1/device/repairDisk")) + pathQueryString());
}
QUrl KVDeviceRestApiURL::ejectDisk() const
{
    return url(cloudAddress(QStringLiteral("/ota/v1/device/ejectDisk")) + pathQueryString());
}
QUrl KVDeviceRestApiURL::formatDisk() const
{
    return url(cloudAddress(QStringLiteral("/ota/v1/device/formatDisk")) + pathQueryString());
}
QUrl KVDeviceRestApiURL::queryTaskProgress() const
{
    return url(cloudAddress(QStringLiteral("/ota/v1/device/queryTaskProgress")) + pathQueryString());
}
QUrl KVDeviceRestApiURL::queryDiskSysProgress() const
{
    return url(cloudAddress(QStringLiteral("/ota/v1/device/queryDiskSysProgress")) + pathQueryString());
}
// Left as bare text without a query, as is the matching progress address, so whoever uses either
// must supply the parameters.
QString KVDeviceRestApiURL::updateFW2() const { return cloudAddress(QStringLiteral("/ota/v1/device/updateFW")); }
QString KVDeviceRestApiURL::updateFW2Progress() const
{
    return cloudAddress(QStringLiteral("/ota/v1/device/queryProgress"));
}
QUrl KVDeviceRestApiURL::getAutoUpSetting() const
{
    return url(cloudAddress(QStringLiteral("/user/v1/getAutoUpSetting")) + pathQueryString());
}
// Carries the account's access token, whereas getAutoUpSetting carries pathQueryString. The two
// addresses are not interchangeable in how they identify the caller.
QUrl KVDeviceRestApiURL::updateAutoUp() const
{
    return url(cloudAddress(QStringLiteral("/user/v1/updateAutoUp")) + cloudTokenQuery());
}
QString KVDeviceRestApiURL::deviceAssistStatus() const
{
    return cloudAddress(QStringLiteral("/user/v1/deviceAssistStatus"));
}
QUrl KVDeviceRestApiURL::deviceAssit() const
{
    return url(cloudAddress(QStringLiteral("/user/v1/deviceAssit")) + cloudTokenQuery());
}
// Names both the account and the box in the query. With no manager or no connected device the
// address is still built and simply ends in "&deviceId=" with nothing after it.
QUrl KVDeviceRestApiURL::setLogReport() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    // cloudTokenQuery must come first because it supplies the "?" that the "&" here relies on. The
    // id is encoded since it is data, not part of the address syntax.
    return url(cloudAddress(QStringLiteral("/gateway/api/fixer/v1/setLogReport")) + cloudTokenQuery()
               + QStringLiteral("&deviceId=") + encoded(device ? device->device_id : QString()));
}
