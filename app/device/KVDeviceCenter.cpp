/*
 * Takes a client from a chosen box to a usable connection, and keeps what it learns on the way.
 * Each request goes through the replaceable Services object, whose defaults pass it on to the HTTP
 * handle, the login handle or the device manager. A connection is a chain of callbacks:
 * capabilities, cloud binding, device token, address, account, status, space path; the first step
 * that fails answers false and the later ones do not run. Later steps read what earlier ones
 * stored, in this object (the capability map, the private service flag) or in the device manager
 * (the current device), so their order matters.
 */
#include "app/device/KVDeviceCenter.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/Scheduler.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/device/KVDeviceManager.h"

#include <QStringDecoder>

#include <sys/utsname.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

// How long stopPrivateService holds its completion back once the stop has been answered.
constexpr auto kStopAnswerDelay = 1000ms;
constexpr qint32 kBindTypeCloud = 1;
// The command given to changeTutkModelWithRequstCommand before the capabilities are read from the
// box itself.
constexpr qint64 kOlderFetchRoute = 1111;

// May be null, so each use in this file tests it. It is looked up anew for each use instead of
// being kept.
KVDeviceManager *deviceManager()
{
    return KVFunctionTools::singleDeviceManager();
}

// The account is taken from the stored account list at each call. It can be null, and the callers
// then answer an empty text.
KVCloudAccountModelPtr lastLoginAccount()
{
    return KVFunctionTools::lastLoginAccountInList(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
}

// A capability answer whose data is not an object cannot be read: it fails like an answer
// that never came, so no flag is written from it.
KVResponseInfoPtr readableCapabilities(const KVResponseInfoPtr &response)
{
    // Null answers and failures pass through as they are, so the caller still sees the original
    // code; only a success with unreadable data is turned into a failure.
    if (!response || response->responseCode != 0 || kv::objc::isDictionary(response->responseData))
        return response;
    // A copy is changed, not the answer itself, which others may hold through the same shared
    // pointer.
    auto failed = std::make_shared<KVResponseInfo>(*response);
    failed->responseCode = -10001;
    failed->responseData = QVariant();
    return failed;
}

// A missing answer counts as a failure, so callers may read the response's fields after this
// without a null test of their own.
bool succeeded(const KVResponseInfoPtr &response)
{
    return response && response->responseCode == 0;
}

// A missing answer gets -10001, the same code the other failures made up in this file carry, so
// errorMessage is asked for the same text.
qint64 codeOf(const KVResponseInfoPtr &response)
{
    return response ? response->responseCode : -10001;
}

// Decodes a field of uname; a null text when it is not UTF-8.
QString utf8Field(const char *field)
{
    // Stateless makes a sequence cut off at the end of the field an error; otherwise the decoder
    // would keep it and wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works only when its result is turned into a QString, so the text must have that
    // type here: with auto, hasError() would be asked before anything was decoded.
    const QString text = decoder(QByteArrayView(field));
    return decoder.hasError() ? QString() : text;
}

} // namespace

// ---- The default services -----------------------------------------------------------------------

void KVDeviceCenter::Services::getDeviceJsonFileWithCloudAccountAccessToken(const QString &accessToken,
                                                                           const QString &deviceId,
                                                                           KVResponseBlock completion)
{
    KVHttpHandle::shareInstance()->getDeviceJsonFileWithCloudAccountAccessToken(accessToken, deviceId,
                                                                               std::move(completion));
}

void KVDeviceCenter::Services::oldGetDeviceJsonFileCompletion(KVResponseBlock completion)
{
    KVHttpHandle::shareInstance()->oldGetDeviceJsonFileCompletion(std::move(completion));
}

QString KVDeviceCenter::Services::cloudAccessToken()
{
    return KVLoginHandle::loginHandle()->accessToken();
}

void KVDeviceCenter::Services::deviceBindCloudAccountStatuWithUserId(const QString &userId, const QString &deviceId,
                                                                    const QString &deviceType, qint32 bindType,
                                                                    KVResponseBlock responseBlock)
{
    KVLoginHandle::loginHandle()->deviceBindCloudAccountStatuWithUserId(userId, deviceId, deviceType, bindType,
                                                                       std::move(responseBlock));
}

void KVDeviceCenter::Services::acquireDeviceAccessToken(const QString &deviceId, const QString &deviceType,
                                                       const QString &uniqueKey, KVResponseBlock responseBlock)
{
    KVLoginHandle::loginHandle()->acquireDeviceAccessToken(deviceId, deviceType, uniqueKey, std::move(responseBlock));
}

QString KVDeviceCenter::Services::macAddress()
{
    return KVFunctionTools::computerInfoWithType(0);
}

QString KVDeviceCenter::Services::lastLoginUserId()
{
    const KVCloudAccountModelPtr account = lastLoginAccount();
    return account ? account->userId : QString();
}

QString KVDeviceCenter::Services::lastLoginAccessToken()
{
    const KVCloudAccountModelPtr account = lastLoginAccount();
    return account ? account->accessToken : QString();
}

namespace {
// A device manager request, or a failure later on the main queue when there is no manager.
void withManager(const std::function<void(KVDeviceManager &)> &call, const KVResponseBlock &completion)
{
    // `call` runs before this function returns, which is why the callers' lambdas may capture
    // their arguments by reference.
    if (KVDeviceManager *manager = deviceManager()) {
        call(*manager);
        return;
    }
    // Posted instead of called, so that without a manager the completion still comes after the
    // request has returned. The completion is copied into the task, as the reference may be gone
    // by then.
    kv::MainQueue::post([completion] {
        auto failed = std::make_shared<KVResponseInfo>();
        failed->responseCode = -10001;
        if (completion)
            completion(failed);
    });
}
} // namespace

void KVDeviceCenter::Services::startPrivateService(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.startPrivateService(complation); }, complation);
}

void KVDeviceCenter::Services::stopPrivateService(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.stopPrivateService(complation); }, complation);
}

void KVDeviceCenter::Services::logoutDeviceComplation(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.logoutDeviceComplation(complation); }, complation);
}

void KVDeviceCenter::Services::sysSrcToken(qint64 token)
{
    // A token has no completion to report to: without a manager it is dropped.
    if (KVDeviceManager *manager = deviceManager())
        manager->sysSrcToken(token);
}

void KVDeviceCenter::Services::adminGetDeviceInfoComplation(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.adminGetDeviceInfoComplation(complation); }, complation);
}

void KVDeviceCenter::Services::getCurrentLoginAccountInfoComplation(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.getCurrentLoginAccountInfoComplation(complation); }, complation);
}

void KVDeviceCenter::Services::getDeviceStatusWithCloudAccessToken(const QString &token, const QString &deviceId,
                                                                  KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.getDeviceStatusWithCloudAccessToken(token, deviceId, complation); },
                complation);
}

void KVDeviceCenter::Services::getMySpacePathComplation(KVResponseBlock complation)
{
    withManager([&](KVDeviceManager &m) { m.getMySpacePathComplation(complation); }, complation);
}

void KVDeviceCenter::Services::changeTutkModelWithRequstCommand(qint64 command, std::function<void()> willStopTutkB,
                                                               std::function<void(bool)> ComplateB)
{
    // Without a manager no mode is changed: willStopTutkB is not called and ComplateB hears false
    // from the main queue. ComplateB must hold a function, since it is called without a test.
    if (KVDeviceManager *manager = deviceManager()) {
        manager->changeTutkModelWithRequstCommand(command, std::move(willStopTutkB), std::move(ComplateB));
        return;
    }
    kv::MainQueue::post([ComplateB = std::move(ComplateB)] { ComplateB(false); });
}

QString KVDeviceCenter::Services::localizedString(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

QString KVDeviceCenter::Services::errorMessage(qint64 code)
{
    return KVEnumFile::kv_errMsgFromErrCode(code);
}

// ---- The center ----------------------------------------------------------------------------------

KVDeviceCenter *KVDeviceCenter::shareDeviceCenter()
{
    // Kept for the life of the process; the device manager holds it weakly as its listener.
    static std::shared_ptr<KVDeviceCenter> instance;
    // Threads that ask at the same moment wait until the first has made the center and set it as
    // the manager's delegate. Nothing called inside the block may ask for shareDeviceCenter()
    // again: call_once on the same flag would wait for itself.
    static std::once_flag once;
    std::call_once(once, [] {
        instance = std::make_shared<KVDeviceCenter>();
        if (KVDeviceManager *manager = deviceManager())
            manager->setDelegate(instance);
    });
    return instance.get();
}

QString KVDeviceCenter::modelName()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        return QStringLiteral("unknow");
    // A null text means the field was not UTF-8 and gives the same answer as a failed uname; a
    // field that is empty but valid is returned as it is.
    const QString machine = utf8Field(name.machine);
    return machine.isNull() ? QStringLiteral("unknow") : machine;
}

QString KVDeviceCenter::systemText()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        return QStringLiteral("");
    // The two fields are joined without a separator: "Linux" and "6.1.0" give "Linux6.1.0".
    return QString::fromUtf8(name.sysname) + QString::fromUtf8(name.release);
}

// The base class is told which delegate operation this object implements. The system text is read
// once here, and system() answers from that copy.
KVDeviceCenter::KVDeviceCenter()
    : KVDeviceListenDelegate({Operation::deviceManagerResponseCode}),
      m_services(std::make_shared<Services>()),
      m_system(systemText())
{
}

KVDeviceCenter::~KVDeviceCenter()
{
    *m_alive = false;
}

// Null puts the default services back, so services() has an object to return whatever was passed
// in.
void KVDeviceCenter::setServices(std::shared_ptr<Services> services)
{
    store(m_services, services ? std::move(services) : std::make_shared<Services>());
}

// Returns a shared pointer by value: a call made through it keeps its object alive to the end of
// that call, even if another thread replaces the services meanwhile. Callbacks ask again, so a
// later step of a chain uses the services set by then.
std::shared_ptr<KVDeviceCenter::Services> KVDeviceCenter::services() const
{
    return locked(m_services);
}

// ---- Private service ----------------------------------------------------------------------------------

void KVDeviceCenter::startPrivateService(BoolBlock completion)
{
    // Already started: the completion runs at once, on the caller's thread and before this
    // function returns. Otherwise it runs wherever the service gives its answer.
    if (startPrivateService()) {
        if (completion)
            completion(true);
        return;
    }
    services()->startPrivateService([this, completion = std::move(completion)](const KVResponseInfoPtr &response) {
        const bool started = succeeded(response);
        // The flag follows the answer, so a failed start leaves it false and the next call asks
        // the service again. It is written before the completion runs, which can therefore already
        // rely on it, for instance to send a token.
        setStartPrivateService(started);
        if (completion)
            completion(started);
    });
}

void KVDeviceCenter::stopPrivateService(ComplateBlock completion)
{
    // Nothing to stop: the completion runs at once, without the delay.
    if (!startPrivateService()) {
        if (completion)
            completion();
        return;
    }
    // The answer is not looked at: a stop that failed also clears the flag and completes.
    services()->stopPrivateService([this, completion = std::move(completion)](const KVResponseInfoPtr &) {
        setStartPrivateService(false);
        // The engine needs a moment after its stop before the next start is heard.
        kv::Scheduler::current().schedule(kStopAnswerDelay, 0ms, [completion] {
            // The scheduled function only hands over to the main queue, so the completion runs
            // there and not where the scheduler calls.
            kv::MainQueue::post([completion] {
                if (completion)
                    completion();
            });
        });
    });
}

// A token is passed on only while the private service is started; before that it is dropped, not
// kept for later. connectAfterToken sends the "kid" through here, so the service has to be started
// before connectDevice for it to arrive.
void KVDeviceCenter::sysSrcToken(qint64 token)
{
    if (startPrivateService())
        services()->sysSrcToken(token);
}

// ---- Connect flow ---------------------------------------------------------------------------------------

bool KVDeviceCenter::hasPhaseFour(const QVariantMap &json)
{
    const QVariant network = json.value(QStringLiteral("pub_net_api"));
    // Only the key's presence counts, not its value: {"pub_net_api": {"opt=phase_4": 0}} passes. A
    // "pub_net_api" that is missing or is not an object does not.
    return kv::objc::isDictionary(network) && network.toMap().contains(QStringLiteral("opt=phase_4"));
}

// Copies what the capability map says into the device manager's flags. A flag whose key is missing
// is set to false, so nothing stays on from a device read earlier, except with `restOnly`, which
// writes the first flag alone and leaves the other four as they were.
void KVDeviceCenter::writeCapabilityFlags(const QVariantMap &json, bool restOnly)
{
    KVDeviceManager *manager = deviceManager();
    if (!manager)
        return;
    manager->setIsResetApi(json.contains(QStringLiteral("rest_api")));
    if (restOnly)
        return;
    const bool network = json.contains(QStringLiteral("pub_net_api"));
    const QVariant phases = json.value(QStringLiteral("pub_net_api"));
    // When "pub_net_api" is present but is not an object, the map is empty: the general network
    // flag becomes true and the three phase flags false.
    const QVariantMap phaseMap = kv::objc::isDictionary(phases) ? phases.toMap() : QVariantMap();
    manager->setIsSupportNetworkApi(network);
    manager->setIsSupportNetworkApi_Two(phaseMap.contains(QStringLiteral("opt=phase_2")));
    manager->setIsSupportNetworkApi_Three(phaseMap.contains(QStringLiteral("opt=phase_3")));
    manager->setIsSupportUploadDownload_networkApi(phaseMap.contains(QStringLiteral("opt=phase_4")));
}

// Starts the chain of a connection and answers through `complate`, which may be empty. The wrapper
// `answer` makes that test once, so the later steps can call what they are given without one.
void KVDeviceCenter::connectDevice(const KVDeviceInfoPtr &device, BoolBlock complate)
{
    auto answer = [complate](bool ok) {
        if (complate)
            complate(ok);
    };
    if (!device) {
        // Posted, so the refusal of a null device comes after this function has returned.
        kv::MainQueue::post([answer] { answer(false); });
        return;
    }
    acquireDeviceJsonDicWithDeviceInfo(device, [this, device, answer](const KVResponseInfoPtr &response) {
        // Reads the stored map and not the response: keepCapabilities has stored it before this
        // runs, whichever of the two fetches succeeded.
        if (!succeeded(response) || !hasPhaseFour(deviceJsonDic())) {
            answer(false); // a box without the fourth phase of the network API is refused here
            return;
        }
        connectAfterPhaseCheck(device, answer);
    });
}

// `complate` must hold a function here and in connectAfterToken, as both call it without a test;
// connectDevice passes its wrapper.
void KVDeviceCenter::connectAfterPhaseCheck(const KVDeviceInfoPtr &device, BoolBlock complate)
{
    services()->deviceBindCloudAccountStatuWithUserId(
        services()->lastLoginUserId(), device->device_id, device->device_type, kBindTypeCloud,
        [this, device, complate](const KVResponseInfoPtr &bind) {
            const qint64 code = codeOf(bind);
            // Only these two codes let the connection go on. Code 0 does not: it differs from
            // both, so the condition holds and the answer is false. A missing answer, read as
            // -10001, ends here too.
            if (code != 28009 && code != 28011) {
                complate(false);
                return;
            }
            // The computer's MAC address is passed as the unique key of the token request.
            services()->acquireDeviceAccessToken(
                device->device_id, device->device_type, services()->macAddress(),
                [this, device, complate](const KVResponseInfoPtr &token) {
                    if (!succeeded(token)) {
                        complate(false);
                        return;
                    }
                    connectAfterToken(device, token, complate);
                });
        });
}

// The last part of the chain, from a token answer already known to have succeeded; `token` and
// `device` are used without a null test.
void KVDeviceCenter::connectAfterToken(const KVDeviceInfoPtr &device, const KVResponseInfoPtr &token,
                                       BoolBlock complate)
{
    const QVariant data = token->responseData;
    // Data that is not an object gives 0 instead of ending the connection, and the 0 is passed on
    // like any other value.
    const qint64 kid =
        kv::objc::isDictionary(data) ? kv::objc::longLongValue(data.toMap().value(QStringLiteral("kid"))) : 0;
    sysSrcToken(kid);
    // Must come before the address request below, which takes the address of the manager's current
    // device; with another device still set, that one's address could be answered. The status
    // request reads the current device's id too.
    if (KVDeviceManager *manager = deviceManager())
        manager->setCurrentConnectDevice(device);
    acquireCurrentLoginDeviceIpComplateBlock([this, device, complate](const std::shared_ptr<KVDeviceDetailInfo> &detail,
                                                                      const QString &) {
        if (!detail) {
            complate(false);
            return;
        }
        // Written into the caller's own record: a later connection with the same record finds the
        // address there, if it is not empty, and skips the request for it.
        device->ip = detail->wan_wired_ip;
        acquireCurrentLoginAccountInfoComplateBlock(
            [this, complate](const std::shared_ptr<KVDeviceAccountModel> &account, const QString &) {
                if (!account) {
                    complate(false);
                    return;
                }
                KVDeviceManager *manager = deviceManager();
                // deviceStatuWithDeviceIp does not use the address; it asks by account token and
                // the current device's id.
                deviceStatuWithDeviceIp(manager ? manager->getDeviceIp() : QString(),
                                        [complate](const QString &errorMessage, qint64 status) {
                                            // Success is a null message together with status 0.
                                            // isNull() and not isEmpty(): a failure whose text is
                                            // empty but not null still counts as a failure.
                                            complate(errorMessage.isNull() && status == 0);
                                        });
            });
    });
}

// Stores a successful answer and writes the flags from it; false means nothing was touched and the
// map and flags of the last success remain. The response should come through readableCapabilities
// first, since toMap() turns data that is no object into an empty map, which would clear the
// flags.
bool KVDeviceCenter::keepCapabilities(const KVResponseInfoPtr &response, bool restOnly)
{
    if (!succeeded(response))
        return false;
    const QVariantMap json = response->responseData.toMap();
    setDeviceJsonDic(json);
    writeCapabilityFlags(json, restOnly);
    return true;
}

// Tries the cloud's list first and the box second, and answers once with the result of the last
// attempt. A null device is allowed: it is asked for with an empty id, and the manager's current
// device then stays unchanged.
void KVDeviceCenter::acquireDeviceJsonDicWithDeviceInfo(const KVDeviceInfoPtr &device, KVResponseBlock complateBlock)
{
    const QString deviceId = device ? device->device_id : QString();
    services()->getDeviceJsonFileWithCloudAccountAccessToken(
        services()->cloudAccessToken(), deviceId,
        [this, device, complateBlock = std::move(complateBlock)](const KVResponseInfoPtr &answer) {
            const KVResponseInfoPtr response = readableCapabilities(answer);
            if (keepCapabilities(response, false)) {
                if (complateBlock)
                    complateBlock(response);
                return;
            }
            // Older boxes are not known to the cloud's list: read it from the box itself.
            if (KVDeviceManager *manager = deviceManager(); manager && device)
                manager->setCurrentConnectDevice(device);
            // The mode change is waited for, but its result is not looked at: the fetch from the
            // box is tried after a false as well.
            services()->changeTutkModelWithRequstCommand(
                kOlderFetchRoute, [] {}, [this, complateBlock](bool) {
                    services()->oldGetDeviceJsonFileCompletion([this, complateBlock](const KVResponseInfoPtr &older) {
                        const KVResponseInfoPtr read = readableCapabilities(older);
                        // The box's own answer sets only the "rest_api" flag, but its whole map is
                        // stored, so hasPhaseFour judges it by the same rule as the cloud's.
                        keepCapabilities(read, true);
                        // The caller gets the second answer, success or failure; the code of the
                        // first failure is not reported.
                        if (complateBlock)
                            complateBlock(read);
                    });
                });
        });
}

// Checks the manager's current device without binding or a token: its capabilities must be
// readable and its account known. Unlike connectDevice it does not ask for the fourth phase.
void KVDeviceCenter::scanLoginDeviceComplateBlock(BoolBlock complateBlock)
{
    KVDeviceManager *manager = deviceManager();
    acquireDeviceJsonDicWithDeviceInfo(manager ? manager->currentConnectDevice() : nullptr,
                                       [this, complateBlock](const KVResponseInfoPtr &response) {
                                           if (!succeeded(response)) {
                                               if (complateBlock)
                                                   complateBlock(false);
                                               return;
                                           }
                                           acquireCurrentLoginAccountInfoComplateBlock(
                                               [complateBlock](const std::shared_ptr<KVDeviceAccountModel> &account,
                                                               const QString &) {
                                                   // The account record itself is the test. Its message
                                                   // is not enough, as an answer without a record comes
                                                   // with no message.
                                                   if (complateBlock)
                                                       complateBlock(account != nullptr);
                                               });
                                       });
}

// Completes whether or not the logout succeeded, and changes nothing kept here: the private
// service flag and the capability map stay as they are.
void KVDeviceCenter::logoutComplateBlock(ComplateBlock complateBlock)
{
    services()->logoutDeviceComplation([complateBlock](const KVResponseInfoPtr &) {
        if (complateBlock)
            complateBlock();
    });
}

void KVDeviceCenter::acquireCurrentLoginDeviceIpComplateBlock(DetailBlock complateBlock)
{
    KVDeviceManager *manager = deviceManager();
    const KVDeviceInfoPtr current = manager ? manager->currentConnectDevice() : nullptr;
    // The address is already known, so no request is made. The record answered then holds that
    // address and leaves the rest at its defaults; it is not given to the manager, whose detailed
    // record stays as it was.
    if (current && !current->ip.isEmpty()) {
        auto detail = std::make_shared<KVDeviceDetailInfo>();
        detail->wan_wired_ip = current->ip;
        // Posted, so the completion does not run inside this call even when the answer is at hand.
        kv::MainQueue::post([detail, complateBlock] {
            if (complateBlock)
                complateBlock(detail, QString());
        });
        return;
    }
    services()->adminGetDeviceInfoComplation([this, complateBlock](const KVResponseInfoPtr &response) {
        std::shared_ptr<KVDeviceDetailInfo> detail;
        QString message;
        if (succeeded(response)) {
            // Gives a null pointer when the answer holds some other type, which the next test
            // reports as a failure.
            detail = response->responseData.value<std::shared_ptr<KVDeviceDetailInfo>>();
            if (!detail) {
                message = services()->errorMessage(-10001); // an answer that holds no record
            } else if (KVDeviceManager *manager = deviceManager()) {
                manager->setCurrentConnectDetailDevice(detail);
                // A device found by a scan login takes its MAC address and id from the box's
                // answer. The id matters afterwards: the status request is made with the current
                // device's id.
                if (const KVDeviceInfoPtr device = manager->currentConnectDevice(); device && device->isScanLogin) {
                    device->mac = detail->mac;
                    device->device_id = detail->device_id;
                }
            }
        } else {
            message = services()->errorMessage(codeOf(response));
        }
        // `detail` is null in each failing case, so callers can decide by it alone.
        if (complateBlock)
            complateBlock(detail, message);
    });
}

// Fetches the account and also gives it to the manager. Callers must test the record, not the
// message: a successful answer that holds no account gives null with a null message.
void KVDeviceCenter::acquireCurrentLoginAccountInfoComplateBlock(AccountBlock complateBlock)
{
    services()->getCurrentLoginAccountInfoComplation([this, complateBlock](const KVResponseInfoPtr &response) {
        std::shared_ptr<KVDeviceAccountModel> account;
        QString message;
        if (succeeded(response)) {
            account = response->responseData.value<std::shared_ptr<KVDeviceAccountModel>>();
            if (account) {
                if (KVDeviceManager *manager = deviceManager())
                    manager->setCurrentDeviceAccountInfo(account);
            }
        } else {
            message = services()->errorMessage(codeOf(response));
        }
        if (complateBlock)
            complateBlock(account, message);
    });
}

// Answers in one of three ways: a message with -1 when a request failed or held no record, a
// message with the device's own status when that is not 0, and a null message with 0 once the
// space path is stored too.
void KVDeviceCenter::deviceStatuWithDeviceIp(const QString &deviceIp, StatusBlock complateBlock)
{
    Q_UNUSED(deviceIp);
    auto answer = [complateBlock](const QString &message, qint64 status) {
        if (complateBlock)
            complateBlock(message, status);
    };
    KVDeviceManager *manager = deviceManager();
    const KVDeviceInfoPtr current = manager ? manager->currentConnectDevice() : nullptr;
    // The token is that of the last account in the stored list, not the login handle's token with
    // which the capabilities are fetched.
    services()->getDeviceStatusWithCloudAccessToken(
        services()->lastLoginAccessToken(), current ? current->device_id : QString(),
        [this, answer](const KVResponseInfoPtr &response) {
            if (!succeeded(response)) {
                answer(services()->errorMessage(codeOf(response)), -1);
                return;
            }
            const auto status = response->responseData.value<std::shared_ptr<KVDeviceStatusInfo>>();
            if (!status) {
                answer(services()->errorMessage(-10001), -1); // an answer that holds no status record
                return;
            }
            // Stored before it is judged, so deviceStatu() also tells a status that refuses the
            // connection. When the request itself fails, the earlier value stays.
            setDeviceStatu(status->deviceStatus);
            if (status->deviceStatus != 0) {
                // A status of 3, for example, is answered as the tip text with 3, and
                // connectAfterToken turns that into false.
                answer(services()->localizedString(QStringLiteral("DL_Device_Status_Error_Tip")), status->deviceStatus);
                return;
            }
            const qint64 usable = status->deviceStatus;
            // The path is asked for only with status 0. If this request fails the answer is -1,
            // although deviceStatu() already says 0.
            services()->getMySpacePathComplation([this, answer, usable](const KVResponseInfoPtr &space) {
                if (!succeeded(space)) {
                    answer(services()->errorMessage(codeOf(space)), -1);
                    return;
                }
                // An answer that is not a text is stored as its description, so the path is
                // written after each success.
                setMySpacePath(kv::objc::isString(space->responseData) ? space->responseData.toString()
                                                                        : kv::objc::description(space->responseData));
                // The null text is what marks success for connectAfterToken; an empty literal
                // would not be null.
                answer(QString(), usable);
            });
        });
}

void KVDeviceCenter::deviceManagerResponseCode(qint64 code)
{
    // No reaction to the kit's codes is defined; the hop keeps the caller's thread free.
    Q_UNUSED(code);
    kv::MainQueue::post([] {});
}

// ---- Properties -------------------------------------------------------------------------------------------

QString KVDeviceCenter::system() const { return locked(m_system); }
// The accessors from here on take or return whole values, each in a call of its own. Reading a
// value and then setting it is two steps, and another thread may write in between.
QString KVDeviceCenter::mySpacePath() const { return locked(m_mySpacePath); }
void KVDeviceCenter::setMySpacePath(const QString &path) { store(m_mySpacePath, path); }
bool KVDeviceCenter::startPrivateService() const { return locked(m_startPrivateService); }
void KVDeviceCenter::setStartPrivateService(bool value) { store(m_startPrivateService, value); }
// A field of its own: acquireCurrentLoginDeviceIpComplateBlock gives the record it fetches to the
// device manager and does not set this one.
std::shared_ptr<KVDeviceDetailInfo> KVDeviceCenter::detailDeviceInfo() const { return locked(m_detailDeviceInfo); }
void KVDeviceCenter::setDetailDeviceInfo(std::shared_ptr<KVDeviceDetailInfo> detail) { store(m_detailDeviceInfo, detail); }
quint64 KVDeviceCenter::currentUsedCapacity() const { return locked(m_currentUsedCapacity); }
void KVDeviceCenter::setCurrentUsedCapacity(quint64 value) { store(m_currentUsedCapacity, value); }
// Returns a copy: changing it does not change the stored map, which needs setDeviceJsonDic. That
// in turn leaves the manager's flags alone; keepCapabilities updates both.
QVariantMap KVDeviceCenter::deviceJsonDic() const { return locked(m_deviceJsonDic); }
void KVDeviceCenter::setDeviceJsonDic(const QVariantMap &json) { store(m_deviceJsonDic, json); }
qint64 KVDeviceCenter::deviceStatu() const { return locked(m_deviceStatu); }
void KVDeviceCenter::setDeviceStatu(qint64 status) { store(m_deviceStatu, status); }
