#pragma once

#include "tests/sdk/device/DeviceManagerSupport.h"

namespace kv::test {

// Installs a simulated tunnel engine for SDK versions 0 and 1, a simulated peer engine and
// a fake reachability source for each test, and removes them afterwards.
class DeviceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The kit's shared managers, made on first use, reset the engines installed at that
        // moment; made here, before this test's engines, they are the same for every test.
        KVDeviceManager::shareDeviceManager();
        KVDeviceProManager::shareDeviceManager();
        FakeReachabilitySource::install();
        KVSDKTools::setSdkVersion(0);
        tunnel = std::make_shared<kv::sim::SimTutkEngine>();
        KVTutkEngine::install(0, tunnel);
        KVTutkEngine::install(1, tunnel);
        peer = std::make_shared<CacheRecordingPeerEngine>();
        KVPPCEngine::install(peer);
    }
    void TearDown() override
    {
        drainEvents();
        KVSDKTools::setSdkVersion(0);
        KVPPCEngine::install(nullptr);
        KVTutkEngine::install(0, nullptr);
        KVTutkEngine::install(1, nullptr);
        FakeReachabilitySource::uninstall();
    }

    std::shared_ptr<kv::sim::SimTutkEngine> tunnel;
    std::shared_ptr<CacheRecordingPeerEngine> peer;
};

} // namespace kv::test
