// The page operations on the account, the box, the settings and the rest.

#include "app/webapi/KVWebJSInterface.h"

#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVDeviceDetailInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

// Why downloads cannot go into `folder` (the chosen folder followed by the download folder's
// name), or a null text when they can. The folder or the one it will be made in must take a
// new file: a folder that refuses them would fail every download later, one by one.
QString downloadFolderRefusal(const QString &chosen, const QString &folder)
{
    // Fetches the translated sentence for the key and puts the path in place of every "%@" in it.
    const auto words = [](const char *key, const QString &path) {
        return KVFunctionTools::shareFunctionTools()
            ->localizedStringFromKeyString(QString::fromLatin1(key))
            .replace(QStringLiteral("%@"), path);
    };
    // Something of that name that is not a folder blocks the path, so this comes before the choice
    // of where to write.
    const QFileInfo target(folder);
    if (target.exists() && !target.isDir())
        return words("DL_Download_Folder_Not_A_Folder", folder);
    // With chosen "/Volumes/A" and folder "/Volumes/A/Box", the test is made in Box if it exists,
    // otherwise in "/Volumes/A", where Box would have to be created.
    const QString writesInto = target.exists() ? folder : chosen;
    if (!QFileInfo(writesInto).isDir())
        return words("DL_Download_Folder_Missing", writesInto);
    // Creating a real file asks the file system itself, which also reveals a read-only volume or a
    // full disk that permission bits would not show. QTemporaryFile fills in the X's with a unique
    // name and deletes the file when probe goes out of scope, so nothing stays behind.
    QTemporaryFile probe(writesInto + QStringLiteral("/.kv-write-check-XXXXXX"));
    if (!probe.open())
        return words("DL_Download_Folder_Not_Writable", writesInto) + QStringLiteral(" (") + probe.errorString() + u')';
    // Acceptance has to be a null text, because applyDownloadFolder tests isNull() and would take
    // an empty but non-null text for a refusal.
    return {};
}

// Without an argument the data element is an empty map, so the page still gets three elements: [0,
// "", {}].
QVariantList success(const QVariant &data = QVariantMap())
{
    return {qint64(0), QStringLiteral(""), data};
}

// Repeats the zero inside the data, giving [0, "", {"error_code": 0}].
QVariantList successWithCode()
{
    return success(QVariantMap{{QStringLiteral("error_code"), 0}});
}

// Wraps the page's callback as a facade completion. It captures the callback alone and not the
// page object, so it still works after that object is gone. Handlers using it send nothing
// themselves: the page hears back when the service runs the block.
KVWebJSInterface::ComplateBlock standardReply(const KVJSDataFunctionPtr &callback)
{
    return [callback](const std::optional<kv::Error> &error, const QByteArray &data) {
        KVWebJSInterface::answer(callback, KVWebJSInterface::answerJSCallback(error, data));
    };
}

// A value a stored record lacks goes out as the empty text: the page reads every field.
QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

void KVWebJSInterface::acquireCloudAccountInfo(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    // The pointer is null when the list yields no last login account, and the page then gets -1
    // with an empty map.
    const KVCloudAccountModelPtr account =
        KVFunctionTools::lastLoginAccountInList(m_services->acquireCloudAccountList());
    if (!account) {
        answer(callback, {qint64(-1), kCloudAccountFailed, QVariantMap()});
        return;
    }
    // The page's keys are not the record's field names: "phone" carries accountName and
    // "userImage" carries userHeaderPath.
    const QVariantMap info{
        {QStringLiteral("area"), orEmpty(account->areaCode)},
        {QStringLiteral("nickName"), orEmpty(account->nickName)},
        {QStringLiteral("phone"), orEmpty(account->accountName)},
        {QStringLiteral("refreshToken"), orEmpty(account->refreshToken)},
        {QStringLiteral("userId"), orEmpty(account->userId)},
        {QStringLiteral("userImage"), orEmpty(account->userHeaderPath)},
    };
    // The account sits one level deeper than in other replies, as "data" beside "error_code"
    // inside the third element.
    answer(callback, success(QVariantMap{{QStringLiteral("error_code"), 0}, {QStringLiteral("data"), info}}));
}

void KVWebJSInterface::switchAccount(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    // The service call returns no result, so the success sent next says that the request was
    // passed on, not that the account changed. deleteAccount replies in the same way, before the
    // user has dealt with the window.
    m_services->switchAccount();
    answer(callback, successWithCode());
}

void KVWebJSInterface::deleteAccount(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->showDeleteAccountWindow();
    answer(callback, successWithCode());
}

void KVWebJSInterface::deleteResult(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // An absent result counts as 0, which is answered with success and leaves the window open. 1
    // closes the window and succeeds; any other value, such as 2, closes nothing and is answered
    // with -1.
    const QVariant result = arguments.value(QStringLiteral("result"));
    const qint64 value = result.isValid() ? kv::objc::integerValue(result) : 0;
    if (value == 1)
        m_services->closeDeleteAccountWindow();
    if (value == 0 || value == 1)
        answer(callback, successWithCode());
    else
        answer(callback, {qint64(-1), kResultUndefined, QVariantMap()});
}

void KVWebJSInterface::changeAvatar(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->changeAccountHeaderWithComplateBlock(standardReply(callback));
}

void KVWebJSInterface::switchDevice(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // The value is passed on unconverted, as an invalid variant when the key is absent.
    m_services->changeDeviceWithDeviceInfo(arguments.value(QStringLiteral("device_info")), standardReply(callback));
}

void KVWebJSInterface::tokenExpired(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->reloadCurrentAccountAndCollectDeviceWithComplateBlock(standardReply(callback));
}

void KVWebJSInterface::showSettingView(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->showMainWindowSettingViewWithComplateBlock(standardReply(callback));
}

void KVWebJSInterface::jumpToDeviceList(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->jumpToDeviceListWithComplateBlock(standardReply(callback));
}

void KVWebJSInterface::getValueByKey(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->getUserDefaultWithKey(kv::objc::stringValue(arguments.value(QStringLiteral("key"))),
                                      standardReply(callback));
}

void KVWebJSInterface::saveKeyAndValue(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // The key is made a text, but the value stays a variant, so a number, a flag or a list from
    // the JSON keeps its type.
    m_services->updateUserDefaultWithKey(kv::objc::stringValue(arguments.value(QStringLiteral("key"))),
                                         arguments.value(QStringLiteral("value")), standardReply(callback));
}

void KVWebJSInterface::weatherHasNewApp(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    m_services->weatherHasNewAppWithComplateBlock(standardReply(callback));
}

QVariantMap KVWebJSInterface::settingInfo(Services &services, const KVResponseInfoPtr &response)
{
    // Stays empty when there is no record, its code is not 0, its data is of another type (value()
    // then gives a null pointer) or the version is null. The other settings do not depend on the
    // request and are filled in regardless.
    QString firmware = QStringLiteral("");
    if (response && response->responseCode == 0) {
        const auto detail = response->responseData.value<KVDeviceDetailInfoPtr>();
        if (detail && !detail->fw_version.isNull())
            firmware = detail->fw_version;
    }
    // Read when the device request completes, not when the page asked, so the box may have gone by
    // then and the pointer may be null.
    const KVDeviceInfoPtr device = services.currentConnectDevice();
    // The "V" is put before a version that exists: "2.1" becomes "V2.1", while a missing one stays
    // empty and does not show as a lone "V".
    const QString shortVersion = KVFunctionTools::appInfoWithType(1);
    return {
        {QStringLiteral("setdefault"), KVFunctionTools::defalutlDownloadPathIsClose() ? 0 : 1},
        {QStringLiteral("fwversion"), firmware},
        {QStringLiteral("name"), device ? orEmpty(device->dev_name) : QStringLiteral("")},
        {QStringLiteral("version"),
         shortVersion.isEmpty() ? QStringLiteral("") : QStringLiteral("V") + shortVersion},
        {QStringLiteral("copyright"), orEmpty(KVConfig::instance().string(QStringLiteral("about/copyright")))},
        {QStringLiteral("downloadpath"), KVFunctionTools::downloadPath()},
    };
}

void KVWebJSInterface::getsettinginfo(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    // The completion keeps what it needs; the page object may be gone by then.
    m_services->adminGetDeviceInfoComplation([services = m_services, callback](const KVResponseInfoPtr &response) {
        // The code is 0 even if the device request failed; the page can notice that just by the
        // empty "fwversion".
        answer(callback, success(settingInfo(*services, response)));
    });
}

// The page's flag is negated on the way in, as settingInfo negates the closed state on the way
// out. Change the two together, or the page's switch will show the opposite of what was set.
void KVWebJSInterface::setdefaultdownloadpath(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // "default" true keeps the default folder; false, absent or anything else switches it off.
    KVFunctionTools::updateDefaultDownlaodPathOpenState(!kv::objc::boolValue(arguments.value(QStringLiteral("default"))));
    answer(callback, success());
}

void KVWebJSInterface::getdownloadpath(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    // A panel is user interface and belongs on the main thread, so the work is queued there and
    // this call returns before the panel opens. The closure holds the services and the callback,
    // not the page object, which is why chooseDownloadFolder is static.
    kv::MainQueue::post([services = m_services, callback] { chooseDownloadFolder(services, callback); });
}

void KVWebJSInterface::chooseDownloadFolder(const std::shared_ptr<Services> &services,
                                            const KVJSDataFunctionPtr &callback)
{
    kv::OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.allowsMultipleSelection = false;
    options.canCreateDirectories = true;
    options.prompt = KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Button_Confirm"));
    options.directory = QDir::homePath();
    services->runOpenPanel(options, [callback](bool ok, const QStringList &paths) {
        // Cancelling is no error: the page gets code 0 with an empty map and can tell it from a
        // choice by the missing "downloadpath".
        if (!ok || paths.isEmpty() || paths.first().isEmpty()) {
            answer(callback, success());
            return;
        }
        applyDownloadFolder(paths.first(), callback);
    });
}

// cleanPath() folds ".." before the comparison: "/Users/a/Downloads/../Movies" is tested as
// "/Users/a/Movies" and so cannot pass by its prefix. It works on the text alone and does not
// follow symbolic links.
bool KVWebJSInterface::liesInDownloads(const QString &path)
{
    return KVFunctionTools::pathLiesUnder(QDir::cleanPath(path), KVFunctionTools::userDownloadsFolder());
}

void KVWebJSInterface::applyDownloadFolder(const QString &path, const KVJSDataFunctionPtr &callback)
{
    // Trailing slashes must go first, since the last section of "/Users/a/Box/" is empty while
    // that of "/Users/a/Box" is "Box". The size test leaves a lone "/" alone.
    QString current = KVFunctionTools::downloadPath();
    while (current.size() > 1 && current.endsWith(u'/'))
        current.chop(1);
    // Keeps the current folder's name under the new parent: "/Volumes/A" chosen while downloads go
    // to "/Users/a/Box" gives "/Volumes/A/Box". Both values go into one arg() call, so a "%2"
    // within the chosen path is not taken for a placeholder.
    const QString folder = QStringLiteral("%1/%2").arg(path, current.section(u'/', -1));
    // A folder downloads cannot be written into is refused as it is chosen, with the reason:
    // nothing is stored and the download folder stays as it was.
    if (const QString refusal = downloadFolderRefusal(path, folder); !refusal.isNull()) {
        answer(callback, {qint64(-1), refusal, QVariantMap()});
        return;
    }
    // The chosen folder is remembered for every user wherever it lies, so later downloads
    // may still write there: only the default download folder is open without a choice.
    if (KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(path), true))
        KVFunctionTools::accessFileWithFilePaths({path}, true);
    // Reached whether or not the bookmark was written, as the condition above covers the access
    // call alone.
    KVFunctionTools::setDownloadPath(folder);
    // The page is told the combined folder, not the one picked in the panel.
    answer(callback, success(QVariantMap{{QStringLiteral("downloadpath"), folder}}));
}

void KVWebJSInterface::serverPort(const QVariantMap &, const KVJSDataFunctionPtr &callback)
{
    // Both pointers may be null, and their fields then go out as empty texts under code 0. The
    // port is the fixed kServerPort, not the value of transferServicePort(), and "user_id" is
    // filled from the account's userName.
    const KVDeviceInfoPtr device = m_services->currentConnectDevice();
    const auto account = m_services->currentDeviceAccountInfo();
    answer(callback, success(QVariantMap{
                         {QStringLiteral("port"), kServerPort},
                         {QStringLiteral("device_id"), device ? orEmpty(device->device_id) : QStringLiteral("")},
                         {QStringLiteral("user_id"), account ? orEmpty(account->userName) : QStringLiteral("")},
                     }));
}
