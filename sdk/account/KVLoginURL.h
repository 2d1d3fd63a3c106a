#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>

// The address table of the cloud account server: one getter per service address, each a
// new text built at the call from the account server of the current environment, so a
// switch of environment moves every address at once. The version check is the exception:
// one fixed address, a setting ("servers/versionCheck"), whatever the environment.
class KVLoginURL : public KVHttpURL
{
public:
    KVLoginURL() = default;

    QString versionChecking() const;

    QString getMobileLogin() const;
    QString weimobOffNotify() const;
    QString latestErrCodeVersion() const;
    QString latestErrCodeDetail() const;
    QString phoneNumberHaveRegisted() const;
    QString loginByUserPhoneNumber() const;
    QString logout() const;
    QString resetPasswordByPhoneNumber() const;
    QString acquirePhonePin() const;
    QString virifyPhonePin() const;
    QString oauth2AccessToken() const;
    QString acquireDeviceAccountInfoFromUserid() const;
    QString upDateDeviceAccountInfo() const;
    QString upDateDeviceAccountIcon() const;
    QString upDateDeviceAccountBidPhoneNumber() const;
    QString acquireDeviceInfoFromBcCode() const;
    QString deviceOnlineStatus() const;
    QString acquireBindDeviceList() const;
    QString submitScanQRCodeStatu() const;
    QString acquireQRCodeInfo() const;
    QString acquireScanQRCodeStatu() const;
    QString cloudAccountBindV1() const;
    QString cloudAccountBind() const;
    QString cloudAccountUnBind() const;
    QString sendInviteBindDeviceMsg() const;
    QString deviceBindCloudAccountStatuV2() const;
    QString deviceBindCloudAccountStatu() const;
    QString deviceBindCloudAccountList() const;
    QString acquireDeviceAccessToken() const;
    QString modifyDeviceNickname() const;
    QString acquireDeviceNickname() const;
    QString loginByPwd() const;
    QString checkSMSVerifyCode() const;
    QString getAccessToken() const;
    QString loginList() const;
    QString loginHistory() const;
    QString deleteLogin() const;
    QString getAccountClientId() const;
    QString submitAccountScan() const;
    QString getAccountAuthCode() const;
    QString exchangeTokenByTARNToken() const;
    QString deviceInfoByMAC() const;
    QString deviceInfoByDVID() const;
};
