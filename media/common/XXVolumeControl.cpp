#include "media/common/XXVolumeControl.h"

#include "platform/core/SystemLog.h"
#include "platform/gui/AudioOutput.h"

#include <QString>

#include <cmath>

namespace kv::media {

namespace {

QString hexId(quint32 device)
{
    return QStringLiteral("0x") + QString::number(device, 16);
}

void log(const QString &line)
{
    kv::SystemLog::write(line);
}

} // namespace

quint32 XXVolumeControl::getDefaultOutputDeviceID()
{
    quint32 device = 0;
    if (!kv::AudioOutput::installed()->readDefaultOutputDevice(&device)) {
        log(QStringLiteral("Cannot find default output device!"));
        return 0;
    }
    return device;
}

bool XXVolumeControl::volumeMute()
{
    const quint32 device = getDefaultOutputDeviceID();
    if (device == 0) {
        log(QStringLiteral("Unknown device"));
        return false;
    }
    const auto output = kv::AudioOutput::installed();
    bool muted = false;
    if (!output->hasProperty(device, kv::AudioOutput::Property::Mute) || !output->readMute(device, &muted)) {
        log(QStringLiteral("No volume returned for device ") + hexId(device));
        return false;
    }
    return muted;
}

float XXVolumeControl::getVolume()
{
    const quint32 device = getDefaultOutputDeviceID();
    if (device == 0) {
        log(QStringLiteral("Unknown device"));
        return 0.0f;
    }
    const auto output = kv::AudioOutput::installed();
    float volume = 0.0f;
    if (!output->hasProperty(device, kv::AudioOutput::Property::Volume) || !output->readVolume(device, &volume)) {
        log(QStringLiteral("No volume returned for device ") + hexId(device));
        return 0.0f;
    }
    // NaN fails both comparisons and so reads as 0.0 too.
    return volume >= 0.0f && volume <= 1.0f ? volume : 0.0f;
}

void XXVolumeControl::setSystemVolumeValue(float value)
{
    // Written so that NaN is refused as well: it fails every comparison.
    if (!(value >= 0.0f && value <= 1.0f)) {
        log(QString::asprintf("Requested volume out of range (%.2f)", static_cast<double>(value)));
        return;
    }
    const bool muting = value < 0.001f;
    const auto property = muting ? kv::AudioOutput::Property::Mute : kv::AudioOutput::Property::Volume;

    const quint32 device = getDefaultOutputDeviceID();
    if (device == 0) {
        log(QStringLiteral("Unknown device"));
        return;
    }
    const auto output = kv::AudioOutput::installed();
    bool settable = false;
    if (!output->hasProperty(device, property) || !output->isPropertySettable(device, property, &settable)
        || !settable) {
        log(QStringLiteral("Device ") + hexId(device) + QStringLiteral(" does not support volume control"));
        return;
    }

    if (muting) {
        // The level stays where it was, so unmuting brings the same loudness back.
        if (!output->writeMute(device, true))
            log(QStringLiteral("Unable to set volume for device ") + hexId(device));
        return;
    }

    if (!output->writeVolume(device, value))
        log(QStringLiteral("Unable to set volume for device ") + hexId(device));
    if (!output->hasProperty(device, kv::AudioOutput::Property::Mute)) {
        log(QStringLiteral("Device ") + hexId(device) + QStringLiteral(" does not support muting"));
        return;
    }
    bool muteSettable = false;
    if (output->isPropertySettable(device, kv::AudioOutput::Property::Mute, &muteSettable) && muteSettable) {
        if (!output->writeMute(device, false))
            log(QStringLiteral("Unable to set volume for device ") + hexId(device));
    } else {
        log(QStringLiteral("Device ") + hexId(device) + QStringLiteral(" does not support muting"));
    }
}

} // namespace kv::media
