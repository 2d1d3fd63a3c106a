#pragma once

#include "tests/support/SimTunnelState.h"
#include "config/KVConfig.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/peer/SimPeerEngine.h"

#include <memory>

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
        kv::test::setTunnelState({});
        manager->setCurrentConnectDevice(nullptr);
    }
    KVLoginHandle::loginHandle()->setAccessToken({});
    KVConfig::instance().reset();
    KVPPCEngine::install(nullptr);
}

// The box's source token lives in the peer engine: a token is given to the installed
// simulated engine (one is installed when none is); a null token removes the engine, which
// is how the kit has no token at all.
inline void setSourceToken(const QString &token)
{
    if (token.isNull()) {
        KVPPCEngine::install(nullptr);
        return;
    }
    auto engine = KVPPCEngine::singlePPCEngine();
    if (!engine) {
        engine = std::make_shared<kv::sim::SimPeerEngine>();
        KVPPCEngine::install(engine);
    }
    engine->setSrcToken(token.toLongLong());
}

} // namespace kv::test
