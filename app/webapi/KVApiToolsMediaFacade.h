#pragma once

#include "media/common/MediaFacadeServices.h"

class KVApiTools;

// The facade as the media windows see it: the music window's download button and the
// windows' local thumbnails. The application installs one over the shared facade.
class KVApiToolsMediaFacade : public kv::media::MediaFacadeServices
{
public:
    // The facade must outlive this; the shared one does.
    explicit KVApiToolsMediaFacade(KVApiTools &tools);

    // The download of the page's operation; the block gets the reply's JSON as a value.
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, DownloadBlock complateBlock,
                               QWidget *window) override;
    QByteArray acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile) override;

private:
    KVApiTools &m_tools;
};
