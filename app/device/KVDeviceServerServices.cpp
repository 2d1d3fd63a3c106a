/*
 * Binds the services that the device server's sign-in and socket code call to the process-wide
 * device center and transfer manager. Nothing is kept here: completions are moved straight
 * through, so when and whether they run is up to those two. The sign-in relies on their order,
 * stopping transfers before logging out and connecting before starting transfers again.
 */
#include "app/device/KVDeviceServer.h"

#include "app/device/KVDeviceCenter.h"
#include "app/transfer/KVNetWorkTransmitManager.h"

// The device center and the transfer manager of the process.

void KVDeviceServer::Services::startPrivateService(BoolBlock completion)
{
    KVDeviceCenter::shareDeviceCenter()->startPrivateService(std::move(completion));
}

void KVDeviceServer::Services::connectDevice(const KVDeviceInfoPtr &device, BoolBlock completion)
{
    KVDeviceCenter::shareDeviceCenter()->connectDevice(device, std::move(completion));
}

void KVDeviceServer::Services::logoutDevice(ComplateBlock completion)
{
    KVDeviceCenter::shareDeviceCenter()->logoutComplateBlock(std::move(completion));
}

void KVDeviceServer::Services::startTransmitModule(PortBlock completion)
{
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->startTransmitModuleWithComplateBlock(std::move(completion));
}

void KVDeviceServer::Services::destoryTransmitModule(ComplateBlock completion)
{
    // False says the app is not quitting: the sign-in stops the module this way and starts it
    // again for the next box.
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->destoryTransmitModuleIsQuitApp(false, std::move(completion));
}

bool KVDeviceServer::Services::transmitModuleIsStart()
{
    return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart();
}

void KVDeviceServer::Services::taskPushesHeard(bool heard)
{
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->setTaskPushesHeard(heard);
}

void KVDeviceServer::Services::taskPushed()
{
    KVNetWorkTransmitManager::shareNetWorkTransmitManager()->taskPushed();
}
