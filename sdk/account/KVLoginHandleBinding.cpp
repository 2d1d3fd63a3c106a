// Binding a box to the signed-in account and unbinding it, invitations, the box's nickname
// kept by the cloud, and box look-ups by MAC address and by operator device id.

#include "sdk/account/KVLoginHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/account/LoginCallSupport.h"

using kv::login::failLocally;
using kv::login::orEmpty;

namespace {

// The caller's dictionary, naming the account by the handle's token whatever "ak" it had.
QVariantMap withAccount(const QVariant &params, const QString &accessToken)
{
    // toMap gives a map of its own, so the caller's dictionary is not changed. The insert after it
    // replaces an "ak" that is already there instead of adding a second one.
    QVariantMap body = params.toMap();
    body.insert(QStringLiteral("ak"), accessToken);
    return body;
}

} // namespace

// Version type 0 selects the current bind address and every other value the V1 address; the body
// is the same for both.
void KVLoginHandle::cloudAccountBindWithParams(const QVariant &params, qint32 versionType,
                                               KVResponseBlock responseBlock)
{
    // Both tests must come before withAccount. A value that holds no dictionary would become an
    // empty map there, and the request would carry nothing but the token; the token itself is
    // inserted without orEmpty.
    if (!kv::objc::isDictionary(params) || !hasAccessToken())
        return failLocally(responseBlock);
    const std::shared_ptr<KVLoginURL> urls = loginURL();
    sendQuerySigned(versionType == 0 ? urls->cloudAccountBind() : urls->cloudAccountBindV1(),
                    withAccount(params, accessToken()), std::move(responseBlock));
}

// Has the same two preconditions as binding, but there is a single address and so no version to
// choose.
void KVLoginHandle::cloudAccountUnbindWithParams(const QVariant &params, KVResponseBlock responseBlock)
{
    if (!kv::objc::isDictionary(params) || !hasAccessToken())
        return failLocally(responseBlock);
    sendQuerySigned(loginURL()->cloudAccountUnBind(), withAccount(params, accessToken()), std::move(responseBlock));
}

// Does not test for a token. When signed out, "ak" is sent empty and the caller gets the server's
// answer rather than a local failure.
void KVLoginHandle::sendInviteBindDeviceMsgWithDeviceId(const QString &deviceId, const QString &deviceType,
                                                        const QString &userName, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->sendInviteBindDeviceMsg(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)},
                     {QStringLiteral("userName"), orEmpty(userName)}},
                    std::move(responseBlock));
}

// The box is named by id and type together, the same pair acquireDeviceNicknameWithDeviceId uses
// to read the name back. An empty nickname is not refused here but sent as it is.
void KVLoginHandle::modifyDeviceNicknameWithDeviceId(const QString &deviceId, const QString &deviceType,
                                                     const QString &deviceNickname, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->modifyDeviceNickname(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)},
                     {QStringLiteral("deviceNickName"), orEmpty(deviceNickname)}},
                    std::move(responseBlock));
}

void KVLoginHandle::acquireDeviceNicknameWithDeviceId(const QString &deviceId, const QString &deviceType,
                                                      KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->acquireDeviceNickname(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)}},
                    std::move(responseBlock));
}

// Needs no signed-in account: the request is signed with the app key and carries no "ak". An empty
// address is refused before anything is sent.
void KVLoginHandle::acquireDeviceInfoWithMAC(const QString &mac, KVResponseBlock responseBlock)
{
    if (mac.isEmpty())
        return failLocally(responseBlock);
    sendHeaderSigned(loginURL()->deviceInfoByMAC(), 0, {{QStringLiteral("mac"), mac}}, std::move(responseBlock));
}

// Works as the look-up by MAC does, with its own address and the key "dvid".
void KVLoginHandle::acquireDeviceInfoWithDVID(const QString &dvid, KVResponseBlock responseBlock)
{
    if (dvid.isEmpty())
        return failLocally(responseBlock);
    sendHeaderSigned(loginURL()->deviceInfoByDVID(), 0, {{QStringLiteral("dvid"), dvid}}, std::move(responseBlock));
}
