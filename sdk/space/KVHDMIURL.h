#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QUrl>

// Addresses of the box's HDMI output: the cloud base, the gateway path, then the gateway's
// query (empty when the box is not reached through the gateway).
class KVHDMIURL : public KVHttpURL
{
public:
    KVHDMIURL() = default;

    QUrl imageScreen() const;
    QUrl videoScreen() const;
    QUrl imageRotate() const;
    QUrl quitcreen() const;
    QUrl getVideoVoiceStatus() const;
    QUrl setVideoVoiceStatus() const;
    QUrl videoInfo() const;
    QUrl videoStop() const;
    QUrl videoResume() const;

private:
    QUrl address(const QString &operation) const;
};
