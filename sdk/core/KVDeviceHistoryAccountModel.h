#pragma once

#include <QString>

#include <memory>

// One entry of a box's login history: who logged in, when and from which client.
struct KVDeviceHistoryAccountModel
{
    qint32 userId = 0;
    QString userName;
    QString userNickname;
    QString headerPath;
    QString clientIp;
    quint64 loginTime = 0;
    quint64 loginType = 0;
    QString clientModel;
};

using KVDeviceHistoryAccountModelPtr = std::shared_ptr<KVDeviceHistoryAccountModel>;
