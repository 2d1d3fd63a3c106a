#pragma once

#include <QByteArray>
#include <QSize>

#include <memory>
#include <optional>

namespace kv {

// Decoding, scaling and JPEG writing of pictures for code that may not use the GUI
// libraries. The application installs the real codec at start-up; until then (and in
// processes that never install one) no picture decodes.
class PictureCodec
{
public:
    virtual ~PictureCodec() = default;

    // The size in pixels of the picture the bytes hold; nullopt when they hold none.
    virtual std::optional<QSize> pictureSize(const QByteArray &bytes) const = 0;
    // The picture drawn whole into a picture of the given size and written as JPEG at the
    // quality (0-100); empty when the bytes do not decode or the size is empty.
    virtual QByteArray scaledJpeg(const QByteArray &bytes, const QSize &size, int quality) const = 0;
    // The picture turned upright (as its EXIF orientation says), fitted within `maxEdge` pixels
    // on its longer side with its aspect kept (never enlarged) and written as JPEG at the
    // quality; empty when the bytes do not decode or `maxEdge` is not positive.
    virtual QByteArray fittedJpeg(const QByteArray &bytes, int maxEdge, int quality) const = 0;

    // nullptr uninstalls.
    static void install(std::shared_ptr<PictureCodec> codec);
    // The installed codec, null when none is.
    static std::shared_ptr<PictureCodec> installed();
};

} // namespace kv
