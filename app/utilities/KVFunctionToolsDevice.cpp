/*
 * Builds full http addresses for paths on the connected box, going through the device manager
 * accessor so that the kit's version and environment are set exactly once before the manager or
 * any tunnel port is asked for.
 */
#include "app/utilities/KVFunctionTools.h"

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

KVDeviceManager *KVFunctionTools::singleDeviceManager()
{
    static std::once_flag once;
    std::call_once(once, [] {
        KVSDKTools::setSdkVersion(1);
        KVSDKTools::setEnvironment(0);
    });
    return KVSDKTools::singleDeviceManager();
}

QString KVFunctionTools::fixHttpUrlString(const QString &text)
{
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        return text;
    const KVDeviceManager *manager = singleDeviceManager();
    const QString host = manager ? manager->getDeviceIp() : QString();
    QString port;
    if (manager && host == QLatin1String("127.0.0.1")) {
        // Reached through a tunnel: the tunnel's local port of the kit variant in use.
        const bool second = KVSDKTools::getSdkVersion() != 0;
        if (manager->isOpenNormalTutk())
            port = QStringLiteral(":%1").arg(second ? manager->deviceNormalPort_2() : manager->deviceNormalPort());
        else if (manager->isOpenFastTutk())
            port = QStringLiteral(":%1").arg(second ? manager->deviceFastPort_2() : manager->deviceFastPort());
    }
    const QString slash = text.startsWith(u'/') ? QString() : QStringLiteral("/");
    return QStringLiteral("http://") + host + port + slash + text;
}
