/*
 * Turns the bytes of a picture file into images ready to paint. decode sends HEIF-family data to
 * libheif and everything else to Qt's readers; both paths bound the size of a still picture and
 * convert it to a format that paints quickly. decode then fits the picture to the given area and
 * prepares a raster of it, and of each frame of an animation. Failure is reported only by a null
 * picture in the result, so callers have to test for that.
 */
#include "media/photo/XXPhotoDecoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QtMath>

#include <libheif/heif.h>

#include <cmath>
#include <memory>

namespace kv::media {

namespace {

// Room for one picture at the pixel budget in 32-bit pixels, with headroom for the plugins'
// own buffers.
constexpr int kAllocationLimitMiB = 320;

// Both sides shrink by the square root of the excess, which keeps the proportions: at four times
// the budget the factor is 0.5 and each side is halved. The product is taken in 64 bits because
// two int sides can overflow an int, and the minimum of 1 keeps a very thin strip from losing a
// side.
QSize boundedSize(QSize size)
{
    const qint64 pixels = qint64(size.width()) * size.height();
    if (pixels <= XXPhotoDecoder::kMaxPixels)
        return size;
    const double factor = std::sqrt(double(XXPhotoDecoder::kMaxPixels) / double(pixels));
    return QSize(qMax(1, int(size.width() * factor)), qMax(1, int(size.height() * factor)));
}

QImage displayable(QImage image)
{
    // Painting converts anything else on every paint; do it once here, on the worker.
    if (image.isNull())
        return image;
    const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != format)
        image = image.convertToFormat(format);
    return image;
}

} // namespace

// Fits the picture inside the area, centred and with its proportions kept, enlarging a small one
// too. For 4000 x 3000 in 800 x 800 the area's ratio 1 is below 1.33, so the width is filled, the
// height becomes 600 and y is 100. A zero side gives an empty rectangle instead of a division by
// zero.
QRectF XXPhotoDecoder::rectForOriginImgSize(QSizeF imageSize, QSizeF deskSize)
{
    const double iw = imageSize.width(), ih = imageSize.height();
    const double dw = deskSize.width(), dh = deskSize.height();
    if (iw == 0 || ih == 0 || dw == 0 || dh == 0)
        return {};
    if (dw / dh < iw / ih) {
        const double height = ih * dw / iw;
        return QRectF(0, (dh - height) / 2, dw, height);
    }
    const double width = iw * dh / ih;
    return QRectF((dw - width) / 2, 0, width, dh);
}

// Picture pixels per fitted unit, held between the device scale and four times that. A picture
// 4000 wide fitted to 800 gives 5: at device scale 1 it is cut to 4, at device scale 2 it stays 5.
double XXPhotoDecoder::rasterizationScale(double pixelWidth, double fittedWidth, double deviceScale)
{
    double r = fittedWidth > 0 ? pixelWidth / fittedWidth : deviceScale;
    if (r >= 4 * deviceScale)
        r = 4 * deviceScale;
    if (r <= deviceScale)
        r = deviceScale;
    return r;
}

// For 4000 x 3000 fitted to 800 x 600, scale 4 gives a raster of 3200 x 2400, while scale 5
// reaches the full size and returns the picture's own.
QSize XXPhotoDecoder::rasterSize(QSize pictureSize, QSizeF fitted, double scale)
{
    const QSize target(qMax(1, qRound(fitted.width() * scale)), qMax(1, qRound(fitted.height() * scale)));
    // Only a picture larger than the raster is scaled down; a smaller one is painted
    // enlarged as it is, which costs nothing and keeps a long animation small.
    if (target.width() >= pictureSize.width() && target.height() >= pictureSize.height())
        return pictureSize;
    return target;
}

QImage XXPhotoDecoder::rasterFor(const QImage &picture, QSizeF fitted, double scale)
{
    if (picture.isNull() || fitted.isEmpty())
        return {};
    const QSize size = rasterSize(picture.size(), fitted, scale);
    // The fitted size already carries the picture's proportions, so ignoring the ratio here only
    // absorbs rounding.
    QImage raster = size == picture.size() ? picture
                                           : picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return displayable(raster);
}

// Reads the start of an ISO media file: four bytes of box size, then "ftyp", then the major brand,
// hence the minimum of 12 bytes. Only the major brand is compared, not the compatible ones listed
// after it.
bool XXPhotoDecoder::isHeif(const QByteArray &data)
{
    if (data.size() < 12 || data.mid(4, 4) != "ftyp")
        return false;
    const QByteArray brand = data.mid(8, 4);
    return brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc"
        || brand == "hevx" || brand == "mif1" || brand == "msf1" || brand == "avif";
}

XXDecodedPhoto XXPhotoDecoder::decode(const QByteArray &data, QSizeF area, double deviceScale,
                                      const QByteArray &formatHint)
{
    XXDecodedPhoto result = isHeif(data) ? decodeHeif(data) : decodeWithQt(data, formatHint);
    result.area = area;
    if (result.picture.isNull() || area.isEmpty())
        return result;
    // The fit and scale come from the first picture and are reused for the frames, so an
    // animation's rasters line up with the still one.
    const QRectF fitted = rectForOriginImgSize(result.picture.size(), area);
    const double scale = rasterizationScale(result.picture.width(), fitted.width(), deviceScale);
    result.raster = rasterFor(result.picture, fitted.size(), scale);
    if (result.isGIF) {
        result.rasterFrames.reserve(result.frames.size());
        for (const QImage &frame : std::as_const(result.frames))
            result.rasterFrames.append(rasterFor(frame, fitted.size(), scale));
    }
    return result;
}

XXDecodedPhoto XXPhotoDecoder::decodeWithQt(const QByteArray &data, const QByteArray &formatHint)
{
    XXDecodedPhoto result;
    // QBuffer needs a non-const array that outlives it; the copy shares its data with the caller's
    // until one of them is written to.
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The format the name's extension gives, when its reader accepts the content (formats
    // without a signature, such as TGA, are read so); else the format the content tells.
    std::unique_ptr<QImageReader> probe;
    if (!formatHint.isEmpty() && QImageReader::supportedImageFormats().contains(formatHint)) {
        probe = std::make_unique<QImageReader>(&buffer, formatHint);
        if (!probe->canRead())
            probe.reset();
        // Whichever reader goes on from here has to start at the first byte.
        buffer.seek(0);
    }
    if (!probe) {
        probe = std::make_unique<QImageReader>(&buffer);
        if (!probe->canRead())
            return result;
    }
    QImageReader &reader = *probe;
    // A static setting in Qt, although called through an object: it applies to every QImageReader
    // in the process.
    reader.setAllocationLimit(kAllocationLimitMiB);
    // Upright by the EXIF orientation, in the bitmap itself.
    reader.setAutoTransform(true);

    // Usually known from the header before any pixel is decoded, so a handler that supports it can
    // decode straight to the smaller size. Stills from other handlers are scaled after reading.
    const QSize declared = reader.size();
    if (declared.isValid() && boundedSize(declared) != declared
        && reader.supportsOption(QImageIOHandler::ScaledSize))
        reader.setScaledSize(boundedSize(declared));
    const QImageIOHandler::Transformations transformation = reader.transformation();
    // Orientation 6 is a quarter turn clockwise, 8 counter-clockwise, 3 a half turn; the
    // mirrored ones are 2, 4, 5 and 7.
    static const struct { QImageIOHandler::Transformations transformation; int orientation; } kOrientations[] = {
        {QImageIOHandler::TransformationMirror, 2},   {QImageIOHandler::TransformationRotate180, 3},
        {QImageIOHandler::TransformationFlip, 4},     {QImageIOHandler::TransformationFlipAndRotate90, 5},
        {QImageIOHandler::TransformationRotate90, 6}, {QImageIOHandler::TransformationMirrorAndRotate90, 7},
        {QImageIOHandler::TransformationRotate270, 8},
    };
    // Only records the orientation; the reader has already been told to turn the pixels, so
    // turning by this value again would turn the picture twice.
    for (const auto &entry : kOrientations)
        if (entry.transformation == transformation)
            result.orientation = entry.orientation;

    const int count = reader.imageCount();
    // Qt reports 0 for formats without animation, so 0 and 1 both mean a still picture.
    if (count < 2) {
        QImage picture = reader.read();
        if (!picture.isNull() && qint64(picture.width()) * picture.height() > kMaxPixels)
            picture = picture.scaled(boundedSize(picture.size()), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        result.picture = displayable(picture);
        return result;
    }

    // Two or more images: an animation, whatever the format. Frames are kept while they fit
    // the budget; past it the first frame stands alone.
    qint64 bytesKept = 0;
    bool overBudget = false;
    for (int index = 0; index < count; ++index) {
        QImage frame = reader.read();
        // A damaged or cut-off animation keeps the frames read before the failure.
        if (frame.isNull())
            break;
        bytesKept += frame.sizeInBytes();
        if (bytesKept > kMaxFrameBytes) {
            overBudget = true;
            break;
        }
        // The delay of the frame just read.
        int delay = reader.nextImageDelay();
        if (delay < kMinFrameDelayMs)
            delay = kDefaultFrameDelayMs;
        result.frames.append(displayable(frame));
        result.delays.append(delay / 1000.0);
    }
    if (result.frames.isEmpty())
        return result;
    result.picture = result.frames.first();
    // Frames and delays are emptied together and isGIF is not set, so the result reads as a still
    // picture.
    if (overBudget || result.frames.size() < 2) {
        result.frames.clear();
        result.delays.clear();
        return result;
    }
    result.isGIF = true;
    float total = 0;
    for (double delay : std::as_const(result.delays))
        total += float(delay);
    result.totalTime = total;
    // Each fraction is the point of the whole run at which its frame ends: delays of 0.1, 0.1 and
    // 0.2 s give 0.25, 0.5 and 1. Summing the same floats in the same order as the total makes the
    // last one come out at 1.
    float running = 0;
    for (double delay : std::as_const(result.delays)) {
        running += float(delay);
        result.fractions.append(running / total);
    }
    return result;
}

// Decodes the primary image only, so the result never holds frames. The smart pointers release
// image, handle and context in that order on every return.
XXDecodedPhoto XXPhotoDecoder::decodeHeif(const QByteArray &data)
{
    XXDecodedPhoto result;
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context)
        return result;
    // The context reads from the caller's bytes directly, so data must stay alive and unchanged
    // until the context is freed at return.
    if (heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr).code
        != heif_error_Ok)
        return result;
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return result;
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    // Up to four times the budget is accepted, since the picture is scaled down below; anything
    // larger is refused before its pixels are decoded.
    if (width <= 0 || height <= 0 || qint64(width) * height > 4 * kMaxPixels)
        return result;

    // The container's rotation and mirroring are applied by the decoder: upright as stored.
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
        != heif_error_Ok)
        return result;
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    // Rows may be padded, so the stride can exceed four bytes per pixel but must not be less.
    if (!pixels || decodedWidth <= 0 || decodedHeight <= 0 || stride < decodedWidth * 4)
        return result;
    // This QImage only wraps libheif's memory, which is freed on return; copy() gives the picture
    // pixels of its own.
    QImage picture = QImage(pixels, decodedWidth, decodedHeight, stride, QImage::Format_RGBA8888).copy();
    if (qint64(picture.width()) * picture.height() > kMaxPixels)
        picture = picture.scaled(boundedSize(picture.size()), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    result.picture = displayable(picture);
    return result;
}

} // namespace kv::media
