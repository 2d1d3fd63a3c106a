// Device account and administration commands: the administrator password, login and
// logout, user deletion, device information and nickname, login history, restart and
// shutdown, the device token, and the current account's information, space and portrait.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

namespace {

// Stands in for an empty box address in the login and in the administrator password status
// request. The password change does not use it and sends an empty address as it is.
const QString kLoopback = QStringLiteral("127.0.0.1");

// Turns a null QString into one that is empty but not null, and hands other text back unchanged.
// Qt keeps the two apart: QString() and "" are both empty, but only the first is null. A parameter
// built with this therefore never carries a null text.
QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// The login's parameters. Substitutes for missing values go into the request only: the
// account and box records belong to the caller (often the device manager's shared
// current records) and are not changed. A box without an address is reached on the
// loopback address, where the tunnels end.
QVariantMap loginParameters(const KVDeviceAccountModel &account, const QString &clientModel, const QString &clientOS,
                            const QString &clientUUID, const KVDeviceInfo &deviceInfo)
{
    // The address is tested with isEmpty(), so a null and an empty ip both become 127.0.0.1. The
    // other five values change only when null: an account with a null password is sent with the
    // password "", and the login is not refused for it. Both login methods build their request
    // here, so a key or default changed here changes for both.
    return {
        {QStringLiteral("deviceIp"), deviceInfo.ip.isEmpty() ? kLoopback : deviceInfo.ip},
        {QStringLiteral("clientModel"), orEmpty(clientModel)},
        {QStringLiteral("clientOS"), orEmpty(clientOS)},
        {QStringLiteral("clientUUID"), orEmpty(clientUUID)},
        {QStringLiteral("password"), orEmpty(account.userPassword)},
        {QStringLiteral("userName"), orEmpty(account.userName)},
    };
}

} // namespace

KVRequestInfoPtr KVConnectCommandSendEngine::acquireAdminPasswordStatusWithDeviceInfo(const KVDeviceInfoPtr &deviceInfo,
                                                                                      KVResponseBlock completion)
{
    // The record has to be tested before its ip is read on the next line. The command number given
    // to the check is also the one the request is made with, and the two should be changed
    // together.
    if (!requireArguments(300, {bool(deviceInfo), bool(completion)}))
        return nullptr;
    const QString ip = deviceInfo->ip.isEmpty() ? kLoopback : deviceInfo->ip;
    return runQueued(makeRequest(300, {{QStringLiteral("deviceIp"), ip}}),
                     &KVConnectImplementation::acquireAdminPasswordStatus, std::move(completion));
}

// Refuses a null password but lets an empty one through: QString() returns a null request, while
// "" is queued as the new password.
KVRequestInfoPtr KVConnectCommandSendEngine::setAdminPasswordWithPassword(const QString &password,
                                                                          const KVDeviceInfoPtr &deviceInfo,
                                                                          KVResponseBlock completion)
{
    if (!requireArguments(301, {!password.isNull(), bool(deviceInfo), bool(completion)}))
        return nullptr;
    // A null address becomes the empty text here, and an empty one stays empty. This differs from
    // the status request above, which puts the loopback address in its place.
    return runQueued(makeRequest(301, {{QStringLiteral("deviceIp"), orEmpty(deviceInfo->ip)},
                                       {QStringLiteral("password"), password}}),
                     &KVConnectImplementation::setAdminPasswordWithPassword, std::move(completion));
}

// Queues the login and reports through the completion. The synchronous login below uses the same
// command number, parameters and implementation method, so the two differ in how the request is
// run and in what a refusal returns.
KVRequestInfoPtr KVConnectCommandSendEngine::loginDeviceWithDeviceAccountInfo(
    const KVDeviceAccountModelPtr &account, const QString &clientModel, const QString &clientOS,
    const QString &clientUUID, const KVDeviceInfoPtr &deviceInfo, KVResponseBlock completion)
{
    // Both pointers are dereferenced to build the parameters, so this check must stay ahead of
    // that. The texts inside the records are not checked, because loginParameters fills in the
    // missing ones.
    if (!requireArguments(404, {bool(account), bool(deviceInfo), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(404, loginParameters(*account, clientModel, clientOS, clientUUID, *deviceInfo)),
                     &KVConnectImplementation::loginDeviceUseDeviceAccountInfo, std::move(completion));
}

// Returns the response itself instead of taking a completion, so just the two records are
// required.
KVResponseInfoPtr KVConnectCommandSendEngine::sysLoginDeviceWithDeviceAccountInfo(
    const KVDeviceAccountModelPtr &account, const QString &clientModel, const QString &clientOS,
    const QString &clientUUID, const KVDeviceInfoPtr &deviceInfo)
{
    if (!requireArguments(404, {bool(account), bool(deviceInfo)})) {
        // A refusal gives a response with code -10001 rather than a null pointer, so the caller
        // can read responseCode in this case too. The queued methods return null instead.
        auto failure = std::make_shared<KVResponseInfo>();
        failure->responseCode = -10001;
        return failure;
    }
    return runSynchronously(makeRequest(404, loginParameters(*account, clientModel, clientOS, clientUUID, *deviceInfo)),
                            &KVConnectImplementation::loginDeviceUseDeviceAccountInfo);
}

KVRequestInfoPtr KVConnectCommandSendEngine::logoutDeviceComplation(KVResponseBlock completion)
{
    if (!requireArguments(14, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(14), &KVConnectImplementation::logoutDevice, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::adminDeleteUser(const QString &userName, KVResponseBlock completion)
{
    // Only a null user name is refused. An empty one passes and is put in the request as given.
    if (!requireArguments(406, {!userName.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(406, {{QStringLiteral("userName"), userName}}), &KVConnectImplementation::adminDeleteUser,
                     std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::adminGetDeviceInfoComplation(KVResponseBlock completion)
{
    if (!requireArguments(118, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(118), &KVConnectImplementation::adminGetDeviceInfo, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceNicknameComplation(KVResponseBlock completion)
{
    if (!requireArguments(151, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(151), &KVConnectImplementation::getDeviceNickname, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::adminModifyDeviceNickname(const QString &nickname,
                                                                       KVResponseBlock completion)
{
    // An empty nickname is accepted and sent; a null one is refused.
    if (!requireArguments(152, {!nickname.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(152, {{QStringLiteral("nickname"), nickname}}),
                     &KVConnectImplementation::adminModifyDeviceNickname, std::move(completion));
}

// The start index and count go into the request unchanged, with no range check here: a count of 0
// or a negative start is queued like other values.
KVRequestInfoPtr KVConnectCommandSendEngine::adminGetDeviceAllLoginAccountHistoryWithStartIndex(
    qint32 startIndex, qint32 count, KVResponseBlock completion)
{
    if (!requireArguments(426, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(426, {{QStringLiteral("startIndex"), startIndex}, {QStringLiteral("count"), count}}),
                     &KVConnectImplementation::adminGetDeviceAllLoginAccountHistory, std::move(completion));
}

// The request carries no parameters, so nothing in it names the box to restart. The same holds for
// the shutdown below.
KVRequestInfoPtr KVConnectCommandSendEngine::adminRestartDeviceComplation(KVResponseBlock completion)
{
    if (!requireArguments(326, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(326), &KVConnectImplementation::adminRestartDevice, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::adminShutDownDevice(KVResponseBlock completion)
{
    if (!requireArguments(437, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(437), &KVConnectImplementation::adminShutDownDevice, std::move(completion));
}

// Queued form of the token refresh. It shares command 427 and the implementation method with
// sysRefreshToken, so a change to the request has to be made in both.
KVRequestInfoPtr KVConnectCommandSendEngine::refreshTokenComplation(KVResponseBlock completion)
{
    if (!requireArguments(427, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(427), &KVConnectImplementation::refreshDeviceToken, std::move(completion));
}

// There is no argument to check, so this form has no refusal path of its own and returns whatever
// the synchronous run gives.
KVResponseInfoPtr KVConnectCommandSendEngine::sysRefreshToken()
{
    return runSynchronously(makeRequest(427), &KVConnectImplementation::refreshDeviceToken);
}

KVRequestInfoPtr KVConnectCommandSendEngine::getCurrentLoginAccountInfoComplation(KVResponseBlock completion)
{
    if (!requireArguments(428, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(428), &KVConnectImplementation::currentLoginDeviceAccountInfo, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getMySpacePathComplation(KVResponseBlock completion)
{
    if (!requireArguments(50, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(50), &KVConnectImplementation::getMySpacePath, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getUserHeaderIconPathComplation(KVResponseBlock completion)
{
    if (!requireArguments(439, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(439), &KVConnectImplementation::getUserHeaderIconPath, std::move(completion));
}

// Takes a progress handler in place of a completion, and the handler is required. No picture or
// path is passed in, and the request's parameters are empty.
KVRequestInfoPtr KVConnectCommandSendEngine::setUserHeadPortraitProgressHandle(KVProgressHandler progressHandle)
{
    if (!requireArguments(849, {bool(progressHandle)}))
        return nullptr;
    // The empty braces hold the place of the parameters so that the task flag can be given as the
    // third argument.
    return runQueuedWithProgressEnd(makeRequest(849, {}, nextTaskFlag()), &KVConnectImplementation::setUserHeadPortrait,
                                    std::move(progressHandle));
}
