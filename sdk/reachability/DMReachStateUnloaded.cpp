/*
 * Accepts only event id 0, which an event without an id also reads as, and then answers Loading
 * (1).
 */
#include "sdk/reachability/DMReachStateUnloaded.h"

std::shared_ptr<DMReachStateUnloaded> DMReachStateUnloaded::state()
{
    return std::make_shared<DMReachStateUnloaded>();
}

qint32 DMReachStateUnloaded::onEvent(const QVariantMap &event, std::optional<kv::Error> *error)
{
    // Only a load starts the machine.
    return eventId(event) == EventLoad ? Loading : refuse(Unloaded, error);
}
