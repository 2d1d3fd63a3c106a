#pragma once

#include <QString>
#include <QStringList>

#include <memory>

struct libvlc_instance_t;

namespace kv {

// One started libVLC: its plugins loaded, its log routed through the system log (warnings and
// errors only, redacted like every line), and so are the lines the sound library under its
// audio output prints by itself (ALSA's), which would otherwise reach the console many times
// a second on a computer without a sound card. The process shares one (shared()), and takes
// still pictures with another (stills()); a start that fails leaves handle() null and says
// why in the log and in startError().
//
// When the engine cannot start any audio output (no sound card, no sound server), it keeps
// playing without sound; kNoSoundOutputNotification then tells the windows so.
class LibVlc
{
public:
    explicit LibVlc(const QStringList &arguments);
    ~LibVlc();
    LibVlc(const LibVlc &) = delete;
    LibVlc &operator=(const LibVlc &) = delete;

    static std::shared_ptr<LibVlc> shared();
    // The engine still pictures are taken with: the shared arguments, and no text drawn over
    // a picture, so each picture's video output loads no fonts. The fonts' database is built
    // when a video output's text renderer starts and destroyed when the last one ends, and a
    // still opened up to three outputs one after another (the decoder offers its hardware
    // formats first), which made the fonts a third of a still's time. Its first use also
    // makes every heap of the process keep up to 32 MB free at its top (M_TOP_PAD), so the
    // next still reuses the pages the last one freed instead of faulting in new ones.
    static std::shared_ptr<LibVlc> stills();
    // Arguments added to the shared instances' own; only before their first use (tests choose
    // the dummy outputs this way, e.g. "--vout=dummy", "--aout=dummy").
    static void setSharedArguments(const QStringList &arguments);
    // The engine's debug lines too (a setting asks for them); warnings and errors otherwise.
    static void setDebugLogging(bool on);
    static bool debugLogging();

    // Posted on the default notification centre, on the main thread, when the engine could not
    // start its audio output for a medium. The engine retries with every block of sound; the
    // retries that come while one notice waits for the main thread join it.
    static inline const QString kNoSoundOutputNotification = QStringLiteral("KVNoSoundOutputNotification");
    // Whether a log line of the engine (by its module, the kind of object that raised it and
    // its level) says that the audio output failed.
    static bool saysNoSoundOutput(const char *module, const char *objectKind, int level);
    // Sends the lines the sound library prints by itself to the system log; safe to call
    // again. False where that library is not installed.
    static bool routeSoundLibraryMessages();

    libvlc_instance_t *handle() const { return m_handle; }
    QString startError() const { return m_startError; }

private:
    libvlc_instance_t *m_handle = nullptr;
    QString m_startError;
};

} // namespace kv
