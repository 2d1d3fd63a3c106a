// Scan-code login through the engine's QR-code module, and the small questions forwarded
// to the engine (module support, file addresses, transfer identifiers, source token).

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"

namespace {

// The state listener posts only the scan state of each event; an event without one posts
// the notification without an object.
void postScanState(const QVariantMap &event)
{
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_ScanMac_QR_StateNotifi"),
                                                 event.value(QStringLiteral("status")));
}

} // namespace

KVResponseInfoPtr KVConnectImplementation::startMacScanQRcodeModule(const KVRequestInfo &request)
{
    // The engine is taken once into a local, so the check and the call below work on the same one.
    // The other operations follow the same pattern.
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Asking whether the network can be used blocks; command operations never run on the
    // main thread.
    const qint32 code = engine->ppcStartMacScanQRCodeModuleWith(textParameter(request, QStringLiteral("cachePath")),
                                                                textParameter(request, QStringLiteral("uniqueString")),
                                                                KVSDKTools::isNetworkCanUse());
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::scanCodeInit(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The application's id and key come from the shared URL settings and not from the request, so
    // a caller cannot choose them per call.
    const KVHttpURL *urls = KVHttpURL::shareInstance();
    // deviceType goes through description(), which gives the text form of the value, so it need
    // not arrive as a text the way clientID does.
    const qint32 code = engine->ppcScanCodeInitWithClientID(
        textParameter(request, QStringLiteral("clientID")),
        kv::objc::description(parameter(request, QStringLiteral("deviceType"))), urls->appID(), urls->appKey());
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::listenMacScanQRcodeStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The block is built once, on the first call, and reused by later ones. That works because
    // postScanState is a plain function that keeps no state of its own between events.
    static const KVPPCEventBlock stateBlock = postScanState;
    const qint32 code = engine->ppcListenListenMacScanQRcodeStatusWithUniqueString(
        textParameter(request, QStringLiteral("uniqueString")), stateBlock);
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::listenMacScanQRcodeLogin(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // This listener forwards the event through the common notifying block under its own
    // notification name, whereas the state listener above posts just the "status" value. Receivers
    // of the two must expect different objects.
    const qint32 code = engine->ppcListenMacScanQRcodeLoginStateWithUniqueString(
        textParameter(request, QStringLiteral("uniqueString")),
        notifyingEventBlock(QStringLiteral("KVFramework_ScanMac_QR_loginStateNotifi")));
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::scanCodeSendStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The address comes before the id here, and both are texts, so exchanging them would compile
    // without a warning.
    const qint32 code = engine->ppcScanCodeSendStatusWithClientIP(textParameter(request, QStringLiteral("clientIP")),
                                                                  textParameter(request, QStringLiteral("clientID")),
                                                                  intParameter(request, QStringLiteral("status")));
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::scanCodeLogin(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Six of the seven arguments are texts and clientType is the one integer. The compiler cannot
    // notice two texts in the wrong order, so keep the sequence in step with the engine's
    // declaration.
    const qint32 code = engine->ppcScanCodeLoginWithClientModel(
        textParameter(request, QStringLiteral("clientModel")), intParameter(request, QStringLiteral("clientType")),
        textParameter(request, QStringLiteral("clientIP")), textParameter(request, QStringLiteral("clientID")),
        textParameter(request, QStringLiteral("deviceIP")), textParameter(request, QStringLiteral("mac")),
        textParameter(request, QStringLiteral("os")));
    return codeResponse(request, code, Message::Always);
}

void KVConnectImplementation::distoryMacScanQRcodeModule()
{
    // There is no request to answer, so without an engine the call does nothing and the caller is
    // not told.
    if (const auto engine = ppcEngine())
        engine->ppcDistoryMacScanQRcodeModule();
}

bool KVConnectImplementation::deviceIsSupportModuleWithType(qint64 type)
{
    const auto engine = ppcEngine();
    // False has two meanings here: the engine says the module is not supported, or there is no
    // engine to ask. The engine is tested first, so the call is not made on a missing one.
    return engine && engine->ppcDeviceIsSupportModuleWithType(type);
}

QString KVConnectImplementation::dmGetFileUriByPath(const QString &path)
{
    const auto engine = ppcEngine();
    // Without an engine the answer is a null QString, which a caller has to handle before using it
    // as an address.
    return engine ? engine->ppcGetFileUriByPath(path) : QString();
}

QString KVConnectImplementation::getIdentifyWithRemotepath(const QString &remotePath)
{
    const auto engine = ppcEngine();
    // The engine's answer for the remote path is passed through srcPathToIdentify before it is
    // returned, so compare the result with other converted identifiers and not with the engine's
    // own text.
    return engine ? KVSDKTools::srcPathToIdentify(engine->ppcAcquireTransferIdentifyWithRemotepath(remotePath))
                  : QString();
}

QString KVConnectImplementation::getSrcToken()
{
    const auto engine = ppcEngine();
    // The token is returned as decimal text, so a token of 0 reads "0" while a missing engine
    // gives an empty text. The two cases stay distinct.
    return engine ? QString::number(engine->srcToken()) : QString();
}

void KVConnectImplementation::sysSrcToken(qint64 token)
{
    // Without an engine the token is dropped and not kept for later, so a caller must set it again
    // once an engine exists.
    if (const auto engine = ppcEngine())
        engine->setSrcToken(token);
}
