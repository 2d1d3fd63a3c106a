/*
 * Forwards both static calls to InstalledInstance<PictureCodec>, so that installing and fetching a
 * codec go through the same holder.
 */
#include "platform/core/PictureCodec.h"

#include "platform/core/InstalledInstance.h"

namespace kv {

void PictureCodec::install(std::shared_ptr<PictureCodec> codec)
{
    InstalledInstance<PictureCodec>::install(std::move(codec));
}

std::shared_ptr<PictureCodec> PictureCodec::installed()
{
    return InstalledInstance<PictureCodec>::get();
}

} // namespace kv
