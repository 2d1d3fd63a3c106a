// The application's own services of the page operations.

#include "app/webapi/KVWebJSInterface.h"

#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceServerDelegate.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVDesktopOpener.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVNormalDataManager.h"

using Services = KVWebJSInterface::Services;

Services::~Services() = default;

// Like most methods here, this one only forwards to the shared KVApiTools. Keeping these calls
// behind Services lets the page operations work through m_services without naming the singletons
// themselves. Blocks are moved on and must not be used afterwards.
void Services::downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock block)
{
    KVApiTools::shareApiTool()->downloadSelectedFiles(files, std::move(block));
}

void Services::browseFileWithFilePaths(const QVariantList &filePaths, qint64 showIndex, bool isPluginFile)
{
    KVApiTools::shareApiTool()->browseFileWithFilePaths(filePaths, showIndex, isPluginFile);
}

// The page operations pass 0 as selecteFileType for upload and 1 for uploadfolder.
void Services::uploadFileToDesPath(const QString &desPath, qint64 selecteFileType, ComplateBlock block)
{
    KVApiTools::shareApiTool()->uploadFileToDesPath(desPath, selecteFileType, std::move(block));
}

void Services::copyFiles(const QVariant &files, const QString &desPath, bool isSecreteTask,
                         const QString &secreteRootPath, ComplateBlock block)
{
    KVApiTools::shareApiTool()->copyFiles(files, desPath, isSecreteTask, secreteRootPath, std::move(block));
}

void Services::moveFiles(const QVariant &files, const QString &desPath, bool isSecreteTask,
                         const QString &secreteRootPath, ComplateBlock block)
{
    KVApiTools::shareApiTool()->moveFiles(files, desPath, isSecreteTask, secreteRootPath, std::move(block));
}

void Services::sysWebCurrentShowPath(const QString &path)
{
    KVApiTools::shareApiTool()->sysWebCurrentShowPath(path);
}

void Services::openUrlUseSafari(const QString &url, std::function<void(bool)> block)
{
    KVApiTools::shareApiTool()->openUrlUseSafari(url, std::move(block));
}

// The result comes back directly instead of through a block, and open() turns false into its
// unsupported-type message.
bool Services::openPluginWithType(qint64 pluginType, const QString &srcPath)
{
    return KVApiTools::shareApiTool()->openPluginWithType(pluginType, srcPath);
}

void Services::openLocalFileFolder(const QString &path, MessageBlock block)
{
    KVApiTools::shareApiTool()->openLocalFileFolder(path, std::move(block));
}

void Services::deleteLocalFiles(const QVariant &filePaths, ComplateBlock block)
{
    KVApiTools::shareApiTool()->deleteLocalFiles(filePaths, std::move(block));
}

void Services::localFileIsExistWithPath(const QString &path, ComplateBlock block)
{
    KVApiTools::shareApiTool()->localFileIsExistWithPath(path, std::move(block));
}

// A path outside the allowed roots is passed over silently. The caller gets no sign of it, and
// localFileIsExist() still answers the page with the result of its lookup.
void Services::revealLocalFile(const QString &path)
{
    // The page names any path it likes; only the folders its file actions belong to are shown.
    if (KVFunctionTools::isInsideAllowedRoots(path))
        KVDesktopOpener::shared()->revealFile(path);
}

void Services::showMainWindowSettingViewWithComplateBlock(ComplateBlock block)
{
    KVApiTools::shareApiTool()->showMainWindowSettingViewWithComplateBlock(std::move(block));
}

void Services::jumpToDeviceListWithComplateBlock(ComplateBlock block)
{
    KVApiTools::shareApiTool()->jumpToDeviceListWithComplateBlock(std::move(block));
}

void Services::getUserDefaultWithKey(const QString &key, ComplateBlock block)
{
    KVApiTools::shareApiTool()->getUserDefaultWithKey(key, std::move(block));
}

void Services::updateUserDefaultWithKey(const QString &key, const QVariant &value, ComplateBlock block)
{
    KVApiTools::shareApiTool()->updateUserDefaultWithKey(key, value, std::move(block));
}

void Services::weatherHasNewAppWithComplateBlock(ComplateBlock block)
{
    KVApiTools::shareApiTool()->weatherHasNewAppWithComplateBlock(std::move(block));
}

void Services::dmDeleteDiskFiles(const QList<KVFileInfoPtr> &files)
{
    // The data manager can be null, and then nothing is deleted. The block given to it is empty,
    // so the result of a deletion is dropped and callers cannot learn of it from here.
    KVNormalDataManager *manager = KVFunctionTools::singleDeviceManager()->normalDataManager();
    if (manager)
        manager->dmDeleteDiskFiles(files, [](qint64, const KVResponseInfoPtr &) {});
}

void Services::adminGetDeviceInfoComplation(KVResponseBlock block)
{
    KVFunctionTools::singleDeviceManager()->adminGetDeviceInfoComplation(std::move(block));
}

// The result may be null; get_list() tests for that before it adds the device_id to its request.
KVDeviceInfoPtr Services::currentConnectDevice()
{
    return KVFunctionTools::singleDeviceManager()->currentConnectDevice();
}

// A null account has a meaning to callers: when there is no usable port either, sendTaskRequest()
// then answers that the user must sign in first.
std::shared_ptr<KVDeviceAccountModel> Services::currentDeviceAccountInfo()
{
    return KVFunctionTools::singleDeviceManager()->currentDeviceAccountInfo();
}

QList<KVCloudAccountModelPtr> Services::acquireCloudAccountList()
{
    return KVFunctionTools::shareFunctionTools()->acquireCloudAccountList();
}

// The port is text and is not checked here. sendTaskRequest() parses it and sends nothing for an
// empty text, "0" or "70000", as only 1 to 65535 will do.
QString Services::transferServicePort()
{
    return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort();
}

// Task requests come through here, with the task body as params; their block turns the response
// into the page's answer.
void Services::requestURL(const QUrl &url, const QVariantMap &params, KVResponseBlock block)
{
    KVHttpHandle::shareInstance()->requestURL(url, 0, params, std::move(block));
}

void Services::openWebAddress(const QUrl &url)
{
    KVDesktopOpener::shared()->openWebAddress(url);
}

void Services::dataStatistics(const QString &text)
{
    KVDeviceServer *server = KVDeviceServer::shareDeviceServer();
    // Without a delegate the text is dropped, so statistics need a host that has registered
    // itself.
    if (KVDeviceServerDelegate *host = server->delegate())
        host->deviceServerDataStatistics(server, text);
}

void Services::runOpenPanel(const kv::OpenPanelOptions &options, kv::DialogProvider::Done done)
{
    // The page services are taken as a local copy, which keeps the dialogs and the window function
    // used below the same throughout the call.
    const KVApiTools::PageServices page = KVApiTools::shareApiTool()->pageServices();
    // With no dialog provider the request is answered at once as not accepted, with no files, so a
    // caller waiting for done is not left hanging.
    if (!page.dialogs) {
        done(false, {});
        return;
    }
    // The window function is optional; without it the panel is given a null window. The done block
    // is moved away here, so nothing may call it after this line.
    page.dialogs->runOpenPanel(options, page.openPanelAttachWindow ? page.openPanelAttachWindow() : nullptr,
                               std::move(done));
}
