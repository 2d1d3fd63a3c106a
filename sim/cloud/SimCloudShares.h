#pragma once

#include "sim/cloud/SimCloud.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kv::sim {

// The cloud's share services: shares of the newer share service ("/share/api/v2/"), the
// older share path's cancel ("/Share/api/korvi/v1/deleteShare"), friends and shares to
// particular friends ("/pshare/api/v1/"), and the user search by phone. Every route wants
// a valid access token in its query ("?accessToken=…") and a JSON object body whose members
// have the service's types; shares name a device the cloud knows.
class SimCloudShares
{
public:
    SimCloudShares(SimCloud &cloud, std::function<bool(const QString &deviceId)> knowsDevice);

    struct User
    {
        QString userId;
        QString phone;
        QString phoneAreaCode;
        QString nickName;
        QString avatar;
    };
    struct Share
    {
        QString shareKey;
        QString deviceId;
        QString shareName;
        QString password; // "" without one
        QString url;
        qint64 tag = 0;
        qint64 expire = 0;
        QStringList files;
        QStringList userIds; // a share to particular friends: its users
        bool oldPath = false; // made by the older share service
    };

    // Users of the cloud the search can find and the friend list can hold.
    void addUser(const User &user);
    QList<User> friends() const;
    QList<Share> shares() const;
    // A share of the older share service, cancelled only by its path.
    QString addOldShare(const QString &deviceId);

    static constexpr int kErrorNoSuchShare = 28040;
    static constexpr int kErrorNoSuchUser = 28041;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
