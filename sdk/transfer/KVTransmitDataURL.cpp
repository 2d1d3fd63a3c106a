/*
 * Builds the addresses for the transfer requests, as text put together from a host part, a path
 * and a query. The device manager is asked on each call whether the box has the third network
 * level, and that answer shapes all three parts: gateway host, "/" and access token with it, or
 * local host, "?opt=" and "ssig" without it. Share-task operations and the basic paths take
 * different routes through these parts, because only the former name an operation behind the
 * option separator. Cloud services skip the route choice and use the production server's domain
 * directly.
 */
#include "sdk/transfer/KVTransmitDataURL.h"

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

namespace {

const QString kShareTaskList = QStringLiteral("/device/v1/share/task_list");

bool thirdLevel()
{
    // Without a device manager the answer is false, so addresses fall back to the local form.
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportNetworkApi_Three();
}

// Values put into a query are percent-encoded so that a token or id holding "&" or "#"
// cannot cut the query short.
QString encoded(const QString &value)
{
    // Percent-encoded output is plain ASCII, so the Latin-1 conversion loses nothing: "a&b"
    // becomes "a%26b".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl url(const QString &text)
{
    // Strict mode does not repair a malformed text, as the default mode would try to; the result
    // is then an invalid QUrl.
    return QUrl(text, QUrl::StrictMode);
}

} // namespace

KVTransmitDataURL *KVTransmitDataURL::shareTransmitDataInstance()
{
    static KVTransmitDataURL *instance = new KVTransmitDataURL; // lives for the whole process
    return instance;
}

QString KVTransmitDataURL::restApiProtocalAndDomain() const
{
    if (thirdLevel())
        return proServersDomen() + QStringLiteral("/gateway/api");
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // A non-zero SDK version selects the second port of whichever tunnel is open; it has no effect
    // on the direct address.
    const bool variant = KVSDKTools::getSdkVersion() != 0;
    // The normal tunnel takes precedence over the fast one.
    if (manager && manager->isOpenNormalTutk())
        return QStringLiteral("http://127.0.0.1:%1")
            .arg(variant ? manager->deviceNormalPort_2() : manager->deviceNormalPort());
    if (manager && manager->isOpenFastTutk())
        return QStringLiteral("http://127.0.0.1:%1").arg(variant ? manager->deviceFastPort_2() : manager->deviceFastPort());
    // Without an address of the current box the host stays empty and the request fails as
    // unreachable rather than going anywhere else.
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    // Anything outside 1 to 65535, NaN included, becomes 80, so the cast below is within range.
    const double setting = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
    const int port = setting >= 1 && setting <= 65535 ? static_cast<int>(setting) : 80;
    return QStringLiteral("http://") + (device ? device->ip : QString()) + u':' + QString::number(port);
}

QString KVTransmitDataURL::optionString() const
{
    // Must stay matched with pathQueryString: "?opt=" already opens the query, which is why the
    // local query text goes on with "&", while after "/" the query still has to be opened with
    // "?".
    return thirdLevel() ? QStringLiteral("/") : QStringLiteral("?opt=");
}

QString KVTransmitDataURL::pathQueryString() const
{
    if (!thirdLevel())
        return QStringLiteral("&ssig=") + ssig();
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    // The gateway is told which box is meant through deviceId; with no current device the
    // parameter is still sent, without a value.
    return QStringLiteral("?accessToken=") + encoded(KVLoginHandle::loginHandle()->accessToken())
        + QStringLiteral("&deviceId=") + encoded(device ? device->device_id : QString());
}

QString KVTransmitDataURL::shareTaskAddress(const QString &operation) const
{
    // For stop_tasks the part after the host is
    // "/device/v1/share/task_list/stop_tasks?accessToken=..." with the third level and
    // "/device/v1/share/task_list?opt=stop_tasks&ssig=..." without it.
    return restApiProtocalAndDomain() + kShareTaskList + optionString() + operation + pathQueryString();
}

QString KVTransmitDataURL::basicAddress(const QString &path) const
{
    QString query = pathQueryString();
    // Without the third level the query text begins with "&", but these paths carry no
    // option part to follow: the query must open with "?".
    if (query.startsWith(u'&'))
        query[0] = u'?';
    return restApiProtocalAndDomain() + path + query;
}

QUrl KVTransmitDataURL::getUncompletedTasks() const { return url(shareTaskAddress(QStringLiteral("get_uncompleted_tasks"))); }
QUrl KVTransmitDataURL::getCompletedTasks() const { return url(shareTaskAddress(QStringLiteral("get_completed_tasks"))); }
QUrl KVTransmitDataURL::stopTasks() const { return url(shareTaskAddress(QStringLiteral("stop_tasks"))); }
QUrl KVTransmitDataURL::stopAllTasks() const { return url(shareTaskAddress(QStringLiteral("stop_all_tasks"))); }
QUrl KVTransmitDataURL::startTasks() const { return url(shareTaskAddress(QStringLiteral("start_tasks"))); }
QUrl KVTransmitDataURL::startAllTasks() const { return url(shareTaskAddress(QStringLiteral("start_all_tasks"))); }
QUrl KVTransmitDataURL::delAllUncompletedTasks() const
{
    return url(shareTaskAddress(QStringLiteral("del_all_uncompleted_tasks")));
}
QUrl KVTransmitDataURL::retryAllErrorTasks() const { return url(shareTaskAddress(QStringLiteral("retry_all_error_tasks"))); }
QUrl KVTransmitDataURL::delAllErrorTasks() const { return url(shareTaskAddress(QStringLiteral("del_all_error_tasks"))); }
QUrl KVTransmitDataURL::delAllCompletedTasks() const
{
    return url(shareTaskAddress(QStringLiteral("del_all_completed_tasks")));
}
QUrl KVTransmitDataURL::delTasks() const { return url(shareTaskAddress(QStringLiteral("del_tasks"))); }
// Carries no query, because the caller sets its own with the application id and timestamp.
QUrl KVTransmitDataURL::downloadURL() const { return url(proServersDomen() + QStringLiteral("/albumh5/api/v1/downloadUrl")); }

// These getters return text, unlike the share-task ones, and the callers turn it into a QUrl
// themselves.
QString KVTransmitDataURL::acquireAllCopyMoveTasks() const { return basicAddress(QStringLiteral("/v1/basic/task/get_task")); }
QString KVTransmitDataURL::addCopyMoveTasks() const { return basicAddress(QStringLiteral("/v1/basic/task/add_task")); }
QString KVTransmitDataURL::deleteCopyMoveTasks() const { return basicAddress(QStringLiteral("/v1/basic/task/delete_task")); }
QString KVTransmitDataURL::stopCopyMoveTask() const { return basicAddress(QStringLiteral("/v1/basic/task/stop_task")); }
QString KVTransmitDataURL::waitCopyMoveTask() const { return basicAddress(QStringLiteral("/v1/basic/task/wait_task")); }
QString KVTransmitDataURL::verifyBackupPath() const { return basicAddress(QStringLiteral("/v1/basic/file/verify_backup_path")); }
QString KVTransmitDataURL::setBackupPath() const { return basicAddress(QStringLiteral("/v1/basic/file/set_backup_path")); }

QString KVTransmitDataURL::acquireTUTKForPCNas() const
{
    // No token or device id is added to the PC-NAS addresses; what identifies the device travels
    // in the request body.
    return proServersDomen() + QStringLiteral("/product/device/auth/v1/authDeviceUUIDForPCNAS");
}
QString KVTransmitDataURL::destoryPCNasTUTK() const
{
    return proServersDomen() + QStringLiteral("/product/device/auth/v1/recycleDeviceUUIDForPCNAS");
}
