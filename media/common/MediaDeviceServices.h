#pragma once

#include <QString>

namespace kv::media {

// What the media windows read of the connected box and the transfers.
class MediaDeviceServices
{
public:
    virtual ~MediaDeviceServices() = default;

    // The signed-in account's user name on the connected box; empty without one.
    virtual QString userName() = 0;
    // Internet reachability: 0 not computed yet, 1 not reachable, 3 reachable.
    virtual qint64 networkStatus() = 0;
    // An upload or download of the local transfer service is running.
    virtual bool hasRunningUploadDownloadTask() = 0;
};

} // namespace kv::media
