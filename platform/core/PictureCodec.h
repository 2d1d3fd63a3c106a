#pragma once

#include <QByteArray>
#include <QSize>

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

    // The installed codec, nullptr when none is.
    static PictureCodec *current();
    // nullptr uninstalls. The codec must outlive its use.
    static void setCurrent(PictureCodec *codec);
};

} // namespace kv
