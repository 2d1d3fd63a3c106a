/*
 * Builds the requests for the encrypted space on the box, sends them and reshapes the answers.
 * Most calls go through sendRouted, which either sends at once or first lets the device manager
 * prepare the route, and which asks for the address only at the moment of sending. Passwords are
 * encrypted before anything is sent, and a call whose password gives no encrypted form is refused.
 * Lists are parsed into file items, while the raw rows of a first page go to the page cache. File
 * addresses come from the normal file interface or are put together here on a worker thread.
 */
#include "sdk/space/KVEncryptSpaceHandle.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"
#include "sdk/files/KVPageCache.h"
#include "sdk/space/SpaceRows.h"

#include <QThreadPool>

namespace objc = kv::objc;

namespace {

// Written into requestCommand: the first on failures of the normal address call, the second on the
// answers and failures of the consume address call.
constexpr qint64 kNormalAddressCommand = 121270;
constexpr qint64 kConsumeAddressCommand = 121271;

// Can be null, so each user here checks it and has its own way to go on without a manager.
KVDeviceManager *deviceManager()
{
    return KVSDKTools::singleDeviceManager();
}

// Turns a null text into an empty one that is not null, so that both give the same request body
// and the same cache parameters.
QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// The encrypted form of a password; empty when it cannot be made.
QString encrypted(const QString &password)
{
    // An empty result makes the password calls refuse; they do not fall back to the text as it was
    // given.
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->encryptEfsPassword(password) : QString();
}

// An answer made on this side, without the box: code -10001 with its message and no data.
KVResponseInfoPtr failure(qint64 command)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = command;
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return response;
}

// Answers through the main queue, so the block does not run inside the call that failed. Without a
// block nothing is posted.
void failLater(qint64 command, KVResponseBlock responseBlock)
{
    if (!responseBlock)
        return;
    kv::MainQueue::post([command, responseBlock = std::move(responseBlock)] { responseBlock(failure(command)); });
}

// The list body; also the cache key's parameters.
QVariantMap listBody(const QString &path, quint32 sortType, qint32 offset, qint32 len)
{
    // These four values describe a page both for the box and for the cache. A changed key or value
    // type here can also change the key under which a stored page is looked up.
    return {{QStringLiteral("path"), orEmpty(path)},
            {QStringLiteral("sort_type"), sortType},
            {QStringLiteral("offset"), offset},
            {QStringLiteral("len"), len}};
}

// An invalid result means that there was no list at all. A list whose rows were all dropped still
// gives a valid, empty one.
QVariant parsedList(const QVariantMap &data, bool withDuration)
{
    const QVariant list = data.value(QStringLiteral("file_list"));
    if (!objc::isArray(list))
        return QVariant();
    return QVariant::fromValue(KVEncryptSpaceHandle::parserEncryptSpaceListDir(list, withDuration));
}

// A list or search answer: on code 0 its data becomes the parsed items (none when the box
// gave no list).
void parseAnswer(const KVResponseInfoPtr &response, bool withDuration)
{
    // A failed answer keeps the data it came with, so a caller must check the code before reading
    // the data as file items.
    if (response->responseCode != 0)
        return;
    const QVariantMap data = objc::isDictionary(response->responseData) ? response->responseData.toMap() : QVariantMap();
    const QVariant parsed = parsedList(data, withDuration);
    // Gives every successful answer the same data type, so callers need not tell an absent list
    // from an empty one.
    response->responseData = parsed.isValid() ? parsed : QVariant::fromValue(QList<KVFileInfoPtr>());
}

} // namespace

KVEncryptSpaceHandle::KVEncryptSpaceHandle()
    : m_encryptSpaceURL(std::make_unique<KVEncryptSpaceURL>())
{
}

KVEncryptSpaceHandle *KVEncryptSpaceHandle::encryptSpaceHandle()
{
    // This instance is never deleted, so the lambdas that capture this stay usable however late an
    // answer arrives. The language runs the initialisation once, even when several threads make
    // the first call.
    static KVEncryptSpaceHandle *const handle = new KVEncryptSpaceHandle();
    return handle;
}

// ---- routing

QUrl KVEncryptSpaceHandle::signedSendVerifyAddress() const
{
    // A box call signed like every other: the application id and the nonce enter only the
    // signature, and the address carries the signature alone.
    const KVEncryptSpaceURL &urls = *m_encryptSpaceURL;
    const QString address = urls.closeEncryptSpaceSendVerify();
    const QVariantMap parameters{{QStringLiteral("AppId"), urls.appID()},
                                 {QStringLiteral("nonceStr"), urls.sixNumberRandomStr()}};
    // The address is part of what gets signed, so the text signed here must be the same one that
    // is returned below with the signature added.
    const QString resource = urls.canonicalizedResourceWithURLParameter(parameters, address);
    const QString signature = urls.acquireSignFromRequestType(QStringLiteral("POST"), QString(),
                                                              QStringLiteral("application/json;charset=UTF-8"),
                                                              QString(), QString(), resource);
    // Joined with "&", which relies on the address already having a query. Strict parsing makes
    // the URL invalid on a wrong character instead of correcting the text.
    return QUrl(address + QStringLiteral("&ssig=") + signature, QUrl::StrictMode);
}

// Sends body to the address, after preparing the route when the manager says the network interface
// is not supported. The address comes as a function because the preparation may change the route
// it is built for. The code goes to the preparation only; requestURL does not get it.
void KVEncryptSpaceHandle::sendRouted(qint64 code, Address address, const QVariantMap &body,
                                      KVResponseBlock responseBlock)
{
    // Wrapped so that requestURL gets a block it can call even when the caller passed none.
    KVResponseBlock block = [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
        if (responseBlock)
            responseBlock(response);
    };
    KVDeviceManager *manager = deviceManager();
    // Without a manager no route can be prepared, so the request goes out directly, as it does
    // with network support.
    if (!manager || manager->isSupportNetworkApi())
        return requestURL(address(), 0, body, std::move(block));
    // Sent whatever the preparation said, to the route in force once it has answered.
    manager->changeTutkModelWithRequstCommand(code, [] {},
                                              [this, address = std::move(address), body, block = std::move(block)](bool) {
                                                  requestURL(address(), 0, body, block);
                                              });
}

void KVEncryptSpaceHandle::getEncryptSpaceStatusWithResponseBlock(KVResponseBlock responseBlock)
{
    sendRouted(121231, [this] { return m_encryptSpaceURL->getEncryptSpaceStatus(); }, QVariantMap(),
               std::move(responseBlock));
}

void KVEncryptSpaceHandle::openEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock)
{
    const QString secret = encrypted(pwd);
    // Checked before the routing, so a refused call neither prepares a route nor sends anything.
    if (secret.isEmpty())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    sendRouted(121232, [this] { return m_encryptSpaceURL->openEncryptSpace(); }, {{QStringLiteral("pwd"), secret}},
               std::move(responseBlock));
}

// First step of closing: sends the area and phone to the verification address. The overload that
// also takes a code makes the second step.
void KVEncryptSpaceHandle::closeEncryptSpaceWithArea(const QString &area, const QString &phone,
                                                     KVResponseBlock responseBlock)
{
    // Signed now: the address is sent as built, whatever route the preparation leaves.
    const QUrl signedAddress = signedSendVerifyAddress();
    sendRouted(121233, [signedAddress] { return signedAddress; },
               {{QStringLiteral("area"), orEmpty(area)}, {QStringLiteral("phone"), orEmpty(phone)}},
               std::move(responseBlock));
}

// Second step of closing, with the code beside the same area and phone. It calls requestURL
// directly, so no route is prepared and the address is the one in force at the time of the call.
void KVEncryptSpaceHandle::closeEncryptSpaceWithArea(const QString &area, const QString &phone, const QString &code,
                                                     KVResponseBlock responseBlock)
{
    requestURL(m_encryptSpaceURL->closeEncryptSpaceVerifyCode(), 0,
               {{QStringLiteral("area"), orEmpty(area)},
                {QStringLiteral("phone"), orEmpty(phone)},
                {QStringLiteral("verify"), orEmpty(code)}},
               [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVEncryptSpaceHandle::modifyEncryptSpaceWithOldPwd(const QString &oldPwd, const QString &newPwd,
                                                        KVResponseBlock responseBlock)
{
    const QString oldSecret = encrypted(oldPwd);
    const QString newSecret = encrypted(newPwd);
    // Both passwords need an encrypted form; if either has none, nothing is sent.
    if (oldSecret.isEmpty() || newSecret.isEmpty())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    sendRouted(121234, [this] { return m_encryptSpaceURL->modifyEncryptSpacePwd(); },
               {{QStringLiteral("pwd"), oldSecret}, {QStringLiteral("new_pwd"), newSecret}}, std::move(responseBlock));
}

void KVEncryptSpaceHandle::loginEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock)
{
    const QString secret = encrypted(pwd);
    if (secret.isEmpty())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    sendRouted(121235, [this] { return m_encryptSpaceURL->loginEncryptSpace(); }, {{QStringLiteral("pwd"), secret}},
               std::move(responseBlock));
}

void KVEncryptSpaceHandle::logoutEncryptSpaceWithResponseBlock(KVResponseBlock responseBlock)
{
    sendRouted(121236, [this] { return m_encryptSpaceURL->logoutEncryptSpace(); }, QVariantMap(),
               std::move(responseBlock));
}

void KVEncryptSpaceHandle::getEncryptSpaceFileListWithPath(const QString &path, quint32 sortType, qint32 offset,
                                                           qint32 len, KVResponseBlock responseBlock)
{
    // Used twice: as the request body and, when the answer comes, as the parameters of the cache
    // key. The lambda keeps its own copy for that.
    const QVariantMap body = listBody(path, sortType, offset, len);
    sendRouted(121237, [this] { return m_encryptSpaceURL->getEncryptSpaceFileList(); }, body,
               [body, offset, responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   // The first page's raw list is kept, as the box gave it.
                   const QVariant list = response->responseCode == 0 && objc::isDictionary(response->responseData)
                       ? response->responseData.toMap().value(QStringLiteral("file_list"))
                       : QVariant();
                   // Needs a real array: a failed answer or one without a list leaves the stored
                   // page as it was, while an empty array is stored like any other.
                   if (KVPageCache::isFirstPage(offset) && objc::isArray(list))
                       KVPageCache::saveValue(cacheEncryptSpaceListKeyWithParam(body), list);
                   // Has to come after the saving, because it replaces responseData with the
                   // parsed items and the raw rows would be gone.
                   parseAnswer(response, true);
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVEncryptSpaceHandle::getEncryptSpaceFileListFromCacheWithPath(const QString &path, quint32 sortType,
                                                                    qint32 offset, qint32 len,
                                                                    KVResponseBlock responseBlock)
{
    // Looks in the page cache and sends no request. The parameters must be built exactly as in the
    // network call, or the key would differ from the one that call saved under.
    KVPageCache::readList(cacheEncryptSpaceListKeyWithParam(listBody(path, sortType, offset, len)),
                          [](const QVariantList &list) {
                              // Parsed with durations, as in the network call, so a stored page
                              // gives the same kind of items as a fresh one.
                              return QVariant::fromValue(KVEncryptSpaceHandle::parserEncryptSpaceListDir(list, true));
                          },
                          [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                              // A miss, or a stored text that holds no list, carries no message.
                              if (response->responseCode != 0 || !response->responseData.isValid()) {
                                  response->responseCode = -10001;
                                  response->responseMessage = QString();
                                  response->responseData = QVariant();
                              }
                              if (responseBlock)
                                  responseBlock(response);
                          });
}

void KVEncryptSpaceHandle::createEncryptSpaceFolderWithPath(const QString &path, KVResponseBlock responseBlock)
{
    sendRouted(121239, [this] { return m_encryptSpaceURL->createEncryptSpaceFolder(); },
               {{QStringLiteral("path"), orEmpty(path)}}, std::move(responseBlock));
}

void KVEncryptSpaceHandle::renameEncryptSpaceFileWithSrcPath(const QString &srcPath, const QString &desPath,
                                                             KVResponseBlock responseBlock)
{
    sendRouted(121240, [this] { return m_encryptSpaceURL->renameEncryptSpaceFile(); },
               {{QStringLiteral("src_path"), orEmpty(srcPath)}, {QStringLiteral("des_path"), orEmpty(desPath)}},
               std::move(responseBlock));
}

void KVEncryptSpaceHandle::searchEncryptSpaceWithPath(const QString &path, const QString &searchKey,
                                                      qint32 searchType, KVResponseBlock responseBlock)
{
    sendRouted(121241, [this] { return m_encryptSpaceURL->searchEncryptSpaceFile(); },
               {{QStringLiteral("path"), orEmpty(path)},
                {QStringLiteral("search_key"), orEmpty(searchKey)},
                {QStringLiteral("search_type"), searchType}},
               [responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &response) {
                   // The false leaves videoDuration unset on search results, unlike in the folder
                   // lists.
                   parseAnswer(response, false);
                   if (responseBlock)
                       responseBlock(response);
               });
}

void KVEncryptSpaceHandle::resetEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock)
{
    const QString secret = encrypted(pwd);
    // The same rule as for opening and logging in: no encrypted form, no request.
    if (secret.isEmpty())
        return kv::devicerest::refuseCall(std::move(responseBlock));
    sendRouted(121242, [this] { return m_encryptSpaceURL->resetEncryptSpacePwd(); }, {{QStringLiteral("pwd"), secret}},
               std::move(responseBlock));
}

void KVEncryptSpaceHandle::syncEncryptSpaceBindInfoWithResponseBlock(KVResponseBlock responseBlock)
{
    sendRouted(121243, [this] { return m_encryptSpaceURL->syncEncryptSpaceBindInfo(); }, QVariantMap(),
               std::move(responseBlock));
}

// ---- lists

QString KVEncryptSpaceHandle::cacheEncryptSpaceListKeyWithParam(const QVariantMap &param)
{
    // This text is part of the stored key, so changing it makes pages stored earlier impossible to
    // find.
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheEncryptSpaceListKeyWithParam_%@"), param);
}

// Makes one item per usable row, in the order of the list. Rows that are not dictionaries or whose
// path fails the check are left out, so the result can be shorter than the page the box sent and
// its size is no measure of how many rows came.
QList<KVFileInfoPtr> KVEncryptSpaceHandle::parserEncryptSpaceListDir(const QVariant &fileList, bool withDuration)
{
    QList<KVFileInfoPtr> files;
    if (!objc::isArray(fileList))
        return files;
    for (const QVariant &value : fileList.toList()) {
        if (!objc::isDictionary(value))
            continue;
        const QVariantMap row = value.toMap();
        auto file = std::make_shared<KVFileInfo>();
        file->path = kv::space::textOf(row.value(QStringLiteral("path")));
        // Checked before the name and type are derived from the path. A dropped row does not fail
        // the rest of the list.
        if (!kv::space::isSafeBoxPath(file->path))
            continue;
        file->mtime = kv::devicerest::unsignedSize(row.value(QStringLiteral("mtime")));
        file->date = file->mtime;
        file->size = kv::devicerest::unsignedSize(row.value(QStringLiteral("size")));
        file->isDeviceSecretFile = true;
        file->name = kv::space::lastComponent(file->path);
        // The folder flag wins over the name: a folder called "a.jpg" gets type 6, and its
        // extension is not looked at.
        if (kv::space::isFolderFlag(row.value(QStringLiteral("is_dir")))) {
            file->fileType = 6;
            file->defaultCoverImgName = QStringLiteral("file_folder");
        } else {
            file->fileType = file->acquireFileTypeWithName(file->name);
        }
        // Read for type 3 only. An lp_value of 0 leaves isLivePhoto false with subtype 0; a value
        // of 2 sets it to true with subtype 2.
        if (file->fileType == 3) {
            const qint32 livePhoto = objc::intValue(row.value(QStringLiteral("lp_value")));
            file->isLivePhoto = livePhoto >= 1;
            file->livePhotoSubType = livePhoto;
        }
        // Needs both the caller's wish and type 1; for other items a duration in the row is
        // ignored.
        if (withDuration && file->fileType == 1)
            file->videoDuration = kv::devicerest::unsignedSize(row.value(QStringLiteral("duration")));
        files.append(std::move(file));
    }
    return files;
}

qint64 KVEncryptSpaceHandle::realTypeWithType(qint64 type)
{
    return KVNormalDataManager::realTypeWithType(type);
}

// ---- file addresses

void KVEncryptSpaceHandle::getEncryptSpaceHttpPathWithOriginPaths(const std::optional<QStringList> &originPaths,
                                                                  const QString &username, qint64 type,
                                                                  bool isSupportEfsPublicConsumption,
                                                                  KVResponseBlock responseBlock)
{
    // A null list, an empty list and a null user name fail alike, through the main queue. A user
    // name that is empty but not null passes.
    if (!originPaths || originPaths->isEmpty() || username.isNull())
        return failLater(kConsumeAddressCommand, std::move(responseBlock));
    const QStringList paths = *originPaths;
    // Matters only with public consumption: type 1 then goes straight to the normal addresses,
    // while type 3 tries the consume addresses first. Without it the type is not looked at, and
    // the consume addresses are the only way.
    const bool consumable = type == 0 || type == 3 || type == 5;
    if (isSupportEfsPublicConsumption && !consumable)
        return normalFileAddresses(paths, realTypeWithType(type), std::move(responseBlock));
    KVDeviceManager *manager = deviceManager();
    const qint64 code = isSupportEfsPublicConsumption ? -112 : kConsumeAddressCommand;
    // Runs once the preparation has answered. Ready leads to the consume addresses; not ready
    // falls back to the normal ones with public consumption, and to a failure with command 121271
    // without it.
    auto prepared = [this, paths, username, type, isSupportEfsPublicConsumption,
                     responseBlock = std::move(responseBlock)](bool ready) {
        if (ready)
            return consumeAddresses(paths, username, responseBlock);
        if (isSupportEfsPublicConsumption)
            return normalFileAddresses(paths, realTypeWithType(type), responseBlock);
        failLater(kConsumeAddressCommand, responseBlock);
    };
    // No manager counts as not ready. Posted, not called, so the caller's block does not run
    // inside this call.
    if (!manager)
        return kv::MainQueue::post([prepared = std::move(prepared)] { prepared(false); });
    manager->changeTutkModelWithRequstCommand(code, [] {}, std::move(prepared));
}

// Asks the normal file interface for the addresses and adds the type to each. The type must
// already be the converted one; both callers pass it through realTypeWithType first.
void KVEncryptSpaceHandle::normalFileAddresses(const QStringList &paths, qint64 type, KVResponseBlock responseBlock)
{
    KVNormalDataRestApiHandle::normalDataHandle()->acquireFileHttpPathsWithOriginPaths(
        paths, [type, responseBlock = std::move(responseBlock)](const KVResponseInfoPtr &reply) {
            // The code of the reply is not passed on: the caller sees -10001 with command 121270
            // whatever went wrong.
            if (reply->responseCode != 0) {
                if (responseBlock)
                    responseBlock(failure(kNormalAddressCommand));
                return;
            }
            const QVariantMap data = objc::isDictionary(reply->responseData) ? reply->responseData.toMap() : QVariantMap();
            const QVariant pathMap = data.value(QStringLiteral("pathMap"));
            QVariantMap addresses;
            // A successful reply without a usable pathMap gives an empty map and no failure, so a
            // caller has to look up each path and expect some to be absent.
            if (objc::isDictionary(pathMap)) {
                const QVariantMap map = pathMap.toMap();
                for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                    // An address that is not a text cannot be opened: that path has none.
                    if (!objc::isString(it.value()))
                        continue;
                    // The type is added after the encoding, which therefore cannot touch its
                    // separators; type 3 ends the address with "&type=3".
                    const QString address = KVNormalDataManager::encodedAddress(it.value().toString())
                        + QStringLiteral("&type=") + QString::number(type);
                    addresses.insert(it.key(), address);
                }
            }
            auto answer = std::make_shared<KVResponseInfo>();
            answer->responseData = addresses;
            if (responseBlock)
                responseBlock(answer);
        });
}

void KVEncryptSpaceHandle::consumeAddresses(const QStringList &paths, const QString &username,
                                            KVResponseBlock responseBlock)
{
    // Builds the addresses on a pool thread and hands the finished map to the main queue, where
    // the block runs. The lambda is mutable because the block is moved on into the posted work.
    QThreadPool::globalInstance()->start([this, paths, username, responseBlock = std::move(responseBlock)]() mutable {
        QVariantMap addresses;
        // The map is keyed by the path as given, so a path that appears twice ends as one entry.
        for (const QString &path : paths)
            addresses.insert(path, consumeAddressWithPath(path, username));
        kv::MainQueue::post([addresses, responseBlock = std::move(responseBlock)] {
            auto answer = std::make_shared<KVResponseInfo>();
            answer->requestCommand = kConsumeAddressCommand;
            answer->responseData = addresses;
            if (responseBlock)
                responseBlock(answer);
        });
    });
}

QString KVEncryptSpaceHandle::consumeAddressWithPath(const QString &path, const QString &username) const
{
    // Every character but letters, digits and "-._~" is encoded (UTF-8), so nothing in a
    // name, a folder or the user name can end or split a query value; the folder keeps its
    // "/". A file in the root folder is "/name"; a path without "/" is taken as one there.
    const qsizetype slash = path.lastIndexOf(u'/');
    // For "/a/b.mp4" the last slash is at 2, giving folder "/a" and name "b.mp4", which are joined
    // again as "/a/b.mp4". For "b.mp4" the index is -1, so the folder is empty, mid(0) takes the
    // whole text and the result is "/b.mp4".
    const QString folder = slash < 0 ? QString() : path.left(slash);
    const QString name = path.mid(slash + 1);
    const auto encoded = [](const QString &text, const QByteArray &keep = QByteArray()) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
    };
    // The first added part starts with "&", so the base address must already have a query. Only
    // the added values are encoded here; the base is used as it comes.
    return m_encryptSpaceURL->consumeEncryptSpaceFile() + QStringLiteral("&user=") + encoded(username)
        + QStringLiteral("&path=") + encoded(folder, "/") + u'/' + encoded(name) + QStringLiteral("&kid=")
        + encoded(m_encryptSpaceURL->srcToken()) + QStringLiteral("&ssig=") + encoded(m_encryptSpaceURL->ssig());
}
