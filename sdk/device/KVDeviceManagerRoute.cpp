#include "sdk/device/KVDeviceManager.h"

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"

// Local network only: the box's own address, no tunnels and no probe.
void KVDeviceManager::changeTutkModelWithRequstCommand(qint64 command, WillStopTutkBlock willStopTutkB,
                                                       RouteCompletionBlock ComplateB)
{
    Q_UNUSED(command);
    Q_UNUSED(willStopTutkB);
    const auto device = currentConnectDevice();
    const bool ready = device && !device->ip.isEmpty();
    if (ready) {
        connectEngine()->sysSetDeviceIpWithIp(device->ip);
        setIsLocalAreaDevice(true);
    }
    kv::MainQueue::post([ComplateB = std::move(ComplateB), ready] {
        if (ComplateB)
            ComplateB(ready);
    });
}
