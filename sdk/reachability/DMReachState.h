#pragma once

#include "platform/core/Error.h"

#include <QVariantMap>

#include <memory>
#include <optional>

// A state of the reachability state machine. onEvent answers the id of the next state; an
// event the state does not accept answers the state's own id and, when the caller passed an
// error slot, the error "FSM" 13.
class DMReachState
{
public:
    // State ids, the index into the machine's list of states.
    enum : qint32 { Unloaded = 0, Loading = 1, UnReachable = 2, WIFI = 3, WWAN = 4 };
    // Event ids, under "event_id".
    enum : qint32 { EventLoad = 0, EventUnload = 1, EventLocalConnection = 2, EventPing = 3 };

    static const QString kErrorDomain; // "FSM"
    static constexpr qint64 kErrorNotAccepted = 13;

    static std::shared_ptr<DMReachState> state();
    virtual ~DMReachState() = default;

    // The base state accepts nothing and answers -1.
    virtual qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error);

protected:
    // "event_id" read as a signed 32-bit number; a missing one counts as 0.
    static qint32 eventId(const QVariantMap &event);
    static qint32 refuse(qint32 ownId, std::optional<kv::Error> *error);
    // What every started state (1 to 4) does: unload to 0, move by a local connection value
    // or a ping result, refuse anything else.
    static qint32 onEventWhenStarted(qint32 ownId, const QVariantMap &event, std::optional<kv::Error> *error);
};
