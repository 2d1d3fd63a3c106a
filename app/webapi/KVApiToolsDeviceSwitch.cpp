/*
 * Moves the application from the connected box to another one bound to the account, as a chain of
 * asynchronous steps that each start the next on success. The entry is checked first, then the old
 * state is saved, the new box's capabilities are fetched and its access token replaces the current
 * one; address, account and status follow. A failure after the save goes through one shared
 * handler that puts the old box back and then answers the page. Once the status check passes there
 * is no way back: the page gets its success reply and sign-in begins.
 */
#include "app/webapi/KVApiTools.h"

#include "app/device/KVDeviceCenter.h"
#include "app/device/KVDeviceServer.h"
#include "app/utilities/KVFunctionTools.h"
#include "platform/core/ObjCValue.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/device/KVDeviceManager.h"

namespace {

QString localized(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

// The entry keys, in the order they are checked.
const char *const kEntryKeys[] = {"status", "bc", "deviceId", "deviceName", "deviceType", "mac", "uuid", "deviceNickName"};

// The old box as the switch found it: what the capability fetch and the token step may
// change in the device center and the device manager. The source token is added once the
// token step is about to replace it.
struct OldBox
{
    KVDeviceCenter *center = nullptr;
    QVariantMap deviceJsonDic;
    bool isResetApi = false;
    bool isSupportNetworkApi = false;
    bool isSupportNetworkApi_Two = false;
    bool isSupportNetworkApi_Three = false;
    bool isSupportUploadDownload_networkApi = false;
    KVDeviceInfoPtr device;
    // Empty until the token step fills it. A failure before that leaves the token alone, since
    // restore() writes it only when a value is present.
    std::optional<QString> srcToken;

    static std::shared_ptr<OldBox> take(KVDeviceCenter *center)
    {
        auto old = std::make_shared<OldBox>();
        old->center = center;
        old->deviceJsonDic = center->deviceJsonDic();
        // Without a manager the flags stay false and the device null; only the center's capability
        // list is saved.
        if (KVDeviceManager *manager = KVFunctionTools::singleDeviceManager()) {
            old->isResetApi = manager->isResetApi();
            old->isSupportNetworkApi = manager->isSupportNetworkApi();
            old->isSupportNetworkApi_Two = manager->isSupportNetworkApi_Two();
            old->isSupportNetworkApi_Three = manager->isSupportNetworkApi_Three();
            old->isSupportUploadDownload_networkApi = manager->isSupportUploadDownload_networkApi();
            old->device = manager->currentConnectDevice();
        }
        return old;
    }

    // The old box current again: its source token (once replaced), its device, and the
    // capability list and flags, so its next calls take its own routes and not the tried box's.
    void restore() const
    {
        // The token is kept as text but set as a number, so "42" goes back as 42.
        if (srcToken)
            center->sysSrcToken(srcToken->toLongLong());
        // Put back ahead of the manager check, so the list returns even when there is no manager.
        center->setDeviceJsonDic(deviceJsonDic);
        KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        if (!manager)
            return;
        manager->setCurrentConnectDevice(device);
        manager->setIsResetApi(isResetApi);
        manager->setIsSupportNetworkApi(isSupportNetworkApi);
        manager->setIsSupportNetworkApi_Two(isSupportNetworkApi_Two);
        manager->setIsSupportNetworkApi_Three(isSupportNetworkApi_Three);
        manager->setIsSupportUploadDownload_networkApi(isSupportUploadDownload_networkApi);
    }
};

KVDeviceInfoPtr deviceOfEntry(const QVariantMap &entry)
{
    const KVDeviceInfoPtr device = KVDeviceServer::deviceOfBoundEntry(entry);
    // Status 0 means online and other values offline: an entry with status 1 gives online = false.
    device->online = kv::objc::intValue(entry.value(QStringLiteral("status"))) == 0;
    return device;
}

// The steps after the token: the new box's address, its account and its status; then the
// new box becomes the account's last box, the transfer module stops, the page gets its reply
// and the sign-in to the new box starts.
void switchAfterToken(KVDeviceCenter *center,
                      const std::shared_ptr<KVApiTools::AccountServices> &account,
                      const KVApiTools::PageServices &page,
                      const std::function<void(const QString &)> &fail, const KVApiTools::ComplateBlock &complate)
{
    const auto nonNull = [](const QString &text) { return text.isNull() ? QStringLiteral("") : text; };
    // The nested callbacks capture by value because they can run after this function has returned;
    // the copies keep the services, the failure handler and the reply alive until the last step.
    center->acquireCurrentLoginDeviceIpComplateBlock([=](const std::shared_ptr<KVDeviceDetailInfo> &detail,
                                                         const QString &message) {
        if (!detail)
            return fail(nonNull(message));
        KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        // The current device is the new box by now, set by the caller before this chain started.
        // Its address is stored before the account and status requests go out.
        if (const KVDeviceInfoPtr current = manager ? manager->currentConnectDevice() : nullptr)
            current->ip = detail->wan_wired_ip;
        center->acquireCurrentLoginAccountInfoComplateBlock([=](const std::shared_ptr<KVDeviceAccountModel> &user,
                                                                const QString &userMessage) {
            if (!user)
                return fail(nonNull(userMessage));
            KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
            center->deviceStatuWithDeviceIp(manager ? manager->getDeviceIp() : QString(), [=](const QString &statusMessage,
                                                                                              qint64 status) {
                // A message that isn't null is a failure even if its text is empty; the status
                // number counts only when there is no message.
                if (!statusMessage.isNull())
                    return fail(statusMessage);
                if (status != 0)
                    return fail(localized(QStringLiteral("DL_Device_Status_Error_Tip")));
                KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
                const KVDeviceInfoPtr current = manager ? manager->currentConnectDevice() : nullptr;
                KVFunctionTools::shareFunctionTools()->updateDevice(current);
                const QString deviceId = current ? current->device_id : QString();
                // Replies before signing in, so the page has its answer before loginDevice is
                // called. The id is captured as text and no longer depends on which device is
                // current when this runs.
                const auto signIn = [account, complate, deviceId] {
                    KVApiReply::replySuccess(complate);
                    if (account->loginDevice)
                        account->loginDevice(deviceId);
                };
                // Sign-in is handed over as the completion of the module's shutdown, so reply and
                // sign-in wait for it. With no such function they run at once.
                if (page.destoryTransmitModule)
                    page.destoryTransmitModule(false, signIn);
                else
                    signIn();
            });
        });
    });
}

} // namespace

void KVApiTools::changeDeviceWithDeviceInfo(const QVariant &deviceInfo, ComplateBlock complate)
{
    // Anything but a dictionary becomes an empty map and fails below on the first key, "status".
    const QVariantMap entry = kv::objc::isDictionary(deviceInfo) ? deviceInfo.toMap() : QVariantMap();
    for (const char *key : kEntryKeys) {
        // Only presence is checked, not the value: {"status": 0} alone is refused at "bc", while a
        // key holding an empty value passes.
        if (!entry.contains(QLatin1String(key)))
            return KVApiReply::replyFailure(complate, localized(QStringLiteral("DL_Task_Params_Parse_Error")));
    }
    const KVDeviceInfoPtr device = deviceOfEntry(entry);
    const std::shared_ptr<AccountServices> account = accountServices();
    KVDeviceCenter *center = account->deviceCenter ? account->deviceCenter() : nullptr;
    // Nothing has been changed up to here, so these early failures reply without restoring.
    if (!center)
        return KVApiReply::replyFailure(complate, localized(QStringLiteral("DL_Device_Status_Error_Tip")));
    const PageServices page = pageServices();
    // Taken before the capability fetch, which can overwrite the list held by the center.
    const std::shared_ptr<OldBox> old = OldBox::take(center);
    const auto failAndRestore = [old, complate](const QString &message) {
        // Restores first, so the old box is current again by the time the page hears of the
        // failure and sends further calls.
        old->restore();
        KVApiReply::replyFailure(complate, message);
    };

    center->acquireDeviceJsonDicWithDeviceInfo(device, [=](const KVResponseInfoPtr &capabilities) {
        if (!capabilities || capabilities->responseCode != 0)
            return failAndRestore(KVApiReply::messageOfResponse(capabilities));
        // The fetch leaves its result in the center, so the list read here is the new box's. The
        // token is requested only after this check, so a box that fails it never replaces the
        // current token.
        if (!KVDeviceCenter::hasPhaseFour(center->deviceJsonDic()))
            return failAndRestore(localized(QStringLiteral("DL_Fw_Need_Update_Tip")));
        KVLoginHandle::loginHandle()->acquireDeviceAccessToken(
            device->device_id, device->device_type, KVFunctionTools::computerInfoWithType(0),
            [=](const KVResponseInfoPtr &token) {
                if (!token || token->responseCode != 0)
                    return failAndRestore(KVApiReply::messageOfResponse(token));
                KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
                if (!manager)
                    return failAndRestore(QStringLiteral(""));
                // Saved just before sysSrcToken replaces it. The failure handler shares this same
                // object, so although it was created earlier, it restores the token from here on.
                old->srcToken = manager->getSrcToken();
                const QVariant data = token->responseData;
                // A dictionary with kid 42 gives 42; data of another kind gives 0.
                const qint64 kid = kv::objc::isDictionary(data)
                    ? kv::objc::longLongValue(data.toMap().value(QStringLiteral("kid")))
                    : 0;
                center->sysSrcToken(kid);
                // Must come before switchAfterToken, whose steps read the new box back through
                // currentConnectDevice().
                manager->setCurrentConnectDevice(device);
                switchAfterToken(center, account, page, failAndRestore, complate);
            });
    });
}
