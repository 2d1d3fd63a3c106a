/*
 * Keeps the installed window factory under its type; callers share its ownership, so one they hold
 * outlives a later install.
 */
#include "media/common/MediaWindowFactory.h"

#include "platform/core/InstalledInstance.h"

namespace kv::media {

void MediaWindowFactory::install(std::shared_ptr<MediaWindowFactory> factory)
{
    InstalledInstance<MediaWindowFactory>::install(std::move(factory));
}

std::shared_ptr<MediaWindowFactory> MediaWindowFactory::installed()
{
    return InstalledInstance<MediaWindowFactory>::get();
}

} // namespace kv::media
