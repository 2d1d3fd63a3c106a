#include "sdk/space/KVMyShareManager.h"

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/space/KVMyShareHandle.h"

namespace {

constexpr qint64 kListCommand = 186;
constexpr qint64 kCreateCommand = 185;
constexpr qint64 kCancelCommand = 187;

KVMyShareHandle *handle()
{
    return KVMyShareHandle::myShareHandle();
}

// The engine's failure record of a command; the same record when the manager was made
// without an engine.
KVResponseInfoPtr standardFailure(const KVConnectCommandSendEngine *engine, qint64 command)
{
    if (engine)
        return engine->unknowErrorWithCommand(command);
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = command;
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return response;
}

} // namespace

void KVMyShareManager::route(qint64 command, std::function<void()> rest, std::function<void()> engine,
                             KVResponseBlock completion) const
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (manager->isSupportNetworkApi()) {
        rest();
        return;
    }
    KVConnectCommandSendEngine *sendEngine = this->sendEngine();
    manager->changeTutkModelWithRequstCommand(
        command, [] {},
        [manager, sendEngine, command, rest = std::move(rest), engine = std::move(engine),
         completion = std::move(completion)](bool ready) {
            if (ready && manager->isResetApi())
                rest();
            else if (ready && sendEngine)
                engine();
            else if (completion)
                completion(standardFailure(sendEngine, command));
        });
}

void KVMyShareManager::dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, bool isSharePro,
                                                           const QVariant &userId, KVResponseBlock completion)
{
    const auto rest = [=] { handle()->dmNasGetShareLinkListWithStartIndex(startIndex, count, isSharePro, completion); };
    if (isSharePro) {
        rest();
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(kListCommand, rest,
          [=] { engine->dmNasGetShareLinkListWithStartIndex(startIndex, count, userId, completion); }, completion);
}

void KVMyShareManager::dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType,
                                                  qint64 invalidType, const QString &shareName, const QVariant &userId,
                                                  bool isShare3, const QString &deviceId, qint32 tag,
                                                  KVResponseBlock completion)
{
    if (isShare3) {
        handle()->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, true, deviceId, tag,
                                             std::move(completion));
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(
        kCreateCommand,
        [=] {
            handle()->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, false, deviceId,
                                                 tag, completion);
        },
        [=] { engine->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, completion); },
        completion);
}

void KVMyShareManager::dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, bool isShare2, bool isShare3,
                                             KVResponseBlock completion)
{
    if (isShare3 || isShare2) {
        handle()->dmCancelShareLinkFile(shareFile, isShare2, isShare3, std::move(completion));
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(
        kCancelCommand, [=] { handle()->dmCancelShareLinkFile(shareFile, false, false, completion); },
        [=] { engine->dmCancelShareLinkFile(shareFile, completion); }, completion);
}

void KVMyShareManager::getWXAuthAccessTokenWithCompletion(KVResponseBlock completion)
{
    handle()->getWXAuthAccessTokenWithCompletion(std::move(completion));
}

void KVMyShareManager::getWXCodeWithAccessToken(const QString &accessToken, const QString &dKey,
                                                KVResponseBlock completion)
{
    handle()->getWXCodeWithAccessToken(accessToken, dKey, std::move(completion));
}

void KVMyShareManager::getFriendsWithCompletion(KVResponseBlock completion)
{
    handle()->getFriendsWithCompletion(std::move(completion));
}

void KVMyShareManager::addFriendWithUserId(const QString &userId, KVResponseBlock completion)
{
    handle()->addFriendWithUserId(userId, std::move(completion));
}

void KVMyShareManager::delFriendWithUserId(const QString &userId, KVResponseBlock completion)
{
    handle()->delFriendWithUserId(userId, std::move(completion));
}

void KVMyShareManager::searchUserByPhone(const QString &phone, KVResponseBlock completion)
{
    handle()->searchUserByPhone(phone, std::move(completion));
}

void KVMyShareManager::createParticularShareWithFiles(const QList<KVFileInfoPtr> &files, qint32 expire,
                                                      const QString &shareName, const QString &deviceId,
                                                      const QStringList &userIds, qint32 tag,
                                                      KVResponseBlock completion)
{
    handle()->createParticularShareWithFiles(files, expire, shareName, deviceId, userIds, tag, std::move(completion));
}

void KVMyShareManager::getParticularShareUsersWithShareKey(const QString &shareKey, KVResponseBlock completion)
{
    handle()->getParticularShareUsersWithShareKey(shareKey, std::move(completion));
}
