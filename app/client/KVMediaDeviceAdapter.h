#pragma once

#include "app/webapi/KVApiTools.h"
#include "media/common/MediaDeviceServices.h"

#include <memory>

// The media windows' device service: the box user name and the internet reachability of the
// device manager, and whether the transfer manager sees an upload or download running.
class KVMediaDeviceAdapter final : public kv::media::MediaDeviceServices
{
public:
    KVMediaDeviceAdapter();

    QString userName() override;
    qint64 networkStatus() override;
    bool hasRunningUploadDownloadTask() override;

private:
    std::shared_ptr<KVApiTools::OpenServices> m_services;
};
