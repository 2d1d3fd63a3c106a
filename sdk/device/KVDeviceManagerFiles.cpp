// File addresses, display paths and the calls passed straight to the command engine.

#include "sdk/device/KVDeviceManager.h"

#include "config/KVConfig.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/Redactor.h"
#include "platform/core/SystemLog.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/transfer/KVDataTranmitManager.h"

#include <QStringList>

namespace {

// Whether `path` lies in the folder `prefix` names: "/sda1" holds "/sda1" and "/sda1/a",
// never "/sda10/a", and ".HOMES" never ".HOMESX".
bool inFolder(const QString &path, const QString &prefix)
{
    // An empty prefix holds nothing, so a disk with no id claims no path in
    // parserDisplayWithDiskList.
    if (prefix.isEmpty() || !path.startsWith(prefix))
        return false;
    // The size test comes first because a path equal to the prefix has no character at
    // prefix.size() to look at; past it, startsWith has shown that the path is longer.
    return path.size() == prefix.size() || prefix.endsWith(QLatin1Char('/')) || path.at(prefix.size()) == QLatin1Char('/');
}

// A missing area name shows as nothing rather than as a placeholder.
QString areaName(const QVariantMap &names, const char *key)
{
    const QString name = kv::objc::stringValue(names.value(QLatin1String(key)));
    return name.isNull() ? QStringLiteral("") : name;
}

} // namespace

QString KVDeviceManager::httpsURLStringWithFilePath(const QString &filePath) const
{
    const QString path = filePath;
    if (path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://")))
        return path;
    const QString enginePath = connectEngine()->getFileURLStringWithPath(path);
    const bool rooted = enginePath.startsWith(QLatin1Char('/'));

    QString host = getDeviceIp();
    // Loopback is the address the route switch sets for tunnels, so here the port alone selects
    // the tunnel. The normal tunnel wins when both are open; with neither open the address carries
    // no port.
    if (host == QLatin1String("127.0.0.1")) {
        const bool firstVersion = KVSDKTools::getSdkVersion() == 0;
        if (isOpenNormalTutk())
            host += QStringLiteral(":%1").arg(firstVersion ? deviceNormalPort() : deviceNormalPort_2());
        else if (isOpenFastTutk())
            host += QStringLiteral(":%1").arg(firstVersion ? deviceFastPort() : deviceFastPort_2());
    } else {
        // The box's file server answers on its REST port, 80 unless the settings say else.
        const double port = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
        // The range is tested on the double before the cast, so a value outside the port range
        // never reaches int. 8080 adds ":8080"; 80, 0 and 70000 add nothing, which leaves the http
        // default of 80.
        if (port >= 1 && port <= 65535 && int(port) != 80)
            host += QStringLiteral(":%1").arg(int(port));
    }
    return QStringLiteral("http://") + host + (rooted ? QStringLiteral("") : QStringLiteral("/")) + enginePath;
}

// Turns a path on the box into the text shown to the user. The first disk in list order whose root
// holds the path decides, and within it the narrower areas are tested before the wider ones; a
// path on none of the disks gives an empty text. With "mySpace" shown as "Mine",
// "/sda1/.HOMES/u1/docs" on system disk "sda1" becomes "Mine/docs".
QString KVDeviceManager::parserDisplayWithDiskList(const QList<std::shared_ptr<KVDiskInfo>> &diskList,
                                                   const QString &filePath) const
{
    // The block may be unset; the area names are then empty and only the rest of the path is
    // shown.
    const SpaceNameDicBlock namesBlock = spaceNameDicBlock();
    const QVariantMap names = namesBlock ? namesBlock() : QVariantMap();
    // Path and disk id both get a leading slash, so "sda1/a" and disk "/sda1" still match.
    const QString path = filePath.startsWith(QLatin1Char('/')) ? filePath : QStringLiteral("/") + filePath;

    for (const auto &disk : diskList) {
        if (!disk)
            continue;
        QString root = disk->diskId;
        if (!root.isEmpty() && !root.startsWith(QLatin1Char('/')))
            root.prepend(QLatin1Char('/'));
        if (!inFolder(path, root))
            continue;
        const QString nickname = disk->nickname.isNull() ? QStringLiteral("") : disk->nickname;

        if (disk->isSysDisk != 0) {
            const QString homes = root + QStringLiteral("/.HOMES");
            if (inFolder(path, homes)) {
                // The rest after the homes folder starts with a slash, so part 0 is empty and the
                // user is part 1: "/u1/docs" splits into "", "u1" and "docs". For the homes folder
                // itself there is no part 1, and value(1) returns an empty string instead of
                // failing.
                const QStringList parts = path.mid(homes.size()).split(QLatin1Char('/'));
                const QString user = parts.value(1);
                // The homes folder itself, without a user, is the user's area as a whole.
                if (user.isEmpty())
                    return areaName(names, "mySpace");
                // The .efs folder lies inside the user's own area, so it has to be tested before
                // the general return below, which would take it as well.
                const QString efs = homes + QStringLiteral("/") + user + QStringLiteral("/.efs");
                if (inFolder(path, efs))
                    return areaName(names, "pivacyArea") + path.mid(efs.size());
                // Skips the slash and the user name, so the user never appears in the text:
                // "/u1/docs" leaves "/docs".
                return areaName(names, "mySpace") + path.mid(homes.size() + 1 + user.size());
            }
        }
        const QString recycle = root + QStringLiteral("/.RECYCLE");
        if (inFolder(path, recycle))
            return areaName(names, "deleted") + QStringLiteral("/") + nickname + path.mid(recycle.size());
        // Whatever the tests above did not take ends here, including a .HOMES folder on a disk
        // that is not a system disk.
        return areaName(names, "public") + QStringLiteral("/") + nickname + path.mid(root.size());
    }
    return QStringLiteral("");
}

// Answers before returning when the path is empty or the disk list is already held; otherwise the
// list is fetched first and the block runs with that reply. Callers must cope with both orders.
void KVDeviceManager::getDispalyPathWithPath(const QString &path, DisplayPathBlock responseBlock)
{
    if (path.isEmpty()) {
        if (responseBlock)
            responseBlock(QStringLiteral(""));
        return;
    }
    const QList<std::shared_ptr<KVDiskInfo>> disks = diskInfoArray();
    // An empty list counts as not loaded yet, so a box that reports no disks is asked again on
    // each call.
    if (!disks.isEmpty()) {
        if (responseBlock)
            responseBlock(parserDisplayWithDiskList(disks, path));
        return;
    }
    getDeviceStorageListComplation([this, path, responseBlock](const KVResponseInfoPtr &response) {
        if (!response || response->responseCode != 0) {
            // The caller waits for an answer: one it can show is better than none.
            if (responseBlock)
                responseBlock(QStringLiteral(""));
            return;
        }
        // If the reply holds another type, value() yields an empty list: the display path is then
        // empty and the next call fetches again.
        const auto list = response->responseData.value<QList<std::shared_ptr<KVDiskInfo>>>();
        // Stored before the block runs, so a further call made from inside it can use the list at
        // once.
        setDiskInfoArray(list);
        if (responseBlock)
            responseBlock(parserDisplayWithDiskList(list, path));
    });
}

void KVDeviceManager::sysSrcToken(qint64 token)
{
    // The source token opens the box: the line says that it was set, never what it is.
    kv::SystemLog::write(QStringLiteral("____设置srctoken__=") + kv::Redactor::kHidden.toString());
    connectEngine()->sysSrcToken(token);
}

// The engine is asked only while the transfer module is started; before that, or without a
// transfer manager, the answer is an empty string.
QString KVDeviceManager::getIdentifyWithRemotepath(const QString &remotePath) const
{
    const KVDataTranmitManager *transmit = dataTransmitManager();
    if (transmit && transmit->transmitModuleIsStart())
        return connectEngine()->getIdentifyWithRemotepath(remotePath);
    return QStringLiteral("");
}

QString KVDeviceManager::encryptPassword(const QString &password) const
{
    return connectEngine()->encryptPassword(password);
}

QString KVDeviceManager::encryptEfsPassword(const QString &password) const
{
    return connectEngine()->encryptEfsPassword(password);
}
