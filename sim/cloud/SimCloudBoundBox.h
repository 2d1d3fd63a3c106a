#pragma once

#include "sim/box/SimBox.h"
#include "sim/cloud/SimCloudAccount.h"

#include <QHostAddress>
#include <QString>

#include <memory>

namespace kv::sim {

class SimCloud;

// A further box bound to the cloud's account: a box of its own (its own storage folder,
// device id and source token) that the cloud's gateway reaches by its id, and the account's
// binding services answering for it as they answer for the first box: it is in the bound
// list, has its bind status, device token, online state and disk status. Every request is
// first checked by the service's own route (signature, access token, parameters); only
// what that route would refuse as an unknown box is answered here for this one.
class SimCloudBoundBox
{
public:
    // `record` names the box as the account lists it; its kid becomes the box's source token.
    SimCloudBoundBox(SimCloud &cloud, const QString &storageRoot, const SimCloudAccount::Box &record);
    ~SimCloudBoundBox();
    SimCloudBoundBox(const SimCloudBoundBox &) = delete;
    SimCloudBoundBox &operator=(const SimCloudBoundBox &) = delete;

    // Starts the box on the address, attaches it to the gateway and joins it to the
    // account's services. Call once the cloud's own services are in place.
    bool start(const QHostAddress &address);
    void stop();

    SimBox &box() { return m_box; }
    SimCloudAccount::Box record() const { return m_record; }

private:
    void wrapRoutes();

    SimCloud &m_cloud;
    SimBox m_box;
    SimCloudAccount::Box m_record;
    bool m_attached = false;
};

} // namespace kv::sim
