/*
 * Signs a box in as a chain of asynchronous steps: leave the former box, exchange the service
 * token for cloud tokens, store the account, choose the box, ask its status, connect it, start
 * transfers and give the delegate the page address. Each step begins in the completion of the one
 * before and stops quietly if the server is gone by then. A step that fails ends in fail(), which
 * clears m_loading as finishSignIn does, so one sign-in runs at a time. A refused access token
 * leads back to the account step, with m_refreshRounds limiting how often.
 */
#include "app/device/KVDeviceServer.h"

#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/device/KVDeviceManager.h"

#include <QUrl>

namespace {

QString text(const QVariantMap &map, const char *key)
{
    return kv::objc::stringValue(map.value(QLatin1String(key)));
}

// The box states the cloud counts as online.
bool isOnlineStatus(qint32 status)
{
    return status == 0 || status == 1 || status == 4 || status == 5;
}

int maxRefreshRounds()
{
    // With the fallback of 3, the first three refusals in a sign-in are each answered with a
    // renewal, and the fourth ends it with the refusal's own text.
    return int(KVConfig::instance().number(QStringLiteral("signin/maxRefreshRounds"), 3));
}

} // namespace

void KVDeviceServer::fail(const QString &message)
{
    // Cleared before the delegate hears of the failure, so a delegate that signs in again from its
    // report is not turned away by the m_loading check.
    m_loading = false;
    kv::SystemLog::write(QStringLiteral("KVDeviceServer: sign-in failed: ") + message);
    if (m_delegate)
        m_delegate->deviceServerDidFailedWithErrorMsg(this, message);
}

void KVDeviceServer::loginDeviceWithDeviceId(const QString &deviceId)
{
    // A call during a running sign-in is dropped without a report, even for another box. Each path
    // of the chain therefore has to reach fail or finishSignIn, or later calls would be dropped
    // too.
    if (m_loading)
        return;
    m_loading = true;
    m_refreshRounds = 0;
    // Another box replaces the one signed in: the media windows of that box close with it.
    // The same box signed in again (a renewed session) keeps them.
    const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    const auto current = manager ? manager->currentConnectDevice() : nullptr;
    if (current && current->device_id != deviceId)
        closeMediaWindows();
    QPointer<KVDeviceServer> self(this);
    services().startPrivateService([self, deviceId](bool started) {
        if (!self)
            return;
        if (!started)
            return self->fail(kServiceStartFailed);
        // A box signed in before goes first: its transfers and its session.
        self->services().destoryTransmitModule([self, deviceId] {
            if (!self)
                return;
            // Asked for from the transfer module's completion, so the old session is not ended
            // while its transfers are still being stopped.
            self->services().logoutDevice([self, deviceId] {
                if (self)
                    self->startConnectWithDeviceId(deviceId);
            });
        });
    });
}

void KVDeviceServer::startConnectWithDeviceId(const QString &deviceId)
{
    // Already zero on the way from loginDeviceWithDeviceId; a direct call of this method gets its
    // full count of renewals too.
    m_refreshRounds = 0;
    if (!m_delegate)
        return fail(kNoTokenDelegate);
    // Asked for only now, so a missing token ends the sign-in after the former box has already
    // been left.
    const QString tarnToken = m_delegate->tarnTokenForDeviceServer(this);
    if (tarnToken.isEmpty())
        return fail(kEmptyTarnToken);
    QPointer<KVDeviceServer> self(this);
    KVLoginHandle::loginHandle()->exchangeTokenByTARNToken(tarnToken, [self, deviceId](const KVResponseInfoPtr &exchanged) {
        if (!self)
            return;
        if (exchanged->responseCode != 0)
            return self->fail(exchanged->responseMessage);
        const QVariantMap data = exchanged->responseData.toMap();
        const QString token = text(data, "token");
        const QString refreshToken = text(data, "refreshToken");
        // Both are needed: the access token for the requests that follow, the refresh token for
        // the renewal in refreshAccessToken.
        if (token.isEmpty() || refreshToken.isEmpty())
            return self->fail(kBadAnswer);
        self->connectDeviceWithAccessToken(token, refreshToken, deviceId);
    });
}

void KVDeviceServer::connectDeviceWithAccessToken(const QString &accessToken, const QString &andRefreshToken,
                                                  const QString &andDeviceId)
{
    // The login handle gets the tokens first: the account request below is passed none, and
    // storeAccount reads the access token back from the handle.
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    login->setAccessToken(accessToken);
    login->setRefreshToken(andRefreshToken);
    QPointer<KVDeviceServer> self(this);
    login->acquireDeviceAccountInfoWithUserId(QString(), [self, andRefreshToken, andDeviceId](const KVResponseInfoPtr &info) {
        if (!self)
            return;
        if (info->responseCode != 0)
            return self->fail(info->responseMessage);
        const QVariantMap answer = info->responseData.toMap();
        const QString userId = text(answer, "userId");
        KVCloudAccountModelPtr account;
        for (const KVCloudAccountModelPtr &stored : KVFunctionTools::shareFunctionTools()->acquireCloudAccountList()) {
            // A known user keeps the stored record, which is then updated; a new user gets a fresh
            // one. The null check matters because Qt treats a null string as equal to an empty
            // one, so an answer without an id could otherwise pick a record whose id is empty.
            if (stored && !userId.isNull() && stored->userId == userId) {
                account = stored;
                break;
            }
        }
        if (!account)
            account = std::make_shared<KVCloudAccountModel>();
        // Set before storeAccount, which saves the record but does not fill in the refresh token
        // itself.
        account->refreshToken = andRefreshToken;
        self->storeAccount(account, answer);
        self->chooseDevice(andDeviceId, account);
    });
}

// Overwrites the profile fields of the record with the cloud's answer, so a value stored earlier
// does not survive when the answer lacks it.
void KVDeviceServer::storeAccount(const KVCloudAccountModelPtr &account, const QVariantMap &info)
{
    account->userId = text(info, "userId");
    account->accountName = text(info, "phone");
    account->areaCode = text(info, "area");
    account->nickName = text(info, "nickName");
    account->userHeaderPath = text(info, "userImage");
    // Taken from the login handle, not from the answer. After a renewal, refreshAccessToken passes
    // this field on as the token to continue with, so it has to be filled before that call.
    account->accessToken = KVLoginHandle::loginHandle()->accessToken();
    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
    // Every page cache of the kit is kept per cloud user.
    if (KVDeviceManager *manager = KVFunctionTools::singleDeviceManager())
        manager->setCloudAccountUserId(account->userId);
}

void KVDeviceServer::chooseDevice(const QString &deviceId, const KVCloudAccountModelPtr &account)
{
    KVFunctionTools *tools = KVFunctionTools::shareFunctionTools();
    // When the wanted box is the account's last one, its stored record is used and the cloud's
    // list is not asked for. Its status is still asked for before connecting.
    if (const KVDeviceInfoPtr last = tools->lastLoginDeviceWithAccountModel(account);
        last && last->device_id == deviceId) {
        realConnectDeviceWithDeviceModel(last, account);
        return;
    }
    QPointer<KVDeviceServer> self(this);
    KVLoginHandle::loginHandle()->proGetCloudAccountBindDeviceListComplation([self, deviceId, account](const KVResponseInfoPtr &bound) {
        if (!self)
            return;
        if (bound->responseCode != 0)
            return self->fail(bound->responseMessage);
        const QVariant devices = bound->responseData.toMap().value(QStringLiteral("devices"));
        // Anything but an array counts as an empty list, so such an answer ends below as a box
        // that was not found.
        const QVariantList entries = kv::objc::isArray(devices) ? devices.toList() : QVariantList();
        for (const QVariant &item : entries) {
            kv::SystemLog::write(QStringLiteral("xx___") + kv::objc::description(item));
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap entry = item.toMap();
            // A null wanted id matches nothing, since it would compare equal to an entry's empty
            // id.
            if (text(entry, "deviceId") != deviceId || deviceId.isNull())
                continue;
            const KVDeviceInfoPtr device = deviceOfBoundEntry(entry);
            // Status 4 marks the box online, status 2 offline. The flag does not decide the
            // sign-in: realConnectDeviceWithDeviceModel asks the cloud again.
            device->online = isOnlineStatus(kv::objc::intValue(entry.value(QStringLiteral("status"))));
            // Turns an empty nickname into a null one, so that isNull also tells that there is
            // none.
            if (device->device_nick_name.isEmpty())
                device->device_nick_name = QString();
            // Recorded before the connection is tried, so this happens even if connecting fails;
            // connectedDevice does it again on success.
            KVFunctionTools::shareFunctionTools()->updateDevice(device);
            self->realConnectDeviceWithDeviceModel(device, account);
            return;
        }
        self->fail(kNoSuchDevice);
    });
}

void KVDeviceServer::realConnectDeviceWithDeviceModel(const KVDeviceInfoPtr &device,
                                                      const KVCloudAccountModelPtr &andAccountModel)
{
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    if (!device || !andAccountModel || !manager)
        return fail(kNoSuchDevice);
    QPointer<KVDeviceServer> self(this);
    // The answer also shows whether the access token still holds: code 0 goes on to connect, the
    // two token codes lead to a renewal, and any other code ends the sign-in with its message.
    manager->getDeviceOnlineStatusWithDeviceId(device->device_id, [self, device, andAccountModel](const KVResponseInfoPtr &online) {
        if (!self)
            return;
        if (online->responseCode == 0) {
            self->services().connectDevice(device, [self, device, andAccountModel](bool connected) {
                if (!self)
                    return;
                if (!connected)
                    return self->fail(KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
                        QStringLiteral("DL_Toast_Device_Connect_Fail")));
                self->connectedDevice(device, andAccountModel);
            });
            return;
        }
        if (online->responseCode == kAccessTokenRefused || online->responseCode == kAccessTokenExpired)
            return self->refreshAccessToken(device, andAccountModel, online->responseMessage);
        self->fail(online->responseMessage);
    });
}

// Renews the access token, stores the account with it and goes back to
// connectDeviceWithAccessToken, so the box is chosen and its status asked for again under the new
// token. The message is the refusal's text, reported once the rounds are used up.
void KVDeviceServer::refreshAccessToken(const KVDeviceInfoPtr &device, const KVCloudAccountModelPtr &account,
                                        const QString &message)
{
    // A cloud that keeps refusing fresh tokens would otherwise hold the sign-in forever.
    if (m_refreshRounds >= maxRefreshRounds())
        return fail(message);
    ++m_refreshRounds;
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    QPointer<KVDeviceServer> self(this);
    login->acquireAccessTokenByRefreshToken(account->refreshToken, [self, login, device, account](const KVResponseInfoPtr &renewed) {
        if (!self)
            return;
        if (renewed->responseCode != 0)
            return self->fail(renewed->responseMessage);
        login->acquireDeviceAccountInfoWithUserId(QString(), [self, device, account](const KVResponseInfoPtr &info) {
            if (!self)
                return;
            if (info->responseCode != 0)
                return self->fail(info->responseMessage);
            self->storeAccount(account, info->responseData.toMap());
            // The rounds count on: only a new sign-in starts them again.
            self->connectDeviceWithAccessToken(account->accessToken, account->refreshToken, device->device_id);
        });
    });
}

void KVDeviceServer::connectedDevice(const KVDeviceInfoPtr &device, const KVCloudAccountModelPtr &account)
{
    KVFunctionTools::shareFunctionTools()->updateDevice(device);
    KVFunctionTools::accessFileWithFilePaths(KVFunctionTools::historyDownloadPaths(), true);
    // A box signed in to has a transfer service of its own, which numbers its tasks itself:
    // its failures are no repeats of the last box's, and its first ones are told.
    m_failedTransfers.forgetTasks();
    QPointer<KVDeviceServer> self(this);
    services().startTransmitModule([self, account](const QString &port) {
        if (!self)
            return;
        // Only a null port counts as a failed start. The port's value is not needed further, as
        // the page address carries port=0.
        if (port.isNull())
            return self->fail(kTransmitStartFailed);
        self->finishSignIn(account);
    });
}

void KVDeviceServer::finishSignIn(const KVCloudAccountModelPtr &account)
{
    // Has to come after the transfer module's start, because realConnectWebsocket opens no socket
    // while the module is not running.
    realConnectWebsocket();
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    // Read back from the manager, not handed down the chain; without a manager or a connected box
    // the address is still built, with those values empty.
    const KVDeviceInfoPtr device = manager ? manager->currentConnectDevice() : nullptr;
    const QString address = pageAddress(KVHttpURL::shareInstance()->webDomain(), manager ? manager->getSrcToken() : QString(),
                                        KVLoginHandle::loginHandle()->accessToken(), device ? device->device_id : QString(),
                                        account->userId, account->accountName, device ? device->device_type : QString());
    // Cleared before the delegate gets the address, so a sign-in started from that call is
    // accepted.
    m_loading = false;
    if (m_delegate)
        m_delegate->deviceServerUrlUpdate(this, address);
}

QString KVDeviceServer::pageAddress(const QString &webDomain, const QString &kid, const QString &ak,
                                    const QString &deviceId, const QString &userId, const QString &userName,
                                    const QString &deviceType)
{
    // Each value is encoded, so a token holding "+", "/", "=" or "&" reaches the page as it is.
    const auto value = [](const QString &v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
    // A kid of "a+b/c=" goes out as "a%2Bb%2Fc%3D". The domain is put in unencoded and should not
    // end in a slash, since the path brings its own.
    return webDomain + QStringLiteral("/pcweb/web/myspace?kid=") + value(kid) + QStringLiteral("&port=0&ak=") + value(ak)
        + QStringLiteral("&deviceId=") + value(deviceId) + QStringLiteral("&userId=") + value(userId)
        + QStringLiteral("&userName=") + value(userName) + QStringLiteral("&deviceType=") + value(deviceType)
        + QStringLiteral("&isDeskApp=3");
}

KVDeviceInfoPtr KVDeviceServer::deviceOfBoundEntry(const QVariantMap &entry)
{
    // The entry's status is not copied here; chooseDevice derives the online flag from it
    // afterwards.
    auto device = std::make_shared<KVDeviceInfo>();
    device->bc_code = text(entry, "bc");
    device->device_id = text(entry, "deviceId");
    device->dev_name = text(entry, "deviceName");
    device->device_type = text(entry, "deviceType");
    device->mac = text(entry, "mac");
    device->device_tutk_uuid = text(entry, "uuid");
    device->device_nick_name = text(entry, "deviceNickName");
    return device;
}
