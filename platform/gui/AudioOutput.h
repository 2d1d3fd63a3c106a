#pragma once

#include <QtGlobal>

#include <memory>

namespace kv {

// The system's default audio output as the players drive it: a device id (0 none), its
// volume (0.0 .. 1.0, linear to the normal volume) and its mute switch. Reads answer at
// once from what the backend last heard; writes wait for the system at most a short while.
// Every member is safe from any thread. The application installs the real backend; tests
// install a fake.
class AudioOutput
{
public:
    enum class Property { Volume, Mute };

    virtual ~AudioOutput() = default;

    // The default output device; false when the system has none to report or the read failed.
    virtual bool readDefaultOutputDevice(quint32 *device) = 0;
    virtual bool hasProperty(quint32 device, Property property) = 0;
    // false when the question itself failed; otherwise *settable says.
    virtual bool isPropertySettable(quint32 device, Property property, bool *settable) = 0;
    virtual bool readVolume(quint32 device, float *volume) = 0;
    virtual bool readMute(quint32 device, bool *muted) = 0;
    virtual bool writeVolume(quint32 device, float volume) = 0;
    virtual bool writeMute(quint32 device, bool muted) = 0;

    static void install(std::shared_ptr<AudioOutput> output);
    // The installed backend; the system's own (PulseAudioOutput) made on first use otherwise.
    static std::shared_ptr<AudioOutput> installed();
};

} // namespace kv
