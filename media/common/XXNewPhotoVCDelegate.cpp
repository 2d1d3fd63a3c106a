#include "media/common/XXNewPhotoVCDelegate.h"

namespace kv::media {

void XXNewPhotoVCDelegate::newShowVCConformDeleteBtnDidClickedWithIndex(PhotoBrowser *, qint64, DeleteResultBlock)
{
    // A delegate without deletion: the viewer never asks, since it checks first.
}

void XXNewPhotoVCDelegate::newShowVCDownLoadBtnDidClickedWithIndex(PhotoBrowser *, qint64, const XXFileModelPtr &)
{
}

void XXNewPhotoVCDelegate::newShowVCWillClose(PhotoBrowser *)
{
}

} // namespace kv::media
