/*
 * Builds the addresses of the box's encrypted space as a path plus a query that names the
 * operation. The REST getters all go through one helper, which joins the base class's route pieces
 * around a service path and an operation name. The consume address takes another way: it is built
 * on a direct base picked from the device manager's open tunnel or the connected device. Nothing
 * is stored here, so an address kept across a route change still names the old route.
 */
#include "sdk/space/KVEncryptSpaceURL.h"

#include "config/KVConfig.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

QString KVEncryptSpaceURL::address(const char *service, const char *operation) const
{
    // The order matters: the operation is the value that completes the option piece, and the
    // route's own query comes last.
    return restApiProtocalAndDomain() + QLatin1String(service) + optionString() + QLatin1String(operation)
        + pathQueryString();
}

QUrl KVEncryptSpaceURL::getEncryptSpaceStatus() const { return QUrl(address("/v1/efs/space", "get")); }
QUrl KVEncryptSpaceURL::openEncryptSpace() const { return QUrl(address("/v1/efs/space", "open")); }
// The one REST address here on the user service; closing with the received code goes back to the
// space service.
QString KVEncryptSpaceURL::closeEncryptSpaceSendVerify() const { return address("/v1/users/user", "send_verify"); }
QUrl KVEncryptSpaceURL::closeEncryptSpaceVerifyCode() const
{
    return QUrl(address("/v1/efs/space", "close_by_verifycode"));
}
QUrl KVEncryptSpaceURL::modifyEncryptSpacePwd() const { return QUrl(address("/v1/efs/space", "modify")); }
QUrl KVEncryptSpaceURL::loginEncryptSpace() const { return QUrl(address("/v1/efs/space", "login")); }
QUrl KVEncryptSpaceURL::logoutEncryptSpace() const { return QUrl(address("/v1/efs/space", "logout")); }
QUrl KVEncryptSpaceURL::resetEncryptSpacePwd() const { return QUrl(address("/v1/efs/space", "reset")); }
QUrl KVEncryptSpaceURL::syncEncryptSpaceBindInfo() const { return QUrl(address("/v1/efs/space", "bind")); }
// From here on the operations belong to the file service, whose path the consume address also
// uses.
QUrl KVEncryptSpaceURL::getEncryptSpaceFileList() const { return QUrl(address("/v1/efs/file", "querydir")); }
QUrl KVEncryptSpaceURL::createEncryptSpaceFolder() const { return QUrl(address("/v1/efs/file", "mkdir")); }
QUrl KVEncryptSpaceURL::renameEncryptSpaceFile() const { return QUrl(address("/v1/efs/file", "rename")); }
QUrl KVEncryptSpaceURL::searchEncryptSpaceFile() const { return QUrl(address("/v1/efs/file", "search")); }

QString KVEncryptSpaceURL::consumeEncryptSpaceFile() const
{
    return specialDomain() + QStringLiteral("/v1/efs/file?opt=consume");
}

QString KVEncryptSpaceURL::specialDomain() const
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (!manager)
        return QStringLiteral("http://:80/cloud"); // no box: an address that reaches nothing
    // Each tunnel has two local ports, and the SDK version picks between them: 0 takes the plain
    // one, anything else the "_2" one.
    const bool second = KVSDKTools::getSdkVersion() != 0;
    const auto local = [](quint16 port) { return QStringLiteral("http://127.0.0.1:%1/cloud").arg(port); };
    if (manager->isOpenNormalTutk())
        return local(second ? manager->deviceNormalPort_2() : manager->deviceNormalPort());
    if (manager->isOpenFastTutk())
        return local(second ? manager->deviceFastPort_2() : manager->deviceFastPort());
    // The box's REST port on the local network: 80 as shipped, the simulated box's own in tests.
    const double port = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
    // The range is checked before the cast, so 8080.7 becomes 8080, while 0, 70000 or a value that
    // is not a number falls back to 80.
    const int restPort = port >= 1 && port <= 65535 ? static_cast<int>(port) : 80;
    const auto device = manager->currentConnectDevice();
    // Without a connected device the host stays empty, which gives the same kind of unreachable
    // address as a missing manager.
    return QStringLiteral("http://%1:%2/cloud").arg(device ? device->ip : QString()).arg(restPort);
}
