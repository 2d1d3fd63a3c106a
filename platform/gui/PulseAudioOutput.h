#pragma once

#include "platform/gui/AudioOutput.h"

#include <QByteArray>

#include <memory>

namespace kv {

// The system output over the PulseAudio protocol (PipeWire's pulse server answers it too).
// The device is the default sink, its id the sink's index + 1 (so 0 stays "none"); the
// volume is the average of the sink's channels over the normal volume. A subscription on
// the backend's own thread keeps a cache of the default sink that every read answers from;
// a write waits at most `writeTimeoutMs` for the server's acknowledgement. A lost server is
// asked again at most once a second.
class PulseAudioOutput : public AudioOutput
{
public:
    // server: a PulseAudio server address ("unix:/run/…/native"); empty for the default.
    explicit PulseAudioOutput(const QByteArray &server = {}, int writeTimeoutMs = 500);
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput &) = delete;
    PulseAudioOutput &operator=(const PulseAudioOutput &) = delete;

    bool readDefaultOutputDevice(quint32 *device) override;
    bool hasProperty(quint32 device, Property property) override;
    bool isPropertySettable(quint32 device, Property property, bool *settable) override;
    bool readVolume(quint32 device, float *volume) override;
    bool readMute(quint32 device, bool *muted) override;
    bool writeVolume(quint32 device, float volume) override;
    bool writeMute(quint32 device, bool muted) override;

    // Waits until the cache has heard from the server (or the time runs out); for start-up
    // and tests.
    bool waitUntilReady(int timeoutMs);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kv
