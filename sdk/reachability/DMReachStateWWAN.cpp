/*
 * Passes id 4 to the shared rules for started states, so a refused event answers 4.
 */
#include "sdk/reachability/DMReachStateWWAN.h"

std::shared_ptr<DMReachStateWWAN> DMReachStateWWAN::state()
{
    return std::make_shared<DMReachStateWWAN>();
}

qint32 DMReachStateWWAN::onEvent(const QVariantMap &event, std::optional<kv::Error> *error)
{
    return onEventWhenStarted(WWAN, event, error);
}
