#pragma once

#include <QtGlobal>

namespace kv::media {

// The system output volume and mute switch as the players drive them, through the installed
// kv::AudioOutput. Every message goes to the system log; a missing device, or a level or mute
// switch that cannot be read, is said once until that changes (the media windows read the
// volume every second), and a device found again after its absence was said is named.
class XXVolumeControl
{
public:
    // 0 when there is no default output device.
    static quint32 getDefaultOutputDeviceID();
    static bool volumeMute();
    // 0.0 .. 1.0; 0.0 when it cannot be read.
    static float getVolume();
    // Below 0.001 mutes and keeps the level; otherwise sets the level and unmutes. A value
    // outside 0 .. 1, NaN included, is refused.
    static void setSystemVolumeValue(float value);
};

} // namespace kv::media
