/*
 * Connects the callbacks of the movie and photo windows to one KVApiTools, which the object
 * reaches through the reference given at construction. The windows are handed a plain pointer to
 * this object (setPlayerDelegate and setPhotoVCDelegate in KVApiToolsOpen.cpp), so it has to stay
 * alive as long as a window may still call it.
 */
#pragma once

#include "media/common/XXMoviePlayerDelegate.h"
#include "media/common/XXNewPhotoVCDelegate.h"

class KVApiTools;

// The media windows' side of the facade. The shared facade is the movie player's subtitle
// source and the photo viewer's data source and delegate (KVApiToolsMediaSource.cpp).
class KVApiToolsMediaSource : public kv::media::XXMoviePlayerDelegate, public kv::media::XXNewPhotoVCDelegate
{
public:
    explicit KVApiToolsMediaSource(KVApiTools &tools) : m_tools(tools) {}

    void moviePlayerRequestSubtitleWithModel(const kv::media::XXFileModelPtr &model,
                                             SubtitleBlock completeBlock) override;
    qint64 numberOfPhotosInNewShowVC(kv::media::PhotoBrowser *viewer) override;
    kv::media::XXFileModelPtr newShowVCFileModelForIndex(kv::media::PhotoBrowser *viewer, qint64 index) override;
    // A constant answer: it depends neither on the photo shown nor on the state of the facade.
    bool respondsToConformDelete() const override { return true; }
    void newShowVCConformDeleteBtnDidClickedWithIndex(kv::media::PhotoBrowser *viewer, qint64 index,
                                                      DeleteResultBlock deleteResultBlock) override;
    void newShowVCDownLoadBtnDidClickedWithIndex(kv::media::PhotoBrowser *viewer, qint64 index,
                                                 const kv::media::XXFileModelPtr &fileModel) override;
    void newShowVCWillClose(kv::media::PhotoBrowser *viewer) override;

private:
    // Not owned; the facade must outlive this object.
    KVApiTools &m_tools;
};
