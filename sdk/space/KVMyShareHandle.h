#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/space/KVMyShareURL.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

// The share services over REST: the box's share links, the cloud's two share services,
// friends and shares to particular friends, and the WeChat mini-program code of a share.
// Each call sends one request through the shared send and, for the lists, the creates and
// the user lookups, turns a successful answer into records before its completion runs on
// the main queue. Missing texts go out as "" and missing lists as [].
//
// Records in responseData: QList<KVLinkShareFilePtr> for a list, KVLinkShareFilePtr for a
// create, QList<KVFriendInfoModelPtr> for friends, a user search and a share's users. A
// successful answer whose list member is not a list answers -10001 with the data as it
// came; any other answer reaches the completion unchanged.
class KVMyShareHandle : public KVHttpHandle
{
public:
    static KVMyShareHandle *myShareHandle();

    KVMyShareURL *myShareURL() const { return m_myShareURL.get(); }

    // Device shares: the pro list adds each link's type and key.
    void dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, bool isSharePro,
                                             KVResponseBlock completion);
    // A device share (kept by the box), or with isShare3 a share of the cloud's newer share
    // service. userId is the command protocol's: no REST body carries it.
    void dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType, qint64 invalidType,
                                    const QString &shareName, const QVariant &userId, bool isShare3,
                                    const QString &deviceId, qint32 tag, KVResponseBlock completion);
    // isShare3 wins over isShare2; with neither the box cancels its own link by address.
    void dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, bool isShare2,
                               bool isShare3, KVResponseBlock completion);

    // The WeChat access token of the application of the SDK environment; the answer is
    // WeChat's, unchanged.
    void getWXAuthAccessTokenWithCompletion(KVResponseBlock completion);
    // The mini-program code of a share as a picture (code 0, the picture's bytes), or
    // WeChat's JSON refusal (code -10001).
    void getWXCodeWithAccessToken(const QString &accessToken, const QString &dKey, KVResponseBlock completion);

    void getFriendsWithCompletion(KVResponseBlock completion);
    void addFriendWithUserId(const QString &userId, KVResponseBlock completion);
    void delFriendWithUserId(const QString &userId, KVResponseBlock completion);
    void searchUserByPhone(const QString &phone, KVResponseBlock completion);
    void createParticularShareWithFiles(const QList<KVFileInfoPtr> &files, qint32 expire, const QString &shareName,
                                        const QString &deviceId, const QStringList &userIds, qint32 tag,
                                        KVResponseBlock completion);
    void getParticularShareUsersWithShareKey(const QString &shareKey, KVResponseBlock completion);

    // The WeChat application of an SDK environment (0 the test servers, any other value
    // production), from the settings.
    struct WechatApp
    {
        QString appId;
        QString secret;
    };
    static WechatApp wechatAppForEnvironment(quint32 environment);

    // ---- The answer mappings, public so they can be tested alone.
    static KVResponseInfoPtr parseShareList(const KVResponseInfoPtr &response, bool isSharePro);
    static KVResponseInfoPtr parseDeviceShare(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseCloudShare(const KVResponseInfoPtr &response, qint64 invalidType,
                                             const QString &shareName, qint64 fileCount);
    // "users" rows of the friend list and of a share's users.
    static KVResponseInfoPtr parseUsers(const KVResponseInfoPtr &response);
    // The rows of a user search, which are the data itself.
    static KVResponseInfoPtr parseFoundUsers(const KVResponseInfoPtr &response);

private:
    KVMyShareHandle();

    using Parser = std::function<KVResponseInfoPtr(const KVResponseInfoPtr &)>;
    void send(const QUrl &url, qint64 method, const QVariantMap &body, KVResponseBlock completion,
              Parser parser = nullptr);

    std::unique_ptr<KVMyShareURL> m_myShareURL;
};
