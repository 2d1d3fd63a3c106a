/*
 * Answers each question by asking the open services, the device manager or the transfer manager at
 * the time of the call, so nothing is cached here.
 */
#include "app/client/KVMediaDeviceAdapter.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/webapi/KVApiTools.h"
#include "sdk/device/KVDeviceManager.h"

KVMediaDeviceAdapter::KVMediaDeviceAdapter() : m_services(KVApiTools::defaultOpenServices()) {}

QString KVMediaDeviceAdapter::userName()
{
    return m_services->deviceAccountUserName();
}

qint64 KVMediaDeviceAdapter::networkStatus()
{
    const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    // Without a device manager the status reads as 0.
    return manager ? manager->networkStatus() : 0;
}

bool KVMediaDeviceAdapter::hasRunningUploadDownloadTask()
{
    return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->hasRunningUploadDownloadTask();
}
