#pragma once

#include "media/common/XXFileModel.h"
#include "media/common/XXSubtitleModel.h"

#include <QList>

#include <functional>

namespace kv::media {

// The subtitle source of the video window; the web page facade implements it.
class XXMoviePlayerDelegate
{
public:
    // success, the subtitle files found; called once, on the GUI thread.
    using SubtitleBlock = std::function<void(bool success, const QList<XXSubtitleModelPtr> &subtitles)>;

    virtual ~XXMoviePlayerDelegate() = default;
    virtual void moviePlayerRequestSubtitleWithModel(const XXFileModelPtr &model, SubtitleBlock completeBlock) = 0;
};

} // namespace kv::media
