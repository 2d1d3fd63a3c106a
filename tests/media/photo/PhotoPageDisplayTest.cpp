/*
 * Builds pictures in memory, shows them on a photo page or hands them straight to the decoder, and
 * checks the outcome through layer geometry and through pixels grabbed from the view. The expected
 * numbers follow from a page of 1000 x 800 points unless a test resizes it. Where something moves,
 * a manual driver stands in for the clock and must exist before the animation starts, so that time
 * passes only when the test advances it. The last tests draw the two ring widgets alone on a black
 * host.
 */
#include "tests/media/photo/PhotoPageFixture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/gui/ExifJpegBuilder.h"
#include "tests/support/gui/GifWriter.h"

#include "media/photo/XXCircularIndicator.h"
#include "media/photo/XXPhotoDecoder.h"
#include "media/photo/XXPhotoProgressView.h"
#include "tests/support/gui/ScreenShots.h"

#include <QPainter>
#include <QtEndian>

#include <libheif/heif.h>

#include <cmath>
#include <numbers>

using kv::media::XXCircularIndicator;
using kv::media::XXPhotoDecoder;
using kv::media::XXPhotoProgressView;
using namespace std::chrono_literals;

namespace kv::test {
namespace {

constexpr double kPi = std::numbers::pi;

// PNG is lossless, so tests can compare the colours on the page exactly with those they filled in.
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG whose header declares the size but whose data is a few bytes.
QByteArray pngDeclaring(quint32 width, quint32 height)
{
    // Builds one PNG chunk: length, type, data and checksum, with the numbers in big-endian order.
    // The length counts the data alone, while the checksum covers the type as well.
    auto chunk = [](const QByteArray &type, const QByteArray &data) {
        QByteArray out(4, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(data.size()), out.data());
        out.append(type);
        out.append(data);
        QByteArray crc(4, Qt::Uninitialized);
        // A wrong CRC is fine for readers that check it: they refuse, which is also safe.
        quint32 c = 0xffffffffu;
        const QByteArray covered = type + data;
        for (char byte : covered) {
            c ^= quint8(byte);
            // 0 - (c & 1) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied exactly for the set bits, without a branch.
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        qToBigEndian<quint32>(c ^ 0xffffffffu, crc.data());
        out.append(crc);
        return out;
    };
    // Width takes bytes 0 to 3 and height 4 to 7. The last three stay 0, which PNG reads as its
    // standard compression and filter methods and no interlacing.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = 8;  // bit depth
    header[9] = 2;  // RGB
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.append(chunk("IHDR", header));
    // 64 letters are not a valid compressed stream, so a reader that trusts the header finds no
    // rows to fill the declared size with.
    png.append(chunk("IDAT", QByteArray(64, 'x')));
    png.append(chunk("IEND", {}));
    return png;
}

class PhotoPageDisplayTest : public PhotoPageFixture
{
protected:
    // Shows a local picture and waits until the page told its outcome.
    void showLocal(const QString &name, const QByteArray &bytes, bool expectFailure = false)
    {
        // told collects the outcomes the page reports, true for a failure. Comparing the whole
        // list also catches a page that has reported twice by then.
        prepare(localRecord(scratchFile(name, bytes)));
        ASSERT_TRUE(until([&] { return !told.isEmpty(); }, 20000));
        ASSERT_EQ(told, QList<bool>{expectFailure});
    }
    // Pending events are handled first, so that layout and paint requests already posted are part
    // of the picture.
    QImage grab()
    {
        drainEvents();
        return page->view()->grab().toImage();
    }
};

TEST_F(PhotoPageDisplayTest, Orientation6IsMadeTrulyUprightAndFittedAsSuch)
{
    ExifSpec spec;
    spec.orientation = 6;
    const QByteArray jpeg = ExifJpegBuilder::exifJpeg(4000, 3000, spec);
    EXPECT_EQ(XXPhotoDecoder::decode(jpeg, {}, 1).orientation, 6);
    showLocal(QStringLiteral("turned.jpg"), jpeg);
    EXPECT_EQ(page->originImg().size(), QSize(3000, 4000));
    EXPECT_EQ(page->originImageSize(), QSizeF(3000, 4000));
    // The fit uses the turned size: the smaller of 1000 / 3000 and 800 / 4000 is 0.2, which gives
    // 600 x 800. Fitting the stored 4000 x 3000 would give 1000 x 750 instead.
    EXPECT_EQ(page->originContentLayerSize(), QSizeF(600, 800));
    EXPECT_EQ(page->imageRotateLayer().position, QPointF(500, 400));
    // Raster scale: 3000 pixels on 600 points, capped at four times the screen's scale.
    EXPECT_DOUBLE_EQ(page->imageContentLayer().rasterizationScale, 4.0);
}

TEST_F(PhotoPageDisplayTest, SmallPictureIsScaledUpToFitWithTheScreenScale)
{
    QImage picture(100, 50, QImage::Format_RGB32);
    picture.fill(QColor(220, 30, 30));
    showLocal(QStringLiteral("small.png"), pngOf(picture));
    // The smaller of 1000 / 100 and 800 / 50 is 10, so the picture becomes 1000 x 500 with (800 -
    // 500) / 2 = 150 points free above and below.
    const QRectF fitted = XXPhotoDecoder::rectForOriginImgSize(QSizeF(100, 50), QSizeF(1000, 800));
    EXPECT_EQ(fitted, QRectF(0, 150, 1000, 500));
    EXPECT_EQ(page->imageContentLayer().bounds, QSizeF(1000, 500));
    EXPECT_EQ(page->imageRotateLayer().position, QPointF(500, 400));
    // 100 pixels on 1000 points would be a raster scale of 0.1; it does not go below the screen's
    // own scale.
    EXPECT_DOUBLE_EQ(page->imageContentLayer().rasterizationScale, 1.0);
    const QImage shot = grab();
    kv::test::saveShot(shot, QStringLiteral("kv_photo_page_fit"));
    // y = 100 and y = 700 lie in the free bands, as the picture covers 150 to 650. The point (2,
    // 152) further down is just inside its top left corner.
    EXPECT_EQ(shot.pixelColor(500, 100), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(500, 700), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(500, 400), QColor(220, 30, 30));
    EXPECT_EQ(shot.pixelColor(2, 152), QColor(220, 30, 30));
}

TEST_F(PhotoPageDisplayTest, AnimatedPictureStepsAtItsFractions)
{
    // Made before the picture is shown, because the page starts the animation as soon as it has
    // the frames.
    ManualAnimationDriver driver(5ms);
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue};
    // GIF delays are in hundredths of a second: 10, 10 and 20 give 0.4 s. The fractions are
    // running sums over that total: 0.1, 0.2 and 0.4 of 0.4, or 0.25, 0.5 and 1.
    showLocal(QStringLiteral("anim.gif"), GifWriter::solidFrames(40, 40, colours, {10, 10, 20}));
    ASSERT_TRUE(page->isGIF());
    EXPECT_NEAR(page->gifTotalTime(), 0.4, 1e-6);
    const QList<float> fractions = page->gifPercentageArray();
    ASSERT_EQ(fractions.size(), 3);
    EXPECT_NEAR(fractions[0], 0.25, 1e-6);
    EXPECT_NEAR(fractions[1], 0.5, 1e-6);
    EXPECT_NEAR(fractions[2], 1.0, 1e-6);
    EXPECT_TRUE(page->isGifAnimating());
    // Frame i until its fraction of 0.4 s: red to 0.1 s, green to 0.2 s, blue to 0.4 s.
    const QList<QPair<int, QColor>> steps = {
        {50, Qt::red}, {110, Qt::green}, {190, Qt::green}, {210, Qt::blue}, {390, Qt::blue}, {450, Qt::red}};
    int at = 0;
    for (const auto &[timeMs, colour] : steps) {
        // The table holds times since the start, so the driver is moved by the difference. At 450
        // ms the second round is 50 ms old and red shows again.
        driver.advance(std::chrono::milliseconds(timeMs - at));
        at = timeMs;
        EXPECT_EQ(grab().pixelColor(500, 400), colour) << timeMs;
    }
}

TEST_F(PhotoPageDisplayTest, FramesWithoutDelayShowATenthOfASecond)
{
    const QByteArray gif = GifWriter::solidFrames(8, 8, {Qt::red, Qt::green, Qt::blue, Qt::white}, {0, 0, 1, 0});
    const auto decoded = XXPhotoDecoder::decode(gif, QSizeF(100, 100), 1);
    ASSERT_TRUE(decoded.isGIF);
    // The third frame asks for 1, or 10 ms, and is raised to 0.1 s like those that ask for 0.
    EXPECT_EQ(decoded.delays, (QList<double>{0.1, 0.1, 0.1, 0.1}));
    EXPECT_NEAR(decoded.totalTime, 0.4, 1e-6);
    EXPECT_EQ(decoded.rasterFrames.size(), 4);

    // On the page the frames then step every 100 ms.
    ManualAnimationDriver driver(5ms);
    showLocal(QStringLiteral("zero.gif"), GifWriter::solidFrames(8, 8, {Qt::red, Qt::green}, {0, 0}));
    driver.advance(90ms);
    EXPECT_EQ(grab().pixelColor(500, 400), QColor(Qt::red));
    driver.advance(20ms);
    EXPECT_EQ(grab().pixelColor(500, 400), QColor(Qt::green));
    // Now at 210 ms: two frames of 100 ms make a round of 200, so this is 10 ms into the second
    // one.
    driver.advance(100ms);
    EXPECT_EQ(grab().pixelColor(500, 400), QColor(Qt::red));
}

TEST_F(PhotoPageDisplayTest, PluginFormatsDecode)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(10, 200, 90));
    const QList<const char *> written = {"PNG", "JPEG", "BMP", "TIFF", "WEBP"};
    for (const char *format : written) {
        SCOPED_TRACE(format);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // Asserted so that a missing image plugin fails here, under its format's name, and not
        // later as a decoding error.
        ASSERT_TRUE(picture.save(&buffer, format));
        // The content decides when the name's extension is wrong.
        const auto decoded = XXPhotoDecoder::decode(bytes, QSizeF(640, 480), 1, "jpg");
        EXPECT_EQ(decoded.picture.size(), QSize(64, 48));
        // JPEG and WEBP may be lossy, hence the tolerance of 8 around the green of 200.
        EXPECT_NEAR(decoded.picture.pixelColor(32, 24).green(), 200, 8);
    }
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
                           "<rect width='40' height='20' fill='#0000ff'/></svg>";
    const auto vector = XXPhotoDecoder::decode(svg, QSizeF(640, 480), 1);
    // The decoder takes the size the SVG declares and does not stretch it to the 640 x 480 it was
    // asked for.
    EXPECT_EQ(vector.picture.size(), QSize(40, 20));
    EXPECT_EQ(vector.picture.pixelColor(20, 10), QColor(Qt::blue));
    // An uncompressed true-colour TGA of 2 x 1, written by hand (Qt only reads them).
    QByteArray tga(18, '\0');
    // Byte 2 is the image type, uncompressed true colour; 12 and 14 are the low bytes of width and
    // height; 16 is the number of bits per pixel.
    tga[2] = 2;
    tga[12] = 2;
    tga[14] = 1;
    tga[16] = 24;
    tga.append("\x00\x00\xff\x00\xff\x00", 6); // red, green (stored blue, green, red)
    tga.append(QByteArray(8, '\0'));
    tga.append("TRUEVISION-XFILE.", 18); // the footer, its terminating zero included
    // A TGA file has no signature at its start, so the extension is passed along as a hint.
    const auto targa = XXPhotoDecoder::decode(tga, QSizeF(640, 480), 1, "tga");
    EXPECT_EQ(targa.picture.size(), QSize(2, 1));
    EXPECT_EQ(targa.picture.pixelColor(0, 0), QColor(Qt::red));
}

TEST_F(PhotoPageDisplayTest, HeicEncodedNowIsShown)
{
    // Without the encoder there is nothing to show, and the test fails rather than passing
    // unnoticed.
    if (!heif_have_encoder_for_format(heif_compression_HEVC))
        FAIL() << "libheif has no HEVC encoder here";
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
    heif_image *image = nullptr;
    ASSERT_EQ(heif_image_create(320, 240, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
    ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, 320, 240, 8).code, heif_error_Ok);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // Rows are reached through stride, since libheif may pad them beyond the 960 bytes
            // that 320 pixels of three bytes need.
            plane[y * stride + x * 3] = 30;
            plane[y * stride + x * 3 + 1] = 60;
            plane[y * stride + x * 3 + 2] = 200;
        }
    ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    QByteArray bytes;
    // The callback appends to the array passed as userdata, so the result is complete however many
    // pieces libheif writes it in.
    heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *userdata) {
                           static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    ASSERT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);

    showLocal(QStringLiteral("photo.heic"), bytes);
    EXPECT_EQ(page->originImg().size(), QSize(320, 240));
    const QColor centre = grab().pixelColor(500, 400);
    // HEVC and its colour conversion are lossy, so the colours are compared within 20.
    EXPECT_NEAR(centre.blue(), 200, 20);
    EXPECT_NEAR(centre.red(), 30, 20);
}

TEST_F(PhotoPageDisplayTest, HostilePicturesStayBounded)
{
    // Declares 30000 x 30000 (3.6 GB of pixels): scaled or refused, never allocated.
    showLocal(QStringLiteral("huge.png"), pngDeclaring(30000, 30000), true);
    EXPECT_TRUE(page->isError());

    // Extreme in shape but small in memory, 30000 pixels in all, so it is kept at full size and
    // not refused for its height.
    QImage needle(1, 30000, QImage::Format_RGB32);
    needle.fill(Qt::white);
    showLocal(QStringLiteral("needle.png"), pngOf(needle));
    EXPECT_EQ(page->originImg().size(), QSize(1, 30000));

    QList<QColor> colours;
    QList<int> delays;
    for (int i = 0; i < 10000; ++i) {
        colours.append(QColor::fromHsv(i % 360, 255, 255));
        // 2 means 0.02 s, and 10000 such frames last 200 s. A delay of 2 is thus kept, unlike the
        // 0 and 1 that become a tenth of a second.
        delays.append(2);
    }
    showLocal(QStringLiteral("many.gif"), GifWriter::solidFrames(4, 4, colours, delays));
    EXPECT_TRUE(page->isGIF());
    EXPECT_EQ(page->gifImageArray().size(), 10000);
    EXPECT_NEAR(page->gifTotalTime(), 200.0, 0.01);

    // Frames past the memory budget: the first one shows, still.
    const int side = 2100; // 17.6 MB a frame; 16 of them pass 256 MiB
    QList<GifWriter::Frame> heavy;
    // 2100 x 2100 pixels of 4 bytes are 17,640,000 bytes. 15 frames come to 264,600,000 and would
    // still be under 256 MiB (268,435,456); the 16th takes the sum to 282,240,000.
    for (int i = 0; i < 16; ++i) {
        QImage frame(side, side, QImage::Format_RGB32);
        frame.fill(i % 2 ? Qt::black : Qt::white);
        heavy.append({frame, 10});
    }
    const auto decoded = XXPhotoDecoder::decode(GifWriter::write(heavy), {}, 1);
    // Past the budget the decoder gives up the animation, not the picture: no frames are kept and
    // the first one is returned at full size.
    EXPECT_FALSE(decoded.isGIF);
    EXPECT_TRUE(decoded.frames.isEmpty());
    EXPECT_EQ(decoded.picture.size(), QSize(side, side));
}

TEST_F(PhotoPageDisplayTest, ZoomUpToOneScalesTheLayerAboveOneMagnifies)
{
    // A failed page keeps its zoom.
    showLocal(QStringLiteral("bad.jpg"), QByteArray("nope"), true);
    page->setPageMagnification(2.0);
    EXPECT_EQ(page->pageMagnification(), 1.0);
    EXPECT_EQ(page->view()->magnification(), 1.0);

    showLocal(QStringLiteral("wide.png"), pngBytes(3000, 1500));
    EXPECT_EQ(page->imageContentLayer().bounds.width(), 1000);
    page->setPageMagnification(0.95);
    // Zoom is split over two places. A value up to 1 sets the layer's scale and puts the view back
    // to 1; a value above 1 sets the view's magnification and leaves the layer as it was, here at
    // 0.95.
    page->setPageMagnification(1.05);
    EXPECT_DOUBLE_EQ(page->view()->magnification(), 1.05);
    EXPECT_DOUBLE_EQ(page->imageContentLayer().scale, 0.95);
    page->setPageMagnification(0.95);
    EXPECT_DOUBLE_EQ(page->view()->magnification(), 1.0);
    EXPECT_DOUBLE_EQ(page->imageContentLayer().scale, 0.95);

    page->setPageMagnification(1.0);
    // Switches between the fit and the actual size: 3000 pixels on 1000 points make a
    // magnification of 3, and the second call returns to 1.
    page->enterDefault();
    EXPECT_DOUBLE_EQ(page->pageMagnification(), 3.0);
    EXPECT_DOUBLE_EQ(page->view()->magnification(), 3.0);
    page->enterDefault();
    EXPECT_DOUBLE_EQ(page->pageMagnification(), 1.0);
    EXPECT_DOUBLE_EQ(page->view()->magnification(), 1.0);

    // A resize while zoomed returns to fit at 1.
    page->setPageMagnification(2.0);
    // The smaller of 900 / 3000 and 700 / 1500 is 0.3, so the new fit is 900 x 450.
    page->view()->resize(900, 700);
    drainEvents();
    EXPECT_EQ(page->pageMagnification(), 1.0);
    EXPECT_EQ(page->view()->magnification(), 1.0);
    EXPECT_EQ(page->imageContentLayer().scale, 1.0);
    EXPECT_EQ(page->imageContentLayer().bounds, QSizeF(900, 450));
}

TEST_F(PhotoPageDisplayTest, FullScreenFitIsCappedAtThePicturesPixels)
{
    page->view()->resize(800, 450);
    drainEvents();
    showLocal(QStringLiteral("fs.png"), pngBytes(1200, 675));
    EXPECT_EQ(page->originContentLayerSize(), QSizeF(800, 450));
    // Full screen may enlarge the fitted picture until one pixel covers one point: 1200 / 800 =
    // 1.5.
    page->willResizeImageViewFullScreen(true);
    EXPECT_DOUBLE_EQ(page->imageContentLayer().scale, 1.5);
    page->enterDefault(); // actual size
    page->enterDefault(); // back to the full-screen fit
    EXPECT_DOUBLE_EQ(page->imageContentLayer().scale, 1.5);
    // The full-screen fit counts as magnification 1, although its layer scale is 1.5. Code that
    // asks whether the page is zoomed has to look at this value and not at the layer.
    EXPECT_EQ(page->pageMagnification(), 1.0);
    page->willResizeImageViewFullScreen(false);
    EXPECT_DOUBLE_EQ(page->imageContentLayer().scale, 1.0);
}

TEST_F(PhotoPageDisplayTest, TurnsKeepTheirFinalValueAndParityDecidesTheDocumentHeight)
{
    ManualAnimationDriver driver(10ms);
    showLocal(QStringLiteral("turn.png"), pngBytes(2000, 1000, Qt::darkCyan));
    ASSERT_EQ(page->originContentLayerSize(), QSizeF(1000, 500));
    page->view()->resize(1000, 800);
    drainEvents();

    page->makeLeftRotation();
    page->makeLeftRotation(); // ignored while the first runs
    EXPECT_TRUE(page->isAnimation());
    // Longer than one turn takes, so the animation has ended. The value is then one quarter turn
    // and not two, because the second call was dropped and not queued.
    driver.advance(250ms);
    EXPECT_FALSE(page->isAnimation());
    EXPECT_DOUBLE_EQ(page->rotateValue(), kPi / 2);
    EXPECT_DOUBLE_EQ(page->imageRotateLayer().rotation, kPi / 2);
    // The turned wide picture is 1000 points tall: the document grows and is centred.
    EXPECT_EQ(page->documentView()->frame().height(), 1000);
    // A document of 1000 points in a view of 800 leaves 200 over, half of it above the visible
    // part.
    EXPECT_EQ(page->view()->documentVisibleRect().top(), 100);
    const QImage turned = grab();
    kv::test::saveShot(turned, QStringLiteral("kv_photo_page_turned"));
    // Turned, the picture is 500 wide and 1000 tall. It covers x from 250 to 750 over the whole
    // height, so (500, 50) is inside it and (100, 400) is beside it.
    EXPECT_EQ(turned.pixelColor(500, 50), QColor(Qt::darkCyan));
    EXPECT_EQ(turned.pixelColor(100, 400), QColor(Qt::black));

    page->makeLeftRotation();
    driver.advance(250ms);
    EXPECT_EQ(page->documentView()->frame().height(), 800);

    // Two turns are done already, so turn is the running total. Odd totals leave the picture
    // upright and 1000 tall, even ones leave it wide, and the document falls back to the view's
    // 800.
    for (int turn = 3; turn <= 12; ++turn) {
        page->makeLeftRotation();
        driver.advance(250ms);
        if (turn == 11) {
            EXPECT_EQ(page->documentView()->frame().height(), 1000);
        }
    }
    EXPECT_EQ(page->documentView()->frame().height(), 800);
    // The angle adds up and does not wrap at a full circle: 12 quarter turns are 6 pi.
    EXPECT_NEAR(page->rotateValue(), 6 * kPi, 1e-9);

    // A new record undoes every turn.
    showLocal(QStringLiteral("next.png"), pngBytes(200, 100));
    EXPECT_EQ(page->rotateValue(), 0);
    EXPECT_EQ(page->imageRotateLayer().rotation, 0);
}

TEST_F(PhotoPageDisplayTest, ProgressRingShowsOverThePictureInTheMiddleOfThePage)
{
    QImage picture(1600, 1000, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(40 + x * 120 / 1600, 60 + y * 100 / 1000, 90));
    // The fit is 1000 / 1600 = 0.625, giving 1000 x 625 with 87.5 points of black above and below.
    showLocal(QStringLiteral("gradient.png"), pngOf(picture));
    page->progressView()->show();
    page->progressView()->setProgress(0.5);
    const QImage shot = grab();
    kv::test::saveShot(shot, QStringLiteral("kv_photo_page_ring"));
    EXPECT_EQ(page->progressView()->geometry(), QRect(0, 0, 1000, 800));
    EXPECT_GT(qGray(shot.pixel(500, 400 + 38)), 220) << "the arc's lower half";
    EXPECT_LT(qGray(shot.pixel(500, 400 - 38)), 200) << "the track's upper half";
    // x = 20 shows column 20 / 0.625 = 32 of the picture, where red is 40 + 32 * 120 / 1600 = 42.
    // The ring's view covers the whole page and must not tint the picture away from the ring.
    const QColor corner = shot.pixelColor(20, 400);
    EXPECT_NEAR(corner.red(), 41, 3);
    EXPECT_NEAR(corner.blue(), 90, 3);
    EXPECT_EQ(shot.pixelColor(500, 50), QColor(Qt::black)) << "the band above the fitted picture";
}

TEST_F(PhotoPageDisplayTest, DeletionIndicatorSpinsInTheMiddle)
{
    page->showLoading();
    EXPECT_TRUE(page->indicator()->isSpinning());
    EXPECT_EQ(page->indicator()->geometry().center(), QRect(0, 0, 1000, 800).center());
    page->hiddenLoading();
    EXPECT_FALSE(page->indicator()->isSpinning());
    EXPECT_TRUE(page->indicator()->isHidden());
    EXPECT_TRUE(kv::media::XXOnePageViewController::isStream(QStringLiteral("rtsp://cam")));
    EXPECT_FALSE(kv::media::XXOnePageViewController::isStream(QStringLiteral("/home/a.jpg")));
}

// The rings, drawn over black.
class RingTest : public ::testing::Test
{
protected:
    RingTest()
    {
        // With black behind the rings, any brightness in a grab comes from what they paint
        // themselves.
        QPalette colours = host.palette();
        colours.setColor(QPalette::Window, Qt::black);
        host.setPalette(colours);
        host.setAutoFillBackground(true);
        host.resize(200, 200);
        host.move(3000, 3000);
        host.show();
    }
    QImage grab()
    {
        drainEvents();
        return host.grab().toImage();
    }
    static int brightness(const QImage &image, QPointF at)
    {
        return qGray(image.pixel(at.toPoint()));
    }
    QWidget host;
};

TEST_F(RingTest, ProgressRingFillsClockwiseFromThreeOClock)
{
    auto *ring = new XXPhotoProgressView(&host);
    ring->setGeometry(0, 0, 200, 200);
    ring->show();
    const QPointF centre(100, 100);
    // The ring sits in an 80 x 80 square, so its outer edge is 40 from the centre, and 38 falls
    // within the line.
    const double radius = 38;
    const QPointF top = centre + QPointF(0, -radius), bottom = centre + QPointF(0, radius);
    ring->setProgress(0);
    QImage shot = grab();
    EXPECT_LT(brightness(shot, bottom), 120);
    EXPECT_GT(brightness(shot, bottom), 30) << "the faint track";
    // Half the ring runs from the right through the bottom to the left, so the bottom is lit and
    // the top shows the faint track.
    ring->setProgress(0.5);
    shot = grab();
    kv::test::saveShot(shot, QStringLiteral("kv_photo_progress_half"));
    EXPECT_GT(brightness(shot, bottom), 200);
    EXPECT_LT(brightness(shot, top), 120);
    // y grows downwards in a widget, so adding the sine gives the point 45 degrees below three
    // o'clock, which a clockwise arc passes first. The mirrored point above it must stay faint.
    EXPECT_GT(brightness(shot, centre + QPointF(radius * std::cos(kPi / 4), radius * std::sin(kPi / 4))), 200);
    EXPECT_LT(brightness(shot, centre + QPointF(radius * std::cos(kPi / 4), -radius * std::sin(kPi / 4))), 120);
    ring->setProgress(1);
    shot = grab();
    EXPECT_GT(brightness(shot, top), 200);
    EXPECT_GT(brightness(shot, bottom), 200);

    // The square stays 80 x 80 and is centred again: (300 - 80) / 2 = 110 and (120 - 80) / 2 = 20.
    ring->resize(300, 120);
    EXPECT_EQ(ring->deskView()->geometry(), QRect(110, 20, 80, 80));
}

TEST_F(RingTest, CircularIndicatorTurnsAQuarterPerStepAndResumes)
{
    ManualAnimationDriver driver(10ms);
    auto *indicator = new XXCircularIndicator(&host);
    indicator->setGeometry(75, 75, 50, 50);
    indicator->show();
    const QImage still = grab();
    kv::test::saveShot(still, QStringLiteral("kv_photo_indicator"));
    const QColor blue = XXCircularIndicator::circleColor();
    // Drawn over 70 %: the top is on the ring, the lower right (open part) is not.
    EXPECT_EQ(still.pixelColor(100, 75 + 1 + 1), blue);
    // 60 degrees past three o'clock going clockwise, at a radius of 22 from the centre (100, 100).
    EXPECT_EQ(still.pixelColor(QPointF(100 + 22 * std::cos(kPi / 3), 100 + 22 * std::sin(kPi / 3)).toPoint()),
              QColor(Qt::black));

    indicator->startAnimation();
    // rotateValue is the angle the current step is heading for, so it moves on at once when a step
    // starts; presentationAngle is the one on screen.
    EXPECT_DOUBLE_EQ(indicator->rotateValue(), -kPi / 2);
    // A step lasts 200 ms. At 300 ms the second one, from -pi / 2 to -pi, is half way, at -0.75
    // pi.
    driver.advance(300ms); // one step done, the second half way
    EXPECT_DOUBLE_EQ(indicator->rotateValue(), -kPi);
    EXPECT_NEAR(indicator->presentationAngle(), -0.75 * kPi, 0.1);
    indicator->stopAnimation();
    // Stopping sets the drawn angle back to 0 but keeps rotateValue, and time passing afterwards
    // changes neither.
    EXPECT_EQ(indicator->presentationAngle(), 0);
    EXPECT_FALSE(indicator->isSpinning());
    driver.advance(400ms);
    EXPECT_DOUBLE_EQ(indicator->rotateValue(), -kPi);
    // The next step continues from the kept value: it starts at -pi and heads for -1.5 pi.
    indicator->startAnimation();
    EXPECT_DOUBLE_EQ(indicator->rotateValue(), -1.5 * kPi);
    EXPECT_NEAR(indicator->presentationAngle(), -kPi, 1e-9);
}

} // namespace
} // namespace kv::test
