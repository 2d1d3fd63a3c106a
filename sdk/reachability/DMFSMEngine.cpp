/*
 * Runs a table-driven state machine in which the current state id is also the index into the state
 * list. Each event goes to the object at that index, whose answer becomes the next index.
 */
#include "sdk/reachability/DMFSMEngine.h"

#include "platform/core/SystemLog.h"
#include "sdk/reachability/DMReachStateLoading.h"
#include "sdk/reachability/DMReachStateUnReachable.h"
#include "sdk/reachability/DMReachStateUnloaded.h"
#include "sdk/reachability/DMReachStateWIFI.h"
#include "sdk/reachability/DMReachStateWWAN.h"

// The order must follow the ids: UnReachable is 2, WIFI 3 and WWAN 4, so swapping two entries
// would send events to the wrong state.
DMFSMEngine::DMFSMEngine()
    : m_allStates{DMReachStateUnloaded::state(), DMReachStateLoading::state(), DMReachStateUnReachable::state(),
                  DMReachStateWIFI::state(), DMReachStateWWAN::state()}
{
}

void DMFSMEngine::start()
{
    m_currentStateID = DMReachState::Unloaded;
}

qint64 DMFSMEngine::receiveInput(const QVariantMap &event)
{
    std::optional<kv::Error> error;
    qint32 next = m_currentStateID;
    if (m_currentStateID >= 0 && std::size_t(m_currentStateID) < m_allStates.size()) {
        next = m_allStates[std::size_t(m_currentStateID)]->onEvent(event, &error);
    } else {
        // Not reachable through the states, which never answer an id outside the list; kept
        // so that no id can ever index outside it.
        error = kv::Error{DMReachState::kErrorDomain, DMReachState::kErrorNotAccepted, {}};
    }
    if (error)
        kv::SystemLog::write(QStringLiteral("onEvent error:%1").arg(error->description()));
    // An error is only logged and does not block the move; an id outside the list leaves the
    // current state unchanged.
    if (next >= 0 && std::size_t(next) < m_allStates.size())
        m_currentStateID = next;
    return 0;
}

bool DMFSMEngine::isCurrentStateAvailable() const
{
    return m_currentStateID == DMReachState::UnReachable || m_currentStateID == DMReachState::WIFI
        || m_currentStateID == DMReachState::WWAN;
}
