#pragma once

#include "media/common/XXFileModel.h"

#include <functional>

namespace kv::media {

class PhotoBrowser;

// Data source and action delegate of the photo viewer; the web page facade implements it.
// The viewer passes itself first, asks the count and records at the moment of use and never
// keeps a copy of the list. The optional operations do nothing by default.
class XXNewPhotoVCDelegate
{
public:
    // YES when the photo left the list; called exactly once, on the GUI thread.
    using DeleteResultBlock = std::function<void(bool deleted)>;

    virtual ~XXNewPhotoVCDelegate() = default;
    virtual qint64 numberOfPhotosInNewShowVC(PhotoBrowser *viewer) = 0;
    // Asked only for indices from 0 to count - 1; a fresh record each time is fine.
    virtual XXFileModelPtr newShowVCFileModelForIndex(PhotoBrowser *viewer, qint64 index) = 0;
    // Whether the delete operation below is implemented; the viewer offers deletion only then.
    virtual bool respondsToConformDelete() const { return false; }
    virtual void newShowVCConformDeleteBtnDidClickedWithIndex(PhotoBrowser *viewer, qint64 index,
                                                              DeleteResultBlock deleteResultBlock);
    virtual void newShowVCDownLoadBtnDidClickedWithIndex(PhotoBrowser *viewer, qint64 index,
                                                         const XXFileModelPtr &fileModel);
    virtual void newShowVCWillClose(PhotoBrowser *viewer);
};

} // namespace kv::media
