/*
 * Builds the default table of callbacks through which KVApiTools reaches the transfer manager, the
 * device web connection's host and the desktop, and lets a caller replace that table as a whole.
 * Readers get a copy, so a table already fetched stays usable after another one is set. Until one
 * is set, each call of pageServices() builds the defaults anew.
 */
#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceServerDelegate.h"
#include "app/transfer/KVNetWorkTransmitManager.h"

KVApiTools::PageServices KVApiTools::defaultPageServices()
{
    PageServices services;
    services.dialogs = std::make_shared<kv::FileDialogProvider>();
    services.insertUploadTasks = [](const QStringList &paths, const QString &desPath, std::function<void(bool)> done) {
        KVNetWorkTransmitManager::shareNetWorkTransmitManager()->insertTaskWithDiskFileModel(
            paths, KVNetWorkTransmitManager::kTaskTypeUpload, desPath, 0, std::move(done));
    };
    services.insertFileTasks = [](const QList<KVFileInfoPtr> &files, qint64 taskType, const QString &desPath,
                                  std::function<void(bool)> done) {
        // The cast wraps a negative type to a huge one (-1 becomes 18446744073709551615), so
        // taskType has to be zero or more.
        KVNetWorkTransmitManager::shareNetWorkTransmitManager()->insertTaskWithDiskFileModel(
            files, quint64(taskType), desPath, 0, std::move(done));
    };
    services.destoryTransmitModule = [](bool isQuitApp, std::function<void()> done) {
        KVNetWorkTransmitManager::shareNetWorkTransmitManager()->destoryTransmitModuleIsQuitApp(isQuitApp,
                                                                                                std::move(done));
    };
    // The device web connection's host, asked afresh each time: the window may change.
    services.openPanelAttachWindow = []() -> QWidget * {
        KVDeviceServerDelegate *host = KVDeviceServer::shareDeviceServer()->delegate();
        return host ? host->openPanelAttachWindow() : nullptr;
    };
    services.openPlugin = [](qint64 pluginType, const QString &pluginURL) {
        KVDeviceServer *server = KVDeviceServer::shareDeviceServer();
        // Without a host the request is dropped and the caller gets no sign of it.
        if (KVDeviceServerDelegate *host = server->delegate())
            host->deviceServerOpenPlugin(server, pluginType, pluginURL);
    };
    services.didFailedWithErrorMsg = [](const QString &message) {
        KVDeviceServer *server = KVDeviceServer::shareDeviceServer();
        if (KVDeviceServerDelegate *host = server->delegate())
            host->deviceServerDidFailedWithErrorMsg(server, message);
    };
    services.openLocalPath = [](const QString &path) {
        const std::shared_ptr<KVDesktopOpener> desktop = KVDesktopOpener::shared();
        // A program is never started from the page's request; the user sees where it is.
        if (KVDesktopOpener::isLaunchable(path)) {
            desktop->revealFile(path);
            // Showing the file in its folder counts as handled, whatever the desktop made of the
            // request.
            return true;
        }
        return desktop->openLocalFile(path);
    };
    return services;
}

void KVApiTools::setPageServices(PageServices services)
{
    std::lock_guard lock(m_pageMutex);
    m_pageServices = std::move(services);
    // The flag, not the table's content, marks it as set: a table with empty callbacks still
    // replaces the defaults, so callers test a callback before using it.
    m_pageServicesSet = true;
}

KVApiTools::PageServices KVApiTools::pageServices() const
{
    {
        // The inner scope releases the lock before the defaults are built; the copy of a set table
        // is made while the lock is held.
        std::lock_guard lock(m_pageMutex);
        if (m_pageServicesSet)
            return m_pageServices;
    }
    return defaultPageServices();
}
