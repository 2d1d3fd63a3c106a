/*
 * Passes installing and looking up the backend on to InstalledInstance, with a factory that makes
 * a PulseAudioOutput when none is installed.
 */
#include "platform/gui/AudioOutput.h"

#include "platform/core/InstalledInstance.h"
#include "platform/gui/PulseAudioOutput.h"

namespace kv {

void AudioOutput::install(std::shared_ptr<AudioOutput> output)
{
    InstalledInstance<AudioOutput>::install(std::move(output));
}

std::shared_ptr<AudioOutput> AudioOutput::installed()
{
    return InstalledInstance<AudioOutput>::getOrMake([] { return std::make_shared<PulseAudioOutput>(); });
}

} // namespace kv
