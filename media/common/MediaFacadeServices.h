#pragma once

#include "sdk/core/KVFileInfo.h"

#include "platform/core/Error.h"

#include <QByteArray>
#include <QList>
#include <QVariant>

#include <functional>
#include <optional>

class QWidget;

namespace kv::media {

// What the media windows use of the web page API facade.
class MediaFacadeServices
{
public:
    // error set when adding the download task failed; reply data otherwise.
    using DownloadBlock = std::function<void(const std::optional<kv::Error> &error, const QVariant &data)>;
    // The error's code when the user closed the folder panel without a choice: the user's own
    // answer, no failure.
    static constexpr qint64 kUserCancelledCode = 3072;

    virtual ~MediaFacadeServices() = default;

    // Called on the GUI thread, which it may hold for a folder panel; the block runs once,
    // on the GUI thread. `window` is the window the user asked from (nullptr: the box page's
    // window): a folder panel, when the user is asked where the files go, sits on the page's
    // window, and once it is answered `window` comes to the front again before the block
    // runs, so its word on the answer is seen.
    virtual void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, DownloadBlock complateBlock,
                                       QWidget *window) = 0;
    // Blocking: picture data for a file on this computer (a scaled picture, a video frame or
    // an audio file's artwork) through the small-picture cache; empty when there is none.
    // Called off the GUI thread.
    virtual QByteArray acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile) = 0;
};

} // namespace kv::media
