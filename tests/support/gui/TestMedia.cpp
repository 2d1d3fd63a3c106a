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
    static QTemporaryDir dir;
    m_folder = dir.path();
    m_wav = m_folder + QStringLiteral("/sine.wav");
    m_clip = m_folder + QStringLiteral("/clip.mp4");
    m_garbage = m_folder + QStringLiteral("/noise.mkv");
    m_missing = m_folder + QStringLiteral("/no such file.mp4");

    writeSineWav(m_wav, 3.0);

    QByteArray noise(64 * 1024, '\0');
    QRandomGenerator random(24);
    for (char &c : noise)
        c = char(random.bounded(256));
    QFile garbage(m_garbage);
    if (garbage.open(QIODevice::WriteOnly))
        garbage.write(noise);

    m_silentMp3 = m_folder + QStringLiteral("/silent.mp3");
    m_artworkMp3 = m_folder + QStringLiteral("/artwork.mp3");
    writeSilentMp3(m_silentMp3);
    writeSilentMp3(m_artworkMp3);
    addMp3Artwork(m_artworkMp3, artworkBytes(), QStringLiteral("image/png"));

    const QString picture = m_folder + QStringLiteral("/frame.png");
    frame().save(picture);
    const QString error = transcodeClip(picture, m_wav, 3.0, m_clip);
    if (!error.isEmpty())
        qWarning("test media: no clip: %s", qPrintable(error));
}

QString TestMedia::clip1080() const
{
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
    for (int i = 0; i < frames; ++i) {
        if (file.write(frame) != frame.size())
            return false;
    }
    return true;
}

bool TestMedia::addMp3Artwork(const QString &path, const QByteArray &picture, const QString &mimeType)
{
    TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
    if (!file.isValid())
        return false;
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    tag->removeFrames("APIC");
    auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType(TagLib::String(mimeType.toStdString()));
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(TagLib::ByteVector(picture.constData(), unsigned(picture.size())));
    tag->addFrame(frame);
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
}

QImage TestMedia::frame()
{
    QImage image(160, 120, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 80, 60, Qt::red);
    painter.fillRect(80, 0, 80, 60, Qt::green);
    painter.fillRect(80, 60, 80, 60, Qt::blue);
    painter.fillRect(0, 60, 80, 60, Qt::white);
    return image;
}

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
    appendLe(out, quint32(rate) * 2, 4);
    appendLe(out, 2, 2);
    appendLe(out, 16, 2);
    out.append("data");
    appendLe(out, samples * 2, 4);
    for (quint32 i = 0; i < samples; ++i) {
        const auto sample = qint16(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / rate)));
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
