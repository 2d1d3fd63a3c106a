/*
 * Passes id 3 to the shared rules for started states, so a refused event answers 3.
 */
#include "sdk/reachability/DMReachStateWIFI.h"

std::shared_ptr<DMReachStateWIFI> DMReachStateWIFI::state()
{
    return std::make_shared<DMReachStateWIFI>();
}

qint32 DMReachStateWIFI::onEvent(const QVariantMap &event, std::optional<kv::Error> *error)
{
    return onEventWhenStarted(WIFI, event, error);
}
