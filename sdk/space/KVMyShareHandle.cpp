/*
 * Creates, lists and cancels share links, manages friends and shares to them, and fetches WeChat
 * tokens and codes. A public method builds a body whose key names fit the service it calls, then
 * passes it to send() with an optional parser. When the answer arrives, the parser replaces its
 * raw data with link or user records in place, and the caller's completion gets that same response
 * object. Failed answers skip the conversion and keep their code and data. The parsers dereference
 * the response unchecked and rely on send() to hold back a null one.
 */
#include "sdk/space/KVMyShareHandle.h"

#include "config/KVConfig.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFriendInfoModel.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/DeviceRestSupport.h"

using kv::devicerest::orEmpty;
using namespace kv::objc;

namespace {

// A device share made with invalidType 0 lasts seven days; any other value asks for a link
// that never expires.
constexpr qint64 kSevenDays = 604800;

// Null entries are dropped, so the list can be shorter than the input; a file with a missing path
// still takes a place, as an empty text.
QVariantList pathsOf(const QList<KVFileInfoPtr> &files)
{
    QVariantList paths;
    for (const KVFileInfoPtr &file : files) {
        if (file)
            paths.append(orEmpty(file->path));
    }
    return paths;
}

// Unlike pathsOf, this keeps one entry for each input text, so the order and the count stay the
// same.
QVariantList listOf(const QStringList &texts)
{
    QVariantList list;
    for (const QString &value : texts)
        list.append(orEmpty(value));
    return list;
}

// The answer of a list member that is not a list: a failure that keeps the data.
KVResponseInfoPtr malformed(const KVResponseInfoPtr &response)
{
    // The response is changed in place, so a code 0 from the service becomes -10001 for whoever
    // holds the same object.
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return response;
}

// The fields the box's list rows and its create answer share; the two name the file count
// differently.
KVLinkShareFilePtr deviceLink(const QVariantMap &map, const QString &fileCountKey)
{
    auto link = std::make_shared<KVLinkShareFile>();
    link->shareUrl = stringValue(map.value(QStringLiteral("url")));
    link->sharePw = stringValue(map.value(QStringLiteral("password")));
    link->shareExpect = unsignedLongLongValue(map.value(QStringLiteral("expire")));
    link->shareCreateTime = unsignedLongLongValue(map.value(QStringLiteral("create_time")));
    link->shareHasPw = boolValue(map.value(QStringLiteral("have_pwd")));
    link->shareName = stringValue(map.value(QStringLiteral("name")));
    // The key comes from the caller: list rows use "file_count", the create answer
    // "share_file_count". With the wrong key the lookup finds nothing and the count is lost.
    link->shareFileCount = longLongValue(map.value(fileCountKey));
    return link;
}

KVLinkShareFilePtr listRow(const QVariantMap &row, bool isSharePro)
{
    auto link = deviceLink(row, QStringLiteral("file_count"));
    link->shareId = unsignedLongLongValue(row.value(QStringLiteral("shareId")));
    link->shareStatus = intValue(row.value(QStringLiteral("status")));
    // Only rows from the pro list are read for a type and a share key; for others both fields keep
    // their defaults. Cancelling by key needs the share key, cancelling a plain device link only
    // its url.
    if (isSharePro) {
        link->type = intValue(row.value(QStringLiteral("type")));
        link->shareKey = stringValue(row.value(QStringLiteral("share_key")));
    }
    return link;
}

KVFriendInfoModelPtr userRow(const QVariantMap &row, bool withPhone)
{
    auto user = std::make_shared<KVFriendInfoModel>();
    user->avatar = stringValue(row.value(QStringLiteral("avatar")));
    user->nickName = stringValue(row.value(QStringLiteral("nickName")));
    user->userId = stringValue(row.value(QStringLiteral("userId")));
    // Phone fields are filled only for search results; friend lists and share recipients leave
    // them at their defaults.
    if (withPhone) {
        user->phone = stringValue(row.value(QStringLiteral("phone")));
        user->phoneAreaCode = stringValue(row.value(QStringLiteral("phoneAreaCode")));
    }
    return user;
}

// The object rows of a list; anything else in it is skipped.
QList<QVariantMap> objectRows(const QVariantList &rows)
{
    QList<QVariantMap> objects;
    for (const QVariant &row : rows) {
        if (isDictionary(row))
            objects.append(row.toMap());
    }
    return objects;
}

// A successful answer whose data object holds a list under key: the list's rows as records.
// A data that is no object passes unchanged; a member that is no list fails and keeps the data.
template <typename Record, typename Convert>
KVResponseInfoPtr convertListMember(const KVResponseInfoPtr &response, const QString &key, Convert convert)
{
    // The code is tested first, so a failed answer keeps its own code and message instead of being
    // reported as malformed.
    if (response->responseCode != 0 || !isDictionary(response->responseData))
        return response;
    const QVariant rows = response->responseData.toMap().value(key);
    // A missing or null member counts as an empty list, not an error. For key "users", {} gives no
    // records, {"users": "x"} gives -10001, and a list of two objects and a number gives two
    // records.
    if (rows.isValid() && !isNull(rows) && !isArray(rows))
        return malformed(response);
    QList<Record> records;
    for (const QVariantMap &row : objectRows(rows.toList()))
        records.append(convert(row));
    // The variant now holds exactly QList<Record>, and a reader must ask for that same type;
    // asking for a map or a plain variant list no longer works.
    response->responseData = QVariant::fromValue(records);
    return response;
}

} // namespace

KVMyShareHandle::KVMyShareHandle()
    : m_myShareURL(std::make_unique<KVMyShareURL>())
{
}

KVMyShareHandle *KVMyShareHandle::myShareHandle()
{
    static KVMyShareHandle *instance = new KVMyShareHandle; // lives for the whole process
    return instance;
}

// The single way out for the requests of this class. Without a parser the answer reaches the
// completion as it came.
void KVMyShareHandle::send(const QUrl &url, qint64 method, const QVariantMap &body, KVResponseBlock completion,
                           Parser parser)
{
    // The completion is moved into the callback, so it stays alive until the answer arrives, even
    // after the calling method has returned.
    requestURL(url, method, body, [completion = std::move(completion), parser](const KVResponseInfoPtr &response) {
        // With an empty completion the parser is not run either, as nobody would see its result. A
        // null response is passed on unparsed.
        if (completion)
            completion(parser && response ? parser(response) : response);
    });
}

KVMyShareHandle::WechatApp KVMyShareHandle::wechatAppForEnvironment(quint32 environment)
{
    // Environment 0 selects the test pair and every other value the production pair. The same
    // suffix is used for both keys, so the id and the secret always belong together.
    const QString which = environment == 0 ? QStringLiteral("test") : QStringLiteral("production");
    const KVConfig &config = KVConfig::instance();
    return {config.string(QStringLiteral("wechat/appId.") + which),
            config.string(QStringLiteral("wechat/secret.") + which)};
}

// ---- device and cloud share links -----------------------------------------------------

void KVMyShareHandle::dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, bool isSharePro,
                                                          KVResponseBlock completion)
{
    QVariantMap body;
    body.insert(QStringLiteral("offset"), startIndex);
    body.insert(QStringLiteral("len"), count);
    // The flag picks the address and is also captured for the parser, so the rows are read in the
    // format of the service that was asked.
    send(isSharePro ? myShareURL()->getSharePro() : myShareURL()->getShare(), 0, body, std::move(completion),
         [isSharePro](const KVResponseInfoPtr &response) { return parseShareList(response, isSharePro); });
}

// Two services create links, and isShare3 picks one. They differ in key names, in the meaning of
// "expire" and in the answer, so each branch has its own body and parser. The device id and the
// tag are sent only in the isShare3 branch.
void KVMyShareHandle::dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType,
                                                 qint64 invalidType, const QString &shareName, const QVariant &userId,
                                                 bool isShare3, const QString &deviceId, qint32 tag,
                                                 KVResponseBlock completion)
{
    Q_UNUSED(userId); // the command protocol's; the REST services know the user by their token
    QVariantMap body;
    if (isShare3) {
        body.insert(QStringLiteral("deviceId"), orEmpty(deviceId));
        body.insert(QStringLiteral("shareName"), orEmpty(shareName));
        body.insert(QStringLiteral("hasPassword"), shareType);
        body.insert(QStringLiteral("tag"), tag);
        // Here "expire" is a flag and not a duration: invalidType 0 sends 1, any other value sends
        // 0. The device branch below sends seconds under the same key.
        body.insert(QStringLiteral("expire"), invalidType == 0 ? 1 : 0);
        body.insert(QStringLiteral("files"), pathsOf(files));
        const qint64 fileCount = files.size();
        // The parser gets copies of the expiry choice, the name and the file count, because
        // parseCloudShare fills those fields from the request and not from the answer.
        send(myShareURL()->createShareV2(), 0, body, std::move(completion),
             [invalidType, shareName, fileCount](const KVResponseInfoPtr &response) {
                 return parseCloudShare(response, invalidType, shareName, fileCount);
             });
        return;
    }
    body.insert(QStringLiteral("share_name"), orEmpty(shareName));
    body.insert(QStringLiteral("file_list"), pathsOf(files));
    body.insert(QStringLiteral("have_pwd"), shareType);
    // invalidType 0 sends 604800, which is 7 x 24 x 3600 seconds; 1 or any other value sends 0.
    body.insert(QStringLiteral("expire"), invalidType != 0 ? 0 : kSevenDays);
    body.insert(QStringLiteral("type"), 0);
    send(myShareURL()->createShare(), 0, body, std::move(completion), &parseDeviceShare);
}

// The flags choose the service and the identifier it expects: a list of share keys, one share key,
// or the link's url. A null shareFile does not stop the call; the request then goes out with an
// empty list or an empty text.
void KVMyShareHandle::dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, bool isShare2, bool isShare3,
                                            KVResponseBlock completion)
{
    QVariantMap body;
    // Tested first, so isShare3 wins when both flags are set.
    if (isShare3) {
        QVariantList keys;
        // Only a null key is left out; an empty but non-null one is still put in the list.
        if (shareFile && !shareFile->shareKey.isNull())
            keys.append(shareFile->shareKey);
        body.insert(QStringLiteral("shareKeys"), keys);
        send(myShareURL()->deleteShareV2(), 0, body, std::move(completion));
    } else if (isShare2) {
        body.insert(QStringLiteral("shareKey"), orEmpty(shareFile ? shareFile->shareKey : QString()));
        send(myShareURL()->deleteShare(), 0, body, std::move(completion));
    } else {
        body.insert(QStringLiteral("url"), orEmpty(shareFile ? shareFile->shareUrl : QString()));
        send(myShareURL()->cancelShare(), 0, body, std::move(completion));
    }
}

// ---- WeChat ---------------------------------------------------------------------------

void KVMyShareHandle::getWXAuthAccessTokenWithCompletion(KVResponseBlock completion)
{
    const WechatApp app = wechatAppForEnvironment(KVSDKTools::getEnvironment());
    // The id and the secret travel in the address, so the body stays empty. The token in the
    // answer is not kept here: the caller must pass it to getWXCodeWithAccessToken.
    send(myShareURL()->wechatToken(app.appId, app.secret), 1, {}, std::move(completion));
}

void KVMyShareHandle::getWXCodeWithAccessToken(const QString &accessToken, const QString &dKey,
                                               KVResponseBlock completion)
{
    QVariantMap body;
    // The caller's key travels as the scene of the code, next to a fixed page and width; the
    // access token goes in the address.
    body.insert(QStringLiteral("scene"), orEmpty(dKey));
    body.insert(QStringLiteral("page"), QStringLiteral("pages/share/share"));
    body.insert(QStringLiteral("width"), QStringLiteral("280"));
    send(myShareURL()->wechatCode(accessToken), 0, body, std::move(completion));
}

// ---- friends and shares to friends ----------------------------------------------------

void KVMyShareHandle::getFriendsWithCompletion(KVResponseBlock completion)
{
    send(myShareURL()->getFriends(), 1, {}, std::move(completion), &parseUsers);
}

void KVMyShareHandle::addFriendWithUserId(const QString &userId, KVResponseBlock completion)
{
    send(myShareURL()->addFriend(), 0, {{QStringLiteral("userId"), orEmpty(userId)}}, std::move(completion));
}

void KVMyShareHandle::delFriendWithUserId(const QString &userId, KVResponseBlock completion)
{
    send(myShareURL()->delFriend(), 0, {{QStringLiteral("userId"), orEmpty(userId)}}, std::move(completion));
}

void KVMyShareHandle::searchUserByPhone(const QString &phone, KVResponseBlock completion)
{
    // This answer needs its own parser: the user rows are the data itself, not a member of it, and
    // they carry phone fields.
    send(myShareURL()->searchUserByPhone(), 0, {{QStringLiteral("phone"), orEmpty(phone)}}, std::move(completion),
         &parseFoundUsers);
}

void KVMyShareHandle::createParticularShareWithFiles(const QList<KVFileInfoPtr> &files, qint32 expire,
                                                     const QString &shareName, const QString &deviceId,
                                                     const QStringList &userIds, qint32 tag,
                                                     KVResponseBlock completion)
{
    QVariantMap body;
    body.insert(QStringLiteral("userIds"), listOf(userIds));
    body.insert(QStringLiteral("deviceId"), orEmpty(deviceId));
    body.insert(QStringLiteral("shareName"), orEmpty(shareName));
    body.insert(QStringLiteral("tag"), tag);
    // Sent exactly as the caller gave it, with no mapping from an invalidType as in
    // dmCreateShareLinkWithFiles.
    body.insert(QStringLiteral("expire"), expire);
    body.insert(QStringLiteral("files"), pathsOf(files));
    send(myShareURL()->createParticularShare(), 0, body, std::move(completion));
}

void KVMyShareHandle::getParticularShareUsersWithShareKey(const QString &shareKey, KVResponseBlock completion)
{
    // The recipients come under "users", as friends do, so both calls share one parser.
    send(myShareURL()->getParticularShareUsers(), 0, {{QStringLiteral("shareKey"), orEmpty(shareKey)}},
         std::move(completion), &parseUsers);
}

// ---- answer mappings ------------------------------------------------------------------

KVResponseInfoPtr KVMyShareHandle::parseShareList(const KVResponseInfoPtr &response, bool isSharePro)
{
    return convertListMember<KVLinkShareFilePtr>(response, QStringLiteral("share_list"),
                                                 [isSharePro](const QVariantMap &row) { return listRow(row, isSharePro); });
}

// Turns a create answer into a single link record, not a list. It reads the fields that list rows
// have too, but leaves the share id and status at their defaults, since deviceLink does not set
// them.
KVResponseInfoPtr KVMyShareHandle::parseDeviceShare(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0 || !isDictionary(response->responseData))
        return response;
    response->responseData =
        QVariant::fromValue(deviceLink(response->responseData.toMap(), QStringLiteral("share_file_count")));
    return response;
}

// Builds the record from two sources: the url and the password come from the answer, the rest from
// what the caller asked for. The share key is not filled in here.
KVResponseInfoPtr KVMyShareHandle::parseCloudShare(const KVResponseInfoPtr &response, qint64 invalidType,
                                                   const QString &shareName, qint64 fileCount)
{
    if (response->responseCode != 0 || !isDictionary(response->responseData))
        return response;
    const QVariantMap data = response->responseData.toMap();
    auto link = std::make_shared<KVLinkShareFile>();
    link->shareUrl = stringValue(data.value(QStringLiteral("url")));
    link->sharePw = stringValue(data.value(QStringLiteral("password")));
    // Follows the flag sent in the request: invalidType 0 gives 1, anything else 0. In records
    // made by deviceLink this field holds the box's own "expire" value instead, so the two kinds
    // cannot be compared.
    link->shareExpect = invalidType == 0 ? 1 : 0;
    // Derived from the password in the answer, not from the requested share type: no password text
    // means false.
    link->shareHasPw = !link->sharePw.isEmpty();
    link->shareName = shareName;
    link->shareFileCount = fileCount;
    response->responseData = QVariant::fromValue(link);
    return response;
}

KVResponseInfoPtr KVMyShareHandle::parseUsers(const KVResponseInfoPtr &response)
{
    return convertListMember<KVFriendInfoModelPtr>(response, QStringLiteral("users"),
                                                   [](const QVariantMap &row) { return userRow(row, false); });
}

// Does for a bare list what convertListMember does for a list inside an object. The difference
// shows on unexpected data: an object or a text here fails with -10001, while there, data that is
// no object passes through unchanged.
KVResponseInfoPtr KVMyShareHandle::parseFoundUsers(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariant rows = response->responseData;
    // Missing or null data passes this test and ends as an empty list, so a search that finds
    // nobody can still be a success.
    if (rows.isValid() && !isNull(rows) && !isArray(rows))
        return malformed(response);
    QList<KVFriendInfoModelPtr> users;
    for (const QVariantMap &row : objectRows(rows.toList()))
        users.append(userRow(row, true));
    response->responseData = QVariant::fromValue(users);
    return response;
}
