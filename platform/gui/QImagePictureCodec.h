#pragma once

#include "platform/core/PictureCodec.h"

namespace kv {

// The picture codec over Qt's image readers and writers.
class QImagePictureCodec final : public PictureCodec
{
public:
    std::optional<QSize> pictureSize(const QByteArray &bytes) const override;
    QByteArray scaledJpeg(const QByteArray &bytes, const QSize &size, int quality) const override;
    QByteArray fittedJpeg(const QByteArray &bytes, int maxEdge, int quality) const override;
};

} // namespace kv
