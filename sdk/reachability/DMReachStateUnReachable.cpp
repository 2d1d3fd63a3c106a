/*
 * Applies the shared rules for started states with id 2, which is also the answer to a refused
 * event.
 */
#include "sdk/reachability/DMReachStateUnReachable.h"

std::shared_ptr<DMReachStateUnReachable> DMReachStateUnReachable::state()
{
    return std::make_shared<DMReachStateUnReachable>();
}

qint32 DMReachStateUnReachable::onEvent(const QVariantMap &event, std::optional<kv::Error> *error)
{
    return onEventWhenStarted(UnReachable, event, error);
}
