/*
 * Plays the system's audio output from a single state that the test replaces as a whole. Each call
 * takes the mutex, so a test may change the state while another thread uses the output. Calls that
 * name a device fail unless it is the current one, which lets a test imitate a device switch
 * between two calls. A successful write changes the state, so later reads return it.
 */
#include "tests/support/gui/FakeAudioOutput.h"

namespace kv::test {

FakeAudioOutput::State FakeAudioOutput::state() const
{
    QMutexLocker locker(&m_mutex);
    return m_state;
}

void FakeAudioOutput::setState(const State &state)
{
    QMutexLocker locker(&m_mutex);
    m_state = state;
}

QStringList FakeAudioOutput::writes() const
{
    QMutexLocker locker(&m_mutex);
    return m_writes;
}

bool FakeAudioOutput::readDefaultOutputDevice(quint32 *device)
{
    QMutexLocker locker(&m_mutex);
    // On failure the caller's variable is left untouched. A readable device number of 0 still
    // counts as success.
    if (!m_state.deviceReadable)
        return false;
    *device = m_state.device;
    return true;
}

bool FakeAudioOutput::hasProperty(quint32 device, Property property)
{
    QMutexLocker locker(&m_mutex);
    // Device 0 has no properties, even while the state itself names device 0.
    if (device == 0 || device != m_state.device)
        return false;
    return property == Property::Volume ? m_state.hasVolume : m_state.hasMute;
}

bool FakeAudioOutput::isPropertySettable(quint32 device, Property property, bool *settable)
{
    QMutexLocker locker(&m_mutex);
    // Whether the property exists is not checked here: a missing volume still reports its settable
    // flag.
    if (device != m_state.device || m_state.settableQueryFails)
        return false;
    *settable = property == Property::Volume ? m_state.volumeSettable : m_state.muteSettable;
    return true;
}

bool FakeAudioOutput::readVolume(quint32 device, float *volume)
{
    QMutexLocker locker(&m_mutex);
    if (device != m_state.device || !m_state.hasVolume || m_state.readsFail)
        return false;
    *volume = m_state.volume;
    return true;
}

bool FakeAudioOutput::readMute(quint32 device, bool *muted)
{
    QMutexLocker locker(&m_mutex);
    if (device != m_state.device || !m_state.hasMute || m_state.readsFail)
        return false;
    *muted = m_state.muted;
    return true;
}

bool FakeAudioOutput::writeVolume(quint32 device, float volume)
{
    QMutexLocker locker(&m_mutex);
    // Logged before the checks, so refused writes appear in the list too.
    m_writes.append(QStringLiteral("volume %1").arg(static_cast<double>(volume)));
    // The settable flag plays no part: a volume marked as not settable is still written unless
    // volumeWriteFails is set.
    if (device != m_state.device || m_state.volumeWriteFails)
        return false;
    m_state.volume = volume;
    return true;
}

bool FakeAudioOutput::writeMute(quint32 device, bool muted)
{
    QMutexLocker locker(&m_mutex);
    m_writes.append(QStringLiteral("mute %1").arg(muted ? 1 : 0));
    if (device != m_state.device || m_state.muteWriteFails)
        return false;
    m_state.muted = muted;
    return true;
}

} // namespace kv::test
