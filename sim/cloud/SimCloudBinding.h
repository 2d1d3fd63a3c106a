#pragma once

#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QMutex>
#include <QString>

namespace kv::sim {

class SimCloud;

// The cloud's binding service for the simulated account's box (SimCloudAccount::Box):
// binding and unbinding it, invitations, the nickname the cloud keeps for it, and look-ups
// by MAC address and by operator device id. Account calls name the account by its access
// token ("ak"); the look-ups are header-signed and name no account.
class SimCloudBinding
{
public:
    explicit SimCloudBinding(SimCloud &cloud);

    // The operator device id of the box.
    void setDvid(const QString &dvid);
    // Which service version bound the box last (1 or 3); 0 while it is not bound.
    int boundVersion(const QString &deviceId) const;
    // The user names invited so far.
    QStringList invitations() const;

private:
    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QString m_dvid;
    QHash<QString, int> m_bound;
    QStringList m_invitations;
};

} // namespace kv::sim
