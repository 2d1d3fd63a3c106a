// The account and box switching the page asks for, through the facade.

#include "app/webapi/KVWebJSInterface.h"

#include "app/webapi/KVApiTools.h"

using Services = KVWebJSInterface::Services;

// The methods of this group hand the page's request to the one shared KVApiTools and keep no state
// of their own.
void Services::switchAccount()
{
    KVApiTools::shareApiTool()->switchAccount();
}

void Services::showDeleteAccountWindow()
{
    KVApiTools::shareApiTool()->showDeleteAccountWindow();
}

void Services::closeDeleteAccountWindow()
{
    KVApiTools::shareApiTool()->closeDeleteAccountWindow();
}

// The block arrives by value and is moved on, so it must not be used here after the call; whether
// and when it runs is up to KVApiTools.
void Services::changeAccountHeaderWithComplateBlock(ComplateBlock block)
{
    KVApiTools::shareApiTool()->changeAccountHeaderWithComplateBlock(std::move(block));
}

void Services::changeDeviceWithDeviceInfo(const QVariant &deviceInfo, ComplateBlock block)
{
    KVApiTools::shareApiTool()->changeDeviceWithDeviceInfo(deviceInfo, std::move(block));
}

void Services::reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock block)
{
    KVApiTools::shareApiTool()->reloadCurrentAccountAndCollectDeviceWithComplateBlock(std::move(block));
}
