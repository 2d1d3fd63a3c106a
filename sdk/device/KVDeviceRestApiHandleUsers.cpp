// The box token refresh, the signed-in box user and the box's users.

#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/device/DeviceRestSupport.h"
#include "sdk/device/KVDeviceRestApiHandle.h"

#include <QList>

using namespace kv::devicerest;
using kv::objc::boolValue;
using kv::objc::stringValue;

void KVDeviceRestApiHandle::refreshTokenComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->refreshToken(), 0, {}, std::move(complation));
}

void KVDeviceRestApiHandle::getCurrentLoginAccountInfoComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getLoginUserInfo(), 0, {}, std::move(complation), &parseSignedInUser);
}

// On success the data becomes a shared KVDeviceAccountModel; on failure the response is passed on
// as it came. Only the name, nickname and image are filled here, so the model's capacity, creation
// time and permission flags keep their initial values and must not be read as reported by the box.
KVResponseInfoPtr KVDeviceRestApiHandle::parseSignedInUser(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    auto account = std::make_shared<KVDeviceAccountModel>();
    account->userName = stringValue(data.value(QStringLiteral("username")));
    account->userNickname = stringValue(data.value(QStringLiteral("nickname")));
    account->userImage = stringValue(data.value(QStringLiteral("image_path")));
    response->responseData = QVariant::fromValue(account);
    return response;
}

void KVDeviceRestApiHandle::getUserHeaderIconPathComplation(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getUserImage(), 0, {}, std::move(complation), &parseHeadPortrait);
}

// Reduces a successful reply to its image_path value. If the data is not a dictionary or lacks the
// key, the code stays 0 and responseData is an invalid QVariant, so success alone does not promise
// a path.
KVResponseInfoPtr KVDeviceRestApiHandle::parseHeadPortrait(const KVResponseInfoPtr &response)
{
    if (response->responseCode == 0)
        response->responseData = kv::objc::isDictionary(response->responseData)
            ? response->responseData.toMap().value(QStringLiteral("image_path"))
            : QVariant();
    return response;
}

void KVDeviceRestApiHandle::adminGetUnbindCloudAccountUserListComplation(KVResponseBlock complation)
{
    send(signedAddress(deviceRestApiURL()->adminGetUnbindCloudAccountUserInfoList()), 0, {}, std::move(complation),
         &parseUnboundUsers);
}

// Builds one account record for each dictionary in user_list and stores the records in the
// received response. A failed reply is returned unchanged, so its data must not be read as a user
// list.
KVResponseInfoPtr KVDeviceRestApiHandle::parseUnboundUsers(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0)
        return response;
    const QVariantMap data = kv::devicerest::dataMap(response);
    QList<KVDeviceAccountModelPtr> users;
    const QVariant list = data.value(QStringLiteral("user_list"));
    // Without an array under user_list the result is an empty list and the code stays 0; callers
    // cannot tell that case from a box that reports no such users.
    if (kv::objc::isArray(list)) {
        for (const QVariant &item : list.toList()) {
            // A malformed entry is dropped on its own and does not fail the whole list.
            if (!kv::objc::isDictionary(item))
                continue;
            const QVariantMap entry = item.toMap();
            auto user = std::make_shared<KVDeviceAccountModel>();
            user->userName = stringValue(entry.value(QStringLiteral("username")));
            user->userNickname = stringValue(entry.value(QStringLiteral("nickname")));
            user->userImage = stringValue(entry.value(QStringLiteral("image_path")));
            // The model's capacity takes the reply's used_capacity, so here it is the space in use
            // and not a limit.
            user->capacity = unsignedSize(entry.value(QStringLiteral("used_capacity")));
            user->ctime = unsignedSize(entry.value(QStringLiteral("create_time")));
            // These flags are filled only on this path; parseSignedInUser builds the same model
            // without them.
            user->isAdmin = boolValue(entry.value(QStringLiteral("is_admin")));
            user->isAllowPublic = boolValue(entry.value(QStringLiteral("is_allow_public")));
            user->isAllowSamba = boolValue(entry.value(QStringLiteral("is_allow_samba")));
            user->isAllowWeb = boolValue(entry.value(QStringLiteral("is_allow_web")));
            users.append(user);
        }
    }
    // The type stored is QList<KVDeviceAccountModelPtr>, whereas parseSignedInUser stores a single
    // pointer. The two results cannot be read with the same value<T>() call.
    response->responseData = QVariant::fromValue(users);
    return response;
}

// The user id passes through orEmpty instead of being refused when null, unlike the name in
// adminDeleteUser, so a request goes out in every case.
void KVDeviceRestApiHandle::getUsedCapacityWithUserId(const QString &userId, KVResponseBlock completion)
{
    send(signedAddress(deviceRestApiURL()->cloudGetUsedCapacity()), 0,
         {{QStringLiteral("cloud_user_id"), orEmpty(userId)}}, std::move(completion));
}

void KVDeviceRestApiHandle::adminDeleteUser(const QString &username, KVResponseBlock complation)
{
    // A null name is turned away before any request is made. An empty, non-null one is still sent,
    // so a caller that wants to rule it out must test for it first.
    if (username.isNull())
        return refuse(std::move(complation));
    send(deviceRestApiURL()->adminDeleteUser(), 0, {{QStringLiteral("username"), username}}, std::move(complation));
}
