#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/core/KVResponseInfo.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <functional>

class KVConnectCommandSendEngine;

// The share links of the connected box, and the account's friends. The device manager makes
// the one instance and hands it the command engine.
//
// List, create and cancel go over REST when the caller's flag asks for a cloud or pro share
// (isSharePro, isShare3, isShare2) or when the box is reached through the cloud gateway;
// otherwise the device manager prepares the route for the command (186 list, 185 create,
// 187 cancel) and the call goes over the box's REST interface when it has one, else through
// the command engine. A failed route preparation answers the engine's standard failure of
// the command and sends nothing. Every other operation goes straight to REST. The user id
// of the list and of create is the command protocol's and reaches only the engine.
// Completions run on the main queue; each operation may be called on any thread.
class KVMyShareManager
{
public:
    KVMyShareManager() = default;

    KVMyShareManager(const KVMyShareManager &) = delete;
    KVMyShareManager &operator=(const KVMyShareManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    void dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, bool isSharePro,
                                             const QVariant &userId, KVResponseBlock completion);
    void dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType, qint64 invalidType,
                                    const QString &shareName, const QVariant &userId, bool isShare3,
                                    const QString &deviceId, qint32 tag, KVResponseBlock completion);
    void dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, bool isShare2, bool isShare3,
                               KVResponseBlock completion);

    void getWXAuthAccessTokenWithCompletion(KVResponseBlock completion);
    void getWXCodeWithAccessToken(const QString &accessToken, const QString &dKey, KVResponseBlock completion);

    void getFriendsWithCompletion(KVResponseBlock completion);
    void addFriendWithUserId(const QString &userId, KVResponseBlock completion);
    void delFriendWithUserId(const QString &userId, KVResponseBlock completion);
    void searchUserByPhone(const QString &phone, KVResponseBlock completion);
    void createParticularShareWithFiles(const QList<KVFileInfoPtr> &files, qint32 expire, const QString &shareName,
                                        const QString &deviceId, const QStringList &userIds, qint32 tag,
                                        KVResponseBlock completion);
    void getParticularShareUsersWithShareKey(const QString &shareKey, KVResponseBlock completion);

private:
    // The device manager's routing rule: REST through the gateway, else the prepared route to
    // REST or to the engine, else the standard failure of the command.
    using Send = std::function<void(KVResponseBlock)>;
    void route(qint64 command, Send rest, Send engine, KVResponseBlock completion) const;

    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
};
