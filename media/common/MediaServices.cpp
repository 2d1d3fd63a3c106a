/*
 * Holds the media services as one immutable shared set, replaced whole by install, while
 * installed() hands each caller its own copy.
 */
#include "media/common/MediaServices.h"

#include "platform/core/InstalledInstance.h"

namespace kv::media {

void MediaServices::install(MediaServices services)
{
    InstalledInstance<const MediaServices>::install(std::make_shared<const MediaServices>(std::move(services)));
}

MediaServices MediaServices::installed()
{
    const auto services = InstalledInstance<const MediaServices>::get();
    return services ? *services : MediaServices{};
}

} // namespace kv::media
