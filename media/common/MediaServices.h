#pragma once

#include "media/common/MediaBoxFileServices.h"
#include "media/common/MediaDeviceServices.h"
#include "media/common/MediaFacadeServices.h"
#include "media/common/MediaShellServices.h"

#include <memory>

namespace kv::media {

// The one installable set of services through which the media windows reach the shell, the
// facade, the box's file services and the device, without including the application. The
// application installs its adapters at start-up; tests install fakes. Reading the set is
// thread-safe; a slot not installed is null.
struct MediaServices
{
    std::shared_ptr<MediaShellServices> shell;
    std::shared_ptr<MediaFacadeServices> facade;
    std::shared_ptr<MediaBoxFileServices> boxFiles;
    std::shared_ptr<MediaDeviceServices> device;

    static void install(MediaServices services);
    static MediaServices installed();

    static std::shared_ptr<MediaShellServices> shellServices() { return installed().shell; }
    static std::shared_ptr<MediaFacadeServices> facadeServices() { return installed().facade; }
    static std::shared_ptr<MediaBoxFileServices> boxFileServices() { return installed().boxFiles; }
    static std::shared_ptr<MediaDeviceServices> deviceServices() { return installed().device; }
};

} // namespace kv::media
