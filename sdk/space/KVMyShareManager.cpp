/*
 * Picks the road for each share operation: the shared REST handle or the box's command engine.
 * List, create and cancel wrap each road in a sender and give both to route, which leaves the
 * choice to the device manager; a pro or cloud flag skips that choice and calls the handle at
 * once. The WeChat, friend and particular-share calls are plain forwards to the handle. The engine
 * pointer is the one piece of state, and it may be null.
 */
#include "sdk/space/KVMyShareManager.h"

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/space/KVMyShareHandle.h"

namespace {

// Each number serves twice: it names the operation to the device manager's routing, and it selects
// the failure answer when there is no engine.
constexpr qint64 kListCommand = 186;
constexpr qint64 kCreateCommand = 185;
constexpr qint64 kCancelCommand = 187;

KVMyShareHandle *handle()
{
    return KVMyShareHandle::myShareHandle();
}

} // namespace

void KVMyShareManager::route(qint64 command, Send rest, Send engine, KVResponseBlock completion) const
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // Without this swap the caller's lambda would call through the null engine pointer it
    // captured. Only the engine sender is replaced, so REST stays open; a list that is routed to
    // the engine then ends in the failure of command 186.
    if (!sendEngine()) {
        // A manager made without an engine has no engine road.
        engine = [manager, command](KVResponseBlock c) { manager->failOperation(command, c); };
    }
    manager->routeOperation(command, KVDeviceManager::Guard::None, KVDeviceManager::FlagsFrom::Single,
                            KVDeviceManager::Shape::A, std::move(completion), std::move(rest), std::move(engine));
}

void KVMyShareManager::dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, bool isSharePro,
                                                           const QVariant &userId, KVResponseBlock completion)
{
    // The lambda copies its arguments and does not use this, so it can still run after the method
    // has returned and the caller's references are gone. The completion is a parameter, not a
    // capture, so whichever sender runs receives it.
    const Send rest = [=](KVResponseBlock c) {
        handle()->dmNasGetShareLinkListWithStartIndex(startIndex, count, isSharePro, std::move(c));
    };
    // The engine's list call has no pro flag and could not express this request, so a pro list
    // must leave before route is asked. userId is dropped on this road.
    if (isSharePro) {
        rest(std::move(completion));
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(kListCommand, rest,
          [=](KVResponseBlock c) { engine->dmNasGetShareLinkListWithStartIndex(startIndex, count, userId, std::move(c)); },
          std::move(completion));
}

void KVMyShareManager::dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType,
                                                  qint64 invalidType, const QString &shareName, const QVariant &userId,
                                                  bool isShare3, const QString &deviceId, qint32 tag,
                                                  KVResponseBlock completion)
{
    // A share of the newer cloud service does not depend on how the box is reached, so no route is
    // prepared for it.
    if (isShare3) {
        handle()->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, true, deviceId, tag,
                                             std::move(completion));
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(
        kCreateCommand,
        [=](KVResponseBlock c) {
            // The flag is a constant false because the branch above has already taken the true
            // case.
            handle()->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, false, deviceId,
                                                 tag, std::move(c));
        },
        [=](KVResponseBlock c) {
            // The engine call takes neither deviceId nor tag; those two matter on the REST road
            // only.
            engine->dmCreateShareLinkWithFiles(files, shareType, invalidType, shareName, userId, std::move(c));
        },
        std::move(completion));
}

void KVMyShareManager::dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, bool isShare2, bool isShare3,
                                             KVResponseBlock completion)
{
    // Both flags are passed on as they came, since the handle settles which one wins when both are
    // set. Past this branch both are known to be false.
    if (isShare3 || isShare2) {
        handle()->dmCancelShareLinkFile(shareFile, isShare2, isShare3, std::move(completion));
        return;
    }
    KVConnectCommandSendEngine *engine = sendEngine();
    route(
        kCancelCommand,
        [=](KVResponseBlock c) { handle()->dmCancelShareLinkFile(shareFile, false, false, std::move(c)); },
        [=](KVResponseBlock c) { engine->dmCancelShareLinkFile(shareFile, std::move(c)); }, std::move(completion));
}

// From here down nothing consults route or the engine, so these calls work the same on a manager
// that was made without one.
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
