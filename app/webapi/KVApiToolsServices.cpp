/*
 * Supplies the default services that the opening code works with, and guards access to the table
 * in use. Most entries are small lambdas that look up a shared object at the time of the call, so
 * they follow a changed window, account or device. The table is built on first use, kept, and
 * handed out as a shared pointer; m_openMutex protects it together with the current web path.
 */
#include "app/webapi/KVApiTools.h"

#include "app/device/KVDeviceServer.h"
#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/gui/WebImageDownloader.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/space/KVEncryptSpaceHandle.h"

namespace {

// Has the same form as a real answer, so callers need no special case: its non-zero code makes the
// address lookup in KVApiToolsOpen.cpp yield no address, and nothing opens.
KVResponseInfoPtr unavailable()
{
    auto response = std::make_shared<KVResponseInfo>();
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(-10001);
    return response;
}

} // namespace

std::shared_ptr<KVApiTools::OpenServices> KVApiTools::defaultOpenServices()
{
    auto services = std::make_shared<OpenServices>();
    services->movieWindowController = [] { return KVFunctionTools::shareFunctionTools()->movieWindowController(); };
    services->setMovieWindowController = [](std::shared_ptr<kv::media::MovieWindow> window) {
        KVFunctionTools::shareFunctionTools()->setMovieWindowController(std::move(window));
    };
    services->musicWindowController = [] { return KVFunctionTools::shareFunctionTools()->musicWindowController(); };
    services->setMusicWindowController = [](std::shared_ptr<kv::media::MusicWindow> window) {
        KVFunctionTools::shareFunctionTools()->setMusicWindowController(std::move(window));
    };
    services->photoBrowserWindowController = [] {
        return KVFunctionTools::shareFunctionTools()->photoBrowserWindowController();
    };
    // May give null; the opening code then gives up without a window.
    services->windowFactory = [] { return kv::media::MediaWindowFactory::installed(); };
    services->cancelAllImageDownloads = [] {
        KVFunctionTools::shareFunctionTools()->webImageDownloader().cancelAllDownloads();
    };
    // Gives a null string when no account in the list counts as the last login.
    services->lastLoginAccountName = [] {
        const auto tools = KVFunctionTools::shareFunctionTools();
        const auto account = KVFunctionTools::lastLoginAccountInList(tools->acquireCloudAccountList());
        return account ? account->accountName : QString();
    };
    services->deviceAccountUserName = [] {
        const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        // Two things can be missing here, the manager and its account record; either way the name
        // is a null string instead of a null access.
        const auto account = manager ? manager->currentDeviceAccountInfo() : nullptr;
        return account ? account->userName : QString();
    };
    services->encryptSpaceHttpPaths = [](const QStringList &paths, const QString &username, qint64 type,
                                         bool isSupportEfsPublicConsumption, KVResponseBlock block) {
        KVEncryptSpaceHandle::encryptSpaceHandle()->getEncryptSpaceHttpPathWithOriginPaths(
            paths, username, type, isSupportEfsPublicConsumption, std::move(block));
    };
    services->fileHttpPaths = [](const QStringList &paths, qint64 type, KVResponseBlock block) {
        const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        KVNormalDataManager *files = manager ? manager->normalDataManager() : nullptr;
        if (!files) {
            // No box is connected: an answer all the same, on the main queue, as the kit's own.
            kv::MainQueue::post([block] { block(unavailable()); });
            return;
        }
        // The block is moved into this call, so it must not be used afterwards; the branch without
        // a file manager has already returned.
        files->acquireFileHttpPathsWithOriginPaths(paths, type, std::move(block));
    };
    services->documentFileCacheFolderPath = [] { return KVFunctionTools::documentFileCacheFolderPath(); };
    services->isInsideAllowedRoots = [](const QString &path) { return KVFunctionTools::isInsideAllowedRoots(path); };
    services->localizedStringFromKeyString = [](const QString &key) {
        return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
    };
    services->isStream = [](const QString &path) { return KVFunctionTools::isStream(path); };
    services->downloadArea = [] { return KVFunctionTools::downloadArea(); };
    services->cloudAppServerBase = [] {
        // Environment 0 selects the test server, any other value the production one. Both are
        // looked up at each call, so a changed environment takes effect without a new table.
        return KVConfig::instance().string(KVSDKTools::getEnvironment() == 0
                                               ? QStringLiteral("servers/cloudApp.test")
                                               : QStringLiteral("servers/cloudApp.production"));
    };
    // Read from the login handle at each call; a token stored for later use would go stale when a
    // re-login renews it.
    services->accessToken = [] { return KVLoginHandle::loginHandle()->accessToken(); };
    // Null string without a manager or a connected device, for instance after a failed re-login
    // has cleared the current device.
    services->deviceId = [] {
        const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        const auto device = manager ? manager->currentConnectDevice() : nullptr;
        return device ? device->device_id : QString();
    };
    services->srcToken = [] { return KVHttpURL::shareInstance()->srcToken(); };
    services->ssig = [] { return KVHttpURL::shareInstance()->ssig(); };
    services->maxProgressPolls = [] {
        return static_cast<qint64>(KVConfig::instance().number(QStringLiteral("tasks/maxProgressPolls"), 3600));
    };
    // Unlike the lambdas, this is fetched once, when the table is built, and shared by all who
    // hold the table.
    services->desktop = KVDesktopOpener::shared();
    services->noticeToPage = [](const QString &words) { KVDeviceServer::shareDeviceServer()->noticeToPage(words); };
    return services;
}

void KVApiTools::setOpenServices(std::shared_ptr<OpenServices> services)
{
    std::lock_guard lock(m_openMutex);
    // Callers that already hold the former table keep it alive and go on using it. Setting null
    // makes the next openServices() build the defaults again.
    m_open = std::move(services);
}

std::shared_ptr<KVApiTools::OpenServices> KVApiTools::openServices() const
{
    std::lock_guard lock(m_openMutex);
    // Built while the lock is held, so that two first callers on different threads end up with the
    // same table. For that reason defaultOpenServices() must not itself call a method that takes
    // m_openMutex.
    if (!m_open)
        m_open = defaultOpenServices();
    return m_open;
}

QString KVApiTools::currentWebShowPath() const
{
    std::lock_guard lock(m_openMutex);
    // The copy is made under the lock, so a caller's string is not affected by a later change of
    // the path.
    return m_currentWebShowPath;
}

void KVApiTools::setCurrentWebShowPath(const QString &path)
{
    std::lock_guard lock(m_openMutex);
    m_currentWebShowPath = path;
}

QList<KVFileInfoPtr> KVApiTools::allPhotos() const
{
    return m_allPhotos;
}

void KVApiTools::setAllPhotos(const QList<KVFileInfoPtr> &photos)
{
    // openImageRecords fills the same list just before it shows the photo browser, and the index
    // it passes on counts within that list; a replacement with another order or length no longer
    // matches that index.
    m_allPhotos = photos;
}
