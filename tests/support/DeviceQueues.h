#pragma once

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/Wait.h"

namespace kv::test {

// Waits until a device manager's tunnel queues and its command engine's queue stay idle once
// what they posted to the main queue has run: an engine answer reaches the manager on the
// main queue after the engine counted the call, and may ask for more (a switch, a renewal).
// Answers whether they did in time.
inline bool settleDeviceQueues(KVDeviceManager &manager, int timeoutMs = 15000)
{
    const auto idle = [&manager] {
        return manager.deviceNormalConnectQueue().waitUntilAllOperationsAreFinished(0)
            && manager.deviceFastConnectQueue().waitUntilAllOperationsAreFinished(0)
            && manager.connectEngine()->queue().waitUntilAllOperationsAreFinished(0);
    };
    return waitUntil([&idle] {
        if (!idle())
            return false;
        drainEvents();
        return idle();
    }, timeoutMs);
}

} // namespace kv::test
