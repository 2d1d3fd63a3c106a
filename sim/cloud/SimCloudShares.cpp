/*
 * Simulates the cloud's share and friend services: creating and deleting shares, the friend list,
 * and a user search by phone. The constructor registers the routes through a wrapper that checks
 * the access token and, for a POST, the JSON body, then calls the handler for the path. Handlers
 * work on one Shared state under its mutex, which addUser() and addOldShare() fill directly and
 * friends() and shares() copy out. Users have to be added before they can become friends, and
 * friends before a particular share can name them.
 */
#include "sim/cloud/SimCloudShares.h"

#include "sim/cloud/SimCloudRequests.h"

#include <QJsonArray>
#include <QMutex>

namespace kv::sim {

using namespace cloudrequest;

// Owned jointly by the object and the route closures, so the routes keep working on valid state
// even after the SimCloudShares object is gone. Members ending in "Locked" expect the caller to
// hold the mutex; it is not recursive, so they must not lock it themselves.
struct SimCloudShares::Shared
{
    SimCloud *cloud = nullptr;
    std::function<bool(const QString &)> knowsDevice;
    mutable QMutex mutex;
    QList<User> users;
    QStringList friendIds;
    QList<Share> shares;
    // One counter for all kinds of share, so keys do not repeat. It also feeds the password
    // computed in createShare.
    int nextShare = 1;

    // Returns "csk1" first, then "csk2"; the counter already points at the next share when this
    // returns.
    QString nextKeyLocked() { return QStringLiteral("csk%1").arg(nextShare++); }
    // The pointer leads into the users list, so it is good only while the mutex stays held and no
    // user is added. If two users have the same id, the first one added is found.
    const User *userLocked(const QString &userId) const
    {
        for (const User &user : users) {
            if (user.userId == userId)
                return &user;
        }
        return nullptr;
    }
};

namespace {

HttpResponse success(const QVariant &data = QVariantMap())
{
    return SimCloud::answer(0, QStringLiteral("success"), data);
}

HttpResponse noShare()
{
    return SimCloud::answer(SimCloudShares::kErrorNoSuchShare, QStringLiteral("no such share"));
}

// Every element a text; nullopt when the member is no list or holds anything else.
std::optional<QStringList> texts(const QJsonObject &body, const QString &key)
{
    const QJsonValue value = body.value(key);
    // A missing member reads as undefined and ends here too.
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        list.append(element.toString());
    }
    // An empty array gives an empty list rather than nullopt, so callers that need at least one
    // element test for that themselves.
    return list;
}

// The phone fields go out in the phone search alone; the friend list and the users of a share
// leave them out.
QVariantMap userRow(const SimCloudShares::User &user, bool withPhone)
{
    QVariantMap row;
    row.insert(QStringLiteral("userId"), user.userId);
    row.insert(QStringLiteral("nickName"), user.nickName);
    row.insert(QStringLiteral("avatar"), user.avatar);
    if (withPhone) {
        row.insert(QStringLiteral("phone"), user.phone);
        row.insert(QStringLiteral("phoneAreaCode"), user.phoneAreaCode);
    }
    return row;
}

} // namespace

SimCloudShares::SimCloudShares(SimCloud &cloud, std::function<bool(const QString &)> knowsDevice)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->cloud = &cloud;
    m_shared->knowsDevice = std::move(knowsDevice);
    const std::shared_ptr<Shared> s = m_shared;

    // Every route: the access token first, then (for a POST) a JSON object body.
    using Handler = std::function<HttpResponse(const QJsonObject &)>;
    const auto service = [&cloud, s](const QByteArray &method, const QString &path, Handler handler) {
        cloud.route(method, path, SimCloud::Signing::None, [s, method, handler](const HttpRequest &request) {
            if (!s->cloud->isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
                return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
            // A GET has no body to check, so its handler gets an empty object.
            if (method == "GET")
                return handler(QJsonObject());
            const auto body = jsonObject(request);
            if (!body)
                return badParameter(QStringLiteral("body"));
            return handler(*body);
        });
    };

    // A new share from a body's common members; nullopt (with the refusal) when one is wrong.
    const auto newShare = [s](const QJsonObject &body, Share *share) -> std::optional<HttpResponse> {
        // The share is filled after every check has passed, so a refusal leaves it untouched.
        // Wrong members are reported before an unknown device. Nothing is stored and no key is
        // used up here; that is left to the calling handler.
        const auto files = texts(body, QStringLiteral("files"));
        if (!hasTexts(body, {"deviceId", "shareName"}) || !isInteger(body, QStringLiteral("tag"))
            || !isInteger(body, QStringLiteral("expire")) || !files)
            return badParameter(QStringLiteral("deviceId, shareName, tag, expire or files"));
        if (files->isEmpty())
            return badParameter(QStringLiteral("files is empty"));
        // Called without the mutex held, so the callback may use this object's public methods
        // without deadlock.
        if (!s->knowsDevice(text(body, QStringLiteral("deviceId"))))
            return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
        share->deviceId = text(body, QStringLiteral("deviceId"));
        share->shareName = text(body, QStringLiteral("shareName"));
        share->tag = integer(body, QStringLiteral("tag"));
        share->expire = integer(body, QStringLiteral("expire"));
        share->files = *files;
        return std::nullopt;
    };

    // ---- the newer share service ----
    service("POST", QStringLiteral("/share/api/v2/createShare"), [s, newShare](const QJsonObject &body) {
        Share share;
        // A value here means failure: the optional carries the refusal, and nullopt means that the
        // share is ready.
        if (auto refusal = newShare(body, &share))
            return *refusal;
        if (!isInteger(body, QStringLiteral("hasPassword")))
            return badParameter(QStringLiteral("hasPassword"));
        QMutexLocker locker(&s->mutex);
        share.shareKey = s->nextKeyLocked();
        share.url = QStringLiteral("https://share.simcloud.invalid/s/") + share.shareKey;
        // Must follow nextKeyLocked(), which has already advanced the counter. The first share
        // gets key "csk1", leaves nextShare at 2 and so has the password 1000 + 14 = "1014"; if
        // the next share also has one, it is "1021". The remainder keeps the result between 1000
        // and 9999, always four digits. Without a password the text stays empty.
        share.password = integer(body, QStringLiteral("hasPassword")) != 0
            ? QStringLiteral("%1").arg(1000 + s->nextShare * 7 % 9000)
            : QString();
        s->shares.append(share);
        return success(QVariantMap{{QStringLiteral("url"), share.url},
                                   {QStringLiteral("password"), share.password},
                                   {QStringLiteral("shareKey"), share.shareKey}});
    });
    service("POST", QStringLiteral("/share/api/v2/deleteShare"), [s](const QJsonObject &body) {
        const auto keys = texts(body, QStringLiteral("shareKeys"));
        if (!keys || keys->isEmpty())
            return badParameter(QStringLiteral("shareKeys"));
        QMutexLocker locker(&s->mutex);
        // Checks every key before anything is removed, so the call deletes all or nothing: with
        // "csk1" present and "csk9" unknown, "csk1" stays. The lock spans both passes to keep that
        // true. Shares of the older path count as unknown here.
        for (const QString &key : *keys) {
            if (!std::any_of(s->shares.cbegin(), s->shares.cend(),
                             [&](const Share &share) { return share.shareKey == key && !share.oldPath; }))
                return noShare();
        }
        // A key named twice in the request does no harm, since removal just tests whether the list
        // contains it.
        s->shares.removeIf([&](const Share &share) { return !share.oldPath && keys->contains(share.shareKey); });
        return success();
    });

    // ---- the older share path ----
    service("POST", QStringLiteral("/Share/api/korvi/v1/deleteShare"), [s](const QJsonObject &body) {
        if (!isText(body, QStringLiteral("shareKey")) || text(body, QStringLiteral("shareKey")).isEmpty())
            return badParameter(QStringLiteral("shareKey"));
        const QString key = text(body, QStringLiteral("shareKey"));
        QMutexLocker locker(&s->mutex);
        // The number removed tells whether the key existed. Shares marked oldPath are considered
        // and others are left alone, even if the key matches.
        if (s->shares.removeIf([&](const Share &share) { return share.oldPath && share.shareKey == key; }) == 0)
            return noShare();
        return success();
    });

    // ---- friends ----
    service("GET", QStringLiteral("/pshare/api/v1/getFriends"), [s](const QJsonObject &) {
        QMutexLocker locker(&s->mutex);
        QVariantList rows;
        // Rows follow the order in which friends were added, and an id with no user behind it is
        // skipped. as_const keeps the loop from detaching the list.
        for (const QString &id : std::as_const(s->friendIds)) {
            if (const User *user = s->userLocked(id))
                rows.append(userRow(*user, false));
        }
        return success(QVariantMap{{QStringLiteral("users"), rows}});
    });
    service("POST", QStringLiteral("/pshare/api/v1/addFriend"), [s](const QJsonObject &body) {
        if (!isText(body, QStringLiteral("userId")))
            return badParameter(QStringLiteral("userId"));
        const QString id = text(body, QStringLiteral("userId"));
        QMutexLocker locker(&s->mutex);
        if (!s->userLocked(id))
            return SimCloud::answer(kErrorNoSuchUser, QStringLiteral("no such user"));
        // Adding a friend twice succeeds but keeps one entry, which is what lets delFriend remove
        // a single occurrence.
        if (!s->friendIds.contains(id))
            s->friendIds.append(id);
        return success();
    });
    service("POST", QStringLiteral("/pshare/api/v1/delFriend"), [s](const QJsonObject &body) {
        if (!isText(body, QStringLiteral("userId")))
            return badParameter(QStringLiteral("userId"));
        QMutexLocker locker(&s->mutex);
        // The same code answers for an unknown user and for a known one who is no friend. Shares
        // that already name this user are not changed.
        if (!s->friendIds.removeOne(text(body, QStringLiteral("userId"))))
            return SimCloud::answer(kErrorNoSuchUser, QStringLiteral("not a friend"));
        return success();
    });
    service("POST", QStringLiteral("/user/v1/searchUserByPhone"), [s](const QJsonObject &body) {
        if (!isText(body, QStringLiteral("phone")) || text(body, QStringLiteral("phone")).isEmpty())
            return badParameter(QStringLiteral("phone"));
        QMutexLocker locker(&s->mutex);
        QVariantList rows;
        // Compares the phone text exactly and ignores the area code, so several users may match.
        // The data is a bare list, and no match is a success with an empty one.
        for (const User &user : std::as_const(s->users)) {
            if (user.phone == text(body, QStringLiteral("phone")))
                rows.append(userRow(user, true));
        }
        return success(rows);
    });

    // ---- shares to particular friends ----
    service("POST", QStringLiteral("/pshare/api/v1/createParticularShare"), [s, newShare](const QJsonObject &body) {
        Share share;
        if (auto refusal = newShare(body, &share))
            return *refusal;
        const auto userIds = texts(body, QStringLiteral("userIds"));
        if (!userIds || userIds->isEmpty())
            return badParameter(QStringLiteral("userIds"));
        QMutexLocker locker(&s->mutex);
        // One id that is not a friend refuses the whole share, and this happens before a key is
        // taken, so a refused call leaves no gap in the numbering.
        for (const QString &id : *userIds) {
            if (!s->friendIds.contains(id))
                return SimCloud::answer(kErrorNoSuchUser, QStringLiteral("not a friend"));
        }
        share.userIds = *userIds;
        // The key comes from the same counter as createShare, but no url or password is set, and
        // the answer carries the key alone.
        share.shareKey = s->nextKeyLocked();
        s->shares.append(share);
        return success(QVariantMap{{QStringLiteral("shareKey"), share.shareKey}});
    });
    service("POST", QStringLiteral("/pshare/api/v1/getParticularShareUsers"), [s](const QJsonObject &body) {
        if (!isText(body, QStringLiteral("shareKey")))
            return badParameter(QStringLiteral("shareKey"));
        QMutexLocker locker(&s->mutex);
        for (const Share &share : std::as_const(s->shares)) {
            // A share without user ids is not a particular share, so asking for its users ends in
            // "no such share", the same as an unknown key.
            if (share.shareKey != text(body, QStringLiteral("shareKey")) || share.userIds.isEmpty())
                continue;
            QVariantList rows;
            for (const QString &id : share.userIds) {
                if (const User *user = s->userLocked(id))
                    rows.append(userRow(*user, false));
            }
            return success(QVariantMap{{QStringLiteral("users"), rows}});
        }
        return noShare();
    });
}

// Makes the user known, not a friend; that takes an addFriend call. Ids are not checked for
// duplicates.
void SimCloudShares::addUser(const User &user)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->users.append(user);
}

// Returns full copies, phone included, in the order the friends were added.
QList<SimCloudShares::User> SimCloudShares::friends() const
{
    QMutexLocker locker(&m_shared->mutex);
    QList<User> list;
    for (const QString &id : std::as_const(m_shared->friendIds)) {
        if (const User *user = m_shared->userLocked(id))
            list.append(*user);
    }
    return list;
}

QList<SimCloudShares::Share> SimCloudShares::shares() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->shares;
}

// Stores a share that the older deleteShare route can remove and the newer one cannot. It draws on
// the shared counter: after "csk1" and "csk2" the key is "oldcsk3", and the next created share
// gets "csk4". The device id is taken as given, without asking knowsDevice.
QString SimCloudShares::addOldShare(const QString &deviceId)
{
    QMutexLocker locker(&m_shared->mutex);
    Share share;
    share.oldPath = true;
    share.deviceId = deviceId;
    share.shareKey = QStringLiteral("old") + m_shared->nextKeyLocked();
    m_shared->shares.append(share);
    return share.shareKey;
}

} // namespace kv::sim
