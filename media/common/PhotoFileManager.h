#pragma once

#include "media/common/XXFileModel.h"

#include <functional>

namespace kv::media {

// The picture cache, as the facade uses it.
class PhotoFileManager
{
public:
    virtual ~PhotoFileManager() = default;
    // Copies the record's cached picture into the download folder; the block gets success.
    virtual void copyImageDataFromCacheDirToDownloadsDir(const XXFileModelPtr &model,
                                                         std::function<void(bool success)> complate) = 0;
};

} // namespace kv::media
