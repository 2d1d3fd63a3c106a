/*
 * Sends the HDMI screen commands to the box, each one a single request with a small body. A method
 * takes its address from the URL builder it owns, fills the body and hands the callback on to the
 * base class, which does the sending. No playback state is kept here, so what is on screen can be
 * learnt only by asking the box.
 */
#include "sdk/space/KVHDMIHandle.h"

#include "sdk/device/DeviceRestSupport.h"

using kv::devicerest::orEmpty;

namespace {

// The body shared by the calls that name a file. It is returned by value, so a caller can add its
// own key without touching another call's body.
QVariantMap pathBody(const QString &path)
{
    return {{QStringLiteral("path"), orEmpty(path)}};
}

} // namespace

KVHDMIHandle::KVHDMIHandle()
    : m_hdmiURL(std::make_unique<KVHDMIURL>())
{
}

KVHDMIHandle *KVHDMIHandle::hdmiHandle()
{
    static KVHDMIHandle *instance = new KVHDMIHandle; // lives for the whole process
    return instance;
}

void KVHDMIHandle::hdmi_imageScreenWithPath(const QString &path, KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->imageScreen(), 0, pathBody(path), std::move(responseBlock));
}

void KVHDMIHandle::hdmi_videoScreenWithPath(const QString &path, qint64 seek, KVResponseBlock responseBlock)
{
    QVariantMap body = pathBody(path);
    // The position goes out as given, with no range check here.
    body.insert(QStringLiteral("seek"), seek);
    requestURL(hdmiURL()->videoScreen(), 0, body, std::move(responseBlock));
}

void KVHDMIHandle::hdmi_imageRotateWithPath(const QString &path, qint64 rotate, KVResponseBlock responseBlock)
{
    QVariantMap body = pathBody(path);
    // The value is passed through unchanged, so the caller must supply what the box accepts.
    body.insert(QStringLiteral("rotate"), rotate);
    requestURL(hdmiURL()->imageRotate(), 0, body, std::move(responseBlock));
}

void KVHDMIHandle::hdmi_quitScreenWithResponseBlock(KVResponseBlock responseBlock)
{
    // Quitting names no file, unlike stopping or resuming a video, so the body is empty.
    requestURL(hdmiURL()->quitcreen(), 0, {}, std::move(responseBlock));
}

void KVHDMIHandle::hdmi_getVideoVoiceStatusWithResponseBlock(KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->getVideoVoiceStatus(), 0, {}, std::move(responseBlock));
}

void KVHDMIHandle::hdmi_setVideoVoiceStatus(bool status, KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->setVideoVoiceStatus(), 0, {{QStringLiteral("status"), status}}, std::move(responseBlock));
}

void KVHDMIHandle::hdmi_videoInfoWithPath(const QString &path, KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->videoInfo(), 0, pathBody(path), std::move(responseBlock));
}

void KVHDMIHandle::hdmi_videoStopWithPath(const QString &path, KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->videoStop(), 0, pathBody(path), std::move(responseBlock));
}

void KVHDMIHandle::hdmi_videoResumeWithPath(const QString &path, KVResponseBlock responseBlock)
{
    requestURL(hdmiURL()->videoResume(), 0, pathBody(path), std::move(responseBlock));
}
