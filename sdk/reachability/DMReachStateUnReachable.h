/*
 * State 2, which accepts unload, local connection and ping events but no load.
 */
#pragma once

#include "sdk/reachability/DMReachState.h"

class DMReachStateUnReachable : public DMReachState
{
public:
    static std::shared_ptr<DMReachStateUnReachable> state();
    qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error) override;
};
