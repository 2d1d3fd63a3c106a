/*
 * Five independent texts, all null at first; userId is text here, not a number.
 */
#pragma once

#include <QString>

#include <memory>

// One friend of the account.
struct KVFriendInfoModel
{
    QString userId;
    QString phone;
    QString phoneAreaCode;
    QString nickName;
    QString avatar;
};

using KVFriendInfoModelPtr = std::shared_ptr<KVFriendInfoModel>;
