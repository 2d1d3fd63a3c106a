#include "media/common/XXVolumeControl.h"

#include "platform/core/SystemLog.h"
#include "platform/gui/AudioOutput.h"

#include <QMutex>
#include <QString>

#include <cmath>
#include <memory>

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

// What the media windows' volume polling (a read or two every second while a window is open)
// has said of an output that is missing or cannot be read: each complaint once, until what it
// says changes (a device comes, the level reads again, another output is installed), so a
// computer without sound says so once rather than twice a second for as long as it plays.
enum Complaint : unsigned {
    kNoDeviceProperty = 1u << 0, // "Cannot find default output device!"
    kNoDevice = 1u << 1,         // "Unknown device"
};
struct Said
{
    std::weak_ptr<kv::AudioOutput> output;
    unsigned complaints = 0;
    // The device whose level or mute switch could not be read, by property.
    quint32 unreadVolume = 0;
    quint32 unreadMute = 0;
};

QMutex g_saidMutex;
Said g_said;

// The state of what was said, for the installed output; another output starts afresh (a
// weak pointer, so an output made where a gone one was is never taken for it).
Said &saidFor(const std::shared_ptr<kv::AudioOutput> &output)
{
    if (g_said.output.lock() != output) {
        g_said = Said();
        g_said.output = output;
    }
    return g_said;
}

void complainOnce(const std::shared_ptr<kv::AudioOutput> &output, Complaint complaint, const QString &line)
{
    {
        QMutexLocker locker(&g_saidMutex);
        Said &said = saidFor(output);
        if (said.complaints & complaint)
            return;
        said.complaints |= complaint;
    }
    log(line);
}

// The output has a device again: its absence may be said again once it goes.
void deviceFound(const std::shared_ptr<kv::AudioOutput> &output, quint32 device)
{
    bool wasMissing = false;
    {
        QMutexLocker locker(&g_saidMutex);
        Said &said = saidFor(output);
        wasMissing = said.complaints != 0;
        said.complaints = 0;
    }
    if (wasMissing)
        log(QStringLiteral("Default output device ") + hexId(device) + QStringLiteral(" found"));
}

// Whether the level (or mute switch) of the device could be read; a failure is said once for
// each device and property until a read succeeds.
void readOutcome(const std::shared_ptr<kv::AudioOutput> &output, kv::AudioOutput::Property property, quint32 device,
                 bool read)
{
    {
        QMutexLocker locker(&g_saidMutex);
        quint32 &unread = property == kv::AudioOutput::Property::Volume ? saidFor(output).unreadVolume
                                                                        : saidFor(output).unreadMute;
        if (read || unread == device) {
            if (read)
                unread = 0;
            return;
        }
        unread = device;
    }
    log(QStringLiteral("No volume returned for device ") + hexId(device));
}

quint32 defaultOutputDevice(const std::shared_ptr<kv::AudioOutput> &output)
{
    quint32 device = 0;
    if (!output->readDefaultOutputDevice(&device)) {
        complainOnce(output, kNoDeviceProperty, QStringLiteral("Cannot find default output device!"));
        return 0;
    }
    if (device != 0)
        deviceFound(output, device);
    return device;
}

} // namespace

quint32 XXVolumeControl::getDefaultOutputDeviceID()
{
    return defaultOutputDevice(kv::AudioOutput::installed());
}

bool XXVolumeControl::volumeMute()
{
    const auto output = kv::AudioOutput::installed();
    const quint32 device = defaultOutputDevice(output);
    if (device == 0) {
        complainOnce(output, kNoDevice, QStringLiteral("Unknown device"));
        return false;
    }
    bool muted = false;
    const bool read = output->hasProperty(device, kv::AudioOutput::Property::Mute) && output->readMute(device, &muted);
    readOutcome(output, kv::AudioOutput::Property::Mute, device, read);
    return read && muted;
}

float XXVolumeControl::getVolume()
{
    const auto output = kv::AudioOutput::installed();
    const quint32 device = defaultOutputDevice(output);
    if (device == 0) {
        complainOnce(output, kNoDevice, QStringLiteral("Unknown device"));
        return 0.0f;
    }
    float volume = 0.0f;
    const bool read = output->hasProperty(device, kv::AudioOutput::Property::Volume) && output->readVolume(device, &volume);
    readOutcome(output, kv::AudioOutput::Property::Volume, device, read);
    if (!read)
        return 0.0f;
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

    const auto output = kv::AudioOutput::installed();
    const quint32 device = defaultOutputDevice(output);
    if (device == 0) {
        complainOnce(output, kNoDevice, QStringLiteral("Unknown device"));
        return;
    }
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
