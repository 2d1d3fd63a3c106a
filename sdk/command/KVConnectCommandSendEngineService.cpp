// Service, network and LAN commands: the private service, the boxes on the local network,
// the gateway and box address, the box's network, the same-network and tunnel probes and
// the connection options.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"

namespace {

// The type of the virtual box, which has no local network to probe.
const QString kVirtualBoxType = QStringLiteral("DIDIZIZ");

// Tells whether the currently connected box is of the virtual type. A missing manager or no
// connected device counts as "not virtual", so the caller goes on with its probe in those cases.
bool currentBoxIsVirtual()
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    // The type is upper-cased before the comparison, so "didiziz" and "Didiziz" both match; the
    // constant must therefore stay in capitals. The device test comes first because it guards the
    // member access.
    return device && device->device_type.toUpper() == kVirtualBoxType;
}

} // namespace

KVRequestInfoPtr KVConnectCommandSendEngine::dmNasStartServiceWithCompletion(KVResponseBlock completion)
{
    if (!requireArguments(1, {bool(completion)}))
        return nullptr;
    // With no parameters to pack, the request is built in place from the number alone.
    return runQueued(makeRequest(1), &KVConnectImplementation::startServiceWithRequestInfo, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::dmNasStopServiceWithCompletion(KVResponseBlock completion)
{
    if (!requireArguments(2, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(2), &KVConnectImplementation::stopServiceWithRequestInfo, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::setPrivateServiceListenState(bool listenState, KVResponseBlock completion)
{
    if (!requireArguments(859, {bool(completion)}))
        return nullptr;
    // Both true and false are valid states, so only the completion is checked above.
    return runQueued(makeRequest(859, {{QStringLiteral("listenState"), listenState}}),
                     &KVConnectImplementation::setPrivateServiceListenState, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::aquireLocalAreaNetworkDeviceList(KVResponseBlock completion)
{
    if (!requireArguments(3, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(3), &KVConnectImplementation::aquireLocalAreaNetworkDeviceList, std::move(completion));
}

// Blocking twin of the queued list command: same number 3 and same adapter method, but the
// response is the return value. There is no callback to check, so it has no refusal path of its
// own.
KVResponseInfoPtr KVConnectCommandSendEngine::sysAquireLocalAreaNetworkDeviceList()
{
    return runSynchronously(makeRequest(3), &KVConnectImplementation::aquireLocalAreaNetworkDeviceList);
}

KVResponseInfoPtr KVConnectCommandSendEngine::sysSetGatewayWithGatewayIp(const QString &gatewayIp)
{
    // A null address yields an error response for command 5 instead of a null pointer, so the
    // caller can read the result without a separate null case for this refusal. The blocking
    // box-address setter below returns null for the same mistake, so the two need different
    // handling. An empty, non-null address passes this test.
    if (gatewayIp.isNull()) {
        printParameterErrorWithCommand(5);
        return unknowErrorWithCommand(5);
    }
    return runSynchronously(makeRequest(5, {{QStringLiteral("gatewayIp"), gatewayIp}}),
                            &KVConnectImplementation::dynamicSetGatewayWithRequestInfo);
}

KVRequestInfoPtr KVConnectCommandSendEngine::dynamicSetGatewayWithGatewayIp(const QString &gatewayIp,
                                                                            KVResponseBlock completion)
{
    // The queued form refuses with a null request, unlike the blocking form of the same command,
    // which returns an error response.
    if (!requireArguments(5, {!gatewayIp.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(5, {{QStringLiteral("gatewayIp"), gatewayIp}}),
                     &KVConnectImplementation::dynamicSetGatewayWithRequestInfo, std::move(completion));
}

KVResponseInfoPtr KVConnectCommandSendEngine::sysSetDeviceIpWithIp(const QString &deviceIp)
{
    // A null address gives a null response here, so callers have to test the pointer before
    // reading it.
    if (!requireArguments(6, {!deviceIp.isNull()}))
        return nullptr;
    return runSynchronously(makeRequest(6, {{QStringLiteral("deviceIp"), deviceIp}}),
                            &KVConnectImplementation::dynamicSetDeviceIpWithRequestInfo);
}

KVRequestInfoPtr KVConnectCommandSendEngine::dynamicSetDeviceIpWithIp(const QString &deviceIp,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(6, {!deviceIp.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(6, {{QStringLiteral("deviceIp"), deviceIp}}),
                     &KVConnectImplementation::dynamicSetDeviceIpWithRequestInfo, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceNetworkStatusWithDeviceIp(const QString &deviceIp,
                                                                                KVResponseBlock completion)
{
    if (!requireArguments(864, {bool(completion)}))
        return nullptr;
    // The address is not required: a missing one is sent as the empty text, as the
    // device manager sends it when it does not ask about the box itself.
    return runQueued(makeRequest(864, {{QStringLiteral("deviceIp"), deviceIp.isNull() ? QStringLiteral("") : deviceIp}}),
                     &KVConnectImplementation::getDeviceNetworkStatus, std::move(completion));
}

// Asks whether the box at an address is on the same Wi-Fi. Unlike the other queued commands in
// this group, a refused call still answers through the completion, so a null return here does not
// mean that the callback stayed silent.
KVRequestInfoPtr KVConnectCommandSendEngine::deviceInSameWifiWithDeviceIp(const QString &deviceIp,
                                                                          KVResponseBlock completion)
{
    // Both tests come before any request is made: isEmpty rejects null and empty addresses alike,
    // and a virtual box is turned away even with a valid address.
    if (deviceIp.isEmpty() || currentBoxIsVirtual()) {
        // The completion runs on the caller's thread before this method returns, so a caller must
        // not hold a lock that its callback also takes. An empty completion is tolerated on this
        // path.
        if (completion)
            completion(unknowErrorWithCommand(1012));
        return nullptr;
    }
    // The address travels under "ip" here, not under "deviceIp" as in the other address commands.
    return runQueued(makeRequest(1012, {{QStringLiteral("ip"), deviceIp}}), &KVConnectImplementation::deviceInSameWifi,
                     std::move(completion));
}

KVResponseInfoPtr KVConnectCommandSendEngine::detachTutkConnetState()
{
    return runSynchronously(makeRequest(1919190), &KVConnectImplementation::detachTutkConnetState);
}

// Shares its command number with the variant without a time, but calls a different adapter method.
// The number alone therefore does not tell the two apart; the "time" key and the method do.
KVResponseInfoPtr KVConnectCommandSendEngine::detachTutkConnetStateWithTime(double time)
{
    return runSynchronously(makeRequest(1919190, {{QStringLiteral("time"), time}}),
                            &KVConnectImplementation::detachTutkConnetStateUseTime);
}

// The quint16 parameter limits the port to 0 to 65535. A larger integer is narrowed at the call,
// so 65536 would arrive as 0.
void KVConnectCommandSendEngine::setTcpMappingPort(quint16 port)
{
    implementation()->setTcpMappingPort(port);
}

void KVConnectCommandSendEngine::setDeviceSupportLongConnect(bool support)
{
    implementation()->setDeviceSupportLongConnect(support);
}
