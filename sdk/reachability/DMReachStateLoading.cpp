/*
 * Handles events while loading by the shared rules for started states, so a refused event answers
 * 1.
 */
#include "sdk/reachability/DMReachStateLoading.h"

std::shared_ptr<DMReachStateLoading> DMReachStateLoading::state()
{
    return std::make_shared<DMReachStateLoading>();
}

qint32 DMReachStateLoading::onEvent(const QVariantMap &event, std::optional<kv::Error> *error)
{
    return onEventWhenStarted(Loading, event, error);
}
