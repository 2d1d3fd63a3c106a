/*
 * Turns an event into the id of the next state for the states that are started, or into a refusal
 * that repeats the caller's own id, so that a refused event causes no move.
 */
#include "sdk/reachability/DMReachState.h"

#include "platform/core/ObjCValue.h"
#include "sdk/reachability/DMFSMStateUtil.h"

const QString DMReachState::kErrorDomain = QStringLiteral("FSM");

std::shared_ptr<DMReachState> DMReachState::state()
{
    return std::make_shared<DMReachState>();
}

qint32 DMReachState::onEvent(const QVariantMap &, std::optional<kv::Error> *)
{
    return -1;
}

qint32 DMReachState::eventId(const QVariantMap &event)
{
    return kv::objc::intValue(event.value(QStringLiteral("event_id")));
}

// A null error slot is allowed; the refusal then shows only in the unchanged id.
qint32 DMReachState::refuse(qint32 ownId, std::optional<kv::Error> *error)
{
    if (error)
        *error = kv::Error{kErrorDomain, kErrorNotAccepted, {}};
    return ownId;
}

qint32 DMReachState::onEventWhenStarted(qint32 ownId, const QVariantMap &event, std::optional<kv::Error> *error)
{
    const QVariant param = event.value(QStringLiteral("event_param"));
    switch (eventId(event)) {
    case EventUnload:
        return Unloaded;
    case EventLocalConnection: {
        const qint32 next = DMFSMStateUtil::RRStateFromValue(kv::objc::stringValue(param));
        // A value that names no state leaves the machine where it is, so its current state
        // always indexes its list of states.
        return next < 0 ? refuse(ownId, error) : next;
    }
    case EventPing:
        return DMFSMStateUtil::RRStateFromPingFlag(kv::objc::boolValue(param));
    // EventLoad lands here, and so does an event without an id, because that reads as 0: a started
    // machine is not loaded twice.
    default:
        return refuse(ownId, error);
    }
}
