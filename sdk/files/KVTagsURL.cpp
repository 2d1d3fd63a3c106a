/*
 * Builds the tag service's addresses by joining base, path, option, operation and query in that
 * order. The public getters supply only a path and an operation; the other parts come through the
 * virtual methods, which forward to the static functions here. Those functions ask the shared
 * device manager afresh and store nothing, so a URL fits the route at the moment it is built and
 * must be fetched again after a route switch.
 */
#include "sdk/files/KVTagsURL.h"

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceManager.h"

// A missing manager counts as not on the gateway. The base and query functions repeat this same
// test and must keep agreeing with it, since a gateway base joined to "?opt=" would mix two URL
// shapes.
bool KVTagsURL::throughUserFilesGateway()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportNetworkApi_Two();
}

QString KVTagsURL::userFilesBase()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (manager && manager->isSupportNetworkApi_Two())
        return KVHttpURL::shareInstance()->proServersDomen() + QStringLiteral("/gateway/api");
    // A nonzero SDK version selects the second port of whichever tunnel is open.
    const bool newSdk = KVSDKTools::getSdkVersion() != 0;
    if (manager && manager->isOpenNormalTutk())
        return QStringLiteral("http://127.0.0.1:%1")
            .arg(newSdk ? manager->deviceNormalPort_2() : manager->deviceNormalPort());
    if (manager && manager->isOpenFastTutk())
        return QStringLiteral("http://127.0.0.1:%1").arg(newSdk ? manager->deviceFastPort_2() : manager->deviceFastPort());
    // The box's REST port on the local network is a setting, as for every box address.
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    const double setting = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
    // The range is tested on the double before the cast, because converting a value that int
    // cannot hold is undefined. A setting of 0 or 70000 gives 80, and 8080.5 gives 8080.
    const int port = setting >= 1 && setting <= 65535 ? static_cast<int>(setting) : 80;
    return QStringLiteral("http://") + (device ? device->ip : QString()) + u':' + QString::number(port);
}

QString KVTagsURL::userFilesOption()
{
    return throughUserFilesGateway() ? QStringLiteral("/") : QStringLiteral("?opt=");
}

QString KVTagsURL::userFilesQuery()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // Off the gateway "?opt=" has already opened the query, so a second "?" must not follow.
    if (!manager || !manager->isSupportNetworkApi_Two())
        return QStringLiteral("");
    const auto device = manager->currentConnectDevice();
    return QStringLiteral("?accessToken=") + kv::devicerest::encoded(KVLoginHandle::loginHandle()->accessToken())
        + QStringLiteral("&deviceId=") + kv::devicerest::encoded(device ? device->device_id : QString());
}

// For the tag list the address ends in "/tags?opt=get" off the gateway and in
// "/tags/get?accessToken=…&deviceId=…" on it.
QUrl KVTagsURL::address(const QString &path, const QString &operation) const
{
    return QUrl(restApiProtocalAndDomain() + path + optionString() + operation + pathQueryString());
}

QUrl KVTagsURL::getTagsList() const { return address(QStringLiteral("/device/v1/users/user/tags"), QStringLiteral("get")); }
QUrl KVTagsURL::getTagsFileList() const
{
    return address(QStringLiteral("/device/v1/users/user/tags/tag"), QStringLiteral("get"));
}
QUrl KVTagsURL::addFilesTagsList() const
{
    return address(QStringLiteral("/device/v1/users/user/files"), QStringLiteral("add_tags"));
}
QUrl KVTagsURL::addFileTagsList() const
{
    return address(QStringLiteral("/device/v1/users/user/files/file"), QStringLiteral("add_tags"));
}
// Adding, deleting and listing tags of one file share this path, so only the operation tells them
// apart.
QUrl KVTagsURL::deleteFileTagsList() const
{
    return address(QStringLiteral("/device/v1/users/user/files/file"), QStringLiteral("delete_tags"));
}
QUrl KVTagsURL::getFileTagsList() const
{
    return address(QStringLiteral("/device/v1/users/user/files/file"), QStringLiteral("get_tags"));
}
QUrl KVTagsURL::getFileUnTagsList() const
{
    return address(QStringLiteral("/device/v1/users/user/files/file"), QStringLiteral("get_untags"));
}
QUrl KVTagsURL::addTag() const { return address(QStringLiteral("/device/v1/users/user/tags"), QStringLiteral("add")); }
QUrl KVTagsURL::delTag() const { return address(QStringLiteral("/device/v1/users/user/tags"), QStringLiteral("delete")); }
QUrl KVTagsURL::getTags2List() const { return address(QStringLiteral("/v1/device/users/user/tags"), QStringLiteral("get")); }
QUrl KVTagsURL::editTags2() const { return address(QStringLiteral("/v1/device/users/user/tags"), QStringLiteral("edit")); }
QUrl KVTagsURL::getFileTags2List() const
{
    return address(QStringLiteral("/v1/device/users/user/files/file"), QStringLiteral("get_tags"));
}
QUrl KVTagsURL::getFileUnTags2List() const
{
    return address(QStringLiteral("/v1/device/users/user/files/file"), QStringLiteral("get_untags"));
}
