#pragma once

#include <QImage>
#include <QString>

#include <functional>

namespace kv::test {

// Media made at test time, once per process, in a folder removed at exit:
// - wav(): a 3 s 440 Hz sine, 22,050 Hz mono 16-bit, written directly;
// - clip(): a 3 s 160 x 120 MP4 with sound (about 2,900 ms long), transcoded by libVLC
//   itself from frame() shown for 3 s with the WAV as its sound;
// - garbage(): random bytes named ".mkv";
// - missing(): a path where no file is;
// - clip1080(): a 3 s 1920 x 1080 MP4 made the same way, only on first request (it takes a
//   few seconds to make);
// - longClip(): clip() 20 s long, made the same way on first request, for a test that reads the
//   screen while the clip plays and must not find it ended on a busy machine;
// - silentMp3(): a few silent MPEG-1 Layer III frames with no tags; artworkMp3(): the same with
//   an ID3v2 tag holding one picture frame of artworkBytes().
// Making the clip uses the process's shared libVLC, so a suite that chooses its arguments
// (LibVlc::setSharedArguments) does so before it asks for the media.
class TestMedia
{
public:
    static const TestMedia &shared();

    QString wav() const { return m_wav; }
    QString clip() const { return m_clip; }
    QString garbage() const { return m_garbage; }
    QString missing() const { return m_missing; }
    QString folder() const { return m_folder; }
    QString clip1080() const;
    QString longClip() const;
    // A 3 s 320 x 240 clip at 30 pictures a second whose picture moves: frame() with a black
    // bar sweeping from left to right (Motion JPEG in AVI, written directly); made on first
    // request. movingClip1080() is the same at 1920 x 1080.
    QString movingClip() const;
    QString movingClip1080() const;
    QString silentMp3() const { return m_silentMp3; }
    QString artworkMp3() const { return m_artworkMp3; }
    static QByteArray artworkBytes();
    // Four quadrants, red, green, blue and white from the top left, clockwise.
    static QImage frame();
    // Picture `index` of `count` of the moving clip at `size`.
    static QImage movingFrame(QSize size, int index, int count);
    // Writes `count` pictures made by `picture(index)` as Motion JPEG in an AVI file at `fps`.
    static bool writeMotionJpegAvi(const QString &path, QSize size, int count, int fps,
                                   const std::function<QImage(int index)> &picture);

    // `frames` silent 417-byte frames (128 kbit/s, 44,100 Hz, mono), nothing else.
    static bool writeSilentMp3(const QString &path, int frames = 40);
    // Adds (or replaces) the file's ID3v2 tag with one front-cover picture frame of `picture`.
    static bool addMp3Artwork(const QString &path, const QByteArray &picture, const QString &mimeType);
    static bool writeSineWav(const QString &path, double seconds, int rate = 22050, double hertz = 440.0);
    // Empty on success, else why it failed.
    static QString transcodeClip(const QString &picture, const QString &sound, double seconds, const QString &out);

private:
    TestMedia();

    QString m_folder;
    QString m_wav;
    QString m_clip;
    QString m_garbage;
    QString m_missing;
    QString m_silentMp3;
    QString m_artworkMp3;
};

} // namespace kv::test
