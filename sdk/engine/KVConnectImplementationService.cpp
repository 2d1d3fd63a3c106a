// The engine's private-protocol service and the network questions: start and stop, the
// boxes on the local network, the gateway and box address, the box's own network, the
// tunnel probes, the same-network question and the connection options.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"

namespace {

// The engine reports a tunnel that answers the untimed probe with this code.
constexpr qint32 kTunnelAlreadyConnected = 10100;

// Boxes of these types belong to the operator's server family only.
bool listedForServerFamily(const QString &deviceType, qint64 domanType)
{
    // The type matters only when domanType is 0. A box of type "P8WZ" is then left out of the
    // list, while with domanType 1 the function returns before looking at the type and the box is
    // listed.
    if (domanType != 0)
        return true;
    // Lower-casing makes the comparison ignore case, so the two names below must be written in
    // small letters or they would not match anything.
    const QString type = deviceType.toLower();
    return type != QStringLiteral("p8wz") && type != QStringLiteral("didiziz");
}

} // namespace

KVResponseInfoPtr KVConnectImplementation::startServiceWithRequestInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The log folder and the environment come from KVSDKTools and not from the request. The
    // environment is cast to the 32-bit number that the engine's call takes.
    const qint32 code = engine->ppcStartServiceWithLogPath(KVSDKTools::cacheLogDir(),
                                                           static_cast<qint32>(KVSDKTools::getEnvironment()));
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::stopServiceWithRequestInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Stopping asks for a message with the answer, whereas starting answers without one.
    return codeResponse(request, engine->ppcStopService(), Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::setPrivateServiceListenState(const KVRequestInfo &request)
{
    // The engine keeps no listen state: the command is answered here.
    return codeResponse(request, 0, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::aquireLocalAreaNetworkDeviceList(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    QList<KVDeviceInfoPtr> boxes;
    auto response = makeResponse(request);
    // This operation does not use failureResponse: a missing engine also gets an empty list as
    // responseData, so a caller can read the same list type on both return paths.
    if (!engine) {
        setResponseCode(*response, -10001, Message::Always);
        response->responseData = QVariant::fromValue(boxes);
        return response;
    }
    const KVPPCResult result = engine->ppcAcquireLocalAreaDeviceList();
    // The engine's own code is answered with the list: a failed search is not reported as
    // an empty success.
    qint64 code = result.result;
    // A value that is present but no array replaces the engine's code with -10001. A missing value
    // is not an error here and keeps the engine's code with an empty list.
    if (result.value.isValid() && !kv::objc::isArray(result.value)) {
        code = -10001;
    } else {
        // The server family is read once before the loop, so the boxes of one answer are all
        // filtered by the same value.
        const qint64 domanType = KVHttpURL::shareInstance()->domanType();
        // toList() of an invalid variant is an empty list, so the loop is simply skipped when the
        // engine sent no value.
        const QVariantList entries = result.value.toList();
        for (const QVariant &entry : entries) {
            if (!kv::objc::isDictionary(entry))
                continue; // not a box
            const QVariantMap found = entry.toMap();
            auto box = std::make_shared<KVDeviceInfo>();
            // The engine's keys differ from the field names, for example "devUUID" fills device_id
            // and "tutkUUID" fills device_tutk_uuid. Change a key and its field separately, not by
            // one rename.
            box->ip = kv::objc::stringValue(found.value(QStringLiteral("ip")));
            box->mac = kv::objc::stringValue(found.value(QStringLiteral("mac")));
            box->dev_name = kv::objc::stringValue(found.value(QStringLiteral("devName")));
            box->device_id = kv::objc::stringValue(found.value(QStringLiteral("devUUID")));
            box->device_type = kv::objc::stringValue(found.value(QStringLiteral("deviceType")));
            box->device_tutk_uuid = kv::objc::stringValue(found.value(QStringLiteral("tutkUUID")));
            box->device_nick_name = kv::objc::stringValue(found.value(QStringLiteral("devNickname")));
            box->bc_code = kv::objc::stringValue(found.value(QStringLiteral("bcCode")));
            // This is not read from the entry: being in the result of the local search is what
            // counts as online.
            box->online = true;
            if (listedForServerFamily(box->device_type, domanType))
                boxes.append(box);
        }
    }
    // The code is set after the loop, when it is settled whether the value had the right form.
    // Left-out boxes do not change it, so a search can succeed with an empty list.
    setResponseCode(*response, code, Message::Always);
    response->responseData = QVariant::fromValue(boxes);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::dynamicSetGatewayWithRequestInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The engine's code is the whole result, and the address is passed on without a check of its
    // form here.
    return codeResponse(request, engine->ppcSetGatewayWithWayIp(textParameter(request, QStringLiteral("gatewayIp"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::dynamicSetDeviceIpWithRequestInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcUpdateDeviceIp(textParameter(request, QStringLiteral("deviceIp"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::getDeviceNetworkStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result =
        engine->ppcAcquireDeviceNetworkStatusWithDeviceIp(textParameter(request, QStringLiteral("deviceIp")));
    auto response = codeResponse(request, result.result, Message::None);
    // The status is turned into text whatever form the engine gave it, so a reader gets a QString
    // and has to convert it back if it needs a number.
    response->responseData = kv::objc::description(result.value);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::detachTutkConnetState(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const qint32 code = engine->ppcDetachTutkConnectState();
    // A tunnel that is already up counts as success: 10100 becomes 0, and other codes pass
    // unchanged. A caller testing for 0 would otherwise take a working tunnel for a failure.
    return codeResponse(request, code == kTunnelAlreadyConnected ? 0 : code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::detachTutkConnetStateUseTime(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The time is read as a double, so fractions are kept. Codes of this probe are passed on as
    // they are, without the mapping that the untimed probe applies.
    return codeResponse(request,
                        engine->ppcDetachTutkConnectStateWithTime(doubleParameter(request, QStringLiteral("time"))),
                        Message::None);
}

KVResponseInfoPtr KVConnectImplementation::deviceInSameWifi(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The address is taken in its text form through description(), not through textParameter as
    // the other addresses in these operations are.
    const QString ip = kv::objc::description(parameter(request, QStringLiteral("ip")));
    // The engine answers yes or no and not with a code, so the answer is built by boolResponse.
    return boolResponse(request, engine->ppcDeviceInSameWifiWithDeviceIp(ip), Message::None);
}

void KVConnectImplementation::setTcpMappingPort(quint16 port)
{
    // The type of the parameter already limits the port to 0 to 65535. Without an engine the
    // setting is lost and must be made again later.
    if (const auto engine = ppcEngine())
        engine->ppcSetTcpMappingPort(port);
}

void KVConnectImplementation::setDeviceSupportLongConnect(bool support)
{
    // Like the port, this option goes straight to the engine and no copy is kept here, so calling
    // it before an engine exists has no effect.
    if (const auto engine = ppcEngine())
        engine->ppcSetSupportLongConnect(support);
}
