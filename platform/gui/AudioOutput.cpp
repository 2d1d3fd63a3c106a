#include "platform/gui/AudioOutput.h"

#include "platform/gui/PulseAudioOutput.h"

#include <QMutex>

namespace kv {

namespace {

QMutex &outputMutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<AudioOutput> &outputSlot()
{
    static std::shared_ptr<AudioOutput> output;
    return output;
}

} // namespace

void AudioOutput::install(std::shared_ptr<AudioOutput> output)
{
    QMutexLocker locker(&outputMutex());
    outputSlot() = std::move(output);
}

std::shared_ptr<AudioOutput> AudioOutput::installed()
{
    QMutexLocker locker(&outputMutex());
    if (!outputSlot())
        outputSlot() = std::make_shared<PulseAudioOutput>();
    return outputSlot();
}

} // namespace kv
