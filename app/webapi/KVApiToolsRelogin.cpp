/*
 * Signs the last used cloud account in again and reconnects its last device. A pass asks for the
 * device's online status: code 0 leads on to the connection, the two token codes to a token
 * refresh, a reload of the account record and another pass, and any other code ends the attempt.
 * Each failure branch does two things: it answers the caller's block, and it informs the host,
 * either directly or after logging the device out. The steps are chained through callbacks, which
 * keep the account, device and services alive by capturing their shared pointers.
 */
#include "app/webapi/KVApiTools.h"

#include "app/device/KVDeviceCenter.h"
#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/device/KVDeviceManager.h"

namespace {

// The cloud's codes for an access token it no longer accepts.
constexpr qint64 kAccessTokenRefused = 28012;
constexpr qint64 kAccessTokenExpired = 28015;

QString codeText(qint64 code)
{
    // A null text is replaced so that the reply carries a non-null string.
    const QString text = KVEnumFile::kv_errMsgFromErrCode(code);
    return text.isNull() ? QStringLiteral("") : text;
}

QString text(const QVariantMap &map, const char *key)
{
    return kv::objc::stringValue(map.value(QLatin1String(key)));
}

QString localizedDeviceConnectFail()
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
        QStringLiteral("DL_Toast_Device_Connect_Fail"));
}

} // namespace

// Informs the host only; the caller's block is answered separately by whoever calls this.
void KVApiTools::reloginFailureReport()
{
    const PageServices page = pageServices();
    if (page.didFailedWithErrorMsg)
        page.didFailedWithErrorMsg(kReconnectFailed);
}

void KVApiTools::reloginFailureExit()
{
    const std::shared_ptr<AccountServices> account = accountServices();
    if (!account->logoutDevice)
        return reloginFailureReport();
    // Twice: the first ends the box's session, the second whatever a sign-in still running
    // set up meanwhile.
    account->logoutDevice([this, account] {
        // Nested, so the second logout starts only once the first has called back, and the report
        // comes after both. The outer callback holds the account services so that they are still
        // there for the second call.
        account->logoutDevice([this] { reloginFailureReport(); });
    });
}

void KVApiTools::reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock complateBlock)
{
    const PageServices page = pageServices();
    // Handed over as the completion of the teardown, so that the sign-in starts after the transfer
    // module is done; without a teardown callback it runs at once.
    const auto relogin = [this, complateBlock] { autoLoginLastAccountAndConnectDeviceWithComplateBlock(complateBlock); };
    if (page.destoryTransmitModule)
        page.destoryTransmitModule(false, relogin);
    else
        relogin();
}

void KVApiTools::autoLoginLastAccountAndConnectDeviceWithComplateBlock(ComplateBlock complateBlock)
{
    autoLoginPass(std::move(complateBlock), 0);
}

// refreshRounds is the number of token refreshes already made before this pass. Every pass reads
// the account list again, so it works with what the previous round stored.
void KVApiTools::autoLoginPass(ComplateBlock complateBlock, int refreshRounds)
{
    KVFunctionTools *tools = KVFunctionTools::shareFunctionTools();
    KVCloudAccountModelPtr account;
    // The first entry marked as last login wins; null entries are skipped.
    for (const KVCloudAccountModelPtr &stored : tools->acquireCloudAccountList()) {
        if (stored && stored->isLastLoginAccount) {
            account = stored;
            break;
        }
    }
    if (!account) {
        kv::MainQueue::post([this] { reloginFailureExit(); });
        return KVApiReply::replyFailure(complateBlock, kStoreAccountNotFind);
    }
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    // The shared login handle gets the stored tokens first; after a refresh the new access token
    // is read back from this same handle.
    login->setAccessToken(account->accessToken);
    login->setRefreshToken(account->refreshToken);
    const KVDeviceInfoPtr device = tools->lastLoginDeviceWithAccountModel(account);
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    if (!manager) {
        reloginFailureReport();
        return KVApiReply::replyFailure(complateBlock, codeText(-10001));
    }
    const std::shared_ptr<AccountServices> services = accountServices();
    // A missing device does not stop the query: it goes out with a null id, and the check after
    // code 0 catches the missing device before it is used.
    manager->getDeviceOnlineStatusWithDeviceId(device ? device->device_id : QString(), [=, this](const KVResponseInfoPtr &online) {
        // No answer at all counts as -10001, which is not a token code and so ends in the plain
        // failure branch.
        const qint64 code = online ? online->responseCode : -10001;
        if (code == 0) {
            KVDeviceCenter *center = services->deviceCenter ? services->deviceCenter() : nullptr;
            if (!center || !device) {
                reloginFailureReport();
                return KVApiReply::replyFailure(complateBlock, localizedDeviceConnectFail());
            }
            center->connectDevice(device, [=, this](bool connected) {
                if (!connected) {
                    // Clears the current device, so that code asking for it, such as the deviceId
                    // service, does not get one whose connection failed. The manager is fetched
                    // again because this runs later and there may be none by then.
                    if (KVDeviceManager *current = KVFunctionTools::singleDeviceManager())
                        current->setCurrentConnectDevice(nullptr);
                    reloginFailureReport();
                    return KVApiReply::replyFailure(complateBlock, localizedDeviceConnectFail());
                }
                KVFunctionTools::shareFunctionTools()->updateDevice(device);
                // Success is replied right after this call, without waiting for any result of it.
                if (services->loginDevice)
                    services->loginDevice(device->device_id);
                KVApiReply::replySuccess(complateBlock);
            });
            return;
        }
        if (code != kAccessTokenRefused && code != kAccessTokenExpired) {
            reloginFailureReport();
            return KVApiReply::replyFailure(complateBlock, codeText(code));
        }
        // A cloud that keeps refusing fresh tokens would otherwise hold the re-login forever.
        const int limit = services->maxRefreshRounds ? services->maxRefreshRounds() : 3;
        // With a limit of 3, the passes numbered 0, 1 and 2 may each refresh the token; if the
        // fourth pass, with refreshRounds at 3, is refused as well, it gives up here.
        if (refreshRounds >= limit) {
            kv::SystemLog::write(QStringLiteral("KVApiTools: re-login gave up after %1 token refreshes").arg(refreshRounds));
            reloginFailureExit();
            return KVApiReply::replyFailure(complateBlock, codeText(code));
        }
        // Copied now because the account object is shared and may change before the answers
        // arrive; the same refresh token is written back below, as just the access token is taken
        // anew.
        const QString usedRefreshToken = account->refreshToken;
        KVLoginHandle *login = KVLoginHandle::loginHandle();
        login->acquireAccessTokenByRefreshToken(usedRefreshToken, [=, this](const KVResponseInfoPtr &renewed) {
            if (!renewed || renewed->responseCode != 0) {
                kv::MainQueue::post([this] { reloginFailureExit(); });
                const QString message = renewed ? renewed->responseMessage : QString();
                return KVApiReply::replyFailure(complateBlock, message.isNull() ? QStringLiteral("") : message);
            }
            login->acquireDeviceAccountInfoWithUserId(QString(), [=, this](const KVResponseInfoPtr &info) {
                const qint64 infoCode = info ? info->responseCode : -10001;
                // An answer that names no user (no record, or the bare answer when its data is
                // missing) would write an account without its identity into the list.
                const bool hasRecord = info && kv::objc::isDictionary(info->responseData)
                    && !text(info->responseData.toMap(), "userId").isEmpty();
                if (infoCode != 0 || !hasRecord) {
                    reloginFailureExit();
                    // A failing code is reported as it is; an answer with code 0 but no usable
                    // record is reported as -1, so a failure does not carry the success code.
                    return KVApiReply::replyFailure(complateBlock, codeText(infoCode != 0 ? infoCode : -1));
                }
                const QVariantMap answer = info->responseData.toMap();
                account->userId = text(answer, "userId");
                account->accountName = text(answer, "phone");
                account->areaCode = text(answer, "area");
                account->nickName = text(answer, "nickName");
                account->userHeaderPath = text(answer, "userImage");
                account->refreshToken = usedRefreshToken;
                account->accessToken = login->accessToken();
                // Has to come after all fields are set and before the next pass, which takes its
                // account and tokens from the stored list again.
                KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
                autoLoginPass(complateBlock, refreshRounds + 1);
            });
        });
    });
}
