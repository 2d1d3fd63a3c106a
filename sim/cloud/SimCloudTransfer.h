#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

namespace kv::sim {

class SimCloud;

// The cloud's transfer services: the signed download address of shared files
// ("/albumh5/api/v1/downloadUrl", "X-API-SIGN" over the body with the key of the
// application named in the query, from the applications the cloud is given), and the PC-NAS
// device identity ("authDeviceUUIDForPCNAS", "recycleDeviceUUIDForPCNAS"), which refuses a
// body that carries a box's "kid" or "ssig".
class SimCloudTransfer
{
public:
    explicit SimCloudTransfer(SimCloud &cloud);

    // The identities given out, by "deviceType/deviceId/uuidType".
    QHash<QString, QString> identities() const;

    static constexpr int kErrorParameter = 28003;
    static constexpr int kErrorNotGiven = 28021; // no identity was given out for the device

private:
    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QHash<QString, QString> m_identities;
    int m_next = 1;
};

} // namespace kv::sim
