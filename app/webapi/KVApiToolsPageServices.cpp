#include "app/webapi/KVApiTools.h"

#include "app/shell/KVFunctionTools.h"

KVApiTools::PageServices KVApiTools::defaultPageServices()
{
    PageServices services;
    services.dialogs = std::make_shared<kv::FileDialogProvider>();
    services.openLocalPath = [](const QString &path) {
        const std::shared_ptr<KVDesktopOpener> desktop = KVDesktopOpener::shared();
        // A program is never started from the page's request; the user sees where it is.
        if (KVDesktopOpener::isLaunchable(path)) {
            desktop->revealFile(path);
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
    m_pageServicesSet = true;
}

KVApiTools::PageServices KVApiTools::pageServices() const
{
    {
        std::lock_guard lock(m_pageMutex);
        if (m_pageServicesSet)
            return m_pageServices;
    }
    return defaultPageServices();
}
