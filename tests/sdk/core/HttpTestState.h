#pragma once

#include "config/KVConfig.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

namespace kv::test {

// Puts back everything the REST tests change in the process-wide singletons: the SDK
// variant and environment, the state of both device managers, the login token, the
// settings and the installed peer engine.
inline void resetRestState()
{
    KVSDKTools::setSdkVersion(0);
    KVSDKTools::setEnvironment(0);
    for (KVDeviceManager *manager : {static_cast<KVDeviceManager *>(KVDeviceManager::shareDeviceManager()),
                                     static_cast<KVDeviceManager *>(KVDeviceProManager::shareDeviceManager())}) {
        manager->setNetworkStatus(0);
        manager->setIsSupportNetworkApi(false);
        manager->setTunnelState({});
        manager->setSrcToken({});
        manager->setCurrentConnectDevice(nullptr);
    }
    KVLoginHandle::loginHandle()->setAccessToken({});
    KVConfig::instance().reset();
    KVPPCEngine::install(nullptr);
}

} // namespace kv::test
