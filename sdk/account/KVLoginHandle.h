#pragma once

#include "sdk/account/KVCloudAccountLoginModel.h"
#include "sdk/account/KVLoginURL.h"
#include "sdk/core/KVHttpHandle.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>

// The client of the cloud account server and the process-wide holder of the signed-in
// account's tokens and the server's last cookie. Besides the shared REST send it inherits,
// it has a send core of its own on the kit's network thread: a JSON POST, a multipart
// picture upload or a GET, with the signature, date, MD5 and cookie headers its caller
// passes and nothing else. Every answer becomes one KVResponseInfo; the access token of a
// token refresh and the refresh token of a phone login are taken from successful answers,
// and each answer's cookies are kept. The tokens live in memory only; the stored account
// list keeps its secrets in the secret store.
//
// Certificates are verified: a refused one fails the request with -10001. An HTTP failure
// status never reads as success.
class KVLoginHandle : public KVHttpHandle
{
public:
    static KVLoginHandle *loginHandle();

    // Null (nil) until set.
    QString accessToken() const;
    void setAccessToken(const QString &token);
    QString refreshToken() const;
    void setRefreshToken(const QString &token);
    // The last cookie an answer carried, as "name=value"; nil until one does.
    QString cookie() const;
    void setCookie(const QString &cookie);

    std::shared_ptr<KVLoginURL> loginURL() const;
    void setLoginURL(std::shared_ptr<KVLoginURL> loginURL);

    // "application/json;charset=UTF-8", always.
    QString contentType() const;

    // The send core. Method 0 POSTs: a dictionary as JSON (an empty one without a body),
    // anything else as the multipart picture upload of its bytes; any other method GETs.
    // Null texts are not sent. The completion runs once, on the main queue.
    void startRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &dateStr,
                         const QString &contentMD5, const QString &cookie, const QString &sign,
                         KVResponseBlock responseBlock);
    void startRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &dateStr,
                         const QString &contentMD5, const QString &cookie, KVResponseBlock responseBlock);

    // ---- token exchange and account information ----------------------------------------
    // A call whose check fails sends nothing and answers -10001 on the calling thread
    // before it returns.

    // The host's service token for cloud tokens ("token", "refreshToken" in the answer's
    // data); storing them is the caller's part.
    void exchangeTokenByTARNToken(const QString &token, KVResponseBlock responseBlock);
    // A new access token; a successful answer replaces the held one.
    void acquireAccessTokenByRefreshToken(const QString &refreshToken, KVResponseBlock responseBlock);
    // Checked: an access token is held.
    void acquireDeviceAccountInfoWithUserId(const QString &userId, KVResponseBlock responseBlock);
    void upDateDeviceAccountInfoWithNickName(const QString &nickName, const QString &iconPath,
                                             KVResponseBlock responseBlock);
    // The picture goes as JPEG of at most 1 MiB where it can be reduced that far. Checked:
    // an access token is held and the picture decodes with the installed picture codec.
    void upDateDeviceAccountIconWithIcon(const QByteArray &icon, KVResponseBlock responseBlock);
    void upDateDeviceAccountBidPhoneNumber(const QString &phoneNumber, const QString &area, const QString &pinStr,
                                           KVResponseBlock responseBlock);
    // Checked: the binding code is not empty.
    void acquireDeviceInfoWithBcCode(const QString &bcCode, KVResponseBlock responseBlock);
    // Checked: the list is a list (an empty one is sent).
    void getDeviceOnlineWithDeviceList(const QVariant &deviceList, KVResponseBlock responseBlock);
    void proGetCloudAccountBindDeviceListComplation(KVResponseBlock responseBlock);
    // A bind type below 0 asks the version-2 service as "admin", else the version-3 one.
    void deviceBindCloudAccountStatuWithUserId(const QString &userId, const QString &deviceId,
                                               const QString &deviceType, qint32 bindType,
                                               KVResponseBlock responseBlock);
    void currentDeviceBindCloudAccountList(const QString &deviceId, const QString &deviceType,
                                           KVResponseBlock responseBlock);
    void acquireDeviceAccessToken(const QString &deviceId, const QString &deviceType, const QString &uniqueKey,
                                  KVResponseBlock responseBlock);

    // ---- sign-in flows --------------------------------------------------------------------
    // The model's texts go as they are (the password too: the server takes it so); absent
    // texts are sent as "". An absent model answers -10001 at once. The phone login, the
    // code sending, the code check and the reset write "" into the model's absent fields.

    void judgePhoneNumberHaveRegisted(const QString &phone, const QString &area, KVResponseBlock responseBlock);
    // loginType 0 with the password, 1 with the SMS code; any other type answers -10001 at
    // once. A successful answer's "refreshToken" replaces the one held.
    void loginByPhoneNumber(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    void loginByPwd(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    void acquirePhonePinWithAccountInfo(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    void virifyPhonePinWithAccountInfo(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    // Operate type 13 needs the model's clientId; without one it answers -10001 at once.
    void checkSMSVerifyCode(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    void mobileLoginWithToken(const QString &token, KVResponseBlock responseBlock);
    void resetPasswordByPhoneNumber(const KVCloudAccountLoginModelPtr &model, KVResponseBlock responseBlock);
    // Whatever the answer, both tokens are gone before the completion runs.
    void logoutWithComplation(KVResponseBlock responseBlock);
    void acquireQrCodeInfoWithPlatformType(qint32 platformType, qint32 systemType, KVResponseBlock responseBlock);
    void acquireScanQrStatuWithPlatformType(qint32 platformType, qint32 systemType, const QString &clientId,
                                            KVResponseBlock responseBlock);
    void submitScanQrStatuWithStatus(qint32 status, const QString &clientId, KVResponseBlock responseBlock);

    // ---- binding and nicknames ------------------------------------------------------------
    // Bind and unbind send the caller's dictionary with the held access token as "ak";
    // without a dictionary or a token they answer -10001 at once. A version type other
    // than 0 binds through the version-1 service.
    void cloudAccountBindWithParams(const QVariant &params, qint32 versionType, KVResponseBlock responseBlock);
    void cloudAccountUnbindWithParams(const QVariant &params, KVResponseBlock responseBlock);
    void sendInviteBindDeviceMsgWithDeviceId(const QString &deviceId, const QString &deviceType,
                                             const QString &userName, KVResponseBlock responseBlock);
    void modifyDeviceNicknameWithDeviceId(const QString &deviceId, const QString &deviceType,
                                          const QString &deviceNickname, KVResponseBlock responseBlock);
    void acquireDeviceNicknameWithDeviceId(const QString &deviceId, const QString &deviceType,
                                           KVResponseBlock responseBlock);
    // An empty MAC or operator device id answers -10001 at once.
    void acquireDeviceInfoWithMAC(const QString &mac, KVResponseBlock responseBlock);
    void acquireDeviceInfoWithDVID(const QString &dvid, KVResponseBlock responseBlock);

    // ---- the client's own services ------------------------------------------------------
    void getPolicyWithCompletion(KVResponseBlock completion);
    // A newer client on the update server of the environment (plain HTTP).
    void checkAppUpdateWithVersion(const QString &version, const QString &language, KVResponseBlock completion);
    void versionIsChecking(const QString &version, KVResponseBlock responseBlock);
    void weimobOffNotifyResponseBlock(KVResponseBlock responseBlock);
    // On success the answer's data is the table's "version" value (nil without one).
    void getLatestErrCodeVersionResponseBlock(KVResponseBlock responseBlock);
    // The table itself; its answer stays out of the request log.
    void getLatestErrCodeDetailResponseBlock(KVResponseBlock responseBlock);
    // Uploads a log file to the update server over HTTPS as a multipart form: 0 when the
    // server answers HTTP 200, else -10001 (a refused certificate included). A file that
    // cannot be read answers -10001 at once and nothing is sent.
    void sendAppLogWithPath(const QString &path, const QString &version, const QString &descri,
                            KVResponseBlock responseBlock);
    // The update server's host ("host[:port]") of the current environment.
    static QString updateHost();
    // The multipart body of a log upload: the text fields, then the file part, then the
    // closing boundary.
    static QByteArray logUploadBody(const QList<QPair<QString, QString>> &fields, const QString &fileName,
                                    const QByteArray &file);

    // The avatar's bytes as they are uploaded: JPEG at full quality, reduced in passes
    // until at most limitBytes or no longer shrinking; empty when the picture does not
    // decode or no picture codec is installed.
    static QByteArray avatarUploadBytes(const QByteArray &picture, qint64 limitBytes = 1024 * 1024);
    // The multipart body of a picture upload under the given file name.
    static QByteArray multipartBody(const QByteArray &data, const QString &fileName);

    // The answer mapping of the send core; runs on the network thread, captures tokens and
    // cookies into this handle and writes the request log.
    KVResponseInfoPtr responseForLoginExchange(const Exchange &exchange);

private:
    KVLoginHandle();

    // Query signing over the method text: the address with "?AppId=…&ssig=…&nonceStr=…".
    QUrl querySigned(const QString &address, const QString &method) const;
    void sendQuerySigned(const QString &address, const QVariantMap &body, KVResponseBlock responseBlock,
                         const QString &cookie = QString());
    // Header signing: "?appId=…&timestamp=…" and the body's signature as "X-API-SIGN".
    void sendHeaderSigned(const QString &address, qint64 method, const QVariantMap &body,
                          KVResponseBlock responseBlock);
    bool hasAccessToken() const;

    mutable QMutex m_mutex; // each field is replaced whole under it
    QString m_accessToken;
    QString m_refreshToken;
    QString m_cookie;
    std::shared_ptr<KVLoginURL> m_loginURL;
};
