// Scan-code login commands, and the passthroughs that hand one call straight to the
// adapter on the caller's thread.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

// Runs the scan-code login by checking each call's texts and callback, packing them into a
// numbered request and queueing it for the adapter. The remaining calls skip that path: they build
// no request, and apart from the module's teardown, which is queued without an answer, they call
// the adapter directly and return its result at once. The text checks use isNull, so an empty but
// non-null string is accepted as an argument.
KVRequestInfoPtr KVConnectCommandSendEngine::startScanQRcodeModuleWithCertCachePath(const QString &certCachePath,
                                                                                    const QString &clientUnique,
                                                                                    KVResponseBlock completion)
{
    if (!requireArguments(465, {!certCachePath.isNull(), !clientUnique.isNull(), bool(completion)}))
        return nullptr;
    // The key names differ from the parameter names: certCachePath travels as "cachePath" and
    // clientUnique as "uniqueString". The two listener commands use the same "uniqueString" key,
    // so renaming it means changing all three together with the adapter.
    auto request = makeRequest(465, {{QStringLiteral("cachePath"), certCachePath},
                                     {QStringLiteral("uniqueString"), clientUnique}});
    return runQueued(request, &KVConnectImplementation::startMacScanQRcodeModule, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::scanCodeInitWithClientID(const QString &clientID,
                                                                      const QString &deviceType,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(332, {!clientID.isNull(), !deviceType.isNull(), bool(completion)}))
        return nullptr;
    auto request = makeRequest(332, {{QStringLiteral("clientID"), clientID}, {QStringLiteral("deviceType"), deviceType}});
    return runQueued(request, &KVConnectImplementation::scanCodeInit, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::addScanQRcodeStatusListenerWithClientUnique(const QString &clientUnique,
                                                                                         KVResponseBlock completion)
{
    // A default-constructed QString is null and is refused here, while QString("") is not null and
    // passes.
    if (!requireArguments(466, {!clientUnique.isNull(), bool(completion)}))
        return nullptr;
    auto request = makeRequest(466, {{QStringLiteral("uniqueString"), clientUnique}});
    return runQueued(request, &KVConnectImplementation::listenMacScanQRcodeStatus, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::scanCodeSendStatusWithClientIP(const QString &clientIP,
                                                                            const QString &clientID, qint64 status,
                                                                            KVResponseBlock completion)
{
    if (!requireArguments(842, {!clientIP.isNull(), !clientID.isNull(), bool(completion)}))
        return nullptr;
    // The status is not validated here; whatever number the caller gives is sent with the two
    // texts.
    auto request = makeRequest(842, {{QStringLiteral("clientIP"), clientIP},
                                     {QStringLiteral("clientID"), clientID},
                                     {QStringLiteral("status"), status}});
    return runQueued(request, &KVConnectImplementation::scanCodeSendStatus, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::addScanQRcodeLoginListenerWithClientUnique(const QString &clientUnique,
                                                                                        KVResponseBlock completion)
{
    if (!requireArguments(467, {!clientUnique.isNull(), bool(completion)}))
        return nullptr;
    auto request = makeRequest(467, {{QStringLiteral("uniqueString"), clientUnique}});
    return runQueued(request, &KVConnectImplementation::listenMacScanQRcodeLogin, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::scanCodeLoginWithClientModel(
    const QString &clientModel, qint32 clientType, const QString &clientIP, const QString &clientID,
    const QString &deviceIP, const QString &mac, const QString &os, KVResponseBlock completion)
{
    // The mac is left out of this list on purpose of the fallback below: a null one does not stop
    // the login. The clientType is a plain number with no missing state, so it is not listed
    // either.
    if (!requireArguments(829, {!clientModel.isNull(), !clientIP.isNull(), !clientID.isNull(), !deviceIP.isNull(),
                                !os.isNull(), bool(completion)}))
        return nullptr;
    // Five of the seven values are neighbouring texts of the same type, so a caller that swaps two
    // of them still compiles. The keys here are what fix which text is which.
    auto request = makeRequest(829, {{QStringLiteral("clientModel"), clientModel},
                                     {QStringLiteral("clientType"), clientType},
                                     {QStringLiteral("clientIP"), clientIP},
                                     {QStringLiteral("clientID"), clientID},
                                     {QStringLiteral("deviceIP"), deviceIP},
                                     {QStringLiteral("mac"), mac.isNull() ? QStringLiteral("") : mac},
                                     {QStringLiteral("os"), os}});
    return runQueued(request, &KVConnectImplementation::scanCodeLogin, std::move(completion));
}

void KVConnectCommandSendEngine::distoryScanQRcodeModule()
{
    // The lambda captures nothing and receives the adapter when it runs, so it does not depend on
    // any local of this call. The method returns without a request object or a callback, so the
    // caller gets no signal from it that the teardown has finished.
    runQueuedWithoutAnswer([](KVConnectImplementation &adapter) { adapter.distoryMacScanQRcodeModule(); });
}

bool KVConnectCommandSendEngine::engineDeviceSupportModuleWithType(qint64 type)
{
    return implementation()->deviceIsSupportModuleWithType(type);
}

QString KVConnectCommandSendEngine::getFileURLStringWithPath(const QString &path)
{
    // Covers both null and empty paths. The adapter is not asked, and the caller gets empty,
    // non-null text.
    if (path.isEmpty())
        return QStringLiteral("");
    return implementation()->dmGetFileUriByPath(path);
}

QString KVConnectCommandSendEngine::getSrcToken()
{
    return implementation()->getSrcToken();
}

void KVConnectCommandSendEngine::sysSrcToken(qint64 token)
{
    implementation()->sysSrcToken(token);
}

QString KVConnectCommandSendEngine::getIdentifyWithRemotepath(const QString &remotePath)
{
    return implementation()->getIdentifyWithRemotepath(remotePath);
}

QString KVConnectCommandSendEngine::encryptPassword(const QString &password)
{
    // The result comes back as the return value on the calling thread, and null or empty input is
    // forwarded without a check.
    return implementation()->encryptPassword(password);
}

QString KVConnectCommandSendEngine::encryptEfsPassword(const QString &password)
{
    return implementation()->encryptEfsPassword(password);
}

// Takes a function rather than a bool, so the adapter can ask for the setting at the time it needs
// it. The callable is moved on, and anything it captures must stay valid for as long as the
// adapter may call it.
void KVConnectCommandSendEngine::autoChangeHeicToJpgFlag(std::function<bool()> flag)
{
    implementation()->setAutoChangeHEICToJpgBlock(std::move(flag));
}
