// The box's user accounts through the engine: administrator password, login and logout,
// user administration, login history, the logged-in account, its space and head picture,
// the box token and the engine's password transforms.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceHistoryAccountModel.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/reachability/DMIPAddressManager.h"

#include <QDir>
#include <QMutexLocker>

// The engine's value is passed on unchanged whatever the code is, so the reader has to check
// responseCode before relying on responseData. No text is set for any engine code.
KVResponseInfoPtr KVConnectImplementation::acquireAdminPasswordStatus(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result =
        engine->ppcAcquireAdminPasswordStatusWithDeviceIp(textParameter(request, QStringLiteral("deviceIp")));
    auto response = codeResponse(request, result.result, Message::None);
    response->responseData = result.value;
    return response;
}

KVResponseInfoPtr KVConnectImplementation::setAdminPasswordWithPassword(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Absent parameters are not refused here; they reach the engine as nil text, and its code
    // becomes the answer.
    const qint32 code = engine->ppcSetDeviceAccountPasswrodWithDeviceIp(
        textParameter(request, QStringLiteral("deviceIp")), textParameter(request, QStringLiteral("password")));
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::loginDeviceUseDeviceAccountInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Read before the lock is taken, so the address lookup does not hold up a logout that is
    // waiting.
    const QString clientIp = DMIPAddressManager::getGatewayIPAddress();
    // Held across both the engine call and the flag change. Without it, a logout could slip in
    // between them and the flag would end as YES after the engine had already logged out.
    QMutexLocker locker(&m_loginMutex);
    const qint32 code = engine->ppcLoginDeviceAccountWithDeviceIp(
        textParameter(request, QStringLiteral("deviceIp")), textParameter(request, QStringLiteral("userName")),
        textParameter(request, QStringLiteral("password")), clientIp,
        textParameter(request, QStringLiteral("clientModel")), textParameter(request, QStringLiteral("clientOS")),
        textParameter(request, QStringLiteral("clientUUID")));
    if (code == 0)
        setIsLoginDeviceUseRestApi(true); // a failed login leaves the flag as it was
    // Code 15000 goes back without a text; every other code, 0 included, gets one.
    return codeResponse(request, code, Message::UnlessBusy);
}

KVResponseInfoPtr KVConnectImplementation::logoutDevice(const KVRequestInfo &request)
{
    // Taken before the flag is read, so a logout that arrives during a login waits for its outcome
    // instead of seeing the old NO and answering 0 too early.
    QMutexLocker locker(&m_loginMutex);
    // With no login open the answer is 0 without asking for an engine, so repeated logouts succeed
    // even when none is installed.
    if (!isLoginDeviceUseRestApi())
        return codeResponse(request, 0, Message::None);
    const auto engine = ppcEngine();
    // This exit leaves the flag at YES, so a later logout tries again once an engine is there.
    if (!engine)
        return failureResponse(request);
    // If the engine answers -10001, the caller gets -10001 but the flag still drops to NO, and the
    // next logout returns 0 without reaching the engine.
    const qint32 code = engine->ppcLogoutDevice();
    setIsLoginDeviceUseRestApi(false); // whatever the engine answered
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::adminDeleteUser(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request,
                        engine->ppcDeleteDeviceAccountWithUserName(textParameter(request, QStringLiteral("userName"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::adminResetUserPassword(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const qint32 code = engine->ppcResetDeviceUserAccountPasswordWithUserName(
        textParameter(request, QStringLiteral("userName")), textParameter(request, QStringLiteral("password")));
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::adminGetDeviceAllLoginAccountHistory(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Index and count are read as 32-bit numbers, and an absent one goes to the engine as 0; no
    // range is checked here.
    const KVPPCResult result = engine->ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(
        intParameter(request, QStringLiteral("startIndex")), intParameter(request, QStringLiteral("count")));
    // No value at all counts as an empty history and keeps the engine's code. A value of another
    // kind, such as a text, turns the whole answer into -10001, even if the engine reported 0.
    if (result.value.isValid() && !kv::objc::isArray(result.value))
        return failureResponse(request);
    QList<KVDeviceHistoryAccountModelPtr> history;
    const QVariantList rows = result.value.toList();
    for (const QVariant &row : rows) {
        // A row that is not a dictionary is dropped alone: three rows with a text among them give
        // two records. The list can thus be shorter than what the engine sent, so its length is no
        // reliable step for the next startIndex.
        if (!kv::objc::isDictionary(row))
            continue;
        const QVariantMap entry = row.toMap();
        auto model = std::make_shared<KVDeviceHistoryAccountModel>();
        model->userName = kv::objc::stringValue(entry.value(QStringLiteral("userName")));
        model->userNickname = kv::objc::stringValue(entry.value(QStringLiteral("userNickname")));
        model->clientModel = kv::objc::stringValue(entry.value(QStringLiteral("clientModel")));
        model->clientIp = kv::objc::stringValue(entry.value(QStringLiteral("clientIp")));
        // Read as signed and then cast, so a negative number wraps: -1 becomes
        // 18446744073709551615.
        model->loginType = static_cast<quint64>(kv::objc::integerValue(entry.value(QStringLiteral("loginType"))));
        model->userId = kv::objc::intValue(entry.value(QStringLiteral("userId")));
        // Read as an unsigned 64-bit number, unlike userId above, which is read as 32 bits.
        model->loginTime = kv::objc::unsignedLongLongValue(entry.value(QStringLiteral("loginTime")));
        model->headerPath = kv::objc::stringValue(entry.value(QStringLiteral("headerPath")));
        history.append(model);
    }
    auto response = codeResponse(request, result.result, Message::Always);
    // Stored as a typed list of shared models, so readers must take it out with exactly this type.
    // It is set even when the code reports a failure, and then holds whatever rows came with it.
    response->responseData = QVariant::fromValue(history);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::currentLoginDeviceAccountInfo(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireCurrentLoginDeviceAccountInfo();
    // The engine's own failure code goes back first, without data. Testing the value first would
    // replace that code with -10001, since a failed call may carry no dictionary.
    if (result.result != 0)
        return codeResponse(request, result.result, Message::Always);
    if (!kv::objc::isDictionary(result.value))
        return failureResponse(request); // success without an account is no answer
    const QVariantMap value = result.value.toMap();
    auto account = std::make_shared<KVDeviceAccountModel>();
    account->userName = kv::objc::stringValue(value.value(QStringLiteral("userName")));
    account->userNickname = kv::objc::stringValue(value.value(QStringLiteral("userNickname")));
    account->userImage = kv::objc::stringValue(value.value(QStringLiteral("userImage")));
    // Takes integerValue, where the login history reads its userId with intValue; keep the two
    // apart when comparing or copying ids.
    account->userId = kv::objc::integerValue(value.value(QStringLiteral("userId")));
    auto response = codeResponse(request, 0, Message::Always);
    // Set only on the success path, so an answer with code 0 from this method always carries an
    // account record, though fields with missing keys may be nil or 0.
    response->responseData = QVariant::fromValue(account);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::getMySpacePath(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireMySpacePath();
    auto response = codeResponse(request, result.result, Message::None);
    // The path is handed on exactly as the engine gave it, with no check of its type, and it is
    // attached even beside a failure code.
    response->responseData = result.value;
    return response;
}

KVResponseInfoPtr KVConnectImplementation::getUserHeaderIconPath(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireUserHeaerIconPath();
    // Unlike getMySpacePath, this answer carries the text of its code.
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = result.value;
    return response;
}

KVResponseInfoPtr KVConnectImplementation::setUserHeadPortrait(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The caller has put the picture there; whether it exists is the engine's to say.
    const QString path = QDir(KVSDKTools::cacheDirPathForHeadPortraitFile()).filePath(QStringLiteral("headportrait.png"));
    // The file name is fixed, so every upload reads the same cached picture and a caller must not
    // replace it while one is running. Progress goes out as notifications; the returned code is
    // the only thing that reaches the response.
    const qint32 code = engine->ppcSetUserHeadPortraitWithCache(
        path, taskFlag(request), notifyingEventBlock(QStringLiteral("KVFramework_UploadHeadImgProgressNotifi")));
    return codeResponse(request, code, Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::refreshDeviceToken(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Only the code comes back; the response never carries a token.
    return codeResponse(request, engine->ppcRefreshDeviceToken(), Message::None);
}

// Returns plain text instead of a response, so a missing engine shows only as a null string. The
// password is never handed back untransformed, and callers should test for null before using the
// result.
QString KVConnectImplementation::encryptPassword(const QString &password)
{
    const auto engine = ppcEngine();
    return engine ? engine->ppcEncryptPassword(password) : QString();
}

// Uses a different engine transform from encryptPassword, so the two results must not be swapped;
// a missing engine again gives a null string.
QString KVConnectImplementation::encryptEfsPassword(const QString &password)
{
    const auto engine = ppcEngine();
    return engine ? engine->ppcEncryptEfsPassword(password) : QString();
}
