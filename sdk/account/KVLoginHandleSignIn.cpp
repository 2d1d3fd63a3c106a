// The interactive sign-in flows of a phone-number account: registration check, password
// and SMS-code logins, sending and checking codes, one-tap login, password reset, logout
// and the three calls of the QR-code login.

#include "sdk/account/KVLoginHandle.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/account/LoginCallSupport.h"

using kv::login::failLocally;
using kv::login::orEmpty;

namespace {

// The form's absent texts become "" in the form itself, as later calls see them.
void fillAbsent(std::initializer_list<QString *> fields)
{
    // Takes pointers so that the strings inside the shared model are changed, not copies of them.
    // Just null strings are replaced; text already present stays.
    for (QString *field : fields) {
        if (field->isNull())
            *field = QStringLiteral("");
    }
}

QString withoutPlus(const QString &area)
{
    // Removes every plus sign, not just a leading one: "+86" becomes "86", and an absent area
    // becomes an empty text.
    return orEmpty(area).remove(u'+');
}

QVariantMap terminalObject(const KVTerminalInfoPtr &terminal)
{
    // A missing terminal is replaced by a default one, so the object has the same four keys either
    // way.
    const KVTerminalInfo info = terminal ? *terminal : KVTerminalInfo();
    return {{QStringLiteral("terminalId"), orEmpty(info.terminalId)},
            {QStringLiteral("terminalType"), info.terminalType},
            {QStringLiteral("terminalTypeName"), orEmpty(info.terminalTypeName)},
            {QStringLiteral("terminalName"), orEmpty(info.terminalName)}};
}

qint32 operationType(const QString &pinType)
{
    // The form keeps the type as text while the server gets a number: "13" becomes 13, the value
    // checkSMSVerifyCode tests for.
    return kv::objc::intValue(orEmpty(pinType));
}

} // namespace

void KVLoginHandle::judgePhoneNumberHaveRegisted(const QString &phone, const QString &area,
                                                 KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->phoneNumberHaveRegisted(),
                    {{QStringLiteral("area"), withoutPlus(area)}, {QStringLiteral("phone"), orEmpty(phone)}},
                    std::move(responseBlock));
}

// Type 0 signs in with the password and type 1 with an SMS code; the body holds the one that
// applies and never both.
void KVLoginHandle::loginByPhoneNumber(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock)
{
    // Only the two defined login types make a body; anything else would go out as the
    // send core's picture upload.
    if (!model || (model->loginType != 0 && model->loginType != 1))
        return failLocally(responseBlock);
    // Has to come after the null test, as it writes into the model. From here on the fields can be
    // used without orEmpty.
    fillAbsent({&model->areaCode, &model->userName, &model->password, &model->pin});
    QVariantMap body{{QStringLiteral("area"), withoutPlus(model->areaCode)},
                     {QStringLiteral("phone"), model->userName},
                     {QStringLiteral("logintype"), model->loginType}};
    if (model->loginType == 0)
        body.insert(QStringLiteral("password"), model->password);
    else
        body.insert(QStringLiteral("verifyCode"), model->pin);
    // The cookie comes from the form, as it does when a code is requested, so keeping one model
    // through the flow keeps the same cookie.
    sendQuerySigned(loginURL()->loginByUserPhoneNumber(), body, std::move(responseBlock), model->cookie);
}

// Reads the form without changing it, which is why each field passes through orEmpty here. The
// area keeps its plus sign, and the login type is not looked at.
void KVLoginHandle::loginByPwd(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock)
{
    if (!model)
        return failLocally(responseBlock);
    sendHeaderSigned(loginURL()->loginByPwd(), 0,
                     {{QStringLiteral("area"), orEmpty(model->areaCode)},
                      {QStringLiteral("phone"), orEmpty(model->userName)},
                      {QStringLiteral("enType"), 1},
                      {QStringLiteral("password"), orEmpty(model->password)},
                      {QStringLiteral("terminalInfo"), terminalObject(model->terminalInfo)}},
                     std::move(responseBlock));
}

// Asks for a code to be sent to the phone. An absent image code goes out as an empty text instead
// of stopping the call.
void KVLoginHandle::acquirePhonePinWithAccountInfo(const KVCloudAccountLoginModelPtr &model,
                                                   KVResponseBlock responseBlock)
{
    if (!model)
        return failLocally(responseBlock);
    fillAbsent({&model->areaCode, &model->userName, &model->imageCode, &model->pinType});
    sendQuerySigned(loginURL()->acquirePhonePin(),
                    {{QStringLiteral("area"), withoutPlus(model->areaCode)},
                     {QStringLiteral("phone"), model->userName},
                     {QStringLiteral("operType"), operationType(model->pinType)},
                     {QStringLiteral("verifyCodeImage"), model->imageCode}},
                    std::move(responseBlock), model->cookie);
}

// Checks a code without signing in or setting a password. The code is sent under "verifyCodeSMS",
// while the login and the reset use "verifyCode".
void KVLoginHandle::virifyPhonePinWithAccountInfo(const KVCloudAccountLoginModelPtr &model,
                                                  KVResponseBlock responseBlock)
{
    if (!model)
        return failLocally(responseBlock);
    fillAbsent({&model->areaCode, &model->userName, &model->pinType, &model->pin});
    sendQuerySigned(loginURL()->virifyPhonePin(),
                    {{QStringLiteral("area"), model->areaCode},
                     {QStringLiteral("phone"), model->userName},
                     {QStringLiteral("verifyCodeSMS"), model->pin},
                     {QStringLiteral("operType"), operationType(model->pinType)}},
                    std::move(responseBlock), model->cookie);
}

void KVLoginHandle::checkSMSVerifyCode(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock)
{
    if (!model)
        return failLocally(responseBlock);
    // Converted once, so the number sent as operateType and the one that decides about the client
    // id cannot differ.
    const qint32 type = operationType(model->pinType);
    QVariantMap body{{QStringLiteral("areaCode"), orEmpty(model->areaCode)},
                     {QStringLiteral("phone"), orEmpty(model->userName)},
                     {QStringLiteral("verifyCode"), orEmpty(model->pin)},
                     {QStringLiteral("operateType"), type},
                     {QStringLiteral("terminalInfo"), terminalObject(model->terminalInfo)}};
    // Every other type is sent without "clientId", even if the form holds one.
    if (type == 13) {
        // The scan-login confirmation names the client it confirms; without it the server
        // has nothing to confirm.
        if (model->clientId.isEmpty())
            return failLocally(responseBlock);
        // Must be added before the call below, because sendHeaderSigned signs the whole body.
        body.insert(QStringLiteral("clientId"), model->clientId);
    }
    sendHeaderSigned(loginURL()->checkSMSVerifyCode(), 0, body, std::move(responseBlock));
}

// The token is sent as "accessCode" and is unrelated to the handle's own access token, which is
// neither needed nor set here.
void KVLoginHandle::mobileLoginWithToken(const QString &token, KVResponseBlock responseBlock)
{
    sendHeaderSigned(loginURL()->getMobileLogin(), 0, {{QStringLiteral("accessCode"), orEmpty(token)}},
                     std::move(responseBlock));
}

// Needs no signed-in account: the SMS code travels in the same request as the new password. Absent
// fields are filled in the form itself, as in the phone-number login.
void KVLoginHandle::resetPasswordByPhoneNumber(const KVCloudAccountLoginModelPtr &model,
                                               KVResponseBlock responseBlock)
{
    if (!model)
        return failLocally(responseBlock);
    fillAbsent({&model->areaCode, &model->userName, &model->pin, &model->password});
    sendQuerySigned(loginURL()->resetPasswordByPhoneNumber(),
                    {{QStringLiteral("area"), withoutPlus(model->areaCode)},
                     {QStringLiteral("phone"), model->userName},
                     {QStringLiteral("password"), model->password},
                     {QStringLiteral("verifyCode"), model->pin}},
                    std::move(responseBlock), model->cookie);
}

void KVLoginHandle::logoutWithComplation(KVResponseBlock responseBlock)
{
    // The block captures this, so the handle has to stay alive until the answer arrives. The "GET"
    // being signed goes with method 1.
    startRequestURL(querySigned(loginURL()->logout(), QStringLiteral("GET")), 1, QVariantMap(), QString(), QString(),
                    QString(),
                    [this, responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                        // Signed out locally whatever the server said, before anyone hears of it.
                        setAccessToken({});
                        // Both tokens are cleared before the caller's block runs. If that block
                        // starts a new sign-in and stores new tokens, clearing them afterwards
                        // would wipe those out.
                        setRefreshToken({});
                        // The block may be empty; the tokens have been cleared even then.
                        if (responseBlock)
                            responseBlock(response);
                    });
}

// Starts the QR-code login and needs neither a token nor a client id.
void KVLoginHandle::acquireQrCodeInfoWithPlatformType(qint32 platformType, qint32 systemType,
                                                      KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->acquireQRCodeInfo(),
                    {{QStringLiteral("platformType"), platformType}, {QStringLiteral("os"), systemType}},
                    std::move(responseBlock));
}

// Asks about one particular code, named by the client id, and sends no "ak", so it can be called
// by the side that is still waiting to be signed in.
void KVLoginHandle::acquireScanQrStatuWithPlatformType(qint32 platformType, qint32 systemType,
                                                       const QString &clientId, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->acquireScanQRCodeStatu(),
                    {{QStringLiteral("ClientID"), orEmpty(clientId)},
                     {QStringLiteral("os"), systemType},
                     {QStringLiteral("platformType"), platformType}},
                    std::move(responseBlock));
}

// The one QR call that carries the account's token, as it speaks for the side that is already
// signed in. A missing token is sent as an empty text, not refused locally.
void KVLoginHandle::submitScanQrStatuWithStatus(qint32 status, const QString &clientId, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->submitScanQRCodeStatu(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("ClientID"), orEmpty(clientId)},
                     {QStringLiteral("status"), status}},
                    std::move(responseBlock));
}
