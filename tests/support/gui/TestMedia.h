#pragma once

#include <QImage>
#include <QString>

namespace kv::test {

// Media made at test time, once per process, in a folder removed at exit:
// - wav(): a 3 s 440 Hz sine, 22,050 Hz mono 16-bit, written directly;
// - clip(): a 3 s 160 x 120 MP4 with sound (about 2,900 ms long), transcoded by libVLC
//   itself from frame() shown for 3 s with the WAV as its sound;
// - garbage(): random bytes named ".mkv";
// - missing(): a path where no file is.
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
    // Four quadrants, red, green, blue and white from the top left, clockwise.
    static QImage frame();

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
};

} // namespace kv::test
