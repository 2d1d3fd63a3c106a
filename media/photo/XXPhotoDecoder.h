#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSizeF>

namespace kv::media {

// What a decode of one picture gives the page: the picture upright (EXIF orientation
// applied to the bitmap itself, so its pixel size is the true one), or for a source of two
// or more images every frame with its timing. Made on a worker; the page only stores it.
struct XXDecodedPhoto
{
    QImage picture;          // null when nothing could be decoded
    int orientation = 1;     // the EXIF orientation the source declared (already applied)
    bool isGIF = false;
    QList<QImage> frames;    // in source order; frames[0] is the picture
    QList<double> delays;    // seconds per frame
    QList<float> fractions;  // per frame the end of its display time as a fraction of the whole
    double totalTime = 0;    // seconds

    // Pictures rasterised for the area they were decoded for: the picture (or each frame)
    // scaled to the fitted size times the rasterisation scale, ready to be painted.
    QSizeF area;
    QImage raster;
    QList<QImage> rasterFrames;
};

// Decoding of a photo page's pictures: any format Qt's image plugins read (JPEG, PNG, GIF,
// BMP, SVG, TGA, TIFF, WebP, ...) and HEIC through libheif. Bounded: a picture above
// kMaxPixels is decoded scaled down to that budget; frames are kept while they total at most
// kMaxFrameBytes, else only the first shows, still. Safe on any thread.
class XXPhotoDecoder
{
public:
    static constexpr qint64 kMaxPixels = 64LL * 1000 * 1000;
    static constexpr qint64 kMaxFrameBytes = 256LL * 1024 * 1024;
    // A frame without a delay, or one too short to be meant, shows this long.
    static constexpr int kMinFrameDelayMs = 20;
    static constexpr int kDefaultFrameDelayMs = 100;

    // `area` is the page's document size at the time: the rasters are made for it (none
    // when it is empty). `deviceScale` is the screen's backing scale factor. The format is
    // told by the content; `formatHint` (the name's extension) serves formats without a
    // signature, such as TGA.
    static XXDecodedPhoto decode(const QByteArray &data, QSizeF area, double deviceScale,
                                 const QByteArray &formatHint = {});

    // The aspect fit of a picture into an area (zero when any side is 0); small pictures are
    // scaled up too. y grows upward from the bottom edge, as the page's layers count it.
    static QRectF rectForOriginImgSize(QSizeF imageSize, QSizeF deskSize);
    // The rasterisation scale of a picture of `pixelWidth` fitted to `fittedWidth` points:
    // its own ratio, between the screen's scale and four times it.
    static double rasterizationScale(double pixelWidth, double fittedWidth, double deviceScale);
    // The picture scaled for painting at that scale; the GUI thread paints from it as it is.
    static QImage rasterFor(const QImage &picture, QSizeF fitted, double scale);
    static QSize rasterSize(QSize pictureSize, QSizeF fitted, double scale);

    static bool isHeif(const QByteArray &data);

private:
    static XXDecodedPhoto decodeWithQt(const QByteArray &data, const QByteArray &formatHint);
    static XXDecodedPhoto decodeHeif(const QByteArray &data);
};

} // namespace kv::media
