#pragma once

#include "sdk/core/KVHttpHandle.h"
#include "sdk/space/KVHDMIURL.h"

#include <QString>

#include <memory>

// Casting to the box's HDMI output: a picture or a video from the box's disk, rotation,
// pause, resume and end, and the sound of the video. Each call is one JSON POST whose answer
// reaches the callback unchanged, on the main queue; a missing path is sent as "".
class KVHDMIHandle : public KVHttpHandle
{
public:
    static KVHDMIHandle *hdmiHandle();

    KVHDMIURL *hdmiURL() const { return m_hdmiURL.get(); }

    void hdmi_imageScreenWithPath(const QString &path, KVResponseBlock responseBlock);
    void hdmi_videoScreenWithPath(const QString &path, qint64 seek, KVResponseBlock responseBlock);
    void hdmi_imageRotateWithPath(const QString &path, qint64 rotate, KVResponseBlock responseBlock);
    void hdmi_quitScreenWithResponseBlock(KVResponseBlock responseBlock);
    void hdmi_getVideoVoiceStatusWithResponseBlock(KVResponseBlock responseBlock);
    void hdmi_setVideoVoiceStatus(bool status, KVResponseBlock responseBlock);
    void hdmi_videoInfoWithPath(const QString &path, KVResponseBlock responseBlock);
    void hdmi_videoStopWithPath(const QString &path, KVResponseBlock responseBlock);
    void hdmi_videoResumeWithPath(const QString &path, KVResponseBlock responseBlock);

private:
    KVHDMIHandle();

    std::unique_ptr<KVHDMIURL> m_hdmiURL;
};
