#pragma once

#include "platform/gui/AudioOutput.h"

#include <QMutex>
#include <QStringList>

namespace kv::test {

// An audio output whose device, properties and failures a test sets; it records each write
// as "volume <v>" or "mute <0|1>".
class FakeAudioOutput : public AudioOutput
{
public:
    struct State
    {
        bool deviceReadable = true; // false: the system reports no default device property
        quint32 device = 0x2a;      // 0: no device
        bool hasVolume = true;
        bool hasMute = true;
        bool volumeSettable = true;
        bool muteSettable = true;
        bool settableQueryFails = false;
        bool readsFail = false;
        bool volumeWriteFails = false;
        bool muteWriteFails = false;
        float volume = 0.5f;
        bool muted = false;
    };

    State state() const;
    void setState(const State &state);
    QStringList writes() const;

    bool readDefaultOutputDevice(quint32 *device) override;
    bool hasProperty(quint32 device, Property property) override;
    bool isPropertySettable(quint32 device, Property property, bool *settable) override;
    bool readVolume(quint32 device, float *volume) override;
    bool readMute(quint32 device, bool *muted) override;
    bool writeVolume(quint32 device, float volume) override;
    bool writeMute(quint32 device, bool muted) override;

private:
    mutable QMutex m_mutex;
    State m_state;
    QStringList m_writes;
};

} // namespace kv::test
