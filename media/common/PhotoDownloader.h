#pragma once

#include "media/common/XXFileModel.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "platform/core/Error.h"

namespace kv::media {

// The photo window's picture fetcher, as the facade uses it.
class PhotoDownloader
{
public:
    using ProgressBlock = std::function<void(double fraction)>;
    // data, error, the key of the request (the record's path, or its disk path when empty)
    using CompletionBlock = std::function<void(const QByteArray &data, const std::optional<kv::Error> &error,
                                               const QString &key)>;

    virtual ~PhotoDownloader() = default;
    virtual void downLoadImageWithModel(const XXFileModelPtr &model, ProgressBlock progress,
                                        CompletionBlock complated) = 0;
    // Stops every download of the shared image downloader, not only this one's.
    virtual void cancelAll() = 0;
};

} // namespace kv::media
