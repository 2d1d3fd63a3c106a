/*
 * Makes the audio, picture and video files that GUI tests play, in one temporary folder. The first
 * call of shared() runs the constructor, which writes the small files and transcodes the short
 * clip; the costlier clips are made by their getters on first request and reuse the sound or
 * picture already in the folder. The WAV, MP3 and AVI writers assemble their bytes by hand, with
 * appendLe for the numbers in WAV and AVI. A clip that cannot be made leaves a warning, and its
 * path is returned regardless.
 */
#include "tests/support/gui/TestMedia.h"

#include "platform/media/LibVlc.h"
#include "platform/media/StillClip.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <cmath>
#include <numbers>

namespace kv::test {

namespace {

// Appends the lowest `bytes` bytes of value, low byte first: 22050 (0x5622) in 4 bytes becomes 22
// 56 00 00.
void appendLe(QByteArray &out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

} // namespace

const TestMedia &TestMedia::shared()
{
    static const TestMedia media;
    return media;
}

TestMedia::TestMedia()
{
    // Static, so the folder lasts until the process exits and is then removed with its files.
    static QTemporaryDir dir;
    m_folder = dir.path();
    m_wav = m_folder + QStringLiteral("/sine.wav");
    m_clip = m_folder + QStringLiteral("/clip.mp4");
    m_garbage = m_folder + QStringLiteral("/noise.mkv");
    m_missing = m_folder + QStringLiteral("/no such file.mp4");

    writeSineWav(m_wav, 3.0);

    QByteArray noise(64 * 1024, '\0');
    // A fixed seed gives the same noise in each run.
    QRandomGenerator random(24);
    for (char &c : noise)
        c = char(random.bounded(256));
    QFile garbage(m_garbage);
    if (garbage.open(QIODevice::WriteOnly))
        garbage.write(noise);

    m_silentMp3 = m_folder + QStringLiteral("/silent.mp3");
    m_artworkMp3 = m_folder + QStringLiteral("/artwork.mp3");
    writeSilentMp3(m_silentMp3);
    // The file must exist as a valid MPEG file before addMp3Artwork can tag it.
    writeSilentMp3(m_artworkMp3);
    addMp3Artwork(m_artworkMp3, artworkBytes(), QStringLiteral("image/png"));

    const QString picture = m_folder + QStringLiteral("/frame.png");
    // Written before the transcoding that reads it, and left in place because longClip() uses it
    // again.
    frame().save(picture);
    const QString error = transcodeClip(picture, m_wav, 3.0, m_clip);
    if (!error.isEmpty())
        qWarning("test media: no clip: %s", qPrintable(error));
}

QString TestMedia::clip1080() const
{
    // The static is filled by the first call and returned by later ones. A failed attempt is not
    // repeated.
    static const QString made = [this] {
        const QString picture = m_folder + QStringLiteral("/frame1080.png");
        const QString out = m_folder + QStringLiteral("/clip1080.mp4");
        frame().scaled(1920, 1080).save(picture);
        const QString error = transcodeClip(picture, m_wav, 3.0, out);
        if (!error.isEmpty())
            qWarning("test media: no 1080p clip: %s", qPrintable(error));
        return out;
    }();
    return made;
}

QString TestMedia::longClip() const
{
    static const QString made = [this] {
        const QString sound = m_folder + QStringLiteral("/sine20.wav");
        const QString out = m_folder + QStringLiteral("/clip20.mp4");
        writeSineWav(sound, 20.0);
        const QString error = transcodeClip(m_folder + QStringLiteral("/frame.png"), sound, 20.0, out);
        if (!error.isEmpty())
            qWarning("test media: no long clip: %s", qPrintable(error));
        return out;
    }();
    return made;
}

QString TestMedia::movingClip() const
{
    static const QString made = [this] {
        const QString out = m_folder + QStringLiteral("/moving.avi");
        const QSize size(320, 240);
        // 90 pictures at 30 a second last 3 s; the same 90 goes to movingFrame so that the bar
        // ends at the right edge.
        if (!writeMotionJpegAvi(out, size, 90, 30, [size](int i) { return movingFrame(size, i, 90); }))
            qWarning("test media: no moving clip");
        return out;
    }();
    return made;
}

QString TestMedia::movingClip1080() const
{
    static const QString made = [this] {
        const QString out = m_folder + QStringLiteral("/moving1080.avi");
        const QSize size(1920, 1080);
        if (!writeMotionJpegAvi(out, size, 90, 30, [size](int i) { return movingFrame(size, i, 90); }))
            qWarning("test media: no moving 1080p clip");
        return out;
    }();
    return made;
}

QImage TestMedia::movingFrame(QSize size, int index, int count)
{
    // Scaling ignores the aspect ratio, so the four quadrants fill a 16:9 picture too.
    QImage image = frame().scaled(size);
    QPainter painter(&image);
    const int bar = std::max(1, size.width() / 10);
    // Spreads the bar's left edge over the free width. At 320 wide the bar is 32, so x is 0 for
    // index 0, 288 * 44 / 89 = 142 for index 44 and 288 for index 89. A count of 1 would divide by
    // zero, hence the test.
    const int x = count > 1 ? (size.width() - bar) * index / (count - 1) : 0;
    painter.fillRect(QRect(x, 0, bar, size.height()), Qt::black);
    return image;
}

// Compresses all pictures in memory first, because the headers need the size of the largest one.
// The pictures must already have the given size: they are not scaled here.
bool TestMedia::writeMotionJpegAvi(const QString &path, QSize size, int count, int fps,
                                   const std::function<QImage(int index)> &picture)
{
    // Also guards the division by fps below.
    if (count <= 0 || fps <= 0 || size.isEmpty())
        return false;
    QList<QByteArray> frames;
    quint32 largest = 0;
    for (int i = 0; i < count; ++i) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (!picture(i).convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 85))
            return false;
        largest = std::max(largest, quint32(jpeg.size()));
        frames.append(jpeg);
    }
    auto u32 = [](QByteArray &out, quint32 value) { appendLe(out, value, 4); };
    auto u16 = [](QByteArray &out, quint32 value) { appendLe(out, value, 2); };
    // One RIFF chunk: ID, length, data, and a zero byte if the length is odd. The length leaves
    // the padding out: 5 bytes of data make 14 bytes in all, with 5 as the length.
    auto chunk = [&](const char *id, const QByteArray &data) {
        QByteArray out(id, 4);
        u32(out, quint32(data.size()));
        out += data;
        if (data.size() % 2)
            out += '\0';
        return out;
    };
    // A list is a chunk whose data begins with a four-letter type.
    auto list = [&](const char *type, const QByteArray &data) { return chunk("LIST", QByteArray(type, 4) + data); };
    const quint32 w = quint32(size.width());
    const quint32 h = quint32(size.height());

    QByteArray avih;
    // At 30 pictures a second this is 33333, rounded down; the exact rate stands in the stream
    // header as rate over scale.
    u32(avih, quint32(1000000 / fps)); // microseconds a picture
    u32(avih, largest * quint32(fps));
    u32(avih, 0);
    u32(avih, 0x10); // has an index
    u32(avih, quint32(count));
    u32(avih, 0);
    u32(avih, 1); // streams
    u32(avih, largest);
    u32(avih, w);
    u32(avih, h);
    for (int i = 0; i < 4; ++i)
        u32(avih, 0);

    QByteArray strh("vidsMJPG", 8);
    u32(strh, 0); // flags
    u16(strh, 0); // priority
    u16(strh, 0); // language
    u32(strh, 0); // initial frames
    u32(strh, 1); // scale
    u32(strh, quint32(fps)); // rate
    u32(strh, 0); // start
    u32(strh, quint32(count)); // length
    u32(strh, largest);
    u32(strh, 0xffffffffu); // quality
    u32(strh, 0); // sample size
    u16(strh, 0);
    u16(strh, 0);
    u16(strh, w);
    u16(strh, h);

    QByteArray strf;
    // Length of this header itself: the fields up to the picture size take 24 bytes and the four
    // zeros after it 16.
    u32(strf, 40);
    u32(strf, w);
    u32(strf, h);
    u16(strf, 1); // planes
    u16(strf, 24); // bits
    strf += QByteArray("MJPG", 4);
    u32(strf, w * h * 3);
    for (int i = 0; i < 4; ++i)
        u32(strf, 0);

    // Nesting: the file header and one stream list lie side by side in "hdrl", and the stream list
    // holds its header and format.
    const QByteArray hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
    QByteArray movi("movi", 4);
    QByteArray idx1;
    for (const QByteArray &jpeg : frames) {
        idx1 += QByteArray("00dc", 4);
        u32(idx1, 0x10); // key frame
        // Taken before the picture is appended. The first offset is 4, past the type; after a JPEG
        // of 1001 bytes (8 of chunk head, 1 of padding) the next is 1014.
        u32(idx1, quint32(movi.size())); // from the "movi" type
        u32(idx1, quint32(jpeg.size()));
        movi += chunk("00dc", jpeg);
    }
    // movi already starts with its type, so it goes through chunk(), not list().
    const QByteArray body = QByteArray("AVI ", 4) + hdrl + chunk("LIST", movi) + chunk("idx1", idx1);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The flush brings out write errors that buffering would hide.
    return file.write(chunk("RIFF", body)) > 0 && file.flush();
}

QByteArray TestMedia::artworkBytes()
{
    // A PNG with a trailing byte pattern of its own, so a decoded and re-encoded copy can never
    // pass for the stored bytes.
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 90));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png + QByteArrayLiteral("kv-artwork-tail");
}

bool TestMedia::writeSilentMp3(const QString &path, int frames)
{
    // MPEG-1 Layer III, no CRC, 128 kbit/s, 44,100 Hz, no padding, mono: 144 * 128000 / 44100
    // = 417 bytes a frame. All-zero side information and main data decode as silence.
    QByteArray frame(417, '\0');
    frame[0] = char(0xff);
    frame[1] = char(0xfb);
    frame[2] = char(0x90);
    frame[3] = char(0xc0);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The default 40 frames make 16,680 bytes, about 1.04 s at 1152 samples a frame.
    for (int i = 0; i < frames; ++i) {
        if (file.write(frame) != frame.size())
            return false;
    }
    return true;
}

bool TestMedia::addMp3Artwork(const QString &path, const QByteArray &picture, const QString &mimeType)
{
    // The false skips reading the audio properties, which are not needed for tagging.
    TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
    if (!file.isValid())
        return false;
    // The true creates the tag when the file has none, so the pointer can be used for a bare file.
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    tag->removeFrames("APIC");
    auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType(TagLib::String(mimeType.toStdString()));
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(TagLib::ByteVector(picture.constData(), unsigned(picture.size())));
    // The tag takes ownership of the frame, so it is not deleted here.
    tag->addFrame(frame);
    // StripOthers removes other kinds of tag, leaving ID3v2 alone in the file.
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
}

QImage TestMedia::frame()
{
    // QImage leaves its pixels uninitialised; the four rectangles together cover all of them.
    QImage image(160, 120, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 80, 60, Qt::red);
    painter.fillRect(80, 0, 80, 60, Qt::green);
    painter.fillRect(80, 60, 80, 60, Qt::blue);
    painter.fillRect(0, 60, 80, 60, Qt::white);
    return image;
}

// Writes a 44-byte header and the samples. For 3 s at 22,050 Hz that is 66,150 samples, 132,300
// bytes of data, and 132,336 as the RIFF length, which leaves out the first 8 bytes.
bool TestMedia::writeSineWav(const QString &path, double seconds, int rate, double hertz)
{
    const quint32 samples = quint32(seconds * rate);
    QByteArray out;
    out.reserve(int(44 + samples * 2));
    out.append("RIFF");
    appendLe(out, 36 + samples * 2, 4);
    out.append("WAVEfmt ");
    appendLe(out, 16, 4);
    appendLe(out, 1, 2); // PCM
    appendLe(out, 1, 2); // mono
    appendLe(out, quint32(rate), 4);
    // Bytes a second: one channel of 2 bytes a sample.
    appendLe(out, quint32(rate) * 2, 4);
    appendLe(out, 2, 2);
    appendLe(out, 16, 2);
    out.append("data");
    appendLe(out, samples * 2, 4);
    for (quint32 i = 0; i < samples; ++i) {
        // The peak of 12000 stays well inside the 16-bit range, so nothing clips.
        const auto sample = qint16(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / rate)));
        // Going through quint16 keeps the two's complement bits: -1 is written as ff ff.
        appendLe(out, quint16(sample), 2);
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

QString TestMedia::transcodeClip(const QString &picture, const QString &sound, double seconds, const QString &out)
{
    return kv::makeStillClip(picture, sound, seconds, out);
}

} // namespace kv::test
