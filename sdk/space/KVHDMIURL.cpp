/*
 * Joins the base, the fixed HDMI path, an operation name and the route's query into one address,
 * reading the route again at each call.
 */
#include "sdk/space/KVHDMIURL.h"

QUrl KVHDMIURL::address(const QString &operation) const
{
    return QUrl(proServersDomen() + QStringLiteral("/gateway/api/v1/basic/hdmi/") + operation + pathQueryString());
}

QUrl KVHDMIURL::imageScreen() const { return address(QStringLiteral("image")); }
QUrl KVHDMIURL::videoScreen() const { return address(QStringLiteral("video")); }
QUrl KVHDMIURL::imageRotate() const { return address(QStringLiteral("rotate")); }
QUrl KVHDMIURL::quitcreen() const { return address(QStringLiteral("quit")); }
QUrl KVHDMIURL::getVideoVoiceStatus() const { return address(QStringLiteral("status")); }
// Changing the sound state goes to "switch", while reading it goes to "status" above.
QUrl KVHDMIURL::setVideoVoiceStatus() const { return address(QStringLiteral("switch")); }
QUrl KVHDMIURL::videoInfo() const { return address(QStringLiteral("video_info")); }
QUrl KVHDMIURL::videoStop() const { return address(QStringLiteral("stop_video")); }
QUrl KVHDMIURL::videoResume() const { return address(QStringLiteral("resume_video")); }
